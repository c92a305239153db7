// The registrar under load: 100,000 accounts each register one phone, then
// refresh it, then are looked up by the phone's source address and port,
// every step spread over 8 threads. Ours: TSIPLocationTable (RegisterLocation
// and FindLocationByAddress under its lock). Peer: abseil's flat_hash_map of
// the same lower-case keys, with a second one from source address to key,
// both under one std::mutex. Both sides read the same values of the same
// REGISTER (Contact items, Expires, the Via path for the route) with the
// header toolkit and write the same Contact answer, so the difference is the
// table. The locations and lookups found are printed once before the timed
// runs. CPU time of the process, medians of five runs.
//
// Pinned to one core, on a busy machine, three runs of each interleaved:
// this round's code gave 1,449, 1,419 and 1,449 ms against the peer's
// 1,297, 1,207 and 1,239 (1.12, 1.18, 1.17; median 1.17), where the code
// before it gave 2,147, 1,880 and 2,008 against 1,357, 1,241 and 1,332
// (1.58, 1.51, 1.51; median 1.51). On a quieter machine earlier the same
// pair gave 1.16, 1.18 and 0.86 against 1.59, 1.48 and 1.51. Counted with
// callgrind, our side went from 6.34 to 6.04 billion instructions a pass
// (the peer's 5.00), a REGISTER from 27,200 to 25,700 (the peer's 22,700):
// the time fell by far more than the count, as the node maps' misses went.
// Done: the alias keys (FKeys) and the sources (FByAddress) left their node
// maps for the account list's flat index (TAccountNameIndex, open
// addressing, 64-byte slots that hold keys of up to 48 bytes in place); a
// source's further locations, rare, keep a node map of their own; a
// Contact item is checked for line breaks by two one-byte searches instead
// of find_first_of, which called memchr for every byte (1,100 instructions
// a REGISTER). Tried and dropped: the handles (FByHandle) in a flat index
// too, the owners in a list: the count stayed the same and three runs each
// gave 1.19 to 1.52 against 1.08 to 1.28 for the node map, likely as its
// buckets fill in order (handles are numbered in turn and hash to
// themselves) where the flat index scatters them. The round before: keys
// looked up as views, a source's first location held in place, a
// REGISTER's texts moved instead of copied, one pass over the headers for
// the answer (6.94 to 6.41 billion instructions then; this build counts
// the same code at 6.34).
// What is left: reading the request with the header toolkit (9,500
// instructions a REGISTER in GetHeaderValues, as on the peer's side) and
// making a new location (5,800, of which 2,300 for its key and 800 for
// telling the IM sessions).
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "bench/BenchMain.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

namespace {

constexpr int kAccounts = 100000;
constexpr int kThreads = 8;

struct TAccount {
  std::string Address;  // u<n>@biloxi.example.com
  std::string User;
  gs::TSIPInfo Register;  // parsed once; each step works on a copy
};

const std::vector<TAccount>& Accounts() {
  static const std::vector<TAccount>* const accounts = [] {
    auto* list = new std::vector<TAccount>(kAccounts);
    for (int n = 0; n < kAccounts; ++n) {
      TAccount& a = (*list)[n];
      a.User = "U" + std::to_string(n);
      a.Address = a.User + "@biloxi.example.com";
      const std::string ip = "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                             std::to_string(n % 256);
      const std::string text = "REGISTER sip:biloxi.example.com SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP " + ip + ":5060;branch=z9hG4bK" + std::to_string(n) + "\r\n"
                               "From: <sip:" + a.Address + ">;tag=" + std::to_string(n) + "\r\n"
                               "To: <sip:" + a.Address + ">\r\n"
                               "Call-ID: " + std::to_string(n) + "@" + ip + "\r\n"
                               "CSeq: 1 REGISTER\r\n"
                               "Contact: <sip:" + a.User + "@" + ip + ":5060>;expires=3600\r\n"
                               "Content-Length: 0\r\n\r\n";
      gs::TSIPServer server;
      server.ParseData(text, nullptr, nullptr);
      a.Register = server.Info;
      a.Register.Server = nullptr;
      a.Register.RemoteAddress = ip;
      a.Register.RemotePort = 5060;
      a.Register.Transport = "UDP";
    }
    return list;
  }();
  return *accounts;
}

// The work one side does per step: register, refresh, look up.
struct TRun {
  std::atomic<int> Found{0};
  std::atomic<size_t> AnswerBytes{0};
};

template <class Side>
void RunSteps(Side& side, TRun& run) {
  const std::vector<TAccount>& accounts = Accounts();
  for (int step = 0; step < 3; ++step) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        size_t bytes = 0;
        int found = 0;
        for (int n = t; n < kAccounts; n += kThreads) {
          const TAccount& a = accounts[static_cast<size_t>(n)];
          if (step < 2) {
            gs::TSIPInfo message = a.Register;
            side.Register(message, a);
            bytes += message.Data.size();
          } else {
            found += side.Lookup(a.Register.RemoteAddress, a.Register.RemotePort, a.Address) ? 1 : 0;
          }
        }
        run.AnswerBytes += bytes;
        run.Found += found;
      });
    for (std::thread& thread : threads) thread.join();
  }
}

struct TOurs {
  gs::TSIPLocationTable Table;
  void Register(gs::TSIPInfo& message, const TAccount& a) {
    Table.RegisterLocation(message, gs::GetHeader(message.Data, "Call-ID: "), a.Address, a.User,
                           "biloxi.example.com", nullptr, false);
  }
  bool Lookup(const std::string& ip, int32_t port, const std::string& address) {
    intptr_t index = -1;
    std::lock_guard guard(Table.Lock);
    const gs::TSIPLocation* location = Table.FindLocationByAddress(ip, port, index);
    return location && location->Email == address;
  }
  size_t Count() { return Table.LocationCount; }
};

// A plain registrar over flat_hash_map: the same reads of the request and
// the same answer, one contact list per key, one lock.
struct TPeer {
  struct TRecord {
    std::string Email;
    std::vector<gs::TSIPContact> Contacts;
  };
  std::mutex Lock;
  absl::flat_hash_map<std::string, std::unique_ptr<TRecord>> Keys;
  absl::flat_hash_map<std::string, TRecord*> ByAddress;

  void Register(gs::TSIPInfo& message, const TAccount& a) {
    const std::string callID = gs::GetHeader(message.Data, "Call-ID: ");
    std::vector<std::string> items, vias;
    gs::GetHeaderValues(message.Data, "Contact: ", items);
    gs::GetHeaderValues(message.Data, "Via: ", vias);
    const std::string expires = gs::GetHeader(message.Data, "Expires: ");
    std::vector<std::string> answer;
    {
      std::lock_guard guard(Lock);
      std::unique_ptr<TRecord>& record = Keys[gs::LowerCaseAscii(a.Address)];
      if (!record) {
        record = std::make_unique<TRecord>();
        record->Email = a.User + "@biloxi.example.com";
      }
      for (const std::string& item : items) {
        const size_t open = item.find('<'), close = item.find('>');
        const std::string uri = item.substr(open + 1, close - open - 1);
        const std::string granted = gs::GetHeaderParam(item.substr(close + 1), "expires");
        gs::TSIPContact* contact = nullptr;
        for (gs::TSIPContact& c : record->Contacts)
          if (c.URI == uri) contact = &c;
        if (!contact) contact = &record->Contacts.emplace_back();
        contact->Contact = item;
        contact->URI = uri;
        contact->CallID = callID;
        contact->IP = message.RemoteAddress;
        contact->Port = message.RemotePort;
        contact->Hops = static_cast<int32_t>(vias.size());
        contact->RouteURI = message.SIP + message.RemoteAddress + ":" + std::to_string(message.RemotePort) +
                            ";lr;transport=" + message.Transport;
        contact->Transport = message.Transport;
        contact->ExpiresVal = granted.empty() ? (expires.empty() ? 600 : std::stoi(expires)) : std::stoi(granted);
        ByAddress[contact->IP + '\n' + std::to_string(contact->Port)] = record.get();
        std::string value = contact->Contact;
        gs::RemoveParam(value, "expires", ';');
        answer.push_back(value + ";expires=" + std::to_string(contact->ExpiresVal));
      }
    }
    gs::RemoveHeader(message.Data, "Contact: ", false);
    for (const std::string& value : answer) gs::AddHeader(message.Data, "Contact: ", value);
  }
  bool Lookup(const std::string& ip, int32_t port, const std::string& address) {
    std::lock_guard guard(Lock);
    const auto found = ByAddress.find(ip + '\n' + std::to_string(port));
    return found != ByAddress.end() && found->second->Email == address;
  }
  size_t Count() { return Keys.size(); }
};

template <class Side>
void BM_Registrar(benchmark::State& state) {
  Accounts();
  for (auto _ : state) {
    state.PauseTiming();
    auto side = std::make_unique<Side>();
    TRun run;
    state.ResumeTiming();
    RunSteps(*side, run);
    state.PauseTiming();
    side.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts * 3);
}
BENCHMARK(BM_Registrar<TOurs>)
    ->Name("register_refresh_lookup_100k_8threads/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Registrar<TPeer>)
    ->Name("register_refresh_lookup_100k_8threads/absl_flat_hash_map")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Both sides hold every account once and find every phone by its address,
// with answers of the same size.
bool Agree() {
  TOurs ours;
  TPeer peer;
  TRun oursRun, peerRun;
  RunSteps(ours, oursRun);
  RunSteps(peer, peerRun);
  std::printf("locations: ours %zu, flat_hash_map %zu; found by address: ours %d, flat_hash_map %d; answer bytes: "
              "ours %zu, flat_hash_map %zu\n",
              ours.Count(), peer.Count(), oursRun.Found.load(), peerRun.Found.load(), oursRun.AnswerBytes.load(),
              peerRun.AnswerBytes.load());
  return ours.Count() == kAccounts && peer.Count() == kAccounts && oursRun.Found == kAccounts &&
         peerRun.Found == kAccounts && oursRun.AnswerBytes == peerRun.AnswerBytes;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
