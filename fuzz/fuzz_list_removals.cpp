// Removal files and list files from outside: applying a ".rem" file to a
// list drops exactly the lines whose member it names (whole addresses, case
// ignored, never patterns), keeps every other line byte for byte and in
// order, and consumes the removal file. A byte-order mark at the start of
// the list is the file's, not its first member's: the readers skip it and a
// rewrite keeps it.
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

constexpr const char* kMark = "\xEF\xBB\xBF";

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
  const std::string listText = input.substr(cut + 1);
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

  const bool marked = listText.starts_with(kMark);
  const std::vector<std::string> lines = gs::SplitFileLines(listText.substr(marked ? 3 : 0));
  std::vector<std::string> expected;
  for (const std::string& line : lines) {
    const std::string member = Member(line);
    if (member.empty() || !removed.count(member)) expected.push_back(line);
  }
  if (removed.empty() || expected.size() == lines.size()) {
    FUZZ_CHECK(Read(gList) == listText);  // nothing to change: untouched
  } else {
    // The kept lines in order, each ended by CR LF; a mark in front when
    // the file had one or when the new first line starts with one (it
    // would otherwise be read as the file's).
    const bool mark = marked || (!expected.empty() && expected.front().starts_with(kMark));
    std::string written = mark ? kMark : "";
    for (const std::string& line : expected) written += line + "\r\n";
    FUZZ_CHECK(Read(gList) == written);
  }
  return 0;
}
