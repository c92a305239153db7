// A scripted DNS responder for tests: a thread answering on UDP and TCP on
// one loopback port with what a handler returns, for the replies a real
// server will not give on demand (TC bit, wrong ids, SERVFAIL, loops).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/DNSQueryUnit.h"
#include "testsupport/TestServer.h"

namespace gs::test {

// A response to Query: same id (plus IdDelta), the given flags, the
// question echoed and the answer records appended.
inline std::string DNSReply(const std::string& Query, uint16_t Flags, const std::vector<std::string>& Answers,
                            int IdDelta = 0) {
  if (Query.size() < 12) return std::string();
  const uint16_t id = static_cast<uint16_t>((uint8_t(Query[0]) << 8 | uint8_t(Query[1])) + IdDelta);
  std::string out = TDnsQuery().BuildRequestHeader(id, 0, false, 1, static_cast<uint16_t>(Answers.size()), 0, 0);
  out[2] = static_cast<char>(Flags >> 8);
  out[3] = static_cast<char>(Flags & 0xFF);
  out += Query.substr(12);
  for (const std::string& a : Answers) out += a;
  return out;
}

inline std::string QueryName(const std::string& Query) {
  std::string name;
  int32_t type = 0, cls = 0;
  TDnsQuery::DecodeQuestion(Query, 12, name, type, cls);
  return name;
}

inline std::string ARecord(const std::string& Name, const char* Address, int32_t TTL = 300) {
  in_addr a{};
  inet_pton(AF_INET, Address, &a);
  return TDnsQuery().BuildAnswer(Name, kDNSTypeA, 1, TTL, std::string(reinterpret_cast<const char*>(&a), 4));
}

class TScriptedDNS {
public:
  // Tcp tells which transport asked; an empty reply sends nothing.
  using THandler = std::function<std::string(const std::string& Query, bool Tcp)>;

  explicit TScriptedDNS(THandler Handler) : FHandler(std::move(Handler)) {
    for (int attempt = 0; attempt < 20 && Port == 0; ++attempt) {
      const int port = FreeLoopbackPort();
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      FUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      FTcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(FTcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(FUdp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          bind(FTcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(FTcp, 8) == 0) {
        Port = static_cast<uint16_t>(port);
      } else {
        close(FUdp);
        close(FTcp);
        FUdp = FTcp = -1;
      }
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedDNS() {
    FStop = true;
    FThread.join();
    if (FUdp >= 0) close(FUdp);
    if (FTcp >= 0) close(FTcp);
  }
  TScriptedDNS(const TScriptedDNS&) = delete;
  TScriptedDNS& operator=(const TScriptedDNS&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }
  // Sends Reply to the last UDP asker from a second socket (a forged sender).
  void SendFromElsewhere(const std::string& Reply) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(s, Reply.data(), Reply.size(), 0, reinterpret_cast<const sockaddr*>(&FLastPeer), sizeof FLastPeer);
    close(s);
  }

  uint16_t Port = 0;
  std::atomic<int> UdpQueries{0};
  std::atomic<int> TcpQueries{0};

private:
  void Run() {
    while (!FStop && Port != 0) {
      pollfd fds[2] = {{FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[4096];
        socklen_t len = sizeof FLastPeer;
        const ssize_t n = recvfrom(FUdp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&FLastPeer), &len);
        if (n > 0) {
          ++UdpQueries;
          const std::string reply = FHandler(std::string(buf, static_cast<size_t>(n)), false);
          if (!reply.empty())
            sendto(FUdp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&FLastPeer), len);
        }
      }
      if (fds[1].revents & POLLIN) ServeTcp(accept4(FTcp, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }

  static bool ReadExact(int fd, char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 3000) <= 0) return false;
      const ssize_t r = recv(fd, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // Messages framed by their 2-byte length; each reply goes out in small
  // pieces so that readers must gather them.
  void ServeTcp(int fd) {
    if (fd < 0) return;
    for (int messages = 0; messages < 8 && !FStop; ++messages) {
      char len[2];
      if (!ReadExact(fd, len, 2)) break;
      std::string query(size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]), '\0');
      if (!ReadExact(fd, query.data(), query.size())) break;
      ++TcpQueries;
      const std::string reply = FHandler(query, true);
      if (reply.empty()) continue;
      std::string framed{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size() & 0xFF)};
      framed += reply;
      for (size_t pos = 0; pos < framed.size(); pos += 300) {
        send(fd, framed.data() + pos, std::min<size_t>(300, framed.size() - pos), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    close(fd);
  }

  THandler FHandler;
  int FUdp = -1;
  int FTcp = -1;
  sockaddr_in FLastPeer{};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace gs::test
