// The IMAP store's UID sets beside Boost's interval set, and its index lines
// beside a plain loop of std::from_chars and std::to_chars over the same
// fields.
//
// UID sets: 1,000,000 UIDs with 10% of them left out, added one at a time in
// shuffled order, then 1,000,000 lookups of UIDs of the whole range and one
// text form of the set; both sides build a fresh set per run and write the
// same text. Index lines: 200,000 lines read into items and written back.
// CPU time, medians of five runs; each row reports what it produced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/icl/interval_set.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchMain.h"
#include "imap/MessageStoreItem.h"
#include "imap/UIDSequences.h"

namespace {

// Each side of a comparison is a function that does one whole run and returns what it produced, so
// the same four functions serve as the bodies of the timed loops and as the operands of Agree,
// which main hands to the benchmark runner. The inputs sit in function-local statics, built on the
// first call from fixed seeds and shared by both sides; later runs only read them. The UID half
// goes from UIDWork through a set to a hit count and a text, the line half from Lines through one
// item per line to one output string.
constexpr uint32_t kUIDRange = 1000000;
constexpr size_t kLookups = 1000000;
constexpr size_t kLines = 200000;

struct TUIDWork {
  std::vector<uint32_t> Adds;     // shuffled, 10% of the range left out
  std::vector<uint32_t> Lookups;  // anywhere in the range
};

const TUIDWork& UIDWork() {
  static const TUIDWork work = [] {
    TUIDWork w;
    // The fixed seed and single generator make every draw depend on the ones before it, so
    // reordering these steps changes the workload.
    std::mt19937 random(106);
    for (uint32_t uid = 1; uid <= kUIDRange; ++uid)
      if (random() % 10 != 0) w.Adds.push_back(uid);
    std::shuffle(w.Adds.begin(), w.Adds.end(), random);
    w.Lookups.reserve(kLookups);
    // The remainder is 0 to 999,999, so adding 1 gives UIDs 1 to 1,000,000 and never 0. UIDs may
    // repeat, and about one in ten was left out of Adds and must miss.
    for (size_t i = 0; i < kLookups; ++i) w.Lookups.push_back(1 + random() % kUIDRange);
    return w;
  }();
  return work;
}

void AppendNumber(std::string& out, uint64_t value) {
  char buffer[24];
  // to_chars writes no terminating zero, so the returned end pointer bounds the append. The
  // largest 64-bit value has 20 digits and fits the 24 bytes.
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

using TIntervalSet = boost::icl::interval_set<uint32_t>;

std::string PeerText(const TIntervalSet& set) {
  std::string text;
  for (const auto& interval : set) {
    if (!text.empty()) text += ',';
    // first and last give inclusive ends whatever the interval's bound type. UIDs 1, 2, 3 and 5
    // are held as two intervals and come out as "1:3,5".
    const uint32_t lo = boost::icl::first(interval), hi = boost::icl::last(interval);
    AppendNumber(text, lo);
    if (hi != lo) {
      text += ':';
      AppendNumber(text, hi);
    }
  }
  return text;
}

struct TUIDResult {
  size_t Found = 0;
  std::string Text;
};

TUIDResult OurUIDRun() {
  const TUIDWork& w = UIDWork();
  gs::TUIDSequences set;
  for (const uint32_t uid : w.Adds) set.Add(uid, uid);
  TUIDResult result;
  for (const uint32_t uid : w.Lookups) result.Found += set.Contains(uid);
  result.Text = set.ToString();
  return result;
}

TUIDResult PeerUIDRun() {
  const TUIDWork& w = UIDWork();
  TIntervalSet set;
  // An interval_set joins touching intervals as they are added, so neighbours arriving in shuffled
  // order still end as one range, which PeerText relies on.
  for (const uint32_t uid : w.Adds) set += boost::icl::discrete_interval<uint32_t>::closed(uid, uid);
  TUIDResult result;
  for (const uint32_t uid : w.Lookups) result.Found += boost::icl::contains(set, uid);
  result.Text = PeerText(set);
  return result;
}

template <TUIDResult (*Run)()>
void UIDSetRun(benchmark::State& state) {
  TUIDResult result;
  for (auto _ : state) {
    // Assigning over the previous result frees its text inside the timed loop, for both sides
    // alike. The counters below describe the last run.
    result = Run();
    benchmark::DoNotOptimize(result);
  }
  state.counters["found"] = static_cast<double>(result.Found);
  state.counters["text_bytes"] = static_cast<double>(result.Text.size());
}

// ---- index lines ----------------------------------------------------------------

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(kLines);
    std::mt19937 random(2016);
    for (size_t i = 0; i < kLines; ++i) {
      std::string line = "m" + std::to_string(10000000 + i);
      // The line for i = 0 has the form m10000000,1,flags,&%24Work,size,1209769984,100000,0. Four
      // lines in five leave the fourth field empty, so the readers must keep empty fields in
      // place.
      line += ',' + std::to_string(i + 1) + ',' + std::to_string(random() % 64) + ',';
      if (i % 5 == 0) line += "&%24Work";
      line += ',' + std::to_string(1000 + random() % 5000000) + ',' + std::to_string(1209769984 + int32_t(i)) + ',' +
              std::to_string(100000 + i) + ",0";
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

// The peer's item: the same fields, read and written with the standard
// conversions.
struct TPlainItem {
  std::string Name, Keywords;
  uint32_t UID = 0, Flags = 0;
  int64_t Size = 0;
  int32_t Time = 0, ExtendedFlags = 0;
  uint64_t ModSeq = 0;
};

template <class T>
void Read(std::string_view field, T& value) {
  // from_chars leaves the value untouched when it finds no number. Clearing it first makes an
  // empty field read as 0 instead of keeping what the reused item held from an earlier run.
  value = 0;
  std::from_chars(field.data(), field.data() + field.size(), value);
}

void PeerImport(std::string_view line, TPlainItem& item) {
  std::array<std::string_view, 8> fields{};
  size_t start = 0;
  // Allowing start to equal the size keeps an empty last field: "a," gives "a" and "". After the
  // last field start is size + 1, which ends the loop; fields not reached stay empty, and text
  // past the eighth is dropped.
  for (size_t i = 0; i < fields.size() && start <= line.size(); ++i) {
    const size_t comma = std::min(line.find(',', start), line.size());
    fields[i] = line.substr(start, comma - start);
    start = comma + 1;
  }
  item.Name.assign(fields[0]);
  Read(fields[1], item.UID);
  Read(fields[2], item.Flags);
  item.Keywords.assign(fields[3]);
  Read(fields[4], item.Size);
  Read(fields[5], item.Time);
  Read(fields[6], item.ModSeq);
  Read(fields[7], item.ExtendedFlags);
}

template <class T>
void Write(std::string& out, T value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// The field order must mirror PeerImport, with no comma after the last, so that a generated line
// comes back byte for byte.
void PeerExport(const TPlainItem& item, std::string& out) {
  out += item.Name;
  out += ',';
  Write(out, item.UID);
  out += ',';
  Write(out, item.Flags);
  out += ',';
  out += item.Keywords;
  out += ',';
  Write(out, item.Size);
  out += ',';
  Write(out, item.Time);
  out += ',';
  Write(out, item.ModSeq);
  out += ',';
  Write(out, item.ExtendedFlags);
}

// Items made before the timed runs, as a loaded store holds them.
std::vector<std::unique_ptr<gs::TMessageStoreItem>>& OurItems() {
  static std::vector<std::unique_ptr<gs::TMessageStoreItem>> items = [] {
    std::vector<std::unique_ptr<gs::TMessageStoreItem>> out;
    for (const std::string& line : Lines())
      out.push_back(std::make_unique<gs::TMessageStoreItem>(nullptr, line.substr(0, line.find(','))));
    return out;
  }();
  return items;
}

std::string OurLinesRun() {
  auto& items = OurItems();
  const auto& lines = Lines();
  std::string out;
  // A generated line has at most 56 characters, 58 with its line end, so 64 per line spares the
  // output any regrowth during the run.
  out.reserve(lines.size() * 64);
  // Items were made from Lines in the same order, so one index pairs each line with the item
  // carrying its name.
  for (size_t i = 0; i < lines.size(); ++i) {
    items[i]->ImportString(lines[i], false, static_cast<intptr_t>(i + 1), 1, false);
    items[i]->AppendExportString(out, true, false);
    out += "\r\n";
  }
  return out;
}

std::string PeerLinesRun() {
  // Static, so that repeated runs refill the same items and reuse their string capacity, as the
  // other side also keeps its items between runs.
  static std::vector<TPlainItem> items(kLines);
  const auto& lines = Lines();
  std::string out;
  out.reserve(lines.size() * 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    PeerImport(lines[i], items[i]);
    PeerExport(items[i], out);
    out += "\r\n";
  }
  return out;
}

template <std::string (*Run)()>
void IndexLinesRun(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out = Run();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = static_cast<double>(out.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

bool Agree() {
  const TUIDResult ours = OurUIDRun(), peer = PeerUIDRun();
  // The UID check compares the total of hits, not each lookup, and the full text. The line runs
  // are reached only if both match, and their comparison covers reading and writing together.
  return ours.Found == peer.Found && ours.Text == peer.Text && OurLinesRun() == PeerLinesRun();
}

}  // namespace

BENCHMARK(UIDSetRun<OurUIDRun>)
    ->Name("uid_set_add_contains_text/ours")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(UIDSetRun<PeerUIDRun>)
    ->Name("uid_set_add_contains_text/boost_icl_interval_set")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(IndexLinesRun<OurLinesRun>)
    ->Name("index_lines_import_export/ours")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(IndexLinesRun<PeerLinesRun>)
    ->Name("index_lines_import_export/from_chars_to_chars_loop")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
