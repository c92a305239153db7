/*
 * Works on one account's folders and messages inside the process, through a connection object
 * filled from the user's settings and a single message store. Folder names are sanitized and
 * resolved to a TMailboxInfo, from which the folder calls derive directories and "metadata.dat".
 * The message calls begin with Select, which opens a folder in the store or refreshes the one
 * already open. Since they share that store, selecting another folder changes what it holds, and
 * items handed out earlier should not be used after that.
 */
#include "imap/IMAPEmbeddedClient.h"

#include <filesystem>
#include <system_error>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitPaths.h"
#include "imap/FolderMetadata.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxIndexFiles.h"
#include "imap/MailboxResolution.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kFlagsWordMissing = "IMAP embedded client - no flag word for %s";

// The folder's "metadata.dat".
std::string MetadataFile(const TMailboxInfo& Info) { return Info.Specific.FullFolderPath + kFolderMetadataFile; }

// Puts the connection back to no groupware integration however the listing
// ends.
struct TIntegrationScope {
  TIMAPConnection& C;
  explicit TIntegrationScope(TIMAPConnection& Connection) : C(Connection) { C.IntegrateGW = gwConnectorIntegration; }
  ~TIntegrationScope() { C.IntegrateGW = gwNoIntegration; }
};

}  // namespace

// The leading separator is cut last because dropping ".." can expose one: "../A" becomes "..\A",
// then "\A", then "A". Double dots inside a name go too, so "a..b" becomes "ab".
std::string SanitizeFolderName(const std::string& Name) {
  std::string s = ReplaceFlags(Name, "/", "\\", rfReplaceAll);
  s = ReplaceFlags(s, "..", "", rfReplaceAll);
  if (!s.empty() && s.front() == '\\') s.erase(0, 1);
  return s;
}

// Directory has to end in a delimiter, as the file names are appended directly. A known time for
// the index or the access list is enough proof; otherwise the directory itself is asked.
bool IMAPFolderExists(const std::string& Directory) {
  if (TSmallFilesCache* cache = IMAPStoreFilesCache()) {
    for (const char* name : {kIMAPIndexFile, kACLFileName})
      if (cache->GetFileTime(Directory + name) > 0) return true;
  }
  return DirectoryExistsUtf8(Directory, true);
}

TIMAPEmbeddedClient::TIMAPEmbeddedClient(const TUserSetting& User, uint32_t NotifFlags)
    : pIMAPConnection(std::make_unique<TIMAPConnection>()), FStore(std::make_unique<TMessageStoreObject>(true)) {
  pIMAPConnection->User = User;
  pIMAPConnection->Email = AccountPrimaryAddress(User);
  pIMAPConnection->IntegrateGW = gwNoIntegration;
  FStore->NotificationFlags = NotifFlags;
  // MailboxDirectory reads the connection's User, so this has to follow its assignment. An empty
  // path makes no directory.
  const std::string root = MailboxDirectory();
  if (!root.empty() && !IMAPFolderExists(root)) EnsureDirectory(root, true);
}

TIMAPEmbeddedClient::~TIMAPEmbeddedClient() {
  FStore.reset();
  pIMAPConnection.reset();
}

std::string TIMAPEmbeddedClient::MailboxDirectory() const {
  return FullMailboxPath(pIMAPConnection->User.Get(UserFields::MailBoxPath));
}

bool TIMAPEmbeddedClient::Lookup(const std::string& FolderName, TMailboxInfo& Info) const {
  return GetMailboxInfo(*pIMAPConnection, SanitizeFolderName(FolderName), Info);
}

bool TIMAPEmbeddedClient::Select(const std::string& FolderName, std::unique_ptr<TIMAPLockInfo>* PLockInfo) {
  bool selected = false;
  // Names are compared as given, before sanitizing, so "A/B" after "A\B" opens the folder anew
  // instead of refreshing it. An empty Path means that no folder is open yet.
  if (FolderName != FSelectedFolderName || FStore->Path.empty()) {
    TMailboxInfo info;
    if (!Lookup(FolderName, info)) return false;
    selected = FStore->OpenBox(pIMAPConnection->Email, info, PLockInfo, false, nullptr);
    if (selected) FSelectedFolderName = FolderName;
  } else {
    selected = FStore->RefreshBox(false, PLockInfo, false, false);
  }
  // A failed selection hands out no lock.
  if (!selected && PLockInfo && *PLockInfo) FStore->UnlockBox(*PLockInfo, true);
  return selected;
}

std::string TIMAPEmbeddedClient::CreateFolder(const std::string& FolderName) {
  const std::string name = SanitizeFolderName(FolderName);
  // The rest is made below the nearest folder that exists; it has to keep
  // to the mailbox like any folder name.
  // The empty name is the mailbox root, which is no folder to make.
  if (name.empty() || !IsConfinedFolderName(name)) return {};
  TMailboxInfo ancestor;
  std::string rest;
  if (!ResolveNearestFolder(*pIMAPConnection, name, ancestor, rest)) return {};
  // An empty rest means the folder exists already and only its id is fetched. With "Work" present,
  // "Work\2024\Q1" leaves "2024\Q1", and "2024/Q1/" is made below it.
  if (!rest.empty()) {
    const std::string dir = ancestor.Specific.FullFolderPath + ReplaceFlags(rest, "\\", "/", rfReplaceAll) + "/";
    if (!EnsureDirectory(dir, true)) return {};
  }
  return GetFolderID(FolderName);
}

// Can write as well as read, since a folder without an id is given one. An unknown folder, an
// unreadable file and an id that could not be stored all give an empty text.
std::string TIMAPEmbeddedClient::GetFolderID(const std::string& FolderName) {
  TMailboxInfo info;
  if (!Lookup(FolderName, info)) return {};
  std::string id;
  if (!ReadFolderMetadata(MetadataFile(info), kFolderIdEntry, id, false, false)) return {};
  return id;
}

bool TIMAPEmbeddedClient::SetMetaData(const std::string& FolderName, const std::string& MetaName,
                                      const std::string& MetaValue) {
  TMailboxInfo info;
  return Lookup(FolderName, info) && WriteFolderMetadata(MetadataFile(info), MetaName, MetaValue);
}

std::string TIMAPEmbeddedClient::GetFolderById(const std::string& FolderId) {
  TIntegrationScope scope(*pIMAPConnection);
  const std::string root = MailboxDirectory();
  const bool spam = IsSpamFolderEnabled(pIMAPConnection->User);
  std::error_code error;
  // Links are not followed: a folder is a directory of the mailbox itself.
  std::filesystem::recursive_directory_iterator walk(root, error), end;
  for (; !error && walk != end; walk.increment(error)) {
    if (!walk->is_directory(error) || walk->is_symlink(error)) continue;
    const std::string rel = walk->path().lexically_relative(root).generic_string();
    // The spam folder is listed under its own name; the other "~" folders
    // are the store's own.
    std::string name = ReplaceFlags(rel, "/", "\\", rfReplaceAll);
    if (!name.empty() && name.front() == '~') {
      // Set before the spam test, so the walk enters no top-level "~" folder, the spam folder
      // included.
      walk.disable_recursion_pending();
      if (!(spam && name == "~spam")) continue;
      name = IMAPFolderSettings().SpamFolderName;
    }
    std::string id;
    // Folders passed on the way get an id stored if they had none, so even a search without a
    // match can write files.
    if (!ReadFolderMetadata(walk->path().string() + "/" + kFolderMetadataFile, kFolderIdEntry, id, false, false))
      continue;
    // Without the test for empty, an empty FolderId would match a folder whose id could not be
    // stored.
    if (!id.empty() && id == FolderId) return name;
  }
  return {};
}

// On success the lock stays with the caller, who releases it through Store. Store and the items
// are borrowed from this client; the returned vector owns only the pointers.
std::unique_ptr<std::vector<TMessageStoreItem*>> TIMAPEmbeddedClient::GetFolderContent(
    const std::string& FolderName, TMessageStoreObject*& Store, std::unique_ptr<TIMAPLockInfo>* PLockInfo) {
  Store = nullptr;
  if (!Select(FolderName, PLockInfo)) return nullptr;
  try {
    auto items = std::make_unique<std::vector<TMessageStoreItem*>>();
    items->reserve(static_cast<size_t>(FStore->GetItemCount()));
    for (int32_t i = 0; i < FStore->GetItemCount(); ++i) items->push_back(FStore->GetItem(i));
    Store = FStore.get();
    return items;
  } catch (const std::exception&) {
    // The caller gets no Store to unlock with, so the lock has to be released here.
    if (PLockInfo && *PLockInfo) FStore->UnlockBox(*PLockInfo, true);
    return nullptr;
  }
}

std::unique_ptr<std::vector<TMessageStoreItem*>> TIMAPEmbeddedClient::GetFolderContent(const std::string& FolderName) {
  TMessageStoreObject* store = nullptr;
  return GetFolderContent(FolderName, store, nullptr);
}

bool TIMAPEmbeddedClient::AddItems(const std::string& FolderName, const std::vector<std::string>& FileNames,
                                   const std::vector<uint32_t>& FlagsList,
                                   const std::vector<std::string>& RawKeywordList,
                                   std::vector<std::string>* DestFileIDList) {
  if (!Select(FolderName, nullptr)) return false;
  std::vector<uint32_t> uids;
  return FStore->AddCopyFiles(FileNames, FlagsList, RawKeywordList, true, uids, DestFileIDList, std::string(),
                              nullptr, nullptr, nullptr, false, nullptr, nullptr);
}

bool TIMAPEmbeddedClient::SetItemsFlags(const std::string& FolderName, const std::vector<std::string>& FileIDS,
                                        const std::vector<uint32_t>& Flags, TFlagMode FlagMode, uint32_t FlagMask) {
  std::unique_ptr<TIMAPLockInfo> lock;
  if (!Select(FolderName, &lock)) return false;
  bool result = true;
  try {
    bool found = false;
    for (size_t i = 0; i < FileIDS.size(); ++i) {
      TMessageStoreItem* item = FStore->Find(FileIDS[i], false);
      // An id that is not in the folder is passed over and does not make the call fail.
      if (!item) continue;
      // A shorter flag list leaves the rest of the messages as they are.
      if (i >= Flags.size()) {
        IMAPStoreLog(FormatAnsi(kFlagsWordMissing, {FileIDS[i]}));
        continue;
      }
      // With current flags 0x7, a given 0x2 and FlagMask 0x6, fmSet gives 0x3, fmAdd 0x7 and
      // fmRemove 0x5. Bits outside the mask keep their state in each mode.
      const uint32_t current = item->Flags(), value = Flags[i] & FlagMask;
      switch (FlagMode) {
        case fmSet: item->SetFlags((current & ~FlagMask) | value); break;
        case fmAdd: item->SetFlags(current | value); break;
        case fmRemove: item->SetFlags(current & ~value); break;
      }
      found = true;
    }
    // One save covers the changes of the whole loop, under the lock taken by Select. When no
    // message was changed nothing is saved and the result stays true.
    if (found) result = FStore->SaveBox(lock.get());
  } catch (const std::exception&) {
    result = false;
  }
  // Reached after an exception too, since the handler above only records the failure.
  FStore->UnlockBox(lock, true);
  return result;
}

bool TIMAPEmbeddedClient::Expunge(const std::string& FolderName) {
  if (!Select(FolderName, nullptr)) return false;
  FStore->Expunge();
  return true;
}

}  // namespace gs
