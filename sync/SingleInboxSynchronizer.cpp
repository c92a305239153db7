/*
 * Compares, for one domain, what the voicemail server holds, what the mailbox holds and the rows
 * in the database. Initialize must succeed before Sync, which pairs voicemail users with local
 * accounts and passes each pair through SyncAccount down to SyncFolder. There each side is turned
 * into additions, changes and deletions against the database; changes and deletions from both
 * sides are keyed by the mailbox file id, so that conflicts can be matched. Each step alters a
 * mailbox or the voicemail server first and the database after it. An account's LDAP export lines
 * are built here too, independently of a run.
 */
#include "sync/SingleInboxSynchronizer.h"

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/MD5.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/CiscoSyncQueue.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

constexpr const char* kSIHTTPScheme = "http://";
constexpr const char* kSIHTTPSScheme = "https://";
constexpr const char* kSILdiffSSHA = "{SSHA}";
// The salt's length is not written into the exported value: a reader takes whatever follows the
// 20-byte SHA-1 digest as salt.
constexpr size_t kSILdiffSaltBytes = 8;

// Lines about the run, its accounts and their folder lists pass level 1; the steps inside a folder
// keep the default 2.
void SILog(const std::string& format, std::initializer_list<TVarRec> args, uint8_t level = 2) {
  CiscoLog(FormatAnsi(format, args), level);
}

bool SIStartsWith(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && SameTextAscii(std::string_view(text).substr(0, n), prefix);
}

// A second item with the same key replaces the first, and keys differing only in letter case are
// the same key.
template <typename T>
void SIAddCopy(TSIChangeSet<T>& set, const std::string& key, std::unique_ptr<T> item) {
  set[LowerCaseAscii(key)] = std::move(item);
}

// The change set's items, handed over in key order.
TSyncedItems SITakeRows(TSIChangeSet<TSyncedItem>& set) {
  // The pointers are moved out, so the set is cleared rather than left with null entries; callers
  // must take any count from the returned rows.
  TSyncedItems rows;
  rows.reserve(set.size());
  for (auto& [key, row] : set) rows.push_back(std::move(row));
  set.clear();
  return rows;
}

// Adds what Current has and the database lacks, what changed its read state,
// and what the database has and Current lost.
template <typename TItem, typename TAdd>
void SICompareItems(THashObjectCollection& DBMap, const TSyncedItems& Rows,
                  const std::vector<std::unique_ptr<TItem>>& Current, bool ByCiscoID, TSIChangeSet<TAdd>& Add,
                  TSIChangeSet<TSyncedItem>& Changes, TSIChangeSet<TSyncedItem>& Delete) {
  // The map must point at the very objects held in Rows, keyed by the id that ByCiscoID selects.
  // Example: the rows are A (read), B and C, and the side now has A (unread), C and D. A goes to
  // Changes, D to Add and B to Delete, while C, with the same read state, goes nowhere.
  std::set<std::string> seen;
  for (const auto& c : Current) {
    seen.insert(LowerCaseAscii(c->Id));
    auto* row = static_cast<TSyncedItem*>(DBMap.Get(c->Id));
    if (!row) {
      // The cast is unchecked: Duplicate must return an object of the item's own class, or the
      // voicemail additions would be read as something they are not.
      std::unique_ptr<TGeneralItem> copy = c->Duplicate();
      SIAddCopy(Add, c->Id, std::unique_ptr<TAdd>(static_cast<TAdd*>(copy.release())));
    } else if ((row->Flags & kVoicemailSeenFlag) != (c->Flags & kVoicemailSeenFlag)) {
      // The database row is copied, not the current item, because the row also carries the mailbox
      // file id that serves as key. It takes over the item's whole flag word, although just the
      // seen bit decides whether it counts as changed.
      auto changed = row->Duplicate();
      changed->Flags = c->Flags;
      SIAddCopy(Changes, row->TKFileId, std::move(changed));
    }
  }
  for (const auto& row : Rows) {
    const std::string& key = ByCiscoID ? row->CiscoID : row->TKFileId;
    // A row whose key came twice is represented by the later one only.
    if (DBMap.Get(key) != row.get() || seen.count(LowerCaseAscii(key))) continue;
    // Filed under the mailbox file id even when the voicemail side was compared, so deletions from
    // both sides share one key space.
    SIAddCopy(Delete, row->TKFileId, row->Duplicate());
  }
}

// Drops the entries of Side whose key the voicemail side deleted or changed.
void SIDropConflicts(TSIChangeSet<TSyncedItem>& Side, const TSIChangeSet<TSyncedItem>& CiscoDelete,
                   const TSIChangeSet<TSyncedItem>& CiscoChanges, const char* Message) {
  // The iterator comes from erase after a removal and is advanced by hand otherwise, as the erased
  // one may no longer be used.
  for (auto it = Side.begin(); it != Side.end();) {
    if (CiscoDelete.count(it->first) || CiscoChanges.count(it->first)) {
      CiscoLog(Message, 2);
      it = Side.erase(it);
    } else {
      ++it;
    }
  }
}

// The salt is random for each call, so exporting the same password twice gives different values.
// It is hashed after the password and appended again after the digest, where a directory server
// finds it to check a login.
std::string SISaltedHash(const std::string& password) {
  std::string salt(kSILdiffSaltBytes, '\0');
  RandomBytes(salt.data(), salt.size());
  return kSILdiffSSHA + Base64EncodeStr(SHA1String(password + salt, false) + salt);
}

}  // namespace

// DB doubles as the mark that the object is ready: it is reset when the database cannot be opened,
// and Sync refuses to run while it is null. The settings are kept by pointer, not copied.
bool TSingleInboxSynchronizer::Initialize(const std::string& ADomainStr, const TCiscoDomainSyncSettings& ASettings,
                                          const std::string& BasePath) {
  if (!ASettings.SingleInboxEnabled) return false;
  Settings = &ASettings;
  DB = std::make_unique<TSingleInboxDatabase>();
  if (!DB->Initialize(ASettings.SyncDBConnection, BasePath)) {
    DB.reset();
    return false;
  }
  DomainStr = ADomainStr;
  return true;
}

// Reads Settings without a check, so Initialize must come first. Sync passes the domain and an
// empty object id for the client that subscribes to events; SyncAccount passes the account's
// address and the voicemail user's object id.
std::unique_ptr<TCiscoClient> TSingleInboxSynchronizer::NewClient(const std::string& OwnerEmail,
                                                                  const std::string& UserObjectId) const {
  auto client = std::make_unique<TCiscoClient>(OwnerEmail, Settings->SingleInboxHost, Settings->SingleInboxUser,
                                               Settings->SingleInboxPassword, UserObjectId, ccCUC);
  client->CAFile = Settings->CAFile;
  return client;
}

std::string TSingleInboxSynchronizer::PushURL() const {
  std::string text = Settings->SingleInboxPushURL;
  if (text.empty()) {
    const std::string web = WebClientURL(MailServer().Get(TMailServer::WebClientAddress), kSIWebSuffix, false, true);
    // The web address's own scheme is kept, like a configured one.
    text = (SIStartsWith(web, kSIHTTPSScheme) ? kSIHTTPSScheme : "") + GetToken(web, 2, '/') + kSIPushDefaultPath;
  }
  // The callback keeps the configured scheme: an "https" address must not
  // be told to post its events in the clear.
  const bool secure = SIStartsWith(text, kSIHTTPSScheme);
  if (secure || SIStartsWith(text, kSIHTTPScheme)) text = GetToken(text, 2, '/', true, false, true);
  if (text.empty() || text.back() != '/') text += '/';
  return (secure ? kSIHTTPSScheme : kSIHTTPScheme) + text + kSIPushPage + URLEncode(DomainStr);
}

// Both restrictions may be empty; just then the run is full, which is also passed to ListUsers and
// leads to the push subscription. A failing account turns the result false but does not stop the
// accounts after it.
bool TSingleInboxSynchronizer::Sync(const std::string& RestrictedAccount, const std::string& RestrictedCiscoID) {
  if (!DB) return false;
  const bool fullRun = RestrictedAccount.empty() && RestrictedCiscoID.empty();
  std::unique_ptr<TCiscoClient> client = NewClient(DomainStr, std::string());
  TCISCOHelper* helper = CiscoHelper();
  std::unique_ptr<TCiscoList<TCiscoAccount>> users =
      helper ? helper->ListUsers(DomainStr, *Settings, ccCUC, fullRun) : nullptr;
  if (!users) {
    SILog(kSIRemoteListFailure, {}, 1);
    return false;
  }
  SILog(kSIRemoteListSuccess, {static_cast<int32_t>(users->size())}, 1);
  std::map<std::string, std::unique_ptr<TCiscoAccount>> accounts;
  for (auto& user : *users) {
    const std::string key = LowerCaseAscii(user->UserId);
    // The first user of a key wins: of "Anna" and "anna" just the one listed earlier is
    // synchronised. Later ones stay in the list and are freed with it.
    if (!accounts.count(key)) accounts[key] = std::move(user);
  }
  SILog(kSIRemoteListUnique, {static_cast<int32_t>(accounts.size())}, 1);

  bool result = true;
  TAnsiStringList pushList;
  for (const auto& [key, account] : accounts) {
    // Compared with the id as the server spelled it, not with the lower-cased key, because this
    // test minds letter case.
    if (!RestrictedCiscoID.empty() && RestrictedCiscoID != account->UserId) continue;
    TUserSetting user;
    if (!FindLocalAccount(*account, user)) {
      SILog(kSIAccountNotFound, {account->UserId}, 1);
      continue;
    }
    SILog(kSIAccountFound, {account->UserId}, 1);
    if (RestrictedAccount.empty() || RestrictedAccount == AccountPrimaryAddress(user))
      if (!SyncAccount(user, *account)) result = false;
    // A matched user is listed even if its synchronisation failed, so one failed run does not drop
    // it from the subscription. The list is used in a full run only.
    if (RestrictedAccount.empty()) pushList.Add(account->UserId);
  }
  if (fullRun) {
    // The setting is in minutes and is turned into seconds: 30 becomes 1800.
    const int32_t lifetime = static_cast<int32_t>(SyncSettings().CiscoPushLifetimeMinutes) * 60;
    client->SubscribeForPUSH(PushURL(), pushList, lifetime);
  }
  return result;
}

// User may be relied on only when the result is true. An empty key, or a source the switch does
// not know, finds nobody.
bool TSingleInboxSynchronizer::FindLocalAccount(const TCiscoAccount& CiscoAccount, TUserSetting& User) const {
  const std::string key = Settings->GetCiscoKey(CiscoAccount);
  if (key.empty()) return false;
  // Found only among the accounts of the domain being synchronised, so that
  // one domain's voicemail users never reach another domain's mailboxes.
  const auto byAddress = [&](const std::string& address) {
    std::string domain;
    return GetAccountSetting(address, User, true, &domain, false, false) && SameTextAscii(domain, DomainStr);
  };
  switch (Settings->TKSource) {
    case tuiAnyEmail:
      return byAddress(key);
    case tuiAnyAlias:
      return byAddress(key + "@" + DomainStr);
    case tuiUserName:
      return FindUserByMailbox(key, DomainStr, User);
    case tuiALiasOrEmail:
      // A key with an "@" is taken as a full address and any other as an alias: "anna" is looked
      // up as "anna@" plus the domain.
      return byAddress(key.find('@') != std::string::npos ? key : key + "@" + DomainStr);
  }
  return false;
}

// The id under which folder rows are stored and looked up. It depends on the storage mode, so rows
// saved under a mailbox name are not looked up once accounts live in the database, where the
// numeric id is used.
std::string TSingleInboxSynchronizer::GetOwnerID(const TUserSetting& User) {
  if (MailServer().Get(TMailServer::AccountStorage) == kAccountStorageDatabase)
    return std::to_string(UserSettingID(User));
  return CutAtSemicolon(User.Get(UserFields::MailBox));
}

bool TSingleInboxSynchronizer::SyncAccount(const TUserSetting& User, const TCiscoAccount& CiscoAccount) {
  const std::string address = AccountPrimaryAddress(User);
  SILog(kSISyncingAccount, {address, CiscoAccount.ObjectId}, 1);
  auto rows = DB->GetFolders(GetOwnerID(User));
  if (!rows) {
    SILog(kSIFoldersFailure, {}, 1);
    return false;
  }
  SILog(kSIFoldersSuccess, {static_cast<int32_t>(rows->size())}, 1);
  // These pointers refer to objects owned by rows, so they stay valid when the vector grows below.
  // If a type occurs twice, the later row is used.
  TSyncedFolder* folders[3] = {nullptr, nullptr, nullptr};
  for (const auto& row : *rows) folders[row->FolderType] = row.get();
  for (TSyncFolderType type : {sftInbox, sftSent, sftDeleted})
    if (!folders[type]) {
      // A type without a row gets a fresh one, for which PrepareFolder then finds or makes the
      // mailbox folder.
      rows->push_back(std::make_unique<TSyncedFolder>(type, GetOwnerID(User)));
      folders[type] = rows->back().get();
    }
  TIMAPSimpleClient imap(User);
  std::unique_ptr<TCiscoClient> cisco = NewClient(address, CiscoAccount.ObjectId);
  bool result = true;
  // A failed folder does not keep the remaining ones from being tried.
  for (TSyncFolderType type : {sftInbox, sftSent, sftDeleted})
    if (!SyncFolder(User, CiscoAccount, *folders[type], imap, *cisco)) result = false;
  return result;
}

// Settles which mailbox folder belongs to the row. The stored id outranks the stored path: a
// folder that was renamed is found again by id and its new path saved. If the id is gone, the row
// is dropped and the standard path is tried, and the folder is created there if missing. The
// result is true when a path is known at the end.
bool TSingleInboxSynchronizer::PrepareFolder(TIMAPSimpleClient& IMAPClient, TSyncedFolder& Folder) {
  if (!Folder.TK_id.empty()) {
    // Another folder may now stand at the stored path, so the path is trusted only while it still
    // leads to the stored id.
    if (!Folder.TK_path.empty() && !IMAPClient.FolderIdMatches(Folder.TK_path, Folder.TK_id)) {
      SILog(kSIFolderIdMismatch, {Folder.TK_path, Folder.TK_id});
      Folder.TK_path.clear();
    }
    if (Folder.TK_path.empty()) {
      const std::string path = IMAPClient.GetFolderByID(Folder.TK_id);
      SILog(kSIFolderById, {Folder.TK_id, path});
      if (!path.empty()) {
        Folder.TK_path = path;
        DB->ModifyFolder(Folder);
      }
    }
    if (Folder.TK_path.empty()) {
      SILog(kSIFolderDeleted, {Folder.TK_id});
      DB->DeleteFolder(Folder);
      // Clearing the id sends control into the block below, which starts over from the standard
      // path.
      Folder.TK_id.clear();
    }
  }
  if (Folder.TK_id.empty()) {
    const std::string path = SyncFolderPaths[Folder.FolderType];
    std::string id = IMAPClient.GetFolderByPath(path);
    SILog(kSIFolderByPath, {path, id});
    if (id.empty()) {
      id = IMAPClient.CreateFolder(path);
      SILog(kSIFolderCreated, {path, id});
    }
    if (!id.empty()) {
      Folder.TK_id = id;
      Folder.TK_path = path;
    }
    DB->AddFolder(Folder);
  }
  return !Folder.TK_path.empty();
}

bool TSingleInboxSynchronizer::GetCiscoChanges(THashObjectCollection& DBContentByCiscoID, const TSyncedItems& Rows,
                                               TSyncFolderType FolderType, TCiscoClient& CiscoClient,
                                               std::unique_ptr<TSIChangeSet<TCiscoItem>>& CiscoAdd,
                                               std::unique_ptr<TSIChangeSet<TSyncedItem>>& CiscoChanges,
                                               std::unique_ptr<TSIChangeSet<TSyncedItem>>& CiscoDelete) {
  // All three sets are null on failure and all are set on success, so callers must test the result
  // before using them.
  CiscoAdd.reset();
  CiscoChanges.reset();
  CiscoDelete.reset();
  auto current = CiscoClient.GetFolderItems(FolderType);
  if (!current) return false;
  CiscoAdd = std::make_unique<TSIChangeSet<TCiscoItem>>();
  CiscoChanges = std::make_unique<TSIChangeSet<TSyncedItem>>();
  CiscoDelete = std::make_unique<TSIChangeSet<TSyncedItem>>();
  // The map and the flag must agree: true goes with the map keyed by voicemail id, false with the
  // one keyed by mailbox file id.
  SICompareItems(DBContentByCiscoID, Rows, *current, true, *CiscoAdd, *CiscoChanges, *CiscoDelete);
  return true;
}

bool TSingleInboxSynchronizer::GetIMAPChanges(THashObjectCollection& DBContentByTKId, const TSyncedItems& Rows,
                                              const std::string& FolderPath, TIMAPSimpleClient& IMAPClient,
                                              std::unique_ptr<TSIChangeSet<TGeneralItem>>& IMAPAdd,
                                              std::unique_ptr<TSIChangeSet<TSyncedItem>>& IMAPChanges,
                                              std::unique_ptr<TSIChangeSet<TSyncedItem>>& IMAPDelete) {
  // Follows the same rule as GetCiscoChanges: the sets stay null if the folder cannot be read, so
  // an unreadable mailbox is not mistaken for an empty one, which would look like a deletion of
  // every recorded message.
  IMAPAdd.reset();
  IMAPChanges.reset();
  IMAPDelete.reset();
  auto current = IMAPClient.GetFolderItems(FolderPath);
  if (!current) return false;
  IMAPAdd = std::make_unique<TSIChangeSet<TGeneralItem>>();
  IMAPChanges = std::make_unique<TSIChangeSet<TSyncedItem>>();
  IMAPDelete = std::make_unique<TSIChangeSet<TSyncedItem>>();
  SICompareItems(DBContentByTKId, Rows, *current, false, *IMAPAdd, *IMAPChanges, *IMAPDelete);
  return true;
}

// Reads the database and both sides before any message is altered, so a failed read leaves the
// messages as they were. Voicemail changes are then applied to the mailbox, and mailbox changes to
// the voicemail server. The first failing step ends the folder, and the steps completed before it
// stay done.
bool TSingleInboxSynchronizer::SyncFolder(const TUserSetting& /*User*/, const TCiscoAccount& CiscoAccount,
                                          TSyncedFolder& Folder, TIMAPSimpleClient& IMAPClient,
                                          TCiscoClient& CiscoClient) {
  SILog(kSISyncingFolder, {SyncFolderPaths[Folder.FolderType], Folder.TK_id, Folder.TK_path});
  bool ok = PrepareFolder(IMAPClient, Folder);
  std::unique_ptr<TSyncedItemHashes> db;
  if (ok) {
    db = DB->GetItems(Folder);
    ok = db != nullptr;
    if (ok)
      SILog(kSIDBItemsSuccess, {static_cast<int32_t>(db->Items.size())});
    else
      SILog(kSIDBItemsFailure, {});
  }
  std::unique_ptr<TSIChangeSet<TCiscoItem>> ciscoAdd;
  std::unique_ptr<TSIChangeSet<TSyncedItem>> ciscoChanges, ciscoDelete, imapChanges, imapDelete;
  std::unique_ptr<TSIChangeSet<TGeneralItem>> imapAdd;
  if (ok) {
    ok = GetCiscoChanges(db->HashByCiscoID, db->Items, Folder.FolderType, CiscoClient, ciscoAdd, ciscoChanges,
                         ciscoDelete);
    if (ok)
      SILog(kSICiscoChanges, {static_cast<int32_t>(ciscoAdd->size()), static_cast<int32_t>(ciscoChanges->size()),
                            static_cast<int32_t>(ciscoDelete->size())});
    else
      SILog(kSICiscoChangesFailure, {});
  }
  if (ok) {
    ok = GetIMAPChanges(db->HashByTKID, db->Items, Folder.TK_path, IMAPClient, imapAdd, imapChanges, imapDelete);
    if (ok)
      SILog(kSIIMAPChanges, {static_cast<int32_t>(imapAdd->size()), static_cast<int32_t>(imapChanges->size()),
                           static_cast<int32_t>(imapDelete->size())});
    else
      SILog(kSIIMAPChangesFailure, {});
  }
  if (!ok) return false;

  // Example: a message deleted in the mailbox but marked read on the voicemail server loses its
  // mailbox deletion here, so this run does not delete it on the server. This must come before
  // SITakeRows empties the voicemail sets.
  SIDropConflicts(*imapDelete, *ciscoDelete, *ciscoChanges, kSIConflictDeleted);
  SIDropConflicts(*imapChanges, *ciscoDelete, *ciscoChanges, kSIConflictChanged);

  if (!ciscoAdd->empty()) {
    std::vector<std::unique_ptr<IMAPAddingFileItem>> files;
    for (const auto& [key, item] : *ciscoAdd) {
      // The file entry only points at the voicemail item, so ciscoAdd has to stay untouched until
      // AddFolderItems has returned.
      auto file = std::make_unique<IMAPAddingFileItem>(item.get());
      file->FileName = CiscoClient.DownloadMessage(*item);
      if (file->FileName.empty()) {
        SILog(kSIDownloadFailed, {item->Id});
        ok = false;
        break;
      }
      SILog(kSIDownloaded, {item->Id, file->FileName});
      files.push_back(std::move(file));
    }
    if (!ok) {
      // Nothing of this step is added; the files made so far are not needed.
      std::error_code ec;
      // The error code overload keeps a file that cannot be removed from raising an exception and
      // leaving the others behind.
      for (const auto& file : files) std::filesystem::remove(file->FileName, ec);
      return false;
    }
    std::unique_ptr<TSyncedItems> added;
    ok = IMAPClient.AddFolderItems(Folder.TK_path, files, added);
    if (ok) {
      SILog(kSIAddedToIMAP, {static_cast<int32_t>(added->size())});
      ok = DB->AddItems(Folder, *added);
      SILog(kSIDBAddItems, {ok ? 1 : 0});
      // Unrecorded messages would be added a second time by the next run:
      // they are taken out of the mailbox again.
      if (!ok) IMAPClient.DeleteFolderItems(Folder.TK_path, *added);
    }
    if (!ok) return false;
  }
  if (!ciscoDelete->empty()) {
    const TSyncedItems rows = SITakeRows(*ciscoDelete);
    // The mailbox comes first: if recording the deletion fails, the row is still there, and the
    // next run finds the message missing again and repeats the step.
    ok = IMAPClient.DeleteFolderItems(Folder.TK_path, rows);
    if (ok) {
      SILog(kSIDeletedFromIMAP, {static_cast<int32_t>(rows.size())});
      ok = DB->DeleteItems(Folder, rows);
      SILog(kSIDBDeleteItems, {ok ? 1 : 0});
    }
    if (!ok) return false;
  }
  if (!ciscoChanges->empty()) {
    const TSyncedItems rows = SITakeRows(*ciscoChanges);
    ok = IMAPClient.ChangeFolderItems(Folder.TK_path, rows);
    if (ok) {
      SILog(kSIChangedOnIMAP, {static_cast<int32_t>(rows.size())});
      // Recorded only after the mailbox accepted the flags; otherwise the row would match the
      // voicemail server and the next run would see no change to carry over.
      ok = DB->ChangeItems(Folder, rows);
      SILog(kSIDBChangeItems, {ok ? 1 : 0});
    }
    if (!ok) return false;
  }
  // Messages found just in the mailbox are counted but neither uploaded nor recorded, so they show
  // up again in later runs while they stay there.
  if (!imapAdd->empty()) SILog(kSIIMAPAddsIgnored, {static_cast<int32_t>(imapAdd->size())});
  // Changes made on the voicemail server raise events there that would
  // schedule another run for the user: they are ignored until shortly after.
  const auto onCisco = [&](TSIChangeSet<TSyncedItem>& set, bool deleting, const char* done,
                           const char* dbDone) {
    const TSyncedItems rows = SITakeRows(set);
    // Set before the server is touched, with a limit of 24 hours (86400000 ms) to outlast a slow
    // call.
    TCISCOHelper::DisableCiscoNotifications(CiscoAccount.UserId, kSINotificationsOffMs);
    bool changed = deleting ? CiscoClient.DeleteFolderItems(Folder.FolderType, rows)
                            : CiscoClient.ChangeFolderItems(Folder.FolderType, rows);
    if (changed) {
      SILog(done, {static_cast<int32_t>(rows.size())});
      changed = deleting ? DB->DeleteItems(Folder, rows) : DB->ChangeItems(Folder, rows);
      SILog(dbDone, {changed ? 1 : 0});
    }
    // Reached after a failure too, as nothing above returns early. Without it the user's events
    // would remain ignored for the long period instead of 2 seconds.
    TCISCOHelper::DisableCiscoNotifications(CiscoAccount.UserId, kSINotificationsAfterMs);
    return changed;
  };
  if (!imapDelete->empty()) {
    ok = onCisco(*imapDelete, true, kSIDeletedOnCisco, kSIDBDeleteItems);
    if (!ok) return false;
  }
  if (!imapChanges->empty()) ok = onCisco(*imapChanges, false, kSIChangedOnCisco, kSIDBChangeItems);
  return ok;
}

// Needs no initialised object: the settings come from the helper, by the account's own domain. The
// stored domain index counts from one, hence the minus one.
std::string TSingleInboxSynchronizer::GetAccountLdiff(const TUserSetting& User) {
  TCISCOHelper* helper = CiscoHelper();
  if (!helper) return std::string();
  std::unique_ptr<TCiscoDomainSyncSettings> settings =
      helper->GetSettings(DomainByIndex(User.Get(TUserSetting::TrueDomainIndex) - 1));
  if (!settings || !settings->Enabled || !settings->LDAPExportEnabled) return std::string();
  const std::string aliases = User.Get(TUserSetting::Alias);
  const std::string phones = PhoneAliases(aliases);
  std::string phonesStripped = phones;
  // Keeps digits only: "+1 555-0100" becomes "15550100".
  std::erase_if(phonesStripped, [](char c) { return c < '0' || c > '9'; });
  std::string uid;
  switch (settings->LDAPUIDMapping) {
    case luiPrimaryAlias:
      uid = CutAtSemicolon(aliases);
      break;
    case luiPrimaryEmail:
      uid = AccountPrimaryAddress(User);
      break;
    case luiUsername:
      uid = User.Get(UserFields::MailBox);
      break;
    case luiInternalID:
      // Follows the storage mode, as GetOwnerID does: a numeric id or the mailbox name.
      uid = GetOwnerID(User);
      break;
    case luiPhone:
      uid = phones;
      break;
    case luiPhoneStripped:
      uid = phonesStripped;
      break;
  }
  // Any other mapping gives an empty number, and the telephone line is still written.
  const std::string phone = settings->LDAPPhoneMapping == lupPhone          ? phones
                            : settings->LDAPPhoneMapping == lupPhoneStripped ? phonesStripped
                                                                             : std::string();
  std::string result = "uid: " + uid + "\r\n";
  // The directory gets a salted hash of the clear password, never the
  // stored form; a password the store cannot give back in clear gets no line.
  std::string password = User.Get(UserFields::Password);
  if (CryptAccountPassword(password, false) && !password.empty())
    result += "userpassword: " + SISaltedHash(password) + "\r\n";
  return result + "telephoneNumber: " + phone + "\r\n";
}

// Returns -1 when the run could not start, because the single inbox is off or its database did not
// open, 0 when something in the run failed and 1 when all went well.
int RunSingleInboxSync(const std::string& Domain, const TCiscoDomainSyncSettings& Settings,
                       const std::string& Account, const std::string& CiscoId) {
  TSingleInboxSynchronizer synchronizer;
  if (!synchronizer.Initialize(Domain, Settings, InstallPath())) return -1;
  return synchronizer.Sync(Account, CiscoId) ? 1 : 0;
}

// Registers the run as a function pointer; until then, and again after the finalizer has put null
// in its place, this unit's run is not registered.
void InitializeSingleInboxSynchronizer() { SetSingleInboxRun(RunSingleInboxSync); }

void FinalizeSingleInboxSynchronizer() { SetSingleInboxRun(nullptr); }

}  // namespace gs
