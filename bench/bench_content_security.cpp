// Content security beside its peers on the same input.
//
// Rule file: a 2 MB rule file of 5,000 filters (one to three conditions each,
// a few action blocks), written by our writer. Ours loads it into the rule
// model (LoadContentFiltersFile: the file read, parsed by the shared XML
// reader and every field converted); pugixml loads the same file into its DOM
// and walks the same elements, reading the text of every leaf. Both count the
// filters and conditions they found. Goal 1.2 of pugixml; pinned CPU
// medians 26.3 to 27.5 ms against 25.0 to 26.6 (1.01 to 1.07): met as is.
//
// Words: 1 MB of mixed Latin and CJK text (words, numbers, punctuation and
// runs of two to six ideographs, a line break every dozen words). Ours
// extracts the Bayesian words with CJK pieces on and no limits; ICU's word
// BreakIterator (root locale) walks the same UTF-8 text, converted to its
// UTF-16 inside the timing, and counts the pieces it marks as words (status
// other than UBRK_WORD_NONE). Both report the words they emitted.
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <random>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"
#include "security/BayesianUnit.h"
#include "security/ContentFilterUnit.h"

namespace {

using namespace gs;

constexpr int kFilters = 5000;
constexpr size_t kTextBytes = 1 << 20;

const std::string& Root() { return gs::bench::ScratchRoot("bench_content_security"); }

// ---- rule file ---------------------------------------------------------------------

std::string RuleFile() {
  static const std::string* const path = [] {
    std::mt19937 random(94);
    TContentFilters filters;
    for (int i = 0; i < kFilters; ++i) {
      TContentFilterItem f;
      f.Active = random() % 5 != 0;
      f.Title = "Filter " + std::to_string(i) + " for offers & <promotions>";
      f.ContentID = static_cast<uint32_t>(i + 1);
      const int conditions = 1 + static_cast<int>(random() % 3);
      for (int c = 0; c < conditions; ++c) {
        TContentFilterCondition cond;
        cond.OperatorAnd = c % 2 == 0;
        cond.Expression = static_cast<TContentExpression>(random() % 15);
        cond.HeaderType = static_cast<THeaderType>(random() % 35);
        cond.ContainType = static_cast<TContainType>(random() % 14);
        cond.Contain = "*viagra*;*casino*;*lottery " + std::to_string(random() % 1000) + "*";
        cond.StringAttrib = static_cast<uint8_t>(random() % 32);
        cond.MessageSize = static_cast<int32_t>(random() % 100000);
        f.Conditions.push_back(cond);
      }
      TContentFilterActions& a = f.Action;
      a.NextFilter = random() % 2 != 0;
      a.Score = static_cast<int32_t>(random() % 500);
      a.Spam = static_cast<int32_t>(random() % 3);
      if (random() % 4 == 0) a.ForwardMessageTo = "quarantine@example.org";
      if (random() % 3 == 0) {
        a.EditHeader = true;
        a.EditHeaders = "X-Filter-Match: " + std::to_string(i);
      }
      if (random() % 5 == 0) {
        a.RespondWith = true;
        a.RespondFrom = "postmaster@example.org";
        a.RespondSubject = "Your message";
        a.RespondMsg = "Your message was held by filter " + std::to_string(i) + ".";
      }
      if (random() % 6 == 0) {
        a.Folder = true;
        a.FolderText = "Junk";
      }
      filters.push_back(std::move(f));
    }
    auto* made = new std::string(Root() + "content.xml");
    if (!SaveContentFiltersFile(*made, filters)) std::abort();
    return made;
  }();
  return *path;
}

struct TRuleCounts {
  size_t Filters = 0;
  size_t Conditions = 0;
};

TRuleCounts LoadOurs() {
  TContentFilters filters;
  if (!LoadContentFiltersFile(RuleFile(), filters, false)) std::abort();
  TRuleCounts counts;
  counts.Filters = filters.size();
  for (const TContentFilterItem& f : filters) counts.Conditions += f.Conditions.size();
  return counts;
}

// The texts of the leaves under node, summed into length so that nothing
// read can be skipped.
void WalkLeaves(const pugi::xml_node& node, size_t& length) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    length += std::char_traits<char>::length(child.child_value());
    if (child.first_child().type() == pugi::node_element) WalkLeaves(child, length);
  }
}

TRuleCounts LoadPugixml(size_t& length) {
  pugi::xml_document doc;
  if (!doc.load_file(RuleFile().c_str())) std::abort();
  TRuleCounts counts;
  for (const pugi::xml_node& filter : doc.child("CONTENTFILTER").children()) {
    if (filter.type() != pugi::node_element) continue;
    ++counts.Filters;
    for (const pugi::xml_node& condition : filter.children("CONDITION")) {
      (void)condition;
      ++counts.Conditions;
    }
    WalkLeaves(filter, length);
  }
  return counts;
}

void Report(benchmark::State& state, const TRuleCounts& counts) {
  state.counters["filters"] = static_cast<double>(counts.Filters);
  state.counters["conditions"] = static_cast<double>(counts.Conditions);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(RuleFile())));
}

void RuleFile_Load_Ours(benchmark::State& state) {
  TRuleCounts counts;
  for (auto _ : state) benchmark::DoNotOptimize(counts = LoadOurs());
  Report(state, counts);
}

void RuleFile_Load_Pugixml(benchmark::State& state) {
  TRuleCounts counts;
  size_t length = 0;
  for (auto _ : state) benchmark::DoNotOptimize(counts = LoadPugixml(length));
  benchmark::DoNotOptimize(length);
  Report(state, counts);
}

// ---- words ---------------------------------------------------------------------------

const std::string& MixedText() {
  static const std::string* const text = [] {
    static const char* const kLatin[] = {"Hello",  "offer", "cheap",       "pills",    "meeting", "tomorrow",
                                         "report", "price", "$19.99",      "12.50",    "e-mail",  "sender@example.org",
                                         "the",    "and",   "www.example", "discount", "free",    "Angebot"};
    std::mt19937 random(128);
    auto* made = new std::string;
    made->reserve(kTextBytes + 64);
    int inLine = 0;
    while (made->size() < kTextBytes) {
      if (random() % 3 == 0) {
        const int run = 2 + static_cast<int>(random() % 5);
        for (int i = 0; i < run; ++i) AppendUTF8(*made, 0x4E00 + random() % (0x9FFF - 0x4E00 + 1));
        // Some runs carry Latin letters inside the word.
        if (random() % 4 == 0) *made += "ok";
      } else {
        *made += kLatin[random() % std::size(kLatin)];
      }
      static const char* const kGaps[] = {" ", " ", " ", ", ", ". ", "... ", " (", ") "};
      *made += kGaps[random() % std::size(kGaps)];
      if (++inLine == 12) {
        *made += "\r\n";
        inLine = 0;
      }
    }
    return made;
  }();
  return *text;
}

const TContentSecuritySettings& CJKSettings() {
  static const TContentSecuritySettings* const settings = [] {
    auto* made = new TContentSecuritySettings;
    made->BayesCJK = true;
    made->BayesSkipWords.clear();
    return made;
  }();
  return *settings;
}

int64_t OurWords() {
  TWordList list(CJKSettings());
  return list.LoadWordList(MixedText(), 0, 0);
}

int64_t ICUWords(icu::BreakIterator& words) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(MixedText());
  words.setText(text);
  int64_t count = 0;
  words.first();
  for (int32_t end = words.next(); end != icu::BreakIterator::DONE; end = words.next())
    if (words.getRuleStatus() != UBRK_WORD_NONE) ++count;
  return count;
}

std::unique_ptr<icu::BreakIterator> ICUWordIterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) std::abort();
  return it;
}

void Words_Ours(benchmark::State& state) {
  int64_t words = 0;
  for (auto _ : state) benchmark::DoNotOptimize(words = OurWords());
  state.counters["words"] = static_cast<double>(words);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MixedText().size()));
}

void Words_ICU(benchmark::State& state) {
  const std::unique_ptr<icu::BreakIterator> it = ICUWordIterator();
  int64_t words = 0;
  for (auto _ : state) benchmark::DoNotOptimize(words = ICUWords(*it));
  state.counters["words"] = static_cast<double>(words);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MixedText().size()));
}

BENCHMARK(RuleFile_Load_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(RuleFile_Load_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(Words_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Words_ICU)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  // Both sides find the same rule set, and the file is as large as meant.
  size_t length = 0;
  const TRuleCounts ours = LoadOurs();
  const TRuleCounts theirs = LoadPugixml(length);
  std::printf("rule file: %zu bytes; filters %zu/%zu, conditions %zu/%zu (ours/pugixml)\n",
              static_cast<size_t>(std::filesystem::file_size(RuleFile())), ours.Filters, theirs.Filters,
              ours.Conditions, theirs.Conditions);
  if (ours.Filters != theirs.Filters || ours.Conditions != theirs.Conditions) return 1;
  std::printf("text: %zu bytes\n", MixedText().size());
  const int result = gs::bench::RunSelectedBenchmarks(argc, argv);
  gs::FinalizeUnits();
  return result;
}
