// A row of the IMAP lock cache with any column values: NULLs, empty texts,
// numbers of any form and contents around the 12 MiB limit. The reader marks
// what it read as set and unchanged; values written back unchanged produce
// no update, and a changed content is sent whole, as a tail or as NULL by
// its size.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "db/DBInterface.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPIndexCacheUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// Five fields separated by 0xFF; a field "\xFE" alone is NULL. A first
// byte 0xF1, 0xF2 or 0xF3 stretches the flags content to one byte below, at
// or above the limit (rare, as each such run moves 12 MiB).
gs::TIMAPCacheRow ReadRow(const std::string& input, uint8_t& stretch) {
  gs::TIMAPCacheRow row;
  std::optional<std::string>* fields[] = {&row.IndexData, &row.ExpungedData, &row.FlagsData, &row.IndexTime,
                                          &row.FlagsExtExist};
  const uint8_t first = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  stretch = first >= 0xF1 && first <= 0xF3 ? first - 0xF0 : 0;
  size_t at = input.empty() ? 0 : 1;
  for (auto* field : fields) {
    const size_t end = std::min(input.find('\xFF', at), input.size());
    const std::string text = at <= input.size() ? input.substr(at, end - at) : std::string();
    if (text != "\xFE") *field = text;
    at = end + 1;
  }
  if (stretch && row.FlagsData) row.FlagsData->resize(gs::kMaxCachedContent + stretch - 1, 'f');
  return row;
}

std::string Pattern(const gs::TIMAPFilesContents& files) {
  gs::TDBQueryBuilder builder;
  files.GenerateUpdateStatement(builder);
  return builder.GetQueryPattern();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t stretch = 0;
  const gs::TIMAPCacheRow row = ReadRow(std::string(reinterpret_cast<const char*>(data), size), stretch);
  gs::TIMAPFilesContents files;
  files.FillFromRow(row, false);
  FUZZ_CHECK(files.IMAPFlagsFileIsSet() == (row.FlagsData && !row.FlagsData->empty()));
  if (files.IMAPFlagsFileIsSet()) FUZZ_CHECK(files.IMAPFlagsFile() == row.FlagsData->substr(1));
  FUZZ_CHECK(Pattern(files).empty());
  // Values read, written back unchanged, change nothing.
  if (files.IMAPFlagsFileIsSet()) files.SetIMAPFlagsFile(files.IMAPFlagsFile());
  if (files.IMAPIndexTimeIsSet()) files.SetIMAPIndexTime(files.IMAPIndexTime());
  if (files.IMAPFlagsExtExistsIsSet()) files.SetIMAPFlagsExtExists(files.IMAPFlagsExtExists());
  FUZZ_CHECK(Pattern(files).empty());

  files.SetIMAPFlagsFile(files.IMAPFlagsFile() + "x");
  const std::string expected = files.IMAPFlagsFile().size() > gs::kMaxCachedContent ? "flags_data= NULL" : "flags_data= %s";
  FUZZ_CHECK(Pattern(files).find(expected) != std::string::npos);
  const bool hadIndex = files.IMAPIndexFileIsSet() && !files.IMAPIndexFile().empty();
  files.SetIMAPIndexFile(files.IMAPIndexFile() + "tail");
  const std::string pattern = Pattern(files);
  FUZZ_CHECK(pattern.find(hadIndex ? "CONCAT(index_data , %s)" : "index_data= %s") != std::string::npos);
  return 0;
}
