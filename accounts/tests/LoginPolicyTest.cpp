// The login policy's state files: failed-login counting in login.dat, the
// delay of blocked logins, account validity and inactivity, password age.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitLogin.h"
#include "accounts/tests/LoginTestSupport.h"

namespace gs {
namespace {

using test::Get;
using test::Put;
using test::TLoginTestClock;

class LoginPolicyTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    LogsOn();
    MailServer().Set(TMailServer::AuthLogMode, 1);
    PublishMailServerSettings();
    account = User("peter", "secret", "example.org");
    account.Set(TUserSetting::TrueDomainIndex, 1);
  }
  void Policy(int32_t attempts, int32_t minutes, bool locks) {
    ChangeLogin([&](TLoginSettings& s) {
      s.LoginPolicyAttempts = attempts;
      s.LoginPolicyBlockMinutes = minutes;
      s.LoginPolicyLocks = locks;
    });
  }
  // One counted failure; True when the limit is reached.
  bool Fail(const std::string& client = "192.0.2.1") {
    bool failed = true;
    return LoginPolicyCheck(account, false, failed, client, stPOP3, false);
  }
  TLoginRecord Record() {
    TLoginRecord r;
    const std::string bytes = Get(LoginFile());
    EXPECT_EQ(bytes.size(), kLoginRecordSize);
    r.Assign(bytes);
    return r;
  }
  std::string LoginFile() { return Folder(account) + kLoginPolicyFile; }
  void Advance(double minutes) { TLoginTestClock::Now() += minutes / 1440.0; }

  TUserSetting account;
};

TEST_F(LoginPolicyTest, LoginDatIsTheCountAndTheFailureTimeLittleEndian) {
  Policy(5, 30, false);
  const TDateTime now = TLoginTestClock::Now();
  Fail();
  Fail();
  const std::string bytes = Get(LoginFile());
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8));
  TDateTime stored = 0;
  std::memcpy(&stored, bytes.data() + 8, 8);
  EXPECT_DOUBLE_EQ(stored, now);
  EXPECT_EQ(bytes.substr(16), std::string(8, '\0'));

  // A short file fills the record from its start; the reserved bytes read
  // in are kept.
  std::string shorter("\x04\x00\x00\x00\xAA\xBB\xCC\xDD", 8);
  shorter += bytes.substr(8, 8);
  Put(LoginFile(), shorter);
  Fail();
  const std::string next = Get(LoginFile());
  ASSERT_EQ(next.size(), 24u);
  EXPECT_EQ(next.substr(0, 8), std::string("\x05\x00\x00\x00\xAA\xBB\xCC\xDD", 8));
}

// A login.dat no failure can have written: a count at the top of the range
// stays there, and a negative count or a failure time that is no number
// restarts counting (a NaN time would never let the block end).
TEST_F(LoginPolicyTest, DamagedCountsAndTimesNeitherOverflowNorBlockForever) {
  Policy(5, 30, true);
  const TDateTime now = TLoginTestClock::Now();
  const struct {
    const char* Name;
    int32_t Count;
    TDateTime LastFailure;
    int32_t After;
    bool Limit;
  } cases[] = {
      {"highest count", INT32_MAX, now, INT32_MAX, true},
      {"negative count", -7, now, 1, false},
      {"NaN time", 9, std::numeric_limits<double>::quiet_NaN(), 1, false},
      {"infinite time", 9, std::numeric_limits<double>::infinity(), 1, false},
  };
  Fail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoginRecord damaged;
    damaged.Set(TLoginRecord::Count, c.Count);
    damaged.Set(TLoginRecord::LastFailure, c.LastFailure);
    Put(LoginFile(), std::string(damaged.Bytes()));
    EXPECT_EQ(Fail(), c.Limit);
    EXPECT_EQ(Record().Get(TLoginRecord::Count), c.After);
    EXPECT_EQ(LoginLimitReached(account), c.Limit);
  }
}

TEST_F(LoginPolicyTest, LimitLocksTheRightPasswordUntilTheBlockEnds) {
  Policy(5, 30, true);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(Fail()) << i;
  EXPECT_TRUE(Fail());
  EXPECT_EQ(Record().Get(TLoginRecord::Count), 5);

  // The right password within the block: refused, the count stays.
  Advance(29);
  bool failed = false;
  EXPECT_TRUE(LoginPolicyCheck(account, false, failed, "192.0.2.1", stPOP3, false));
  EXPECT_TRUE(failed);
  EXPECT_EQ(Record().Get(TLoginRecord::Count), 5);

  // 30 minutes after the last counted failure counting starts again.
  Advance(2);
  EXPECT_FALSE(Fail());
  EXPECT_EQ(Record().Get(TLoginRecord::Count), 1);
}

TEST_F(LoginPolicyTest, FailuresBeyondTheLimitDoNotStretchTheBlock) {
  Policy(2, 30, false);
  Fail();
  Fail();
  const TDateTime blockedAt = Record().Get(TLoginRecord::LastFailure);
  Advance(20);
  EXPECT_TRUE(Fail());
  EXPECT_EQ(Record().Get(TLoginRecord::Count), 2);
  EXPECT_DOUBLE_EQ(Record().Get(TLoginRecord::LastFailure), blockedAt);
  // So the block still ends 30 minutes after the second failure.
  Advance(11);
  EXPECT_FALSE(Fail());
}

TEST_F(LoginPolicyTest, SmallLimitsLogEveryFailureLargerOnesFromTheThird) {
  const struct {
    int32_t Attempts;
    size_t Logged;  // of three failures
  } kCases[] = {{3, 3}, {10, 1}};
  for (const auto& c : kCases) {
    DeleteFileUtf8(LoginFile(), true);
    std::filesystem::remove_all(logs.Path());
    Policy(c.Attempts, 30, false);
    for (int i = 0; i < 3; ++i) Fail("192.0.2.7");
    const std::string log = LogText(ltAuth);
    EXPECT_EQ(Count(log, "Login policy [TarnvekPOP3] - increased failed login count to"), c.Logged)
        << c.Attempts << "\n" << log;
    if (c.Logged == 1) {
      EXPECT_NE(log.find("increased failed login count to 3, user=peter@example.org"), std::string::npos);
    }
    EXPECT_NE(log.find("192.0.2.7"), std::string::npos);
  }
}

TEST_F(LoginPolicyTest, SuccessClearsBelowTheLimitAndAtItOnlyWhenFinal) {
  Policy(3, 30, false);
  Fail();
  bool failed = false;
  EXPECT_FALSE(LoginPolicyCheck(account, false, failed, "", stPOP3, false));
  EXPECT_FALSE(FileExistsUtf8(LoginFile(), true));
  EXPECT_NE(LogText(ltAuth).find("SYSTEM"), std::string::npos);
  EXPECT_EQ(Count(LogText(ltAuth), "cleared failed login count, user=peter@example.org"), 1u);

  for (int i = 0; i < 3; ++i) Fail();
  EXPECT_TRUE(LoginPolicyCheck(account, false, failed, "", stPOP3, false));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(FileExistsUtf8(LoginFile(), true));
  EXPECT_TRUE(LoginPolicyCheck(account, false, failed, "", stPOP3, true));
  EXPECT_FALSE(FileExistsUtf8(LoginFile(), true));
}

TEST_F(LoginPolicyTest, NothingIsCountedWithoutALimitOrAMailbox) {
  Policy(0, 30, true);
  EXPECT_FALSE(Fail());
  EXPECT_FALSE(FileExistsUtf8(LoginFile(), true));
  Policy(1, 30, true);
  account.Set(UserFields::MailBoxPath, "");
  EXPECT_FALSE(Fail());
}

TEST_F(LoginPolicyTest, DelayModeWaitsUnlessLockingOrTrusted) {
  ChangeLogin([](TLoginSettings& s) { s.TrustedIPList = "10.0.0.0/8"; });
  const struct {
    bool Locks;
    const char* Client;
    bool Waits;
  } kCases[] = {{false, "192.0.2.1", true}, {false, "10.1.2.3", false}, {true, "192.0.2.1", false}};
  for (const auto& c : kCases) {
    TLoginTestClock::Sleeps().clear();
    Policy(3, 30, c.Locks);
    bool failed = false;
    EXPECT_FALSE(LoginPolicyCheck(account, true, failed, c.Client, -1, false));
    EXPECT_EQ(TLoginTestClock::Sleeps(), c.Waits ? std::vector<uint32_t>{20000} : std::vector<uint32_t>{})
        << c.Client << " locks " << c.Locks;
    EXPECT_FALSE(FileExistsUtf8(LoginFile(), true));
  }
}

TEST_F(LoginPolicyTest, ConcurrentFailuresOfOneAccountAreAllCounted) {
  Policy(1000, 30, false);
  ASSERT_TRUE(ForceDirectory(Folder(account), true));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        bool failed = true;
        LoginPolicyCheck(account, false, failed, "192.0.2.1", stPOP3, false);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Record().Get(TLoginRecord::Count), kThreads * kEach);
}

// Another service process holding the account's state (failing a login of
// it at the same moment) keeps this one's count waiting, also while the
// mailbox folder does not exist yet: otherwise both read no count and one
// failure is lost.
TEST_F(LoginPolicyTest, TheStateLockHoldsAcrossProcessesWithoutTheFolder) {
  Policy(1000, 30, false);
  const std::string folder = Folder(account);
  ASSERT_FALSE(std::filesystem::exists(folder));
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 'h';
    {
      TAccountStateGuard guard(folder);
      (void)!write(toParent[1], &c, 1);
      (void)!read(toChild[0], &c, 1);
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  std::atomic<bool> counted{false};
  std::thread other([&] {
    Fail();
    counted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(counted) << "the count did not wait for the other process";
  c = 'g';
  EXPECT_EQ(write(toChild[1], &c, 1), 1);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  other.join();
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  EXPECT_TRUE(counted);
  EXPECT_EQ(Record().Get(TLoginRecord::Count), 1);
}

TEST_F(LoginPolicyTest, ValidityAndInactivityGiveTheirReasons) {
  const TDateTime today = std::floor(TLoginTestClock::Now());
  account.Set(UserFields::AccountValid, true);
  account.Set(UserFields::AccountValidTill, today);
  std::string reason;
  EXPECT_TRUE(AccountValidityCheck(account, reason));  // valid all of its last day
  EXPECT_EQ(reason, "");

  account.Set(UserFields::AccountValidTill, today - 1);
  account.Set(UserFields::ValidityReportDays_InactiveFor, (30 << 16) | 7);
  FileAgeOrTouch(Folder(account) + kActiveFile, true);
  ASSERT_TRUE(FileExistsUtf8(Folder(account) + kActiveFile, true));
  // The last activity 40 days back.
  Advance(40 * 1440);
  EXPECT_FALSE(AccountValidityCheck(account, reason));
  EXPECT_EQ(reason, "account expired on " + FormatDateTimeAnsi(FormatSettings().ShortDateFormat, today - 1) +
                        ", account inactive for 40 days, limit 30 days");

  // 29 days of inactivity pass; a missing active.dat is no inactivity.
  Advance(-11 * 1440);
  account.Set(UserFields::AccountValid, false);
  EXPECT_TRUE(AccountValidityCheck(account, reason));
  DeleteFileUtf8(Folder(account) + kActiveFile, true);
  Advance(100 * 1440);
  EXPECT_TRUE(AccountValidityCheck(account, reason));
}

TEST_F(LoginPolicyTest, PasswordsExpireByPasschgDat) {
  const std::string file = Folder(account) + kPasswordChangeFile;
  // Off, or another mode: nothing written, nothing expires.
  EXPECT_FALSE(RecordPasswordChange(account, false));
  ChangeLogin([](TLoginSettings& s) { s.PasswordChangeRecords = true; });
  TUserSetting directoryUser = account;
  directoryUser.Set(UserFields::AuthMode, amAD);
  EXPECT_FALSE(RecordPasswordChange(directoryUser, true));
  EXPECT_FALSE(FileExistsUtf8(file, true));

  // Without an age limit only the must-change mark expires a password.
  ASSERT_TRUE(RecordPasswordChange(account, false));
  EXPECT_FALSE(PasswordExpired(account));
  ASSERT_TRUE(RecordPasswordChange(account, true));
  EXPECT_EQ(FileDateByName(file, true), kPasswordMustChangeDate);
  EXPECT_TRUE(PasswordExpired(account));
  EXPECT_FALSE(PasswordExpired(directoryUser));

  // With 30 days, a change 40 days back has expired 10 days ago.
  ChangeLogin([](TLoginSettings& s) { s.PasswordExpireDays = 30; });
  ASSERT_TRUE(RecordPasswordChange(account, false));
  int32_t left = 0;
  EXPECT_FALSE(PasswordExpired(account, &left));
  EXPECT_EQ(left, 30);
  Advance(40 * 1440);
  EXPECT_TRUE(PasswordExpired(account, &left));
  EXPECT_EQ(left, -10);
}

TEST_F(LoginPolicyTest, AMissingChangeRecordStartsFromTheMailbox) {
  ChangeLogin([](TLoginSettings& s) {
    s.PasswordChangeRecords = true;
    s.PasswordExpireDays = 30;
  });
  // The mailbox, its only file and the folder above were last written 50
  // days back (the listing may give any of them first).
  const std::string old = Folder(account) + "old.eml";
  ASSERT_TRUE(ForceDirectory(Folder(account), true));
  Put(old, "x");
  const auto back = std::filesystem::file_time_type::clock::now() - std::chrono::hours(50 * 24);
  for (const std::string& path : {old, Folder(account), mail / "example.org"})
    std::filesystem::last_write_time(path, back);
  int32_t left = 0;
  EXPECT_TRUE(PasswordExpired(account, &left));
  EXPECT_EQ(left, -20);
  EXPECT_TRUE(FileExistsUtf8(Folder(account) + kPasswordChangeFile, true));
}

}  // namespace
}  // namespace gs
