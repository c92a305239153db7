// Removal files and list files from outside: applying a ".rem" file to a
// list drops exactly the lines whose member it names (whole addresses, case
// ignored, never patterns), keeps every other line byte for byte and in
// order, and consumes the removal file.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailingListMembers.h"
#include "mime/MimeUnitAddress.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListMembers.h"

namespace {

std::string gList;

void Write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Member(const std::string& line) {
  std::string rights;
  return gs::LowerCaseAscii(gs::ParseListMemberLine(line, rights, true));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gList = gs::fuzz::ScratchFolder() + "list.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The removals before the first NUL, the list after it.
  const size_t cut = input.find('\0');
  if (cut == std::string::npos) return 0;
  const std::string removals = input.substr(0, cut);
  std::string listText = input.substr(cut + 1);
  if (listText.size() >= 3 && listText.compare(0, 3, "\xEF\xBB\xBF") == 0) listText.erase(0, 3);
  Write(gList, listText);
  gs::DeleteFileUtf8(gList + gs::kRemovalFileExtension, true);

  gs::TSMTPConnection c;
  c.RemoveAddressFile = gList;
  std::string asked;
  for (const std::string& line : gs::SplitFileLines(removals)) asked += line + ";";
  if (!asked.empty()) FUZZ_CHECK(gs::AddToRemoveList(c, asked));
  std::set<std::string> removed;
  // The removal file is read as a text file: a byte-order mark is no part
  // of its first address.
  std::string removalText = Read(gList + gs::kRemovalFileExtension);
  if (removalText.compare(0, 3, "\xEF\xBB\xBF") == 0) removalText.erase(0, 3);
  for (const std::string& line : gs::SplitFileLines(removalText)) {
    const std::string bare = gs::LowerCaseAscii(gs::ExtractAddress(gs::Trim(line), true));
    if (!bare.empty()) removed.insert(bare);
  }
  gs::ApplyPendingRemovals(gList, false, std::string());
  FUZZ_CHECK(!gs::FileExistsUtf8(gList + gs::kRemovalFileExtension, true));

  std::vector<std::string> expected;
  for (const std::string& line : gs::SplitFileLines(listText)) {
    const std::string member = Member(line);
    if (member.empty() || !removed.count(member)) expected.push_back(line);
  }
  const std::vector<std::string> kept = gs::SplitFileLines(Read(gList));
  if (removed.empty() || expected.size() == gs::SplitFileLines(listText).size()) {
    FUZZ_CHECK(Read(gList) == listText);  // nothing to change: untouched
  } else {
    FUZZ_CHECK(kept == expected);
  }
  return 0;
}
