// The versit reader and writer beside libical on the same 20 MB calendar of
// 10,000 events (icalparser_parse_string for reading into a full tree, and
// icalcomponent_as_ical_string_r, the caller-owned form of
// icalcomponent_as_ical_string, for writing it back), and the Base64 of
// 10,000 vCard photos beside OpenSSL's EVP_EncodeBlock.
//
// Reading gives a full tree on both sides: ours parses the calendar, then
// every event and every alarm with a parser of its own, as the document
// classes do. Writing starts from those parsed models and produces the whole
// calendar text. Outputs are compared once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "bench/CalendarBenchText.h"
#include "versit/VersitTypes.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kPhotos = 10000;

using benchcal::AppendFolded;

// About 2 KB per event: text with escapes and UTF-8, zoned times, an
// attendee list and an alarm.
std::string MakeCalendar() {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//gatesifter//bench//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "TZNAME:CET\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  std::string description;
  for (int i = 0; i < 29; ++i)
    description += "Agenda item " + std::to_string(i) + ": review\\, plan\\; caf\xC3\xA9 \xE2\x82\xAC\\n";
  for (int e = 0; e < kEvents; ++e) {
    const std::string n = std::to_string(e);
    const std::string day = std::to_string(10 + e % 18);
    out += "BEGIN:VEVENT\r\n";
    AppendFolded(out, "UID:event-" + n + "@example.org");
    AppendFolded(out, "DTSTAMP:20240101T120000Z");
    AppendFolded(out, "DTSTART;TZID=Europe/Berlin:202406" + day + "T090000");
    AppendFolded(out, "DTEND;TZID=Europe/Berlin:202406" + day + "T103000");
    AppendFolded(out, "SUMMARY:Planning meeting " + n + "\\, room change");
    AppendFolded(out, "DESCRIPTION:" + description);
    AppendFolded(out, "LOCATION:Building " + n + "\\; floor 3");
    AppendFolded(out, "CATEGORIES:work,planning");
    AppendFolded(out, "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.org");
    for (int a = 0; a < 3; ++a)
      AppendFolded(out, "ATTENDEE;CN=Person " + std::to_string(a) +
                            ";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:p" + std::to_string(a) +
                            "@example.org");
    AppendFolded(out, "X-GS-ID:" + n);
    out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder " + n + "\r\nEND:VALARM\r\n";
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

const std::string& CalendarText() {
  static const std::string text = MakeCalendar();
  return text;
}

// ---- our side -------------------------------------------------------------------------

// A parsed object with its nested objects, each parsed by a parser of its own.
struct TTree {
  std::unique_ptr<gs::TVersitParser> Object = std::make_unique<gs::TVersitParser>();
  std::vector<TTree> Children;
};

void ParseTree(const std::string& text, TTree& tree) {
  tree.Object->SetVersit(text, true);
  for (gs::TVersitItem& item : tree.Object->Data.Items) {
    if (item.Value.compare(0, 6, "BEGIN:") != 0) continue;
    ParseTree(item.Value, tree.Children.emplace_back());
  }
}

// The tree back to text: every nested object is written by its own parser
// and goes into its parent as the nested-block property the writer expects.
std::string WriteTree(TTree& tree) {
  size_t child = 0;
  for (gs::TVersitItem& item : tree.Object->Data.Items) {
    if (item.Value.compare(0, 6, "BEGIN:") != 0 && item.Name != gs::kVersitBeginName) continue;
    std::string text = gs::Trim(WriteTree(tree.Children[child++]));
    item.Name = gs::kVersitBeginName;
    item.Encoding = gs::vePlain;
    item.Value.assign(text, 6, std::string::npos);
  }
  return tree.Object->GetVersit();
}

size_t CountEvents(const TTree& tree) {
  size_t n = 0;
  for (const gs::TVersitItem& item : tree.Object->Data.Items) n += item.Name == "VEVENT";
  return n;
}

void BM_VersitParse(benchmark::State& state) {
  const std::string& text = CalendarText();
  for (auto _ : state) {
    TTree tree;
    ParseTree(text, tree);
    benchmark::DoNotOptimize(tree.Children.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_VersitWrite(benchmark::State& state) {
  TTree tree;
  ParseTree(CalendarText(), tree);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = WriteTree(tree);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- libical ----------------------------------------------------------------------------

void BM_libical_Parse(benchmark::State& state) { benchcal::LibicalParse(state, CalendarText()); }

void BM_libical_Write(benchmark::State& state) { benchcal::LibicalWrite(state, CalendarText()); }

// ---- Base64 of vCard photos ----------------------------------------------------------

const std::vector<std::string>& Photos() {
  static const std::vector<std::string> photos = [] {
    std::vector<std::string> v;
    uint32_t x = 99;
    for (int i = 0; i < kPhotos; ++i) {
      std::string p(3000 + i % 2000, '\0');
      for (char& c : p) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      v.push_back(std::move(p));
    }
    return v;
  }();
  return photos;
}

size_t PhotoBytes() {
  size_t n = 0;
  for (const std::string& p : Photos()) n += p.size();
  return n;
}

// The writer's PHOTO line: Base64 in 72-column lines with its parameters.
void BM_VersitPhotoBase64(benchmark::State& state) {
  gs::TVersitParser card;
  for (const std::string& p : Photos()) card.AddItem("PHOTO", p, gs::veBase64);
  for (auto _ : state) {
    size_t total = 0;
    for (gs::TVersitItem& item : card.Data.Items) {
      item.Attributes.clear();  // the writer appends its two parameters on every write
      total += card.GetVersitItem(item).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PhotoBytes()));
}

// The peer encodes each photo into a buffer; the string is made once per
// photo as ours is, and cut into the same 72-column lines.
void BM_EVP_EncodeBlock_Photos(benchmark::State& state) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& p : Photos()) {
      buffer.resize(4 * ((p.size() + 2) / 3) + 1);
      const int n = EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(p.data()),
                                    static_cast<int>(p.size()));
      std::string line = "PHOTO;ENCODING=BASE64;VALUE=BINARY:";
      line.reserve(line.size() + static_cast<size_t>(n) + static_cast<size_t>(n) / 72 * 4);
      for (int at = 0; at < n; at += 72) {
        if (at) line += "\r\n  ";
        line.append(reinterpret_cast<const char*>(buffer.data()) + at, static_cast<size_t>(std::min(72, n - at)));
      }
      total += line.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PhotoBytes()));
}

// Both sides read the same calendar, and each reads the other's output, to
// the same events and values; the photo lines are the same bytes.
bool Check(bool ok, const char* what) {
  if (!ok) std::printf("versit bench: %s differ\n", what);
  return ok;
}

bool SameWork() {
  TTree tree;
  ParseTree(CalendarText(), tree);
  icalcomponent* root = icalparser_parse_string(CalendarText().c_str());
  bool ok = Check(CountEvents(tree) == kEvents, "our event count");
  ok &= Check(icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT) == kEvents, "libical's event count");

  icalcomponent* last = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
  for (int i = 1; i < kEvents; ++i) last = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT);
  gs::TVersitParser& ourLast = *tree.Children.back().Object;
  ok &= Check(ourLast.GetItemValue("SUMMARY") == icalcomponent_get_summary(last), "summaries");
  // libical keeps line breaks as LF; ours are CR LF.
  std::string description = ourLast.GetItemValue("DESCRIPTION");
  std::string lf;
  for (char c : description)
    if (c != '\r') lf += c;
  ok &= Check(lf == icalcomponent_get_description(last), "descriptions");

  const std::string ours = WriteTree(tree);
  char* written = icalcomponent_as_ical_string_r(root);
  icalcomponent* again = icalparser_parse_string(ours.c_str());
  TTree back;
  ParseTree(written, back);
  ok &= Check(icalcomponent_count_components(again, ICAL_VEVENT_COMPONENT) == kEvents, "libical reading ours");
  ok &= Check(CountEvents(back) == kEvents, "ours reading libical's");
  std::free(written);
  icalcomponent_free(again);
  icalcomponent_free(root);

  gs::TVersitParser card;
  gs::PVersitItem item = card.AddItem("PHOTO", Photos()[7], gs::veBase64);
  std::vector<unsigned char> buffer(4 * ((Photos()[7].size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(Photos()[7].data()),
                                static_cast<int>(Photos()[7].size()));
  std::string line = card.GetVersitItem(*item), flat;
  for (size_t i = line.find(':') + 1; i < line.size(); ++i)
    if (line[i] != '\r' && line[i] != '\n' && line[i] != ' ') flat += line[i];
  ok &= Check(flat == std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)), "photos");
  std::printf("versit bench: calendar %zu bytes, %d events; outputs %s\n", CalendarText().size(), kEvents,
              ok ? "agree" : "DIFFER");
  return ok;
}

}  // namespace

BENCHMARK(BM_VersitParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersitWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersitPhotoBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVP_EncodeBlock_Photos)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SameWork()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
