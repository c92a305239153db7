// Folder names the directory cache scans, as IMAP clients and users may
// make them: the input's lines are folder names (any bytes but "/" and
// NUL), each made below a folder of the mail root with one message of its
// own. A wave counts the folder and stores every sub-folder in the cache's
// database (SQLite), and each folder the cache can name (no "\", no "." or
// "..", no other folder of the same name but for letter case) then reads
// back its own message and nothing else.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheScan.h"
#include "fuzz/FuzzHarness.h"
#include "platform/RuntimeFolder.h"

namespace {

std::string gRoot;
gs::TDirectoryCache* gCache = nullptr;

std::atomic<int64_t> gSeconds{1700000000};
int64_t NextSecond() { return gSeconds.fetch_add(1); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits("UTC");
  const std::string& scratch = gs::fuzz::ScratchFolder();
  gs::SetRuntimeFolder(scratch + "run");
  gRoot = scratch + "Mail/";
  gs::TDirCacheSettings settings;
  settings.MailRoot = gRoot;
  settings.DirectoryCacheConnectionString = scratch + "cache.db;;;;7;3";
  gs::SetDirCacheSettings(settings);
  FUZZ_CHECK(gs::TDirectoryCache::UpdateDB(settings.DirectoryCacheConnectionString));
  gs::SetWaveClock(NextSecond);
  gCache = new gs::TDirectoryCache();
  FUZZ_CHECK(gCache->DBCacheInit(false));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::string folder = gRoot + "w/";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder);

  // The names, made on disk with a message of a size of their own.
  std::map<std::string, size_t> sizes;
  std::map<std::string, int> sameButCase;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int n = 0; start <= text.size() && n < 32; ++n) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string name = text.substr(start, end - start);
    start = end + 1;
    std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
    if (name.empty() || name == "." || name == ".." || name.size() > 200 || sizes.count(name)) continue;
    if (!std::filesystem::create_directory(folder + name, ignored)) continue;
    const size_t bytes = 10 + sizes.size();
    std::ofstream(folder + name + "/1.imap", std::ios::binary) << std::string(bytes, 'm');
    sizes[name] = bytes;
    ++sameButCase[gs::LowerCaseAscii(name)];
  }

  gs::TDiskCacheWaves waves(*gCache);
  FUZZ_CHECK(waves.DoWave(folder, 1 << 30, 0, "", false));
  for (const auto& [name, bytes] : sizes) {
    if (name.find('\\') != std::string::npos || sameButCase[gs::LowerCaseAscii(name)] > 1) continue;
    int64_t storage = -1, messages = -1;
    FUZZ_CHECK(gCache->GetDirectoryStats(folder + name + "/", storage, messages, true));
    FUZZ_CHECK(storage == static_cast<int64_t>(bytes) && messages == 1);
  }
  gCache->DeleteDirectory(folder);
  return 0;
}
