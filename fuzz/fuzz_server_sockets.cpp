// The server side of client connections: a listening TServerWinSocket with
// its accept thread and cached client threads, each connection served by a
// thread that reads what the client sent (first byte: length-prefixed
// strings, exact reads or lines through AcceptData, and how many connections
// the rest is spread over). Clients send, close their side and wait for the
// server to close; the server must list no connection afterwards.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnitServer.h"

namespace {

constexpr int32_t kWaitMs = 2000;

class TReadingThread : public gs::TServerClientThread {
public:
  using gs::TServerClientThread::TServerClientThread;
  static inline std::atomic<uint8_t> Mode{0};

protected:
  void ClientExecute() override {
    gs::TServerClientWinSocket& socket = *ClientSocket();
    const uint8_t mode = Mode;
    std::string pending;
    for (int i = 0; i < 256 && !Terminated() && socket.Connected(); ++i) {
      switch (mode & 3) {
        case 0: {
          std::string s;
          if (!gs::SocketReadLenStr(s, socket, kWaitMs, 1 << (mode >> 4))) return;
          FUZZ_CHECK(s.size() <= (1u << (mode >> 4)));
          break;
        }
        case 1: {
          char buf[64];
          int32_t last = 0;
          if (!gs::SocketReadExact(buf, 1 + (mode >> 2) % 63, socket, kWaitMs, (mode & 0x80) ? &last : nullptr))
            return;
          break;
        }
        default: {
          std::string data;
          if (!socket.AcceptData(data, kWaitMs) || data.empty()) return;
          pending += data;
          for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) pending.erase(0, eol + 2);
          if (pending.size() > 4096) return;
          break;
        }
      }
    }
  }
};

gs::TServerWinSocket& Server() {
  static gs::TServerWinSocket* server = [] {
    auto* s = new gs::TServerWinSocket();
    s->SetThreadCacheSize(2);
    s->SetOnGetThread([](gs::TObject*, gs::TServerClientWinSocket*, gs::TServerClientThread*& thread) {
      thread = gs::MakeThread<TReadingThread>(false, nullptr).release();
    });
    s->Listen("", "127.0.0.1", 0, 64);
    s->SetServerAcceptThread(gs::MakeThread<gs::TServerAcceptThread>(false, s));
    // Stopped before the scratch folder goes (exit handlers run last made
    // first): an accept thread left running logs its failure into the
    // folder after it was removed, and so makes it again.
    std::atexit([] {
      gs::TServerWinSocket& server = Server();
      server.Disconnect(server.SocketHandle(), false);
    });
    return s;
  }();
  return *server;
}

// Sends its part, closes the sending side and waits for the server's close.
void Client(uint16_t port, const std::string& part) {
  gs::TCustomWinSocket client;
  client.SetTimeout(kWaitMs);
  if (client.WinsockOpen("", "127.0.0.1", port, false) != 0) return;
  client.WriteAll(part.data(), part.size(), 0, kWaitMs);
  shutdown(client.SocketHandle(), SHUT_WR);
  std::string sink;
  while (client.AcceptData(sink, kWaitMs * 2) && !sink.empty()) {
  }
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  gs::TServerWinSocket& server = Server();
  TReadingThread::Mode = data[0];
  const size_t clients = 1 + data[1] % 4;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint16_t port = static_cast<uint16_t>(server.GetLocalPort());
  std::vector<std::thread> threads;
  const size_t share = rest.size() / clients;
  for (size_t i = 0; i < clients; ++i) {
    const std::string part = rest.substr(i * share, i + 1 == clients ? std::string::npos : share);
    threads.emplace_back([port, part] { Client(port, part); });
  }
  for (auto& t : threads) t.join();
  // Every connection is let go once its thread is done with it.
  for (int i = 0; i < 400 && server.ActiveConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FUZZ_CHECK(server.ActiveConnections() == 0);
  return 0;
}
