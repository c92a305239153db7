/*
 * Reads and writes the files behind instant messaging: rosters, queued stanzas, privacy lists, the
 * domain-to-host table and message logs. Folder helpers turn an account or JID into a path and
 * give empty text when there is none; functions handed an empty folder touch no file. LoadRoster
 * passes each line through TRosterReader, which expands group references, and SaveRoster folds
 * those members back into their reference line. Roster access and log appends share the thread
 * lock kIMFileLock, while pending.dat has a named lock for threads and a folder lock for
 * processes. LogMessageStanza passes a stanza to LogIMMessage, which writes one entry to the day
 * log and to both sides' histories as the settings ask.
 */
#include "im/IMUnitFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsIndex.h"
#include "accounts/UserGroupsUnit.h"
#include "im/IMSettings.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

constexpr const char* kRosterReadLockTag = "IMUnit_909";
constexpr const char* kRosterWriteLockTag = "IMUnit_1048";
constexpr const char* kLogAppendLockTag = "IMUnit_2721";
constexpr const char* kPendingCreatingText = "Pending IM data, creating file ";
constexpr const char* kPendingAppendingText = "Pending IM data, appending to file ";
constexpr const char* kHistoryWriteError = "im.exe: error writing IM history to ";
constexpr const char* kSubscribe = "subscribe";
constexpr const char* kIMLineBreak = "\r\n";
constexpr const char* kIMLogExtension = ".log";
// The limit in bytes that XMPP sets for each part of a JID: local part, domain and resource.
constexpr size_t kJIDPartLength = 1023;
constexpr size_t kPrivacyValueLength = 255;

// The unsigned parameter matters: the bytes of UTF-8 letters are 0x80 and up, and as signed values
// they would pass for control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The text's lines, split at LF, a CR before it dropped.
std::vector<std::string> TextLines(const std::string& Text) {
  std::vector<std::string> lines = SplitText(Text, '\n');
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// A file of an IM folder, from the process's small-files cache when it keeps
// one, else from the disk; False when it cannot be read.
bool ReadIMFile(const std::string& FileName, std::string& Text) {
  // When there is a cache its answer is final: a failure there does not fall back to the disk.
  if (ISmallFilesCache* cache = SmallFilesCache()) return cache->GetFile(FileName, Text);
  // Starts as true, so a load that never sets it counts as unread.
  bool shortRead = true;
  Text = LoadFileToString(FileName, false, true, false, &shortRead);
  return !shortRead;
}

// Roster lines may be shorter than their seven fields; a field that is absent reads as empty.
std::string Field(const std::vector<std::string>& Fields, size_t Index) {
  return Index < Fields.size() ? Fields[Index] : std::string();
}

// Fields a, b, c, d, e joined from index 3 give "d;e"; a start past the end gives empty text.
std::string JoinFrom(const std::vector<std::string>& Fields, size_t First) {
  std::string text;
  for (size_t i = First; i < Fields.size(); ++i) {
    if (i > First) text += ';';
    text += Fields[i];
  }
  return text;
}

std::string RosterDecode(const std::string& Text) { return URLDecode(Text, true); }

// ---- roster reading ------------------------------------------------------------------

struct TRosterReader {
  TRoster& Roster;
  // Held by reference, like Roster and GroupFilter, so the caller's strings must outlive the
  // reader.
  const std::string& JIDFilter;
  const std::string& GroupFilter;
  // The lines are added to a roster that may already hold contacts, and every item counts as
  // subscribed both ways.
  bool Shared;
  // Turns JIDFilter round: the contact it names is left out instead of being the one kept. It has
  // no effect on GroupFilter or on an empty JIDFilter.
  bool Invert;
  // Set once an item is really appended; filtered lines and duplicates leave it alone. It becomes
  // the result of LoadRoster.
  bool Added = false;

  void Line(const std::string& Text) {
    // The split comes before any decoding, so an encoded semicolon inside a field does not start a
    // new one. A blank line ends up with an empty JID and is skipped.
    const std::vector<std::string> fields = SplitText(Text, ';');
    const std::string jid = BareJID(RosterDecode(fields[0]));
    if (jid.empty()) return;
    if (IsGroupReference(jid)) {
      Members(jid, fields, Text);
      return;
    }
    Item(jid, fields, std::string());
  }

  // Each member of the group that may use IM becomes an item line: its
  // address and name, the reference line's group label (or the group's
  // name) and the reference line's tail.
  void Members(const std::string& Reference, const std::vector<std::string>& Fields, const std::string& Text) {
    const std::string groupName = ExtractGroupName(Reference);
    TAnsiStringList members;
    TGroupExpansion x;
    x.Group = Reference;
    x.List = &members;
    ExpandGroupMembers(x);
    // The label from the line is still encoded and is used as it stands, while the plain group
    // name has to be encoded first. Both are decoded later by Item.
    const std::string label = Fields.size() > 2 && !Fields[2].empty() ? Fields[2] : URLEncode(groupName);
    const std::string tail = JoinFrom(Fields, 3);
    for (int32_t i = 0; i < members.GetCount(); ++i) {
      const std::string address = GetToken(members.Get(i), 0, ';');
      TUserSetting account;
      // Members without a user account, and below those whose account may not use IM, produce no
      // contact.
      if (address.empty() || !GetAccountOfType(address, account, aaUser)) continue;
      // The account stores its domain index counted from 1, while DomainByIndex counts from 0.
      const std::string domain = DomainByIndex(account.Get(TUserSetting::TrueDomainIndex) - 1);
      if (!CheckServiceAccess(&account, domain, catIM, nullptr)) continue;
      // Rebuilds a line in the file's own field order, so that Item can treat members and plain
      // contacts alike. A reference line with label "Sales" and tail ";3" gives
      // address;name;Sales;;3, which puts 3 at index 4, the subscription.
      const std::string line = URLEncode(address) + ";" + URLEncode(CutAtSemicolon(account.Get(TUserSetting::Name))) +
                               ";" + label + ";" + tail;
      const std::vector<std::string> memberFields = SplitText(line, ';');
      // The whole reference line travels with each member, because RosterText writes that line
      // back instead of the member.
      Item(BareJID(RosterDecode(memberFields[0])), memberFields, Text);
    }
  }

  void Item(const std::string& JID, const std::vector<std::string>& Fields, const std::string& FromGroup) {
    // One comparison serves both modes. Without Invert a different JID gives false == false and is
    // skipped; with Invert the same JID gives true == true and is skipped.
    if (!JIDFilter.empty() && SameTextAscii(JID, JIDFilter) == Invert) return;
    if (!GroupFilter.empty() && !ListsIntersect(RosterDecode(Field(Fields, 2)), GroupFilter, false, false)) return;
    // The first entry for a JID wins. In shared mode this keeps the contacts already in the roster
    // ahead of shared ones. The comparison is exact, unlike the filter above, which ignores ASCII
    // letter case.
    for (const TRosterItem& known : Roster)
      if (known.JID == JID) return;
    TRosterItem item;
    item.JID = JID;
    item.Name = RosterDecode(Field(Fields, 1));
    item.Groups = RosterDecode(Field(Fields, 2));
    item.Ask = RosterDecode(Field(Fields, 3));
    item.SubscriptionValue = AnsiToInt(Field(Fields, 4));
    item.FType = RosterDecode(Field(Fields, 5));
    item.XTags = RosterDecode(Field(Fields, 6));
    item.VirtualFromGroup = FromGroup;
    // Group members and shared contacts have no subscription of their own to negotiate, so
    // whatever number the line holds is replaced.
    if (Shared || !FromGroup.empty()) item.SubscriptionValue = kSubscriptionBoth;
    // Keeps Ask in step with the subscription. With both bits set (value 3) a leftover "subscribe"
    // is dropped; with value 0 and no Ask it is filled in; value 1 or 2 leaves Ask as read.
    if ((item.SubscriptionValue & kSubscriptionBoth) == kSubscriptionBoth && SameTextAscii(item.Ask, kSubscribe)) {
      item.Ask.clear();
    } else if (item.SubscriptionValue == 0 && item.Ask.empty()) {
      item.Ask = kSubscribe;
    }
    Roster.push_back(std::move(item));
    Added = true;
  }
};

std::string RosterText(const TRoster& Roster) {
  std::string text;
  // Only the latest reference is remembered. Plain contacts between two members of a group do no
  // harm, but members of another group in between would make the first reference line appear
  // twice.
  std::string lastReference;
  for (const TRosterItem& item : Roster) {
    if (!item.VirtualFromGroup.empty()) {
      // The members of one group are the group's one line.
      if (item.VirtualFromGroup != lastReference) text += item.VirtualFromGroup + kIMLineBreak;
      lastReference = item.VirtualFromGroup;
      // Nothing of the member itself is written, so a change to the name or groups of an expanded
      // contact does not survive a save.
      continue;
    }
    // The order must match the indexes Item reads: JID 0, name 1, groups 2, ask 3, subscription 4,
    // type 5, extra XML 6.
    text += URLEncode(item.JID) + ";" + URLEncode(item.Name) + ";" + URLEncode(item.Groups) + ";" +
            URLEncode(item.Ask) + ";" + std::to_string(item.SubscriptionValue) + ";" + URLEncode(item.FType) + ";" +
            URLEncode(item.XTags) + kIMLineBreak;
  }
  return text;
}

// ---- privacy lists -------------------------------------------------------------------

TPrivacyType PrivacyType(const TXMLObject& Item) {
  // A rule with no type applies to everybody, whereas an unknown type becomes ptNone. The cast is
  // needed only because GetAttribute is not const; the item is not changed.
  const TXMLText* type = const_cast<TXMLObject&>(Item).GetAttribute("type");
  if (!type) return ptAll;
  const std::string_view value = type->view();
  if (value == "jid") return ptJID;
  if (value == "group") return ptGroup;
  if (value == "subscription") return ptSubscription;
  if (value == "all") return ptAll;
  return ptNone;
}

// The elements of a tag anywhere below Node, in document order.
void CollectElements(const TXMLObject& Node, std::string_view Tag, std::vector<const TXMLObject*>& Found) {
  // A parent is added before its descendants, which gives document order. Node itself is not
  // tested.
  for (const TXMLObject* child : Node.Children()) {
    if (child->XMLTagView() == Tag) Found.push_back(child);
    CollectElements(*child, Tag, Found);
  }
}

// For 5 March 2024 this gives "20240305" with the day and "202403" without; the first names day
// logs, the second monthly histories.
std::string DateStamp(const TDecodedDateTime& d, bool WithDay) {
  char text[16];
  if (WithDay) std::snprintf(text, sizeof text, "%04d%02d%02d", d.Year, d.Month, d.Day);
  else std::snprintf(text, sizeof text, "%04d%02d", d.Year, d.Month);
  return text;
}

TDecodedDateTime Decoded(TDateTime When) {
  TDecodedDateTime d{};
  TryDecodeDateTime(When, d);
  return d;
}

// The account's IM folder, from its user record.
std::string AccountIMFolder(const TUserSetting& Account) {
  return GetIMAccountPath(Account.Get(UserFields::MailBoxPath));
}

}  // namespace

// ---- folders ---------------------------------------------------------------------------

bool JIDCanNameFile(const std::string& JID) {
  // Control characters are refused anywhere in the text, the resource included.
  for (unsigned char c : JID)
    if (IsControl(c)) return false;
  const size_t slash = JID.find('/');
  const std::string bare = JID.substr(0, slash);
  // The resource is only measured; it may itself hold "/" or "@", since the JID is split at the
  // first slash.
  if (slash != std::string::npos && JID.size() - slash - 1 > kJIDPartLength) return false;
  const size_t at = bare.find('@');
  const std::string local = at == std::string::npos ? std::string() : bare.substr(0, at);
  const std::string domain = at == std::string::npos ? bare : bare.substr(at + 1);
  // A bare domain such as "example.com" is accepted, but "@example.com", with its empty local
  // part, is not.
  if (at != std::string::npos && local.empty()) return false;
  if (local.size() > kJIDPartLength || domain.empty() || domain.size() > kJIDPartLength) return false;
  // The domain starts after the first "@", so a second one would land in it and is refused.
  if (bare.find('\\') != std::string::npos || domain.find('@') != std::string::npos) return false;
  // The domain becomes a folder name in DomainConfigFolder, where these two would mean the current
  // or the parent folder.
  return domain != "." && domain != "..";
}

std::string GetIMAccountPath(const std::string& MailboxPath) {
  const std::string folder = FullMailboxPath(MailboxPath);
  // Empty stays empty: the suffix alone would be a relative path that callers could not tell from
  // a real folder.
  return folder.empty() ? std::string() : folder + kIMAccountFolder;
}

std::string DomainConfigFolder(const std::string& JID) {
  if (!JIDCanNameFile(JID)) return std::string();
  const std::string bare = BareJID(JID);
  // Without an "@", find gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // domain.
  const std::string domain = LowerCaseAscii(bare.substr(bare.find('@') + 1));
  const std::string config = ConfigPath();
  if (config.empty() || !IsLocalDomain(domain)) return std::string();
  const std::string folder = FolderWithDelimiter(config) + domain + "/";
  // The finished path is checked once more against the configuration folder, independently of the
  // JID test above.
  return PathIsBelow(config, folder, true) ? folder : std::string();
}

std::string HistoryFolderName(const std::string& Peer) {
  if (!JIDCanNameFile(Peer)) return std::string();
  // These characters would split the name into folders, so a peer with a resource, "a@b/c", is
  // meant to become the single name "a@b_c".
  std::bitset<256> forbidden;
  for (unsigned char c : {':', '/', '\\'}) forbidden.set(c);
  const std::string name = SanitizeFileName(Peer, '_', forbidden);
  return name.empty() || name == "." || name == ".." ? std::string() : name;
}

// ---- roster.dat ------------------------------------------------------------------------

bool LoadRoster(const std::string& Folder, TRoster& Roster, const std::string& JIDFilter,
                const std::string& GroupFilter, bool Shared, bool Invert, bool* Error) {
  if (Error) *Error = false;
  if (Folder.empty()) return false;
  // A shared roster is merged into what the caller already has; an ordinary load starts afresh.
  if (!Shared) Roster.clear();
  const std::string fileName = Folder + kRosterFile;
  std::string text;
  bool read;
  {
    // The lock covers the read only. Parsing can expand groups and look up accounts, which is too
    // much work to do while holding it.
    TThreadLockGuard guard(kIMFileLock, kRosterReadLockTag);
    read = ReadIMFile(fileName, text);
  }
  if (!read) {
    // A missing file is a normal empty roster; only a file that exists but cannot be read is
    // reported through Error.
    if (Error && FileExistsUtf8(fileName, true)) *Error = true;
    return false;
  }
  // A named local, because the reader keeps a reference to it. Any resource in the filter is cut
  // off, since roster items hold bare JIDs.
  const std::string filter = BareJID(JIDFilter);
  TRosterReader reader{Roster, filter, GroupFilter, Shared, Invert};
  try {
    for (const std::string& line : TextLines(text)) reader.Line(line);
  } catch (const std::exception&) {
    // Items added before the exception stay in Roster, so the result can be true while Error is
    // set as well.
    if (Error) *Error = true;
  }
  // False also covers a readable roster that yielded nothing; callers that must tell this from a
  // failure need Error.
  return reader.Added;
}

bool SaveRoster(const std::string& Folder, const TRoster& Roster) {
  if (Folder.empty()) return false;
  const std::string fileName = Folder + kRosterFile;
  const std::string text = RosterText(Roster);
  // Held until the cache entry is dropped, so that LoadRoster, which takes the same lock, cannot
  // get the old text from this process's cache after the file has changed.
  TThreadLockGuard guard(kIMFileLock, kRosterWriteLockTag);
  // Through a temporary name: a failed write leaves the old roster whole.
  const bool saved = SaveStringToFileCached(text, fileName, false, false, true, true);
  if (ISmallFilesCache* cache = SmallFilesCache()) cache->DropFile(fileName);
  TSmallFilesCache::RemoteInvalidate(fileName);
  return saved;
}

// ---- pending.dat ---------------------------------------------------------------------

namespace {

// The account's folder held with flock(2) while its pending.dat is created
// or appended to, so that the service processes take turns: two of them
// finding the file missing at once would both write its head. The folder
// itself is locked, so no lock file joins the account's files.
class TPendingFolderLock {
public:
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
  // hold the lock after the destructor has closed ours.
  explicit TPendingFolderLock(const std::string& Folder)
      : FFd(open(NativePath(Folder, true).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A folder that cannot be opened leaves the object without a lock, and the caller carries on.
    if (FFd < 0) return;
    // A signal can interrupt the wait, in which case it is tried again; any other error ends it.
    while (flock(FFd, LOCK_EX) != 0)
      if (errno != EINTR) break;
  }
  ~TPendingFolderLock() {
    // Closing the only descriptor of this open also releases the flock.
    if (FFd >= 0) close(FFd);
  }
  // Two copies would close the same descriptor twice.
  TPendingFolderLock(const TPendingFolderLock&) = delete;
  TPendingFolderLock& operator=(const TPendingFolderLock&) = delete;

private:
  int FFd;
};

}  // namespace

void AppendPendingData(const std::string& Folder, const std::string& JID, const std::string& Stanza, bool All,
                       bool Single) {
  TCSAnsiStringList* locks = PendingFileLocks();
  if (Folder.empty() || !locks) return;
  const std::string fileName = Folder + kPendingFile;
  // Two levels: the inner handler releases the named lock and passes the exception on, the outer
  // one logs it. Callers never see an ordinary exception from here.
  try {
    locks->Lock(fileName);
    try {
      // Must come before the folder lock, which opens the folder and needs it to exist.
      EnsureDirectory(Folder, true);
      const TPendingFolderLock folderLock(Folder);
      std::string text;
      // Tested with both locks held, so that the head is written by whoever creates the file and
      // by nobody after that.
      if (!FileExistsUtf8(fileName, true)) {
        WriteLog(ltIM, kLogSystemSource, kPendingCreatingText + ("\"" + fileName + "\""), 1, 0);
        text = kPendingFileHead;
      } else {
        WriteLog(ltIM, kLogSystemSource, kPendingAppendingText + ("\"" + fileName + "\""), 1, 0);
      }
      // Single takes precedence when both flags are set; with neither, the record is meant for the
      // exact JID.
      const char* mode = Single ? "single" : All ? "all" : "jid";
      // One line per record: the stanza's own line breaks become references.
      text += std::string("<data sendto=\"") + mode + "\" jid=\"" + XMLEncodeText(JID) + "\">" +
              XMLEncodeText(Stanza) + "</data>" + kIMLineBreak;
      SaveStringToFileCached(text, fileName, false, true, true, false);
    } catch (...) {
      // The folder lock is already gone here, released as the inner block unwound, so the locks
      // are let go in reverse order.
      locks->Unlock(fileName);
      throw;
    }
    locks->Unlock(fileName);
  } catch (const std::exception& e) {
    WriteLogException(ltIM, kLogSystemSource, e, 1, 0);
  }
}

// ---- privacy.dat ---------------------------------------------------------------------

void ParsePrivacyList(TPrivacy& Privacy, const std::string& ListXML) {
  // Emptied before parsing, so XML that does not parse leaves no rules rather than those of the
  // previous list.
  Privacy.List.clear();
  TXMLObject root;
  if (!root.ParseXML(ListXML)) return;
  std::vector<const TXMLObject*> items;
  CollectElements(root, "item", items);
  // The order must follow TPrivacySource, psMessage to psPresenceOut, because the loop index is
  // used for both.
  static constexpr const char* kKinds[] = {"message", "iq", "presence-in", "presence-out"};
  for (const TXMLObject* element : items) {
    TPrivacyItem item;
    item.Type_ = PrivacyType(*element);
    item.Value = element->Attribute("value");
    if (item.Value.size() > kPrivacyValueLength) item.Value.resize(kPrivacyValueLength);
    // Only the exact word "allow" allows; a missing or misspelt action denies.
    item.Action = element->Attribute("action") == "allow" ? paAllow : paDeny;
    bool anyKind = false;
    for (size_t kind = 0; kind < 4; ++kind) {
      item.Source[kind] = element->Child(kKinds[kind]) != nullptr;
      anyKind = anyKind || item.Source[kind];
    }
    // A rule that names no stanza kind applies to them all. One that names only "message" ends as
    // true, false, false, false, true, the last being psAlways, which every rule gets.
    if (!anyKind) item.Source = {true, true, true, true, true};
    item.Source[psAlways] = true;
    Privacy.List.push_back(std::move(item));
  }
}

uint32_t LoadPrivacyLists(const std::string& Folder, TPrivacy& Privacy, TXMLObject* Reply,
                          const std::string& QueryXML, bool LoadActive, bool DefaultAsActive) {
  std::string asked;
  if (!QueryXML.empty()) {
    TXMLObject query;
    query.ParseXML(QueryXML);
    std::vector<const TXMLObject*> lists;
    CollectElements(query, "list", lists);
    // Returns before Privacy or Reply is touched.
    if (lists.size() > 1) return kPrivacyManyLists;
    if (!lists.empty()) asked = lists[0]->Attribute("name");
  }
  bool found = false;
  bool parsed = false;
  std::string text;
  if (!Folder.empty() && ReadIMFile(Folder + kPrivacyFile, text)) {
    if (!asked.empty() && !Privacy.Active.empty() && Reply)
      Reply->AddChild("active", std::string())->AddAttribute("name", Privacy.Active);
    std::vector<std::string> lines = TextLines(text);
    // Decoded only after the split, so encoded line breaks within a list's XML cannot upset the
    // pairing of lines below.
    for (std::string& line : lines) line = URLDecode(line);
    // The first line is the name of the default list. It is read only when no particular list was
    // asked for.
    if (asked.empty() && !lines.empty() && !lines[0].empty()) {
      if (Reply) Reply->AddChild("default", std::string())->AddAttribute("name", lines[0]);
      Privacy.Default = lines[0];
    }
    std::string active;
    if (LoadActive) {
      // Has to follow the step above, which may just have read the default name from the file.
      if (DefaultAsActive) Privacy.Active = Privacy.Default;
      active = Privacy.Active;
      // Cleared before the search: an active list that is not in the file leaves no rules. If the
      // file cannot be read, this is not reached and the old rules stay.
      Privacy.List.clear();
    }
    // After the first line come pairs of name and XML. Five lines give the pairs 1, 2 and 3, 4; a
    // last name without its XML line is ignored.
    for (size_t i = 1; i + 1 < lines.size(); i += 2) {
      const std::string& name = lines[i];
      const std::string& xml = lines[i + 1];
      if (!asked.empty() && name != asked) continue;
      if (Reply) {
        // A list asked for by name is returned whole; otherwise only the names are listed.
        if (!asked.empty()) Reply->AddChild(std::string(), xml, xetNone);
        else Reply->AddChild("list", std::string())->AddAttribute("name", name);
      }
      if (LoadActive && !active.empty() && name == active) {
        ParsePrivacyList(Privacy, xml);
        parsed = true;
      }
      // The first list of that name ends the search, so the active list is parsed in such a call
      // only if it is the one asked for.
      if (!asked.empty()) {
        found = true;
        break;
      }
    }
  }
  uint32_t result = 0;
  if (!asked.empty() && Reply && !found) result |= kPrivacyListNotFound;
  // Also set when LoadActive is false, since nothing was parsed then.
  if (!parsed) result |= kPrivacyActiveNotLoaded;
  return result;
}

// ---- imhosts.dat ---------------------------------------------------------------------

bool LookupIMHost(const std::string& Domain, std::string& Target, bool& SSL) {
  const std::string config = ConfigPath();
  if (config.empty()) return false;
  bool shortRead = true;
  const std::string text = LoadFileToString(FolderWithDelimiter(config) + kIMHostsFile, false, true, true, &shortRead);
  if (shortRead) return false;
  for (const std::string& raw : TextLines(text)) {
    const std::string line = Trim(raw);
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos) continue;
    const std::string pattern = Trim(line.substr(0, equals));
    // The first matching line decides, so the order of lines in the file matters where several
    // could match.
    if (!ListsIntersect(Domain, pattern, true, false)) continue;
    const std::string rest = line.substr(equals + 1);
    const std::string target = Trim(rest.substr(0, rest.find(';')));
    // "example.org=im.example.net;ssl" gives the target im.example.net with SSL, while
    // "example.org=;ssl" has no target and falls back to example.org.
    Target = target.empty() ? pattern : target;
    SSL = SameTextAscii(GetToken(rest, 1, ';'), "ssl");
    return true;
  }
  return false;
}

bool ResolveIMHost(const std::string& Domain, std::string& Target, bool& SSL) {
  // Set first because the lookup writes its outputs only on a match; an unlisted domain is then
  // its own target, without SSL.
  Target = Domain;
  SSL = false;
  // The result says whether the domain may be contacted: it is listed, or the setting admits every
  // server.
  return LookupIMHost(Domain, Target, SSL) || IMSettings().IMAllowAnyServer;
}

// ---- last.dat ------------------------------------------------------------------------

bool ReadLastDat(const std::string& Address, TUserSetting& Account, int32_t& Handle, std::string* Text) {
  Handle = 0;
  if (Text) Text->clear();
  if (!GetAccountOfType(Address, Account, aaUser)) return false;
  const std::string folder = AccountIMFolder(Account);
  // True means that the account exists. A missing folder or an empty file still gives true, with
  // Handle 0 and empty Text.
  if (folder.empty()) return true;
  const std::string text = LoadFileToString(folder + kLastFile, false, true, false);
  if (!text.empty()) {
    TXMLObject root;
    TXMLObject* handle = nullptr;
    const std::string value = root.ParseXML(text) ? root.XPath("data/handle", xetXML, &handle) : std::string();
    // Two forms are read: XML with a data/handle element, or, when there is no such element, text
    // that is itself the number.
    Handle = AnsiToInt(handle ? value : text);
  }
  if (Text) *Text = text;
  return true;
}

// ---- IM logs -------------------------------------------------------------------------

bool AppendToLogFile(const std::string& Text, const std::string& FileName) {
  try {
    TThreadLockGuard guard(kIMFileLock, kLogAppendLockTag);
    return SaveStringToFileCached(Text, FileName, false, true, true, false);
  } catch (const std::exception&) {
    // A log that cannot be written is reported as false and never as an exception, so message
    // handling is not interrupted.
    return false;
  }
}

namespace {

// Text with a blank after every line feed that has none, so that none of a
// field's lines reads as an entry of its own; a body MessageBodyText
// indented stays as it is.
std::string Continued(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    out += Text[i];
    // "a\nb" becomes "a\n b", and a line feed at the very end gets its blank too, because more
    // text may follow the field in the entry.
    if (Text[i] == '\n' && (i + 1 == Text.size() || Text[i + 1] != ' ')) out += ' ';
  }
  return out;
}

}  // namespace

std::string IMLogLine(const std::string& From, const std::string& To, const std::string& Body,
                      const std::string& Subject, TDateTime When) {
  const TDecodedDateTime d = Decoded(When);
  char stamp[32];
  // The stamp is 22 characters long for a four-digit year, for example "[2024-03-05 14:07:09] ".
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d] ", d.Year, d.Month, d.Day, d.Hour, d.Minute,
                d.Second);
  std::string line = stamp;
  line += "<" + Continued(From) + "> <" + Continued(To) + "> ";
  if (!Subject.empty()) line += "[" + Continued(Subject) + "] ";
  return line + Continued(Body) + kIMLineBreak;
}

bool LogIMMessage(const std::string& From, const std::string& To, const std::string& Body,
                  const std::string& Subject) {
  if (Body.empty() && Subject.empty()) return false;
  // Taken once, so the stamp in the entry and the file names of the day log and both histories
  // agree even at midnight.
  const TDateTime now = NowLocal();
  const std::string line = IMLogLine(From, To, Body, Subject, now);
  const TIMSettings& settings = IMSettings();
  bool written = false;
  if (settings.IMLogMessages) {
    const std::string logPath = ServerSettings().LogTexts[lxLogPath];
    if (!logPath.empty())
      written = AppendToLogFile(line, FolderWithDelimiter(logPath) + kIMLogFolder + DateStamp(Decoded(now), true) +
                                          kIMLogExtension);
  }
  if (settings.IMHistoryArchive) {
    // The call stands left of the "||" on purpose: with the operands swapped, an earlier success
    // would skip writing this history.
    written = WriteUserHistory(From, To, line, now) || written;
    written = WriteUserHistory(To, From, line, now) || written;
  }
  return written;
}

bool WriteUserHistory(const std::string& Address, const std::string& Peer, const std::string& Line, TDateTime When) {
  // The other side is often on a remote server and has no history here; that is a quiet false, not
  // an error.
  if (!IsLocalDomain(Address)) return false;
  TUserSetting account;
  if (!GetAccountOfType(Address, account, aaUser)) return false;
  const std::string folder = AccountIMFolder(account);
  const std::string peer = HistoryFolderName(Peer);
  if (folder.empty() || peer.empty()) return false;
  const std::string fileName = folder + kIMHistoryFolder + peer + "/" + DateStamp(Decoded(When), false) + kIMLogExtension;
  // A path outside the account's folder is never written; it is reported in the error log just
  // like a failed append.
  if (PathIsBelow(folder, fileName, true) && AppendToLogFile(Line, fileName)) return true;
  WriteLog(ltError, kLogSystemSource, kHistoryWriteError + fileName, 1, 0);
  return false;
}

std::string MessageBodyText(const std::string& Body) {
  // A raw "<" marks the body as HTML to be turned into text; without one only the XML escapes are
  // decoded.
  const std::string text = Body.find('<') != std::string::npos ? HTMLToUTF8Text(Body, std::string())
                                                                : XMLDecodeText(Body);
  std::string indented;
  indented.reserve(text.size());
  for (char c : text) {
    indented += c;
    // Continued finds this blank in place and adds no second one when the entry is built.
    if (c == '\n') indented += ' ';
  }
  return indented;
}

bool LogMessageStanza(const std::string& From, const std::string& To, const std::string& Stanza) {
  // Resources are cut off, so talks with one contact from several devices share a history folder.
  return LogIMMessage(BareJID(From), BareJID(To), MessageBodyText(XMLGetValue(Stanza, "body", false, xetNone)),
                      XMLGetValue(Stanza, "subject"));
}

}  // namespace gs
