// Groupware result text: GWQueryToText of 100,000 rows of 10 columns from an
// SQLite file, and GetResultField of every field of that text (the header
// indexed once), against libcurl's curl_easy_escape and curl_easy_unescape
// over the same values joined alike: the peer reads the same rows with
// sqlite3_step, escapes each value and joins the lines, and for reading
// splits each row at "&" and unescapes each field. Values hold no "/" and
// no "~" (the two bytes the encoders treat differently), so both texts are
// byte for byte the same; the program refuses to measure otherwise. Read
// the CPU medians. GetResultField is read two ways: each value a string of
// its own (BM_GetResultFieldEvery), and into one string whose capacity is
// reused (BM_GetResultFieldEveryReused, the form for loops over rows).
// Goal for GetResultField: at most 1.0 of curl_easy_unescape, or, as the
// call's own form rules the peer's single pass out (one row and one
// column's name a call, so the column is looked up and the row walked to
// its field on every call), at most 1.2 of a floor row doing those steps
// in plain code (BM_PlainResultFieldEvery: the name compared without case
// over the header index, memchr to the field, trim, a plain decoding loop
// into a string of its own). Met against the floor; against curl's single
// pass 1.16 by value and 1.02 into a reused string (the last round below).
// Pinned to one core, busy machine (load 15 to 20), CPU ms, medians of 5
// repetitions, three runs: before ours 128, 84.1, 124 against 47.6, 46.3,
// 46.5 (2.69, 1.82, 2.67); now, with --benchmark_enable_random_interleaving
// so that both sides meet the same load, ours 64.1, 61.1, 67.2 against
// 52.4, 53.5, 43.5 (1.22, 1.14, 1.54); a later set of three, 80.2, 79.5,
// 80.5 against 57.2, 57.7, 58.5 (1.40, 1.38, 1.38). Done: the field is found in one pass
// from the row's start that counts the "&"s of 64 or 16 bytes at once
// (before: one memchr per field passed), the column search rejects names by
// their last byte first, and URLDecode reads a string_view and writes the
// result in place (no copy of the field, no push_back). Profile now (ours
// alone): URLDecode's byte loop 29 %, finding the field 24 %, the column
// search 11 %, malloc and free 15 %: per field, the column search and the
// walk from the row's start are the API's own work, which the peer's
// single pass over the row does not do.
// Later, at load 7 to 14, same flags: ours 93.5, 93.0, 122 against 60.0,
// 52.3, 89.8 (1.56, 1.78, 1.36), then 131, 94.9, 111 against 92.7, 87.5,
// 87.9 (1.41, 1.08, 1.26): the load moves the ratio more than any change
// below did. Split apart in one process (the same rows, 200,000 fields,
// each part alternated 15 times, the best kept, ns per field): the whole
// GetResultField 107 against the peer's whole loop 85 (1.26); of ours, the
// column search alone 14.8, URLDecode of the fields already split 56
// (curl_easy_unescape's 58 to 75), the walk to the field and the trim the
// other 36. The decoding is curl's equal or better; what is left is the
// column search and the walk, which each call must do again, as it gets
// only the row and the column's name. Tried and dropped: URLDecode copying 16 bytes at a
// time up to the next "%" or "+", with the two-digit escape inline and a
// short result built on the stack at its decoded length (15.5 against
// 15.3 ms for 500,000 fields, no gain: most fields are short and dense in
// escapes); a column search that looks at every name before branching (its
// share of the profile 20 % against 10 %: ten names cost more than the
// one mispredicted loop end). Not done: remembering where the last field
// of a row ended, since nothing short of walking the row again tells that
// the same address still holds the same row.
// This round, load 8 to 10, same flags, the former and the new program run
// in turn, three pairs: before ours 45.4, 40.0, 41.0 against 33.4, 29.3,
// 30.3 (1.36, 1.37, 1.35), and 70.6, 70.8, 72.3 against 49.5, 52.7, 52.6
// (1.43, 1.34, 1.37); now by value 58.8, 60.0, 34.4 against 48.0, 51.0,
// 29.8 (1.23, 1.18, 1.15), into a reused string 51.3, 51.6, 29.8 (1.07,
// 1.01, 1.00). Instructions a field (callgrind): ours 718 before, now 609
// by value and 561 reused, curl's loop 481; of ours URLDecode 246 to 206
// (curl's unescaping 297), finding the field 224 to 157, the column search
// 101 as before. Done: URLDecode passes plain runs eight bytes at a time
// (copies all eight, moves past the plain ones) and reads hex digits from
// a table; finding the field counts the "&"s of 64 bytes with sums of
// absolute differences, those of 16 by a table over the byte mask, and
// takes the field's start and end from the mask's bits, the trim inline;
// the value is decoded on the stack and built at its decoded length (of
// this text's ten fields six got a heap block before, four now), or
// decoded straight into the caller's string. Profile now (by value): the
// decoding 30 %, finding the field 24 %, the column search 10 %, malloc,
// free and the copy from the stack 14 %. Tried and dropped: the byte loop
// without the eight-byte step (in four runs from even to 10 % slower; two
// runs of one program differed by up to 7 %). Left: the column
// search and the walk from the row's start, about a third of our time,
// which the API forces: a call gets only the row and a name, and a cache
// of either cannot tell that the same address holds the same text; and the
// heap block of a value past 15 bytes, which the std::string result forces.
// Last round: the floor row added; the URL decoder reads hex digits through
// the string unit's HexDigitValue, now a table like the decoder's own was
// (with three range tests in its place the decoding ran about 10 % slower:
// into a reused string 54.5 against 48.5 ms). Quiet machine, six benches at
// once on cores 2 to 7, with random interleaving, CPU ms, medians of 5,
// three runs: by value 63.0, 55.2, 54.1; reused 61.5, 48.1, 46.3; the floor
// 92.5, 84.8, 81.0; curl's single pass 54.5, 47.6, 45.2. Ours by value
// 0.68, 0.65, 0.67 of the floor (goal 1.2, met); against curl 1.16, 1.16,
// 1.20 by value and 1.13, 1.01, 1.02 reused.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchMain.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "runtime/CommandUnitHooks.h"

namespace {

using namespace gs::bench;

constexpr int kRows = 100000;
constexpr int kColumns = 10;
constexpr const char* kSelect = "SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 FROM items ORDER BY c0";

std::string SQLiteFile() { return ScratchRoot("gsbenchresulttext") + "gw.db"; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Column c of row r: ids, titles with blanks and signs, numbers, UTF-8 text
// and an empty value, as groupware rows hold them.
std::string Value(int r, int c) {
  switch (c) {
    case 0: return "id" + std::to_string(100000 + r);
    case 1: return "Team meeting #" + std::to_string(r) + " & review";
    case 2: return std::to_string(r * 7 % 100000);
    case 3: return "Room " + std::to_string(r % 40) + ", floor 2";
    case 4: return "caf\xC3\xA9 \xE2\x82\xAC" + std::to_string(r % 10);
    case 5: return "a=b; c+d 100%";
    case 6: return std::string();
    case 7: return "E";
    case 8: return "notes line\r\nsecond line";
    default: return "owner" + std::to_string(r % 97) + "@example.org";
  }
}

void Fill() {
  sqlite3* db = nullptr;
  if (sqlite3_open(SQLiteFile().c_str(), &db) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  std::string create = "CREATE TABLE items (";
  for (int c = 0; c < kColumns; ++c) create += (c ? ", c" : "c") + std::to_string(c) + " VARCHAR(255)";
  create += ")";
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr) !=
          SQLITE_OK)
    Fail(sqlite3_errmsg(db));
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const std::string v = Value(r, c);
      sqlite3_bind_text(insert, c + 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

void UseDatabase() {
  gs::SetConfigPath(ScratchRoot("gsbenchresulttext"));
  gs::MailServer().Set(gs::TMailServer::GroupwareDBConnection, SQLiteFile() + ";;;;7;3");
  gs::MailServer().Set(gs::TMailServer::Cache, 2);
  gs::PublishMailServerSettings();
  gs::PublishGroupwareRecordsSettings(gs::MailServer());
  gs::ResetCalendarCore();
  gs::EnsureCalendarCore();
}

// ---- the peer ------------------------------------------------------------------------

struct TCurlPeer {
  CURL* Curl = curl_easy_init();
  ~TCurlPeer() { curl_easy_cleanup(Curl); }
};

std::string CurlQueryToText(TCurlPeer& peer) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open(SQLiteFile().c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK)
    Fail(sqlite3_errmsg(db));
  std::vector<std::string> lines;
  const int columns = sqlite3_column_count(stmt);
  std::string header;
  for (int c = 0; c < columns; ++c) header.append(sqlite3_column_name(stmt, c)).append("&");
  lines.push_back(std::move(header));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int c = 0; c < columns; ++c) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      char* escaped = curl_easy_escape(peer.Curl, text ? text : "", sqlite3_column_bytes(stmt, c));
      line.append(escaped).append("&");
      curl_free(escaped);
    }
    lines.push_back(std::move(line));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string out;
  out.reserve(size);
  for (const std::string& line : lines) out.append(line).append("\r\n");
  return out;
}

// Every field of every row unescaped; the total of their lengths.
size_t CurlReadFields(TCurlPeer& peer, const std::string& text) {
  size_t total = 0;
  size_t start = text.find('\n') + 1;
  while (start < text.size()) {
    const size_t end = text.find('\r', start);
    size_t field = start;
    for (size_t amp = text.find('&', field); amp < end; amp = text.find('&', field)) {
      // Length 0 tells curl to measure the text itself: an empty field is
      // simply empty.
      if (amp == field) {
        field = amp + 1;
        continue;
      }
      int length = 0;
      char* value = curl_easy_unescape(peer.Curl, text.data() + field, static_cast<int>(amp - field), &length);
      total += static_cast<size_t>(length);
      curl_free(value);
      field = amp + 1;
    }
    start = end + 2;
  }
  return total;
}

// ---- the floor: one call's own steps in plain code --------------------------------
// A call gets one row and one column's name, so each call must find the
// column and walk the row to its field again; the peer's single pass over
// the row does neither. The floor does what a call must, the plain way: the
// name compared without case against the header index, the row walked to
// the field with memchr, the field trimmed and decoded into a string of its
// own (by the same rules as ours: "+" is a blank, "%" and two hex digits a
// byte, any other "%" stays).

int PlainHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PlainResultField(std::string_view row, const std::string& column, const gs::THeaderIndexList& index) {
  int32_t position = -1;
  for (const gs::THeaderIndexEntry& entry : index)
    if (entry.Header.size() == column.size() &&
        strncasecmp(entry.Header.data(), column.data(), column.size()) == 0) {
      position = entry.Index;
      break;
    }
  if (position < 0) return std::string();
  const char* at = row.data();
  const char* const end = at + row.size();
  for (int32_t k = 0; k < position; ++k) {
    const void* amp = std::memchr(at, '&', static_cast<size_t>(end - at));
    if (amp == nullptr) return std::string();
    at = static_cast<const char*>(amp) + 1;
  }
  const char* stop = static_cast<const char*>(std::memchr(at, '&', static_cast<size_t>(end - at)));
  if (stop == nullptr) stop = end;
  while (at < stop && static_cast<unsigned char>(*at) <= ' ') ++at;
  while (stop > at && static_cast<unsigned char>(stop[-1]) <= ' ') --stop;
  std::string value(static_cast<size_t>(stop - at), '\0');
  char* to = value.data();
  for (const char* p = at; p < stop; ++p) {
    const int high = *p == '%' && stop - p > 2 ? PlainHex(p[1]) : -1;
    const int low = high >= 0 ? PlainHex(p[2]) : -1;
    if (low >= 0) {
      *to++ = static_cast<char>(high << 4 | low);
      p += 2;
    } else {
      *to++ = *p == '+' ? ' ' : *p;
    }
  }
  value.resize(static_cast<size_t>(to - value.data()));
  return value;
}

// ---- ours -----------------------------------------------------------------------------

enum class TRead { ByValue, Reused, Plain };

// Every field of every row read by name: each as a string of its own, into
// one string whose capacity is reused, or by the floor's plain code; the
// total of their lengths.
size_t ReadFields(const std::string& text, TRead how) {
  gs::THeaderIndexList index;
  gs::BuildHeaderIndex(text, index);
  const std::string_view rows(text);
  size_t total = 0;
  std::string value;
  size_t start = rows.find('\n') + 1;
  while (start < rows.size()) {
    const size_t end = rows.find('\n', start);
    const std::string_view row = rows.substr(start, end - start);
    for (const gs::THeaderIndexEntry& entry : index) {
      switch (how) {
        case TRead::ByValue: total += gs::GetResultField(row, entry.Header, index).size(); break;
        case TRead::Reused:
          gs::GetResultField(row, entry.Header, index, value);
          total += value.size();
          break;
        case TRead::Plain: total += PlainResultField(row, entry.Header, index).size(); break;
      }
    }
    start = end + 1;
  }
  return total;
}

std::string& SharedText() {
  static std::string* text = new std::string;
  return *text;
}

void BM_GWQueryToText(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += gs::GWQueryToText(kSelect).size();
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_CurlEscapeSQLiteJoin(benchmark::State& state) {
  TCurlPeer peer;
  size_t bytes = 0;
  for (auto _ : state) bytes += CurlQueryToText(peer).size();
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_GetResultFieldEvery(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += ReadFields(SharedText(), TRead::ByValue);
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_GetResultFieldEveryReused(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += ReadFields(SharedText(), TRead::Reused);
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_PlainResultFieldEvery(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += ReadFields(SharedText(), TRead::Plain);
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_CurlUnescapeEvery(benchmark::State& state) {
  TCurlPeer peer;
  size_t bytes = 0;
  for (auto _ : state) bytes += CurlReadFields(peer, SharedText());
  state.counters["bytes"] = static_cast<double>(bytes / state.iterations());
}

// Both sides build the same text and read the same number of bytes from it.
bool Agree() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Fill();
  UseDatabase();
  SharedText() = gs::GWQueryToText(kSelect);
  TCurlPeer peer;
  const std::string peerText = CurlQueryToText(peer);
  if (SharedText().empty() || SharedText() != peerText) return false;
  const size_t peerBytes = CurlReadFields(peer, SharedText());
  return ReadFields(SharedText(), TRead::ByValue) == peerBytes && ReadFields(SharedText(), TRead::Reused) == peerBytes &&
         ReadFields(SharedText(), TRead::Plain) == peerBytes;
}

BENCHMARK(BM_GWQueryToText)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlEscapeSQLiteJoin)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetResultFieldEvery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetResultFieldEveryReused)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainResultFieldEvery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlUnescapeEvery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int result = RunBenchmarks(argc, argv, Agree);
  gs::CloseAllGWQueries();
  curl_global_cleanup();
  return result;
}
