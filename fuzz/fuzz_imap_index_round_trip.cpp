// Items of a folder's index made from message files and read back from the
// lines written for them (arbitrary bytes: four of UID, four of flags,
// eight of size, four of time; the rest is cut at "\n--\n" into the file's
// name before ".imap" and the keywords): an item filled from a directory
// entry whose name the folder scan takes, as the scan fills it, writes an
// index line that reads back, as the index reader reads it, to the same
// file name, UID, flags, keywords, size, time, mod-seq and extended flags.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreItem.h"
#include "imap/MessageStoreObject.h"

GS_FUZZ_START_UNITS()

namespace {

constexpr size_t kHead = 20;

template <class T>
T Take(const uint8_t* data, size_t at) {
  T value{};
  std::memcpy(&value, data + at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead || size > 4096) return 0;
  if (gs::IMAPStoreSettings().FlagsInFileNames) {
    gs::TIMAPStoreSettings settings;
    settings.FlagsInFileNames = false;
    gs::PublishIMAPStoreSettings(gs::MailServer(), settings);
  }
  std::vector<std::string> fields =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + kHead, size - kHead), 2);
  fields.resize(2);
  // A directory entry's name holds no "/" and no NUL.
  if (fields[0].find_first_of(std::string("/\0", 2)) != std::string::npos) return 0;

  gs::TSearchRecUTF8 entry;
  entry.Name = fields[0] + gs::kIMAPFileExt;
  entry.Size = Take<int64_t>(data, 8);
  entry.Time = entry.TZTime = Take<int32_t>(data, 16);
  gs::TAnsiStringList keywords;
  for (const std::string& word : gs::fuzz::CutAtMarks(fields[1], 8))
    if (!word.empty()) keywords.Add(word);
  const std::string key = gs::TMessageStoreObject::FormatName(entry.Name.substr(0, 255), false);
  gs::TMessageStoreItem item(nullptr, key);
  item.ImportFile(entry, false, 1, Take<uint32_t>(data, 0), 1, Take<uint32_t>(data, 4),
                  gs::TMessageStoreItem::CreateRawKeywords(keywords.GetCount() ? &keywords : nullptr));
  // The scan leaves out (and logs) the files it cannot index.
  if (!gs::AcceptIndexedFileName(gs::fuzz::ScratchFolder(), entry.Name)) return 0;

  const std::string written = item.ExportString(true, false);
  std::string_view line = written;
  // The index reader trims its lines.
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  gs::TMessageStoreItem back(nullptr, line.substr(0, line.find(',')));
  FUZZ_CHECK(back.ImportString(line, false, 1, 1, false));
  FUZZ_CHECK(back.Full() == item.Full());
  FUZZ_CHECK(back.UID() == item.UID());
  FUZZ_CHECK(back.Flags() == item.Flags());
  FUZZ_CHECK(back.RawKeyWords() == item.RawKeyWords());
  FUZZ_CHECK(back.GetKeywords() == item.GetKeywords());
  FUZZ_CHECK(back.Size() == item.Size());
  FUZZ_CHECK(back.Time() == item.Time());
  FUZZ_CHECK(back.ModSeq() == item.ModSeq());
  FUZZ_CHECK(back.ExtendedFlags() == item.ExtendedFlags());
  return 0;
}
