// The IMAP lock and index cache on the shared MariaDB test server (two
// services, each with its own connections), and on PostgreSQL, which has no
// named locks: tables, heartbeats and the self-kill, expiry and takeover,
// the row's contents and their update fragments, the "invalidate" request.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <thread>

#include "Components/Lib/Base64.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "imap/tests/IMAPTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// The tests move this clock by hand, in whole seconds, so that a lock can age past a minute
// without real waiting. Clock and kill count are atomic because the racing test runs two services
// on threads of their own.
constexpr int64_t kStart = 1700000000;
std::atomic<int64_t> gCacheNow{kStart};
std::atomic<int> gCacheKills{0};
int64_t CacheTestNow() { return gCacheNow.load(); }
// Counts the request instead of ending the process, so a test can go on and check how often the
// kill was asked for.
bool CacheTestKill() {
  ++gCacheKills;
  return true;
}

// ---- the row reader and the update fragments (no database) ----

TEST(IMAPFilesContentsTest, RowValuesBecomeSetMarks) {
  // The row's values stand in the order index, expunged, flags, time, flagsext. A content column
  // starts with the mark "1", so "1" is a set but empty file, while NULL and "" are unset. The
  // time "0" is set, but "" is not. For flagsext "1" means yes, "2" means no, and "0" or NULL
  // means unknown.
  const struct {
    TIMAPCacheRow Row;
    bool FlagsSet;
    std::string Flags;
    bool TimeSet;
    int32_t Time;
    bool ExtSet, Ext;
  } cases[] = {
      {{std::string("1ab"), std::nullopt, std::string("1"), std::string("42"), std::string("1")}, true, "", true, 42,
       true, true},
      {{std::nullopt, std::nullopt, std::nullopt, std::string("0"), std::string("2")}, false, "", false, 0, true, false},
      {{std::nullopt, std::nullopt, std::string(""), std::nullopt, std::string("0")}, false, "", false, 0, false,
       false},
      {{std::nullopt, std::nullopt, std::string("1\r\nx"), std::string(""), std::nullopt}, true, "\r\nx", false, 0,
       false, false},
  };
  for (const auto& c : cases) {
    TIMAPFilesContents files;
    files.FillFromRow(c.Row, false);
    EXPECT_EQ(files.IMAPFlagsFileIsSet(), c.FlagsSet);
    EXPECT_EQ(files.IMAPFlagsFile(), c.Flags);
    EXPECT_EQ(files.IMAPIndexTimeIsSet(), c.TimeSet);
    EXPECT_EQ(files.IMAPIndexTime(), c.Time);
    EXPECT_EQ(files.IMAPFlagsExtExistsIsSet(), c.ExtSet);
    EXPECT_EQ(files.IMAPFlagsExtExists(), c.Ext);
    // Loading marks nothing changed.
    TDBQueryBuilder builder;
    files.GenerateUpdateStatement(builder);
    EXPECT_TRUE(builder.IsEmpty());
  }
  // Short rows leave the files alone.
  TIMAPFilesContents files;
  // The second argument asks for the short form: "1x" would set the index in a full read but is
  // passed over here, while the time 7 is still taken.
  files.FillFromRow({std::string("1x"), std::string("1y"), std::string("1z"), std::string("7"), std::nullopt}, true);
  EXPECT_FALSE(files.IMAPIndexFileIsSet());
  EXPECT_TRUE(files.IMAPIndexTimeIsSet());
}

// Each fragment starts with a comma, as it is meant to follow an earlier assignment in the SET
// list. Values receives the string member of each bound parameter, in the order of the %s marks.
std::string Fragments(const TIMAPFilesContents& Files, std::vector<std::string>* Values = nullptr) {
  TDBQueryBuilder builder;
  Files.GenerateUpdateStatement(builder);
  if (Values)
    for (const TDBQueryParam& p : builder.GetVarList()) Values->push_back(p.Str);
  return builder.GetQueryPattern();
}

TEST(IMAPFilesContentsTest, AGrownIndexSendsItsTailOnlyWhenTheBytesArePrefix) {
  // The appended tail carries no "1" mark, because the column already has one: "1AB" plus "CD"
  // gives "1ABCD". A full write has to bring the mark itself, as in "1A". The comparison is by
  // bytes, so "ABcd" replaces "ab" instead of extending it.
  const struct {
    std::string Loaded, Set;
    std::string Pattern, Value;
  } cases[] = {
      {"AB", "ABCD", ",index_data=CONCAT(index_data , %s)", "CD"},
      {"ab", "ABcd", ",index_data= %s", "1ABcd"},  // equal ignoring case is no prefix
      {"AB", "A", ",index_data= %s", "1A"},
      {"", "xy", ",index_data= %s", "1xy"},  // a tail as long as the content is no tail
  };
  for (const auto& c : cases) {
    TIMAPFilesContents files;
    files.FillFromRow({"1" + c.Loaded, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false);
    files.SetIMAPIndexFile(c.Set);
    std::vector<std::string> values;
    EXPECT_EQ(Fragments(files, &values), c.Pattern) << c.Set;
    EXPECT_EQ(values, std::vector<std::string>{c.Value}) << c.Set;
  }
  // A second change before saving writes the whole content.
  TIMAPFilesContents files;
  files.FillFromRow({std::string("1AB"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false);
  files.SetIMAPIndexFile("ABCD");
  // The row still holds "1AB" at this point. Sending just the newest growth, "E", would leave
  // "1ABE" there, so the whole of "1ABCDE" goes out.
  files.SetIMAPIndexFile("ABCDE");
  std::vector<std::string> values;
  EXPECT_EQ(Fragments(files, &values), ",index_data= %s");
  EXPECT_EQ(values, std::vector<std::string>{"1ABCDE"});
  // The same value again changes nothing.
  TIMAPFilesContents same;
  // Each setter compares with the loaded value: "1" is the empty expunged file, "3" the time and
  // "2" a known false. Setting the equal value therefore yields no fragment.
  same.FillFromRow({std::string("1AB"), std::string("1"), std::nullopt, std::string("3"), std::string("2")}, false);
  same.SetIMAPIndexFile("AB");
  same.SetIMAPExpungedFile("");
  same.SetIMAPIndexTime(3);
  same.SetIMAPFlagsExtExists(false);
  EXPECT_EQ(Fragments(same), "");
  same.SetIMAPIndexTime(4);
  same.SetIMAPFlagsExtExists(true);
  // Content one byte over the limit is stored as NULL and not cut short. The NULL is written into
  // the pattern itself, so this column has no %s and no bound value.
  same.SetIMAPFlagsFile(std::string(kMaxCachedContent + 1, 'f'));
  same.SetIMAPExpungedFile("9");
  EXPECT_EQ(Fragments(same), ",index_time= %s,flagsext_exist= %s,flags_data= NULL,expunged_data= %s");
}

// ---- against the servers ----

class IMAPIndexCacheTest : public ::testing::Test {
protected:
  // Dropping both tables makes the first service of each test create them. The clock has to be
  // installed before a service is built, because the constructor already writes a heartbeat with
  // the current time.
  void SetUp() override {
    GS_REQUIRE_DB_SERVER(test::MariaDBServer());
    Conn = test::MariaDBServer().ConnectionText();
    Admin = test::OpenConnection(Conn);
    Q = test::NewQuery(*Admin);
    test::RunSQL(*Q, "DROP TABLE IF EXISTS IMAPLockCache");
    test::RunSQL(*Q, "DROP TABLE IF EXISTS IMAPHeartBeat");
    gCacheNow = kStart;
    gCacheKills = 0;
    SetIMAPCacheClock(CacheTestNow);
    SetIMAPCacheKillHook(CacheTestKill);
  }
  // The hooks live outside the fixture and would otherwise reach later tests. A test's local
  // services are destroyed before TearDown runs, so they see the fake clock to their end.
  void TearDown() override {
    SetIMAPCacheClock(nullptr);
    SetIMAPCacheKillHook(nullptr);
  }
  // The tables show the id with a prefix: the service built with "a" appears as "s_a" in
  // service_id and locked_by.
  std::unique_ptr<TIMAPDBCacheService> Service(const std::string& Id) {
    return std::make_unique<TIMAPDBCacheService>(Conn, "", Id);
  }
  // Gives the first field of the first row as text. The bracketed markers keep an empty result
  // apart from an empty string, and show up readably when a comparison fails.
  std::string Value(const std::string& Sql) {
    test::RunSQL(*Q, Sql, true);
    if (Q->Eof()) return "<no row>";
    if (Q->Fields().Count() == 0) return "<no field>";
    return Q->FieldByIndex(0)->AsString();
  }
  // Tells three states apart: a service name while the row is held, "<null>" for a row that exists
  // but is free, and "<no row>" for a path without a row.
  std::string LockedBy(const std::string& Path) {
    return Value("SELECT IFNULL(locked_by,'<null>') FROM IMAPLockCache WHERE lock_path='" + Path + "'");
  }

  std::string Conn;
  std::unique_ptr<TDBConnection> Admin;
  std::unique_ptr<TDBQuery> Q;
};

TEST_F(IMAPIndexCacheTest, TablesOnceAndHeartbeatsInsertedThenUpdated) {
  auto a = Service("a");
  ASSERT_TRUE(a->Initialized());
  EXPECT_EQ(Value("SELECT heartbeat_time FROM IMAPHeartBeat WHERE service_id='s_a'"), std::to_string(kStart));
  gCacheNow += 10;
  a->HeartBeat();
  EXPECT_EQ(Value("SELECT heartbeat_time FROM IMAPHeartBeat WHERE service_id='s_a'"), std::to_string(kStart + 10));
  // The count of one shows that the second beat updated the row the constructor had inserted and
  // added no other.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAPHeartBeat"), "1");
  EXPECT_EQ(a->LastConfirmedHeartBeatTime(), kStart + 10);
  // A second service finds the tables there.
  auto b = Service("b");
  EXPECT_TRUE(b->Initialized());
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAPHeartBeat"), "2");
  EXPECT_EQ(gCacheKills, 0);
}

TEST_F(IMAPIndexCacheTest, ALostHeartbeatEndsTheProcessAfter55Seconds) {
  auto a = Service("a");
  ASSERT_TRUE(a->Initialized());
  // With the table renamed the heartbeat write fails while the server and the connection stay up.
  // The last confirmed beat remains at kStart.
  test::RunSQL(*Q, "RENAME TABLE IMAPHeartBeat TO IMAPHeartBeatAway");
  gCacheNow += 55;
  a->HeartBeat();
  EXPECT_EQ(gCacheKills, 0);
  // The limit is passed at 56 seconds, not at 55. That is still short of the 61 seconds at which
  // other services treat the locks as expired, so the holder is gone before its locks can be taken
  // over.
  gCacheNow += 1;
  a->HeartBeat();
  EXPECT_GE(gCacheKills, 1);
  // The next SetUp drops IMAPHeartBeat but not the renamed table, which would make the rename fail
  // in a later run.
  test::RunSQL(*Q, "RENAME TABLE IMAPHeartBeatAway TO IMAPHeartBeat");
}

TEST_F(IMAPIndexCacheTest, LocksExpireByHeartbeatAgeAndRestart) {
  auto a = Service("a");
  ASSERT_TRUE(a->Initialized());
  const int64_t t = kStart;
  // The values are service id, last heartbeat and start time. So s_dead last beat 61 seconds ago,
  // s_restarted started 5 seconds ago, and s_live has run for 100 seconds with a current beat.
  test::RunSQL(*Q, "INSERT INTO IMAPHeartBeat VALUES ('s_dead'," + std::to_string(t - 61) + "," +
                       std::to_string(t - 100) + "),('s_restarted'," + std::to_string(t) + "," +
                       std::to_string(t - 5) + "),('s_live'," + std::to_string(t) + "," + std::to_string(t - 100) +
                       ")");
  a->HeartBeat();
  // Without a heartbeat row the lock's own age decides: 60 seconds is kept, 61 is expired. A lock
  // from t - 6 is older than the start of s_restarted at t - 5, so it belongs to an earlier run.
  // For s_dead the old heartbeat outweighs even a lock taken right now.
  const struct {
    const char* Service;
    int64_t LockTime;
    bool Expired;
  } cases[] = {
      {"s_gone", t - 60, false}, {"s_gone", t - 61, true},     {"s_restarted", t - 5, false},
      {"s_restarted", t - 6, true}, {"s_dead", t, true},        {"s_live", t - 50, false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->LockExpired(c.Service, c.LockTime), c.Expired) << c.Service << c.LockTime;
}

TEST_F(IMAPIndexCacheTest, LockUnlockTakeoverAndContents) {
  auto a = Service("a"), b = Service("b");
  ASSERT_TRUE(a->Initialized() && b->Initialized());
  auto itemA = a->CreateDBCacheItem("/m/inbox/");
  auto itemB = b->CreateDBCacheItem("/m/inbox/");
  ASSERT_TRUE(itemA && itemB);

  // First lock inserts the row; the other service cannot have it meanwhile.
  auto info = itemA->LockAndGetInfo(0, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(LockedBy("/m/inbox/"), "s_a");
  // The first argument is the wait in seconds. With 0 the attempt comes back at once with an empty
  // pointer, which is how a refused lock is reported.
  EXPECT_FALSE(itemB->LockAndGetInfo(0, false));
  info->ImapFiles->SetIMAPIndexFile("AB");
  info->ImapFiles->SetIMAPFlagsFile("");
  info->ImapFiles->SetIMAPIndexTime(5);
  info->ImapFiles->SetIMAPFlagsExtExists(true);
  ASSERT_TRUE(itemA->UnlockAndSave(*info));
  EXPECT_FALSE(itemA->Holding());
  EXPECT_EQ(LockedBy("/m/inbox/"), "<null>");
  // The empty flags file is stored as its bare mark, the second "1". The expunged column was not
  // set and is left out, since CONCAT returns NULL as soon as one argument is NULL.
  EXPECT_EQ(Value("SELECT CONCAT(index_data,'|',flags_data,'|',index_time,'|',flagsext_exist) FROM IMAPLockCache"),
            "1AB|1|5|1");

  // The free row goes to the other service, with the contents.
  info = itemB->LockAndGetInfo(1, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(LockedBy("/m/inbox/"), "s_b");
  EXPECT_EQ(info->ImapFiles->IMAPIndexFile(), "AB");
  EXPECT_TRUE(info->ImapFiles->IMAPFlagsFileIsSet());
  EXPECT_FALSE(info->ImapFiles->IMAPExpungedFileIsSet());
  // This growth from "AB" goes out as a tail. Reading back "1ABCD" shows that the mark was not
  // written twice.
  info->ImapFiles->SetIMAPIndexFile("ABCD");
  // Content of exactly the limit is still stored, and the column is one byte longer because of the
  // mark.
  info->ImapFiles->SetIMAPFlagsFile(std::string(kMaxCachedContent, 'f'));
  ASSERT_TRUE(itemB->UnlockAndSave(*info));
  EXPECT_EQ(Value("SELECT index_data FROM IMAPLockCache"), "1ABCD");
  EXPECT_EQ(Value("SELECT LENGTH(flags_data) FROM IMAPLockCache"), std::to_string(kMaxCachedContent + 1));

  // An unlock with nothing changed clears the holder only.
  info = itemA->LockAndGetInfo(1, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ImapFiles->IMAPFlagsFile().size(), kMaxCachedContent);
  ASSERT_TRUE(itemA->UnlockAndSave(*info));
  EXPECT_EQ(Value("SELECT CONCAT(index_data,'|',LENGTH(flags_data)) FROM IMAPLockCache"),
            "1ABCD|" + std::to_string(kMaxCachedContent + 1));
  info = itemA->LockAndGetInfo(1, false);
  info->ImapFiles->SetIMAPFlagsFile(std::string(kMaxCachedContent + 1, 'f'));
  ASSERT_TRUE(itemA->UnlockAndSave(*info));
  EXPECT_EQ(Value("SELECT flags_data IS NULL FROM IMAPLockCache"), "1");
  // The next reader finds the oversized flags unset, and so can tell that the cache has no copy
  // instead of working with a shortened one.
  info = itemB->LockAndGetInfo(1, false);
  EXPECT_FALSE(info->ImapFiles->IMAPFlagsFileIsSet());
  ASSERT_TRUE(itemB->UnlockAndSave(*info));

  // A row left by a service with no heartbeat row is taken over once its
  // time is more than 60 seconds old; one held by a live service is not.
  test::RunSQL(*Q, "UPDATE IMAPLockCache SET locked_by='s_gone', locked_when=" + std::to_string(kStart - 61));
  info = itemA->LockAndGetInfo(1, true);
  ASSERT_TRUE(info);
  EXPECT_EQ(LockedBy("/m/inbox/"), "s_a");
  EXPECT_FALSE(info->ImapFiles->IMAPIndexFileIsSet());  // the short form reads the lock columns only
  ASSERT_TRUE(itemA->UnlockAndSave(*info));
  // Service b released its lock earlier, so the written row alone makes this attempt fail. The
  // heartbeat of s_b dates from kStart, where the clock still stands, so the row counts as live.
  test::RunSQL(*Q, "UPDATE IMAPLockCache SET locked_by='s_b', locked_when=" + std::to_string(kStart));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(itemA->LockAndGetInfo(1, false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(LockedBy("/m/inbox/"), "s_b");
  EXPECT_EQ(gCacheKills, 0);
}

TEST_F(IMAPIndexCacheTest, RacingServicesGetOneWinnerAndFileSyncLockWithoutWait) {
  auto a = Service("a"), b = Service("b");
  auto itemA = a->CreateDBCacheItem("fsync:/m/x/");
  auto itemB = b->CreateDBCacheItem("fsync:/m/x/");
  ASSERT_TRUE(itemA && itemB);
  std::unique_ptr<TIMAPLockInfo> infoA, infoB;
  // Both threads go for the same missing row, each through the connections of its own service.
  std::thread ta([&] { infoA = itemA->LockAndGetInfo(1, true); });
  std::thread tb([&] { infoB = itemB->LockAndGetInfo(1, true); });
  ta.join();
  tb.join();
  // The two negations differ when exactly one pointer is empty, so this rules out two winners as
  // well as none.
  ASSERT_NE(!infoA, !infoB);
  EXPECT_EQ(LockedBy("fsync:/m/x/"), infoA ? "s_a" : "s_b");
  TIMAPDbCacheItem& holder = infoA ? *itemA : *itemB;
  TIMAPDbCacheItem& other = infoA ? *itemB : *itemA;
  // A reference, so that the unlock below works on the winner's own pointer, whichever of the two
  // it is.
  std::unique_ptr<TIMAPLockInfo>& held = infoA ? infoA : infoB;
  const auto started = std::chrono::steady_clock::now();
  // False asks for the lock without waiting. The bound below stays under one second, so even a
  // single one-second wait would fail the test.
  EXPECT_FALSE(other.FileSyncLock(false));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  holder.FileSyncUnlock(held);
  auto again = other.FileSyncLock(true);
  ASSERT_TRUE(again);
  other.FileSyncUnlock(again);
  EXPECT_EQ(LockedBy("fsync:/m/x/"), "<null>");
}

TEST_F(IMAPIndexCacheTest, InvalidateRequestsNameJournalsBelowTheMailRoot) {
  test::TempDir dir;
  TIMAPFolderSettings settings;
  test::TScopedIMAPSettings scoped(settings, dir / "mail");
  auto a = Service("a");
  const std::string folder = dir / "mail/dom/user/inbox/";
  auto item = a->CreateDBCacheItem(folder);
  // Locking and unlocking once creates the folder's row, which gives the later invalidate request
  // something to mark.
  auto info = item->LockAndGetInfo(1, false);
  ASSERT_TRUE(info);
  ASSERT_TRUE(item->UnlockAndSave(*info));
  // A request is a line of fields split by semicolons: the command and the path in Base64, then
  // empty fields.
  auto request = [](const std::string& command, const std::string& path) {
    return Base64EncodeStr(command) + ";" + Base64EncodeStr(path) + ";;;;;;";
  };
  // An empty request or command gives an empty result, and an unknown command gives "-1". So does
  // a path outside the mail root, including one that begins with the root but leaves it through
  // "..". Command names match in either case. The path names a file, and the row marked is that of
  // the folder holding it.
  const struct {
    std::string Value, Result;
  } cases[] = {
      {"", ""},
      {request("", folder), ""},
      {request("bogus", folder), "-1"},
      {request("invalidate", dir / "elsewhere/flagsext.dat"), "-1"},
      {request("invalidate", dir / "mail/../etc/flagsext.dat"), "-1"},
      {request("INVALIDATE", folder + "flagsext.dat"), "1"},
      // A folder without a row is no error.
      {request("invalidate", dir / "mail/dom/user/Sent/flagsext.dat"), "1"},
  };
  for (const auto& c : cases) {
    // The preset text shows that PipeProc overwrites the result even when the answer is empty.
    std::string result = "stale";
    a->PipeProc(c.Value, result);
    EXPECT_EQ(result, c.Result) << c.Value;
  }
  EXPECT_EQ(Value("SELECT flagsext_exist FROM IMAPLockCache"), "1");
  // GetInfo hands back the contents without a lock being taken first, and gives an empty pointer
  // for a path that has no row, as checked below.
  auto read = item->GetInfo();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->IMAPFlagsExtExistsIsSet() && read->IMAPFlagsExtExists());
  EXPECT_FALSE(a->CreateDBCacheItem("/nothing/")->GetInfo());

  // Clearing works from the connection text, without a service object. The rows go but the table
  // stays, or the count could not be read.
  TIMAPDBCacheService::ClearIMAPDBCache(Conn);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAPLockCache"), "0");
}

// The child of the test below: holds a folder's lock, then waits to be
// killed.
TEST(IMAPIndexCacheChild, DISABLED_HoldLockUntilKilled) {
  const char* conn = std::getenv("GS_IMAP_CACHE_CONN");
  ASSERT_NE(conn, nullptr);
  TIMAPDBCacheService service(conn, "", "child");
  ASSERT_TRUE(service.Initialized());
  auto item = service.CreateDBCacheItem("/m/dead/");
  auto info = item->LockAndGetInfo(5, false);
  ASSERT_TRUE(info);
  // The loop ends after 600 steps of 100 ms, so a child whose parent is gone stops by itself after
  // about a minute. Until then info and item stay alive and the lock stays held.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A service process that dies holding a lock: its named lock ends with its
// connection, its row stays held until its heartbeat is 60 seconds old, then
// another service takes the row over.
TEST_F(IMAPIndexCacheTest, ADeadProcesssLockIsTakenOverOnceItsHeartbeatIsOld) {
  // The child stamps its rows with real time, so the parent has to start from the same time. At
  // kStart the child's heartbeat would lie far in the future and would not age as intended.
  gCacheNow = time(nullptr);
  auto a = Service("a");
  ASSERT_TRUE(a->Initialized());
  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = "/dev/null";
  options.Environment = {"GS_IMAP_CACHE_CONN=" + Conn};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=IMAPIndexCacheChild.DISABLED_HoldLockUntilKilled"},
                          options));
  // Polls for up to 15 seconds, 300 times 50 ms, while the child starts up and takes the lock.
  for (int i = 0; i < 300 && LockedBy("/m/dead/") != "s_child"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(LockedBy("/m/dead/"), "s_child");
  // SIGKILL cannot be caught, so the child gets no chance to unlock or clear its row.
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10000));

  auto item = a->CreateDBCacheItem("/m/dead/");
  a->HeartBeat();
  // The named lock went with the child's connection, but its heartbeat is still fresh, so the row
  // alone keeps the folder locked.
  EXPECT_FALSE(item->LockAndGetInfo(1, false));
  EXPECT_EQ(LockedBy("/m/dead/"), "s_child");
  // The child's last beat is no later than the present, so 61 seconds on it is over the limit of
  // 60. Service a beats first at the new time, which keeps its own heartbeat current.
  gCacheNow = time(nullptr) + 61;
  a->HeartBeat();
  auto info = item->LockAndGetInfo(1, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(LockedBy("/m/dead/"), "s_a");
  EXPECT_TRUE(item->UnlockAndSave(*info));
}

// PostgreSQL has neither MEDIUMTEXT nor named locks: the service stays
// without tables and hands out nothing, and a lock attempt ends at its
// time-out. No log line shows the connection's password.
TEST_F(IMAPIndexCacheTest, OtherDatabasesFailCleanlyAndInBoundedTime) {
  GS_REQUIRE_DB_SERVER(test::PostgreSQLServer());
  const std::string pg = test::PostgreSQLServer().ConnectionText();
  // Both captures start before the service is built, because its constructor is what fails and
  // logs.
  test::TErrorLogCapture errors;
  test::TLogLineHookCapture lines;
  auto service = std::make_unique<TIMAPDBCacheService>(pg, "", "p");
  EXPECT_FALSE(service->Initialized());
  EXPECT_FALSE(service->CreateDBCacheItem("/m/"));
  ASSERT_FALSE(errors.Lines().empty());
  EXPECT_NE(errors.Lines().back().find("Could not initialize imap lock dbcache"), std::string::npos);

  auto conn = test::OpenConnection(pg);
  auto query = test::NewQuery(*conn);
  // The lower bound shows that a failing lock query does not end the attempt early: the full
  // time-out is used up. The upper bound allows 1.5 seconds on top, so a time-out of 1 has to end
  // within 2.5 seconds.
  for (int32_t timeOut : {0, 1}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(TIMAPDbCacheItem::GetDBLock(*query, "/m/", timeOut));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(timeOut * 1000 + 1500)) << timeOut;
    EXPECT_GE(took, std::chrono::milliseconds(timeOut * 1000)) << timeOut;
  }

  const std::string password = test::MariaDBServer().Password;
  // Swaps the password inside the working connection text for a distinctive word, so that the
  // login is refused and the word can be searched for in both captures.
  const std::string wrong = Conn.substr(0, Conn.find(password)) + "Wr0ngSecret" +
                            Conn.substr(Conn.find(password) + password.size());
  ASSERT_NE(Conn.find(password), std::string::npos);
  auto refused = std::make_unique<TIMAPDBCacheService>(wrong, "", "w");
  EXPECT_FALSE(refused->Initialized());
  for (const std::string& line : errors.Lines()) EXPECT_EQ(line.find("Wr0ngSecret"), std::string::npos) << line;
  for (const std::string& line : lines.Lines()) EXPECT_EQ(line.find("Wr0ngSecret"), std::string::npos) << line;
}

}  // namespace
}  // namespace gs
