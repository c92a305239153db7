// Recurrence rules and the card object, each beside its yardstick:
// - 100,000 RRULE values read into our record and into libical's
//   (icalrecurrencetype_from_string), and written back from each
//   (icalrecurrencetype_as_string_r, the caller-owned form of
//   icalrecurrencetype_as_string);
// - 10,000 vCards read into TvCard's fields and written from them, beside the
//   versit core's bare parse and write of the same text: each card read and
//   written once by a fresh object, and the two halves on their own (the
//   writes repeated on objects read before).
// Outputs are compared once, outside the timed loops: libical expands what
// we write to the occurrences of the rules read, and the cards TvCard writes
// read back to the fields of the cards it read.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "versit/VersitRecurrence.h"
#include "versit/VersitUnitCard.h"

namespace {

constexpr int kRules = 100000;
constexpr int kCards = 10000;

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Rules as calendars send them: weekly with days and counts, monthly by
// weekday position (also through BYSETPOS) and by month day, yearly daylight
// switches, daily with an end.
const std::vector<std::string>& RuleTexts() {
  static const std::vector<std::string> rules = [] {
    static const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    std::vector<std::string> v;
    v.reserve(kRules);
    for (int i = 0; i < kRules; ++i) {
      const std::string day = kDays[i % 7], n = std::to_string(1 + i % 4);
      switch (i % 6) {
        case 0:
          v.push_back("FREQ=WEEKLY;INTERVAL=" + n + ";BYDAY=MO,WE," + kDays[3 + i % 4] +
                      ";COUNT=" + std::to_string(5 + i % 50));
          break;
        case 1:
          v.push_back("FREQ=MONTHLY;BYDAY=-1" + day + ";UNTIL=2025" + Two(1 + i % 12) + "15");
          break;
        case 2:
          v.push_back("FREQ=MONTHLY;INTERVAL=" + n + ";BYMONTHDAY=" + std::to_string(1 + i % 28));
          break;
        case 3:
          v.push_back("FREQ=YEARLY;BYMONTH=" + std::to_string(1 + i % 12) + ";BYDAY=" + n + "SU");
          break;
        case 4:
          v.push_back("FREQ=MONTHLY;BYDAY=" + day + ";BYSETPOS=" + n);
          break;
        default:
          v.push_back("FREQ=DAILY;INTERVAL=" + n + ";UNTIL=2024" + Two(1 + i % 12) + Two(1 + i % 28) + "T120000Z");
          break;
      }
    }
    return v;
  }();
  return rules;
}

size_t TextBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const std::string& t : texts) n += t.size();
  return n;
}

void BM_RRuleRead(benchmark::State& state) {
  const std::vector<std::string>& texts = RuleTexts();
  std::vector<gs::TvRecurrence> out(texts.size());
  for (auto _ : state) {
    for (size_t i = 0; i < texts.size(); ++i) out[i] = gs::VersitToRecurrence(texts[i], gs::vf8bit);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

void BM_libical_RRuleRead(benchmark::State& state) {
  const std::vector<std::string>& texts = RuleTexts();
  std::vector<icalrecurrencetype> out(texts.size());
  for (auto _ : state) {
    for (size_t i = 0; i < texts.size(); ++i) out[i] = icalrecurrencetype_from_string(texts[i].c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

void BM_RRuleWrite(benchmark::State& state) {
  std::vector<gs::TvRecurrence> rules;
  for (const std::string& t : RuleTexts()) rules.push_back(gs::VersitToRecurrence(t, gs::vf8bit));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const gs::TvRecurrence& r : rules) {
      const std::string text = gs::RecurrenceToVersit(r, gs::vf8bit);
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rules.size()));
}

void BM_libical_RRuleWrite(benchmark::State& state) {
  std::vector<icalrecurrencetype> rules;
  for (const std::string& t : RuleTexts()) rules.push_back(icalrecurrencetype_from_string(t.c_str()));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (icalrecurrencetype& r : rules) {
      char* text = icalrecurrencetype_as_string_r(&r);
      bytes += std::char_traits<char>::length(text);
      benchmark::DoNotOptimize(text);
      icalmemory_free_buffer(text);
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rules.size()));
}

// ---- cards -----------------------------------------------------------------------------

// About 1.3 KB per card: names with UTF-8, typed phones and addresses with
// labels, a folded note with escapes, dates, a small photo and extensions.
const std::vector<std::string>& CardTexts() {
  static const std::vector<std::string> cards = [] {
    std::string photo(600, '\0');
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 31 + 7);
    const std::string photo64 = gs::Base64EncodeStr(photo);
    std::vector<std::string> v;
    v.reserve(kCards);
    for (int i = 0; i < kCards; ++i) {
      const std::string n = std::to_string(i);
      std::string c = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
      c += "FN:J\xC3\xB6rg M\xC3\xBCller " + n + "\r\n";
      c += "N:M\xC3\xBCller " + n + ";J\xC3\xB6rg;Anton;Dr.;\r\n";
      c += "ORG:ACME\\, Inc.;Research;Lab " + n + "\r\nTITLE:Engineer\r\n";
      c += "TEL;TYPE=WORK,VOICE:+49 30 " + n + "\r\nTEL;TYPE=CELL:+49 170 " + n + "\r\nTEL;TYPE=HOME,FAX:+49 30 9" + n +
           "\r\n";
      c +=
          "EMAIL;TYPE=INTERNET,PREF:joerg" + n + "@example.org\r\nEMAIL;TYPE=INTERNET,HOME:j" + n + "@home.example\r\n";
      c += "ADR;TYPE=WORK:;Building " + n + ";Hauptstr. " + n + ";Berlin;;10115;Germany\r\n";
      c += "LABEL;TYPE=WORK:Hauptstr. " + n + "\\n10115 Berlin\r\n";
      c += "URL;TYPE=WORK:https://example.org/people/" + n + "\r\n";
      c += "NOTE:Met at the conference\\, talked about versit\\; follow up in spring. Line two\\nwith caf\xC3\xA9 and "
           "more text to make the note fold over the line width of the writer " +
           n + "\r\n";
      c += "BDAY:1980" + Two(1 + i % 12) + Two(1 + i % 28) + "\r\nREV:20240115T100000Z\r\nUID:card-" + n + "\r\n";
      c += "CATEGORIES:work,conference\r\nX-SKYPE:joerg." + n + "\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n";
      c += "PHOTO;ENCODING=b;TYPE=image/png:" + photo64 + "\r\nEND:VCARD\r\n";
      v.push_back(std::move(c));
    }
    return v;
  }();
  return cards;
}

void BM_CardObjectRead(benchmark::State& state) {
  const std::vector<std::string>& texts = CardTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      gs::TvCard card;
      card.SetVersit(t);
      benchmark::DoNotOptimize(card.Phone.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

void BM_BareParse(benchmark::State& state) {
  const std::vector<std::string>& texts = CardTexts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      gs::TVersitParser parser;
      parser.SetVersit(t);
      benchmark::DoNotOptimize(parser.Data.Items.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

// The whole task as callers have it: each card read into a fresh object and
// written once.
void BM_CardObjectReadWrite(benchmark::State& state) {
  const std::vector<std::string>& texts = CardTexts();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& t : texts) {
      gs::TvCard card;
      card.SetVersit(t);
      bytes += card.GetVersit(true).size();
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

void BM_BareParseWrite(benchmark::State& state) {
  const std::vector<std::string>& texts = CardTexts();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& t : texts) {
      gs::TVersitParser parser;
      parser.SetVersit(t);
      bytes += parser.GetVersit().size();
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TextBytes(texts)));
}

void BM_CardObjectWrite(benchmark::State& state) {
  std::vector<std::unique_ptr<gs::TvCard>> cards;
  for (const std::string& t : CardTexts()) {
    cards.push_back(std::make_unique<gs::TvCard>());
    cards.back()->SetVersit(t);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (auto& card : cards) bytes += card->GetVersit(true).size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BareWrite(benchmark::State& state) {
  std::vector<std::unique_ptr<gs::TVersitParser>> parsers;
  for (const std::string& t : CardTexts()) {
    parsers.push_back(std::make_unique<gs::TVersitParser>());
    parsers.back()->SetVersit(t);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (auto& parser : parsers) {
      // The writer adds ENCODING and VALUE to a Base64 property each time.
      for (gs::TVersitItem& item : parser->Data.Items)
        if (item.Encoding == gs::veBase64) item.Attributes.resize(1);
      bytes += parser->GetVersit().size();
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- the same work on both sides -----------------------------------------------------

bool Check(bool ok, const char* what) {
  if (!ok) std::printf("versit objects bench: %s differ\n", what);
  return ok;
}

std::vector<std::string> Occurrences(const std::string& rule) {
  std::vector<std::string> out;
  icalrecur_iterator* it =
      icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()), icaltime_from_string("20240105T090000"));
  if (!it) return out;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && t.year < 2026;
       t = icalrecur_iterator_next(it)) {
    char* text = icaltime_as_ical_string_r(t);
    out.emplace_back(text);
    icalmemory_free_buffer(text);
  }
  icalrecur_iterator_free(it);
  return out;
}

bool SameCardFields(const gs::TvCard& a, const gs::TvCard& b) {
  bool same = a.FN == b.FN && a.Name.FamilyName == b.Name.FamilyName && a.Name.GivenName == b.Name.GivenName &&
              a.Org.OrgName == b.Org.OrgName && a.Note == b.Note && a.Photo.Data == b.Photo.Data && a.BDay == b.BDay &&
              a.Phone.size() == b.Phone.size() && a.Email.size() == b.Email.size() &&
              a.Address.size() == b.Address.size();
  for (size_t i = 0; same && i < a.Phone.size(); ++i)
    same = a.Phone[i].Phone == b.Phone[i].Phone && a.Phone[i].Types == b.Phone[i].Types;
  for (size_t i = 0; same && i < a.Address.size(); ++i)
    same = a.Address[i].Street == b.Address[i].Street && a.Address[i].Label_ == b.Address[i].Label_;
  return same;
}

bool SameWork() {
  bool ok = true;
  // Every 97th rule: libical expands what we write like the rule we read.
  for (size_t i = 0; i < RuleTexts().size(); i += 97) {
    const std::string& text = RuleTexts()[i];
    const std::string ours = gs::RecurrenceToVersit(gs::VersitToRecurrence(text, gs::vf8bit), gs::vf8bit);
    const std::vector<std::string> want = Occurrences(text);
    if (want.empty() || Occurrences(ours) != want) {
      std::printf("versit objects bench: %s written as %s\n", text.c_str(), ours.c_str());
      ok = Check(false, "rule occurrences");
      break;
    }
  }
  // Every 50th card: what TvCard writes reads back to the fields it read, and
  // carries the extensions the bare parser kept.
  for (size_t i = 0; i < CardTexts().size(); i += 50) {
    gs::TvCard card, back;
    card.SetVersit(CardTexts()[i]);
    const std::string written = card.GetVersit(true);
    back.SetVersit(written);
    gs::TVersitParser bare;
    bare.SetVersit(CardTexts()[i]);
    if (!SameCardFields(card, back) || written.find("X-SKYPE:" + bare.GetItemValue("X-SKYPE")) == std::string::npos) {
      ok = Check(false, "cards");
      break;
    }
  }
  std::printf("versit objects bench: %d rules (%zu bytes), %d cards (%zu bytes); outputs %s\n", kRules,
              TextBytes(RuleTexts()), kCards, TextBytes(CardTexts()), ok ? "agree" : "DIFFER");
  return ok;
}

}  // namespace

BENCHMARK(BM_RRuleRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_RRuleRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RRuleWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libical_RRuleWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardObjectReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardObjectRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardObjectWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Machine time as on a server in central Europe: UNTIL values convert
  // through the zone rules on our side.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (!SameWork()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
