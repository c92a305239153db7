// A phone's media socket for the media tests: a UDP socket on a loopback
// address that sends to the relay on 127.0.0.1 and reads what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace gs::test {

// A phone's media socket on a loopback address.
class TEndpoint {
public:
  explicit TEndpoint(const std::string& address, uint16_t port = 0) : Address(address) {
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    Bound = bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t length = sizeof a;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &length);
    Port = ntohs(a.sin_port);
  }
  ~TEndpoint() { close(FSocket); }
  TEndpoint(const TEndpoint&) = delete;
  TEndpoint& operator=(const TEndpoint&) = delete;

  void SendTo(uint16_t port, const std::string& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(FSocket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within ms, with its source port; empty when none.
  std::string Receive(int ms = 2000, uint16_t* fromPort = nullptr) const {
    pollfd p{FSocket, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::string();
    std::string buffer(8192, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(FSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string();
  }

  std::string Address;
  uint16_t Port = 0;
  bool Bound = false;

private:
  int FSocket = -1;
};

}  // namespace gs::test
