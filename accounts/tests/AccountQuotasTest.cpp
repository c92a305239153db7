// Mailbox quotas: the size arithmetic against the account's and the domain's
// limits, the warning marker and its repeat period, the inbox count, and the
// daily sending counters of limits.dat (day rollover, 64-bit kilobytes,
// domain folders, concurrent updates).
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "accounts/tests/LoginTestSupport.h"

namespace gs {
namespace {

using test::Get;
using test::Put;
using test::TLoginTestClock;

// Folder totals served in place of the directory cache.
std::map<std::string, std::pair<int64_t, int64_t>>& FolderTotals() {
  // Built on first use and shared by every test in the process, so SetUp clears it; a total left
  // by one test would otherwise answer for a folder of the next.
  static std::map<std::string, std::pair<int64_t, int64_t>> totals;
  return totals;
}

// Looks the folder up by its exact text, so a total must be stored under the very string the quota
// code asks with. An unknown folder returns false and leaves both outputs untouched.
bool FakeStats(const std::string& folder, int64_t& bytes, int64_t& items) {
  const auto found = FolderTotals().find(folder);
  if (found == FolderTotals().end()) return false;
  bytes = found->second.first;
  items = found->second.second;
  return true;
}

// Stands in for the mail sender and keeps one line of text per call, in call order. Both methods
// report success, so the tests see what follows a warning or notice that went out.
class TServerMailRecorder : public IServerMailCalls {
public:
  bool SendQuotaWarning(const std::string& recipients, const std::string& accountAddress) override {
    Warnings.push_back(recipients + " for " + accountAddress);
    return true;
  }
  // Keeps the recipient and the subject; the last two texts are dropped, so no test here depends
  // on their wording.
  bool SendServerMessage(const std::string& recipient, const std::string& subject, const std::string&,
                         const std::string&) override {
    Messages.push_back(recipient + ": " + subject);
    return true;
  }
  std::vector<std::string> Warnings, Messages;
};

// Runs the quota code against fake folder totals, a test clock and a mail recorder. The hooks and
// settings it replaces are reached through free functions and outlive the fixture, so whatever
// SetUp installs, TearDown has to take out again.
class AccountQuotasTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.net"});
    MailServer().Set(TMailServer::SMTPLogMode, 1);
    PublishMailServerSettings();
    // Taken before a test can change anything, since TearDown writes this copy back.
    savedQuota = QuotaSettings();
    FolderTotals().clear();
    SetAccountFolderCalls(FakeStats, nullptr);
    // The recorder is a member of the fixture. The returned pointer is kept so that the former
    // receiver is back in place before the recorder is destroyed.
    previousMail = SetServerMailCalls(&mailCalls);
    account = User("ann", "secret", "example.org");
    account.Set(TUserSetting::TrueDomainIndex, 1);
  }
  void TearDown() override {
    SetServerMailCalls(previousMail);
    SetAccountFolderCalls(nullptr, nullptr);
    SetQuotaSettings(savedQuota);
    LoginTest::TearDown();
  }
  // Changes a copy of the current settings and puts it back, so changes add up within a test: a
  // later call that sets one field keeps the fields set by earlier calls.
  void Quota(const std::function<void(TQuotaSettings&)>& change) {
    TQuotaSettings s = QuotaSettings();
    change(s);
    SetQuotaSettings(s);
  }
  // Sets both the switch and the size, in kilobytes. The size table below shows that without the
  // switch and without domain defaults nothing is refused.
  void OwnLimit(int32_t kilobytes) {
    account.Set(UserFields::MaxBox, true);
    account.Set(UserFields::MaxBoxSize, kilobytes);
  }
  // Takes bytes, while the limits are in kilobytes, hence the factors of 1024 in the tests. A
  // second call replaces the earlier total.
  void MailboxHolds(int64_t bytes, int64_t items = 1) { FolderTotals()[Folder(account)] = {bytes, items}; }
  bool Check(int64_t size, bool noWarning = false) {
    return CheckMailboxQuota(account, size, "ann@example.org", "", noWarning);
  }
  std::string Marker() { return Get(Folder(account) + kQuotaWarningMarkerFile); }
  // The clock counts in days, so 1.5 hours moves it by 0.0625.
  void AdvanceHours(double hours) { TLoginTestClock::Now() += hours / 24; }

  TUserSetting account;
  TServerMailRecorder mailCalls;

private:
  TQuotaSettings savedQuota;
  IServerMailCalls* previousMail = nullptr;
};

TEST_F(AccountQuotasTest, SizeAgainstTheAccountsOrTheDomainsLimit) {
  TDomainConfig domain;
  // The same number as the account's own limit in the table, so both sources of a limit are tried
  // at the same boundary.
  domain.Set(TDomainConfig::UserMailbox, 1000u);
  PutDomainConfig("example.org", domain);
  struct TCase {
    const char* Name;
    bool OwnLimit;
    bool DomainDefaults;
    bool Ignore;
    int64_t MessageBytes;
    bool Accepted;
  } cases[] = {
      {"own limit, 1000 is not below 1000", true, false, false, 100 * 1024, true},
      {"own limit, one kilobyte over", true, false, false, 101 * 1024, false},
      {"own limit, 1023 bytes over still fit (whole kilobytes)", true, false, false, 100 * 1024 + 1023, true},
      {"no own limit and no domain defaults: never refused", false, false, false, 500 * 1024, true},
      {"domain default applies", false, true, false, 101 * 1024, false},
      {"domain default, fits", false, true, false, 100 * 1024, true},
      {"over quota but quota limits ignored", true, false, true, 500 * 1024, true},
  };
  // 900 KB are held in each case, which leaves 100 KB under the limit of 1000. A message of 100 KB
  // brings the total to exactly 1000 and fits, 101 KB makes 1001 and is refused. 100 KB plus 1023
  // bytes still counts as 100.
  MailboxHolds(900 * 1024);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    account.Set(UserFields::MaxBox, c.OwnLimit);
    account.Set(UserFields::MaxBoxSize, c.OwnLimit ? 1000 : 0);
    // Both switches are written in each round, because Quota keeps earlier values and a case would
    // otherwise inherit them from the one before.
    Quota([&](TQuotaSettings& s) {
      s.DomainAccountDefaults = c.DomainDefaults;
      s.IgnoreQuotaLimits = c.Ignore;
    });
    EXPECT_EQ(Check(c.MessageBytes), c.Accepted);
  }
  EXPECT_TRUE(mailCalls.Warnings.empty());
}

// With 90 percent of a 1000 KB limit the threshold is 900 KB, so the 950 KB mailbox is past it
// while a message of size 0 is still accepted.
TEST_F(AccountQuotasTest, WarningOncePerCrossingThenResetBelowTheThreshold) {
  Quota([](TQuotaSettings& s) { s.QuotaWarningPercent = 90; });
  OwnLimit(1000);
  account.Set(UserFields::AlternateEmail, "ann@home.test");
  MailboxHolds(950 * 1024);
  // The SMTP recipient checks ask without warnings.
  EXPECT_TRUE(Check(0, true));
  EXPECT_TRUE(mailCalls.Warnings.empty());
  EXPECT_TRUE(Check(0));
  EXPECT_TRUE(Check(0));
  // No repeat period is set in this test, so even 1000 hours later the same crossing brings no
  // second warning.
  AdvanceHours(1000);
  EXPECT_TRUE(Check(0));
  // One entry for three checks that were allowed to warn. The account's address and the alternate
  // one go out in a single call, joined by a semicolon.
  ASSERT_EQ(mailCalls.Warnings, std::vector<std::string>{"ann@example.org;ann@home.test for ann@example.org"});
  EXPECT_NE(Marker(), "0");
  // A refused message warns nobody.
  EXPECT_FALSE(Check(60 * 1024));
  // 950 KB and 60 KB make 1010 KB, which is over the limit, so the check ends in a refusal and the
  // count stays at one.
  EXPECT_EQ(mailCalls.Warnings.size(), 1u);
  // Emptied below the threshold: the marker is reset, and the next crossing
  // warns again.
  MailboxHolds(100 * 1024);
  EXPECT_TRUE(Check(0));
  // The reset leaves a marker that reads "0". That is why the check after the first warning
  // compares with "0" to tell a warned mailbox from a reset one.
  EXPECT_EQ(Marker(), "0");
  MailboxHolds(950 * 1024);
  EXPECT_TRUE(Check(0));
  EXPECT_EQ(mailCalls.Warnings.size(), 2u);
  // Two warnings were sent, one on each side of the reset. The "already sent" line comes twice,
  // from the second check and from the one 1000 hours later; the check without warnings and the
  // refused one add none.
  const std::string log = LogText(ltSMTP);
  EXPECT_EQ(Count(log, FormatAnsi(kQuotaWarningSent, {"example.org/ann/"})), 2u) << log;
  EXPECT_EQ(Count(log, FormatAnsi(kQuotaWarningAlreadySent, {"example.org/ann/"})), 2u);
  EXPECT_EQ(Count(log, FormatAnsi(kQuotaWarningReset, {"example.org/ann/"})), 1u);
}

TEST_F(AccountQuotasTest, RepeatPeriodAndIgnoredLimitsStillWarn) {
  Quota([](TQuotaSettings& s) {
    s.QuotaWarningPercent = 90;
    s.QuotaWarningRepeatHours = 2;
    s.IgnoreQuotaLimits = true;
  });
  OwnLimit(1000);
  MailboxHolds(950 * 1024);
  EXPECT_TRUE(Check(0));
  // 1.5 hours lie inside the period of two, so the count stays at one. The further hour makes 2.5
  // since the first warning, and the second one goes out.
  AdvanceHours(1.5);
  EXPECT_TRUE(Check(0));
  EXPECT_EQ(mailCalls.Warnings.size(), 1u);
  AdvanceHours(1);
  EXPECT_TRUE(Check(0));
  EXPECT_EQ(mailCalls.Warnings.size(), 2u);
  // Within the period, dropping below keeps the marker.
  MailboxHolds(10 * 1024);
  // The clock has not moved since the second warning, so the two hours are still running. At 10 KB
  // the mailbox is far below the 900 KB threshold, yet the marker must stay as it is.
  const std::string marker = Marker();
  EXPECT_TRUE(Check(0));
  EXPECT_EQ(Marker(), marker);
  // The marker is Unix seconds of the local clock.
  EXPECT_NEAR(ReadUnixTimeFile(Folder(account) + kQuotaWarningMarkerFile), TLoginTestClock::Now(), 1.0 / 86400);
  // A threshold above 100 counts as 100.
  Quota([](TQuotaSettings& s) { s.QuotaWarningPercent = 250; });
  // Three hours put the last warning outside the repeat period. The mailbox then holds exactly 100
  // percent of its limit: capped at 100 the threshold is reached, whereas 250 percent would ask
  // for 2500 KB and stay silent.
  AdvanceHours(3);
  MailboxHolds(1000 * 1024);
  EXPECT_TRUE(Check(0));
  EXPECT_EQ(mailCalls.Warnings.size(), 3u);
}

TEST_F(AccountQuotasTest, InboxCountLimit) {
  const std::string inbox = FullMailboxPath(account.Get(UserFields::MailBoxPath), true);
  // A limit of 0 means no limit, so 5000 items pass. With a limit of 100 the hundredth item is
  // still accepted and 101 are refused.
  for (const auto& [limit, items, accepted] :
       std::vector<std::tuple<uint16_t, int64_t, bool>>{{0, 5000, true}, {100, 100, true}, {100, 101, false}}) {
    account.Set(UserFields::InboxCountLimit, limit);
    FolderTotals()[inbox] = {1, items};
    EXPECT_EQ(CheckInboxCountLimit(account), accepted) << limit << " " << items;
  }
  // The limit of 100 and the 101 items of the last round are still in place, so acceptance here
  // comes from the empty mailbox path alone.
  account.Set(UserFields::MailBoxPath, "");
  EXPECT_TRUE(CheckInboxCountLimit(account));
}

TEST_F(AccountQuotasTest, DailyCountersRollOverAndCountIn64Bits) {
  const std::string folder = Folder(account);
  // Dropping the fraction gives the whole day, which is the form the Day field is compared in.
  const TDateTime today = std::floor(TLoginTestClock::Now());
  TDailyCounters yesterday;
  yesterday.Set(TDailyCounters::Day, today - 1);
  yesterday.Set(TDailyCounters::Messages, 40);
  yesterday.Set(TDailyCounters::Kilobytes, 4000);
  ASSERT_TRUE(WriteDailyCounters(folder, yesterday));
  // Three copies of 2048 bytes are 6 KB. Yesterday's 40 messages and 4000 KB are discarded, since
  // adding to them would give 43 and 4006.
  RecordSentTraffic(account, "example.org", 3, 2048);
  TDailyCounters counters = ReadDailyCounters(folder, today);
  EXPECT_EQ(counters.Get(TDailyCounters::Day), today);
  EXPECT_EQ(counters.Get(TDailyCounters::Messages), 3u);
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), 6u);
  // 100 copies of 50 MB pass 4 GB as a product.
  RecordSentTraffic(account, "", 100, 50 * 1024 * 1024);
  counters = ReadDailyCounters(folder, today);
  EXPECT_EQ(counters.Get(TDailyCounters::Messages), 103u);
  // The product is 5,242,880,000 bytes, more than 32 bits hold, and comes to 5,120,000 KB on top
  // of the 6 already counted.
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), 6u + 100u * 50u * 1024u);
  // The stored fields stop at their maximum instead of wrapping.
  counters.Set(TDailyCounters::Kilobytes, std::numeric_limits<uint32_t>::max() - 1);
  // 1 << 30 bytes are 1,048,576 KB, added to a field one below its maximum. Wrapping would turn a
  // heavy sender's total into a small one.
  AddDailyCounters(counters, today, 1, 1 << 30);
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), std::numeric_limits<uint32_t>::max());
  // A short file reads as nothing sent.
  Put(folder + kLimitsFile, std::string(12, '\1'));
  EXPECT_EQ(ReadDailyCounters(folder, today), TDailyCounters());
  // The parent of the account's folder is the domain's folder. The first call above named
  // example.org, so a domain file would have appeared here.
  const std::string bytes = Get(folder + "../" + kLimitsFile);
  EXPECT_TRUE(bytes.empty()) << "no domain counters without DomainLimits";
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().string().find(kStateFileTempSuffix), std::string::npos) << entry.path();
}

TEST_F(AccountQuotasTest, DomainCountersOnlyForServedDomainNames) {
  Quota([](TQuotaSettings& s) { s.DomainLimits = true; });
  const std::string root = mail.Path() + "/";
  // The mixed-case name must land in the lower-case folder of the served domain, with 2 copies of
  // 4 KB counted as 8 KB.
  RecordSentTraffic(account, "Other.NET", 2, 4096);
  const TDailyCounters counters = ReadDailyCounters(root + "other.net/", std::floor(TLoginTestClock::Now()));
  EXPECT_EQ(counters.Get(TDailyCounters::Messages), 2u);
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), 8u);
  // An unknown domain, a step up and back, a path below a served domain and the mail root itself:
  // the name becomes part of a path, so none of them may create a counter file.
  for (const char* refused : {"unknown.test", "../example.org", "example.org/bob", "."}) {
    RecordSentTraffic(account, refused, 1, 1);
    EXPECT_FALSE(std::filesystem::exists(root + refused + "/" + kLimitsFile)) << refused;
  }
  EXPECT_FALSE(std::filesystem::exists(root + kLimitsFile));
  EXPECT_FALSE(std::filesystem::exists(mail.Path() + "/../" + kLimitsFile));
}

TEST_F(AccountQuotasTest, PassingASendOutLimitTellsTheAdministratorOnceADay) {
  Quota([](TQuotaSettings& s) { s.DomainLimits = true; });
  TDomainConfig domain;
  domain.Set(TDomainConfig::AdminEmail, "boss@example.org");
  domain.Set(TDomainConfig::NumberLimit, 4u);
  PutDomainConfig("example.org", domain);
  account.Set(TUserSetting::NumberLimitLo, 2);
  // The account's limit is 2, so the third message passes it. The domain's count is also 3 then,
  // still under its limit of 4, and one notice goes out.
  for (int i = 0; i < 3; ++i) RecordSentTraffic(account, "example.org", 1, 100);
  EXPECT_EQ(mailCalls.Messages,
            (std::vector<std::string>{"boss@example.org: User ann@example.org has exceeded the Send out limit"}));
  // Past both limits: the domain's notice joins; the account's waits a day.
  for (int i = 0; i < 2; ++i) RecordSentTraffic(account, "example.org", 1, 100);
  ASSERT_EQ(mailCalls.Messages.size(), 2u);
  EXPECT_EQ(mailCalls.Messages[1], "boss@example.org: Domain example.org has exceeded the Send out limit");
  AdvanceHours(24);
  // On the new day the third message passes the account's limit again. The empty domain name
  // leaves the domain's counters out, so one notice is added and not two.
  for (int i = 0; i < 3; ++i) RecordSentTraffic(account, "", 1, 100);
  EXPECT_EQ(mailCalls.Messages.size(), 3u);
  // Megabytes: one over a 1 MB limit.
  TUserSetting big = User("big", "secret", "example.org");
  big.Set(TUserSetting::TrueDomainIndex, 1);
  big.Set(UserFields::MBLimit, 1);
  // Exactly 1024 KB equal the 1 MB limit and bring no notice. The next kilobyte makes 1025 and
  // does.
  RecordSentTraffic(big, "", 1, 1024 * 1024);
  EXPECT_EQ(mailCalls.Messages.size(), 3u);
  RecordSentTraffic(big, "", 1, 1024);
  EXPECT_EQ(mailCalls.Messages.size(), 4u);
}

// Six threads add 40 messages of 1 KB each to the same file, which must end at 240 and 240.
// Reading, adding and writing have to be one step under a lock, or two threads could start from
// the same count and one addition would be lost.
TEST_F(AccountQuotasTest, ConcurrentSendersLoseNoCount) {
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) RecordSentTraffic(account, "", 1, 1024);
    });
  for (std::thread& t : threads) t.join();
  const TDailyCounters counters = ReadDailyCounters(Folder(account), std::floor(TLoginTestClock::Now()));
  EXPECT_EQ(counters.Get(TDailyCounters::Messages), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), static_cast<uint32_t>(kThreads * kEach));
}

}  // namespace
}  // namespace gs
