// The archive of a ticket that grants 200 stored files (10 MB in all):
// BuildTicketZip, which finds each granted file in the attachment store and
// packs it under its description, against libarchive writing the same files
// as one ZIP with the same deflate level. Both archives are read back by
// libarchive before timing and must hold the same entries and bytes; the
// archive sizes are printed beside the times.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentAccess.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "runtime/CommandUnitHooks.h"

namespace {

namespace fs = std::filesystem;

// Store builds the test data once, on first use: it puts generated files into a scratch attachment
// store and grants them in one ticket session. Ours hands that session to BuildTicketZip, while
// PackLibarchive reads the same stored files directly through the paths and names Store recorded.
// Agree unpacks both archives with Entries and compares them as maps. The two timed functions
// repeat the same packing calls and report throughput in uncompressed bytes.
constexpr int kFiles = 200;
constexpr size_t kFileBytes = 50 * 1024;
// Serves as the session's GroupID and as the group argument when storing and locating files; these
// have to match for the granted files to be found.
constexpr const char* kGroup = "00000000aaaa";

// Paths and Names run in parallel: entry i holds where file i is stored and the name it gets in
// the archive. Bytes is the uncompressed total, 200 x 51,200 = 10,240,000.
struct TStore {
  gs::TGWSessionObject Session;
  std::vector<std::string> Paths, Names;
  int64_t Bytes = 0;
};

std::string ItemID(int i) {
  // Twelve hex digits and the closing zero: i = 5 gives "000000a00005".
  char id[13];
  std::snprintf(id, sizeof(id), "%012x", 0xa00000 + i);
  return id;
}

TStore& Store() {
  static TStore* store = [] {
    // Never freed, so the reference Store returns stays valid until the program ends.
    auto* s = new TStore;
    const std::string root = gs::bench::ScratchRoot("gsbench-ticketzip");
    // Set before the storing and packing below, so that code which takes its temporary folder from
    // TMPDIR works inside the scratch root.
    setenv("TMPDIR", (root + "tmp").c_str(), 1);
    fs::create_directories(root + "tmp");
    gs::SetConfigPath(root);
    gs::EnsureCalendarCore();
    s->Session.SessionID = "s1";
    s->Session.GroupSessions.resize(1);
    // The reference stays valid because GroupSessions is not resized again after this.
    gs::TGroupSession& g = s->Session.GroupSessions[0];
    g.GroupID = kGroup;
    g.GroupType = gs::gtFolder;
    g.FolderType = "F";
    g.GroupAttachmentPath = root + "store/";
    g.TicketZip = true;
    uint32_t x = 11;
    for (int i = 0; i < kFiles; ++i) {
      // Text-like, random and mostly-zero files in turn.
      std::string data(kFileBytes, '\0');
      for (size_t k = 0; k < data.size(); ++k) {
        // The generator advances for each byte in all three kinds and carries on from file to
        // file, so the random parts do not simply repeat.
        x = x * 1103515245u + 12345u;
        switch (i % 3) {
          // The text is 47 characters long; the random 0 to 15 shifts the position read, so the
          // result is made of letters but is no plain repetition.
          case 0: data[k] = "minutes of the planning meeting, item by item\r\n"[(k + (x >> 28)) % 47]; break;
          case 1: data[k] = static_cast<char>(x >> 24); break;
          // The first 64 of each 2,048 bytes are random: 25 such blocks in 51,200 bytes give 1,600
          // random bytes.
          default: data[k] = (k % 2048) < 64 ? static_cast<char>(x >> 24) : '\0';
        }
      }
      const std::string item = ItemID(i), file = "f" + std::to_string(i) + ".bin";
      const std::string desc = "Document " + std::to_string(i) + ".bin";
      std::string payload = data;
      // The description passed as AttDesc is also kept in Names, since BuildTicketZip names its
      // entries by it and the peer archive needs the same names.
      gs::StoreAttachment(g, kGroup, item, "AttName=" + file + "&AttType=F&AttDesc=" + desc + "&", payload, false);
      s->Paths.push_back(gs::GetSafeAttachmentPath(g, kGroup, item, "", file, true));
      s->Names.push_back(desc);
      // Grants are item/file pairs joined by a bar: "000000a00000/f0.bin|000000a00001/f1.bin" for
      // the first two.
      g.TicketID += (i ? "|" : "") + item + "/" + file;
      s->Bytes += static_cast<int64_t>(data.size());
    }
    return s;
  }();
  return *store;
}

std::string Ours() {
  TStore& s = Store();
  // The 0 selects the only group session; the result is the archive's path, empty when none was
  // made.
  const std::string zip = gs::BuildTicketZip(s.Session, 0);
  return zip;
}

void PackLibarchive(const std::string& zip) {
  TStore& s = Store();
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=6");
  archive_write_open_filename(a, zip.c_str());
  for (size_t i = 0; i < s.Paths.size(); ++i) {
    std::ifstream in(s.Paths[i], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, s.Names[i].c_str());
    // libarchive takes the size from the header and accepts no more data than that, so it is set
    // before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The entries of a ZIP as read by libarchive: name to bytes.
std::map<std::string, std::string> Entries(const std::string& zip) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      // Keyed by name, so the order of entries does not matter; two entries with one name would
      // merge and leave the map short of kFiles.
      std::string& data = out[archive_entry_pathname(e)];
      char buf[1 << 15];
      // Reading stops at 0, the end of the entry, and also at a negative error code.
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof(buf))) > 0;) data.append(buf, static_cast<size_t>(n));
    }
  }
  archive_read_free(a);
  return out;
}

bool Agree() {
  const std::string ours = Ours();
  const std::string theirs = gs::bench::ScratchRoot("") + "libarchive.zip";
  PackLibarchive(theirs);
  const auto a = Entries(ours), b = Entries(theirs);
  // The count is checked as well because two unreadable archives would give two empty, equal maps.
  return !ours.empty() && a.size() == static_cast<size_t>(kFiles) && a == b;
}

void BM_BuildTicketZip(benchmark::State& state) {
  std::string zip;
  for (auto _ : state) {
    // Deleting the previous archive stays outside the measured time.
    state.PauseTiming();
    if (!zip.empty()) fs::remove(zip);  // a fresh build each time, never the kept archive
    state.ResumeTiming();
    zip = Ours();
    if (zip.empty()) state.SkipWithError("no archive");
  }
  state.SetBytesProcessed(state.iterations() * Store().Bytes);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(zip));
}

void BM_LibarchiveZip(benchmark::State& state) {
  const std::string zip = gs::bench::ScratchRoot("") + "libarchive.zip";
  // The same file name is used each round, so libarchive overwrites its previous archive.
  for (auto _ : state) PackLibarchive(zip);
  state.SetBytesProcessed(state.iterations() * Store().Bytes);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(zip));
}

}  // namespace

// Five rounds in five repetitions, reported only as aggregates such as mean and deviation; the row
// below uses the same settings so the two compare directly.
BENCHMARK(BM_BuildTicketZip)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibarchiveZip)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
