// Mailing-list members: FindInMemberFile over a 100,000-member file (one
// line in ten with a display name, most with rights) against a plain memmem
// scan of the same file's lines, both reading the file in the timed loop and
// both looking for an address that is not there (the whole file read) and
// for the last member; and the export of a 100,000-row SQLite member source
// (ExportDatabaseListMembers through the database layer) against the same
// SELECT run with libsqlite3 directly, writing the same lines to a file.
// Output bytes are printed beside the times, and the verdicts are compared
// once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "db/DBMainUnit.h"
#include "plugin/UnitTable.h"
#include "smtp/SMTPUnit.h"

namespace {

constexpr int kMembers = 100000;
// Used by both exports. SQLiteExport reads the address from column 0 and the number from column 1,
// so the column order matters.
constexpr const char* kSelect = "SELECT email, opt FROM members";

// Filled in by main and MakeMemberFile before anything is timed. The registered benchmarks keep
// pointers to kAbsent and gLast, so both have to live until the runs are over.
std::string gFolder, gMemberFile, gDatabase;
const std::string kAbsent = "nobody@nowhere.example";
std::string gLast;

std::string Member(int i) { return "user" + std::to_string(i) + "@domain" + std::to_string(i % 100) + ".example"; }

void MakeMemberFile() {
  std::string text;
  for (int i = 0; i < kMembers; ++i) {
    const std::string address = Member(i);
    if (i % 10 == 0) text += "User " + std::to_string(i) + " <" + address + ">";
    else text += address;
    if (i % 3 != 0) text += ";" + std::to_string(1 + i % 7);
    text += "\r\n";
  }
  gLast = Member(kMembers - 1);
  gs::SaveStringToFile(text, gMemberFile, false, false, true, false);
}

void MakeDatabase() {
  sqlite3* db = nullptr;
  if (sqlite3_open(gDatabase.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "CREATE TABLE members (email VARCHAR(100), opt INTEGER)", nullptr, nullptr, nullptr);
  // One transaction around all rows; otherwise SQLite would commit each of the 100,000 inserts
  // separately.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO members VALUES (?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kMembers; ++i) {
    const std::string address = Member(i);
    // SQLITE_TRANSIENT makes SQLite take its own copy. The binding survives sqlite3_reset, while
    // address is gone at the end of each pass.
    sqlite3_bind_text(insert, 1, address.c_str(), -1, SQLITE_TRANSIENT);
    // Gives 0 to 6, so every seventh row has the zero that SQLiteExport writes as an empty value.
    sqlite3_bind_int(insert, 2, i % 7);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // The statement has to go before the connection, as sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The peer of the search: the file read whole, each line tested with memmem.
bool MemmemScan(const std::string& file, const std::string& needle, int& lines) {
  const std::string text = gs::LoadFileToString(file, false, true, false);
  lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without a line feed is still tested, up to the end of the text.
    if (!eol) eol = end;
    // Counted before the test, so a hit includes its own line: the last member and the absent
    // address both give 100,000. CompareOnce holds our count to the same rule.
    ++lines;
    if (memmem(p, static_cast<size_t>(eol - p), needle.data(), needle.size())) return true;
    p = eol + 1;
  }
  return false;
}

void BM_FindInMemberFile(benchmark::State& state, const std::string* address) {
  int32_t lines = 0;
  bool found = false;
  for (auto _ : state) {
    found = gs::FindInMemberFile(gMemberFile, *address, false, lines);
    benchmark::DoNotOptimize(found);
  }
  state.counters["lines"] = lines;
  // The full file size per iteration is right only because both addresses make the search read to
  // the last line. An address near the top would inflate the rate.
  state.SetBytesProcessed(state.iterations() * gs::FileSizeByName(gMemberFile, true));
}

void BM_MemmemScan(benchmark::State& state, const std::string* address) {
  int lines = 0;
  bool found = false;
  for (auto _ : state) {
    found = MemmemScan(gMemberFile, *address, lines);
    benchmark::DoNotOptimize(found);
  }
  state.counters["lines"] = lines;
  state.SetBytesProcessed(state.iterations() * gs::FileSizeByName(gMemberFile, true));
}

// Describes the list in memory only, with the same SELECT as the peer. gDatabase must be set
// before the call.
gs::TUserSetting DatabaseList() {
  gs::TUserSetting list;
  list.Set(gs::TUserSetting::Attribute, gs::aaMailingList);
  list.Set(gs::ListFields::SendAllLists, gs::alODBC);
  list.Set(gs::ListFields::MailingListFile, gDatabase + ",,," + kSelect + ";;,7,3");
  return list;
}

void BM_ExportDatabaseListMembers(benchmark::State& state) {
  const gs::TUserSetting list = DatabaseList();
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string file = gs::ExportDatabaseListMembers(list);
    // The export leaves a file that its caller has to remove. Measuring its size and deleting it
    // are kept out of the timing, and no files pile up over the iterations.
    state.PauseTiming();
    bytes = gs::FileSizeByName(file, true);
    gs::DeleteFileUtf8(file, true);
    state.ResumeTiming();
  }
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

// The peer: the same SELECT stepped with libsqlite3, the same lines written.
int64_t SQLiteExport(const std::string& out) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(gDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
  std::string text;
  while (sqlite3_step(select) == SQLITE_ROW) {
    // The pointer is valid only until the next step or finalize, so the text is copied at once.
    text += reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    text += ';';
    const int opt = sqlite3_column_int(select, 1);
    if (opt > 0) text += std::to_string(opt);
    text += "\r\n";
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // All lines go out in one write, and a short write ends the program, so a partial file is never
  // timed as a full export.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  return static_cast<int64_t>(text.size());
}

void BM_SQLiteSelect(benchmark::State& state) {
  const std::string out = gFolder + "peer.txt";
  int64_t bytes = 0;
  // Each pass opens the database anew and overwrites the same peer.txt, so opening and closing are
  // part of the peer's time.
  for (auto _ : state) bytes = SQLiteExport(out);
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

void CompareOnce() {
  int32_t lines = 0;
  int peerLines = 0;
  // The cast gives both pointers one type, which the braced list needs: kAbsent is const and gLast
  // is not.
  for (const std::string* address : {&kAbsent, static_cast<const std::string*>(&gLast)}) {
    const bool ours = gs::FindInMemberFile(gMemberFile, *address, false, lines);
    const bool peer = MemmemScan(gMemberFile, *address, peerLines);
    std::printf("search %s: ours %d after %d lines, memmem %d after %d lines\n", address->c_str(), ours, lines, peer,
                peerLines);
    // Line counts must match as well as verdicts; a search that stopped early would otherwise look
    // fast for the wrong reason.
    if (ours != peer || lines != peerLines) std::abort();
  }
  const std::string file = gs::ExportDatabaseListMembers(DatabaseList());
  const std::string ours = gs::LoadFileToString(file, false, true, false);
  gs::DeleteFileUtf8(file, true);
  SQLiteExport(gFolder + "peer.txt");
  const std::string peer = gs::LoadFileToString(gFolder + "peer.txt", false, true, false);
  std::printf("export: ours %zu bytes, libsqlite3 %zu bytes, %s\n", ours.size(), peer.size(),
              ours == peer ? "equal" : "DIFFERENT");
  // The files must be equal byte for byte. The SELECT has no ORDER BY, so this also needs both
  // sides to receive the rows in the same order.
  if (ours != peer) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  // mkdtemp replaces the X's in place, so this must be a writable array, and folder points into it
  // until the rmdir at the end.
  char pattern[] = "/tmp/gs_bench_members_XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (!folder) return 1;
  gFolder = std::string(folder) + "/";
  gMemberFile = gFolder + "members.txt";
  gDatabase = gFolder + "members.db";
  MakeMemberFile();
  MakeDatabase();
  // Needs both data sets and gLast, so it comes after the two Make calls; a disagreement aborts
  // before any figure is printed.
  CompareOnce();
  // Registered here and not by macro, so that nothing is set up or run before the paths and files
  // exist. Only the address of the string is passed on.
  benchmark::RegisterBenchmark("FindInMemberFile/absent", BM_FindInMemberFile, &kAbsent);
  benchmark::RegisterBenchmark("MemmemScan/absent", BM_MemmemScan, &kAbsent);
  benchmark::RegisterBenchmark("FindInMemberFile/last", BM_FindInMemberFile, &gLast);
  benchmark::RegisterBenchmark("MemmemScan/last", BM_MemmemScan, &gLast);
  benchmark::RegisterBenchmark("ExportDatabaseListMembers", BM_ExportDatabaseListMembers)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLiteSelect", BM_SQLiteSelect)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The database layer is closed before the units are finalized and before its database file is
  // deleted.
  gs::DBCloseAll();
  gs::FinalizeUnits();
  // rmdir removes only an empty folder, so each file made in it has to be deleted first.
  gs::DeleteFileUtf8(gMemberFile, true);
  gs::DeleteFileUtf8(gDatabase, true);
  gs::DeleteFileUtf8(gFolder + "peer.txt", true);
  ::rmdir(folder);
  return 0;
}
