// Send-out limit notices: the size and count texts, one notice per account
// or domain and day (also when threads hit the limit together), the text of
// the notice and who gets it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/LimitNotifications.h"
#include "accounts/tests/LoginTestSupport.h"
#include "db/StructureUnitTexts.h"

namespace gs {
namespace {

using test::TLoginTestClock;

// Keeps each message in the order sent and reports success, so no test here sees a failed
// delivery.
class TNoticeRecorder : public IServerMailCalls {
public:
  bool SendServerMessage(const std::string& recipient, const std::string& subject, const std::string& body,
                         const std::string& domain) override {
    Sent.push_back({recipient, subject, body, domain});
    return true;
  }
  struct TNotice {
    // SendServerMessage fills these by position. All four are strings, so a changed order would
    // still compile and put the texts in the wrong fields.
    std::string Recipient, Subject, Body, Domain;
  };
  std::vector<TNotice> Sent;
};

// Units step by 1024, with two decimals from kB up. The unit is chosen before rounding: 1048575 is
// one byte short of a MB, so it stays in kB and 1023.999 is shown as "1024.00 kB". A negative
// value stays in bytes, and zero reads as unlimited only when the flag asks for it.
TEST(LimitNotifications, SizesAndCounts) {
  struct TCase {
    int64_t Value;
    bool ZeroIsUnlimited;
    const char* Size;
  } cases[] = {
      {0, true, "unlimited"},        {0, false, "0 B"},
      {1023, true, "1023 B"},        {1024, true, "1.00 kB"},
      {1536, true, "1.50 kB"},       {1048575, true, "1024.00 kB"},
      {1048576, true, "1.00 MB"},    {1073741824, true, "1.00 GB"},
      {5368709120, true, "5.00 GB"}, {-5, true, "-5 B"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TLimitNotificationManager::FormatLimitSize(c.Value, c.ZeroIsUnlimited), c.Size) << c.Value;
  EXPECT_EQ(TLimitNotificationManager::FormatLimitCount(0, true), kMsgUnlimitedText);
  EXPECT_EQ(TLimitNotificationManager::FormatLimitCount(0, false), "0");
  // Too large for 32 bits, so a count narrowed on the way would show here.
  EXPECT_EQ(TLimitNotificationManager::FormatLimitCount(5000000000, true), "5000000000");
}

class LimitNotificationsTest : public test::LoginTest {
protected:
  // The two administrators are set in different ways: the one of example.org is written to its
  // domain.cfg, while the domain record is only passed to the manager by the tests.
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.net"});
    previousMail = SetServerMailCalls(&notices);
    TDomainConfig primary;
    primary.Set(TDomainConfig::AdminEmail, "root@example.org");
    PutDomainConfig("example.org", primary);
    domain.Set(TDomainConfig::AdminEmail, " boss@other.net ; deputy@other.net");
    ann = User("ann", "x", "other.net");
    // The index counts from 1 in the order served, so 2 is other.net.
    ann.Set(TUserSetting::TrueDomainIndex, 2);
  }
  void TearDown() override {
    // The recorder is a member of this fixture, so the previous calls must be back before it is
    // destroyed.
    SetServerMailCalls(previousMail);
    LoginTest::TearDown();
  }

  // Created anew for each test, apart from the unit's own manager.
  TLimitNotificationManager manager;
  TNoticeRecorder notices;
  TDomainConfig domain;
  TUserSetting ann;

private:
  IServerMailCalls* previousMail = nullptr;
};

TEST_F(LimitNotificationsTest, OncePerEntityAndDayToTheFirstAdministrator) {
  // After the flag for account or domain come the data and message limits, then the current data
  // and messages. Zero is "unlimited" as a limit but "0 B" as a current value, as the body below
  // shows.
  manager.ProcessNotificationAboutEntity(domain, ann, true, 0, 100, 0, 0);
  ASSERT_EQ(notices.Sent.size(), 1u);
  const TNoticeRecorder::TNotice& n = notices.Sent[0];
  EXPECT_EQ(n.Recipient, "boss@other.net");
  EXPECT_EQ(n.Domain, "other.net");
  EXPECT_EQ(n.Subject, "User ann@other.net has exceeded the Send out limit");
  EXPECT_EQ(n.Body,
            "User ann@other.net has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: unlimited\r\n"
            "messages: 100\r\n\r\nCurrent values:\r\ndata: 0 B\r\nmessages: 0");
  // Same day, other letter case of the same account: no second notice; its
  // domain is another selector.
  TUserSetting upper = ann;
  upper.Set(TUserSetting::Alias, "ANN");
  manager.ProcessNotificationAboutEntity(domain, upper, true, 1048576, 0, 2097152, 7);
  manager.ProcessNotificationAboutEntity(domain, ann, false, 1073741824, 1000, 1610612736, 1200);
  // Two in all: the call for "ANN" added nothing, and the one for the domain added one. Its
  // 1610612736 bytes are 1.5 times 1073741824, hence 1.50 GB against a limit of 1.00 GB.
  ASSERT_EQ(notices.Sent.size(), 2u);
  EXPECT_EQ(notices.Sent[1].Subject, "Domain other.net has exceeded the Send out limit");
  EXPECT_NE(notices.Sent[1].Body.find("Limit values:\r\ndata: 1.00 GB\r\nmessages: 1000\r\n"), std::string::npos);
  EXPECT_NE(notices.Sent[1].Body.find("Current values:\r\ndata: 1.50 GB\r\nmessages: 1200"), std::string::npos);
  // The next day the account is told again.
  TLoginTestClock::Now() += 1;
  manager.ProcessNotificationAboutEntity(domain, ann, true, 0, 100, 0, 101);
  EXPECT_EQ(notices.Sent.size(), 3u);
}

TEST_F(LimitNotificationsTest, DomainWithoutAdministratorTellsThePrimaryDomains) {
  // An empty record has no AdminEmail, so the address comes from the domain.cfg SetUp wrote for
  // example.org.
  manager.ProcessNotificationAboutEntity(TDomainConfig(), ann, true, 0, 10, 0, 11);
  ASSERT_EQ(notices.Sent.size(), 1u);
  EXPECT_EQ(notices.Sent[0].Recipient, "root@example.org");
}

TEST_F(LimitNotificationsTest, ThreadsHittingOneLimitSendOneNotice) {
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Looking up the name and marking it as told must be one step in the manager; if two threads
      // got between them, both would count a yes.
      if (manager.ShouldNotify("Busy@Example.org")) ++yes;
    });
  // The threads use the local counter by reference, so all must have ended before it is read or
  // goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(yes.load(), 1);
  // The same name in lower case is refused too, so the selector ignores letter case.
  EXPECT_FALSE(manager.ShouldNotify("busy@example.org"));
  EXPECT_NE(LimitNotificationManager(), nullptr);  // the unit's own
}

}  // namespace
}  // namespace gs
