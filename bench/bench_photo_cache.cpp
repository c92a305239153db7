// The contact photo cache's lookup of a cached address (its item file made
// from the address, found, read, and the photo it names checked) for 10,000
// addresses, against the floor: a stat and a read of the same item files by
// their known names. Half the addresses are phone numbers, half e-mail
// addresses; every item names an existing photo.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "bench/BenchMain.h"
#include "groupware/records/GWPhotoCache.h"

namespace {

constexpr int kAddresses = 10000;

struct TCache {
  std::string Folder;
  std::vector<std::string> Addresses, Items, Photos;
};

TCache& Cache() {
  static TCache* cache = [] {
    auto* c = new TCache;
    const std::string root = gs::bench::ScratchRoot("bench_photo_cache");
    c->Folder = root + "cache/";
    const std::string photo = root + "photo.jpg";
    gs::SaveStringToFile("jpeg bytes", photo, false, false, true, false);
    for (int i = 0; i < kAddresses; ++i) {
      const std::string address =
          i % 2 ? "user" + std::to_string(i) + "@example.org" : "+4917" + std::to_string(10000000 + i) + "@sms";
      c->Addresses.push_back(address);
      gs::TGWPhotoCache::SetItemCache(photo, c->Folder, address);
      c->Items.push_back(gs::TGWPhotoCache::GetItemFile(c->Folder, address));
    }
    return c;
  }();
  return *cache;
}

// The floor: stat the known item, read it.
std::string StatAndRead(const std::string& item) {
  struct stat st {};
  if (::stat(item.c_str(), &st) != 0) return std::string();
  std::string out(static_cast<size_t>(st.st_size), '\0');
  const int fd = ::open(item.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  const ssize_t got = ::read(fd, out.data(), out.size());
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool Agree() {
  TCache& c = Cache();
  for (int i = 0; i < kAddresses; ++i) {
    std::string ours;
    if (!gs::TGWPhotoCache::ProcessItemCache(c.Folder, c.Addresses[i], ours, true) || ours.empty() ||
        ours != StatAndRead(c.Items[i]))
      return false;
  }
  return true;
}

void BM_Lookup10000_Ours(benchmark::State& state) {
  TCache& c = Cache();
  for (auto _ : state)
    for (const std::string& address : c.Addresses) {
      std::string out;
      benchmark::DoNotOptimize(gs::TGWPhotoCache::ProcessItemCache(c.Folder, address, out, true));
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}

void BM_Lookup10000_StatRead(benchmark::State& state) {
  TCache& c = Cache();
  for (auto _ : state)
    for (const std::string& item : c.Items) benchmark::DoNotOptimize(StatAndRead(item));
  state.SetItemsProcessed(state.iterations() * kAddresses);
}

BENCHMARK(BM_Lookup10000_Ours)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Lookup10000_StatRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
