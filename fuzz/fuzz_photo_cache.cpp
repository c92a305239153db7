// The contact photo cache from outside bytes: an address (the input's first
// part) keys an item only with the safe characters and inside the folder
// asked for; an XMPP vCard (the second part) is stored or removed without
// touching anything outside the XMPP folder; and an item file of any
// content (the third part) removes nothing outside it either.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWPhotoCache.h"
#include "runtime/CommandUnitFiles.h"

namespace {

bool SafeKey(const std::string& key) {
  for (const char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '@' && c != '+' && c != '_' && c != '-')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gs::ResetCalendarCore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  namespace fs = std::filesystem;
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 3);
  const std::string& email = parts[0];
  const std::string vcard = parts.size() > 1 ? parts[1] : std::string();

  const std::string key = TGWPhotoCache::GetItemKey(email);
  FUZZ_CHECK(SafeKey(key));
  const std::string folder = TGWPhotoCache::GetXMPPPath();
  const std::string item = TGWPhotoCache::GetItemFile(folder, email);
  FUZZ_CHECK(item.empty() == key.empty());
  if (!item.empty()) FUZZ_CHECK(item == folder + key + kPhotoCacheItemExt);

  // A file beside the cache folders that nothing may remove.
  const std::string sentinel = fuzz::ScratchFolder() + "sentinel.png";
  FUZZ_CHECK(SaveStringToFile("keep", sentinel, false, false, true, false));
  const std::string sentinelSmall = TGWPhotoCache::GetSmallCacheFile(sentinel);
  FUZZ_CHECK(SaveStringToFile("keep", sentinelSmall, false, false, true, false));

  const bool stored = TGWPhotoCache::XMPPSetItemCache(email, vcard);
  if (stored) FUZZ_CHECK(!item.empty() && fs::exists(item));
  if (!item.empty() && parts.size() > 2) {
    FUZZ_CHECK(SaveStringToFile(parts[2], item, false, false, true, false));
    TGWPhotoCache::XMPPSetItemCache(email, "<vCard/>");
    FUZZ_CHECK(!fs::exists(item));
  }
  FUZZ_CHECK(fs::exists(sentinel) && fs::exists(sentinelSmall));
  // Whatever was written lies in the XMPP folder.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(TGWPhotoCache::GetGlobalPath(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) FUZZ_CHECK(PathIsBelow(folder, it->path().string(), true));
  fs::remove_all(folder, ec);
  return 0;
}
