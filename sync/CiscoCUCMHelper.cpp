/*
 * Keeps one process-wide object with the settings of each domain whose phone system is switched
 * on, and turns mail folder changes and pushed voicemail events into entries of a synchronisation
 * queue. A rebuilt domain table reaches Reinitialize through a hook and replaces the settings;
 * GetSettings hands out copies under CS and loads the table first when no rebuild has come yet.
 * The triggers check such a copy and end in ScheduleSync, which starts the queue on first use. The
 * static switches answer false until InitializeCiscoCUCMHelper has run, and
 * FinalizeCiscoCUCMHelper unhooks everything before it deletes the object.
 */
#include "sync/CiscoCUCMHelper.h"

#include <atomic>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "config/ConfigServices.h"
#include "groupware/records/NotificationMessagesUnit.h"
#include "imap/FolderMetadata.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/LDAPSyncUnit.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// Functions here load it once into a local and test that, so the pointer they test is also the one
// they use.
std::atomic<TCISCOHelper*> gHelper{nullptr};

// Stored keys and lookups both pass through here and must be folded alike; only ASCII letters are
// affected.
std::string DomainKey(const std::string& Domain) { return LowerCaseAscii(Domain); }

// The phone-system switches of the API property query.
class TPhoneSystemConfig final : public IConfigPhoneSystem {
public:
  bool IsJabberEnabled(const std::string& domain) override { return TCISCOHelper::IsCiscojabberEnabled(domain); }
  bool IsSIPEnabled(const std::string& domain) override { return TCISCOHelper::IsCiscoSIPEnabled(domain); }
  bool IsIntegrationEnabled(const std::string& domain) override {
    return TCISCOHelper::IsCiscoIntegrationEnabled(domain);
  }
  std::string USIPData(const std::string& address) override { return TCISCOHelper::GetUSIPData(address); }
  std::string UXMPPData(const std::string& address) override { return TCISCOHelper::GetUXMPPData(address); }
};

// The switch of authentication and service access, over the calls served
// before.
class TPhoneSystemAccountCalls final : public TAccountCallsLayer {
public:
  bool IsCiscoIntegrationEnabled(const std::string& domain) override {
    return TCISCOHelper::IsCiscoIntegrationEnabled(domain);
  }
};

TPhoneSystemConfig gConfig;
TPhoneSystemAccountCalls gAccountCalls;
// These three keep what was installed before, for FinalizeCiscoCUCMHelper to put back.
IConfigPhoneSystem* gConfigBefore = nullptr;
TADDomainsRebuiltHook gRebuiltBefore = nullptr;
TPhoneSystemNotification gNotificationBefore = nullptr;

void TableRebuilt(const std::vector<TADDomain>& table) {
  if (TCISCOHelper* helper = gHelper.load()) helper->Reinitialize(table);
}

void Notification(const std::string& Account, const std::string& Params, int32_t Flags) {
  if (TCISCOHelper* helper = gHelper.load()) helper->ProcessNotification(Account, Params, Flags);
}

}  // namespace

TCISCOHelper* CiscoHelper() { return gHelper.load(); }

TCISCOHelper::TCISCOHelper() = default;

TCISCOHelper::~TCISCOHelper() { Finish(); }

// ---- domain settings ----

void TCISCOHelper::Reinitialize(const std::vector<TADDomain>& Table) {
  {
    std::lock_guard guard(CS);
    // The table replaces everything: a domain dropped or switched off since the last rebuild
    // disappears here. Of two entries whose names differ only in case, the later one wins.
    DomainSettingsHash.clear();
    for (const TADDomain& entry : Table)
      if (entry.CiscoSync && entry.CiscoSync->Enabled && !entry.Domain.empty())
        DomainSettingsHash[DomainKey(entry.Domain)] = {entry.Domain, entry.CiscoSync->Duplicate()};
    // Set even when no entry qualified, so that an empty result is not loaded again at each
    // question.
    Initialized = true;
  }
  // Answers cached so far were fetched with the old hosts and logins.
  RequestCache.Clear();
}

// LoadADSettings comes back to Reinitialize through the rebuild hook, and that locks CS itself, so
// holding this non-recursive mutex across the call would deadlock as well. Two threads may both
// see false and load twice; the second load just replaces the settings again.
void TCISCOHelper::EnsureLoaded() {
  bool initialized;
  {
    std::lock_guard guard(CS);
    initialized = Initialized;
  }
  // Outside CS: the rebuild takes thread lock 3, which comes first.
  if (!initialized) LoadADSettings();
}

// Null means that the domain is unknown or switched off, since Reinitialize keeps only enabled
// entries. The copy is made while CS is held because a rebuild destroys the stored objects.
std::unique_ptr<TCiscoDomainSyncSettings> TCISCOHelper::GetSettings(const std::string& DOmainStr) {
  EnsureLoaded();
  std::lock_guard guard(CS);
  auto found = DomainSettingsHash.find(DomainKey(DOmainStr));
  return found == DomainSettingsHash.end() ? nullptr : found->second.second->Duplicate();
}

bool TCISCOHelper::SettingsEmpty() {
  EnsureLoaded();
  std::lock_guard guard(CS);
  return DomainSettingsHash.empty();
}

// Called by the queue through the function given to it in ScheduleSync. It does not load the
// table, so before the first Reinitialize the list is empty.
TCiscoSettingsList TCISCOHelper::GetList() {
  TCiscoSettingsList list;
  std::lock_guard guard(CS);
  for (const auto& [key, entry] : DomainSettingsHash) list.emplace_back(entry.first, entry.second->Duplicate());
  return list;
}

std::unique_ptr<TCiscoDomainSyncSettings> GetDomainCiscoSettings(const std::string& Domain) {
  TCISCOHelper* helper = gHelper.load();
  return helper ? helper->GetSettings(Domain) : nullptr;
}

bool TCISCOHelper::AnyDomainHasIsCiscoIntegrationEnabled() {
  TCISCOHelper* helper = gHelper.load();
  return helper && !helper->SettingsEmpty();
}

bool TCISCOHelper::IsCiscoIntegrationEnabled(const std::string& Domainstr) {
  auto settings = GetDomainCiscoSettings(Domainstr);
  return settings && settings->Enabled;
}

bool TCISCOHelper::IsCiscoSIPEnabled(const std::string& Domainstr) {
  auto settings = GetDomainCiscoSettings(Domainstr);
  return settings && settings->Enabled && settings->SipEnabled;
}

bool TCISCOHelper::IsCiscojabberEnabled(const std::string& Domainstr) {
  auto settings = GetDomainCiscoSettings(Domainstr);
  return settings && settings->Enabled && settings->JabberEnabled;
}

// ---- directory services ----

std::unique_ptr<TCiscoClient> TCISCOHelper::AdminClient(const TCiscoDomainSyncSettings& Settings,
                                                        const std::string& OwnerEmail, TCiscoClientType Type) {
  auto client = std::make_unique<TCiscoClient>(OwnerEmail, Settings.Host, Settings.AdminUsername,
                                               Settings.AdminPassword, "", Type);
  // The CA file is no constructor argument, so it has to be set on each new client before its
  // first request.
  client->CAFile = Settings.CAFile;
  return client;
}

bool TCISCOHelper::AuthenticateUser(const std::string& DomainStr, const std::string& UserId,
                                    const std::string& Pass) {
  auto settings = GetSettings(DomainStr);
  if (!settings || !settings->Enabled) return false;
  return AdminClient(*settings, DomainStr, ccCUCM)->AuthenticateEndUser(DomainStr, UserId, Pass);
}

std::string TCISCOHelper::GetAccountList(const std::string& DomainStr, int32_t StartIndex, int32_t PageSize,
                                         bool& Full) {
  // Set before the first return, so the caller gets a defined value when the domain has no
  // settings.
  Full = false;
  auto settings = GetSettings(DomainStr);
  if (!settings || !settings->Enabled) return std::string();
  std::string result;
  if (!AdminClient(*settings, DomainStr, ccCUCM)->ListAccounts(DomainStr, *settings, StartIndex, PageSize, Full, result))
    return std::string();
  return result;
}

// ---- synchronisation triggers ----

bool TCISCOHelper::ScheduleSync(const std::string& Email, const std::string& DOmain, bool Priority,
                                bool FromCisco) {
  CiscoLog(FormatAnsi(kCiscoScheduling, {Email, DOmain, int32_t(Priority ? 1 : 0)}), 1);
  TSyncQueue* queue;
  {
    std::lock_guard guard(CS);
    // Made under CS so that two first callers cannot start two queues. The function captures this
    // object, so the queue must end before the object does; the destructor sees to that through
    // Finish.
    if (!PushQueue) PushQueue = MakeThread<TSyncQueue>([this] { return GetList(); });
    queue = PushQueue.get();
  }
  // The kind of entry follows from the arguments: a pushed event wins, then a given address, then
  // a domain, and with neither the entry stands for everything. For a pushed event Email holds the
  // mailbox id; both parts are URL-encoded, so an ampersand inside one cannot be taken for the
  // separator.
  if (FromCisco)
    queue->Enqueue(URLEncode(Email) + "&" + URLEncode(DOmain), siUserId, Priority);
  else if (!Email.empty())
    queue->Enqueue(Email, siEmail, Priority);
  else if (!DOmain.empty())
    queue->Enqueue(DOmain, siDomain, Priority);
  else
    queue->Enqueue(std::string(), siAll, Priority);
  return true;
}

TSyncQueue* TCISCOHelper::Queue() {
  std::lock_guard guard(CS);
  return PushQueue.get();
}

// True only when a synchronisation was scheduled. Notifications with the lowest flag bit set and
// those of domains without settings end early and leave no log line.
bool TCISCOHelper::ProcessNotification(const std::string& Account, const std::string& Params, int32_t Flags) {
  if (Flags & 1) return false;
  auto settings = GetSettings(GetAddressDomain(Account));
  if (!settings) return false;
  bool scheduled = false;
  TUserSetting account;
  // The order matters for cost: the switch is tested first, then the account is looked up, and the
  // folder mark, which may need a file read, comes last.
  if (settings->SingleInboxEnabled && GetAccountSetting(Account, account) && IsCiscoSyncFolder(Params)) {
    // The primary address is queued, so changes reported under different addresses of one account
    // ask for the same entry.
    ScheduleSync(AccountPrimaryAddress(account), "", false, false);
    scheduled = true;
  }
  if (!scheduled) CiscoLog(std::string(kCiscoNotificationSkipped) + Account + " " + Params, 1);
  return scheduled;
}

bool TCISCOHelper::IsCiscoSyncFolder(const std::string& Params) {
  // Params is a file path, optionally followed by a semicolon and more text. From "vm/12.dat;x"
  // the file is "vm/12.dat" and the folder "vm/", with its separator kept so that the metadata
  // name can be appended directly. Without a separator the folder is empty.
  const std::string file = Params.substr(0, Params.find(';'));
  const size_t last = file.find_last_of("\\:/");
  const std::string path = last == std::string::npos ? std::string() : file.substr(0, last + 1);
  const int64_t now = SyncQueueNow();
  {
    std::lock_guard guard(CS);
    auto found = ActiveFolderPathsCache.find(path);
    if (found != ActiveFolderPathsCache.end()) {
      if (now < found->second.Expiry) return found->second.Synced;
      ActiveFolderPathsCache.erase(found);
    }
  }
  // Read without CS, so a slow disk does not hold up the other users of the lock. Two threads may
  // read the same folder at once; the later one simply stores its mark over the first.
  std::string value;
  const bool synced = ReadFolderMetadata(path + "metadata.dat", kCiscoSyncFolderKey, value, false, false) &&
                      value == "1";
  // Minutes to milliseconds: a setting of 5 keeps a mark for 300000 ms, counted from before the
  // read. Folders without the mark are remembered too, so a changed mark can go unnoticed for that
  // long.
  const int64_t ttl = int64_t(SyncSettings().CiscoFolderCacheMinutes) * 60000;
  std::lock_guard guard(CS);
  if (ActiveFolderPathsCache.size() >= kCiscoFolderCacheMax) {
    // Drop what has expired; when that frees nothing, start afresh.
    std::erase_if(ActiveFolderPathsCache, [now](const auto& entry) { return now >= entry.second.Expiry; });
    if (ActiveFolderPathsCache.size() >= kCiscoFolderCacheMax) ActiveFolderPathsCache.clear();
  }
  ActiveFolderPathsCache[path] = TFolderMark{synced, now + ttl};
  return synced;
}

bool TCISCOHelper::ProcessCiscoNotification(const std::string& xmlData, const std::string& DomainStr) {
  // The result is true on every path, so it does not tell whether anything was scheduled. Exactly
  // 65536 bytes are still parsed.
  if (xmlData.size() > kCiscoEventMaxSize) return true;
  TXMLObject doc;
  if (!doc.ParseXML(xmlData)) return true;
  const std::string event = doc.XPath("messageEvent@eventType");
  static constexpr const char* kEvents[] = {"NEW_MESSAGE", "SAVED_MESSAGE", "UNREAD_MESSAGE", "DELETED_MESSAGE"};
  bool known = false;
  for (const char* e : kEvents) known = known || event == e;
  if (!known) return true;
  const std::string mailbox = doc.XPath("messageEvent@mailboxId");
  auto settings = GetSettings(DomainStr);
  if (settings && settings->Enabled && settings->SingleInboxEnabled) ScheduleSync(mailbox, DomainStr, false, true);
  return true;
}

void TCISCOHelper::DisableNotifications(const std::string& ID, int64_t Msecs) {
  // Before the first ScheduleSync there is no queue, and the call does nothing.
  if (TSyncQueue* queue = Queue()) queue->DisableCiscoID(ID, Msecs);
}

void TCISCOHelper::DisableCiscoNotifications(const std::string& ID, int64_t Msecs) {
  if (TCISCOHelper* helper = gHelper.load()) helper->DisableNotifications(ID, Msecs);
}

// Stops the queue and waits for it. A second call finds no queue and returns, so the destructor
// may follow an explicit Finish.
void TCISCOHelper::Finish() {
  TThreadPtr<TSyncQueue> queue;
  {
    std::lock_guard guard(CS);
    // Taken out under CS but stopped outside it: the queue may be inside GetList, which needs CS,
    // and waiting for it with the lock held could hang.
    queue = std::move(PushQueue);
  }
  if (!queue) return;
  CiscoLog("Finalization - start", 1);
  queue->Finish();
  queue->WaitFor();
  queue.reset();
  CiscoLog("Finalization - End", 1);
}

// ---- the unit ----

void InitializeCiscoCUCMHelper() {
  // Stored before the hooks are set, because each of them reaches the object through this pointer.
  gHelper.store(new TCISCOHelper());
  gRebuiltBefore = SetADDomainsRebuiltHook(&TableRebuilt);
  gNotificationBefore = SetPhoneSystemNotification(&Notification);
  gConfigBefore = SetConfigPhoneSystem(&gConfig);
  gAccountCalls.Install();
}

void FinalizeCiscoCUCMHelper() {
  // Taken down in the reverse order of installation, so the hooks are back to their former targets
  // before the object goes.
  gAccountCalls.Remove();
  SetConfigPhoneSystem(gConfigBefore);
  SetPhoneSystemNotification(gNotificationBefore);
  SetADDomainsRebuiltHook(gRebuiltBefore);
  // The pointer is null before the destructor starts, so static calls made while the queue is
  // winding down already answer as if there were no helper.
  delete gHelper.exchange(nullptr);
}

}  // namespace gs
