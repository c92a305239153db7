/*
 * Works out what a user may do in an IMAP folder, from fixed owner rights or the mailbox's
 * "acl.dat", and reads and writes that file. The text is parsed into a TACLMap that holds rights
 * plus 1, so 0 can mean no entry; LookupRights walks the map and takes the 1 off again.
 * GetMailboxRights first tests the entry to a group share, then EffectiveRightsText loads the list
 * under a lock, looks the user up and turns the bits into letters. SaveACLFile swaps the map's
 * levels, since a line holds one identifier with its folders, and then drops the cached copy.
 */
#include "imap/IMAPACL.h"

#include <exception>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/UserGroupsIndex.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// Global lock 3 guards the reading of "acl.dat" for effective rights.
constexpr int kACLThreadLock = 3;
constexpr const char* kEffectiveRightsOwner = "IMAPShared_2573";

// Indexed by bit number, so the order has to follow kRightsLetters: entry 4, "\iaclInsert",
// belongs to bit 4, the letter "i".
constexpr const char* kRightNames[] = {
    "\\iaclLookup", "\\iaclRead",   "\\iaclKeep",   "\\iaclWrite",         "\\iaclInsert",
    "\\iaclPost",   "\\iaclCreate", "\\iaclDelete", "\\iaclExpunge",       "\\iaclDeleteMailbox",
    "\\iaclAdminister", "\\iaclvCreate", "\\iaclvDelete",
};

// Letter to groupware mask bit, and mask bit back to the letters it gives.
struct TMaskLetter {
  char Letter;
  int32_t Mask;
};
// Has no row for the obsolete "c" and "d"; ConvertRightsText normalizes the letters first, so that
// "k", "x", "e" and "t" stand in for them.
constexpr TMaskLetter kToMask[] = {
    {'l', 0x20}, {'r', 0x40}, {'s', 0x200}, {'w', 0x10}, {'i', 0x2},   {'p', 0x400},
    {'k', 0x80}, {'t', 0x8},  {'e', 0x800}, {'x', 0x100}, {'a', 0x4},
};
struct TMaskRights {
  int32_t Mask;
  int32_t Rights;
};
// Not the plain reverse of kToMask, as three mask bits give two rights: "i" becomes 0x2, which
// comes back as "ip".
constexpr TMaskRights kFromMask[] = {
    {0x20, kRightLookup},
    {0x40, kRightRead},
    {0x200, kRightKeep},
    {0x10, kRightWrite | kRightKeep},
    {0x2, kRightInsert | kRightPost},
    {0x400, kRightPost},
    {0x80, kRightCreate},
    {0x8, kRightDelete | kRightExpunge},
    {0x800, kRightExpunge},
    {0x100, kRightDeleteMailbox},
    {0x4, kRightAdminister},
};
// Set in each mask made here, so the signed result is negative: "lr" gives 0x80000060, which is
// -2147483552. kFromMask has no row for this bit, so the way back ignores it.
constexpr uint32_t kGroupwareMaskBase = 0x80000000u;

// A letter's place in kRightsLetters is its bit number: "i" is at index 4 and gives 0x10. Another
// character gives 0 and so adds no right.
int32_t LetterBit(char c) {
  for (int i = 0; kRightsLetters[i]; ++i)
    if (kRightsLetters[i] == c) return 1 << i;
  return 0;
}

bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerCaseChar(a[i]) != LowerCaseChar(b[i])) return false;
  return true;
}

// The identifier of a line's first field: the text inside the last "<" ">"
// pair, else the last word (a label written without brackets is dropped),
// one trailing "." cut, in lower case.
std::string LineIdentifier(const std::string& field) {
  std::string id = field;
  const size_t close = id.rfind('>');
  // The search for "<" runs back from the last ">", so a stray "<" further right is not taken for
  // the opening one.
  const size_t open = close == std::string::npos ? std::string::npos : id.rfind('<', close);
  if (open != std::string::npos) {
    id = id.substr(open + 1, close - open - 1);
  } else if (const size_t space = id.find_last_of(" \t"); space != std::string::npos) {
    id = id.substr(space + 1);
  }
  id = TrimSpaces(id);
  if (!id.empty() && id.back() == '.') id.pop_back();
  return LowerCaseAscii(id);
}

// The first field as written for an identifier: the reader cuts one
// trailing ".", so an identifier ending in one gets one more.
std::string WrittenIdentifier(const std::string& id) { return id.back() == '.' ? id + "." : id; }

bool FileNameIs(const std::string& path, const char* name) {
  const size_t slash = path.find_last_of("\\/");
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

}  // namespace

bool IsACLIdentifier(const std::string& Id) {
  if (Id.empty()) return false;
  for (const char c : Id) {
    // Through unsigned char, bytes from 0x80 up, such as those of UTF-8, stay above the blank; as
    // a signed char they would be negative and refused.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == ',' || c == ';' || c == '=' || c == '<' || c == '>') return false;
  }
  return true;
}

// ---- the map --------------------------------------------------------------------------

int32_t TACLMap::Get(const std::string& Key1, const std::string& Key2) const {
  if (const TEntries* entries = Find(Key1))
    for (const auto& [id, value] : *entries)
      if (SameKey(id, Key2)) return value;
  return 0;
}

// A folder keeps the spelling it first came with: after "Inbox", a Set for "INBOX" updates the
// same entries and leaves Key alone.
void TACLMap::Set(const std::string& Key1, const std::string& Key2, int32_t Value) {
  const std::string lower = LowerCaseAscii(Key1);
  auto found = FIndex.find(lower);
  if (found == FIndex.end()) {
    // The size before push_back is the position the new folder is about to get.
    found = FIndex.emplace(lower, FFolders.size()).first;
    FFolders.push_back({Key1, {}});
  }
  TEntries& entries = FFolders[found->second].Entries;
  for (auto& entry : entries)
    if (SameKey(entry.first, Key2)) {
      entry.second = Value;
      return;
    }
  entries.emplace_back(Key2, Value);
}

void TACLMap::Delete(const std::string& Key1, const std::string& Key2) {
  const auto found = FIndex.find(LowerCaseAscii(Key1));
  if (found == FIndex.end()) return;
  TEntries& entries = FFolders[found->second].Entries;
  std::erase_if(entries, [&](const auto& entry) { return SameKey(entry.first, Key2); });
  if (!entries.empty()) return;
  FFolders.erase(FFolders.begin() + static_cast<std::ptrdiff_t>(found->second));
  // The erase moved the later folders down by one, so their positions in FIndex are wrong until it
  // is rebuilt.
  FIndex.clear();
  for (size_t i = 0; i < FFolders.size(); ++i) FIndex.emplace(LowerCaseAscii(FFolders[i].Key), i);
}

// The pointer leads into FFolders, so use it only until the next Set, Delete or Clear. A list that
// is found has at least one entry, since Set makes a folder together with an entry and Delete
// drops an emptied one.
const TACLMap::TEntries* TACLMap::Find(const std::string& Key1) const {
  const auto found = FIndex.find(LowerCaseAscii(Key1));
  return found == FIndex.end() ? nullptr : &FFolders[found->second].Entries;
}

void TACLMap::Clear() {
  FFolders.clear();
  FIndex.clear();
}

void SetACLEntry(TACLMap& ACL, const std::string& Key1, const std::string& Key2, int32_t Value) {
  ACL.Set(Key1, Key2, Value);
}

int32_t GetACLEntry(const TACLMap& ACL, const std::string& Key1, const std::string& Key2) {
  return ACL.Get(Key1, Key2);
}

TACLMap InvertACL(const TACLMap& ACL) {
  TACLMap inverted;
  for (const TACLMap::TFolder& folder : ACL.Folders())
    for (const auto& [id, value] : folder.Entries) inverted.Set(id, folder.Key, value);
  return inverted;
}

// ---- letters --------------------------------------------------------------------------

std::string RightsToLetters(int32_t Bits, bool Inherited) {
  std::string out;
  for (int i = 0; kRightsLetters[i]; ++i)
    if (Bits & (1 << i)) out.push_back(kRightsLetters[i]);
  // The mark is no rights letter, so RightsFromLetters passes over it when such a text is read
  // again.
  if (Inherited) out.push_back(kInheritedMark);
  return out;
}

// Unknown characters and repeated letters change nothing: "lrx8" gives 0x1, 0x2 and 0x200,
// together 0x203.
int32_t RightsFromLetters(const std::string& Text) {
  int32_t bits = 0;
  for (char c : Text) bits |= LetterBit(c);
  return bits;
}

// Letters already there keep their order: "lrd" becomes "lrdet" and "lrkx" becomes "lrkxc". An
// inherited mark in the text can end up before the added letters, so it need not be the last
// character.
std::string NormalizeRightsLetters(const std::string& Text) {
  std::string out = Text;
  const auto has = [&out](char c) { return out.find(c) != std::string::npos; };
  const auto add = [&](char c) {
    if (!has(c)) out.push_back(c);
  };
  if (has('d')) {
    add('e');
    add('t');
  } else if (has('e') && has('t')) {
    out.push_back('d');
  }
  if (has('c')) {
    add('k');
    add('x');
  } else if (has('k') && has('x')) {
    out.push_back('c');
  }
  return out;
}

std::string RightsToFlagNames(int32_t Bits) {
  std::string out;
  for (size_t i = 0; i < std::size(kRightNames); ++i)
    if (Bits & (1 << i)) {
      out.push_back(' ');
      out += kRightNames[i];
    }
  return out;
}

// ---- groupware masks ----------------------------------------------------------------------

int32_t RightsToGroupwareMask(int32_t Bits) {
  uint32_t mask = kGroupwareMaskBase;
  for (const TMaskLetter& m : kToMask)
    if (Bits & LetterBit(m.Letter)) mask |= static_cast<uint32_t>(m.Mask);
  return static_cast<int32_t>(mask);
}

int32_t GroupwareMaskToRights(int32_t Mask) {
  int32_t bits = 0;
  for (const TMaskRights& m : kFromMask)
    if (Mask & m.Mask) bits |= m.Rights;
  return bits;
}

int32_t GroupwareRightsForLevel(int32_t Level) { return SMTPGroupware().RightsValueForLevel(Level); }

std::string ConvertRightsText(const std::string& Text, bool ToMask, bool Inherited) {
  // "d" is widened to "det" first, which sets 0x8 and 0x800 beside the base bit and prints as
  // "-2147481592".
  if (ToMask) return std::to_string(RightsToGroupwareMask(RightsFromLetters(NormalizeRightsLetters(Text))));
  const int32_t mask = GroupwareRightsForLevel(AnsiToInt(Text));
  return NormalizeRightsLetters(RightsToLetters(GroupwareMaskToRights(mask), Inherited));
}

// ---- the file ---------------------------------------------------------------------------

void ParseACLText(const std::string& Text, TACLMap& ACL) {
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    const size_t length = end - start;
    // Tested before the copy and the split, so an overlong line costs only the search for its end.
    if (length <= kMaxACLLine) {
      std::string line = Text.substr(start, length);
      ReplaceEachByte(line, ';', ',');
      const std::vector<std::string> fields = SplitText(line, ',');
      // A line whose identifier the writer could not give back is dropped,
      // so that what is read is always what a save writes again.
      const std::string id = LineIdentifier(TrimSpaces(fields.front()));
      // Zero keeps the loop below from running, which skips this line but not the ones after it.
      const size_t count = IsACLIdentifier(id) ? fields.size() : 0;
      for (size_t i = 1; i < count; ++i) {
        const std::string field = TrimSpaces(fields[i]);
        const size_t equals = field.find('=');
        if (equals == std::string::npos) continue;
        // Decoded only after the splits at "," and "=", so an encoded separator stays part of the
        // folder name.
        const std::string folder = URLDecode(TrimSpaces(field.substr(0, equals)));
        if (folder.empty()) continue;
        // "Inbox=" without letters stores 1, an entry that exists but grants nothing; LookupRights
        // tells it apart from 0, no entry.
        ACL.Set(folder, id, RightsFromLetters(TrimSpaces(field.substr(equals + 1))) + 1);
      }
    }
    start = end + 1;
  }
}

TACLMap LoadACLFile(const std::string& FileName) {
  TACLMap acl;
  std::string text;
  bool read = false;
  if (ISmallFilesCache* cache = SmallFilesCache()) read = cache->GetFile(FileName, text);
  if (!read) text = LoadFileToString(FileName, false, true, false);
  ParseACLText(text, acl);
  return acl;
}

std::string FormatACLFile(const TACLMap& ACL) {
  std::string text;
  const TACLMap inverted = InvertACL(ACL);
  for (const TACLMap::TFolder& id : inverted.Folders()) {
    // Also keeps an empty key away from WrittenIdentifier, which looks at the last character.
    if (!IsACLIdentifier(id.Key)) continue;
    text += WrittenIdentifier(id.Key);
    // The map's plus 1 comes off before the conversion: 4 is written as "lr", while an unreduced 4
    // would come out as "s".
    for (const auto& [folder, value] : id.Entries)
      if (!folder.empty())
        text += "," + URLEncode(folder) + "=" + NormalizeRightsLetters(RightsToLetters(value - 1, false));
    text += "\r\n";
  }
  return text;
}

bool SaveACLFile(const TACLMap& ACL, const std::string& FileName) {
  // An identifier holding a separator would read back as other grants, and
  // the reader skips a pair without a folder, so a map with either is not
  // written at all.
  for (const TACLMap::TFolder& folder : ACL.Folders()) {
    if (folder.Key.empty()) return false;
    for (const auto& entry : folder.Entries)
      if (!IsACLIdentifier(entry.first)) return false;
  }
  const std::string text = FormatACLFile(ACL);
  bool saved = SaveStringToFile(text, FileName, false, false, true, true);
  // The first failure may only mean that the directory is not there yet, so it is made and the
  // write tried once more.
  if (!saved && ForceDirectory(ParentDirectory(NativePath(FileName, true)), true))
    saved = SaveStringToFile(text, FileName, false, false, true, true);
  if (!saved) return false;
  // A cached copy is stale now; the next reader takes the file again.
  if (ISmallFilesCache* cache = SmallFilesCache()) cache->DropFile(FileName);
  // DropFile reaches the cache served here; the POP3 service is told separately, unless this is
  // that service, and only about files named exactly like kACLFileName.
  const TServerSettings& settings = ServerSettings();
  if (settings.CrossProcessInvalidation > 0 && settings.CurrentServiceType != stPOP3 &&
      FileNameIs(FileName, kACLFileName))
    TSmallFilesCache::RemoteInvalidate(static_cast<uint8_t>(stPOP3), FileName);
  return true;
}

// ---- lookups ------------------------------------------------------------------------------

int32_t LookupRights(const TACLMap& ACL, const std::string& Folder, const std::string& User, bool& Inherited,
                     bool ExactOnly) {
  const std::string user = LowerCaseAscii(User);
  Inherited = false;
  std::string folder = Folder.empty() ? std::string(".") : Folder;
  const TACLMap::TEntries* entries = nullptr;
  // The walk stops at the first folder with entries, even if none of them fits the user. An entry
  // for somebody else on a subfolder thus hides what its parent grants, and only the "*" entries
  // can still help.
  while (!folder.empty() && !(entries = ACL.Find(folder))) {
    folder = ParentFolder(folder, false);
    if (!folder.empty()) Inherited = true;
  }
  int32_t value = 0;
  if (entries) {
    for (const auto& [id, v] : *entries)
      if (SameKey(id, user)) value = v;
    // Only 0 goes on to groups and "anyone". A stored 1, the user's own entry without rights, ends
    // the search and shuts the user out of what a group would give. Among several groups the order
    // of the entries decides.
    if (value == 0 && !ExactOnly)
      for (const auto& [id, v] : *entries)
        if (IsGroupReference(id) && IsGroupMember(user, id, true)) {
          value = v;
          break;
        }
    if (value == 0 && !ExactOnly) value = ACL.Get(folder, kACLAnyone);
  }
  if (value == 0 && !ExactOnly) {
    value = ACL.Get(kACLEveryFolder, user);
    if (value == 0) value = ACL.Get(kACLEveryFolder, kACLAnyone);
  }
  return value > 0 ? value - 1 : 0;
}

bool SubtreeHasRights(TACLMap& ACL, const std::string& Folder, const std::string& User, int32_t Required,
                      bool Proper) {
  // Keys are copied first because the second loop writes into the map. Candidates are the folders
  // that have entries in it; with "." as Folder that is each key.
  std::vector<std::string> keys;
  const bool all = Folder == ".";
  const std::string lower = LowerCaseAscii(Folder);
  for (const TACLMap::TFolder& folder : ACL.Folders()) {
    const std::string key = LowerCaseAscii(folder.Key);
    // The delimiter test keeps siblings out: for "work", "work/a" counts, but "workshop" does not,
    // as its fifth character is "s".
    bool below = all || key == lower || (key.size() > lower.size() && key.compare(0, lower.size(), lower) == 0 &&
                                         IsPathDelimiter(key[lower.size()]));
    if (Proper && key == lower) below = false;
    if (below) keys.push_back(folder.Key);
  }
  for (const std::string& key : keys) {
    bool inherited = false;
    const int32_t rights = LookupRights(ACL, key, User, inherited);
    // Stores the looked-up result, groups and "anyone" included, as the user's own entry. Saving
    // this map afterwards would write those results out as explicit grants. Folders after the
    // first match stay untouched.
    SetACLEntry(ACL, key, LowerCaseAscii(User), rights + 1);
    if ((rights & Required) == Required) return true;
  }
  return false;
}

bool IsSpamFolderInfo(const TMailboxInfo& Info) {
  // Trailing delimiters go first, as the name after the last slash would otherwise be empty.
  std::string path = Info.Specific.FullFolderPath;
  while (!path.empty() && IsPathDelimiter(path.back())) path.pop_back();
  const size_t slash = path.find_last_of("\\/");
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, kSpamFolderDir) == 0;
}

bool EffectiveRightsText(const TMailboxInfo& Info, const std::string& User, std::string& Rights, bool RootCheck) {
  using IMAPStoreRecords::TSharingType;
  const TSharingType sharing = Info.General.SharingType;
  Rights.clear();
  // Comes before the owner test, so an owner too gets only kArchiveRights here.
  if (sharing == TSharingType::VirtualReadOnlyFolder) {
    Rights = kArchiveRights;
    return true;
  }
  const bool spam = IsSpamFolderInfo(Info);
  // The owner is answered without reading "acl.dat", so no entry there can take the owner's rights
  // away. The address is compared with letter case.
  if (sharing == TSharingType::NoSharing || User == Info.Specific.AClOwnerEmail) {
    Rights = spam ? kOwnerSpamRights : kOwnerRights;
    return true;
  }
  int32_t rights = 0;
  bool inherited = false;
  {
    TThreadLockGuard lock(kACLThreadLock, kEffectiveRightsOwner);
    try {
      const TACLMap acl = LoadACLFile(Info.Specific.ACLFile);
      rights = LookupRights(acl, JoinFolderPath(Info.Specific.IMAPRoot, Info.General.Folder), User, inherited);
    } catch (const std::exception&) {
      // Rights was cleared above, so the caller gets an empty text along with False.
      return false;
    }
  }
  // An empty Folder is the top of the share. For a group share it counts as the root only when
  // IMAPRoot is empty too or the root is marked as not selectable.
  const bool shareRoot =
      Info.General.Folder.empty() &&
      (sharing == TSharingType::UserSharing ||
       (sharing == TSharingType::PublicSharing && (Info.Specific.IMAPRoot.empty() || Info.General.RootInselectable)));
  if (RootCheck && shareRoot) rights &= ~kShareRootMask;
  if (spam) rights &= ~kSpamFolderMask;
  // With no rights found but inherited set, the text is just the mark "8", so a text that is not
  // empty does not prove that a right is held.
  Rights = NormalizeRightsLetters(RightsToLetters(rights, inherited));
  return true;
}

bool CheckPublicShareAccess(const MailboxInfo::TGeneralMailboxInfo& General, const std::string& User,
                            const std::string& UserDomain) {
  if (General.SharingType != IMAPStoreRecords::TSharingType::PublicSharing) return true;
  // Tested before the domain list, so the owner address is refused even when the list is empty or
  // "*".
  if (User == General.OwnerEmail) return false;
  if (General.FDomain.empty() || General.FDomain == "*") return true;
  std::string domain = UserDomain;
  if (domain.empty()) {
    const size_t at = User.find('@');
    if (at != std::string::npos) domain = User.substr(at + 1);
  }
  for (const std::string& raw : SplitText(General.FDomain, ';')) {
    const std::string item = TrimSpaces(raw);
    // A list such as "a.com;;b.com" has an empty item, which would equal the empty domain of a
    // user name without "@".
    if (item.empty()) continue;
    if (IsGroupReference(item) ? IsGroupMember(User, item, true) : item == domain) return true;
  }
  return false;
}

bool GetMailboxRights(const TMailboxInfo& Info, std::string& Rights, const std::string& User,
                      const std::string& UserDomain, bool RootCheck) {
  Rights.clear();
  // The result of EffectiveRightsText is not passed on: an unreadable list and a refused share
  // both show as empty Rights.
  if (Info.General.SharingType == IMAPStoreRecords::TSharingType::NoSharing ||
      CheckPublicShareAccess(Info.General, User, UserDomain))
    EffectiveRightsText(Info, User, Rights, RootCheck);
  return true;
}

}  // namespace gs
