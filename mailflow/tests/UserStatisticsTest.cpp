// "userstat.dat": one record a day, sums within a day, the year's file moved
// into "~stat/" at the turn of the year, and the directory cache told.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/AccountRecords.h"
#include "mailflow/UserStatisticsUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// The parent test passes its mail root to the child processes in this environment variable. Both
// sides use the constant, so the name cannot drift apart.
constexpr const char* kStatChildMailRoot = "GS_USERSTAT_MAIL_ROOT";
// The trailing slash matters, because File() and the archive path are made by appending a name
// directly to the mailbox.
constexpr const char* kStatChildMailbox = "example.org/bob/";
constexpr int kStatChildUpdates = 2000;

// Counters holds the three message counts first and then the three byte sums, each in the order
// received, sent, forwarded. Index 0 is thus received messages and index 3 received bytes.
struct TDay {
  TDateTime Date;
  int32_t Counters[6];
  bool operator==(const TDay&) const = default;
};

// Decodes whole records only. A tail shorter than kSize is left out without an error, so a test
// that cares about such a tail must also look at the file's size.
std::vector<TDay> Records(const std::string& path) {
  const std::string bytes = test::ReadAll(path);
  std::vector<TDay> days;
  for (size_t at = 0; at + TUserStatRecord::kSize <= bytes.size(); at += TUserStatRecord::kSize) {
    TUserStatRecord r;
    r.Assign(std::string_view(bytes).substr(at, TUserStatRecord::kSize));
    days.push_back({r.Get(TUserStatRecord::Date),
                    {r.Get(TUserStatRecord::Received), r.Get(TUserStatRecord::Sent), r.Get(TUserStatRecord::Forwarded),
                     r.Get(TUserStatRecord::ReceivedBytes), r.Get(TUserStatRecord::SentBytes),
                     r.Get(TUserStatRecord::ForwardedBytes)}});
  }
  return days;
}

// Records the directory cache's file calls.
class TCacheRecorder final : public IDirectoryCache {
public:
  // SetDirectoryCache hands back the cache it replaces, and the destructor puts that one back.
  // Recorders must therefore go out of use in the reverse order of their making.
  TCacheRecorder() : FPrevious(SetDirectoryCache(this)) {}
  ~TCacheRecorder() { SetDirectoryCache(FPrevious); }
  void AddFile(const std::string& path, int64_t size, bool replacement) override {
    Calls.push_back("add " + path.substr(path.find_last_of('/') + 1) + " " + std::to_string(size) +
                    (replacement ? " replace" : " new"));
  }
  // Calls with an empty body leave no trace in Calls, so a comparison of the whole list says
  // nothing about deletions or IMAP updates.
  void DeleteFile(const std::string&, int64_t) override {}
  void DeleteFiles(const std::string&, const std::vector<TDirCacheFileInfo>&) override {}
  // Keeps the destination from "~stat" on. A move to a path without that folder makes substr
  // throw, which fails the test.
  void MoveFile(const std::string&, const std::string& destination, int64_t, bool, int64_t) override {
    Calls.push_back("move " + destination.substr(destination.find("~stat")));
  }
  void CopyDirectory(const std::string&, const std::string&, bool, bool) override {}
  void DeleteDirectory(const std::string&) override {}
  void AddDirectory(const std::string&, uint32_t) override {}
  void DBCacheInit(bool) override {}
  void QueueIMAPUpdate(const std::string&, bool) override {}
  void QueueIMAPUpdateTree(const std::string&, bool, bool) override {}
  std::vector<std::string> Calls;

private:
  IDirectoryCache* FPrevious;
};

class UserStatisticsTest : public test::TMailFlowTest {
protected:
  // The base SetUp comes first because the mailbox path is built on MailRoot.
  void SetUp() override {
    TMailFlowTest::SetUp();
    Mailbox = MailRoot + kStatChildMailbox;
    Account = test::MakeAccount(aaUser, "bob@example.org");
    Account.Set(UserFields::MailBoxPath, Mailbox);
  }
  std::string File() { return Mailbox + kUserStatFileName; }
  static TUserStatisticsDelta Received(uint32_t size) {
    TUserStatisticsDelta d;
    d.Received = 1;
    d.BytesReceived = size;
    return d;
  }

  std::string Mailbox;
  TUserSetting Account;
  // Built with the fixture, so it is in place before the first update. It sees the updates of this
  // process only, not those of child processes.
  TCacheRecorder Cache;
};

TEST_F(UserStatisticsTest, OneRecordADay) {
  // Records carry the day without the time, hence the floor.
  const TDateTime today = std::floor(Now());
  UpdateUserStatistics("", Account, Received(100));
  ASSERT_EQ(Records(File()), (std::vector<TDay>{{today, {1, 0, 0, 100, 0, 0}}})) << "file and folder made";
  TUserStatisticsDelta sent;
  sent.Sent = 3;
  sent.BytesSent = 3 * 500;
  sent.Forwarded = 2;
  sent.BytesForwarded = 2 * 500;
  // A delta may carry several counters at once. Together with the updates around it the day's sums
  // become 1 + 1 = 2 received messages and 100 + 50 = 150 bytes.
  UpdateUserStatistics("", Account, sent);
  UpdateUserStatistics("", Account, Received(50));
  ASSERT_EQ(Records(File()), (std::vector<TDay>{{today, {2, 3, 2, 150, 1500, 1000}}}));
  Advance(86400);
  UpdateUserStatistics("", Account, Received(7));
  EXPECT_EQ(Records(File()),
            (std::vector<TDay>{{today, {2, 3, 2, 150, 1500, 1000}}, {today + 1, {1, 0, 0, 7, 0, 0}}}));
  // The number is the growth of the file, not its size: 32 for a record added, 0 for one rewritten
  // in place. The last call says 32 although the file then holds 64 bytes.
  EXPECT_EQ(Cache.Calls, (std::vector<std::string>{"add userstat.dat 32 new", "add userstat.dat 0 replace",
                                                   "add userstat.dat 0 replace", "add userstat.dat 32 replace"}));
}

TEST_F(UserStatisticsTest, NewYearMovesTheOldFileAside) {
  Now() = test::LocalTime(2015, 12, 30, 10, 0, 0);
  UpdateUserStatistics("", Account, Received(10));
  Advance(86400);
  UpdateUserStatistics("", Account, Received(10));
  Advance(86400);  // 2016-01-01
  // Turning the clock to the new year moves nothing by itself. Both old records are still in place
  // until the next update.
  ASSERT_EQ(Records(File()).size(), 2u);
  UpdateUserStatistics("", Account, Received(20));
  EXPECT_EQ(Records(File()), (std::vector<TDay>{{test::LocalTime(2016, 1, 1, 0, 0, 0), {1, 0, 0, 20, 0, 0}}}));
  const std::vector<TDay> archived = Records(Mailbox + "~stat/2015.dat");
  ASSERT_EQ(archived.size(), 2u) << "the old year's file whole";
  EXPECT_EQ(archived[1].Date, test::LocalTime(2015, 12, 31, 0, 0, 0));
  EXPECT_EQ(Cache.Calls.back(), "add userstat.dat 32 new");
  // The move is reported before the new file is, so the cache does not see two files under one
  // name.
  EXPECT_EQ(Cache.Calls[Cache.Calls.size() - 2], "move ~stat/2015.dat");
}

TEST_F(UserStatisticsTest, OtherAccountKindsNeedAnAddress) {
  TUserSetting list = test::MakeAccount(aaMailingList, "list@example.org");
  // With the first argument empty, a mailing list's update makes neither a file nor a folder and
  // tells the cache nothing.
  UpdateUserStatistics("", list, Received(1));
  EXPECT_TRUE(Cache.Calls.empty());
  EXPECT_TRUE(test::Entries(MailRoot).empty());
}

TEST_F(UserStatisticsTest, CountersWrapAtThirtyTwoBits) {
  TUserStatisticsDelta big;
  big.BytesReceived = 0xFFFFFFF0u;
  UpdateUserStatistics("", Account, big);
  UpdateUserStatistics("", Account, Received(0x20));
  // 0xFFFFFFF0 + 0x20 is 0x100000010, of which the low 32 bits, 0x10, are kept.
  EXPECT_EQ(Records(File())[0].Counters[3], 0x10);
}

TEST_F(UserStatisticsTest, AShortTrailingRecordIsOverwritten) {
  ForceDirectory(Mailbox, true);
  TUserStatRecord old;
  // Dated yesterday, so today's update has to add a record and leave this one as it is.
  old.Set(TUserStatRecord::Date, std::floor(Now()) - 1);
  old.Set(TUserStatRecord::Received, 4);
  // The file is 32 + 4 = 36 bytes long. The new record starts at offset 32, over the fragment,
  // which gives 64 bytes and not 68.
  test::WriteAll(File(), std::string(old.Bytes()) + "torn");
  UpdateUserStatistics("", Account, Received(1));
  const std::vector<TDay> days = Records(File());
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Counters[0], 4);
  EXPECT_EQ(test::ReadAll(File()).size(), 64u);
}

// Started by the test below: kStatChildUpdates updates of one received
// message of 3 bytes to bob's mailbox under the mail root named in the
// environment.
TEST(UserStatisticsChild, DISABLED_Count) {
  const char* root = std::getenv(kStatChildMailRoot);
  // Run without the parent's environment variable, the test stops at this point, before it touches
  // a mailbox.
  ASSERT_TRUE(root);
  MailServer().Set(TMailServer::MailPath, root);
  MailServer().Set(TMailServer::PathStyle, 1);
  PublishMailServerSettings();
  TUserSetting account = test::MakeAccount(aaUser, "bob@example.org");
  // The same mailbox as the fixture's, but without the mail root in front, which is set as
  // MailPath above.
  account.Set(UserFields::MailBoxPath, kStatChildMailbox);
  TUserStatisticsDelta one;
  one.Received = 1;
  one.BytesReceived = 3;
  for (int i = 0; i < kStatChildUpdates; ++i) UpdateUserStatistics("", account, one);
}

// Two service processes counting into one mailbox's file lose nothing: the
// read-modify-write of today's record is one step across processes.
TEST_F(UserStatisticsTest, TwoProcessesLoseNoUpdates) {
  test::TChildProcess children[2];
  // Both children are started before either is waited for, so that their updates can overlap.
  for (int i = 0; i < 2; ++i) {
    TSpawnOptions options;
    options.Environment = {std::string(kStatChildMailRoot) + "=" + MailRoot};
    options.OutputFile = Dir / ("child" + std::to_string(i) + ".log");
    // The child is this same test program. Without the flag for disabled tests it would run
    // nothing and still exit with 0.
    ASSERT_TRUE(children[i].Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=UserStatisticsChild.DISABLED_Count"},
                                  options))
        << children[i].LastError();
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(children[i].Wait(120000));
    EXPECT_EQ(children[i].ExitCode(), 0) << test::ReadAll(Dir / ("child" + std::to_string(i) + ".log"));
  }
  // The children ran on the real clock: a day may have turned meanwhile.
  int64_t received = 0, bytes = 0;
  for (const TDay& day : Records(File())) {
    received += day.Counters[0];
    bytes += day.Counters[3];
  }
  // 2 * 2000 = 4000 messages, and 12000 bytes below. An update that overwrote the other process's
  // sum would leave the totals lower.
  EXPECT_EQ(received, 2 * kStatChildUpdates);
  EXPECT_EQ(bytes, 3 * 2 * kStatChildUpdates);
}

}  // namespace
}  // namespace gs
