// A listener on a service's command socket (in the test's run-time folder)
// that records the notices it gets, for suites that check what a unit tells
// the other services.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gs::test {

class TServiceSocket {
public:
  explicit TServiceSocket(const std::string& path) {
    FFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(a.sun_path) - 1));
    FListening = FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(FFd, 8) == 0;
    if (FListening) FThread = std::thread([this] { Serve(); });
  }
  ~TServiceSocket() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) close(FFd);
  }
  bool Listening() const { return FListening; }
  // The 36-byte frames the connections brought, in arrival order, once
  // Count have come (or after five seconds).
  std::vector<std::string> Frames(size_t Count) {
    for (int i = 0; i < 500 && Received() < Count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FFrames;
  }

private:
  void Serve() {
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(FFd, nullptr, nullptr);
      if (client < 0) continue;
      std::string data;
      char buffer[64];
      for (int i = 0; i < 40; ++i) {
        pollfd q{client, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
      close(client);
      if (data.size() >= 36) {
        std::lock_guard<std::mutex> guard(FLock);
        FFrames.push_back(data.substr(0, 36));
      }
    }
  }
  size_t Received() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFrames.size();
  }
  int FFd = -1;
  bool FListening = false;
  std::mutex FLock;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::vector<std::string> FFrames;
};

}  // namespace gs::test
