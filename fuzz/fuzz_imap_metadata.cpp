// "metadata.dat" as any bytes: the reader refuses or reads it, never
// crashes; a write of one entry keeps every other entry as it read.
#include <cstdint>
#include <fstream>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "imap/FolderMetadata.h"
#include "imap/IniFile.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = gs::fuzz::ScratchFolder() + gs::kFolderMetadataFile;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

  std::string type;
  const bool read = gs::ReadFolderMetadata(file, gs::kFolderTypeEntry, type, false, true);
  if (!read) {
    FUZZ_CHECK(type.empty());
    return 0;
  }
  FUZZ_CHECK(!type.empty());  // the junk default at least
  // Another entry's value before and after a write of the type.
  const char* const other = "/private/comment";
  const std::string before = gs::TIniFile(file).ReadString(other, gs::kFolderMetadataKey, "-");
  if (!gs::WriteFolderMetadata(file, gs::kFolderTypeEntry, "mail.drafts")) return 0;  // too large to grow
  const gs::TIniFile after(file);
  FUZZ_CHECK(after.ReadString(gs::kFolderTypeEntry, gs::kFolderMetadataKey, "") == "mail.drafts");
  if (!gs::SameTextAscii(other, gs::kFolderTypeEntry))
    FUZZ_CHECK(after.ReadString(other, gs::kFolderMetadataKey, "-") == before);
  return 0;
}
