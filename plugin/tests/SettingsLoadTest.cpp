// The library reads its settings as its load hook starts it, and again on
// the settings-changed notice: one value of every subsystem's snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Components/Lib/ServerSettings.h"
#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/DomainUnit.h"
#include "accounts/SettingsStore.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/dircache/DirectoryCache.h"
#include "config/AccountNotification.h"
#include "config/ConfigServices.h"
#include "config/ServerLocalization.h"
#include "im/IMSettings.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPStoreSettings.h"
#include "mailflow/MailFlowSettings.h"
#include "plugin/SettingsLoader.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "security/ContentSecuritySettings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "voip/VoIPSettings.h"
#include "smtp/SMTPUnitSettings.h"
#include "versit/LDAPUnit.h"

namespace gs {
namespace {

using M = TMailServer;

// One value of one snapshot: how the file sets it, and how its subsystem
// sees it (as text, so one table holds them all).
struct TSnapshotCase {
  const char* Snapshot;
  std::function<void(M&, int)> Write;  // variant 1 or 2
  std::function<std::string()> Seen;
  std::string Default, First, Second;
};

std::string Text(bool value) { return value ? "on" : "off"; }

const TSnapshotCase kCases[] = {
    {"ServerSettings", [](M& m, int v) { m.Set(M::MailPath, v == 1 ? "/srv/mail/" : "/var/mail/"); },
     [] { return ServerSettings().MailPath; }, "", "/srv/mail/", "/var/mail/"},
    {"TLocalizationSettings", [](M& m, int v) { m.Set(M::ServerLanguage, v == 1 ? "de" : "fr"); },
     [] { return LocalizationSettings().ServerLanguage; }, "", "de", "fr"},
    {"TPropertyQuerySettings", [](M& m, int v) { m.Set(M::SIPPort, v == 1 ? 5070 : 5080); },
     [] { return std::to_string(PropertyQuerySettings()->SIPPort); }, "5060", "5070", "5080"},
    {"TAccountNotificationSettings", [](M& m, int v) { m.Set(M::ClusterInvalidation, v); },
     [] { return std::to_string(AccountNotificationSettings().ClusterInvalidation); }, "0", "1", "2"},
    {"TPasswordSettings", [](M& m, int v) { m.Set(M::PasswordPrefix, v == 1 ? "{a}" : "{b}"); },
     [] { return PasswordSettings().PasswordPrefix; }, "", "{a}", "{b}"},
    {"TLoginSettings", [](M& m, int v) { m.Set(M::LoginPolicyAttempts, v * 3); },
     [] { return std::to_string(LoginSettings()->LoginPolicyAttempts); }, "0", "3", "6"},
    {"TMailboxSettings", [](M& m, int v) { m.Set(M::AddressDetailSeparator, v == 1 ? '+' : '-'); },
     [] { return std::string(1, MailboxSettings().AddressDetailSeparator); }, std::string(1, '\0'), "+", "-"},
    {"TQuotaSettings", [](M& m, int v) { m.Set(M::QuotaWarningPercent, v == 1 ? 80 : 90); },
     [] { return std::to_string(QuotaSettings().QuotaWarningPercent); }, "0", "80", "90"},
    {"TAccountSaveSettings", [](M& m, int v) { m.Set(M::KeepResourceFolderName, v == 1); },
     [] { return Text(AccountSaveSettings().KeepResourceFolderName); }, "off", "on", "off"},
    {"TDomainSettings", [](M& m, int v) { m.Set(M::ResolveAddressLiterals, v == 1); },
     [] { return Text(DomainSettings().ResolveAddressLiterals); }, "off", "on", "off"},
    {"TAccountCacheSettings", [](M& m, int v) { m.Set(M::SimpleAccountCacheSize, v * 100); },
     [] { return std::to_string(AccountCacheSettings().SimpleAccountCacheSize); }, "10000", "100", "200"},
    {"TWelcomeSettings", [](M& m, int v) { m.Set(M::WelcomeMessagesOn, v == 1); },
     [] { return Text(WelcomeSettings().WelcomeMessagesOn); }, "off", "on", "off"},
    {"TDirCacheSettings", [](M& m, int v) { m.Set(M::DirectoryCacheWaveSleep, v * 10); },
     [] { return std::to_string(DirCacheSettings().DirectoryCacheWaveSleep); }, "0", "10", "20"},
    {"TLDAPSettings", [](M& m, int v) { m.Set(M::LDAPCAFile, v == 1 ? "/etc/a.pem" : "/etc/b.pem"); },
     [] { return LDAPGetSettings().CAFile; }, "", "/etc/a.pem", "/etc/b.pem"},
    {"TSMTPEngineSettings", [](M& m, int v) { m.Set(M::DelayWarningMinutes, v * 60); },
     [] { return std::to_string(SMTPEngineSettings().DelayWarningMinutes); }, "240", "60", "120"},
    // The queue folders follow the mail root (the case above writes it).
    {"TMailFlowSettings", [](M&, int) {}, [] { return MailFlowSettings().OutgoingPath; }, "",
     "/srv/mail/_outgoing/", "/var/mail/_outgoing/"},
    {"TIMAPFolderSettings", [](M&, int) {}, [] { return IMAPFolderSettings().MailRoot; }, "", "/srv/mail/",
     "/var/mail/"},
    {"TIMAPStoreSettings", [](M& m, int v) { m.Set(M::IMAPLogMode, v == 1 ? 3 : 4); },
     [] { return std::to_string(IMAPStoreSettings().IMAPLogLevel); }, "0", "3", "4"},
    {"TIMSettings", [](M& m, int v) { m.Set(M::IMHistoryArchive, v == 1); },
     [] { return Text(IMSettings().IMHistoryArchive); }, "off", "on", "off"},
    // A zeroed stream time-out is the default.
    {"TVoIPSettings",
     [](M& m, int v) {
       m.Set(M::SIPContactExpires, v * 60);
       m.Set(M::SIPStreamReadTimeout, v * 1000);
     },
     [] {
       return std::to_string(VoIPSettings().SIPContactExpires) + "/" +
              std::to_string(VoIPSettings().SIPStreamReadTimeout);
     },
     "0/300000", "60/1000", "120/2000"},
    {"TGroupwareSessionsSettings (meetings)",
     [](M& m, int v) { m.Set(M::MeetingInfoHosts, v == 1 ? "a.example" : "b.example"); },
     [] { return GroupwareSessionsSettings().MeetingInfoHosts; }, "", "a.example", "b.example"},
    {"TVoIPSettings (meetings)", [](M& m, int v) { m.Set(M::MeetingRemoteHosts, v == 1 ? "a.example" : "b.example"); },
     [] { return VoIPSettings().MeetingRemoteHosts; }, "", "a.example", "b.example"},
};

M Variant(int v) {
  M record;
  record.SetDefaults();
  for (const TSnapshotCase& c : kCases) c.Write(record, v);
  return record;
}

using SettingsLoadTest = test::LibraryTest;

TEST_F(SettingsLoadTest, EverySnapshotComesFromTheFileAtLoadAndAgainOnAChange) {
  // Without a settings file every snapshot keeps its default, and nothing
  // may be saved over a file that was never read.
  Restart();
  for (const TSnapshotCase& c : kCases) EXPECT_EQ(c.Seen(), c.Default) << c.Snapshot;
  EXPECT_FALSE(ConfigLoaded());

  WriteSettings(Variant(1));
  WriteDomains({"example.org", "example.net"});
  Restart();
  EXPECT_TRUE(ConfigLoaded());
  EXPECT_EQ(ServerSettings().ConfigPath, ConfigFolder() + "/");
  for (const TSnapshotCase& c : kCases) EXPECT_EQ(c.Seen(), c.First) << c.Snapshot;
  EXPECT_EQ(DomainByIndex(0), "example.org");
  EXPECT_TRUE(IsLocalDomain("someone@EXAMPLE.net"));

  // The notice: the file rewritten; the next tick reads it.
  EXPECT_FALSE(SettingsFilesChanged());
  WriteSettings(Variant(2));
  WriteDomains({"example.com"});
  EXPECT_TRUE(SettingsFilesChanged());
  // Content security's and SIP's snapshots are published anew, whatever
  // changed.
  const TContentSecuritySettings* security = &ContentSecuritySettings();
  const TVoIPSettings* voip = &VoIPSettings();
  LibraryTick();
  EXPECT_NE(&ContentSecuritySettings(), security);
  EXPECT_NE(&VoIPSettings(), voip);
  for (const TSnapshotCase& c : kCases) EXPECT_EQ(c.Seen(), c.Second) << c.Snapshot;
  EXPECT_FALSE(IsLocalDomain("example.org"));
  EXPECT_TRUE(IsLocalDomain("example.com"));
  EXPECT_FALSE(SettingsFilesChanged());
}

TEST_F(SettingsLoadTest, ShortAndDamagedFilesKeepTheDefaults) {
  // An older, shorter layout: what it holds is read, the rest keeps the
  // defaults. (Any other short image is refused: ConfigFilesTest.)
  M record = Settings([](M& m) { m.Set(M::MailPath, "/old/mail/"); });
  std::string image(record.Bytes().substr(0, M::kOldLayoutEnd));
  XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
  ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), image));
  Restart();
  EXPECT_EQ(ServerSettings().MailPath, "/old/mail/");
  EXPECT_EQ(SMTPEngineSettings().DelayWarningMinutes, kDefaultDelayWarningMinutes);
  EXPECT_EQ(ServerSettings().ServerName, kDefaultServerName);

  // A settings file that is no file: nothing read, the defaults stand.
  ASSERT_EQ(unlink(Config("settings.cfg").c_str()), 0);
  ASSERT_EQ(mkdir(Config("settings.cfg").c_str(), 0700), 0);
  Restart();
  EXPECT_EQ(ServerSettings().MailPath, "");
  EXPECT_FALSE(ConfigLoaded());
  ASSERT_EQ(rmdir(Config("settings.cfg").c_str()), 0);
}

}  // namespace
}  // namespace gs
