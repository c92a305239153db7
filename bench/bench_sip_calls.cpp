// The call table under load: 10,000 calls at once, each seeing INVITE, 180,
// 200, ACK and BYE, every step spread over 8 threads. Ours: TSIPCallTable's
// TrackMessage (its lock, its call records, the caller's and callee's data
// taken from the message). Peer: abseil's flat_hash_map from Call-ID to a
// record of the same fields, under one std::mutex, doing the same reads of
// each message with the header toolkit (Call-ID, status, CSeq method, From,
// To, request URI, Contact, the served-domain check of the caller) and the
// same state changes, so the difference is the table. The calls answered
// and released are printed once before the timed runs. CPU time of the
// process, medians of five runs.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/DomainUnitCore.h"
#include "bench/BenchMain.h"
#include "platform/DateTimeCore.h"
#include "voip/SIPCalls.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

namespace {

constexpr int kCalls = 10000;
constexpr int kThreads = 8;
// Also the length of TCallMessages::Messages; Calls fills the slots in this order and RunSteps
// plays them by index.
constexpr int kSteps = 5;  // INVITE, 180, 200, ACK, BYE

// One call's five messages, parsed once with their sources.
struct TCallMessages {
  gs::TSIPServer Messages[kSteps];
};

// There is no socket here, so the source a received message would carry is set by hand after
// parsing. The peer builds its caller and callee address from these fields.
gs::TSIPServer Parsed(const std::string& text, const std::string& ip) {
  gs::TSIPServer server;
  server.ParseData(text, nullptr, nullptr);
  server.Info.RemoteAddress = ip;
  server.Info.RemotePort = 5060;
  server.Info.Transport = "UDP";
  return server;
}

// Builds all 50,000 messages on the first call and hands out the same list from then on. It is
// held by a pointer and never deleted, so nothing is torn down at exit.
const std::vector<TCallMessages>& Calls() {
  static const std::vector<TCallMessages>* const calls = [] {
    auto* list = new std::vector<TCallMessages>(kCalls);
    for (int n = 0; n < kCalls; ++n) {
      const std::string id = "call-" + std::to_string(n) + "@192.0.2.10";
      const std::string caller = "10." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + ".1";
      const std::string callee = "10." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + ".2";
      // Ends right after the To address, so that a tag can be appended: the first INVITE has none,
      // later messages add ";tag=t".
      const std::string dialog = "From: \"User " + std::to_string(n) + "\" <sip:u" + std::to_string(n) +
                                 "@example.org>;tag=f" + std::to_string(n) + "\r\nTo: <sip:v" + std::to_string(n) +
                                 "@example.org>";
      // Both responses answer the INVITE, hence the fixed "1 INVITE"; the peer takes a 200 for an
      // answer to the call only with that method.
      auto response = [&](const std::string& status, const std::string& toTag) {
        return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP " + caller + ":5060;branch=z9hG4bK" + std::to_string(n) +
               "\r\n" + dialog + toTag + "\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:v" +
               std::to_string(n) + "@" + callee + ":5060>\r\nContent-Length: 0\r\n\r\n";
      };
      // The ACK repeats the INVITE's number 1, as SIP asks for, and the BYE, a new request, takes
      // 2.
      auto request = [&](const std::string& method, int cseq, const std::string& toTag) {
        return method + " sip:v" + std::to_string(n) + "@example.org SIP/2.0\r\nVia: SIP/2.0/UDP " + caller +
               ":5060;branch=z9hG4bK" + method + std::to_string(n) + "\r\n" + dialog + toTag + "\r\nCall-ID: " + id +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:u" + std::to_string(n) + "@" +
               caller + ":5060>\r\nContent-Length: 0\r\n\r\n";
      };
      TCallMessages& c = (*list)[n];
      c.Messages[0] = Parsed(request("INVITE", 1, ""), caller);
      c.Messages[1] = Parsed(response("180 Ringing", ";tag=t"), callee);
      c.Messages[2] = Parsed(response("200 OK", ";tag=t"), callee);
      c.Messages[3] = Parsed(request("ACK", 1, ";tag=t"), caller);
      c.Messages[4] = Parsed(request("BYE", 2, ";tag=t"), caller);
      // ParseData ran on a local object of Parsed that is gone by now, so a pointer to it kept in
      // a stored message would dangle.
      for (gs::TSIPServer& m : c.Messages) m.Info.Server = nullptr;
    }
    return list;
  }();
  return *calls;
}

// Plays the five steps one after the other, each spread over 8 new threads. Thread t takes the
// calls t, t + 8, t + 16 and so on, 1,250 each, so within a step no two threads handle the same
// call. Side needs only a Track method that can be called from several threads at once.
template <class Side>
void RunSteps(Side& side) {
  const std::vector<TCallMessages>& calls = Calls();
  for (int step = 0; step < kSteps; ++step) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int n = t; n < kCalls; n += kThreads) {
          // The messages were created non-const, so the cast is allowed. They are shared by both
          // sides and all rounds, so a change Track makes to one would be seen by the next run.
          gs::TSIPServer& message = const_cast<gs::TSIPServer&>(calls[static_cast<size_t>(n)].Messages[step]);
          side.Track(message);
        }
      });
    // Waiting here keeps the steps in order for every call. Otherwise a 180 could overtake its
    // INVITE, and the peer drops responses to calls it does not know.
    for (std::thread& thread : threads) thread.join();
  }
}

struct TOurs {
  gs::TSIPCallTable Table;
  void Track(gs::TSIPServer& message) { Table.TrackMessage(message.Info.Data, &message); }
  // Looks up each call by the id Calls gave it, so the two spellings must stay the same. A call
  // counts only when it was both answered and finished.
  int Answered() {
    int count = 0;
    for (int n = 0; n < kCalls; ++n)
      Table.WithCall("call-" + std::to_string(n) + "@192.0.2.10",
                     [&](gs::TSIPCall& call) { count += call.Status == gs::scsAnswered && call.Finished; });
    return count;
  }
};

// The same call records in a flat_hash_map under one lock.
struct TPeer {
  // Holds text copies, not references into the message, as a record outlives the Track call that
  // fills it.
  struct TCall {
    std::string CallID, URI, From, To, FromName, ToName, CallerContact, CalleeContact, CallerIPPort, CalleeIPPort;
    std::string INVITERequest, INVITEResponse, INVITETryingResponse;
    gs::TDateTime Start = 0, End = 0;
    int32_t StatusCode = 0, LastResponseCode = 0;
    bool Answered = false, Finished = false, DialOut = false;
  };
  std::mutex Lock;
  // The map moves its slots when it grows; with the records behind pointers, that moves one
  // pointer instead of thirteen strings.
  absl::flat_hash_map<std::string, std::unique_ptr<TCall>> Calls;

  static std::string DisplayName(const std::string& value) {
    const size_t angle = value.find('<');
    if (angle == std::string::npos) return std::string();
    std::string name = value.substr(0, angle);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return name;
  }

  void Track(gs::TSIPServer& message) {
    const std::string& text = message.Info.Data;
    const std::string callID = gs::GetHeader(text, "Call-ID: ");
    if (callID.empty()) return;
    const bool response = gs::IsResponseLine(text);
    const std::string ipPort = message.Info.RemoteAddress + ":" + std::to_string(message.Info.RemotePort);
    // Call-ID, kind of message and source are read before the lock is taken; the remaining header
    // reads happen under it, so threads wait for them as well.
    std::lock_guard guard(Lock);
    const gs::TDateTime now = gs::NowLocal();
    if (!response) {
      const std::string method = gs::MessageWord(text, 0);
      if (method == "INVITE") {
        // The index operator adds an empty pointer for a new id. A pointer already set means a
        // repeated INVITE, which leaves the first record as it is.
        std::unique_ptr<TCall>& call = Calls[callID];
        if (call) return;
        call = std::make_unique<TCall>();
        call->CallID = callID;
        call->Start = now;
        call->URI = gs::ExtractSIPAddress(gs::GetRequestURI(text), true, false, true);
        const std::string from = gs::GetHeader(text, "From: "), to = gs::GetHeader(text, "To: ");
        call->From = gs::ExtractSIPAddress(from, true, false, true);
        call->To = gs::ExtractSIPAddress(to, true, false, true);
        call->FromName = DisplayName(from);
        call->ToName = DisplayName(to);
        call->INVITERequest = text;
        call->CallerContact = gs::GetHeader(text, "Contact: ");
        call->CallerIPPort = ipPort;
        // Without an '@', rfind gives npos and adding 1 wraps to 0, so the whole address is
        // checked as the domain.
        call->DialOut = gs::IsLocalDomain(call->From.substr(call->From.rfind('@') + 1));
      } else if (method == "BYE") {
        const auto found = Calls.find(callID);
        // A second BYE does not move the end time of a finished call.
        if (found != Calls.end() && !found->second->Finished) {
          found->second->End = now;
          found->second->Finished = true;
        }
      }
      // An ACK ends up here too: it costs the lock and the reading of the method but changes no
      // record.
      return;
    }
    const auto found = Calls.find(callID);
    if (found == Calls.end()) return;
    TCall& call = *found->second;
    // The second word of the status line: "SIP/2.0 180 Ringing" gives 180. A word that is no
    // number gives 0, which falls in neither range below.
    const int32_t code = static_cast<int32_t>(std::strtol(gs::MessageWord(text, 1).c_str(), nullptr, 10));
    const std::string method = gs::MessageWord(gs::GetHeader(text, "CSeq: "), 1);
    call.LastResponseCode = code;
    // Only the text of the first such response is kept. A code below 180 does no more than set
    // LastResponseCode.
    if (code >= 180 && code < 200) {
      if (call.INVITETryingResponse.empty()) call.INVITETryingResponse = text;
    } else if (code >= 200 && code < 300 && method == "INVITE" && !call.Answered) {
      call.Answered = true;
      call.StatusCode = code;
      // The start moves from the INVITE to the moment of the answer. A repeated 200 does not get
      // here, because Answered is already set.
      call.Start = now;
      call.INVITEResponse = text;
      call.CalleeContact = gs::GetHeader(text, "Contact: ");
      call.CalleeIPPort = ipPort;
    }
  }
  // Takes no lock, so it may run only after RunSteps has joined its threads.
  int Answered() {
    int count = 0;
    for (const auto& [id, call] : Calls) count += call->Answered && call->Finished;
    return count;
  }
};

template <class Side>
void BM_Calls(benchmark::State& state) {
  // Builds the messages before the loop, so the first round does not pay for them.
  Calls();
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs an empty table, as the same Call-IDs come again and the peer ignores an
    // INVITE it already knows. Creating and destroying the table happen with the timer stopped.
    auto side = std::make_unique<Side>();
    state.ResumeTiming();
    RunSteps(*side);
    state.PauseTiming();
    side.reset();
    state.ResumeTiming();
  }
  // One item is one message, 50,000 a round.
  state.SetItemsProcessed(state.iterations() * kCalls * kSteps);
}
BENCHMARK(BM_Calls<TOurs>)
    ->Name("track_invite_180_200_ack_bye_10k_8threads/ours")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Calls<TPeer>)
    ->Name("track_invite_180_200_ack_bye_10k_8threads/absl_flat_hash_map")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Both sides see every call answered and released.
bool Agree() {
  // The domain of the callers has to be in the list before the first INVITE, since the
  // served-domain check looks it up while the call is recorded.
  gs::ClearDomainList();
  gs::AddDomain("example.org", 1);
  TOurs ours;
  TPeer peer;
  RunSteps(ours);
  RunSteps(peer);
  const int oursAnswered = ours.Answered(), peerAnswered = peer.Answered();
  std::printf("calls answered and released: ours %d (finished %d), flat_hash_map %d\n", oursAnswered,
              ours.Table.FinishedCount, peerAnswered);
  // Our table is checked twice, by looking at each call and by its own count of finished calls,
  // which would differ from 10,000 if a call were counted twice or missed.
  return oursAnswered == kCalls && peerAnswered == kCalls && ours.Table.FinishedCount == kCalls;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
