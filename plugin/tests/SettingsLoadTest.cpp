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
#include "mailflow/TarpitUnit.h"
#include "plugin/SettingsLoader.h"
#include "plugin/tests/LibraryTestSupport.h"
#include "security/ContentSecuritySettings.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "voip/SIPToolsAddress.h"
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
    // The signalling's port is the record's (written by the property case
    // above), and its other fields with it; a zeroed TLS port is 5061.
    {"TVoIPSettings (signalling)",
     [](M& m, int v) {
       m.Set(M::SIPTLSPort, v == 1 ? 5071 : 0);
       m.Set(M::SIPRequireAuthentication, v == 1);
       m.Set(M::SIPLocalNetworks, v == 1 ? "10.*" : "192.168.*");
       m.Set(M::SIPOtherProxy, v == 1 ? "proxy.example:5090/UDP" : "");
       m.Set(M::SIPLogLevel, v == 1 ? 4 : 2);
       m.Set(M::ConferenceAddress, v == 1 ? "conf@example.org" : "room@example.org");
     },
     [] {
       const TVoIPSettings& s = VoIPSettings();
       return std::to_string(s.SIPPort) + "/" + std::to_string(s.SIPTLSPort) + "/" + Text(s.SIPRequireAuthentication) +
              "/" + s.SIPLocalNetworks + "/" + s.SIPOtherProxy + "/" + std::to_string(s.SIPLogLevel) + "/" +
              s.ConferenceAddress;
     },
     "5060/5061/off///0/", "5070/5071/on/10.*/proxy.example:5090/UDP/4/conf@example.org",
     "5080/5061/off/192.168.*//2/room@example.org"},
    {"TVoIPSettings (meeting links, jitter buffers)",
     [](M& m, int v) {
       m.Set(M::MeetingWebClientURL, v == 1 ? "https://meet.example/" : "https://talk.example/");
       m.Set(M::MeetingCAFile, v == 1 ? "/etc/meet.pem" : "");
       m.Set(M::DisableSilenceDetection, v == 1);
       m.Set(M::DisableAutoAmplification, v == 2);
     },
     [] {
       const TVoIPSettings& s = VoIPSettings();
       return s.MeetingWebClientURL + "/" + s.MeetingCAFile + "/" + Text(s.DisableSilenceDetection) + "/" +
              Text(s.DisableAutoAmplification);
     },
     "//off/off", "https://meet.example///etc/meet.pem/on/off", "https://talk.example///off/on"},
    // A zeroed period or threshold is the built-in one; a period below 0
    // turns the shared counting off.
    {"TMailFlowSettings (tarpitting, domain limits)",
     [](M& m, int v) {
       m.Set(M::TarpitSMTP, v == 1);
       m.Set(M::TarpitIMAPPOP3, v == 2);
       m.Set(M::TarpitPeriod, v == 1 ? 5 : -1);
       m.Set(M::TarpitLoginOn, v == 1);
       m.Set(M::TarpitLogin, v == 1 ? 0 : 7);
       m.Set(M::TarpitPerMinute, v == 1 ? 12 : 0);
       m.Set(M::SenderDomainLimit, v == 1);
       m.Set(M::RecipientDomainLimitPerMinute, v * 50);
     },
     [] {
       const TMailFlowSettings& s = MailFlowSettings();
       return Text(s.TarpitSMTP) + "/" + Text(s.TarpitIMAPPOP3) + "/" + std::to_string(s.TarpitPeriod) + "/" +
              Text(s.TarpitLoginOn) + "/" + std::to_string(s.TarpitLogin) + "/" + std::to_string(s.TarpitPerMinute) +
              "/" + Text(s.SenderDomainLimit) + "/" + std::to_string(s.RecipientDomainLimitPerMinute);
     },
     "off/off/10/off/5/30/off/0", "on/off/5/on/5/12/on/50", "off/on/-1/off/7/30/off/100"},
    // An empty spam folder name in the record is the built-in one.
    {"TIMAPFolderSettings (spam folders)",
     [](M& m, int v) {
       m.Set(M::AntispamEnabled, v == 1);
       m.Set(M::SpamFolders, v == 1);
       m.Set(M::SpamFolderByDefault, v == 2);
       m.Set(M::SpamFolderName, v == 1 ? "Junk" : "");
     },
     [] {
       const TIMAPFolderSettings& s = IMAPFolderSettings();
       return Text(s.Antispam) + "/" + Text(s.SpamFolders) + "/" + Text(s.SpamFolderByDefault) + "/" +
              s.SpamFolderName;
     },
     "off/off/off/Spam", "on/on/off/Junk", "off/off/on/Spam"},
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

TEST_F(SettingsLoadTest, AValueTheHostGaveSurvivesAReload) {
  WriteSettings(Settings([](M& m) {
    m.Set(M::SIPPort, 5070);
    m.Set(M::SIPLocalAddress, "192.0.2.1");
  }));
  Restart();
  ASSERT_EQ(VoIPSettings().SIPPort, 5070);

  // The service that owns the socket runs on a port of its own.
  TVoIPSettings own;
  own.SIPPort = 5099;
  PublishVoIPSettings(MailServer(), own);
  WriteSettings(Settings([](M& m) {
    m.Set(M::SIPPort, 5080);
    m.Set(M::SIPLocalAddress, "192.0.2.2");
  }));
  ASSERT_TRUE(ReloadSettings());
  EXPECT_EQ(VoIPSettings().SIPPort, 5099);
  EXPECT_EQ(GetSIPPortText("UDP"), "5099");
  // What the host did not set follows the record.
  EXPECT_EQ(VoIPSettings().SIPLocalAddress, "192.0.2.2");

  // A new start forgets the host's values.
  Restart();
  EXPECT_EQ(VoIPSettings().SIPPort, 5080);
}

// Tarpitting switched on in the file: a client reaching the login threshold
// is told to be tarpitted; with the switch off in the file, never.
TEST_F(SettingsLoadTest, TarpittingFollowsTheFile) {
  const auto logins = [](const char* address) {
    int32_t count = 0;
    std::string trips;
    for (int i = 0; i < 4; ++i)
      trips += TarpitClass()->GeneralProcessTarpit(ttLogin, count, address, true) ? "T" : ".";
    return trips;
  };
  WriteSettings(Settings([](M& m) {
    m.Set(M::TarpitSMTP, true);
    m.Set(M::TarpitLoginOn, true);
    m.Set(M::TarpitLogin, 3);
  }));
  Restart();
  ASSERT_NE(TarpitClass(), nullptr);
  EXPECT_EQ(logins("192.0.2.9"), "..TT");

  WriteSettings(Settings([](M& m) {
    m.Set(M::TarpitLoginOn, true);
    m.Set(M::TarpitLogin, 3);
  }));
  ASSERT_TRUE(ReloadSettings());
  EXPECT_EQ(logins("192.0.2.10"), "....");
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
