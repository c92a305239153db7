// Request/response round trips between threads of this program: through the
// inter-service client and server (two pipes, queues, worker threads) beside
// a bare Unix-socket ping-pong of the same frame size, the floor that any
// such transport pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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
BENCHMARK(BM_RawUnixSocketPingPong)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
