// A phone as the SIP tests play it: a socket of its own on a loopback
// address, UDP or a TCP connection to the test host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "voip/tests/SIPTestText.h"

namespace gs::test {

class TPeer {
public:
  explicit TPeer(const std::string& address, bool tcp = false) : Address(address) {
    FSocket = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &length);
    Port = ntohs(a.sin_port);
  }
  ~TPeer() { close(FSocket); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Connect(uint16_t port) {
    sockaddr_in a = Loopback(port);
    return connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // A datagram to 127.0.0.1:port.
  bool SendTo(const std::string& data, uint16_t port) {
    sockaddr_in a = Loopback(port);
    return sendto(FSocket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // Bytes on the connection.
  bool Send(const std::string& data) {
    return send(FSocket, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What arrives within ms; empty when nothing does.
  std::string Receive(int ms = 3000) {
    pollfd p{FSocket, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::string();
    std::string buffer(65535, '\0');
    const ssize_t n = recv(FSocket, buffer.data(), buffer.size(), 0);
    return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string();
  }
  // The connection was closed by the other side within ms.
  bool Closed(int ms) {
    pollfd p{FSocket, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(FSocket, &c, 1, MSG_PEEK) == 0;
  }
  std::string HostPort() const { return Address + ":" + std::to_string(Port); }

  std::string Address;
  uint16_t Port = 0;

private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }
  int FSocket = -1;
};

// Waits up to ms for cond to hold.
template <class F>
bool Eventually(F cond, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace gs::test
