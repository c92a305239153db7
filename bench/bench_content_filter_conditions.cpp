// Content-filter conditions beside their peers on the same input.
//
// Index scan: one 5 MB message of 30 parts (text and HTML bodies in UTF-8,
// Latin-1, Windows-1252, KOI8-R and ISO-8859-2, quoted-printable, Base64 and
// 8-bit, and Base64 attachments). Ours prepares a record indexing one body
// and one attachment-name condition: the file parsed once, every text body
// decoded, converted to UTF-8 and searched, every attachment name matched.
// GMime parses the same file and writes every text part's content, decoded
// and converted to UTF-8 by its charset filter, into a memory stream; it
// reads the attachments' names. Both say whether the Cyrillic word of the
// KOI8-R part was found. Goal: 1.0 of GMime. Pinned to one core of a quiet
// machine, medians of 3: 14.9 and 14.7 ms against 17.5 and 19.7 (0.85,
// 0.75); before, 19.3 against 16.9 (1.14), when the line reader went to the
// file in 2 KB reads (a fifth of the time in the system calls).
//
// Regular expressions: 50 rule patterns over 1,000 message bodies of about
// 2 KB. Ours asks the body condition's test (MatchHeaderCondition, as the
// index does for each body) for each pattern and body; PCRE2 runs the same
// patterns, each compiled and JIT-compiled once, caseless, with one match
// data block. Both count the matching pairs.
//
// Word list: a contain-list condition of 1,000 words over the same 1,000
// bodies (about a fifth hold one of the words). Ours prepares the list
// once (TPreparedPattern, as the index prepares each entry once for all
// the texts of a message) and asks the body condition's test with it for
// each body; Hyperscan scans with a block-mode database of the same words
// (literals, caseless, one match enough), compiled outside the timing.
// Both count the bodies that hold a word. Goal: 1.5 of Hyperscan. Met.
// Pinned to one core of a busy machine (load about 7.5), CPU medians of
// three runs: ours 0.196, 0.224, 0.313 ms, Hyperscan 0.327, 0.259, 0.395
// (0.60, 0.86, 0.79). Before, in the same hour: 0.631, 0.507, 0.643
// against 0.427, 0.304, 0.309 (1.48, 1.67, 2.08; 3.1 to 3.3 when first
// measured, at load 15), when the list, five times the size of a body,
// was read twice per body, by the search for "%%" variables and the
// cache's compare with the last list (half the time), and the index
// copied it for each body besides. Now a call reads no list text: the
// preparation keeps its own copy, whether it names variables, and the
// automaton, taken from the thread's cache by content (never by address:
// a changed rule is a new text and is prepared anew). The skip to a
// word's first byte compares a letter's two cases as one key (the 0x20
// bit set on the text's side), reads 32 bytes a step where the processor
// has AVX2, and ends with one overlapping block instead of a byte loop:
// that alone takes about a tenth off ours here (faster in 16 of 20 paired
// runs), the 2 MB of bodies being read from beyond the core's caches.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <hs/hs.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"
#include "security/ContentFilterConditions.h"
#include "smtp/SMTPUnit.h"

namespace {

using namespace gs;

constexpr int kParts = 30;
constexpr size_t kMessageBytes = 5u << 20;
constexpr int kBodies = 1000;
constexpr int kWords = 1000;
// "privet" in Cyrillic, UTF-8; only the KOI8-R part holds it.
constexpr const char* kCyrillicWord = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

const std::string& Root() { return bench::ScratchRoot("bench_content_filter_conditions"); }

std::string Words(std::mt19937& rng, size_t bytes) {
  static const char* const kWordsOf[] = {"report", "meeting", "budget", "offer", "review", "numbers", "agenda",
                                         "team",   "update",  "please", "the",   "and",    "tomorrow", "server"};
  std::string out;
  while (out.size() < bytes) {
    out += kWordsOf[rng() % 14];
    out += (rng() % 12 == 0) ? "\r\n" : " ";
  }
  return out;
}

std::string Lines(const std::string& text, size_t width) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
  return out;
}

std::string QuotedPrintable(const std::string& text) {
  std::string out;
  size_t column = 0;
  for (unsigned char ch : text) {
    std::string piece;
    if (ch == '\r' || ch == '\n') {
      out += static_cast<char>(ch);
      column = 0;
      continue;
    }
    if (ch >= 128 || ch == '=') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", ch);
      piece = hex;
    } else {
      piece = std::string(1, static_cast<char>(ch));
    }
    if (column + piece.size() > 74) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

const std::string& MessageFile() {
  static const std::string* const path = [] {
    std::mt19937 rng(95);
    const size_t partBytes = kMessageBytes / kParts;
    std::string m =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n";
    for (int i = 0; i < kParts; ++i) {
      m += "--=_b\r\n";
      std::string text = Words(rng, partBytes * 3 / 4);
      switch (i % 6) {
        case 0:
          m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
          m += Lines(Base64EncodeStr(text + " caf\xC3\xA9"), 76);
          break;
        case 1:
          m += "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
          m += QuotedPrintable(text + " caf\xE9 na\xEFve");
          break;
        case 2:
          m += "Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
          m += "<html><body><p>" + text + " \x93quoted\x94</p></body></html>\r\n";
          break;
        case 3:
          m += "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
          m += text + (i == 3 ? " \xD0\xD2\xC9\xD7\xC5\xD4\r\n" : "\r\n");
          break;
        case 4:
          m += "Content-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
          m += QuotedPrintable(text + " \xB1\xE6\xEA");
          break;
        default:
          m += "Content-Type: application/octet-stream; name=\"file" + std::to_string(i) +
               ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
          m += Lines(Base64EncodeStr(std::string(partBytes * 3 / 4, static_cast<char>(rng()))), 76);
      }
    }
    m += "--=_b--\r\n";
    auto* made = new std::string(Root() + "message.eml");
    SaveStringToFile(m, *made, false, false, true, false);
    return made;
  }();
  return *path;
}

// ---- index scan ----

struct TScanResult {
  bool Found = false;
  int32_t TextParts = 0;
};

TScanResult ScanOurs() {
  TSMTPConnection c;
  c.FileName = MessageFile();
  TContentFilterRecord record;
  TContentFilterCondition body;
  body.HeaderType = htBody;
  body.ContainType = ctContain;
  body.Contain = kCyrillicWord;
  TContentFilterCondition name = body;
  name.HeaderType = htAttachment;
  name.ContainType = ctEnd;
  name.Contain = ".exe";
  record.Bypass = true;
  AddConditionIndexEntries(record, {body, name});
  PrepareContentFilterRecord(c, record);
  TScanResult r;
  r.Found = LookupConditionIndex(c, htBody, ctContain, 0, kCyrillicWord, record);
  r.TextParts = record.HasTextPart + record.HasHTMLPart;
  FreeContentFilterRecord(record);
  return r;
}

struct TGMimeWalk {
  TScanResult Result;
  std::string Names;
};

void VisitGMimePart(GMimeObject*, GMimeObject* part, gpointer data) {
  auto& walk = *static_cast<TGMimeWalk*>(data);
  if (!GMIME_IS_PART(part)) return;
  GMimePart* leaf = GMIME_PART(part);
  if (const char* name = g_mime_part_get_filename(leaf)) {
    walk.Names += name;
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!g_mime_content_type_is_type(type, "text", "*")) return;
  ++walk.Result.TextParts;
  GMimeDataWrapper* content = g_mime_part_get_content(leaf);
  if (!content) return;
  GMimeStream* out = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(out);
  const char* charset = g_mime_content_type_get_parameter(type, "charset");
  if (charset) {
    GMimeFilter* convert = g_mime_filter_charset_new(charset, "utf-8");
    if (convert) {
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), convert);
      g_object_unref(convert);
    }
  }
  g_mime_data_wrapper_write_to_stream(content, filtered);
  g_mime_stream_flush(filtered);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  if (text.find(kCyrillicWord) != std::string_view::npos) walk.Result.Found = true;
  g_object_unref(filtered);
  g_object_unref(out);
}

TScanResult ScanGMime() {
  GMimeStream* file = g_mime_stream_fs_open(MessageFile().c_str(), O_RDONLY, 0, nullptr);
  GMimeParser* parser = g_mime_parser_new_with_stream(file);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  TGMimeWalk walk;
  if (message) {
    g_mime_message_foreach(message, VisitGMimePart, &walk);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(file);
  return walk.Result;
}

void IndexScan_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanOurs());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageBytes));
}

void IndexScan_GMime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanGMime());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageBytes));
}

// ---- regular expressions and the word list ----

const std::vector<std::string>& Bodies() {
  static const std::vector<std::string>* const bodies = [] {
    std::mt19937 rng(7);
    auto* made = new std::vector<std::string>;
    for (int i = 0; i < kBodies; ++i) {
      std::string body = Words(rng, 2048);
      if (i % 5 == 0) body += " zq" + std::to_string(rng() % kWords) + "word ";
      if (i % 7 == 0) body += " FREE   money at win" + std::to_string(i) + ".example ";
      made->push_back(std::move(body));
    }
    return made;
  }();
  return *bodies;
}

const std::vector<std::string>& Patterns() {
  static const std::vector<std::string>* const patterns = [] {
    auto* made = new std::vector<std::string>;
    const char* const kFixed[] = {"free\\s+money", "win\\d+\\.example", "\\bviagra\\b", "(cheap|discount)\\s+pills",
                                  "^subject:.*urgent", "https?://[a-z0-9.-]+/[a-z]{8}", "\\$\\d{3,}",
                                  "act\\s+now", "(?:100|one hundred)%\\s+free", "click\\s+here"};
    for (const char* p : kFixed) made->push_back(p);
    for (int i = 0; made->size() < 50; ++i)
      made->push_back("zq" + std::to_string(i * 37 % kWords) + "word|budget\\s+report" + std::to_string(i));
    return made;
  }();
  return *patterns;
}

const std::string& WordList() {
  static const std::string* const list = [] {
    auto* made = new std::string;
    for (int i = 0; i < kWords; ++i) *made += "ZQ" + std::to_string(i) + "word;";
    return made;
  }();
  return *list;
}

int64_t RegExOurs() {
  TSMTPConnection c;
  int64_t matches = 0;
  for (const std::string& body : Bodies())
    for (const std::string& pattern : Patterns())
      matches += MatchHeaderCondition(c, htBody, ctRegEx, pattern, body, 0, -1);
  return matches;
}

struct TPCRE2Set {
  TPCRE2Set() {
    for (const std::string& p : Patterns()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.c_str()), PCRE2_ZERO_TERMINATED,
                                       PCRE2_CASELESS, &error, &offset, nullptr);
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      Codes.push_back(code);
    }
    Data = pcre2_match_data_create(1, nullptr);
  }
  std::vector<pcre2_code*> Codes;
  pcre2_match_data* Data;
};

int64_t RegExPCRE2(const TPCRE2Set& set) {
  int64_t matches = 0;
  for (const std::string& body : Bodies())
    for (pcre2_code* code : set.Codes)
      matches += pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(body.data()), body.size(), 0, 0, set.Data,
                                 nullptr) >= 0;
  return matches;
}

// The list is prepared once, as the index prepares each entry once for all
// the texts of a message.
int64_t ListOurs() {
  TSMTPConnection c;
  const TPreparedPattern list(WordList(), ctContainList, 0);
  int64_t found = 0;
  for (const std::string& body : Bodies()) found += MatchHeaderCondition(c, htBody, ctContainList, list, body, 0, -1);
  return found;
}

struct THyperscanSet {
  THyperscanSet() {
    std::vector<std::string> words;
    for (int i = 0; i < kWords; ++i) words.push_back("ZQ" + std::to_string(i) + "word");
    std::vector<const char*> expressions;
    std::vector<unsigned> flags(words.size(), HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    std::vector<size_t> lengths;
    std::vector<unsigned> ids;
    for (size_t i = 0; i < words.size(); ++i) {
      expressions.push_back(words[i].c_str());
      lengths.push_back(words[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(words.size()), HS_MODE_BLOCK, nullptr, &Database,
                             &error) != HS_SUCCESS) {
      std::fprintf(stderr, "hyperscan: %s\n", error ? error->message : "?");
      hs_free_compile_error(error);
      return;
    }
    hs_alloc_scratch(Database, &Scratch);
  }
  hs_database_t* Database = nullptr;
  hs_scratch_t* Scratch = nullptr;
};

int StopAtFirst(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 1;
}

int64_t ListHyperscan(const THyperscanSet& set) {
  int64_t found = 0;
  for (const std::string& body : Bodies()) {
    bool hit = false;
    hs_scan(set.Database, body.data(), static_cast<unsigned>(body.size()), 0, set.Scratch, StopAtFirst, &hit);
    found += hit;
  }
  return found;
}

const TPCRE2Set& PCRE2Set() {
  static const TPCRE2Set* const set = new TPCRE2Set;
  return *set;
}

const THyperscanSet& HyperscanSet() {
  static const THyperscanSet* const set = new THyperscanSet;
  return *set;
}

void RegEx50_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RegExOurs());
}
void RegEx50_PCRE2JIT(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RegExPCRE2(PCRE2Set()));
}
void WordList1000_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ListOurs());
}
void WordList1000_Hyperscan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ListHyperscan(HyperscanSet()));
}

BENCHMARK(IndexScan_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexScan_GMime)->Unit(benchmark::kMillisecond);
BENCHMARK(RegEx50_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(RegEx50_PCRE2JIT)->Unit(benchmark::kMillisecond);
BENCHMARK(WordList1000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(WordList1000_Hyperscan)->Unit(benchmark::kMillisecond);

bool Agree() {
  g_mime_init();
  const TScanResult ours = ScanOurs(), gmime = ScanGMime();
  std::printf("index scan: word found %d/%d, text parts %d/%d (ours/GMime)\n", ours.Found, gmime.Found,
              ours.TextParts, gmime.TextParts);
  const int64_t regexOurs = RegExOurs(), regexPeer = RegExPCRE2(PCRE2Set());
  std::printf("regex: %lld/%lld matching pairs (ours/PCRE2)\n", static_cast<long long>(regexOurs),
              static_cast<long long>(regexPeer));
  const int64_t listOurs = ListOurs(), listPeer = ListHyperscan(HyperscanSet());
  std::printf("word list: %lld/%lld bodies (ours/Hyperscan)\n", static_cast<long long>(listOurs),
              static_cast<long long>(listPeer));
  return ours.Found && gmime.Found && ours.TextParts == gmime.TextParts && regexOurs == regexPeer &&
         listOurs == listPeer && HyperscanSet().Database;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
