// The accounts database layer's plumbing: pool bands, handing queries out and
// back, failed connections, the error line with its masking, quoting and the
// one-time initialisation.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

// Queries come from a pool of slots split into bands, and the tests follow them from GetQuery to
// ReleaseQuery, through opens that fail and across threads. Pure functions are run from tables of
// cases without a database, while QueryPoolTest and PagingTest use a real one. The server
// settings, the schema upgrader and the hooks are shared by the whole process. Tests that change
// them outside the database fixture therefore put them back or clear them at the end.
TEST(PoolBandsTest, SlotsOfEachBand) {
  // Both ends of a band are inclusive: {6, 6} is one slot, and a Last below First, as in {0, -1},
  // is an empty band. With accounts in the database band 0 ends at half the size, so 10 gives 5
  // and the capped 256 gives 128.
  struct TCase {
    int32_t N;
    bool AccountsInDB, DBLog;
    TPoolBand Band0, Band1, Band2;
  } cases[] = {
      {10, true, false, {0, 5}, {6, 6}, {7, 9}},
      {10, true, true, {0, 5}, {6, 7}, {8, 9}},
      {20, false, true, {0, 0}, {1, 5}, {6, 19}},
      // No pool: nothing to scan in any band.
      {0, true, true, {0, -1}, {1, -1}, {2, -1}},
      // A band starting above the pool's end scans nothing.
      {2, true, true, {0, 1}, {2, 1}, {3, 1}},
      // Sizes beyond the 256 slots are capped.
      {1000, true, false, {0, 128}, {129, 129}, {130, 255}},
  };
  for (const TCase& c : cases) {
    const TPoolBand expected[] = {c.Band0, c.Band1, c.Band2};
    for (uint8_t band = 0; band < 3; ++band) {
      const TPoolBand got = PoolBandSlots(band, c.N, c.AccountsInDB, c.DBLog);
      // The cast to int matters in the message, since a uint8_t would be printed as a character.
      EXPECT_EQ(got.First, expected[band].First) << "N=" << c.N << " band " << int(band);
      EXPECT_EQ(got.Last, expected[band].Last) << "N=" << c.N << " band " << int(band);
    }
  }
  // Any other band: slot 0 alone.
  EXPECT_EQ(PoolBandSlots(9, 10, true, false).First, 0);
  EXPECT_EQ(PoolBandSlots(9, 10, true, false).Last, 0);
}

// The cases fix the rules: white space at both ends goes, zero bytes are dropped and single quotes
// are doubled. Backslashes are doubled only for a connection with MagicQuotes, because other
// servers would store the second one.
TEST(DBQuoteValueTest, Literals) {
  // Neither connection is opened. Quoting needs only their details.
  TDBConnection plain("", dbtDefault);
  TDBConnection magic("", dbtDefault);
  magic.DBDetails.MagicQuotes = true;
  TDBQuery q;
  struct TCase {
    TDBConnection* Connection;
    std::string Value, Expected;
  } cases[] = {
      {&plain, "O'Brien ", "'O''Brien'"},
      {&plain, std::string("a\0b", 3), "'ab'"},
      {&plain, "c:\\x", "'c:\\x'"},
      {&magic, "c:\\x", "'c:\\\\x'"},
      {&magic, "\t it's \r\n", "'it''s'"},
  };
  for (const TCase& c : cases) {
    q.Connection = c.Connection;
    EXPECT_EQ(DBQuoteValue(q, c.Value), c.Expected);
  }
  // The connections are locals of the test, so the query is detached from them before they go out
  // of scope.
  q.Connection = nullptr;
}

class LogDBErrorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The copy is taken before the first change, as TearDown restores the whole record from it.
    saved = MailServer();
    MailServer().Set(TMailServer::LogPath, tmp / "logs/");
    PublishMailServerSettings();
  }
  void TearDown() override {
    MailServer() = saved;
    PublishMailServerSettings();
    // The live switch is separate from the record and an error turns it off, so restoring the
    // settings alone would leave it paused.
    SetDBLogEnabled(saved.Get(TMailServer::DBLogEnabled));
  }
  test::TempDir tmp;
  TMailServer saved;
};

TEST_F(LogDBErrorTest, LiteralsAndPasswordsMasked) {
  struct TCase {
    std::string SQL, Expected;
  } cases[] = {
      {"UPDATE Users SET U_Password='s3cr''et' WHERE U_ID=3", "UPDATE Users SET U_Password='***' WHERE U_ID=3"},
      {"SELECT 1", "SELECT 1"},
      {"x='a' AND y='b", "x='***' AND y='***'"},  // an unterminated literal runs to the end
  };
  // A doubled quote does not end a literal, so the first case yields one mask and not two. Numbers
  // outside quotes stay readable.
  for (const TCase& c : cases) EXPECT_EQ(MaskSQLLiterals(c.SQL), c.Expected);

  // The password is the third field of the connection text. It is masked wherever the server's
  // message repeats it, even outside quotes.
  MailServer().Set(TMailServer::AccountsDBConnection, "db;user;Pw0rdX;host;3;1");
  LogDBError("Access denied: Pw0rdX", "SELECT * FROM Users WHERE U_Password='hunter2'");
  const std::string expected = "DB lib Access denied: ***, SQL: SELECT * FROM Users WHERE U_Password='***'";
  EXPECT_EQ(LastDBError(), expected);
  // An empty message changes nothing but the database log switch.
  LogDBError("", "x");
  // The earlier text is still there, so an empty message does not wipe the last error.
  EXPECT_EQ(LastDBError(), expected);
  const std::string log = test::ReadErrorLog(tmp / "logs");
  EXPECT_NE(log.find("DB lib Access denied: ***, SQL: SELECT * FROM Users WHERE U_Password="), std::string::npos)
      << log;
  // The file is checked apart from LastDBError, as the line is written there too.
  EXPECT_EQ(log.find("Pw0rdX"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(LogDBErrorTest, PausesTheDatabaseLogWithoutChangingTheSavedSetting) {
  SetDBLogEnabled(true);
  LogDBError("connection lost", "");
  EXPECT_FALSE(DBLogEnabledLive());
  // Readers of the published settings see the pause as well, while the record that gets saved
  // keeps the administrator's choice.
  EXPECT_EQ(ServerSettings().Log[lsDBLogEnabled], 0);
  // The record a settings save writes still says on.
  EXPECT_TRUE(MailServer().Get(TMailServer::DBLogEnabled));
  // Switching it on again takes effect at once.
  SetDBLogEnabled(true);
  EXPECT_TRUE(DBLogEnabledLive());
}

class QueryPoolTest : public AccountsDBTest {
protected:
  // An empty connection text stands for the configured accounts database.
  TDBQuery* Get(uint8_t band = kAccountsBand, bool wantNew = false) {
    return GetQuery(wantNew, std::string(), band);
  }
  // Gives the slot number, -1 for an unpooled query and -2 for no query or no connection, so a
  // failed GetQuery is not mistaken for an unpooled one.
  static int32_t SlotOf(TDBQuery* q) { return q && q->Connection ? q->Connection->Cache : -2; }
  // A query that runs (Firebird selects constants from its one-row table).
  static std::string One(TDBQuery* q) {
    const bool firebird = q->Connection && q->Connection->DBType == dbtFireBird;
    test::RunSQL(*q, firebird ? "SELECT 1 FROM RDB$DATABASE" : "SELECT 1", true);
    const std::string value = q->FieldUTF8ByIndex(0);
    q->Close();
    return value;
  }
};

TEST_P(QueryPoolTest, BandZeroFillsThenOverflowsUnpooled) {
  std::vector<TDBQuery*> held;
  // Nothing is released in between, so seven queries are out at once against the six slots of band
  // 0.
  for (int i = 0; i < 7; ++i) held.push_back(Get());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(SlotOf(held[i]), i);
  // A full band neither blocks nor borrows from its neighbour: the seventh caller gets a query
  // outside the pool.
  EXPECT_EQ(SlotOf(held[6]), -1);  // band 0 is slots 0..5
  for (TDBQuery* q : held) EXPECT_EQ(One(q), "1");
  // The other bands have their own slots.
  TDBQuery* log = Get(kDBLogBand);
  TDBQuery* spam = Get(kAntiSpamBand);
  EXPECT_EQ(SlotOf(log), 6);
  EXPECT_EQ(SlotOf(spam), 7);
  // Remembered now, because releasing a query clears the pointer through which the connection
  // could be reached.
  TDBConnection* slot2 = held[2]->Connection;
  // Taken by reference, since ReleaseQuery sets the caller's own pointer to null.
  for (TDBQuery*& q : held) {
    ReleaseQuery(q);
    EXPECT_EQ(q, nullptr);
  }
  ReleaseQuery(log);
  ReleaseQuery(spam);
  // Given back, a slot is reused with its open connection.
  std::vector<TDBQuery*> again;
  for (int i = 0; i < 3; ++i) again.push_back(Get());
  // Free slots are handed out from the lowest up, so the third request lands in slot 2 again.
  EXPECT_EQ(SlotOf(again[2]), 2);
  EXPECT_EQ(again[2]->Connection, slot2);
  EXPECT_TRUE(again[2]->Connection->Connected());
  for (TDBQuery*& q : again) ReleaseQuery(q);
}

TEST_P(QueryPoolTest, WantNewAndNoPoolGiveUnpooledQueries) {
  TDBQuery* fresh = Get(kAccountsBand, true);
  ASSERT_NE(fresh, nullptr);
  // Every slot is free at this point, so the -1 is due to wantNew alone.
  EXPECT_EQ(SlotOf(fresh), -1);
  EXPECT_EQ(One(fresh), "1");
  ReleaseQuery(fresh);
  // With size 0 all three bands are empty, and each request falls back to an unpooled query.
  MailServer().Set(TMailServer::DBPoolSize, 0);
  for (uint8_t band = 0; band < 3; ++band) {
    TDBQuery* q = Get(band);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(SlotOf(q), -1);
    ReleaseQuery(q);
  }
}

TEST_P(QueryPoolTest, SlotRebuiltForAnotherConnectionText) {
  // Taking and releasing a query first leaves slot 0 holding a connection for the default text.
  TDBQuery* q = Get();
  ASSERT_NE(q, nullptr);
  ReleaseQuery(q);
  // A server's one test database under another text: with a backup part.
  const std::string other = GetParam().Server ? connectionText + "|" + connectionText : Text("other");
  q = GetQuery(false, other, kAccountsBand);
  ASSERT_NE(q, nullptr);
  // The slot number stays 0 while the text changes: the idle slot is reused with a new connection
  // instead of a second slot being taken.
  EXPECT_EQ(SlotOf(q), 0);
  EXPECT_TRUE(q->Connection->UsesConnectionText(other));
  EXPECT_EQ(One(q), "1");
  ReleaseQuery(q);
}

TEST_P(QueryPoolTest, FailedOpenFreesTheSlotAndLogsWithoutThePassword) {
  const std::string bad = UnreachableText();
  // The database log is switched on, with a working connection, so that the failed open can be
  // seen to switch it off below.
  SetDBLogEnabled(true);
  MailServer().Set(TMailServer::DBLogConnection, connectionText);
  EXPECT_EQ(GetQuery(false, bad, kAccountsBand), nullptr);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(LastDBError().rfind(kDBErrorPrefix, 0), 0u) << LastDBError();
  EXPECT_EQ(LastDBError().find(kBadPassword), std::string::npos) << LastDBError();
  EXPECT_NE(ErrorLog().find(kDBErrorPrefix), std::string::npos);
  EXPECT_EQ(ErrorLog().find(kBadPassword), std::string::npos);
  EXPECT_FALSE(DBLogEnabledLive());
  // The slot is free again and gets a working connection.
  TDBQuery* q = Get();
  ASSERT_NE(q, nullptr);
  // Slot 0 again, which shows that the failed open did not leave it marked as taken.
  EXPECT_EQ(SlotOf(q), 0);
  EXPECT_EQ(One(q), "1");
  ReleaseQuery(q);
  // An unpooled query that cannot connect is freed (LeakSanitizer watches).
  EXPECT_EQ(GetQuery(true, bad, kAccountsBand), nullptr);
}

TEST_P(QueryPoolTest, LockedPairsAndManyThreads) {
  // Eight threads share six slots; each query serves one thread at a time.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each locked get is paired with one unlock and release, also when the query failed. A
        // missed one would keep the lock held.
        TDBQuery* q = GetAccountsQueryLocked();
        if (!q || One(q) != "1") ++failures;
        UnlockAndReleaseQuery(q);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

GS_ACCOUNTS_DB_SUITE(QueryPoolTest);

// ---- one-time initialisation ------------------------------------------------------

std::atomic<int> gUpgrades{0};
// Holds the result of the nested call, which must be true although the outer initialisation is not
// finished.
std::atomic<bool> gReentered{false};

// Only kind 0 is counted, so databases of other kinds prepared in the same run do not raise the
// number. The nested call must return without starting another run, or the count would go beyond
// 1.
bool CountingUpgrader(const std::string&, uint8_t kind) {
  if (kind == 0) ++gUpgrades;
  // The schema code runs inside the initialisation and may call it again.
  gReentered = DBInitAccounts(false, true);
  return true;
}

TEST(DBInitAccountsTest, RunsOnceUnlessForcedAndToleratesReentry) {
  const TMailServer saved = MailServer();
  MailServer().Set(TMailServer::AccountsDBConnection, "first;;;;7;3");
  const TSchemaUpgrader previous = SetSchemaUpgrader(CountingUpgrader);
  gUpgrades = 0;
  // Forced, because something earlier in the process may have done the initialisation already.
  EXPECT_TRUE(DBInitAccounts(true, true));
  EXPECT_EQ(gUpgrades.load(), 1);
  EXPECT_TRUE(gReentered.load());
  EXPECT_EQ(AccountsConnection(), "first;;;;7;3");
  EXPECT_TRUE(AliasesRecheck());
  // Done once: no second run without force, whatever the settings say now.
  SetAliasesRecheck(false);
  MailServer().Set(TMailServer::AccountsDBConnection, "second;;;;7;3");
  EXPECT_TRUE(DBInitAccounts(false, true));
  EXPECT_EQ(gUpgrades.load(), 1);
  EXPECT_EQ(AccountsConnection(), "first;;;;7;3");
  // Force without a schema update still reads the connection anew and raises the recheck flag, but
  // leaves the upgrader alone.
  EXPECT_TRUE(DBInitAccounts(true, false));
  EXPECT_EQ(gUpgrades.load(), 1);  // no schema update asked
  EXPECT_EQ(AccountsConnection(), "second;;;;7;3");
  EXPECT_TRUE(AliasesRecheck());
  SetSchemaUpgrader(previous);
  SetAccountsConnection(std::string());
  MailServer() = saved;
}

// The -1 means that the upgrader has not been called since the last reset.
std::atomic<int> gUpgradedKind{-1};
bool KindUpgrader(const std::string&, uint8_t kind) {
  gUpgradedKind = kind;
  return true;
}
std::string gDirectoryCacheConnection;
bool DirectoryCacheUpdater(const std::string& connection) {
  gDirectoryCacheConnection = connection;
  return true;
}

TEST(UpdateDatabaseSchemaTest, PreparesByKindAndHandsTheDirectoryCacheItsOwn) {
  const TSchemaUpgrader previous = SetSchemaUpgrader(KindUpgrader);
  // An empty connection is refused before the upgrader is reached, so the kind stays -1.
  EXPECT_FALSE(UpdateDatabaseSchema("", kSchemaLogs));
  EXPECT_EQ(gUpgradedKind.load(), -1);
  EXPECT_TRUE(UpdateDatabaseSchema("logs", kSchemaLogs));
  EXPECT_EQ(gUpgradedKind.load(), kSchemaLogs);
  EXPECT_TRUE(UpdateDatabaseSchema("antispam", kSchemaAntiSpam));
  EXPECT_EQ(gUpgradedKind.load(), kSchemaAntiSpam);
  // The directory cache's database: its owner's update and nothing else.
  gUpgradedKind = -1;
  EXPECT_FALSE(UpdateDatabaseSchema("dc", kSchemaDirectoryCache));  // no owner yet
  DBMainHooks().UpdateDirectoryCacheDB = DirectoryCacheUpdater;
  EXPECT_TRUE(UpdateDatabaseSchema("dc", kSchemaDirectoryCache));
  // The hook is global, so it is taken out as soon as the call is done.
  DBMainHooks().UpdateDirectoryCacheDB = nullptr;
  EXPECT_EQ(gDirectoryCacheConnection, "dc");
  EXPECT_EQ(gUpgradedKind.load(), -1);
  SetSchemaUpgrader(previous);
}

// ---- result paging and one-shot statements -------------------------------------

TEST(PagingClausesTest, ByKind) {
  // From and To count from 1 and are inclusive: 11 to 20 skips 10 rows and takes 10. Complete is
  // false when the clauses do not give exactly that window. TOP 20 still returns rows 1 to 10,
  // which the caller has to pass over.
  struct TCase {
    TDBType Kind;
    int32_t From, To;
    std::string Limit, Top;
    bool Complete;
  } cases[] = {
      {dbtMySQL, 1, 100, " LIMIT 0,100 ", "", true},
      {dbtSQLite, 11, 20, " LIMIT 10,10 ", "", true},
      {dbtPostgre, 11, 20, " LIMIT 10 OFFSET 10 ", "", true},
      {dbtFireBird, 11, 20, "", " FIRST 10 SKIP 10 ", true},
      {dbtMSSQL, 11, 20, "", " TOP 20 ", false},
      {dbtDefault, 1, 5, "", " TOP 5 ", false},
      {dbtOracle, 11, 20, "", "", false},
      {dbtMySQL, 0, 20, "", "", false},
      {dbtMySQL, 5, -1, "", "", false},
  };
  for (const TCase& c : cases) {
    // The starting values differ from the expected ones, which proves that outputs are overwritten
    // even when there is no clause to give.
    std::string limit = "stale", top = "stale";
    bool complete = true;
    GetPagingClauses(limit, top, c.Kind, c.From, c.To, complete);
    EXPECT_EQ(limit, c.Limit) << int(c.Kind) << " " << c.From << ".." << c.To;
    EXPECT_EQ(top, c.Top) << int(c.Kind);
    EXPECT_EQ(complete, c.Complete) << int(c.Kind);
  }
}

class PagingTest : public AccountsDBTest {};

TEST_P(PagingTest, ClausesRunOnTheDatabase) {
  Exec("CREATE TABLE t (n INTEGER)");
  // Thirty rows leave ten on either side of the window, so an offset that is wrong by one shows.
  for (int i = 1; i <= 30; ++i) Exec("INSERT INTO t (n) VALUES (" + std::to_string(i) + ")");
  std::string limit, top;
  bool complete = false;
  GetPagingClauses(limit, top, Kind(), 11, 20, complete);
  ASSERT_TRUE(complete);
  // One of the two clauses is empty, so both can be placed without asking for the kind. The ORDER
  // BY is needed, as a window over unordered rows is not defined.
  test::RunSQL(*query, "SELECT " + top + "n FROM t ORDER BY n" + limit, true);
  std::vector<std::string> rows;
  for (; !query->Eof(); query->Next()) rows.push_back(query->FieldUTF8ByIndex(0));
  query->Close();
  // This has to stop the test on failure, because front and back on an empty vector are undefined.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "11");
  EXPECT_EQ(rows.back(), "20");
}

TEST_P(PagingTest, RunStatementResults) {
  Exec("CREATE TABLE t (n INTEGER)");
  Exec("INSERT INTO t (n) VALUES (1)");
  EXPECT_TRUE(DBRunStatement(connectionText, "SELECT n FROM t WHERE n = 1", true));
  // A query without rows gives false, just like a failed statement, so the result alone does not
  // tell the two apart.
  EXPECT_FALSE(DBRunStatement(connectionText, "SELECT n FROM t WHERE n = 2", true));
  EXPECT_TRUE(DBRunStatement(connectionText, "UPDATE t SET n = 5 WHERE n = 1", false));
  EXPECT_EQ(Scalar("SELECT n FROM t"), "5");
  EXPECT_FALSE(DBRunStatement(connectionText, "UPDATE missing_table SET n = 1", false));
  // A null statement is refused even though the connection is good.
  EXPECT_FALSE(DBRunStatement(connectionText, nullptr, false));
  EXPECT_FALSE(DBRunStatement(UnreachableText(), "SELECT 1", true));
}

GS_ACCOUNTS_DB_SUITE(PagingTest);

}  // namespace
}  // namespace gs
