// The one process-wide way into the phone-system integration: the settings
// of every domain whose integration is on (taken from each rebuilt directory
// domain table), the switches other subsystems ask about, the directory
// services of the call manager, the triggers that schedule voicemail
// synchronisations, and the login data of SIP and XMPP clients.
//
// Settings are only ever handed out as copies. Lock order: thread lock 3
// (directory domain table), then this object's lock, then the queue's; the
// request and password caches take their own locks last.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/StructureUnit.h"
#include "sync/CiscoCUCMCaches.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"
#include "sync/CiscoSyncQueue.h"

namespace gs {

struct TADDomain;

// The folder mark read from a mailbox folder's metadata.
inline constexpr const char* kCiscoSyncFolderKey = "/public/vendor/tarnvek/folderinfo/isciscosync/";
inline constexpr const char* kCiscoNotificationSkipped = "Notification skipped :";
inline constexpr const char* kCiscoScheduling = "Scheduling sync (%s,%s,%d)";
// Pushed event text is looked at up to this size; longer texts are dropped.
inline constexpr size_t kCiscoEventMaxSize = 64 * 1024;
// Folder marks are kept CiscoFolderCacheMinutes (SyncSettings.h), and at
// most this many.
inline constexpr size_t kCiscoFolderCacheMax = 10000;

// Fixed values of the login provisioning: what provisioned phones and
// clients were set up with.
inline constexpr const char* kCiscoSecurityProfileDesc = "Tarnvek Security Profile - Digest Authentication required";
inline constexpr const char* kCiscoPhoneDescription = "Account created by Tarnvek for %s";
inline constexpr const char* kCiscoPhoneNamePrefix = "SEPACEF";
inline constexpr int64_t kCiscoPhoneNameEpochMinutes = 23302702;
inline constexpr const char* kCiscoSIPRealm = "unzeqhowyv";
inline constexpr uint16_t kCiscoSIPPort = 5060;
inline constexpr uint8_t kCiscoDTMFType = 0;
// Encrypted digest credentials the call manager reports for a user whose
// credentials were never set; they count like empty ones.
inline constexpr const char* kCiscoUnsetDigestCredentials =
    "0000000000000000000000000000000000000000000000000000000000000000";

class TCISCOHelper {
public:
  TCISCOHelper();
  ~TCISCOHelper();
  TCISCOHelper(const TCISCOHelper&) = delete;
  TCISCOHelper& operator=(const TCISCOHelper&) = delete;

  // ---- domain settings ----
  void Reinitialize(const std::vector<TADDomain>& Table);
  std::unique_ptr<TCiscoDomainSyncSettings> GetSettings(const std::string& DOmainStr);
  bool SettingsEmpty();
  TCiscoSettingsList GetList();

  static bool AnyDomainHasIsCiscoIntegrationEnabled();
  static bool IsCiscoIntegrationEnabled(const std::string& Domainstr);
  static bool IsCiscoSIPEnabled(const std::string& Domainstr);
  static bool IsCiscojabberEnabled(const std::string& Domainstr);

  // ---- directory services of the call manager ----
  bool AuthenticateUser(const std::string& DomainStr, const std::string& UserId, const std::string& Pass);
  std::string GetAccountList(const std::string& DomainStr, int32_t StartIndex, int32_t PageSize, bool& Full);

  // ---- synchronisation triggers ----
  bool ScheduleSync(const std::string& Email, const std::string& DOmain, bool Priority, bool FromCisco);
  bool ProcessNotification(const std::string& Account, const std::string& Params, int32_t Flags);
  bool IsCiscoSyncFolder(const std::string& Params);
  bool ProcessCiscoNotification(const std::string& xmlData, const std::string& DomainStr);
  void DisableNotifications(const std::string& ID, int64_t Msecs);
  static void DisableCiscoNotifications(const std::string& ID, int64_t Msecs);
  void Finish();
  // The queue, null before the first ScheduleSync (for tests and the owner).
  TSyncQueue* Queue();

  // ---- login provisioning of SIP and XMPP clients ----
  static std::string GetUSIPData(const std::string& Email);
  static std::string GetUXMPPData(const std::string& Email);
  bool GetSIPLoginDetails(const std::string& Email, std::string& Host, std::string& LoginUserName,
                          std::string& Extension, std::string& Password, std::string& Realm);
  bool GetJabberLoginDetails(const std::string& Email, std::string& Host, std::string& LoginALias,
                             std::string& LoginDomain, std::string& Password);
  bool GetUserCiscoAccount(const std::string& Email, TUserSetting& UserSetting,
                           std::unique_ptr<TCiscoAccount>& CiscoAccount,
                           std::unique_ptr<TCiscoDomainSyncSettings>& Settings);
  std::unique_ptr<TCiscoAccount> FindCiscoAccount(const TCiscoDomainSyncSettings& Settings,
                                                  const TUserSetting& UserSetting, TCiscoClientType ClientType);
  std::unique_ptr<TCiscoList<TCiscoAccount>> ListUsers(const std::string& Domain,
                                                       const TCiscoDomainSyncSettings& Settings,
                                                       TCiscoClientType ClientType, bool NoCache);
  std::unique_ptr<TCiscoList<TCiscoPhone>> GetPhoneList(const std::string& Domain,
                                                        const TCiscoDomainSyncSettings& Settings);
  std::string GetPhoneExtension(const std::string& Domain, TCiscoClient& Client, const std::string& PhoneName);
  bool EnsureSecurityProfile(const TCiscoDomainSyncSettings& Settings);
  bool EnsurePhone(const TCiscoAccount& CiscoAccount, const std::string& Domain,
                   const TCiscoDomainSyncSettings& Settings, std::string& Extension);
  bool EnsureDigestCredentials(const TCiscoAccount& CiscoAccount, const std::string& Domain,
                               const TCiscoDomainSyncSettings& Settings, const std::string& Password);
  // "SEPACEF" and eight hexadecimal digits: minutes since a fixed start (low
  // 24 bits) and a counter that wraps at 256, lowest byte first.
  std::string NewPhoneName();
  void SetNameCounter(uint8_t Value);
  // The host (with its port) of an address given with a scheme.
  static std::string HostPart(const std::string& Address);

  TCiscoRequestCache RequestCache;
  TPasswordCache PasswordCache;

private:
  void EnsureLoaded();
  std::unique_ptr<TCiscoClient> AdminClient(const TCiscoDomainSyncSettings& Settings, const std::string& OwnerEmail,
                                            TCiscoClientType Type);

  struct TFolderMark {
    bool Synced = false;
    int64_t Expiry = 0;  // queue clock, ms
  };

  uint8_t NameCounter = 0;
  bool Initialized = false;
  std::mutex CS;
  // Lower-cased domain -> the name as the table writes it, and its settings.
  std::map<std::string, std::pair<std::string, std::unique_ptr<TCiscoDomainSyncSettings>>> DomainSettingsHash;
  TThreadPtr<TSyncQueue> PushQueue;
  std::map<std::string, TFolderMark> ActiveFolderPathsCache;
};

// The process-wide object; null outside the unit's lifetime.
TCISCOHelper* CiscoHelper();
std::unique_ptr<TCiscoDomainSyncSettings> GetDomainCiscoSettings(const std::string& Domain);

void InitializeCiscoCUCMHelper();
void FinalizeCiscoCUCMHelper();

}  // namespace gs
