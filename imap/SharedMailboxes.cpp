/*
 * Keeps one process-wide list of shared mailbox entries behind a reader-writer lock and moves it
 * between memory and a text file with one line per entry. Lookups and group updates first go
 * through EnsureLoaded, which reads the file when none was read yet or the configuration folder
 * has changed. A group update changes the list, then the access list file in the group's mailbox,
 * then writes the whole list and last notifies the services, with global thread lock 3 held
 * throughout. Before InitializeSharedMailboxes has run, functions that need the list do nothing
 * and report false or an empty list.
 */
#include "imap/SharedMailboxes.h"

#include <exception>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "imap/IMAPACL.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

// Global lock 3 serialises a group share's whole update (its access list
// and the file).
constexpr int kSharedThreadLock = 3;
constexpr const char* kSharedUpdateOwner = "IMAPShared_1457";

// The process's list. Connection threads read it while account
// administration changes it.
struct TSharedMailboxState {
  // Guards the three fields below. The pointer gState is not guarded, so it has to be set before
  // the first use and cleared after the last.
  TReadersWriterLock Lock;
  std::vector<MailboxInfo::TGeneralMailboxInfo> List;
  bool Loaded = false;
  std::string LoadedFrom;
};
TSharedMailboxState* gState = nullptr;

std::string DefaultFileName() {
  const std::string config = ConfigPath();
  return config.empty() ? std::string() : FolderWithDelimiter(config) + kSharedMailboxesFile;
}

// Releases the lock on every way out of the scope, exceptions included; a copy would leave the
// lock twice, so copying is deleted.
class TReaderGuard {
public:
  explicit TReaderGuard(TReadersWriterLock& lock) : FLock(lock) { FLock.ReaderEnter(); }
  ~TReaderGuard() { FLock.ReaderLeave(); }
  TReaderGuard(const TReaderGuard&) = delete;
  TReaderGuard& operator=(const TReaderGuard&) = delete;

private:
  TReadersWriterLock& FLock;
};

class TWriterGuard {
public:
  explicit TWriterGuard(TReadersWriterLock& lock) : FLock(lock) { FLock.WriterEnter(); }
  ~TWriterGuard() { FLock.WriterLeave(); }
  TWriterGuard(const TWriterGuard&) = delete;
  TWriterGuard& operator=(const TWriterGuard&) = delete;

private:
  TReadersWriterLock& FLock;
};

// Reads the file into the list; the writer lock is held.
void LoadLocked(const std::string& fileName) {
  gState->List = fileName.empty() ? std::vector<MailboxInfo::TGeneralMailboxInfo>()
                                  : ParseSharedMailboxes(LoadFileToString(fileName, false, true, false));
  // Set even when the list came out empty, so a missing file is not read again on every lookup.
  gState->Loaded = true;
  gState->LoadedFrom = fileName;
}

// The list holds the file of the current configuration folder before
// anyone reads or changes it, so the first change never writes a list
// that lacks the file's entries.
void EnsureLoaded() {
  const std::string fileName = DefaultFileName();
  {
    TReaderGuard reader(gState->Lock);
    if (gState->Loaded && gState->LoadedFrom == fileName) return;
  }
  TWriterGuard writer(gState->Lock);
  // Checked again because another thread may have loaded the list between the reader leaving and
  // this writer entering.
  if (!gState->Loaded || gState->LoadedFrom != fileName) LoadLocked(fileName);
}

bool SameOwner(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

std::string FormatList(const std::vector<MailboxInfo::TGeneralMailboxInfo>& list) {
  std::string text;
  for (const MailboxInfo::TGeneralMailboxInfo& entry : list) text += FormatSharedMailboxLine(entry) + "\r\n";
  return text;
}

}  // namespace

std::string FormatSharedMailboxLine(const MailboxInfo::TGeneralMailboxInfo& Entry) {
  std::string line = Entry.OwnerEmail;
  // Owner "sales", folder ".", name "Team", access list "a;b" and the flag set give
  // "sales/.;Team;a;b;1".
  if (!Entry.FFolder.empty()) line += "/" + Entry.FFolder;
  line += ";" + Entry.FImaginaryMailbox + ";" + Entry.FDomain + ";" + (Entry.RootInselectable ? "1" : "0");
  return line;
}

std::vector<MailboxInfo::TGeneralMailboxInfo> ParseSharedMailboxes(const std::string& Text) {
  std::vector<MailboxInfo::TGeneralMailboxInfo> list;
  size_t start = 0;
  while (start < Text.size() && list.size() < kMaxSharedMailboxes) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    const size_t length = end - start;
    // An overlong line becomes empty and so fails the field count below, without being copied.
    const std::string line = length <= kMaxSharedMailboxLine ? TrimSpaces(Text.substr(start, length)) : "";
    start = end + 1;
    // Owner, name, the access list (itself ";"-separated) and the flag.
    const std::vector<std::string> fields = SplitText(line, ';');
    // Owner, name and flag are the least a line needs; with just three fields the access list
    // stays empty.
    if (fields.size() < 3) continue;
    MailboxInfo::TGeneralMailboxInfo entry;
    const std::string owner = TrimSpaces(fields.front());
    const size_t slash = owner.find('/');
    entry.OwnerEmail = TrimSpaces(owner.substr(0, slash));
    if (slash != std::string::npos) entry.FFolder = TrimSpaces(owner.substr(slash + 1));
    entry.FImaginaryMailbox = TrimSpaces(fields[1]);
    if (entry.OwnerEmail.empty() || entry.FImaginaryMailbox.empty()) continue;
    entry.RootInselectable = TrimSpaces(fields.back()) == "1";
    // Everything between name and flag is joined again, so the five fields of "sales;Team;a;b;1"
    // give "a;b".
    for (size_t i = 2; i + 1 < fields.size(); ++i) entry.FDomain += (i > 2 ? ";" : "") + fields[i];
    entry.SharingType = IMAPStoreRecords::TSharingType::PublicSharing;
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<MailboxInfo::TGeneralMailboxInfo> SharedMailboxList() {
  if (!gState) return {};
  EnsureLoaded();
  TReaderGuard reader(gState->Lock);
  return gState->List;
}

void LoadSharedMailboxes(const std::string& FileName) {
  if (!gState) return;
  TWriterGuard writer(gState->Lock);
  LoadLocked(FileName.empty() ? DefaultFileName() : FileName);
}

bool FindSharedMailbox(const std::string& FolderName, MailboxInfo::TGeneralMailboxInfo& Entry) {
  if (!gState) return false;
  EnsureLoaded();
  const std::string name = LowerCaseAscii(FolderName);
  TReaderGuard reader(gState->Lock);
  const MailboxInfo::TGeneralMailboxInfo* best = nullptr;
  for (const MailboxInfo::TGeneralMailboxInfo& entry : gState->List) {
    const std::string shared = LowerCaseAscii(entry.FImaginaryMailbox);
    // The character after the prefix must be a backslash: "Team\Old" matches "Team", while
    // "Teamwork" does not.
    const bool matches = name == shared || (name.size() > shared.size() && name.compare(0, shared.size(), shared) == 0 &&
                                            name[shared.size()] == '\\');
    if (matches && (!best || shared.size() >= best->FImaginaryMailbox.size())) best = &entry;
  }
  if (!best) return false;
  // Copied while the reader lock is held, as best points into the list.
  Entry = *best;
  return true;
}

void SetOwnerGroupACL(const std::string& Group, const std::string& ACLFile, const std::string& Folder, bool Remove) {
  TACLMap acl = LoadACLFile(ACLFile);
  const std::string folder = Folder.empty() ? std::string("inbox") : Folder;
  const std::string id = "[" + LowerCaseAscii(Group) + "]";
  const bool present = GetACLEntry(acl, folder, id) != 0;
  // A group that already has an entry keeps its present rights; they are not reset to level 0.
  if (!present && !Remove) {
    SetACLEntry(acl, folder, id, GroupwareMaskToRights(GroupwareRightsForLevel(0)) + 1);
    SaveACLFile(acl, ACLFile);
  } else if (present && Remove) {
    acl.Delete(folder, id);
    SaveACLFile(acl, ACLFile);
  }
}

bool SetSharedMailbox(const std::string& Group, const std::string& SharedName, bool Remove) {
  if (!gState || Group.empty() || SharedName.empty()) return false;
  // A group without a mailbox folder has no access list to keep: nothing
  // changes rather than an entry without its rights.
  const std::string root = FullMailboxPath(MakeMailboxPath(Group, true));
  if (root.empty()) return false;
  EnsureLoaded();
  TThreadLockGuard lock(kSharedThreadLock, kSharedUpdateOwner);
  try {
    std::string folder;
    std::string owner = Group;
    bool found = false;
    {
      // This lock must be released before SaveSharedMailboxes, which enters the same lock as a
      // reader.
      TWriterGuard writer(gState->Lock);
      std::vector<MailboxInfo::TGeneralMailboxInfo>& list = gState->List;
      // Searches from the end and stops at the first hit, so of several entries for one group just
      // the last is changed or dropped.
      for (size_t i = list.size(); i-- > 0;) {
        if (!SameOwner(list[i].OwnerEmail, Group)) continue;
        found = true;
        if (Remove) {
          folder = list[i].FFolder;
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          // A rename changes the name alone; folder, access list and flag stay.
          list[i].FImaginaryMailbox = SharedName;
          owner = list[i].OwnerEmail;
          folder = list[i].FFolder;
        }
        break;
      }
      if (!found && !Remove) {
        MailboxInfo::TGeneralMailboxInfo entry;
        entry.OwnerEmail = Group;
        entry.FImaginaryMailbox = SharedName;
        entry.RootInselectable = true;
        entry.FFolder = ".";
        entry.SharingType = IMAPStoreRecords::TSharingType::PublicSharing;
        list.push_back(entry);
        folder = entry.FFolder;
      }
    }
    // With Remove and no matching entry, folder is still empty here, and SetOwnerGroupACL takes
    // that as "inbox".
    SetOwnerGroupACL(owner, root + kACLFileName, folder, Remove);
    if (!SaveSharedMailboxes()) return false;
    // Sent after the file is written, so a service that reads it on the notice finds the new list.
    NotifyService(stSMTP, kSharedMailboxNotice, kSharedMailboxNoticeParam, 0);
    NotifyService(stPOP3, kSharedMailboxNotice, kSharedMailboxNoticeParam, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void DeleteSharedMailboxEntry(size_t Index) {
  if (!gState) return;
  TWriterGuard writer(gState->Lock);
  // Changes memory only; the file follows at the next SaveSharedMailboxes. Index counts in the
  // list as it stands now, and one past the end does nothing.
  if (Index < gState->List.size()) gState->List.erase(gState->List.begin() + static_cast<std::ptrdiff_t>(Index));
}

bool SaveSharedMailboxes(const std::string& FileName) {
  if (!gState) return false;
  const std::string config = ConfigPath();
  if (config.empty() || !DirectoryExistsUtf8(config, true)) return false;
  const std::string fileName = FileName.empty() ? DefaultFileName() : FileName;
  std::string text;
  {
    TReaderGuard reader(gState->Lock);
    // The text is built under the lock and written after it, so the list is not locked during disk
    // access.
    text = FormatList(gState->List);
  }
  return SaveStringToFile(text, fileName, false, false, true, true);
}

void InitializeSharedMailboxes() { gState = new TSharedMailboxState; }

void FinalizeSharedMailboxes() {
  // Takes no lock, so every thread that uses the list must be done by now.
  delete gState;
  gState = nullptr;
}

}  // namespace gs
