// Group and list member files of any bytes, as the source of group
// membership and of a mailing list's members: the input is cut at "\n--\n"
// into the member files of the groups "team" and "inner" and of the list
// "news" (which may name each other, domains, patterns and display names).
// Expansion ends whatever loops the files make, each member it gives is one
// line's text with no line break, rewrites by ChangeGroupMember run on
// whatever the file holds, and the list's members come through the same
// reader.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitListMembers.h"

namespace {

using namespace gs;

constexpr const char* kDomain = "example.org";
const char* const kFiles[] = {"team.txt", "inner.txt", "news.txt"};
std::string gDir;
TUserSetting gNews;

TUserSetting Account(TAliasAttribute kind, const char* alias, const char* file) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Alias, alias);
  if (file) a.Set(ListFields::MailingListFile, file);
  return a;
}

std::vector<std::string> Members(TAnsiStringList& list) {
  std::vector<std::string> members;
  for (int32_t i = 0; i < list.Count(); ++i) members.push_back(list[i]);
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartUnitsWithScratchConfig();
  gDir = fuzz::ScratchFolder();
  MailServer().Set(TMailServer::MailPath, gDir + "mail/");
  MailServer().Set(TMailServer::AccountStorage, 0);
  PublishMailServerSettings();
  FUZZ_CHECK(mkdir((gDir + kDomain).c_str(), 0700) == 0 || errno == EEXIST);
  AddDomain(kDomain, 1);
  FUZZ_CHECK(WriteAccountRecord(kDomain, Account(aaUser, "anna", nullptr), -1) >= 0);
  FUZZ_CHECK(WriteAccountRecord(kDomain, Account(aaGroup, "team", kFiles[0]), -1) >= 0);
  FUZZ_CHECK(WriteAccountRecord(kDomain, Account(aaGroup, "inner", kFiles[1]), -1) >= 0);
  gNews = Account(aaMailingList, "news", kFiles[2]);
  FUZZ_CHECK(WriteAccountRecord(kDomain, gNews, -1) >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> parts = fuzz::CutAtMarks(rest, 3);
  for (size_t i = 0; i < 3; ++i)
    std::ofstream(gDir + kFiles[i], std::ios::binary | std::ios::trunc) << (i < parts.size() ? parts[i] : "");

  // Each flag combination the callers use, with and without the loop guard.
  static const uint32_t kFlags[] = {0, 4, 1 | 2, 32, 32 | 64, 256, 512, 128 | 4};
  TAnsiStringList list;
  TGroupExpansion x;
  x.Group = "[team@example.org]";
  x.List = &list;
  x.Flags = kFlags[data[0] % 8];
  x.UseVisited = (data[0] & 8) != 0;
  x.WithLevel = (data[0] & 16) != 0;
  ExpandGroupMembers(x);
  for (const std::string& member : Members(list)) FUZZ_CHECK(!HoldsLineBreakOrNul(member));
  // The levels kept beside the members are the caller's to free.
  list.ClearAndFree();

  std::string matched;
  (void)IsGroupMember("anna@example.org", "team@example.org", true, &matched);
  FUZZ_CHECK(!HoldsLineBreakOrNul(matched));
  (void)GetMemberOfGroups("anna@example.org", (data[0] & 32) != 0, false);

  // A member added, or renamed in a rewrite of the file.
  ChangeGroupMember("zed@remote.net", "inner@example.org", false, "", "f1;f2");
  ChangeGroupMember("*@example.org", "team@example.org", false, "*@example.net", "");

  TAnsiStringList newsMembers;
  LoadListMembers(gNews, kDomain, &newsMembers);
  for (const std::string& member : Members(newsMembers)) FUZZ_CHECK(!HoldsLineBreakOrNul(member));
  int32_t lines = 0;
  (void)FindInMemberFile(gDir + kFiles[2], "anna@example.org", true, lines);
  return 0;
}
