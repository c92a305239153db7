// Part of unit CiscoCUCMSynchronizationUnit: one voicemail synchronisation
// run of a domain. For every voicemail user that matches an account, the
// three voicemail folders are compared with the account's three IMAP
// folders and with what the single-inbox database recorded after the last
// run; new voicemail is added to IMAP, read states and deletions are carried
// both ways, and where both sides changed a message the voicemail server
// wins. A full run renews the push subscription afterwards.
//
// Also the account lines the LDAP export writes for a phone-system domain.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sync/CiscoCUCMData.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"
#include "sync/SingleInboxDatabase.h"
#include "sync/SingleInboxIMAP.h"

namespace gs {

class TCiscoClient;
class TUserSetting;

inline constexpr const char* kSIRemoteListSuccess = "- Getting remote account list - success -%d accounts detected";
inline constexpr const char* kSIRemoteListFailure = "- Getting remote account list - failure";
inline constexpr const char* kSIRemoteListUnique = "- Getting remote account list - -%d unique accounts detected";
inline constexpr const char* kSIAccountNotFound = "- Account %s not found in Tarnvek";
inline constexpr const char* kSIAccountFound = "- Account %s found in Tarnvek";
inline constexpr const char* kSISyncingAccount = "- Syncing Account %s (%s)";
inline constexpr const char* kSIFoldersSuccess = "- Getting folders - success - %d detected";
inline constexpr const char* kSIFoldersFailure = "- Getting folders - failure";
inline constexpr const char* kSIFolderIdMismatch = "- Folder ID does not Match (%s ,%s)";
inline constexpr const char* kSIFolderById = " Get Folder by ID %s ->%s";
inline constexpr const char* kSIFolderDeleted = " Deleting folder from DB (%s)";
inline constexpr const char* kSIFolderByPath = " Get Folder by Path %s ->%s";
inline constexpr const char* kSIFolderCreated = " Create Folder %s ->%s";
inline constexpr const char* kSISyncingFolder = "- Syncing Folder %s (%s) (%s)";
inline constexpr const char* kSIDBItemsSuccess = " Get Items From DB success : %d";
inline constexpr const char* kSIDBItemsFailure = " Get Items From DB failure";
inline constexpr const char* kSICiscoChanges = " Get CISCO changes success :(add= %d,changed=%d, deleted=%d)";
inline constexpr const char* kSICiscoChangesFailure = " Get CISCO changes Failure";
inline constexpr const char* kSIIMAPChanges = " Get IMAP changes success :(add= %d,changed=%d, deleted=%d)";
inline constexpr const char* kSIIMAPChangesFailure = " Get IMAP changes Failure";
inline constexpr const char* kSIConflictDeleted =
    " Resolving Conflict - item deleted on IMAP and deleted or changed on CISCO";
inline constexpr const char* kSIConflictChanged =
    " Resolving Conflict - item changed on IMAP and deleted or change on CISCO";
inline constexpr const char* kSIDownloadFailed = " Download failed  - %s ";
inline constexpr const char* kSIDownloaded = " Downloaded message %s -> %s";
inline constexpr const char* kSIAddedToIMAP = " items added to IMAP (%d)";
inline constexpr const char* kSIDBAddItems = " DBAddItems ->%d";
inline constexpr const char* kSIDeletedFromIMAP = " items deleted from IMAP (%d)";
inline constexpr const char* kSIDBDeleteItems = " DBDeleteItems ->%d";
inline constexpr const char* kSIChangedOnIMAP = " items changed on IMAP (%d)";
inline constexpr const char* kSIDBChangeItems = " DBChangeItems ->%d";
inline constexpr const char* kSIIMAPAddsIgnored = " Items created on IMAP ignored (%d)";
inline constexpr const char* kSIDeletedOnCisco = " items deleted on CISCO (%d)";
inline constexpr const char* kSIChangedOnCisco = " items changed on CISCO (%d)";

inline constexpr const char* kSIPushPage = "ciscopush.php?domain=";
inline constexpr const char* kSIPushDefaultPath = "/rpc/";
inline constexpr const char* kSIWebSuffix = "/sms/";
// How long the voicemail server's own events for a user are ignored while
// the run changes that user's messages there, and how long after.
inline constexpr int64_t kSINotificationsOffMs = 86400000;
inline constexpr int64_t kSINotificationsAfterMs = 2000;

// One side's changes against the database, by key without letter case.
template <typename T>
using TSIChangeSet = std::map<std::string, std::unique_ptr<T>>;

class TSingleInboxSynchronizer {
public:
  TSingleInboxSynchronizer() = default;
  ~TSingleInboxSynchronizer() = default;
  TSingleInboxSynchronizer(const TSingleInboxSynchronizer&) = delete;
  TSingleInboxSynchronizer& operator=(const TSingleInboxSynchronizer&) = delete;

  // Settings must outlive the object.
  bool Initialize(const std::string& ADomainStr, const TCiscoDomainSyncSettings& ASettings,
                  const std::string& BasePath);
  bool Sync(const std::string& RestrictedAccount, const std::string& RestrictedCiscoID);
  bool SyncAccount(const TUserSetting& User, const TCiscoAccount& CiscoAccount);
  bool SyncFolder(const TUserSetting& User, const TCiscoAccount& CiscoAccount, TSyncedFolder& Folder,
                  TIMAPSimpleClient& IMAPClient, TCiscoClient& CiscoClient);
  bool GetCiscoChanges(THashObjectCollection& DBContentByCiscoID, const TSyncedItems& Rows,
                       TSyncFolderType FolderType, TCiscoClient& CiscoClient,
                       std::unique_ptr<TSIChangeSet<TCiscoItem>>& CiscoAdd,
                       std::unique_ptr<TSIChangeSet<TSyncedItem>>& CiscoChanges,
                       std::unique_ptr<TSIChangeSet<TSyncedItem>>& CiscoDelete);
  bool GetIMAPChanges(THashObjectCollection& DBContentByTKId, const TSyncedItems& Rows,
                      const std::string& FolderPath, TIMAPSimpleClient& IMAPClient,
                      std::unique_ptr<TSIChangeSet<TGeneralItem>>& IMAPAdd,
                      std::unique_ptr<TSIChangeSet<TSyncedItem>>& IMAPChanges,
                      std::unique_ptr<TSIChangeSet<TSyncedItem>>& IMAPDelete);
  // The account's uid, password and telephone lines for the LDAP export;
  // '' when its domain does not export.
  static std::string GetAccountLdiff(const TUserSetting& User);

  // The callback address the voicemail server's events are posted to.
  std::string PushURL() const;
  // The server account of a voicemail user (only accounts of this domain).
  bool FindLocalAccount(const TCiscoAccount& CiscoAccount, TUserSetting& User) const;
  static std::string GetOwnerID(const TUserSetting& User);

  std::unique_ptr<TSingleInboxDatabase> DB;
  std::string DomainStr;
  const TCiscoDomainSyncSettings* Settings = nullptr;

private:
  bool PrepareFolder(TIMAPSimpleClient& IMAPClient, TSyncedFolder& Folder);
  std::unique_ptr<TCiscoClient> NewClient(const std::string& OwnerEmail, const std::string& UserObjectId) const;
};

// The run the synchronisation thread makes per domain (see CiscoSyncQueue.h).
int RunSingleInboxSync(const std::string& Domain, const TCiscoDomainSyncSettings& Settings,
                       const std::string& Account, const std::string& CiscoId);

void InitializeSingleInboxSynchronizer();
void FinalizeSingleInboxSynchronizer();

}  // namespace gs
