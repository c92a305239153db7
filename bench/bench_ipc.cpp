// Request/response round trips between threads of this program: through the
// inter-service client and server (two pipes, queues, worker threads) beside
// a bare Unix-socket ping-pong of the same frame size, the floor that any
// such transport pays. With 16 threads both sides share one connection and
// one server, as a process's threads share its one client: the peer's
// threads send under a lock with their slot in the frame, one reader thread
// hands each answer to the thread whose slot it carries, and one echo thread
// serves them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Components/Lib/RuntimeHooks.h"
#include "net/FastServiceClient.h"
#include "platform/RuntimeFolder.h"
#include "plugin/UnitTable.h"

namespace {

constexpr uint8_t kControl = 2;

std::string Names(uint8_t, bool, bool) { return "BenchControl"; }

class TFlushAlways : public gs::IDirCacheWriteCache {
public:
  bool UpdateWriteCache(int64_t, int64_t, int32_t, const std::string&, bool) override { return true; }
  bool FlushWriteCache() override { return true; }
};

// One server and one process client, shared by all benchmark threads (made
// and freed by thread 0 outside the timed loop).
struct TIPCBench {
  char Folder[32] = "/tmp/gs_bench_ipc_XXXXXX";
  TFlushAlways Cache;
  // The hooks the unit table installed: every run measures them, not the
  // bare defaults.
  gs::TRuntimeHooks SavedHooks;
  std::unique_ptr<gs::TMultiComServer> Server;
  std::unique_ptr<gs::TMultiComClient> Client;
};
TIPCBench* gIPC = nullptr;

void BM_MultiComClientRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gIPC = new TIPCBench;
    if (!mkdtemp(gIPC->Folder)) std::abort();
    gs::SetRuntimeFolder(gIPC->Folder);
    gIPC->SavedHooks = gs::RuntimeHooks();
    gs::RuntimeHooks().ServiceTypeName = Names;
    gs::SetDirCacheWriteCache(&gIPC->Cache);
    gIPC->Server = std::make_unique<gs::TMultiComServer>(kControl, 2);
    gIPC->Client = std::make_unique<gs::TMultiComClient>();
    // Connected before timing starts.
    std::unique_ptr<gs::TResponse> response;
    const std::string id = gIPC->Client->SendRequest(std::make_unique<gs::TDirCacheFlushWriteCacheServerRequest>(),
                                                     kControl, "", false);
    if (!gIPC->Client->WaitForResponse(id, kControl, "", response, 10000)) std::abort();
  }
  for (auto _ : state) {
    const std::string id = gIPC->Client->SendRequest(std::make_unique<gs::TDirCacheFlushWriteCacheServerRequest>(),
                                                     kControl, "", false);
    std::unique_ptr<gs::TResponse> response;
    if (!gIPC->Client->WaitForResponse(id, kControl, "", response, 10000)) state.SkipWithError("no response");
  }
  if (state.thread_index() == 0) {
    gIPC->Client->Finalize(true);
    gIPC->Client.reset();
    gIPC->Server.reset();
    gs::SetDirCacheWriteCache(nullptr);
    gs::RuntimeHooks() = gIPC->SavedHooks;
    // The folder holds the pipes' sockets.
    std::error_code ec;
    std::filesystem::remove_all(gIPC->Folder, ec);
    delete gIPC;
    gIPC = nullptr;
  }
}
BENCHMARK(BM_MultiComClientRoundTrip)->UseRealTime()->Threads(1)->Threads(16);

// The same sizes as above: a 13-byte request frame out, a 12-byte answer back.
// One thread: a bare ping-pong with an echo thread, the floor.
void BM_RawUnixSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread echo([fd = fds[1]] {
    char buf[64];
    while (read(fd, buf, 13) == 13) {
      if (write(fd, buf, 12) != 12) break;
    }
  });
  char buf[64] = {};
  for (auto _ : state) {
    if (write(fds[0], buf, 13) != 13 || read(fds[0], buf, 12) != 12) state.SkipWithError("socket failed");
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawUnixSocketPingPong)->UseRealTime()->Threads(1);

// Many threads on one connection: each reads what has arrived and handles
// every whole frame in it, calling `frame` with its bytes, until the socket
// closes.
template <size_t kFrame, class TFrame>
void ReadFrames(int fd, TFrame frame) {
  char buf[4096];
  size_t held = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + held, sizeof(buf) - held);
    if (n <= 0) return;
    held += static_cast<size_t>(n);
    size_t at = 0;
    for (; held - at >= kFrame; at += kFrame) frame(buf + at);
    std::memmove(buf, buf + at, held - at);
    held -= at;
  }
}

constexpr int kMaxThreads = 64;

struct TSharedSocket {
  int Fds[2] = {-1, -1};
  std::mutex SendLock;
  std::atomic<int> Answered[kMaxThreads] = {};
  std::thread Echo, Reader;
};
TSharedSocket* gShared = nullptr;

// The peer of the client shared by 16 threads: one connection, one echo
// thread answering every frame that has arrived in one write, and one reader
// handing each answer to the thread whose slot (the first byte) it carries.
void BM_SharedUnixSocketRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gShared = new TSharedSocket;
    if (state.threads() > kMaxThreads || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gShared->Fds) != 0)
      std::abort();
    gShared->Echo = std::thread([fd = gShared->Fds[1]] {
      char buf[4096];
      char out[4096];
      size_t held = 0;
      for (;;) {
        const ssize_t n = read(fd, buf + held, sizeof(buf) - held);
        if (n <= 0) return;
        held += static_cast<size_t>(n);
        size_t at = 0, answer = 0;
        for (; held - at >= 13; at += 13, answer += 12) std::memcpy(out + answer, buf + at, 12);
        std::memmove(buf, buf + at, held - at);
        held -= at;
        if (answer > 0 && write(fd, out, answer) != static_cast<ssize_t>(answer)) return;
      }
    });
    gShared->Reader = std::thread([] {
      ReadFrames<12>(gShared->Fds[0], [](const char* frame) {
        std::atomic<int>& answered = gShared->Answered[static_cast<unsigned char>(frame[0]) % kMaxThreads];
        answered.store(1, std::memory_order_release);
        answered.notify_one();
      });
    });
  }
  const int slot = state.thread_index();
  char buf[64] = {};
  buf[0] = static_cast<char>(slot);
  for (auto _ : state) {
    std::atomic<int>& answered = gShared->Answered[slot];
    answered.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> guard(gShared->SendLock);
      if (write(gShared->Fds[0], buf, 13) != 13) state.SkipWithError("socket failed");
    }
    answered.wait(0, std::memory_order_acquire);
  }
  if (state.thread_index() == 0) {
    shutdown(gShared->Fds[0], SHUT_RDWR);
    gShared->Echo.join();
    gShared->Reader.join();
    close(gShared->Fds[0]);
    close(gShared->Fds[1]);
    delete gShared;
    gShared = nullptr;
  }
}
BENCHMARK(BM_SharedUnixSocketRoundTrip)->UseRealTime()->Threads(16);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
