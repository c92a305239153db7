// Member searches from outside bytes. The input is cut at "\n--\n" into the
// search text, a member's name and its address. Reading never fails; a
// search that is not empty always sets a field; a search is equal to
// itself; a member always matches a search for its own name or address,
// whatever its letters' case.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/RbStringBuilder.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWMemberCache.h"
#include "mime/MimeUnitText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 3);
  parts.resize(3);
  const TMemberFilter filter(parts[0]);
  FUZZ_CHECK(parts[0].empty() || !(filter.Name.empty() && filter.Email.empty() && filter.Everywhere.empty()));
  FUZZ_CHECK(filter.IsEqual(TMemberFilter(parts[0])));

  TFolderMemberInfo member;
  member.Name = parts[1];
  member.Email = parts[2];
  member.FilterMatches(filter);
  FUZZ_CHECK(member.FilterMatches(TMemberFilter(std::string())));
  const std::string upperName = StringBuilder(member.Name).UpperCase().ToString();
  if (!upperName.empty()) FUZZ_CHECK(member.FilterMatches(TMemberFilter("name=" + URLEncode(upperName))));
  if (!member.Email.empty()) FUZZ_CHECK(member.FilterMatches(TMemberFilter("everywhere=" + URLEncode(member.Email))));
  return 0;
}
