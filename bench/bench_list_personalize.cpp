// A mailing list's personalised message beside mstch (a Mustache renderer)
// making the same per-member texts: a 200 KB message with 60 field markers
// of three names, written for 10,000 members in batches of 100. Both sides
// write the raw value ("{{{name}}}" in Mustache, which escapes "{{name}}").
// Our side reads every value from the member's field text (percent-encoded
// "&name=value&" pairs, as the database export writes them) for each
// member; mstch is given its member maps ready made, outside the timed
// loop. Both outputs are compared once, before the timed runs.
//
// "cut once, write per member" is how the list thread works: the message is
// cut at its markers once per job. mstch parses its template on every
// render, so "parse and render" is its only form; the last pair writes each
// member's copy to a file as the list thread does, our side through
// TPersonalizer::PersonalizeMessage, mstch's output through a plain write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <mstch/mstch.hpp>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "bench/BenchMain.h"
#include "mailflow/MailingListMembers.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"

namespace {

constexpr int kMembers = 10000;
constexpr int kBatch = 100;
constexpr size_t kMessageBytes = 200 * 1024;
constexpr int kMarkers = 60;
const std::vector<std::string> kFields = {"name", "city", "code"};

struct TInput {
  std::string File;           // the message with "{{name}}" markers
  std::string Mustache;       // the same with "{{{name}}}"
  std::vector<std::string> MemberFields;  // "&name=...&city=...&code=...&"
  std::vector<mstch::map> MemberMaps;
};

std::string ValueOf(int member, size_t field) {
  return field == 0 ? "Member Nr " + std::to_string(member) + " Lee"
                    : field == 1 ? "City " + std::to_string(member % 97) : std::to_string(100000 + member);
}

TInput* MakeInput() {
  auto* in = new TInput;
  const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
  std::string ours, mustache;
  const size_t stride = kMessageBytes / kMarkers;
  ours = mustache = "From: list@example.org\r\nSubject: news\r\n\r\n";
  for (int m = 0; m < kMarkers; ++m) {
    std::string block;
    while (block.size() + line.size() < stride) block += line;
    const std::string& name = kFields[static_cast<size_t>(m) % kFields.size()];
    ours += block + "Dear {{" + name + "}},\r\n";
    mustache += block + "Dear {{{" + name + "}}},\r\n";
  }
  in->File = gs::ServiceTempFileName(".tmp", false);
  std::ofstream(in->File, std::ios::binary) << ours;
  in->Mustache = mustache;
  for (int i = 0; i < kMembers; ++i) {
    std::string fields = "&";
    mstch::map map;
    for (size_t f = 0; f < kFields.size(); ++f) {
      fields += kFields[f] + "=" + gs::URLEncode(ValueOf(i, f)) + "&";
      map.emplace(kFields[f], ValueOf(i, f));
    }
    in->MemberFields.push_back(fields);
    in->MemberMaps.push_back(std::move(map));
  }
  return in;
}

TInput& Input() {
  static TInput* const in = MakeInput();
  return *in;
}

void Ours(benchmark::State& state) {
  TInput& in = Input();
  gs::TSMTPConnection send;
  size_t bytes = 0;
  for (auto _ : state) {
    gs::TPersonalizer p;
    if (!p.Load(in.File, kFields)) state.SkipWithError("cannot read the message");
    for (int batch = 0; batch < kMembers / kBatch; ++batch)
      for (int k = 0; k < kBatch; ++k) {
        const std::string text = p.Render(send, in.MemberFields[static_cast<size_t>(batch * kBatch + k)]);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
      }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void Mstch(benchmark::State& state) {
  TInput& in = Input();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int batch = 0; batch < kMembers / kBatch; ++batch)
      for (int k = 0; k < kBatch; ++k) {
        const std::string text = mstch::render(in.Mustache, in.MemberMaps[static_cast<size_t>(batch * kBatch + k)]);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
      }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void OursToFiles(benchmark::State& state) {
  TInput& in = Input();
  gs::TSMTPConnection send;
  for (auto _ : state) {
    gs::TPersonalizer p;
    if (!p.Load(in.File, kFields)) state.SkipWithError("cannot read the message");
    for (int i = 0; i < kMembers; ++i) {
      const std::string file = p.PersonalizeMessage(send, in.MemberFields[static_cast<size_t>(i)]);
      gs::DeleteFileUtf8(file, true);
    }
  }
}

void MstchToFiles(benchmark::State& state) {
  TInput& in = Input();
  for (auto _ : state) {
    for (int i = 0; i < kMembers; ++i) {
      const std::string file = gs::ServiceTempFileName(".tmp", false);
      std::ofstream(file, std::ios::binary) << mstch::render(in.Mustache, in.MemberMaps[static_cast<size_t>(i)]);
      gs::DeleteFileUtf8(file, true);
    }
  }
}

// The two sides must write the same texts.
bool SameOutput() {
  TInput& in = Input();
  gs::TPersonalizer p;
  gs::TSMTPConnection send;
  if (!p.Load(in.File, kFields)) return false;
  for (int i : {0, 1, kMembers - 1}) {
    const std::string ours = p.Render(send, in.MemberFields[static_cast<size_t>(i)]);
    if (ours != mstch::render(in.Mustache, in.MemberMaps[static_cast<size_t>(i)])) return false;
  }
  return true;
}

BENCHMARK(Ours)->Name("personalise 10000 members/ours (cut once, write per member)")->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();
BENCHMARK(Mstch)->Name("personalise 10000 members/mstch (parse and render)")->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();
BENCHMARK(OursToFiles)->Name("personalise 10000 members to files/ours")->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();
BENCHMARK(MstchToFiles)->Name("personalise 10000 members to files/mstch")->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Temporary files of both sides in the program's own folder.
  setenv("TMPDIR", gs::bench::ScratchRoot("bench_list_personalize").c_str(), 1);
  return gs::bench::RunBenchmarks(argc, argv, SameOutput);
}
