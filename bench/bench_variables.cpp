// The "%%" variables of composed texts beside mstch (a Mustache renderer)
// filling the same texts with the same values: a 10 kB text with 60
// variables, and a 1 MB mailing-list message with 40. Our side computes
// every value from the message record and file as the server does (header
// values read and decoded once per text); mstch is handed the values ready
// made, in a map, and renders "{{{name}}}" (no HTML escaping, as ours).
// Both outputs are compared once before anything is timed.
#include <benchmark/benchmark.h>
#include <mstch/mstch.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnit.h"

namespace {

const char* const kNames[] = {"subject",   "from",      "from_email",      "from_name",         "to",
                              "sender",    "sender_email", "sender_domain", "recipient_email",   "current_recipient",
                              "ip",        "size",      "spamscore",       "secure_connection", "to_domain"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

const char kFiller[] = "Dear reader, this notice was composed by the server about the message below. ";

struct TInput {
  gs::TSMTPConnection Record;
  std::string Small, SmallMustache;
  std::string Large, LargeMustache;
  mstch::map Values;
};

// A text of about Size bytes with Count markers spread through it.
void MakeText(size_t Size, int Count, std::string& Ours, std::string& Mustache) {
  const size_t gap = Size / static_cast<size_t>(Count);
  for (int i = 0; i < Count; ++i) {
    std::string filler;
    while (filler.size() < gap) filler += kFiller;
    filler.resize(gap - 20);
    const std::string name = kNames[static_cast<size_t>(i) % kNameCount];
    Ours += filler + "%%" + name + "%%\r\n";
    Mustache += filler + "{{{" + name + "}}}\r\n";
  }
}

TInput& Input() {
  static TInput* input = [] {
    auto* in = new TInput;
    gs::TSMTPConnection& c = in->Record;
    c.FileName = gs::bench::ScratchRoot("bench_variables") + "message.eml";
    gs::SaveStringToFile("From: \"Alice Smith\" <alice@example.com>\r\nTo: List <list@lists.example.org>\r\n"
                         "Subject: =?utf-8?Q?Weekly_report_=E2=80=93_week_12?=\r\n\r\nbody\r\n",
                         c.FileName, false, false, true, false);
    c.From = "<alice@example.com>";
    c.Recipient = "<bob@example.net>;<carol@example.org>;";
    c.Recipients = 2;
    c.RemoteAddress = "192.0.2.7";
    c.Size = 123456;
    c.SpamHits = 250;
    MakeText(10 * 1024, 60, in->Small, in->SmallMustache);
    MakeText(1024 * 1024, 40, in->Large, in->LargeMustache);
    for (const char* name : kNames)
      in->Values.emplace(name, gs::ExpandVariables(c, std::string("%%") + name + "%%", true, false));
    return in;
  }();
  return *input;
}

bool Agree() {
  TInput& in = Input();
  for (const auto& [ours, theirs] : {std::pair{&in.Small, &in.SmallMustache}, std::pair{&in.Large, &in.LargeMustache}}) {
    const std::string a = gs::ExpandVariables(in.Record, *ours, true, false);
    const std::string b = mstch::render(*theirs, in.Values);
    std::printf("text: %zu bytes; output: %zu bytes (ours), %zu bytes (mstch)\n", ours->size(), a.size(), b.size());
    if (a != b) return false;
  }
  return true;
}

void Run(benchmark::State& state, bool ours, bool large) {
  TInput& in = Input();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = ours ? gs::ExpandVariables(in.Record, large ? in.Large : in.Small, true, false)
                                 : mstch::render(large ? in.LargeMustache : in.SmallMustache, in.Values);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Ours_Text10k60(benchmark::State& state) { Run(state, true, false); }
void BM_Mstch_Text10k60(benchmark::State& state) { Run(state, false, false); }
void BM_Ours_ListMessage1M(benchmark::State& state) { Run(state, true, true); }
void BM_Mstch_ListMessage1M(benchmark::State& state) { Run(state, false, true); }

BENCHMARK(BM_Ours_Text10k60);
BENCHMARK(BM_Mstch_Text10k60);
BENCHMARK(BM_Ours_ListMessage1M);
BENCHMARK(BM_Mstch_ListMessage1M);

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
