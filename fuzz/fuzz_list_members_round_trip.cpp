// Member files of mailing lists written and read back (arbitrary bytes: the
// first two are the new member's rights and the list's default rights, the
// third picks the line the rewrite changes and the one it drops; the rest
// is cut at "\n--\n" into the file as it was, the member's address and
// further fields): a member line is appended, or refused when it could not
// stand in the file as one line; appended, the file reads as its old lines
// and the new one, which gives the address and the rights written and is
// found by its address. A rewrite that changes one line's rights and drops
// another reads back as exactly the lines it wrote.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnitListMembers.h"

GS_FUZZ_START_UNITS()

namespace {

bool Fits(const std::string& line) {
  return line.size() <= gs::kMemberLineMax && line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
         !line.starts_with("\xEF\xBB\xBF");
}

// The lines as a reader of the file sees them: a byte-order mark is not
// part of the first.
std::vector<std::string> FileLines(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return gs::SplitFileLines(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t rights = data[0] | 1;  // 0 reads as the default by the grammar
  const uint8_t defaults = data[1];
  std::vector<std::string> fields =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 3, size - 3), 3);
  fields.resize(3);
  const std::string& before = fields[0];
  // A member's address as the list server gives it: trimmed, no ";".
  const std::string address = gs::Trim(fields[1].substr(0, fields[1].find(';')));
  if (address.empty()) return 0;

  const std::string file = gs::fuzz::ScratchFolder() + "members.txt";
  gs::SaveStringToFile(before, file, false, false, true, false);
  const std::vector<std::string> old = FileLines(before);

  std::string line = address;
  const std::string rightsText = gs::FormatListMemberRights(rights, defaults);
  if (!rightsText.empty() || !fields[2].empty()) line += ";" + rightsText;
  if (!fields[2].empty()) line += ";" + fields[2];
  FUZZ_CHECK(gs::AppendListMemberLine(file, line) == Fits(line));
  if (!Fits(line)) {
    FUZZ_CHECK(gs::fuzz::FileText(file) == before);
    return 0;
  }
  std::vector<std::string> lines = FileLines(gs::fuzz::FileText(file));
  std::vector<std::string> expected = old;
  expected.push_back(line);
  FUZZ_CHECK(lines == expected);
  std::string readRights;
  FUZZ_CHECK(gs::ParseListMemberLine(lines.back(), readRights, false) == address);
  FUZZ_CHECK(gs::ListMemberRights(readRights, defaults) == rights);

  // One line's rights changed the way a mode command changes them, another
  // dropped; the file reads back as the lines the edit gave.
  if (address.find('@') != std::string::npos && address.find_first_of("<>[") == std::string::npos &&
      address.back() != '.') {
    int32_t count = 0;
    FUZZ_CHECK(gs::FindInMemberFile(file, address, false, count));
  }
  const size_t change = data[2] % lines.size();
  const size_t drop = (data[2] >> 4) % lines.size();
  size_t at = 0;
  std::vector<std::string> written;
  FUZZ_CHECK(gs::RewriteListMemberFile(file, [&](std::string& text) {
    const size_t k = at++;
    if (k == drop && k != change) return false;
    if (k == change) {
      const size_t first = text.find(';');
      const size_t second = first == std::string::npos ? std::string::npos : text.find(';', first + 1);
      const std::string rest = second == std::string::npos ? std::string() : text.substr(second);
      text = text.substr(0, first) + ";" + gs::FormatListMemberRights(rights ^ 4, defaults) + rest;
    }
    written.push_back(text);
    return true;
  }));
  FUZZ_CHECK(at == lines.size());
  FUZZ_CHECK(FileLines(gs::fuzz::FileText(file)) == written);
  return 0;
}
