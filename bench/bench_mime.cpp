// Mail text codecs beside GMime 3 on the same input: quoted-printable decoding
// of 10 MB, RFC 2047 decoding of 100,000 header values, parsing of 100,000
// address lists and of RFC 822 dates. Each side returns a fresh buffer per
// call, as a caller of either would use it; the byte counts of both sides'
// output are printed so that the work can be compared.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnit.h"
#include "plugin/UnitTable.h"

namespace {

// Prepares mail inputs in memory, then times pairs of functions over them, one calling the gs
// codecs and the other GMime. Every benchmark calls Setup before it decodes anything and fetches
// its input ahead of the timed loop, so neither is measured. Body text and dates draw on one
// shared generator, while header values and address lists repeat fixed forms. Each function ends
// in Report, which turns the iteration count into rates and publishes the output of the last pass.
constexpr size_t kQPBytes = 10 * 1024 * 1024;
constexpr size_t kHeaderCount = 100000;

// Shared state of Next, advanced by both QPText and DateTexts, so what either produces depends on
// the draws made before it.
uint32_t gSeed = 12345;
uint32_t Next() {
  // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on. The first
  // call turns 12345 into 3554416254 and returns 13884438.
  gSeed = gSeed * 1103515245u + 12345u;
  // The lowest bits of such a generator repeat after very few steps, so they are dropped before
  // callers take small remainders.
  return gSeed >> 8;
}

// Quoted-printable body text: lines of up to 76 characters with soft breaks,
// escaped 8-bit letters and "=" signs, as mail from European senders has.
const std::string& QPText() {
  // Built on the first call and kept for the whole process, so both quoted-printable rows decode
  // the very same string.
  static const std::string text = [] {
    static const char* words[] = {"Gr=C3=BC=C3=9Fe", "caf=C3=A9", "the", "mail", "server", "=3D", "na=C3=AFve",
                                  "report", "2026", "=E2=82=AC", "and", "quoted-printable"};
    std::string s;
    size_t line = 0;
    while (s.size() < kQPBytes) {
      const std::string w = std::string(words[Next() % 12]) + " ";
      // The trailing space counts as part of the word, so a line holds at most 75 characters and
      // the "=" of a soft break brings it to 76.
      if (line + w.size() > 75) {
        // About one break in four is a real line end; the others are soft breaks that a decoder
        // removes.
        s += (Next() % 4 == 0) ? "\r\n" : "=\r\n";
        line = 0;
      }
      s += w;
      line += w.size();
    }
    return s;
  }();
  return text;
}

// count values taken from the forms in turn.
template <size_t N>
std::vector<std::string> Cycle(const char* const (&forms)[N], size_t count) {
  std::vector<std::string> v;
  v.reserve(count);
  // With nine forms and 100,000 values the first form comes up 11,112 times and the others 11,111
  // times.
  for (size_t i = 0; i < count; ++i) v.emplace_back(forms[i % N]);
  return v;
}

// The forms mix Q and B encoding, several charsets, adjacent encoded words and plain text, so the
// rows cover more than one decoding path.
std::vector<std::string> HeaderValues() {
  static const char* forms[] = {
      "=?UTF-8?Q?Re=3A_Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?=",
      "=?utf-8?B?SsO2cmcgTcO8bGxlciDigJMgUXVhcnRhbHNiZXJpY2h0?= =?utf-8?B?IDIwMjY=?=",
      "=?iso-8859-1?Q?Caf=E9_cr=E8me?= and more plain text",
      "Plain ASCII subject line without any encoded word at all",
      "=?UTF-8?Q?Invoice_?= =?UTF-8?Q?=E2=84=96_4711?= from accounts",
      "[list] =?utf-8?q?na=C3=AFve_question?=",
      "=?UTF-8?B?0J/RgNC40LLQtdGCINC40Lcg0JzQvtGB0LrQstGL?=",
      "=?koi8-r?B?8NLJ18XUIMnaIO3P08vXyQ==?=",
      "=?windows-1252?Q?=93Quoted=94_=80_5?=",
  };
  return Cycle(forms, kHeaderCount);
}

// Commas inside quoted names must not split an address. The five forms hold 2, 2, 1, 4 and 1
// mailboxes, so a parser that finds them all counts 200,000 over the 100,000 lists.
std::vector<std::string> AddressLists() {
  static const char* forms[] = {
      "\"Doe, John\" <john.doe@example.com>, jane@example.org",
      "=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <joerg@example.de>, \"Team (ops)\" <ops@example.net>",
      "alice@example.com",
      "Bob Smith <bob@example.com>, Carol <carol@example.com>, dave@example.com, \"Eve\" <eve@example.com>",
      "=?iso-8859-1?Q?Fran=E7ois?= <francois@example.fr>",
  };
  return Cycle(forms, kHeaderCount);
}

// Days stop at 28 so that every month accepts them, and years run from 1990 to 2029. The weekday
// is fixed and does not follow the date. The longest text has 31 characters, well within the
// buffer.
std::vector<std::string> DateTexts() {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* zones[] = {"+0100", "-0500", "+0000", "+0530", "-0800", "GMT"};
  std::vector<std::string> v;
  v.reserve(kHeaderCount);
  for (size_t i = 0; i < kHeaderCount; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Thu, %u %s %u %02u:%02u:%02u %s", 1 + Next() % 28, months[Next() % 12],
                  1990 + Next() % 40, Next() % 24, Next() % 60, Next() % 60, zones[Next() % 6]);
    v.emplace_back(buf);
  }
  return v;
}

// The flag is a plain bool, which is enough while the rows run on one thread; a row registered
// with several threads would need a guarded initialisation.
void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  gs::InitializeUnits();
  g_mime_init();
}

// Call it after the timed loop, when the iteration count is final. Rows without a byte rate pass 0
// for bytesIn. The address and date rows pass a count of mailboxes or parsed dates as bytesOut,
// although the counter is named out_bytes.
void Report(benchmark::State& state, size_t items, size_t bytesIn, size_t bytesOut) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesIn));
  state.counters["out_bytes"] = static_cast<double>(bytesOut);
}

// ---- quoted-printable ------------------------------------------------------------

void BM_QP_Ours(benchmark::State& state) {
  Setup();
  const std::string& in = QPText();
  size_t out = 0;
  for (auto _ : state) {
    std::string decoded = gs::QuotedPrintableDecode(in, false);
    out = decoded.size();
    // Marks the buffer as used, so the compiler cannot drop the decoding.
    benchmark::DoNotOptimize(decoded.data());
  }
  Report(state, 1, in.size(), out);
}

void BM_QP_GMime(benchmark::State& state) {
  Setup();
  const std::string& in = QPText();
  size_t out = 0;
  for (auto _ : state) {
    // Decoding never makes quoted-printable text longer, so the input size is enough room; the
    // resize below cuts the buffer to the bytes written.
    std::string decoded(in.size(), '\0');
    // The step decoder carries an unfinished escape from one call to the next in these two
    // variables, so each pass must start them at zero.
    int qpState = 0;
    guint32 save = 0;
    out = g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                       reinterpret_cast<unsigned char*>(decoded.data()), &qpState,
                                                       &save);
    decoded.resize(out);
    benchmark::DoNotOptimize(decoded.data());
  }
  Report(state, 1, in.size(), out);
}

// ---- RFC 2047 header values -------------------------------------------------------

void BM_HeaderDecode_Ours(benchmark::State& state) {
  Setup();
  const std::vector<std::string> values = HeaderValues();
  size_t out = 0;
  for (auto _ : state) {
    // Reset on every pass, so the counter shows the output of one pass and not a total that grows
    // with the iterations.
    out = 0;
    for (const std::string& v : values) out += gs::DecodeHeaderText(v).size();
  }
  Report(state, values.size(), 0, out);
}

void BM_HeaderDecode_GMime(benchmark::State& state) {
  Setup();
  const std::vector<std::string> values = HeaderValues();
  size_t out = 0;
  for (auto _ : state) {
    out = 0;
    for (const std::string& v : values) {
      // A null first argument selects GMime's default parser options. The returned string belongs
      // to the caller, hence the g_free on each round.
      char* text = g_mime_utils_header_decode_text(nullptr, v.c_str());
      out += std::char_traits<char>::length(text);
      g_free(text);
    }
  }
  Report(state, values.size(), 0, out);
}

// ---- address lists -----------------------------------------------------------------

void BM_AddressList_Ours(benchmark::State& state) {
  Setup();
  const std::vector<std::string> lists = AddressLists();
  size_t out = 0;
  for (auto _ : state) {
    out = 0;
    for (const std::string& l : lists) {
      // New lists for each input keep the count to this input alone and put their construction in
      // the timed work, as the peer also allocates a list per call.
      gs::TAnsiStringList mailboxes, names;
      // Names unquoted and decoded, as the peer does.
      gs::ParseAddressList(l, &mailboxes, &names, true, true, true, false, false);
      out += static_cast<size_t>(mailboxes.Count());
    }
  }
  Report(state, lists.size(), 0, out);
}

void BM_AddressList_GMime(benchmark::State& state) {
  Setup();
  const std::vector<std::string> lists = AddressLists();
  size_t out = 0;
  for (auto _ : state) {
    out = 0;
    for (const std::string& l : lists) {
      InternetAddressList* list = internet_address_list_parse(nullptr, l.c_str());
      // The parser returns null when it finds no address, and such an input adds nothing to the
      // count.
      if (list) {
        out += static_cast<size_t>(internet_address_list_length(list));
        g_object_unref(list);
      }
    }
  }
  Report(state, lists.size(), 0, out);
}

// ---- RFC 822 dates ---------------------------------------------------------------------

void BM_Date_Ours(benchmark::State& state) {
  Setup();
  const std::vector<std::string> dates = DateTexts();
  size_t parsed = 0;
  for (auto _ : state) {
    parsed = 0;
    // The comparison adds 1 for a nonzero result, so a return of 0 counts as not parsed.
    for (const std::string& d : dates) parsed += gs::ParseRFC822Date(d, true, false) != 0;
  }
  Report(state, dates.size(), 0, parsed);
}

void BM_Date_GMime(benchmark::State& state) {
  Setup();
  const std::vector<std::string> dates = DateTexts();
  size_t parsed = 0;
  for (auto _ : state) {
    parsed = 0;
    for (const std::string& d : dates) {
      GDateTime* dt = g_mime_utils_header_decode_date(d.c_str());
      // A null result means the text was not understood; otherwise the caller holds a reference
      // that must be dropped.
      if (dt) {
        ++parsed;
        g_date_time_unref(dt);
      }
    }
  }
  Report(state, dates.size(), 0, parsed);
}

BENCHMARK(BM_QP_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QP_GMime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderDecode_GMime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressList_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressList_GMime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Date_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Date_GMime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
