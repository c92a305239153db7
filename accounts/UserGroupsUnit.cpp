/*
 * Expands member files into lists of members, answers membership questions and rewrites the files.
 * Searching and expanding share one recursion: ExpandGroupMembers runs a TExpansion over its own
 * copy of the state, and Run reads the file line by line, going back through ExpandGroupMembers
 * for nested groups and to CollectDomainAccounts when it lists a whole domain. An empty SearchFor
 * selects expansion, so the entry points that search must refuse an empty address first.
 * GetMemberOfGroups asks the reverse index and, when that declines, tests each group with
 * IsGroupMember. ChangeGroupMember uses the same choice of cache or disk as the readers and then
 * reports the file as changed.
 */
#include "accounts/UserGroupsUnit.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitListCache.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsIndex.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kUsersOnlyFilter = "U_Type = 0";
constexpr const char* kTypeFilter = "U_Type = ";
constexpr const char* kHierarchySeparator = "\\";
constexpr const char* kLineBreak = "\r\n";
// The symbols of an RFC 5322 atom besides letters and digits.
constexpr const char* kAtextSymbols = "!#$%&'*+-/=?^_`{|}~";
// A Groupware flag of a group account: the group is one member, itself.
constexpr uint8_t kGroupwareGroupAsMember = 4;
// The bit of a user's ExcludeFlags that keeps the account out of users-only walks, whatever
// exclude mask the caller gives.
constexpr uint8_t kExcludeFromUsersOnly = 1;

// Null means member files are read from and written to disk. Each use loads the pointer once and
// works with that copy, so a concurrent change cannot turn it null between the test and the call.
constinit std::atomic<TSmallFilesCache*> gGroupsCache{nullptr};

std::string Field(const std::string& line, size_t n) { return MemberLineField(line, n); }

// A byte-order mark at its start is no part of the first member.
std::string ReadMemberFile(const std::string& path) {
  // A file the cache cannot deliver reads as empty, which makes the group one without members
  // rather than an error.
  if (TSmallFilesCache* cache = gGroupsCache.load()) {
    std::string data;
    if (!cache->GetFile(path, data)) return std::string();
    StripUTF8BOM(data);
    return data;
  }
  return LoadFileToString(path, false, true, true);
}

bool LookupAccount(const std::string& address, TUserSetting& account) {
  return GetAccountSetting(address, account, true, nullptr, false, false);
}

// The ranges are ASCII only, so the bytes of UTF-8 letters fail the test, as do a space and a dot:
// Ann stays bare in Phrase, while J.Doe and Ann Lee are quoted.
bool IsAtext(const std::string& name) {
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !std::strchr(kAtextSymbols, c)) return false;
  }
  return true;
}

// The display name as a phrase: quoted (with " and \ escaped) unless it is
// one atom.
std::string Phrase(const std::string& name) {
  if (IsAtext(name)) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Replaces the fields of rest position by position with those of fields.
std::string MergeFields(const std::string& rest, const std::string& fields) {
  // Empty fields leave rest whole, but an empty position inside fields does overwrite: rest
  // "a;b;c" with fields "x;y" gives "x;y;c", and with ";y" it gives ";y;c".
  if (fields.empty()) return rest;
  if (rest.empty()) return fields;
  std::vector<std::string> merged = SplitText(rest, ';');
  const std::vector<std::string> given = SplitText(fields, ';');
  if (merged.size() < given.size()) merged.resize(given.size());
  for (size_t i = 0; i < given.size(); ++i) merged[i] = given[i];
  std::string text;
  for (size_t i = 0; i < merged.size(); ++i) text += (i ? ";" : "") + merged[i];
  return text;
}

// One step of an expansion or search, over the file of a single group. It works on the caller's
// struct by reference and changes its Flags and Visited, which is why ExpandGroupMembers passes in
// a copy.
class TExpansion {
public:
  explicit TExpansion(TGroupExpansion& x) : X(x) {}

  bool Run() {
    std::set<std::string> ownVisited;
    if (X.UseVisited) {
      // The set lives in the frame of the outermost Run. Nested steps receive the pointer and
      // finish before that frame ends, and the caller's own struct never gets to see it.
      if (!X.Visited) X.Visited = &ownVisited;
      // "a@x" and "[a@x]" are one group.
      const std::string key = LowerCaseAscii(X.IsFile ? X.Group : ExtractGroupName(X.Group));
      // A second visit returns false even when expanding. A group reached by two routes therefore
      // adds its members once, and a loop ends here.
      if (!X.Visited->insert(key).second) return false;
    }
    const bool search = !X.SearchFor.empty();
    const bool wildcard = search && X.SearchFor.find('*') != std::string::npos;
    Target = IsGroupReference(X.SearchFor) ? ExtractGroupName(X.SearchFor) : GetAddressDomain(X.SearchFor);
    // An expansion starts as a success, a search starts as not found.
    bool result = !search;

    TUserSetting account;
    const std::string file = X.IsFile ? X.Group : GetGroupMemberFile(X.Group, account, false);
    if (file.empty()) {
      // Nested passes an empty path with IsFile set when the account is unknown or has no member
      // file, so there is nothing to read.
      if (X.Group.empty()) return result;
      const std::string name = ExtractGroupName(X.Group);
      // Without a file and without "@" the text names a domain. The level is passed on unchanged,
      // so at level 0 the exclude mask and the inactive test of CollectDomainAccounts stay off.
      if (name.find('@') == std::string::npos) return DomainMembers(X.Group, X.Level, std::string());
      if ((X.Flags & kGroupSelfMember) && IsLocalDomain(GetAddressDomain(name))) {
        AddMember(X.Group);
        return true;
      }
      return result;
    }
    const TAliasAttribute kind = account.Get(TUserSetting::Attribute);
    // With IsFile set no account was looked up and its attribute says nothing; Nested has then set
    // kGroupTyped itself.
    if (!X.IsFile && (kind == aaGroup || kind == aaResource)) X.Flags |= kGroupTyped;

    const std::string ownName = LowerCaseAscii(ExtractGroupName(X.Group));
    for (const std::string& line : MemberFileLines(file)) {
      const std::string item = MemberLineItem(line);
      const bool reference = IsGroupReference(item);
      // Names are compared exactly and the group is not opened. ExtractGroupName leaves text
      // without brackets alone, so a search for "g@x" also finds the line "[g@x]". MatchedOut is
      // not written on this path.
      if (search && reference && ExtractGroupName(X.SearchFor) == ExtractGroupName(item)) {
        result = true;
      } else if (!reference || (X.Flags & kGroupPlainRefs)) {
        if (search) {
          // Only the item is lower-cased here, so SearchFor has to arrive in lower case, as
          // IsGroupMember and IsAddressInList provide it.
          result = wildcard ? WildcardMatch(item, X.SearchFor, true) : LowerCaseAscii(item) == X.SearchFor;
          if (result && X.MatchedOut) {
            *X.MatchedOut = MemberSuffix(line);
            break;
          }
        } else if (!Excluded(Field(line, 0))) {
          AddFormattedMember(line);
        }
      } else if (item.find('@') != std::string::npos) {
        const std::string name = ExtractGroupName(item);
        if (LowerCaseAscii(name) == ownName) continue;  // a group listing itself
        // A wildcard search does not descend into nested groups even with a Visited set; the
        // pattern is held against the group's name only.
        if (wildcard || !X.UseVisited) {
          result = WildcardMatch(name, X.SearchFor, true);
        } else {
          result = Nested(item, name, line);
        }
      } else {
        // These accounts lie one step below the file, and the higher level turns on the exclusion
        // tests for them.
        result = DomainMembers(item, X.Level + 1, line);
      }
      if (search && result) break;
    }
    return result;
  }

private:
  bool Nested(const std::string& item, const std::string& name, const std::string& line) {
    TUserSetting nested;
    const bool known = LookupAccount(name, nested);
    const TAliasAttribute kind = known ? nested.Get(TUserSetting::Attribute) : aaUser;
    if ((X.Flags & (kGroupSkipLists | kGroupListsAsMembers)) && known && kind == aaMailingList) {
      if (X.Flags & kGroupListsAsMembers) AddMember(name);
      // The list is not opened: a search goes on with the next line, an expansion counts the line
      // as done.
      return !X.SearchFor.empty() ? false : true;
    }
    // The copy gives the nested step its own Suffix, Level, Flags and ParentPath, while List,
    // Visited and MatchedOut are pointers and stay shared by the whole expansion.
    TGroupExpansion sub = X;
    sub.Suffix = MemberSuffix(line);
    sub.Level = X.Level + 1;
    sub.ParentPath = HierarchyPath(X.ParentPath, item);
    if (X.Flags & kGroupNestedFiles) {
      if (known && kind == aaGroup && (nested.Get(ListFields::GroupwareFlags) & kGroupwareGroupAsMember)) {
        AddMember(name);
        return X.SearchFor.empty();
      }
      // The record found above is reused, so the account is not looked up a second time.
      sub.Group = known ? GetGroupMemberFile(item, nested, true) : std::string();
      sub.IsFile = true;
      sub.Flags = X.Flags | kGroupTyped;
    } else {
      sub.Group = item;
      sub.IsFile = false;
      // Cleared so that a nested mailing list does not inherit the flag from a parent group; Run
      // sets it again when the nested account is a group or resource. The branch above must set it
      // by hand, because a bare path carries no account type.
      sub.Flags = X.Flags & ~kGroupTyped;
    }
    return ExpandGroupMembers(sub);
  }

  bool Excluded(const std::string& firstField) {
    // Members named directly by the starting group are at level 0 and are kept whatever their
    // flags. From level 1 on the mask applies, and an address without an account is not excluded.
    if (X.Level <= 0 || X.ExcludeMask == 0) return false;
    TUserSetting member;
    return LookupAccount(Trim(firstField), member) && (member.Get(UserFields::ExcludeFlags) & X.ExcludeMask) != 0;
  }

  // The outermost non-empty field wins. Under a line "[g@x];digest", the line "a@y;weekly" inside
  // g reports "digest"; if the outer line has no second field, it reports "weekly".
  std::string MemberSuffix(const std::string& line) const { return X.Suffix.empty() ? Field(line, 1) : X.Suffix; }

  static std::string HierarchyPath(const std::string& parent, const std::string& item) {
    if (item.find('@') == std::string::npos) return parent;
    // "[b@x]" reached through "[a@x]" gets the path "[a@x]\[b@x]".
    return parent.empty() ? item : parent + kHierarchySeparator + item;
  }

  void AddMember(const std::string& text) {
    if (!X.List) return;
    // Hierarchy wins when WithLevel is set too; the entry then carries its path and level 0.
    if (X.Hierarchy) {
      X.List->AddObject(text, TMemberInfo::CreateGroupHierarchy(X.ParentPath));
    } else if (X.WithLevel) {
      X.List->AddObject(text, TMemberInfo::CreateLevel(X.Level));
    } else {
      X.List->Add(text);
    }
  }

  bool FirstFieldOnly() const {
    // An inherited suffix forces the cut, since the member's own fields must give way to it.
    return ((X.Flags & kGroupFirstField) && (X.Flags & kGroupTyped)) || !X.Suffix.empty();
  }

  void AddFormattedMember(const std::string& line) {
    std::string text = line;
    if (FirstFieldOnly()) {
      text = Field(line, 0);
      // With the suffix "digest", the line "a@y;weekly;5" becomes "a@y;digest;".
      if (!X.Suffix.empty()) text += ";" + X.Suffix + ";";
    }
    if (X.Flags & kGroupBareAddress) text = ExtractAddress(text, true);
    AddMember(text);
  }

  bool DomainMembers(const std::string& reference, int32_t level, const std::string& line) {
    const std::string name = ExtractGroupName(reference);
    // A search enumerates no accounts: an address counts as a member by its domain alone, whether
    // or not such an account exists.
    if (!X.SearchFor.empty()) return name == Target;
    const std::string suffix = FirstFieldOnly() ? X.Suffix : Field(line, 1);
    return CollectDomainAccounts(name, X.List, 0, suffix, X.UsersOnly, X.Flags, X.ExcludeMask, level, X.WithLevel);
  }

  TGroupExpansion& X;
  std::string Target;
};

// Every group or list of the type holding the address, each group expanded.
std::vector<TGroupHit> ExpandMemberOfGroups(const std::string& address, TAliasAttribute type, bool useVisited) {
  std::vector<std::string> walks;
  const bool cacheOn = AccountListCache() && !DomainSettings().DisableAccountCaches;
  // Without the account cache, a database can serve all domains in one enumeration, requested by
  // an empty walk; otherwise each domain is walked by itself.
  if (DomainsInDatabase() && !cacheOn) {
    walks.emplace_back();
  } else {
    for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) walks.push_back(DomainByIndex(i));
  }
  std::vector<TGroupHit> hits;
  for (const std::string& walk : walks) {
    TAccountEnumeration e;
    if (OpenAccountEnumeration(walk, e, kTypeFilter + std::to_string(type), 0, false, 0, true)) {
      while (!NextAccountRecord(e)) {
        const TUserSetting& account = e.Account;
        if (account.Get(TUserSetting::Attribute) != type) continue;
        // The empty walk spans domains, so the domain has to come from the record found.
        const std::string domain = walk.empty() ? LowerCaseAscii(e.Search.Domain) : walk;
        TGroupHit hit{CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain, std::string(),
                      account.Get(TUserSetting::Alias), domain};
        if (!IsGroupMember(address, hit.Group, useVisited, &hit.Matched)) continue;
        if (type == aaMailingList && account.Get(ListFields::SendAllLists) != alListFile) continue;
        hits.push_back(std::move(hit));
      }
    }
    CloseAccountEnumeration(e);
  }
  return hits;
}

}  // namespace

// Skips n semicolons: for "a@x;digest;5" and n = 1, start moves to 4 and the next ";" is at 10,
// giving "digest". A line with too few fields gives an empty string.
std::string MemberLineField(const std::string& line, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    start = line.find(';', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  // Without a further ";" the count becomes npos minus start, which substr clips to the end of the
  // line.
  return line.substr(start, line.find(';', start) - start);
}

std::vector<std::string> MemberFileLines(const std::string& path) {
  std::vector<std::string> lines;
  for (const std::string& raw : SplitText(ReadMemberFile(path), '\n')) {
    // Splitting at LF leaves the CR of a CR LF ending on the line. It must be trimmed off before
    // the test below, which would otherwise drop the line.
    std::string line = Trim(StripComments(Trim(raw), 0));
    // A NUL or a lone CR inside names no address, and handed on as a member
    // it would end a stored line or a header early.
    if (!line.empty() && !HoldsLineBreakOrNul(line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::string MemberLineItem(const std::string& line) {
  std::string item = Trim(MemberLineField(line, 0));
  if (item.find('<') != std::string::npos) item = ExtractAddress(item, true);
  return item;
}

bool GroupFilesThroughCache() { return gGroupsCache.load() != nullptr; }

bool IsGroupReference(const std::string& text) { return !text.empty() && text.front() == '[' && text.back() == ']'; }

// "[a@x]" gives "a@x" and text without "[" comes back unchanged, so callers may pass either form.
// A "[" without a "]" after it gives an empty name.
std::string ExtractGroupName(const std::string& text) {
  const size_t open = text.find('[');
  if (open == std::string::npos) return text;
  const size_t close = text.find(']');
  if (close == std::string::npos || close < open) return {};
  return text.substr(open + 1, close - open - 1);
}

// The capacity limits the whole text, brackets included.
std::string MakeGroupReference(const std::string& name) { return ("[" + name + "]").substr(0, kShortStringCapacity); }

bool IsAccountGroupRef(const TUserSetting& account, const std::string& domain, const std::string& reference) {
  return "[" + CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain + "]" == reference;
}

std::string GetGroupMemberFile(const std::string& group, TUserSetting& account, bool settingGiven) {
  try {
    // With settingGiven the group text is not looked at; account alone decides the file.
    if (!settingGiven) {
      const std::string address = IsGroupReference(group) ? ExtractGroupName(group) : group;
      if (address.empty() || !LookupAccount(address, account)) return {};
    }
    std::string field;
    switch (account.Get(TUserSetting::Attribute)) {
      case aaMailingList:
      case aaListServer:
        // A list has a member file only while its members are set to come from one; with another
        // setting field stays empty.
        if (account.Get(ListFields::SendAllLists) == alListFile) field = account.Get(ListFields::MailingListFile);
        break;
      case aaGroup:
        field = account.Get(ListFields::MailingListFile);
        break;
      case aaResource:
        field = account.Get(ResourceFields::ResourceOrganizersFile);
        break;
      default:
        break;
    }
    // A name inside the configuration folder only: a file elsewhere must
    // not grant membership.
    return ConfinedConfigFilePath(CutAtSemicolon(field));
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    return {};
  }
}

// An exception ends only the step it occurs in: that step returns false, an enclosing expansion
// continues from there, and members already added stay in the list.
bool ExpandGroupMembers(TGroupExpansion x) {
  try {
    return TExpansion(x).Run();
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
    return false;
  }
}

bool IsGroupMember(const std::string& address, const std::string& group, bool useVisited, std::string* matchedOut) {
  TGroupExpansion x;
  x.Group = group;
  x.SearchFor = AddressInAccountDomain(LowerCaseAscii(ExtractAddress(address, true)));
  // An empty SearchFor would switch to expansion, whose result starts as true, and the address
  // would pass for a member.
  if (x.SearchFor.empty()) return false;
  x.UseVisited = useVisited;
  x.MatchedOut = matchedOut;
  x.UsersOnly = true;
  return ExpandGroupMembers(x);
}

std::string GetMemberOfGroups(const std::string& address, bool listsNotGroups, bool joined, TAnsiStrings* aliasesOut,
                              TAnsiStrings* domainsOut, bool useVisited) {
  const TAliasAttribute type = listsNotGroups ? aaMailingList : aaGroup;
  std::vector<TGroupHit> hits;
  if (!IndexedMemberOfGroups(address, type, useVisited, hits)) hits = ExpandMemberOfGroups(address, type, useVisited);
  std::string result;
  for (const TGroupHit& hit : hits) {
    result += hit.Group + ";" + hit.Matched;
    if (!joined) result += kLineBreak;
    if (aliasesOut && domainsOut) {
      aliasesOut->Add(hit.Alias);
      domainsOut->Add(hit.Domain);
    }
  }
  return result;
}

// Returns true whatever the walk finds, including when a domain cannot be opened; the accounts
// themselves are delivered only through list.
bool CollectDomainAccounts(const std::string& domain, TAnsiStrings* list, int32_t mode, const std::string& suffix,
                           bool usersOnly, uint32_t flags, uint8_t excludeMask, int32_t level, bool withLevel) {
  std::vector<std::string> domains;
  if (mode == 0) {
    domains.push_back(domain);
  } else {
    for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) domains.push_back(DomainByIndex(i));
  }
  for (const std::string& d : domains) {
    TAccountEnumeration e;
    if (OpenAccountEnumeration(d, e, usersOnly ? kUsersOnlyFilter : "", 0, false, 0, true)) {
      while (!NextAccountRecord(e)) {
        const TUserSetting& a = e.Account;
        const bool user = a.Get(TUserSetting::Attribute) == aaUser;
        const TUserState state = user ? a.Get(UserFields::AccountDisabled) : usNone;
        const uint8_t exclude = user ? a.Get(UserFields::ExcludeFlags) : 0;
        // The store's filter covers the account type only, so the exclusion bit and the state are
        // tested here. Of the states other than usNone, only usDisabledPickup is let through.
        if (usersOnly && (!user || (exclude & kExcludeFromUsersOnly) || (state != usNone && state != usDisabledPickup)))
          continue;
        std::string entry = CutAtSemicolon(a.Get(TUserSetting::Alias)) + "@" + d;
        if (user) {
          const std::string name = Trim(CutAtSemicolon(a.Get(TUserSetting::Name)));
          if (!name.empty()) entry = Phrase(name) + " <" + entry + ">";
        }
        // The administrator walks keep only users who are administrators.
        if (mode == 2 && (!user || a.Get(UserFields::DomainAdminType) != 1)) continue;
        if (mode == 3 && (!user || !a.Get(UserFields::Admin))) continue;
        if (level > 0 && excludeMask != 0 && (exclude & excludeMask) != 0) continue;
        // This matters only to walks without usersOnly, whose test above has already dropped both
        // states.
        if (user && level > 0 && (flags & kGroupSkipInactive) && (state == usDisabledReceive || state == usTarpit))
          continue;
        if (!suffix.empty()) entry += ";" + suffix;
        if (flags & kGroupBareAddress) entry = ExtractAddress(entry, true);
        if (list) {
          if (withLevel) {
            list->AddObject(entry, TMemberInfo::CreateLevel(level));
          } else {
            list->Add(entry);
          }
        }
      }
    }
    CloseAccountEnumeration(e);
  }
  return true;
}

bool IsInMemberList(const std::string& members, TAnsiStrings* list, const std::string& searchFor, bool usersOnly,
                    uint32_t flags, bool hierarchy, uint8_t excludeMask) {
  const bool search = !searchFor.empty();
  bool result = false;
  for (const std::string& raw : SplitText(members, ';')) {
    std::string item = Trim(raw);
    if (item.empty()) continue;
    // A bare "x.org" becomes "[x.org]" and is treated as a domain reference.
    if (!(flags & kGroupNoBareNames) && !IsGroupReference(item) && item.find('@') == std::string::npos)
      item = "[" + item + "]";
    if (IsGroupReference(item)) {
      // Each item starts with a Visited set of its own, so when expanding, two items leading to
      // the same group list its members twice.
      TGroupExpansion x;
      x.Group = item;
      x.List = list;
      x.SearchFor = searchFor;
      x.UseVisited = true;
      x.Flags = flags;
      x.UsersOnly = usersOnly;
      x.Hierarchy = hierarchy;
      x.ExcludeMask = excludeMask;
      // The call stands left of the || so that it runs for each reference. The other way round,
      // the first successful expansion would keep all later groups out of the list.
      result = ExpandGroupMembers(x) || result;
    } else if (search) {
      result = item == searchFor || result;
    } else if (list) {
      list->Add(item);
    }
    if (search && result) break;
  }
  return result;
}

bool IsAddressInList(const std::string& address, const std::string& members) {
  const std::string wanted = LowerCaseAscii(ExtractAddress(address, true));
  if (wanted.empty()) return false;
  // Plain items are compared exactly, so both sides are lower-cased first.
  return IsInMemberList(LowerCaseAscii(members), nullptr, wanted, true, 0);
}

bool ChangeGroupMember(const std::string& pattern, const std::string& group, bool remove,
                       const std::string& newMember, const std::string& newFields) {
  // Each member is one line: a break inside would write members of its own.
  if (HoldsLineBreakOrNul(pattern) || HoldsLineBreakOrNul(newMember) || HoldsLineBreakOrNul(newFields)) return false;
  TUserSetting account;
  const std::string file = GetGroupMemberFile(group, account, false);
  if (file.empty()) return false;
  std::vector<std::string> lines;
  // The lines are taken raw rather than through MemberFileLines, so comments and blank lines are
  // still there when the file is written back.
  for (std::string line : SplitText(ReadMemberFile(file), '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // The empty piece after the final line break is dropped; kept, it would add a blank line with
  // each rewrite.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  const bool renameAll = newMember.find('*') != std::string::npos;
  bool result = false, matched = false;
  // Walking from the end means that erasing a line does not move those still to be visited.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string& line = lines[i];
    // name and rest are copies, needed because the code below erases or overwrites the element
    // that line refers to.
    std::string name = Trim(Field(line, 0));
    const size_t semi = line.find(';');
    const std::string rest = semi == std::string::npos ? std::string() : Trim(line.substr(semi + 1));
    const bool reference = name.find('[') != std::string::npos;
    // The pattern is matched against the name without brackets, which are put back when the line
    // is rebuilt.
    if (reference) name = ExtractGroupName(name);
    if (!WildcardMatch(name, pattern, false)) continue;
    matched = true;
    result = true;
    if (remove) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      std::string member = newMember.empty() ? name : newMember;
      if (renameAll) {
        const size_t at = newMember.find('@');
        member = GetAddressLocalPart(name) + "@" + (at == std::string::npos ? std::string() : newMember.substr(at + 1));
      }
      lines[i] = (reference ? "[" + member + "]" : member) + ";" + MergeFields(rest, newFields);
    }
    // Unless newMember holds a "*", the walk stops at the match nearest the end of the file, so at
    // most one line changes.
    if (!renameAll) break;
  }
  // Only a call without newMember can add a line. A rename that matches nothing adds none and
  // returns false.
  if (!remove && !matched && newMember.empty()) {
    lines.push_back(pattern + ";" + newFields);
    result = true;
  }
  std::string text;
  for (const std::string& line : lines) text += line + kLineBreak;
  bool saved = false;
  if (TSmallFilesCache* cache = gGroupsCache.load()) {
    saved = cache->AddFile(file, text);
  } else {
    saved = SaveStringToFile(text, file, false, false, true, true);
  }
  // Called even when saving failed; the cost is only another read of the file.
  GroupMemberFileChanged(file);
  // Tells other processes to drop their cached copy of this file, when the setting asks for it.
  if (ServerSettings().CrossProcessInvalidation >= 1) TSmallFilesCache::RemoteInvalidate(stPOP3, file);
  // True needs both a line changed or added and a completed write.
  return saved && result;
}

void SetGroupsSmallFilesCache(TSmallFilesCache* cache) { gGroupsCache.store(cache); }

}  // namespace gs
