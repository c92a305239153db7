// Packing and unpacking a 200 MB tree of mixed files into ZIP: our archiver
// against libarchive's ZIP writer and reader, with zlib alone at the same
// level as the floor of the compression work. Each side writes to its own
// archive; sizes are printed beside the times.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/DataUnit.h"
#include "plugin/UnitTable.h"

namespace {

namespace fs = std::filesystem;

// The shared input of every benchmark here, built once: the constructor writes the source tree and
// the destructor removes Root with the archives and unpacked output placed under it. Files keeps
// creation order for the libarchive and zlib loops, while our archiver is given the Source folder
// itself.
struct TTree {
  std::string Root, Source;
  std::vector<std::string> Files;
  int64_t Bytes = 0;
  TTree() {
    gs::InitializeUnits();
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/gsbench-archive.XXXXXX";
    Root = mkdtemp(pattern);
    Source = Root + "/src";
    // A fixed seed, so every run generates the same bytes and the archive sizes stay comparable
    // between runs.
    uint32_t x = 7;
    // 400 files of 500 KB: text-like, random and runs of zeros, in 20 folders.
    for (int i = 0; i < 400; ++i) {
      std::string data(500 * 1024, '\0');
      for (size_t k = 0; k < data.size(); ++k) {
        // The generator steps on every byte, wrapping at 32 bits; the cases use its high bits, as
        // the low bits of such a generator repeat with short periods.
        x = x * 1103515245u + 12345u;
        switch (i % 3) {
          // The phrase is 45 characters with its CR LF, which is the modulus; x >> 28 adds a
          // jitter of 0 to 15, so the text isn't a plain repetition.
          case 0: data[k] = "the quick brown fox jumps over the lazy dog\r\n"[(k + (x >> 28)) % 45]; break;
          case 1: data[k] = static_cast<char>(x >> 24); break;
          // 64 random bytes open each 4096-byte block and the other 4032 are zeros.
          default: data[k] = (k % 4096) < 64 ? static_cast<char>(x >> 24) : '\0';
        }
      }
      const std::string dir = Source + "/d" + std::to_string(i % 20);
      fs::create_directories(dir);
      const std::string path = dir + "/f" + std::to_string(i) + ".dat";
      std::ofstream(path, std::ios::binary) << data;
      Files.push_back(path);
      // Uncompressed size, 400 * 512,000 = 204,800,000 bytes in the end; all throughput figures
      // use it, for unpacking too.
      Bytes += static_cast<int64_t>(data.size());
    }
  }
  ~TTree() { fs::remove_all(Root); }
};

TTree& Tree() {
  // Built on the first call, which each benchmark makes before its timed loop, and destroyed at
  // normal program exit.
  static TTree tree;
  return tree;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace; a file that can't be
  // opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool PackOurs(const TTree& t, const std::string& zip) {
  return gs::PackToArchive(zip, t.Source, false, "", "", true, 0, 0, gs::zcDefault, "", false, false, false, nullptr,
                           nullptr, true, "", "");
}

void PackLibarchive(const TTree& t, const std::string& zip) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Level 6 is what zlib's default level stands for, matching the zlib-only benchmark.
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=6");
  archive_write_open_filename(a, zip.c_str());
  for (const std::string& path : t.Files) {
    const std::string data = ReadFile(path);
    archive_entry* e = archive_entry_new();
    // Names are stored relative to Source, such as "d3/f3.dat", so the unpacking side can put them
    // under its own folder.
    archive_entry_set_pathname(e, fs::relative(path, t.Source).c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The header takes the entry's name, size and type, so these are set before it, and the data
    // must follow it.
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory, without which the archive is incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

void BM_PackOurs(benchmark::State& state) {
  TTree& t = Tree();
  const std::string zip = t.Root + "/ours.zip";
  for (auto _ : state)
    if (!PackOurs(t, zip)) state.SkipWithError("pack failed");
  state.SetBytesProcessed(state.iterations() * t.Bytes);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(zip));
}

void BM_PackLibarchive(benchmark::State& state) {
  TTree& t = Tree();
  const std::string zip = t.Root + "/libarchive.zip";
  for (auto _ : state) PackLibarchive(t, zip);
  state.SetBytesProcessed(state.iterations() * t.Bytes);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(zip));
}

void BM_DeflateZlibOnly(benchmark::State& state) {
  TTree& t = Tree();
  int64_t out = 0;
  for (auto _ : state) {
    out = 0;
    for (const std::string& path : t.Files) {
      const std::string data = ReadFile(path);
      // compress2 takes the buffer's capacity in size and replaces it with the packed length;
      // compressBound covers the worst case, which the random files come near.
      uLongf size = compressBound(static_cast<uLong>(data.size()));
      std::string packed(size, '\0');
      compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
      out += static_cast<int64_t>(size);
    }
  }
  state.SetBytesProcessed(state.iterations() * t.Bytes);
  state.counters["archive_bytes"] = static_cast<double>(out);
}

void BM_UnpackOurs(benchmark::State& state) {
  TTree& t = Tree();
  const std::string zip = t.Root + "/ours.zip";
  // Run alone (a filter), the archive is made here, before the timing.
  if (!fs::exists(zip) && !PackOurs(t, zip)) {
    state.SkipWithError("pack failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the previous round's output is left out of the time, so each round unpacks into a
    // missing folder.
    fs::remove_all(t.Root + "/out-ours");
    state.ResumeTiming();
    int32_t code = 0;
    gs::UnpackArchive(zip, t.Root + "/out-ours", code, true, "", "", "", true, nullptr, nullptr, nullptr, true);
    if (code != 0) state.SkipWithError("unpack failed");
  }
  state.SetBytesProcessed(state.iterations() * t.Bytes);
}

void BM_UnpackLibarchive(benchmark::State& state) {
  TTree& t = Tree();
  const std::string zip = t.Root + "/libarchive.zip";
  const std::string out = t.Root + "/out-libarchive";
  if (!fs::exists(zip)) PackLibarchive(t, zip);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // Removal and creation of the folder both stay outside the timing.
    fs::create_directories(out);
    state.ResumeTiming();
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive* disk = archive_write_disk_new();
    // The targets below are absolute paths, so adding the option that refuses absolute paths would
    // reject every entry.
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_read_open_filename(a, zip.c_str(), 1 << 16);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      const std::string target = out + "/" + archive_entry_pathname(e);
      // The disk writer creates the file at the entry's own pathname, so the stored relative name
      // is replaced; e belongs to the reader and isn't freed here.
      archive_entry_set_pathname(e, target.c_str());
      archive_write_header(disk, e);
      const void* buf;
      size_t size;
      la_int64_t offset;
      while (archive_read_data_block(a, &buf, &size, &offset) == ARCHIVE_OK) archive_write_data_block(disk, buf, size, offset);
      archive_write_finish_entry(disk);
    }
    archive_read_free(a);
    archive_write_free(disk);
  }
  state.SetBytesProcessed(state.iterations() * t.Bytes);
}

}  // namespace

BENCHMARK(BM_PackOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PackLibarchive)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeflateZlibOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
// Registered after the packing benchmarks, so a full run in the default order unpacks the archives
// they left.
BENCHMARK(BM_UnpackOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackLibarchive)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
