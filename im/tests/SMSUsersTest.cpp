// SMS users: the settings line and the statistics line read and written,
// stand-alone users with their limits and monthly rollover, group
// references, the gateway list, accounts with settings at account, domain
// or server level and their counters, and the property query's view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/tests/LoginTestSupport.h"
#include "config/ConfigServices.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/SMSUserUnit.h"
#include "im/tests/SMSTestDomain.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/SMSTestHost.h"

namespace gs {
namespace {

using SMSUserUnit::TSMSUserInfo;
using test::Get;
using test::Put;

std::atomic<TDateTime> gUsersNow{0};
TDateTime UsersNow() { return gUsersNow.load(); }

// Noon of the day.
TDateTime Day(int year, int month, int day) {
  TDateTime date = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  return date + 0.5;
}

std::string Unix(TDateTime date) { return std::to_string(DateTimeToUnixTimeDef(date)); }

class SMSUsersTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    gUsersNow = Day(2026, 3, 15);
    savedClock = SetSMSClock(UsersNow);
    Serve({"example.org"});
    PutDomainConfig("example.org", test::SMSDomainConfig());
    Store("example.org", User("peter", "Secret", "example.org"));
    Store("example.org", User("anna", "pw-anna", "example.org"));
    Store("example.org", User("zoe", "pw-zoe", "example.org"));
    TUserSetting team;
    team.Set(TUserSetting::Attribute, aaGroup);
    team.Set(TUserSetting::Alias, "team");
    team.Set(ListFields::MailingListFile, "team.txt");
    Store("example.org", team);
    PutConfig("team.txt", "anna@example.org\r\n");
  }
  void TearDown() override {
    host.Stop();
    SetSMSClock(savedClock);
    LoginTest::TearDown();
  }
  // Writes smsusers.dat with a file date no earlier write of the run had,
  // so the list is read again.
  void Users(const std::string& text) {
    static int writes = 0;
    const std::string file = ConfigPath() + kSMSUsersFile;
    Put(file, text);
    ASSERT_TRUE(FileSetDateUtf8(file, DateTimeToFileDate(NowLocal() - (++writes) / 1440.0), false));
  }
  // The SMS service with these gateways configured (no threads run).
  void Gateways(std::initializer_list<const char*> ids) {
    ASSERT_TRUE(host.Start({.QueueFolder = queue.Path() + "/q"})) << host.Error();
    for (const char* id : ids) SMSService()->Gateways.push_back({.ID = id});
  }
  bool Authenticate(const std::string& user, const std::string& pass, std::string gateway = "",
                    bool authenticated = false, std::string* chosen = nullptr) {
    info.reset();
    const bool ok = AuthenticateSMSUser(user, pass, gateway, info, authenticated);
    if (chosen) *chosen = gateway;
    return ok;
  }
  std::string PeterFolder() { return Folder(User("peter", "Secret", "example.org")); }

  test::TempDir queue;
  test::TSMSTestHost host;
  std::unique_ptr<TSMSUserInfo> info;
  TSMSClock savedClock = nullptr;
};

TEST_F(SMSUsersTest, SettingsLinesReadAndWritten) {
  struct {
    const char* Line;
    const char* User;
    const char* Pass;
    const char* ID;
    int32_t MaxSend, Sent, PrevSent;
    double Expire;
    bool InActive;
    const char* Written;  // "" when the line is written back as it is
  } const cases[] = {
      {"bob:p%3Aw:gw1:Bob+Smith:100:7:0:3:46000:1:", "bob", "p:w", "gw1", 100, 7, 3, 46000, true,
       "bob:p%3Aw:gw1:Bob%20Smith:100:7:0:3:46000:1:"},
      {" %u0161ef : x : : : 5 :",
       "\xC5\xA1"
       "ef",
       "x", "", 5, 0, 0, 0, false, "%C5%A1ef:x:::5:0:0:0:0:0:"},
      // Leading digits, nothing read from the rest; a day number beyond 32
      // bits wraps as an unsigned value.
      {"a:b:c:d:12abc:-3x:zz:9:4294967297:yes", "a", "b", "c", 12, -3, 9, 1, false, "a:b:c:d:12:-3:0:9:1:0:"},
      {"", "", "", "", 0, 0, 0, 0, false, "::::0:0:0:0:0:0:"},
      {"only", "only", "", "", 0, 0, 0, 0, false, "only::::0:0:0:0:0:0:"},
      {"%zz:%:::::::::::::::", "%zz", "%", "", 0, 0, 0, 0, false, "%25zz:%25:::0:0:0:0:0:0:"},
  };
  for (const auto& c : cases) {
    TSMSUserInfo u({}, {});
    u.SetSettingsLine(c.Line, 4);
    EXPECT_EQ(u.FUser, c.User) << c.Line;
    EXPECT_EQ(u.FPass, c.Pass) << c.Line;
    EXPECT_EQ(u.FID, c.ID) << c.Line;
    EXPECT_EQ(u.FMaxSend, c.MaxSend) << c.Line;
    EXPECT_EQ(u.FSent, c.Sent) << c.Line;
    EXPECT_EQ(u.FPrevSent, c.PrevSent) << c.Line;
    EXPECT_EQ(u.FExpire, c.Expire) << c.Line;
    EXPECT_EQ(u.FInActive, c.InActive) << c.Line;
    EXPECT_EQ(u.FIndex, 4);
    EXPECT_EQ(u.GetSettingsLine(), *c.Written ? c.Written : c.Line) << c.Line;
  }
  // The last send date travels as Unix time and gives the counters' month.
  TSMSUserInfo u({}, {});
  u.SetSettingsLine("u::::0:1:" + Unix(Day(2026, 2, 10)) + ":0:0:0:", -1);
  EXPECT_EQ(u.FLastSentDate, Day(2026, 2, 10));
  EXPECT_EQ(u.FMonthStr, "2026.02");
}

TEST_F(SMSUsersTest, StatisticsFileRollsOverByMonth) {
  const std::string file = ConfigPath() + kSMSStatsFile;
  struct {
    std::string Text;
    int32_t Sent, PrevSent;
    const char* Month;
  } const cases[] = {
      {"7;3;" + Unix(Day(2026, 3, 1)) + ";2026.03", 7, 3, "2026.03"},   // this month: kept
      {"7;3;" + Unix(Day(2026, 2, 27)) + ";2026.02", 0, 7, "2026.03"},  // last month
      {"7;3;" + Unix(Day(2026, 1, 5)) + ";2026.01", 0, 0, "2026.03"},   // two months ago
      {"7;3;" + Unix(Day(2026, 2, 27)), 0, 7, "2026.03"},               // month from the date
      {"7;3;0;", 7, 3, ""},                                             // never sent: no month
      {"x;;;", 0, 0, ""},
      {";;;;;;;", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Put(file, c.Text);
    auto server = TSMSUserInfo::CreateStatsOnly(nullptr, "");
    EXPECT_EQ(server->FSent, c.Sent) << c.Text;
    EXPECT_EQ(server->FPrevSent, c.PrevSent) << c.Text;
    EXPECT_EQ(server->FMonthStr, c.Month) << c.Text;
    // A rollover is written back.
    TSMSUserInfo again({}, {});
    ASSERT_TRUE(again.LoadStatsFromFile(file));
    EXPECT_EQ(again.FSent, c.Sent) << c.Text;
  }
}

TEST_F(SMSUsersTest, StandAloneUserLimitsAndRollover) {
  Users("bob:pw:::100:100:" + Unix(Day(2026, 3, 2)) +
        ":40:0:0:\r\n\r\n"
        "nopass::::0:0:0:0:0:0:\r\n"
        "off:pw:::0:0:0:0:0:1:\r\n");
  EXPECT_FALSE(Authenticate("bob", "pw")) << "the month's 100 parts are used";
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FIndex, 0);

  gUsersNow = Day(2026, 4, 2);
  ASSERT_TRUE(Authenticate("bob", "pw"));
  EXPECT_EQ(info->FSent, 0);
  EXPECT_EQ(info->FPrevSent, 100);
  EXPECT_EQ(info->FUser, "bob");

  // Counting a send reaches the list and, once saved, the file (only the
  // service user may read it: it holds passwords).
  ASSERT_TRUE(info->RegisterSent(2));
  SaveChangedSMSUsers();
  const std::string file = ConfigPath() + kSMSUsersFile;
  const std::string saved = Get(file);
  EXPECT_EQ(saved.substr(0, saved.find("\r\n")), "bob:pw:::100:2:" + Unix(Day(2026, 4, 2)) + ":100:0:0:");
  EXPECT_EQ(saved.substr(saved.size() - 2), "\r\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  gUsersNow = Day(2026, 6, 2);
  ASSERT_TRUE(Authenticate("bob", "pw"));
  EXPECT_EQ(info->FPrevSent, 0) << "two months without sends";

  EXPECT_FALSE(Authenticate("bob", "PW"));
  EXPECT_FALSE(Authenticate("nopass", "")) << "an empty password never matches";
  EXPECT_FALSE(Authenticate("off", "pw")) << "inactive";
}

TEST_F(SMSUsersTest, GroupReferenceAdmitsMembersWithTheirOwnPasswords) {
  Users("[team@example.org]::::0:0:0:0:0:0:\r\n[other@example.org]::::0:0:0:0:0:0:\r\n");
  ASSERT_TRUE(Authenticate("anna@example.org", "pw-anna"));
  EXPECT_EQ(info->FUser, "[team@example.org]");
  EXPECT_EQ(info->FIndex, 0);
  // However many group records ask, a wrong password is one failed login
  // with one delay.
  MailServer().Set(TMailServer::AuthLogMode, 2);
  PublishMailServerSettings();
  test::TLoginTestClock::Sleeps().clear();
  EXPECT_FALSE(Authenticate("anna@example.org", "wrong"));
  EXPECT_EQ(test::TLoginTestClock::Sleeps(), std::vector<uint32_t>{kFailedLoginDelayMs});
  EXPECT_EQ(Count(LogText(ltAuth), "Authentication ["), 1u) << LogText(ltAuth);
  // Zoe is no member: she passes only as an account of her own, whose
  // record is no stand-alone one.
  ASSERT_TRUE(Authenticate("zoe@example.org", "pw-zoe"));
  EXPECT_EQ(info->FIndex, -1);
  EXPECT_EQ(info->FUser, "zoe@example.org");
}

TEST_F(SMSUsersTest, GatewayListOfAUser) {
  Gateways({"gw1", "gw2"});
  struct {
    const char* IDs;
    const char* Asked;
    bool Admitted;
    const char* Chosen;
  } const cases[] = {
      {"gw1; gw2", "gw2", true, "gw2"},
      {"gw1; gw2", "GW1", true, "GW1"},
      {"gw1;gw2", "gw3", false, "gw3"},
      {"gw2;gw1", "", true, "gw2"},
      {"", "", true, ""},
      {"", "gw9", true, "gw9"},
      {"ghost;gw2", "", true, "gw2"},  // an id not configured is dropped
      {"ghost", "", false, ""},        // none left: every gateway refused
      {"ghost", "gw1", false, "gw1"},
  };
  for (const auto& c : cases) {
    Users(std::string("bob:pw:") + c.IDs + "::0:0:0:0:0:0:\r\n");
    std::string chosen;
    EXPECT_EQ(Authenticate("bob", "pw", c.Asked, false, &chosen), c.Admitted) << c.IDs << " / " << c.Asked;
    EXPECT_EQ(chosen, c.Chosen) << c.IDs << " / " << c.Asked;
  }
  // The ids as read stay for the settings line.
  EXPECT_EQ(info->FIDNotGWChecked, "ghost");
  EXPECT_EQ(info->GetSettingsLine().substr(0, 13), "bob:pw:ghost:");
}

TEST_F(SMSUsersTest, ExpiryIsTheLastDayAllowed) {
  const int64_t today = static_cast<int64_t>(std::floor(gUsersNow.load()));
  for (const auto& [expire, admitted] : {std::pair{today - 1, false}, {today, true}, {today + 1, true}}) {
    Users("bob:pw:::0:0:0:0:" + std::to_string(expire) + ":0:\r\n");
    EXPECT_EQ(Authenticate("bob", "pw"), admitted) << expire - today;
  }
}

TEST_F(SMSUsersTest, AccountSettingsComeFromTheFirstLevelFound) {
  TUserSetting peter = User("peter", "Secret", "example.org");
  PutConfig("example.org/sms.dat", "::gw1::5:0:0:0:0:0:");
  bool inherited = false;
  auto any = TSMSUserInfo::CreateFromSysAuthItem(&peter, "example.org", true, inherited);
  EXPECT_TRUE(inherited);
  EXPECT_EQ(any->FSettingsFile, ConfigPath() + "example.org/sms.dat");
  // The first load of an account without statistics keeps the inherited
  // limit.
  EXPECT_EQ(any->FMaxSend, 5);
  EXPECT_EQ(any->FIDNotGWChecked, "gw1");
  // The counters are seeded at every level.
  EXPECT_TRUE(FileExistsUtf8(PeterFolder() + kSMSStatsFile, false));
  EXPECT_TRUE(FileExistsUtf8(ConfigPath() + "example.org/" + kSMSStatsFile, false));
  EXPECT_TRUE(FileExistsUtf8(ConfigPath() + kSMSStatsFile, false));

  auto own = TSMSUserInfo::CreateFromSysAuthItem(&peter, "example.org", false, inherited);
  EXPECT_FALSE(inherited);
  EXPECT_EQ(own->FSettingsFile, PeterFolder() + kSMSSettingsFile);
  EXPECT_EQ(own->FMaxSend, 0);

  // The server's file when neither account nor domain has one.
  std::filesystem::remove(ConfigPath() + "example.org/sms.dat");
  auto server = TSMSUserInfo::CreateFromSysAuthItem(&peter, "example.org", true, inherited);
  EXPECT_TRUE(inherited);
  EXPECT_EQ(server->FSettingsFile, ConfigPath() + kSMSSettingsFile);

  // The property query's view is made from the same record.
  PutConfig("example.org/sms.dat", "::gw1;gw2::5:0:0:0:46100:0:");
  const ::gs::TSMSUserInfo view = ConfigMessaging().SMSUserInfo(peter, "example.org", true);
  EXPECT_TRUE(view.Inherited);
  EXPECT_EQ(view.IDNotGWChecked, "gw1;gw2");
  EXPECT_EQ(view.MaxSend, 5);
  EXPECT_EQ(view.Expire, 46100);
  EXPECT_EQ(view.SettingsFile, ConfigPath() + "example.org/sms.dat");
}

TEST_F(SMSUsersTest, AccountsAuthenticateAndCountTheirParts) {
  std::filesystem::create_directories(PeterFolder());
  Put(PeterFolder() + kSMSSettingsFile, "::::3:0:0:0:0:0:");
  ASSERT_TRUE(Authenticate("peter@example.org", "Secret"));
  EXPECT_EQ(info->FUser, "peter@example.org");
  EXPECT_EQ(info->FIndex, -1);
  EXPECT_FALSE(Authenticate("peter@example.org", "secret"));
  // Vouched for: looked up only.
  EXPECT_TRUE(Authenticate("peter@example.org", "", "", true));
  EXPECT_FALSE(Authenticate("nobody@example.org", "", "", true));

  ASSERT_TRUE(Authenticate("peter@example.org", "Secret"));
  ASSERT_TRUE(info->RegisterSent(3));
  for (const std::string& file :
       {PeterFolder() + kSMSStatsFile, ConfigPath() + "example.org/" + kSMSStatsFile, ConfigPath() + kSMSStatsFile})
    EXPECT_EQ(Get(file), "3;0;" + Unix(gUsersNow.load()) + ";2026.03") << file;
  // The settings line is written back with its limit.
  TSMSUserInfo written({}, {});
  written.SetSettingsLine(Get(PeterFolder() + kSMSSettingsFile), -1);
  EXPECT_EQ(written.FMaxSend, 3);
  EXPECT_FALSE(Authenticate("peter@example.org", "Secret")) << "the limit of 3 is reached";

  // A record switched off refuses sending.
  Put(PeterFolder() + kSMSSettingsFile, "::::0:0:0:0:0:1:");
  EXPECT_FALSE(Authenticate("peter@example.org", "Secret"));
}

}  // namespace
}  // namespace gs
