// A scripted SMTP server on a loopback address for the client session's
// tests. Its script is the server's side of a dialogue: reply blocks
// separated by lines of "--"; after sending a block it reads one client
// line. A block may end with a directive line: "!tls" runs the server side
// of a TLS handshake after the block is sent, "!silent" sends nothing more
// and waits for the client to go, "!close" hangs up. Every line the client
// sent is written down, for comparison with a golden transcript.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/OpenSSLUnit.h"
#include "net/SocketsUnit.h"

namespace gs::test {

class TScriptedSMTPPeer {
public:
  // Listens on Address:Port (0: a free port) and serves up to Connections
  // clients one after the other with the same script. TLSContext: the
  // server context for "!tls" (not owned).
  explicit TScriptedSMTPPeer(const std::string& Script, SSL_CTX* TLSContext = nullptr,
                             const std::string& Address = "127.0.0.1", uint16_t Port = 0, int Connections = 1)
      : FTLSContext(TLSContext), FConnections(Connections) {
    SplitScript(Script);
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(Port);
    inet_pton(AF_INET, Address.c_str(), &at.sin_addr);
    socklen_t len = sizeof at;
    if (FListener >= 0 && bind(FListener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        listen(FListener, 16) == 0 && getsockname(FListener, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      this->Port = ntohs(at.sin_port);
    if (this->Port != 0) FThread = std::thread([this] { Serve(); });
  }
  ~TScriptedSMTPPeer() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) close(FListener);
  }
  TScriptedSMTPPeer(const TScriptedSMTPPeer&) = delete;
  TScriptedSMTPPeer& operator=(const TScriptedSMTPPeer&) = delete;

  bool Ok() const { return Port != 0; }
  // The client's lines so far, each followed by "\n".
  std::string Received() {
    std::lock_guard<std::mutex> guard(FLock);
    return FReceived;
  }
  int Accepted() const { return FAccepted; }

  uint16_t Port = 0;

private:
  struct TBlock {
    std::string Reply;
    std::string Directive;
  };

  void SplitScript(const std::string& script) {
    TBlock block;
    size_t pos = 0;
    while (pos < script.size()) {
      size_t end = script.find('\n', pos);
      if (end == std::string::npos) end = script.size();
      std::string line = script.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "--") {
        FBlocks.push_back(block);
        block = TBlock();
      } else if (!line.empty() && line[0] == '!') {
        block.Directive = line;
      } else {
        block.Reply += line + "\r\n";
      }
    }
    if (!block.Reply.empty() || !block.Directive.empty()) FBlocks.push_back(block);
  }

  void Serve() {
    for (int served = 0; served < FConnections && !FStop;) {
      pollfd p{FListener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(FListener, nullptr, nullptr);
      if (fd < 0) continue;
      ++served;
      ++FAccepted;
      TCustomWinSocket client(fd);
      RunScript(client);
      client.Close();
    }
  }

  void RunScript(TCustomWinSocket& client) {
    std::string pending;
    for (const TBlock& block : FBlocks) {
      if (!block.Reply.empty() && !client.WriteAll(block.Reply.data(), block.Reply.size(), block.Reply.size(), 5000))
        return;
      if (block.Directive == "!close") return;
      if (block.Directive == "!silent") {
        char buffer[256];
        while (!FStop && client.WaitForData(50) == false) {
        }
        while (!FStop && client.WaitForData(50) && client.ReadData(buffer, sizeof buffer) > 0) {
        }
        return;
      }
      if (block.Directive == "!tls" && (!FTLSContext || client.AcceptSSL(FTLSContext, nullptr) <= 0)) return;
      if (!ReadLine(client, pending)) return;
    }
    // After the script: whatever the client still says until it goes.
    while (ReadLine(client, pending)) {
    }
  }

  bool ReadLine(TCustomWinSocket& client, std::string& pending) {
    for (int waited = 0; pending.find("\r\n") == std::string::npos;) {
      if (FStop || waited > 10000) return false;
      if (!client.WaitForData(50)) {
        waited += 50;
        continue;
      }
      char buffer[512];
      const int32_t n = client.ReadData(buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = pending.find("\r\n");
    std::lock_guard<std::mutex> guard(FLock);
    FReceived += pending.substr(0, end) + "\n";
    pending.erase(0, end + 2);
    return true;
  }

  SSL_CTX* FTLSContext;
  int FConnections;
  std::vector<TBlock> FBlocks;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::mutex FLock;
  std::string FReceived;
  std::thread FThread;
};

}  // namespace gs::test
