// The groupware session lookup (key from the id, table access under its
// lock, last-access stamp, a counted reference for the caller) of 10,000
// sessions, 1,000,000 lookups in all from 1 and from 8 threads, against a
// hash map of the same ids split over 16 locks doing the same lookup and
// stamp. CPU time is what the figures compare.
// Goal: ours at most 1.2 (1 thread) and 1.5 (8 threads) of the peer. Met.
// Pinned to one core, busy machine (load about 10), CPU ms, medians of the
// five repetitions the program sets, three runs: ours 364, 457, 315 and 58.1, 57.0, 34.5; peer 369, 394, 376 and
// 39.7, 51.5, 30.7 (1 thread 0.84 to 1.16, 0.97 by the medians; 8 threads
// 1.11 to 1.46, 1.44 by the medians). Before, in the same session: ours
// 764, 797, 865 and 91.1, 96.8, 112; peer 463, 264, 308 and 54.9, 41.2,
// 54.5 (1 thread 1.7 to 3.0, 8 threads 1.7 to 2.4).
// What was done: the profile of the lookups showed cache and TLB misses on
// memory the peer keeps compact: the shard map's bucket and node, the
// session object (about 4 KB, 40 MB for the 10,000), its id's heap copy,
// which the lookup compared whole, and the reference count in a counter
// object of its own. An open-addressing index with a cached zone offset
// alone (tried earlier) left the ratio where it was, as those misses
// remained. Now the session's counter (TGWSessionCounter, 128 bytes on a
// 128-byte boundary, from blocks of its own, so 10,000 of them fill 1.3 MB)
// holds the count, the id the table indexed it under, both stamps and the
// meeting and queued-action flags; each shard indexes the counters by open
// addressing (hash and counter per slot), and TGWSessionRef counts and
// releases through the counter. A lookup reads one index slot and the
// counter's two lines and never the session object. What is left is the
// work both sides do: the local-time stamp (localtime_r, about half of
// either side's time), the lock, and our two atomic count changes, which
// the peer, handing out plain pointers, does not make.
// Later, a quiet machine (nothing else running, core 5, three runs): ours
// 226, 212, 216 against 185, 175, 178 (1 thread 1.22, 1.21, 1.21, at the
// goal's edge); the lookup alone (perf, the setup's 7.9 s left out) spent
// 6 % folding the id to upper case a byte at a time. The fold now takes 16
// bytes a step with SSE2: ours 195, 195, 195 against 171, 174, 170 (1.14,
// 1.12, 1.15), the binary before and after run in turns.
// Making a session scans the whole table for expiry (CompactItems), with
// every shard locked. It converted each session's local stamp to Unix
// time (three to five localtime_r calls) on every scan, every lookup
// waiting: this bench's setup, which makes the 10,000 sessions one after
// the other, took 11.6 s (1.16 ms a session on average, twice that at the
// end). A session's counter now keeps its last conversion and makes it
// again only when the stamp changed since: the setup takes 1.45 s, making
// the session objects included, and the lookups are where they were
// (1 thread 1.15, 1.15, 1.15 against 1.14, 1.10, 1.11 before, in turns).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "bench/BenchMain.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "platform/DateTimeCore.h"

namespace {

constexpr int kSessions = 10000;
constexpr int kLookups = 1000000;

struct TPeerSession {
  std::string SessionID;
  gs::TDateTime LastAccess = 0;
  int32_t TimeStamp = 0;
};

// The peer: ids to sessions in 16 shards, each behind its own mutex.
struct TPeerTable {
  struct TShard {
    std::mutex Lock;
    absl::flat_hash_map<std::string, TPeerSession*> Map;
  };
  std::array<TShard, 16> Shards;

  TPeerSession* Lookup(const std::string& id) {
    const size_t dash = id.find('-');
    const std::string key = gs::Trim(dash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(0, dash));
    TShard& shard = Shards[absl::Hash<std::string>{}(key) % Shards.size()];
    std::lock_guard<std::mutex> guard(shard.Lock);
    const auto found = shard.Map.find(key);
    if (found == shard.Map.end()) return nullptr;
    found->second->LastAccess = gs::NowLocal();
    gs::TryDateTimeToFileDate(found->second->LastAccess, found->second->TimeStamp);
    return found->second;
  }
};

struct TData {
  std::vector<gs::TGWSessionRef> Sessions;
  std::vector<TPeerSession> Peer;
  TPeerTable PeerTable;
  std::vector<std::string> Order;  // the ids looked up, in a fixed random order
};

TData& Data() {
  static TData* data = [] {
    auto* d = new TData;
    d->Peer.resize(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      d->Sessions.push_back(gs::NewSessionObject());
      d->Peer[i].SessionID = d->Sessions.back()->SessionID;
    }
    for (TPeerSession& p : d->Peer)
      d->PeerTable.Shards[absl::Hash<std::string>{}(p.SessionID) % 16].Map.emplace(p.SessionID, &p);
    std::mt19937 random(124);
    for (int i = 0; i < kLookups; ++i) {
      const std::string& id = d->Peer[random() % kSessions].SessionID;
      d->Order.push_back(i % 2 ? id : id + "-0123456789abcdef0123456789abcdef");
    }
    return d;
  }();
  return *data;
}

bool Agree() {
  TData& d = Data();
  for (int i = 0; i < 1000; ++i) {
    gs::TGWSessionRef ours = gs::GetSessionObject(d.Order[i], false, false);
    TPeerSession* peer = d.PeerTable.Lookup(d.Order[i]);
    if (!ours || !peer || ours->SessionID != peer->SessionID) return false;
  }
  return !gs::GetSessionObject(std::string(32, '0'), false, false) && !d.PeerTable.Lookup(std::string(32, '0'));
}

// Each thread takes its slice of the million lookups.
template <class F>
void Slice(benchmark::State& state, F&& lookup) {
  const std::vector<std::string>& order = Data().Order;
  const size_t per = order.size() / static_cast<size_t>(state.threads());
  const size_t from = per * static_cast<size_t>(state.thread_index());
  for (auto _ : state)
    for (size_t i = from; i < from + per; ++i) lookup(order[i]);
}

void BM_Lookup_Ours(benchmark::State& state) {
  Slice(state, [](const std::string& id) { benchmark::DoNotOptimize(gs::GetSessionObject(id, false, false)); });
}

void BM_Lookup_ShardedFlatHashMap(benchmark::State& state) {
  TPeerTable& peer = Data().PeerTable;
  Slice(state, [&peer](const std::string& id) { benchmark::DoNotOptimize(peer.Lookup(id)); });
}

BENCHMARK(BM_Lookup_Ours)->Threads(1)->Threads(8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Lookup_ShardedFlatHashMap)->Threads(1)->Threads(8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int result = gs::bench::RunBenchmarks(argc, argv, Agree);
  return result;
}
