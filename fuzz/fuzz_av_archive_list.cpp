// Archives attached to mail, checked for blocked names: any bytes given a
// ZIP name go through the crypto listing, any bytes given another name
// through libarchive. Neither crashes, hangs or passes the listing bounds.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/AntiVirusUnit.h"
#include "security/PackedArchiveList.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string file = gs::fuzz::ScratchFolder() + "input";
  static const bool rules = [] {
    std::ofstream(gs::fuzz::ScratchFolder() + "avfilters.dat") << ".exe\n%2A&1&%2A.7z&0&0&0&0\n";
    gs::AVExtensionFilters().LoadFromFile(gs::fuzz::ScratchFolder() + "avfilters.dat");
    return true;
  }();
  (void)rules;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data) + 1,
                                                                 static_cast<std::streamsize>(size - 1));
  static const char* const kNames[] = {"a.zip", "a.7z", "a.rar", "a.tgz", "a.jar"};
  const char* display = kNames[data[0] % 5];
  gs::TShortAttachmentInfo info;
  std::string virusName;
  if (gs::CheckArchiveBlockedFiles(display, info, file, virusName)) FUZZ_CHECK(!virusName.empty());
  // The lister itself keeps to its bounds.
  gs::TArchiveLimits limits;
  limits.MaxEntries = 100;
  limits.MaxNameLength = 512;
  int64_t seen = 0;
  try {
    gs::ListPackedArchive(file, limits, [&](const std::string& name) {
      ++seen;
      FUZZ_CHECK(name.size() <= limits.MaxNameLength);
      return false;
    });
  } catch (const gs::EPackedArchiveError&) {
  }
  FUZZ_CHECK(seen <= limits.MaxEntries);
  return 0;
}
