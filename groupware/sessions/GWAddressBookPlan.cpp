/*
 * Builds the in-memory plan of who belongs in one owner's address book. CollectSyncMembers reads
 * the owner's flags into the run, then adds local accounts, remote cards and member groups through
 * AddSyncMember, which files them by folder path. That order matters: the first entry of a key in
 * a folder stays, and the remote step records the group references that AddMemberGroup later
 * skips. ResolveHABFolders comes last because it replaces the folder keys with display paths.
 * Remote text is split and its paths checked before anything reaches the plan, and a failed query
 * falls back to the cached answer.
 */
#include "groupware/sessions/GWAddressBookPlan.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "groupware/records/PersonNames.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitLog.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

// Indexed by the entry's Attr in GALPlanText, so the order must follow the numeric attribute
// values; a number past the end is logged as "?".
constexpr const char* kAttrNames[] = {"aaUser",    "aaMailingList", "aaExecutable", "aaNotification", "aaStaticRoute",
                                      "aaCatalog", "aaListServer",  "aaGroup",      "aaResource"};
// Indexed by the resource's ResourceType: 0 gives "Room", 2 gives "Car", and CollectSyncMembers
// turns 3 or more into an empty category.
constexpr const char* kResourceCategories[] = {"Room", "Equipment", "Car"};
constexpr uint32_t kPlanMemberOptions = kGroupSkipInactive;
// Used in place of kPlanMemberOptions when the owner has kGALListsNotExpandedFlag set.
constexpr uint32_t kPlanNoListsOptions = kGroupSkipInactive | kGroupSkipLists;

// Position of Needle in Text from From on, ASCII case ignored; npos when none.
size_t FindNoCase(std::string_view Text, std::string_view Needle, size_t From) {
  // An empty needle counts as not found here, unlike std::string_view::find, which would return a
  // position.
  if (Needle.empty() || Text.size() < Needle.size()) return std::string_view::npos;
  for (size_t i = From; i + Needle.size() <= Text.size(); ++i) {
    size_t j = 0;
    while (j < Needle.size() && LowerAscii(Text[i + j]) == LowerAscii(Needle[j])) ++j;
    if (j == Needle.size()) return i;
  }
  return std::string_view::npos;
}

bool HasControlBytes(std::string_view Text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every UTF-8
  // name would count as having control bytes.
  return std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The mailbox of a member line's first field, lower case.
std::string MemberAddress(const std::string& Line) {
  // With no semicolon, find gives npos and substr takes the whole line as the address.
  const size_t semicolon = Line.find(';');
  return LowerCaseAscii(ExtractAddress(Trim(Line.substr(0, semicolon)), true));
}

// The size test requires something between the brackets, so "[]" is no reference.
bool IsReference(const std::string& Text) { return Text.size() > 2 && Text.front() == '[' && Text.back() == ']'; }

}  // namespace

// Folds ASCII letters on both sides, so "Sales" and "sales" are one key in the plan and in a
// folder; the spelling inserted first stays as the stored key. A prefix sorts before longer text,
// which puts a parent path ahead of its sub-folders.
bool TCaseInsensitiveLess::operator()(const std::string& A, const std::string& B) const {
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

// The entry stays owned by Entries; the pointer is valid until that entry is erased or the folder
// item destroyed.
TGroupUserSync* TFolderHashItem::Find(const std::string& Key) const {
  const auto it = Entries.find(Key);
  return it == Entries.end() ? nullptr : it->second.get();
}

bool RemoteGALPathValid(std::string_view Path, std::string& Normalized) {
  Normalized.clear();
  size_t parts = 0;
  size_t start = 0;
  // The test is <= so that an empty path, or the empty part after a trailing separator, is still
  // looked at and refused. "a/b" passes and becomes "a\b"; "a/b/" fails on its third, empty part.
  while (start <= Path.size()) {
    size_t end = Path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = Path.size();
    const std::string_view part = Path.substr(start, end - start);
    // The depth counter is raised last, after the other tests have passed, so the 16th part is
    // still accepted and the 17th refuses the whole path.
    if (part.empty() || part.size() > kRemoteGALMaxPathPart || HasControlBytes(part) || part == "." || part == ".." ||
        ++parts > kRemoteGALMaxPathDepth) {
      Normalized.clear();
      return false;
    }
    if (!Normalized.empty()) Normalized += '\\';
    Normalized.append(part);
    start = end + 1;
  }
  return true;
}

std::vector<TRemoteGALCard> ParseRemoteGALText(std::string_view Text, bool Hierarchy) {
  static constexpr std::string_view kBegin = "BEGIN:VCARD";
  static constexpr std::string_view kEnd = "END:VCARD";
  const std::string_view delimiter = kRemoteGALBlockDelimiter;
  std::vector<TRemoteGALCard> cards;
  size_t blocks = 0;
  size_t start = 0;
  // After the last block, start lies beyond the text by the delimiter's length, which ends the
  // loop. The card limit is tested here and in the inner loop because one block can hold many
  // cards.
  while (start <= Text.size() && blocks < kRemoteGALMaxBlocks && cards.size() < kRemoteGALMaxCards) {
    size_t next = Text.find(delimiter, start);
    if (next == std::string_view::npos) next = Text.size();
    const std::string_view block = Text.substr(start, next - start);
    start = next + delimiter.size();
    ++blocks;
    const size_t begin = FindNoCase(block, kBegin, 0);
    if (begin == std::string_view::npos) continue;
    std::string path;
    if (Hierarchy) {
      // Whatever stands before the first BEGIN:VCARD in a block is its folder path. A refused path
      // does not drop the cards; they go to the root folder.
      const std::string head = Trim(block.substr(0, begin));
      if (!head.empty() && !RemoteGALPathValid(head, path)) path.clear();
    }
    size_t pos = begin;
    while (pos < block.size() && cards.size() < kRemoteGALMaxCards) {
      const size_t end = FindNoCase(block, kEnd, pos);
      // Each slice runs through the next END:VCARD, matched in either case. Without one it takes
      // the rest of the block, so the loop always advances; AddRemoteGALMembers drops slices that
      // SetVersit refuses.
      const size_t stop = end == std::string_view::npos ? block.size() : end + kEnd.size();
      std::string card = Trim(block.substr(pos, stop - pos));
      if (!card.empty()) cards.push_back({path, std::move(card)});
      pos = stop;
    }
  }
  return cards;
}

TFolderHashItem& PlanFolder(TAddressBookRun& Run, const std::string& Path) {
  // operator[] leaves a null pointer for a new path, so the item must be made at once: other code
  // follows the plan's pointers without a null test.
  std::unique_ptr<TFolderHashItem>& item = Run.Plan[Path];
  if (!item) item = std::make_unique<TFolderHashItem>();
  return *item;
}

// The folder is made even if the key turns out to be taken. A local entry gets its name and
// attribute from the account; a remote one skips that lookup and is left for the caller to fill
// through the returned pointer, which the folder owns.
TGroupUserSync* AddSyncMember(TAddressBookRun& Run, const std::string& Key, const std::string& Path, bool Group,
                              bool Remote) {
  TFolderHashItem& folder = PlanFolder(Run, Path);
  const std::string key = LowerCaseAscii(Key);
  if (folder.Find(key)) return nullptr;
  auto entry = std::make_unique<TGroupUserSync>();
  // For a group the key keeps its brackets while Email holds the bare name: "[staff]" is stored
  // under "[staff]" with Email "staff".
  entry->Email = Group ? ExtractGroupName(key) : key;
  entry->Group = Group;
  entry->Remote = Remote;
  entry->Attr = Group ? aaGroup : aaUser;
  if (!Remote) {
    TUserSetting account;
    if (GetAccountSetting(entry->Email, account)) {
      entry->Name = account.Get(TUserSetting::Name);
      entry->Attr = account.Get(TUserSetting::Attribute);
      std::string last, first;
      SplitAccountName(account, last, first);
      // Name parts are cut at 255 bytes, here and for remote cards.
      entry->sn = last.substr(0, 255);
      entry->given = first.substr(0, 255);
    }
  }
  TGroupUserSync* result = entry.get();
  folder.Entries.emplace(key, std::move(entry));
  return result;
}

// Relies on AddRemoteGALMembers having run first, since that fills RemoteGroups. Member groups go
// to the root folder.
void AddMemberGroup(TAddressBookRun& Run, const std::string& Reference) {
  if (std::find(Run.RemoteGroups.begin(), Run.RemoteGroups.end(), Reference) != Run.RemoteGroups.end()) return;
  AddSyncMember(Run, Reference, std::string(), true, false);
}

std::string RemoteGALCachePath(const std::string& Owner) {
  const std::string relative = MakeMailboxPath(Owner, true);
  if (relative.empty()) return std::string();
  const std::string folder = FullMailboxPath(relative);
  return folder.empty() ? std::string() : folder + kRemoteGALCacheFile;
}

void AddRemoteGALMembers(TAddressBookRun& Run) {
  std::string text;
  const TGWDirectoryCalls& directory = GWDirectoryCalls();
  // A missing callback counts as no answer, just like a failed query, and leads to the cache.
  const bool answered = directory.QueryRemoteGALMembers && directory.QueryRemoteGALMembers(Run.Owner, text);
  const std::string cache = RemoteGALCachePath(Run.Owner);
  if (answered) {
    if (!cache.empty()) {
      // An empty answer is still an answer: it means no remote members, so the cache is deleted,
      // or a later failed query would bring the old members back.
      if (text.empty()) {
        DeleteFileUtf8(cache, false);
      } else {
        ForceDirectory(cache.substr(0, cache.rfind('/') + 1), false);
        SaveStringToFile(text, cache, true, false, false, true);
      }
    }
  } else {
    // Members removed remotely stay until the next answer.
    text = cache.empty() ? std::string() : LoadFileToString(cache, false, false, false);
    WriteLogFmt(ltCalendar, kLogSystemSource, "GAL sync of %s: remote members from the cache (%d bytes)",
                {Run.Owner, static_cast<int32_t>(text.size())}, 2, 0);
  }
  if (text.empty()) return;
  for (const TRemoteGALCard& item : ParseRemoteGALText(text, Run.Hierarchy)) {
    TvCard card;
    if (!card.SetVersit(item.Text)) continue;
    if (card.Kind == vkGroup) {
      // Group cards make no entry; their UID is kept in brackets, the form AddMemberGroup compares
      // against.
      if (!card.UID.empty() && !HasControlBytes(card.UID)) Run.RemoteGroups.push_back("[" + card.UID + "]");
      continue;
    }
    if (card.Email.empty()) continue;
    const std::string& email = card.Email.front().Email;
    // The address only keys the entry; one that could not be an address
    // is left out.
    if (email.empty() || email.size() > 255 || HasControlBytes(email) || email.find('@') == std::string::npos)
      continue;
    TGroupUserSync* entry = AddSyncMember(Run, email, item.Path, false, true);
    // The folder already has this address, for instance as a local member, and that entry is left
    // untouched.
    if (!entry) continue;
    entry->Name = card.FN;
    entry->sn = card.Name.FamilyName.substr(0, 255);
    entry->given = card.Name.GivenName.substr(0, 255);
    entry->vCard = item.Text;
  }
}

void CollectSyncMembers(TAddressBookRun& Run) {
  TUserSetting owner;
  const bool found = GetAccountSetting(Run.Owner, owner);
  Run.IsResource = found && owner.Get(TUserSetting::Attribute) == aaResource;
  // An unknown owner is treated as having no flags: no hierarchy, and lists expanded.
  const uint8_t flags = found ? owner.Get(ListFields::GroupwareFlags) : 0;
  Run.Hierarchy = (flags & kGALHierarchyFlag) != 0;
  if (Run.IsResource) {
    if (!owner.Get(ResourceFields::ResourceUnavailable))
      AddSyncMember(Run, Run.Owner, std::string(), false, false);
    const uint8_t type = owner.Get(ResourceFields::ResourceType);
    Run.Category = type < std::size(kResourceCategories) ? kResourceCategories[type] : std::string();
    ResolveHABFolders(Run);
    return;
  }
  const std::string reference = "[" + Run.Owner + "]";
  // The group's own entry belongs to flat books; hierarchical ones show groups as folders and get
  // no group entries.
  if (!Run.Hierarchy) AddSyncMember(Run, reference, std::string(), true, false);

  TAnsiStringList members;
  IsInMemberList(reference, &members, std::string(), true,
                 (flags & kGALListsNotExpandedFlag) ? kPlanNoListsOptions : kPlanMemberOptions, Run.Hierarchy,
                 kExcludeFromGAL);
  for (int32_t i = 0; i < members.Count(); ++i) {
    const std::string address = MemberAddress(members[i]);
    if (address.empty() || !IsLocalDomain(GetAddressDomain(address))) continue;
    // Val gives the member's folder path; an entry without a TMemberInfo goes to the root. The
    // pointer refers to an object attached to the list, so the list is cleared after the loop.
    const auto* info = dynamic_cast<const TMemberInfo*>(members.Objects(i));
    AddSyncMember(Run, address, info ? info->Val : std::string(), false, false);
  }
  members.ClearAndFree();

  AddRemoteGALMembers(Run);

  if (!Run.Hierarchy) {
    TAnsiStringList groups;
    IsInMemberList(reference, &groups, std::string(), true, kGroupPlainRefs);
    for (int32_t i = 0; i < groups.Count(); ++i) {
      const std::string item = Trim(groups[i].substr(0, groups[i].find(';')));
      if (!IsReference(item)) continue;
      const std::string name = ExtractGroupName(item);
      if (name.find('@') != std::string::npos && IsLocalDomain(GetAddressDomain(name))) AddMemberGroup(Run, item);
    }
    groups.ClearAndFree();
  }
  ResolveHABFolders(Run);
}

std::string HABDisplayPath(const std::string& Path) {
  std::string result;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('\\', start);
    if (end == std::string::npos) end = Path.size();
    std::string part = Path.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so the root path "" stays empty.
    if (part.empty()) continue;
    if (IsReference(part)) {
      const std::string name = ExtractGroupName(part);
      TUserSetting account;
      if (name.find('@') != std::string::npos && GetAccountSetting(name, account)) {
        // A part without a known account or display name keeps its reference text.
        const std::string display = AccountHABName(account);
        if (!display.empty()) part = display;
      }
    }
    if (!result.empty()) result += '\\';
    result += part;
  }
  return result;
}

void ResolveHABFolders(TAddressBookRun& Run) {
  TAddressBookPlan resolved;
  for (auto& [path, item] : Run.Plan) resolved[HABDisplayPath(path)] = std::move(item);
  std::vector<std::string> keys;
  for (const auto& entry : resolved) keys.push_back(entry.first);
  for (const std::string& key : keys) {
    // Adds missing parents: for "A\B\C" the cuts give "A" and "A\B". SyncAddressBooks thus finds
    // an item for each level and, by the map's order, creates parents first.
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      std::unique_ptr<TFolderHashItem>& parent = resolved[key.substr(0, at)];
      if (!parent) parent = std::make_unique<TFolderHashItem>();
    }
  }
  Run.Plan = std::move(resolved);
}

std::string GALPlanText(const TAddressBookRun& Run) {
  std::string text = FormatAnsi(kGALPlanLog, {Run.Owner});
  for (const auto& [path, item] : Run.Plan) {
    text += "folder=" + path + "\r\n";
    for (const auto& [key, e] : item->Entries) {
      text += e->Email + ";" + e->Name + ";" + e->sn + ";" + e->given + ";" + e->ID + ";" + key;
      if (e->Remote) text += " (remote)";
      if (e->Group) text += " (group)";
      if (e->Marked) text += " (marked)";
      text += std::string(" (") + (e->Attr < std::size(kAttrNames) ? kAttrNames[e->Attr] : "?") + ")\r\n";
    }
  }
  return text;
}

}  // namespace gs
