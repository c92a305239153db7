/*
 * Finds the accounts that may read a folder and keeps the latest result for the session. A query
 * that matches the kept item in folder and filter gets that item back. Otherwise the folder's
 * rights rows are fetched, reduced to readers' addresses with groups expanded, looked up as
 * accounts, filtered and sorted by name. The finished item then replaces the kept one. Items are
 * reference counted, so a caller may go on using a list that a later query has replaced.
 */
#include "groupware/sessions/GWMemberCache.h"

#include <set>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/RbStringBuilder.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/UserGroupsIndex.h"
#include "accounts/UserGroupsUnit.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kReadRightIsEnough = ";READRIGHTISENOUGH";
constexpr const char* kRightsEmailColumn = "FrtEmail";
constexpr const char* kRightsValueColumn = "FrtRight";

// Upper case by the system code page (Windows-1252).
std::string UpperAnsi(const std::string& Text) { return StringBuilder(Text).UpperCase().ToString(); }

// An empty Part is found in every text, so FilterMatches tests for empty filter fields itself.
bool Contains(const std::string& Text, const std::string& Part) {
  return UpperAnsi(Text).find(UpperAnsi(Part)) != std::string::npos;
}

std::string ParamValue(const std::string& Name, const std::string& Data) {
  return URLParamValue(Name, Data, '&', false, std::string(), false);
}

// The addresses of the folder's rights rows that may read it, each group
// reference replaced by its members (nested groups included).
std::vector<std::string> ReaderAddresses(const std::string& RightsText) {
  std::vector<std::string> addresses;
  THeaderIndexList index;
  for (const std::string& row : ResultRows(RightsText, index)) {
    const int32_t level = AnsiToInt(GetResultField(row, kRightsValueColumn, index));
    // The read bit is checked before a group is expanded, so a group without read access adds none
    // of its members.
    if (!(RightsValueForLevel(level) & kRightFolderRead)) continue;
    const std::string email = GetResultField(row, kRightsEmailColumn, index);
    if (!IsGroupReference(email)) {
      addresses.push_back(email);
      continue;
    }
    TAnsiStringList members;
    TGroupExpansion expansion;
    expansion.Group = email;
    expansion.List = &members;
    expansion.UseVisited = true;
    ExpandGroupMembers(expansion);
    // A member line may carry fields after its address.
    for (int32_t i = 0; i < members.GetCount(); ++i) addresses.push_back(GetToken(members.Get(i), 0, ';'));
  }
  return addresses;
}

// The rights list options: a group chat's members need only read it.
std::string RightsListOptions(const std::string& GroupSessionId, const std::string& Folder) {
  // The folder is opened only to learn its type. A rights list is still fetched when this fails,
  // just without the extra option.
  const std::string opened = GroupwareAPI().OpenFolder(GroupSessionId, Folder, 0);
  TGWSessionRef session;
  int32_t index = -1;
  if (opened.empty() || opened == GroupSessionId || !GetGroupSession(opened, session, index)) return std::string();
  const TGroupSession& folder = session->GroupSessions[static_cast<size_t>(index)];
  if (folder.GroupType != gtFolder) return std::string();
  // The type is compared before CloseGroup because folder refers to an entry in the session's
  // list, which may not outlast the closing.
  const bool chat = folder.FolderType == CalendarDefinition(kEventClassGroupChatKey);
  CloseGroup(opened);
  return chat ? kReadRightIsEnough : std::string();
}

}  // namespace

TMemberFilter::TMemberFilter(const std::string& Data)
    : Name(ParamValue("name", Data)), Email(ParamValue("email", Data)), Everywhere(ParamValue("everywhere", Data)) {
  // Text without any of the three parameters becomes one search text: "smith" gives Everywhere =
  // "smith", while "name=smith" fills Name only.
  if (!Data.empty() && Name.empty() && Email.empty() && Everywhere.empty()) Everywhere = Data;
}

// The fields combine with AND, but Everywhere is met by either the address or the name. A filter
// with three empty fields matches every member.
bool TFolderMemberInfo::FilterMatches(const TMemberFilter& Filter) const {
  if (!Filter.Name.empty() && !Contains(Name, Filter.Name)) return false;
  if (!Filter.Email.empty() && !Contains(Email, Filter.Email)) return false;
  if (!Filter.Everywhere.empty() && !Contains(Email, Filter.Everywhere) && !Contains(Name, Filter.Everywhere))
    return false;
  return true;
}

int32_t TFolderMemberInfo::Compare(const TFolderMemberInfo& A, const TFolderMemberInfo& B) {
  return CompareStrLocale(A.Name, B.Name, true);
}

TMemberCacheItem::TMemberCacheItem(const std::string& AFolder, TIntfRef<TMemberFilter> AFilter)
    : MemberList(new TMemberInfoList()), Filter(std::move(AFilter)), Folder(AFolder) {}

// The item owns the list, and the list frees its member records when it goes.
TMemberCacheItem::~TMemberCacheItem() { TRetainableObject::ReleaseAndNil(MemberList); }

void TMemberCacheItem::Sort() {
  if (MemberList->GetCount() == 0) return;
  MemberList->SortByMethod([](void* A, void* B) {
    return TFolderMemberInfo::Compare(*static_cast<TFolderMemberInfo*>(A), *static_cast<TFolderMemberInfo*>(B));
  });
}

TIntfRef<TMemberCacheItem> TMemberCache::QueryMemberList(const std::string& GroupSessionId, const std::string& Folder,
                                                         const TIntfRef<TMemberFilter>& AFilter) {
  // No filter lets every member through.
  const TIntfRef<TMemberFilter> Filter = AFilter ? AFilter : MakeRetained<TMemberFilter>(std::string());
  // A hit reads neither rights nor accounts again, so a change to them shows only after a query
  // with another folder or filter has replaced the item. GroupSessionId plays no part in the
  // comparison.
  if (FCacheItem && FCacheItem->Folder == Folder && FCacheItem->Filter->IsEqual(*Filter.Get())) return FCacheItem;

  TIntfRef<TMemberCacheItem> item = MakeRetained<TMemberCacheItem>(Folder, Filter);
  // The entry may be unset; the rights are then empty and so is the resulting list.
  const auto rightList = GWSessionEntries().GetFolderRightList;
  const std::string rights =
      rightList ? rightList(GroupSessionId, Folder, false, 0, RightsListOptions(GroupSessionId, Folder))
                : std::string();
  std::set<std::string> seen;
  for (const std::string& address : ReaderAddresses(rights)) {
    const std::string key = ExtractAddress(address, true);
    // An address can come both from its own row and through a group. The lower-case key lets only
    // the first one in, whatever its ASCII case.
    if (key.empty() || !seen.insert(LowerCaseAscii(key)).second) continue;
    TUserSetting account;
    // Addresses that belong to no account are left out.
    if (!GetAccountSetting(key, account)) continue;
    auto* info = new TFolderMemberInfo();
    info->Email = AccountPrimaryAddress(account);
    info->Name = CutAtSemicolon(account.Get(TUserSetting::Name));
    // A matching record passes to the list, which frees it later; a rejected one must be freed
    // here.
    if (info->FilterMatches(*Filter.Get()))
      item->MemberList->Add(info);
    else
      delete info;
  }
  item->Sort();
  // Stored only once filled and sorted, so an exception on the way leaves the former item in
  // place.
  FCacheItem = item;
  return item;
}

TMemberCache& SessionMemberCache(TGWSessionObject& Session) {
  if (!Session.MemberCache) Session.MemberCache = std::make_unique<TMemberCache>();
  // The cast is unchecked: Session.MemberCache must never hold an object of another class.
  return static_cast<TMemberCache&>(*Session.MemberCache);
}

}  // namespace gs
