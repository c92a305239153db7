// Blocked names inside archives: the antivirus archive check over a
// 20,000-entry ZIP (our listing) and 7z (libarchive, loaded at run time)
// with 50 extension rules, none of which matches, so every name meets every
// rule. Peer: the same archives listed with libarchive linked directly and
// each name matched against the same 50 masks with glibc's fnmatch.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/UnitTable.h"
#include "security/AntiVirusUnit.h"

namespace {

namespace fs = std::filesystem;

// Both the number of entries written to each archive and the number of headers Peer must read for
// its row to stand.
constexpr int kEntries = 20000;
constexpr int kRules = 50;

// The units are initialised before the filters are loaded and finalised after the folder is
// removed, so a step that needs them belongs between the two.
struct TFixture {
  std::string Root;
  std::vector<std::string> Masks;
  TFixture() {
    gs::InitializeUnits();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/gsbench-avarchive.XXXXXX";
    Root = mkdtemp(pattern);
    std::string rules;
    // i = 7 gives the rule line .x7 and the mask *.x7; the entries end in .txt, which none of .x0
    // to .x49 fits.
    for (int i = 0; i < kRules; ++i) {
      const std::string ext = ".x" + std::to_string(i);
      rules += ext + "\r\n";
      Masks.push_back("*" + ext);
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadFromFile reads it.
    std::ofstream(Root + "/avfilters.dat") << rules;
    gs::AVExtensionFilters().LoadFromFile(Root + "/avfilters.dat");
    Write("zip", Root + "/big.zip");
    Write("7zip", Root + "/big.7z");
  }
  ~TFixture() {
    fs::remove_all(Root);
    gs::FinalizeUnits();
  }
  // Entries in 100 folders with short content, stored as the format does.
  static void Write(const char* format, const std::string& path) {
    archive* a = archive_write_new();
    archive_write_set_format_by_name(a, format);
    archive_write_open_filename(a, path.c_str());
    const std::string data = "content";
    for (int i = 0; i < kEntries; ++i) {
      archive_entry* e = archive_entry_new();
      const std::string name = "folder" + std::to_string(i % 100) + "/document-" + std::to_string(i) + ".txt";
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    // Closing writes the archive's directory of entries, so it has to follow the last entry.
    archive_write_close(a);
    archive_write_free(a);
  }
};

// Built on the first call, which Ours and Peer make before their loops, so writing the archives is
// not timed.
TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

void Ours(benchmark::State& state, const char* name) {
  TFixture& f = Fixture();
  const std::string path = f.Root + "/" + name;
  for (auto _ : state) {
    gs::TShortAttachmentInfo info;
    std::string virusName;
    const bool blocked = gs::CheckArchiveBlockedFiles(name, info, path, virusName);
    if (blocked) state.SkipWithError("a name was blocked");
    benchmark::DoNotOptimize(virusName);
  }
  state.counters["entries"] = kEntries;
}

// Each round opens the archive afresh and walks the headers without asking for content. With no
// match that makes 20,000 x 50 = 1,000,000 fnmatch calls.
void Peer(benchmark::State& state, const char* name) {
  TFixture& f = Fixture();
  const std::string path = f.Root + "/" + name;
  for (auto _ : state) {
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    int64_t entries = 0;
    bool blocked = false;
    if (archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK) {
      archive_entry* e = nullptr;
      while (!blocked && archive_read_next_header(a, &e) == ARCHIVE_OK) {
        ++entries;
        const char* entryName = archive_entry_pathname(e);
        // With flags 0 the star also matches slashes, so a mask is tried against the whole path,
        // folder included.
        for (const std::string& mask : f.Masks)
          if (fnmatch(mask.c_str(), entryName, 0) == 0) {
            blocked = true;
            break;
          }
      }
    }
    archive_read_free(a);
    // A failed open leaves entries at 0 and a match or read error ends the walk early, so a short
    // listing cannot pass as a fast one.
    if (entries != kEntries || blocked) state.SkipWithError("listing differs");
  }
  state.counters["entries"] = kEntries;
}

BENCHMARK_CAPTURE(Ours, zip, "big.zip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, zip, "big.zip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, sevenzip, "big.7z")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, sevenzip, "big.7z")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
