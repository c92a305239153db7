// The revision index "~rev/~index.dat" from outside bytes: a line read and
// written again reads back the same, the listing holds the header and one
// line per non-empty line of the file, the newest line is the first, and a
// new revision goes in front of whatever the file held.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWRevisions.h"

namespace {

bool SameRevision(const gs::TRevisionInfo& a, const gs::TRevisionInfo& b) {
  return a.ID == b.ID && a.Hash == b.Hash && a.TimeStamp == b.TimeStamp && a.Owner == b.Owner &&
         a.Comment == b.Comment;
}

size_t CountLines(const std::string& text) {
  gs::TAnsiStringArray lines;
  gs::SplitToArray(text, '\n', lines, true);
  return lines.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // One line: its fields survive writing, and the written line is one line.
  const TRevisionInfo info = ParseRevisionLine(text);
  const std::string line = FormatRevisionLine(info);
  FUZZ_CHECK(line.size() >= 2 && line.find_first_of("\r\n") == line.size() - 2);
  FUZZ_CHECK(SameRevision(ParseRevisionLine(line), info));

  // The whole file.
  const std::string item = fuzz::ScratchFolder() + "item/";
  FUZZ_CHECK(SaveStringToFile(text, item + kRevisionFolder + kAttachmentIndexFile, false, false, true, false));
  const size_t lines = CountLines(text);
  const std::string listing = ReadRevisionIndex(item, false, true, false, nullptr);
  FUZZ_CHECK(listing.rfind(kRevisionListHeader, 0) == 0);
  FUZZ_CHECK(CountLines(listing) == lines + 1);
  const std::string newest = ReadRevisionIndex(item, true, false, false, nullptr);
  FUZZ_CHECK(CountLines(newest) == (lines ? 1u : 0u));
  TRevisionInfo latest;
  FUZZ_CHECK(GetLatestRevision(item, latest) == (lines > 0));
  if (lines) FUZZ_CHECK(SameRevision(latest, ParseRevisionLine(newest)));

  // A new line goes in front and reads back as written.
  TRevisionInfo added{"0123456789ab", "h", 7, "owner", info.Comment};
  FUZZ_CHECK(AppendRevision(item, added));
  FUZZ_CHECK(GetLatestRevision(item, latest) && SameRevision(latest, added));
  FUZZ_CHECK(CountLines(ReadRevisionIndex(item, false, false, false, nullptr)) == lines + 1);
  return 0;
}
