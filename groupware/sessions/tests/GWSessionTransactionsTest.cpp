/*
 * Checks how a session collects SQL statements and follow-up calls while a transaction is open and
 * works them off at the outermost commit. The statements run first as one database transaction,
 * and the reminder refreshes, cache resets and publications come after them, even when the
 * statements were rolled back. Without an open transaction the same calls act at once. The first
 * fixture watches the follow-ups through a call recorder. The second provokes real InnoDB
 * deadlocks from a second connection to see the batch run again from its start and finally give
 * up.
 */
#include "groupware/sessions/GWSessionTransactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// Params of an item notification: item id, folder class, folder id.
std::string ItemParams(const std::string& item, const std::string& cls, const std::string& folder) {
  // The semicolon separates the parts, and the folder id at the end is what a cache reset is
  // recorded with.
  return item + ";" + cls + ";" + folder;
}

// Its session has two group sessions, g0 at position 0 and g1 at position 1; the queueing calls
// name them by these positions.
class GWSessionTransactionsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    // The primary key gives the tests a statement that is sure to fail: inserting the same id
    // twice.
    Exec("CREATE TABLE gw_batch (id INTEGER NOT NULL PRIMARY KEY, v INTEGER)");
    s = Make();
    s->Email = "ann@example.com";
    TGroupSession& group = AddGroup(*s.Get(), "g0", "grp0");
    // This address and the owner below come back in the recorded refresh call.
    group.ReminderEmail = "ann@example.com";
    group.GroupOwner = "own0";
    AddGroup(*s.Get(), "g1", "grp1");
  }
  static std::string Insert(int id) { return "INSERT INTO gw_batch (id, v) VALUES (" + std::to_string(id) + ", 0)"; }
  static std::vector<std::string> Rows() { return Values("SELECT id FROM gw_batch ORDER BY id"); }
  std::string Chat() const { return CalendarDefinition("EVENTCLASSGROUPCHAT"); }

  TGWSessionRef s;
};

TEST_P(GWSessionTransactionsTest, NestedLevelsRunAtTheOutermostCommit) {
  TGWSessionObject& o = *s.Get();
  ASSERT_TRUE(BeginSessionTransaction(o));
  ASSERT_TRUE(BeginSessionTransaction(o));
  // Inside a transaction, true means the statement was queued; the table is still empty after the
  // inner commit.
  ASSERT_TRUE(ExecSessionSQL(o, Insert(1), false));
  EXPECT_TRUE(CommitSessionTransaction(o, false));
  EXPECT_TRUE(Rows().empty()) << "an inner level only closes itself";
  EXPECT_TRUE(CommitSessionTransaction(o, false));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1"}));
  // Succeeds without doing anything, and the depth stays at 0 instead of going below it.
  EXPECT_TRUE(CommitSessionTransaction(o, false)) << "a commit without a begin";
  EXPECT_EQ(o.Transaction.Index, 0);

  // CommitNow closes every level.
  BeginSessionTransaction(o);
  BeginSessionTransaction(o);
  ExecSessionSQL(o, Insert(2), false);
  // The last argument is the commit-now switch: both waiting inserts run, and the two open levels
  // are closed together.
  EXPECT_TRUE(ExecSessionSQL(o, Insert(3), true));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(o.Transaction.Index, 0);
  EXPECT_TRUE(o.Transaction.List.empty());
  EXPECT_TRUE(CommitSessionTransaction(o, false));

  // No transaction: at once, and a failure shows.
  EXPECT_TRUE(ExecSessionSQL(o, Insert(4), false));
  EXPECT_EQ(Rows().size(), 4u);
  // Row 4 exists already. With no transaction open, the duplicate key shows in the return value at
  // once.
  EXPECT_FALSE(ExecSessionSQL(o, Insert(4), false));
}

TEST_P(GWSessionTransactionsTest, FailedStatementRollsTheBatchBackAndFollowUpsStillRun) {
  test::TSessionCallRecorder calls;
  test::TErrorLogCapture log;
  TGWSessionObject& o = *s.Get();
  BeginSessionTransaction(o);
  ExecSessionSQL(o, Insert(1), false);
  QueueNotification(o, kCalendarServiceType, o.Email, naAdd, ntItem, ItemParams("e1", Chat(), "chat1"));
  QueueReminderRefresh(o, 0, "e1", "Calendar", false);
  // Queued without complaint; the error comes up when the commit runs it.
  ExecSessionSQL(o, Insert(1), false);  // duplicate key
  ExecSessionSQL(o, Insert(2), false);
  EXPECT_TRUE(calls.Calls().empty()) << "nothing runs before the commit";
  // The result tells of the failed statements only. The cache reset and the refresh queued with
  // them are still carried out, as the next expectations show.
  EXPECT_FALSE(CommitSessionTransaction(o, false));
  EXPECT_TRUE(Rows().empty()) << "the first statement is rolled back";
  EXPECT_EQ(calls.CallsOf("Invalidate"), (std::vector<std::string>{o.SessionID + "|chat1"}));
  // The group, owner and address are taken from group session 0; the closing 0 is the delete-only
  // argument.
  EXPECT_EQ(calls.CallsOf("Refresh"), (std::vector<std::string>{"grp0|e1|ann@example.com|own0|Calendar|0"}));
  EXPECT_TRUE(o.Transaction.List.empty());
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("rolled back, 2 statement(s)") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Flags is a set of bits: 1 holds back reminder refreshes, 2 notices and 4 publications, so 7
// holds back all three.
TEST_P(GWSessionTransactionsTest, FlagsKeepFollowUpsOutOfATransactionOnly) {
  test::TSessionCallRecorder calls;
  TGWSessionObject& o = *s.Get();
  const struct {
    int32_t Flags;
    // How many calls of each kind a commit is expected to make under these flags.
    size_t Reminders, Notices, Publications;
  } cases[] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {2, 1, 0, 1}, {4, 1, 1, 0}, {7, 0, 0, 0}};
  for (const auto& c : cases) {
    for (bool inTransaction : {true, false}) {
      calls.Clear();
      o.Flags = c.Flags;
      if (inTransaction) BeginSessionTransaction(o);
      QueueReminderRefresh(o, 0, "e1", "Calendar", true);
      QueueNotification(o, kCalendarServiceType, o.Email, naUpdate, ntItem, ItemParams("e1", Chat(), "c1"));
      QueueLDAPPublish(o, 1, "contact1", 2, true);
      if (inTransaction) EXPECT_TRUE(CommitSessionTransaction(o, false));
      // Outside a transaction the flags have no effect, so one call of each kind is expected
      // whatever they are.
      const bool all = !inTransaction;
      EXPECT_EQ(calls.CallsOf("Refresh").size(), all ? 1 : c.Reminders) << c.Flags << inTransaction;
      EXPECT_EQ(calls.CallsOf("Invalidate").size(), all ? 1 : c.Notices) << c.Flags << inTransaction;
      EXPECT_EQ(calls.CallsOf("Publish").size(), all ? 1 : c.Publications) << c.Flags << inTransaction;
    }
  }
  o.Flags = 0;
  // A group without reminders queues none.
  calls.Clear();
  // Queued outside a transaction, where a refresh would otherwise be recorded at once.
  o.GroupSessions[0].GroupRemindersDisabled = true;
  QueueReminderRefresh(o, 0, "e1", "Calendar", false);
  EXPECT_TRUE(calls.CallsOf("Refresh").empty());
}

TEST_P(GWSessionTransactionsTest, PublicationFollowsItsGroupSessionNotItsPosition) {
  test::TSessionCallRecorder calls;
  TGWSessionObject& o = *s.Get();
  BeginSessionTransaction(o);
  // The contact id contains the separator used in notification params and has to come back whole.
  ASSERT_TRUE(QueueLDAPPublish(o, 1, "c;1", 0, false));
  // One group session remains, so position 1 no longer exists at the commit. The queued call must
  // have kept something steadier than the position.
  o.GroupSessions.erase(o.GroupSessions.begin());  // closing group 0 moves group 1 down
  EXPECT_TRUE(CommitSessionTransaction(o, false));
  EXPECT_EQ(calls.CallsOf("Publish"), (std::vector<std::string>{o.SessionID + "-g1|c;1|0|0"}));
  EXPECT_FALSE(QueueLDAPPublish(o, 5, "c1", 0, false)) << "no such group session";
}

TEST_P(GWSessionTransactionsTest, GroupChatNoticesResetEverySessionsCache) {
  test::TSessionCallRecorder calls;
  TGWSessionRef other = Make();
  // Both sessions now belong to the same address, the one the notices are sent to.
  other->Email = s->Email;
  ASSERT_TRUE(QueueNotifications(*s.Get(), kCalendarServiceType, s->Email, naAdd, ntItem, Chat() + ";room9",
                                 {"m1", "m2", "m3"}));
  const auto invalidated = calls.CallsOf("Invalidate");
  // Three items times two sessions.
  EXPECT_EQ(invalidated.size(), 6u);
  for (const std::string& who : {s->SessionID, other->SessionID})
    EXPECT_EQ(std::count(invalidated.begin(), invalidated.end(), who + "|room9"), 3) << who;
  calls.Clear();
  // Another class, or a folder notice, touches no cache.
  QueueNotification(*s.Get(), kCalendarServiceType, s->Email, naAdd, ntItem, ItemParams("e1", "E", "room9"));
  QueueNotification(*s.Get(), kCalendarServiceType, s->Email, naAdd, ntFolder, ItemParams("e1", Chat(), "room9"));
  EXPECT_TRUE(calls.CallsOf("Invalidate").empty());
}

TEST_P(GWSessionTransactionsTest, ExceptionInTheCommitGivesFalseAndALogLine) {
  test::TSessionCallRecorder calls;
  test::TErrorLogCapture log;
  calls.ThrowOnReminder = true;
  TGWSessionObject& o = *s.Get();
  BeginSessionTransaction(o);
  ExecSessionSQL(o, Insert(1), false);
  QueueReminderRefresh(o, 0, "e1", "Calendar", false);
  EXPECT_FALSE(CommitSessionTransaction(o, false));
  // The follow-up threw after the database commit, so false does not mean here that the row is
  // missing.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1"})) << "the statements were committed before";
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("reminder list broken") != std::string::npos;
  EXPECT_TRUE(logged);
  calls.ThrowOnReminder = false;
  // Drops whatever the interrupted commit left queued, so that it cannot run later.
  o.Transaction.List.clear();
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWSessionTransactionsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

// ---- a real InnoDB deadlock -----------------------------------------------------------

// Rows 1 to 30, and a session whose open batch logs a row, then changes
// row 1 and row 2.
class SessionDeadlockTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    // Row locks and deadlock detection come from InnoDB, so the engine is named and not left to
    // the server's default.
    Exec("CREATE TABLE gw_batch (id INTEGER NOT NULL PRIMARY KEY, v INTEGER) ENGINE=InnoDB");
    Exec("CREATE TABLE gw_log (id INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
    for (int id = 1; id <= 30; ++id) Exec("INSERT INTO gw_batch (id, v) VALUES (" + std::to_string(id) + ", 0)");
  }
  // SetUp creates gw_log without IF NOT EXISTS, so it has to be gone before the next test.
  void TearDown() override { ExecGWSQL("DROP TABLE IF EXISTS gw_log", nullptr, ""); }
  // Only fills the queue: no row is locked until the commit runs the statements. It takes row 1
  // before row 2, the reverse of the other side's order, which makes the deadlock possible.
  TGWSessionObject& Batch() {
    TGWSessionRef s = Make();
    TGWSessionObject& o = *s.Get();
    BeginSessionTransaction(o);
    // Shows whether a retry starts at the beginning. The rollback removes this row, so repeating
    // just the failed update would leave gw_log empty.
    ExecSessionSQL(o, "INSERT INTO gw_log (id) VALUES (1)", false);
    ExecSessionSQL(o, "UPDATE gw_batch SET v = 100 WHERE id = 1", false);
    ExecSessionSQL(o, "UPDATE gw_batch SET v = 100 WHERE id = 2", false);
    return o;
  }
};

// Waits until another connection holds row Id of gw_batch: a probe on its
// own connection that asks for the row without waiting fails then. False
// when the time is up or Stop is set.
bool WaitForRowLock(int Id, const std::atomic<bool>* Stop = nullptr) {
  const std::string probe = "SELECT v FROM gw_batch WHERE id = " + std::to_string(Id) + " FOR UPDATE NOWAIT";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  TCDBQuery* q = AcquireGWQuery(true, "");
  bool locked = false;
  // Without a connection the loop is skipped and the result is false.
  while (q && !locked && std::chrono::steady_clock::now() < deadline && !(Stop && *Stop)) {
    q->BeginTransaction();
    q->SQL().Clear();
    q->SQL().Add(probe);
    try {
      q->Open();
      q->Close();
    } catch (const std::exception&) {
      locked = true;
    }
    // A probe that got the row now holds its lock; without this rollback it would itself block the
    // batch.
    q->Rollback();
    if (!locked) std::this_thread::yield();
  }
  ReleaseGWQuery(q);
  return locked;
}

TEST_P(SessionDeadlockTest, DeadlockedBatchRunsAgainFromItsFirstStatement) {
  TCDBQuery* other = AcquireGWQuery(true, "");
  ASSERT_NE(other, nullptr);
  // The other side changes many rows, so the server picks the batch as the victim.
  ASSERT_TRUE(other->BeginTransaction());
  // Locks rows 2 to 30. InnoDB tends to roll back the transaction that changed fewer rows, and the
  // batch has changed far fewer than these 29.
  ASSERT_TRUE(ExecGWSQL("UPDATE gw_batch SET v = v + 1 WHERE id >= 2", other, ""));

  TGWSessionObject& o = Batch();
  // The commit blocks on row 2, so it needs a thread of its own while this one closes the circle.
  std::future<bool> commit = std::async(std::launch::async, [&o] { return CommitSessionTransaction(o, false); });
  // Row 1 is the batch's, and it goes on to wait for row 2: asking for row 1
  // closes the circle, and the server rolls the lighter batch back.
  const bool batchHoldsRow1 = WaitForRowLock(1);
  // An EXPECT and not an ASSERT: the steps below must still run, or the other side would keep its
  // locks and the commit would stay stuck.
  EXPECT_TRUE(batchHoldsRow1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ExecGWSQL("UPDATE gw_batch SET v = v + 1 WHERE id = 1", other, ""));
  // Frees the rows the batch needs for its second try.
  EXPECT_TRUE(other->Commit());
  ReleaseGWQuery(other);
  EXPECT_TRUE(commit.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "paused before the retry";
  EXPECT_EQ(Values("SELECT COUNT(*) FROM gw_log"), (std::vector<std::string>{"1"}));
  // The batch came last: its 100 replaced the other side's increments, which would have given 101
  // had they followed.
  EXPECT_EQ(Values("SELECT v FROM gw_batch WHERE id <= 2 ORDER BY id"), (std::vector<std::string>{"100", "100"}));
}

TEST_P(SessionDeadlockTest, BatchGivesUpAfterElevenDeadlocks) {
  TGWSessionObject& o = Batch();

  // The other side closes the circle on every try of the batch.
  std::atomic<bool> done{false};
  std::atomic<int> circles{0};
  // Holds the commit back until the other side has its rows; otherwise the batch could finish
  // without meeting any lock.
  std::promise<void> firstHeld;
  std::thread other([&] {
    TCDBQuery* q = AcquireGWQuery(true, "");
    bool first = true;
    while (q && !done) {
      q->BeginTransaction();
      ExecGWSQL("UPDATE gw_batch SET v = v + 1 WHERE id >= 2", q, "");
      // A promise can be set only once, so just the first round does it.
      if (first) firstHeld.set_value();
      first = false;
      // Stops waiting as soon as done is set; after the last try nobody takes row 1 any more.
      const bool closed = WaitForRowLock(1, &done);
      if (closed && ExecGWSQL("UPDATE gw_batch SET v = v + 1 WHERE id = 1", q, "")) ++circles;
      // Undoes the increments and frees the rows. The next round takes them again while the batch
      // pauses before its retry.
      q->Rollback();
    }
    // Without a connection the loop is never entered, and the main thread would wait forever.
    if (first) firstHeld.set_value();
    ReleaseGWQuery(q);
  });
  firstHeld.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  const bool committed = CommitSessionTransaction(o, false);
  done = true;
  other.join();
  EXPECT_FALSE(committed);
  // The first try and ten retries.
  EXPECT_EQ(circles.load(), 11);
  // Ten pauses of at least 200 ms lie between eleven tries, 2 seconds in all.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10 * 200));
  EXPECT_EQ(Values("SELECT COUNT(*) FROM gw_log"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Values("SELECT v FROM gw_batch WHERE id = 1"), (std::vector<std::string>{"0"}));
}

// MariaDB alone, since the tables name the InnoDB engine.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionDeadlockTest, ::testing::Values(kMariaDB), test::kSessionDBKindName);

}  // namespace
}  // namespace gs
