#include "plugin/SettingsLoader.h"

#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "accounts/AccountsSettings.h"
#include "accounts/DomainUnit.h"
#include "accounts/SettingsStore.h"
#include "config/ConfigSettings.h"
#include "db/DBMainUnitDomains.h"
#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "im/IMSettings.h"
#include "im/SMSSettings.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPStoreSettings.h"
#include "mailflow/MailFlowSettings.h"
#include "plugin/SettingsFile.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitSettings.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPSettings.h"
#include "sync/SyncSettings.h"
#include "versit/VersitSettings.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// In the order of the top-level CMakeLists.txt.
constexpr TSettingsPublisher kPublishers[] = {
    {"db", PublishMailServerSettings},     {"config", PublishConfigSettings}, {"accounts", PublishAccountsSettings},
    {"versit", PublishVersitSettings},     {"smtp", PublishSMTPSettings},
    // These have few or no fields in the record yet: what they lack keeps its default
    // (SETTINGS.md), the rest follows the record (the queue folders its mail
    // root).
    {"mailflow", [] { PublishMailFlowSettings(MailServer()); }},
    {"security", [] { PublishContentSecuritySettings(MailServer()); }},
    {"imap",
     [] {
       PublishIMAPFolderSettings(MailServer());
       PublishIMAPStoreSettings(MailServer());
     }},
    {"groupware/records", [] { PublishGroupwareRecordsSettings(MailServer()); }},
    {"groupware/sessions", [] { PublishGroupwareSessionsSettings(MailServer()); }},
    {"sync", [] { PublishSyncSettings(MailServer()); }},
    {"voip", [] { RepublishVoIPSettings(MailServer()); }},
    {"im", [] {
       PublishIMSettings(MailServer());
       PublishSMSSettings(MailServer());
     }},
};

std::mutex gLoadLock;
// Under gLoadLock: the files' stamps as last read.
TFileStamp gSettingsStamp, gDomainsStamp;

std::string ConfigFile(const char* name) {
  const std::string folder = ConfigPath();
  return folder.empty() ? std::string() : folder + name;
}

// The served domains: the accounts database's list, or the domains file.
void LoadDomainList(const std::string& domainsFile) {
  if (DomainsInDatabase()) {
    DBReloadDomainList();
    return;
  }
  if (!domainsFile.empty() && LoadDomainsFile(domainsFile) == TConfigFileRead::Incomplete) gDomainsStamp = kUnreadStamp;
}

}  // namespace

std::span<const TSettingsPublisher> SettingsPublishers() { return kPublishers; }

bool LoadSettings() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  const std::string settingsFile = ConfigFile(kSettingsFile);
  const std::string domainsFile = ConfigFile(kDomainsFile);
  // Stamped before reading: a change while it is read is seen next time.
  gSettingsStamp = FileStamp(settingsFile);
  gDomainsStamp = FileStamp(domainsFile);
  const TConfigFileRead read = settingsFile.empty() ? TConfigFileRead::Missing : LoadSettingsFile(settingsFile);
  // Caught while written: read again at the next tick.
  if (read == TConfigFileRead::Incomplete) gSettingsStamp = kUnreadStamp;
  const bool loaded = read == TConfigFileRead::Taken;
  for (const TSettingsPublisher& publisher : kPublishers) publisher.Publish();
  // Performance timing on or off, as the level just published says.
  SwitchPerformanceLog();
  // Where the list lives is a setting just published.
  LoadDomainList(domainsFile);
  if (loaded) SetConfigLoaded(true);
  return loaded;
}

bool ReloadSettings() { return LoadSettings(); }

bool SettingsFilesChanged() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  return FileStamp(ConfigFile(kSettingsFile)) != gSettingsStamp || FileStamp(ConfigFile(kDomainsFile)) != gDomainsStamp;
}

}  // namespace gs
