/*
 * Reads and rewrites the small text files kept beside the domains' settings and applies their
 * rules. Pure text functions parse and build the contents; the functions above them find the file,
 * load it, and save subdomains.dat and the rosters through SaveListFile, which also drops cached
 * copies. NormalizeDomainName chains the lookups: an address literal is first matched against
 * bind.dat or the machine's own addresses, then the rules of subdomains.dat are tried. The rest
 * checks disk quotas, sets up the first domain and moves an account's file paths to another
 * domain.
 */
#include "accounts/DomainUnitFiles.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitStore.h"
#include "net/IPHelper.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr const char* kLineBreak = "\r\n";
// bind.dat counts by its first line only; this much of the file covers it.
constexpr size_t kBindFileHead = 4096;

std::string ConfigFolder() { return FolderWithDelimiter(ConfigPath()); }
std::string DomainFolder(const std::string& domain) { return ConfigFolder() + domain + "/"; }
std::string SubdomainsFileName() { return ConfigFolder() + kSubdomainsFile; }

// The text's lines split at line feeds; nothing follows a final one.
std::vector<std::string> TextLines(const std::string& text) {
  // Only the line feed is cut off: "a\r\nb" gives "a\r" and "b", so callers trim or drop the
  // carriage return themselves.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether a file of that name is there, readable or not.
bool EntryExists(const std::string& fileName) { return FileGetAttrUtf8(fileName, true) != -1; }

// Saves a list file (deleted when the text is empty: a file that is already
// gone counts as saved) and tells the other cluster nodes.
bool SaveListFile(const std::string& text, const std::string& fileName) {
  const bool saved = text.empty() && !EntryExists(fileName) ? true
                                                            : SaveStringToFile(text, fileName, true, false, true, true);
  // Both notices go out whatever the save returned, so no reader keeps a copy from before the
  // attempt.
  if (TSmallFilesCache* cache = DomainSmallFilesCache()) cache->Invalidate(fileName);
  if (ServerSettings().CrossProcessInvalidation >= 1) DomainCalls().RemoteInvalidate(fileName);
  return saved;
}

// subdomains.dat's text, through the domain cache when there is one (which
// may know the file to be missing); False when it is missing or unreadable.
bool LoadSubdomainsText(std::string& text) {
  const std::string fileName = SubdomainsFileName();
  // The cache's answer is final: when it reports the file missing, the disk is not tried.
  if (TSmallFilesCache* cache = DomainSmallFilesCache()) return cache->GetFile(fileName, text, true, nullptr);
  bool failed = true;
  text = LoadFileToString(fileName, false, true, false, &failed);
  return !failed;
}

// Rewrites a path that lies under the old domain's folder; with moveFiles the
// file named by its first ";" field follows.
struct TPathRebase {
  // The names are held by reference, so the strings must outlive this object.
  const std::string& OldDomain;
  const std::string& NewDomain;
  bool MoveFiles;

  bool Apply(std::string& value) const {
    // The size test makes sure a character follows the old name, and that character must be a
    // slash. With a.com moving to b.com, "a.com/x" becomes "b.com/x", while "a.community/x" is
    // left alone. The comparison is case-sensitive.
    if (value.size() <= OldDomain.size() || value.compare(0, OldDomain.size(), OldDomain) != 0) return false;
    const char delimiter = value[OldDomain.size()];
    if (delimiter != '\\' && delimiter != '/') return false;
    const std::string rebased = NewDomain + value.substr(OldDomain.size());
    if (MoveFiles) {
      // Only files inside the configuration folder follow.
      const std::string from = ConfinedConfigFilePath(CutAtSemicolon(value));
      const std::string to = ConfinedConfigFilePath(CutAtSemicolon(rebased));
      // An empty result for either path means no file is moved; the value itself is still
      // rewritten below.
      if (!from.empty() && !to.empty()) {
        ForceDirectory(ParentDirectory(to), true);
        MoveFileUtf8(from, to, true);
      }
    }
    value = rebased;
    return true;
  }

  // O and C are deduced from the field passed in, so one body serves string fields of different
  // shapes. The record is written only when the path changed.
  template <size_t O, size_t C>
  bool Field(TUserSetting& user, TShortStringField<TUserSetting, O, C> field) const {
    std::string value = user.Get(field);
    if (!Apply(value)) return false;
    user.Set(field, value);
    return true;
  }

  // A field of two paths, "first;second", each rebased on its own.
  template <size_t O, size_t C>
  bool PairField(TUserSetting& user, TShortStringField<TUserSetting, O, C> field) const {
    const std::string value = user.Get(field);
    const size_t semicolon = value.find(';');
    // Without a semicolon the count is npos and the whole value becomes the first path.
    std::string first = value.substr(0, semicolon);
    std::string second = semicolon == std::string::npos ? std::string() : value.substr(semicolon + 1);
    // Two separate statements, so the second path is rebased even when the first one already
    // changed.
    const bool firstChanged = Apply(first);
    const bool secondChanged = Apply(second);
    if (!firstChanged && !secondChanged) return false;
    // The semicolon is written back in every case, so a lone path that changed ends with one.
    user.Set(field, first + ";" + second);
    return true;
  }
};

}  // namespace

// ---- text forms -----------------------------------------------------------------------

std::vector<TSubdomainsEntry> ParseSubdomainsDat(const std::string& text) {
  std::vector<TSubdomainsEntry> entries;
  for (const std::string& line : TextLines(text)) {
    // The first "=" splits the line, so "a=b=c" gives "a" and "b=c". Blank and comment lines
    // become entries too; nothing is filtered here, unlike in FindSubdomainRule.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      entries.push_back({Trim(line), std::string()});
    } else {
      entries.push_back({Trim(std::string_view(line).substr(0, equals)), Trim(std::string_view(line).substr(equals + 1))});
    }
  }
  return entries;
}

bool FindSubdomainRule(const std::string& text, const std::string& name, std::string& target) {
  // The first matching line wins, so a narrow rule has to stand above a wildcard that covers it.
  // With "*.a.com=a.com", the name "x.a.com" gets the target "a.com". Lines that are empty once
  // comments are stripped, or have no "=", are passed over.
  for (const std::string& raw : TextLines(text)) {
    const std::string line = LowerCaseAscii(StripComments(Trim(raw), 0));
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos) continue;
    if (!WildcardMatch(name, Trim(std::string_view(line).substr(0, equals)), true)) continue;
    target = Trim(std::string_view(line).substr(equals + 1));
    return true;
  }
  return false;
}

std::string KeyedValueOf(const std::string& text, const std::string& key) {
  // The "=" belongs to the prefix, so the key "a" does not match a line that starts with "ab=".
  // Lines are not trimmed before the test, so a key must start its line.
  const std::string prefix = LowerCaseAscii(key) + "=";
  for (std::string line : TextLines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kSideFileLineMax) line.resize(kSideFileLineMax);
    line = LowerCaseAscii(StripComments(line, 0));
    // A "*=" line answers for every key and ends the search, so order matters: with "*=5" above
    // "a.com=9", the key a.com gets "5"; the other way round it gets "9". The value comes back in
    // lower case.
    if (line.compare(0, prefix.size(), prefix) == 0 || line.compare(0, 2, "*=") == 0)
      return Trim(std::string_view(line).substr(line.find('=') + 1));
  }
  return {};
}

std::string BindAddressesOf(const std::string& text) {
  // Without a line feed, find gives npos and the whole text is taken as the first line.
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > kSideFileLineMax) line.resize(kSideFileLineMax);
  return Trim(line);
}

std::string RosterWithDomainEntry(const std::string& roster, const std::string& domain, bool add) {
  const std::string entry = "[" + domain + "]";
  std::string result = roster;
  // The brackets are part of the search, so "[a.com]" is not found inside "[b.a.com]". An existing
  // entry is removed even when adding, which moves it to the end instead of doubling it:
  // "[a.com]\r\nx\r\n" becomes "x\r\n[a.com]\r\n".
  const size_t at = result.find(entry);
  if (at != std::string::npos) {
    // The entry with the line break that ends it, whichever kind it is.
    size_t end = at + entry.size();
    if (end < result.size() && result[end] == '\r') ++end;
    if (end < result.size() && result[end] == '\n') ++end;
    result.erase(at, end - at);
  }
  if (add) {
    // A last line without a line break is ended first, or the entry would be glued to it.
    if (!result.empty() && result.back() != '\n') result += kLineBreak;
    result += entry + kLineBreak;
  }
  return result;
}

// ---- lookup fallbacks ----------------------------------------------------------------

bool NormalizeDomainName(std::string& name) {
  // The returned index is not needed, since the function puts the served domain's name into name
  // itself.
  if (DomainSettings().ResolveAddressLiterals && !name.empty() && name[0] == '[') ResolveAddressLiteralDomain(name);
  // The test runs without fallbacks; with them, a name that only a rule can resolve would already
  // count as served and never be rewritten.
  if (!SubdomainLookup() || IsLocalDomain(name, true)) return false;
  return ResolveSubdomain(name) != -1;
}

int32_t ResolveAddressLiteralDomain(std::string& name) {
  // Brackets are taken off only when the sole closing one is the last character. The name stays
  // without them even if no domain is found.
  if (name.size() >= 2 && name[0] == '[' && name.find(']') == name.size() - 1) name = name.substr(1, name.size() - 2);
  if (name.empty()) return -1;
  // With the primary domain bound to its own addresses, bind.dat alone decides; otherwise an
  // address of this machine stands for the primary domain.
  if (PrimaryDomainHasIP()) {
    int32_t found = -1;
    if (!FindDomainByBindAddress(name, found)) return -1;
    name = DomainByIndex(found);
    return found;
  }
  if (GetDomainCount() == 0) return -1;
  // Semicolons around both the list and the name keep an address from matching as part of a longer
  // one.
  const std::string local = ";" + GetLocalIPAddresses() + ";";
  if (local.find(";" + name + ";") == std::string::npos) return -1;
  name = DomainByIndex(0);
  return 0;
}

int32_t ResolveSubdomain(std::string& name) {
  std::string text;
  if (!LoadSubdomainsText(text)) return -1;
  std::string target;
  // A rule that maps a name onto itself resolves nothing and counts as no match.
  if (!FindSubdomainRule(text, name, target) || target == name) return -1;
  name = target;
  // Looked up without fallbacks, so one rule is applied and its target is not sent through the
  // rules again.
  return DomainIndexOrDefault(target, true, true);
}

// ---- bind.dat ------------------------------------------------------------------------

std::string DomainBindAddresses(int32_t index) {
  // The flag spares a file read for domains that have no addresses of their own.
  if (!DomainHasIP(index)) return {};
  const std::string domain = DomainByIndex(index);
  if (!IsDomainFolderName(domain)) return {};
  try {
    std::string head;
    if (!ReadFileHead(DomainFolder(domain) + kBindFile, kBindFileHead, head)) return {};
    return BindAddressesOf(head);
  } catch (const std::exception&) {
    return {};
  }
}

bool FindDomainByBindAddress(const std::string& address, int32_t& index) {
  const int32_t count = GetDomainCount();
  // The first domain in list order wins when several list the address. Every flagged domain up to
  // the match has its bind.dat read on each call.
  for (int32_t i = 0; i < count; ++i) {
    if (ListsIntersect(address, DomainBindAddresses(i), false, false)) {
      index = i;
      return true;
    }
  }
  return false;
}

// ---- keyed list files and disk quotas --------------------------------------------------

std::string ReadKeyedValue(const std::string& fileName, const std::string& key) {
  bool failed = true;
  const std::string text = LoadFileToString(fileName, false, true, false, &failed);
  return failed ? std::string() : KeyedValueOf(text, key);
}

int32_t ReadKeyedInteger(const std::string& fileName, const std::string& key) {
  return AnsiToInt(ReadKeyedValue(fileName, key));
}

bool CheckDomainDiskQuota(const std::string& domain, const TDomainConfig* config, uint32_t* size) {
  if (domain.empty()) return true;
  const std::string name = LowerCaseAscii(domain);
  if (!IsDomainFolderName(name)) return false;
  uint32_t quota = 0;
  if (config) {
    quota = config->Get(TDomainConfig::DiskQuota);
  } else {
    TDomainConfig own;
    // An unknown name falls back to index 0, so the primary domain's quota applies to it, while
    // the quota file and the mail folder below still go by the name asked for.
    if (LoadDomainConfigByIndex(own, DomainIndexOrDefault(name, false, false)))
      quota = own.Get(TDomainConfig::DiskQuota);
  }
  // The quota file is consulted only when the settings give no quota; 0 from both means unlimited,
  // and size is then left unset.
  if (quota == 0) quota = static_cast<uint32_t>(ReadKeyedInteger(ConfigFolder() + kDiskQuotaFile, name));
  if (quota == 0) return true;
  int64_t bytes = 0;
  const std::string folder = FolderWithDelimiter(ServerSettings().MailPath) + name + "/";
  // An unknown folder size counts as 0 bytes, so it does not block the domain.
  if (!DomainCalls().FolderSize(folder, bytes) || bytes < 0) bytes = 0;
  if (size) *size = static_cast<uint32_t>(bytes);
  // The quota counts units of 1024 bytes, and reaching it already fails: with a quota of 100,
  // 102399 bytes give 99 and pass, 102400 give 100 and do not.
  return static_cast<uint64_t>(bytes) / 1024 < quota;
}

// ---- subdomains.dat ------------------------------------------------------------------

bool ReadSubdomainsDat(std::vector<TSubdomainsEntry>& list) {
  std::string text;
  // A missing file is a valid empty list. One that exists but cannot be read gives False, so a
  // caller can avoid writing back a list it never saw.
  if (!LoadSubdomainsText(text)) return !EntryExists(SubdomainsFileName());
  // Entries are appended; what the list already held stays.
  for (TSubdomainsEntry& entry : ParseSubdomainsDat(text)) list.push_back(std::move(entry));
  return true;
}

bool WriteSubdomainsDat(const std::vector<TSubdomainsEntry>& list) {
  std::string text;
  // An empty list leaves the text empty, which makes SaveListFile delete the file.
  for (const TSubdomainsEntry& entry : list) text += entry.DomainStr + "=" + entry.DomainTo + kLineBreak;
  return SaveListFile(text, SubdomainsFileName());
}

// ---- roster.dat and the first domain ------------------------------------------------------

bool UpdateRosterDomainEntry(const std::string& domain, bool add, std::string* text) {
  // With text given, only that string is edited: no file is touched, and the folder name check is
  // not needed.
  if (text) {
    *text = RosterWithDomainEntry(*text, domain, add);
    return true;
  }
  if (!IsDomainFolderName(domain)) return false;
  const std::string fileName = DomainFolder(domain) + kRosterFile;
  const std::string roster = LoadFileToString(fileName, false, true, false);
  // Removing the only entry can leave the roster empty, and the file is then deleted.
  return SaveListFile(RosterWithDomainEntry(roster, domain, add), fileName);
}

void InitFirstDomain(const TDomainConfig&, int32_t index) {
  const std::string domain = DomainByIndex(index);
  UpdateRosterDomainEntry(domain, true);
  CreatePublicFoldersGroup(domain);
}

bool CreatePublicFoldersGroup(const std::string& domain) {
  if (!IsDomainFolderName(domain)) return false;
  TUserSetting group;
  group.Set(TUserSetting::Attribute, aaGroup);
  group.Set(TUserSetting::Alias, kPublicFoldersAlias);
  group.Set(TUserSetting::Name, DomainCalls().CalendarDefinition(kPublicFoldersDefinition));
  group.Set(ListFields::MailingListFile,
            domain + "/" + kPublicFoldersAlias + kPublicFoldersFileExtension);
  group.Set(ListFields::GroupwareFlags, kPublicFoldersGroupwareFlags);
  // The path is taken back from the record, so the file written is the one the group names.
  const std::string members = ConfigFilePath(group.Get(ListFields::MailingListFile), std::string(), false);
  // The member list is written before the account is saved, so the group's file is in place when
  // the group appears. Only the account's save decides the result.
  SaveStringToFile("[" + domain + "]" + kLineBreak, members, false, false, true, true);
  return DomainCalls().SaveNewAccount(domain, group, std::string());
}

// ---- accounts that change domain ----------------------------------------------------------

bool RebaseAccountPaths(TUserSetting& user, const std::string& oldDomain, const std::string& newDomain,
                        bool moveFiles) {
  // Both names are checked before any path is built from them or any file moved.
  if (oldDomain == newDomain || !IsDomainFolderName(oldDomain) || !IsDomainFolderName(newDomain)) return false;
  const TPathRebase rebase{oldDomain, newDomain, moveFiles};
  bool changed = false;
  switch (user.Get(TUserSetting::Attribute)) {
    case aaUser: changed = rebase.Field(user, UserFields::MailBoxPath); break;
    case aaMailingList:
    case aaListServer:
    case aaGroup:
      // The |= operator evaluates its right side every time, so each field is rebased; a
      // short-circuiting || would stop at the first change.
      changed |= rebase.Field(user, ListFields::MailingListFile);
      changed |= rebase.PairField(user, ListFields::SubListFile);
      changed |= rebase.Field(user, ListFields::HeaderFile);
      changed |= rebase.Field(user, ListFields::FooterFile);
      changed |= rebase.Field(user, ListFields::HelpFile);
      break;
    case aaNotification:
      changed |= rebase.Field(user, NotifyFields::SMSFilterFile);
      changed |= rebase.Field(user, NotifyFields::SMSFile);
      break;
    case aaStaticRoute:
      changed |= rebase.Field(user, RouteFields::FilterFile);
      changed |= rebase.Field(user, RouteFields::ExternalFilterFile);
      break;
    case aaCatalog: changed = rebase.Field(user, CatalogFields::CatalogFile); break;
    default: break;
  }
  if (changed) {
    const std::string address = CutAtSemicolon(user.Get(TUserSetting::Alias)) + "@" + newDomain;
    DomainCalls().SaveAccountByAddress(address, user, kDomainChangeAuthor);
  }
  return changed;
}

}  // namespace gs
