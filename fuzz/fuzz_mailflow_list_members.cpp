// A mailing list's member lines as a list file holds them (any bytes, one
// line each), first merged as the distribution gets them from its group
// expansion (the first byte of each line is its nesting level, 0 to 3),
// then read as the list file snapshot of a distribution. The merge keeps one
// line per member (bare address, case ignored), every member it was given
// and no other, in first-appearance order, with the longest address text
// of the member and the rights of one of its lines. The snapshot read adds
// no member that no line (less its comments) names, if the file is plain
// text, and is deleted after reading.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailingListMembers.h"
#include "mime/MimeUnitAddress.h"
#include "smtp/SMTPUnitListMembers.h"

namespace {

std::string Key(const std::string& line, std::string& address, std::string& rights) {
  address = gs::ParseListMemberLine(line, rights, false);
  return gs::LowerCaseAscii(gs::ExtractAddress(address, true));
}

struct TExpected {
  size_t Order = 0;
  std::string Address;
  std::set<std::string> Rights;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitFileLines(text);

  // The merge, over lines with their levels.
  TAnsiStringList members;
  std::map<std::string, TExpected> expected;
  for (const std::string& raw : lines) {
    if (raw.empty()) continue;
    const std::string line = raw.substr(1);
    members.AddObject(line, TMemberInfo::CreateLevel(static_cast<uint8_t>(raw[0]) % 4));
    std::string address, rights;
    const std::string key = Key(line, address, rights);
    auto [at, added] = expected.try_emplace(key);
    if (added) {
      at->second.Order = expected.size() - 1;
      at->second.Address = address;
    } else if (address.size() > at->second.Address.size()) {
      at->second.Address = address;
    }
    at->second.Rights.insert(rights);
  }
  MergeListMembers(members);
  FUZZ_CHECK(static_cast<size_t>(members.GetCount()) == expected.size());
  for (int32_t i = 0; i < members.GetCount(); ++i) {
    std::string address, rights;
    const auto found = expected.find(Key(members.Get(i), address, rights));
    FUZZ_CHECK(found != expected.end() && found->second.Order == static_cast<size_t>(i));
    FUZZ_CHECK(address == found->second.Address);
    FUZZ_CHECK(found->second.Rights.count(rights) == 1);
  }
  members.ClearAndFree();

  // The same bytes as the snapshot of a distribution.
  const std::string snapshot = fuzz::ScratchFolder() + "list.snapshot";
  FUZZ_CHECK(SaveStringToFile(text, snapshot, false, false, true, false));
  std::set<std::string> named;
  // Lines are read up to their first kMemberLineMax bytes, and comments
  // ("#", "// ", "/* */") are not part of them.
  for (const std::string& line : lines) {
    std::string address, rights;
    for (const std::string& read : {line, line.substr(0, kMemberLineMax)}) {
      named.insert(Key(read, address, rights));
      named.insert(Key(Trim(StripComments(Trim(read), 0)), address, rights));
    }
  }
  bool personalize = false;
  std::vector<std::string> fields;
  TAnsiStringList loaded;
  LoadDistributionMembers(TMemberSource{alListFile, snapshot, "example.org", (size & 1) != 0}, std::string(),
                          personalize, fields, loaded);
  FUZZ_CHECK(!FileExistsUtf8(snapshot, true));
  // Line ends, byte-order marks and NUL bytes are the line reader's own
  // business: the members are held against the lines of plain text only.
  bool plain = true;
  for (const char c : text) plain = plain && ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t');
  std::set<std::string> seen;
  for (int32_t i = 0; plain && i < loaded.GetCount(); ++i) {
    std::string address, rights;
    const std::string key = Key(loaded.Get(i), address, rights);
    FUZZ_CHECK(named.count(key) == 1 && seen.insert(key).second);
  }
  loaded.ClearAndFree();
  return 0;
}
