// Index lines of a folder as any bytes (the first byte picks groupware mode
// and flags in file names): a line is read or refused, never a crash; an
// item read names a plain file of its folder, and its line written out
// reads back to the same line.
#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreItem.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool gwMode = data[0] & 1;
  gs::TIMAPStoreSettings settings;
  settings.FlagsInFileNames = data[0] & 2;
  if (gs::IMAPStoreSettings().FlagsInFileNames != settings.FlagsInFileNames)
    gs::PublishIMAPStoreSettings(gs::MailServer(), settings);
  const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The store keys an item by the line's first field.
  const std::string key = line.substr(0, line.find(','));

  gs::TMessageStoreItem item(nullptr, key);
  if (!item.ImportString(line, false, 1, 1, gwMode)) {
    FUZZ_CHECK(item.Full().empty());
    return 0;
  }
  FUZZ_CHECK(gs::IsPlainIMAPFileName(item.Full()));
  const std::string written = item.ExportString(true, gwMode);
  gs::TMessageStoreItem again(nullptr, key);
  FUZZ_CHECK(again.ImportString(written, false, 1, 1, gwMode));
  FUZZ_CHECK(again.ExportString(true, gwMode) == written);
  FUZZ_CHECK(again.Full() == item.Full());
  return 0;
}
