// Numbered thread locks against std::recursive_mutex, and thread-session pool
// entry against a std::counting_semaphore pool, uncontended and with 8
// threads on one lock or pool. Both sides do the same work inside: one
// counter increment. Lock timing is off (the settings' defaults), as in
// normal operation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <semaphore>

#include "plugin/UnitTable.h"
#include "runtime/CommandUnit.h"

namespace {

constexpr int kLock = 3;
constexpr int kPoolSlots = 4;
int64_t gCounter = 0;

std::recursive_mutex gPeerMutex;
std::counting_semaphore<> gPeerPool(kPoolSlots);

gs::TPoolSemaphore* gOurSemaphore = nullptr;
std::recursive_mutex* gOurCS = nullptr;
gs::TThreadSession* gOurPool = nullptr;

void NumberedLock(benchmark::State& state) {
  for (auto _ : state) {
    gs::ThreadLock(kLock, "BenchUnit_1");
    benchmark::DoNotOptimize(++gCounter);
    gs::ThreadUnlock(kLock);
  }
}

void RecursiveMutex(benchmark::State& state) {
  for (auto _ : state) {
    gPeerMutex.lock();
    benchmark::DoNotOptimize(++gCounter);
    gPeerMutex.unlock();
  }
}

void ThreadSessionPool(benchmark::State& state) {
  static const std::string kNoInfo;
  int32_t nesting = 0;
  int64_t inside = 0;
  for (auto _ : state) {
    gs::ThreadSessionLock(*gOurPool, true, nesting, kNoInfo, 0);
    benchmark::DoNotOptimize(++inside);
    gs::ThreadSessionLock(*gOurPool, false, nesting, kNoInfo, 0);
  }
}

void CountingSemaphorePool(benchmark::State& state) {
  int64_t inside = 0;
  for (auto _ : state) {
    // libstdc++ 12's plain acquire() can miss a release under contention and
    // sleep for ever; a timed acquire wakes up again. Uncontended it never waits.
    while (!gPeerPool.try_acquire_for(std::chrono::milliseconds(1))) {
    }
    benchmark::DoNotOptimize(++inside);
    gPeerPool.release();
  }
}

// The uncontended peer as the pool's callers use it: a plain acquire, which
// never waits here.
void CountingSemaphoreUntimed(benchmark::State& state) {
  int64_t inside = 0;
  for (auto _ : state) {
    gPeerPool.acquire();
    benchmark::DoNotOptimize(++inside);
    gPeerPool.release();
  }
}

BENCHMARK(NumberedLock)->Name("lock/uncontended/ThreadLock");
BENCHMARK(RecursiveMutex)->Name("lock/uncontended/std::recursive_mutex");
BENCHMARK(NumberedLock)->Name("lock/8 threads/ThreadLock")->Threads(8)->UseRealTime();
BENCHMARK(RecursiveMutex)->Name("lock/8 threads/std::recursive_mutex")->Threads(8)->UseRealTime();
BENCHMARK(ThreadSessionPool)->Name("pool/uncontended/ThreadSessionLock");
BENCHMARK(CountingSemaphoreUntimed)->Name("pool/uncontended/std::counting_semaphore (untimed acquire)");
BENCHMARK(CountingSemaphorePool)->Name("pool/uncontended/std::counting_semaphore (timed acquire)");
BENCHMARK(ThreadSessionPool)->Name("pool/8 threads, 4 slots/ThreadSessionLock")->Threads(8)->UseRealTime();
BENCHMARK(CountingSemaphorePool)->Name("pool/8 threads, 4 slots/std::counting_semaphore (timed acquire)")->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  // A pool of its own with the peer's number of slots.
  gOurSemaphore = new gs::TPoolSemaphore();
  gOurSemaphore->SetLimit(kPoolSlots);
  gOurCS = new std::recursive_mutex();
  gOurPool = new gs::TThreadSession{gOurSemaphore, gOurCS, false, {}};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gOurPool;
  delete gOurCS;
  delete gOurSemaphore;
  gs::FinalizeUnits();
  return 0;
}
