// The mail template language beside mstch (a Mustache renderer) on the same
// data: a 20 KB HTML template with 200 variables and a 100-row section, and
// the equivalent Mustache template ("{{name}}" for "{name}", a "{{#rows}}"
// section for "{dynamic rows}"). Values are HTML-escaped on both sides and
// hold characters that need it. Both outputs are compared once, outside the
// timed loops.
//
// mstch parses its template on every render, so "parse and fill" is the
// like-for-like pair; "fill" alone shows our renderer over a template parsed
// once, as the mail templates are used.
#include <benchmark/benchmark.h>
#include <mstch/mstch.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/MailTemplateLanguage.h"

namespace {

constexpr int kVariables = 200;
constexpr int kRows = 100;

// Variable names are letters only in our language.
std::string NameOf(int i) {
  std::string name = "field";
  do {
    name += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i);
  return name;
}

// mstch writes "/" as an entity too, so the values hold none.
std::string ValueOf(int i) { return "Value " + NameOf(i) + " <b>&amp; \"more\" 'quoted'"; }

// Literal HTML around the tags, so the template comes to about 20 KB.
const char kFiller[] = "<p class=\"text\">Lorem ipsum dolor sit amet, consectetur adipiscing elit</p>\n";

struct TInput {
  std::string Ours;
  std::string Mustache;
  gs::TVarMap OurData;
  mstch::map MustacheData;
};

TInput* MakeInput() {
  auto* in = new TInput;
  for (int i = 0; i < kVariables; ++i) {
    const std::string name = NameOf(i);
    in->Ours += std::string(kFiller) + "<span>{" + name + "}</span>\n";
    in->Mustache += std::string(kFiller) + "<span>{{" + name + "}}</span>\n";
    in->OurData.AddString(name, ValueOf(i));
    in->MustacheData.emplace(name, ValueOf(i));
  }
  in->Ours += "<table>{dynamic rows}<tr><td>{name}</td><td>{value}</td><td>{note}</td></tr>\n{/dynamic}</table>\n";
  in->Mustache += "<table>{{#rows}}<tr><td>{{name}}</td><td>{{value}}</td><td>{{note}}</td></tr>\n{{/rows}}</table>\n";
  gs::TVarList* rows = in->OurData.AddList("rows");
  mstch::array mustacheRows;
  for (int r = 0; r < kRows; ++r) {
    auto row = std::make_unique<gs::TVarMap>();
    mstch::map mustacheRow;
    const std::string name = "Row " + std::to_string(r);
    const std::string value = std::to_string(r * 37) + " & counting";
    const std::string note = "<i>note " + std::to_string(r);
    row->AddString("name", name);
    row->AddString("value", value);
    row->AddString("note", note);
    mustacheRow.emplace("name", name);
    mustacheRow.emplace("value", value);
    mustacheRow.emplace("note", note);
    rows->Add(std::move(row));
    mustacheRows.push_back(std::move(mustacheRow));
  }
  in->MustacheData.emplace("rows", std::move(mustacheRows));
  return in;
}

const TInput& Input() {
  static const TInput* input = [] {
    TInput* in = MakeInput();
    gs::TMultiElement parsed;
    gs::TTemplateParser::Parse(parsed, in->Ours);
    const std::string ours = parsed.Materiaze(&in->OurData, nullptr, true);
    const std::string theirs = mstch::render(in->Mustache, in->MustacheData);
    std::printf("template: %zu bytes (ours), %zu bytes (Mustache); output: %zu bytes (ours), %zu bytes (mstch)\n",
                in->Ours.size(), in->Mustache.size(), ours.size(), theirs.size());
    if (ours != theirs) {
      size_t at = 0;
      while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
      std::fprintf(stderr, "outputs differ at byte %zu:\n ours:  %.80s\n mstch: %.80s\n", at, ours.c_str() + at,
                   theirs.c_str() + at);
      std::exit(1);
    }
    return in;
  }();
  return *input;
}

void BM_Ours_ParseAndFill(benchmark::State& state) {
  const TInput& in = Input();
  size_t bytes = 0;
  for (auto _ : state) {
    gs::TMultiElement parsed;
    gs::TTemplateParser::Parse(parsed, in.Ours);
    const std::string out = parsed.Materiaze(&in.OurData, nullptr, true);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Mstch_ParseAndFill(benchmark::State& state) {
  const TInput& in = Input();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = mstch::render(in.Mustache, in.MustacheData);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Ours_Fill(benchmark::State& state) {
  const TInput& in = Input();
  gs::TMultiElement parsed;
  gs::TTemplateParser::Parse(parsed, in.Ours);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = parsed.Materiaze(&in.OurData, nullptr, true);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Ours_ParseAndFill);
BENCHMARK(BM_Mstch_ParseAndFill);
BENCHMARK(BM_Ours_Fill);

}  // namespace

BENCHMARK_MAIN();
