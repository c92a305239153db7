// The query pool, the session-pid processor, the one-call recipes and the
// MetaData key table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/DBInterface.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// ---- the one-call recipes -------------------------------------------------------

TEST_P(DBKindTest, RecipesTurnErrorsIntoResults) {
  AddUser(1, "ann");
  AddUser(2, "bob");
  test::TErrorLogCapture errors;
  std::string err;
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("UPDATE users SET stamp = 'x' WHERE id = 1", *query, err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("UPDATE nothere SET a = 1", *query, err));
  EXPECT_NE(err, "");
  EXPECT_TRUE(errors.Lines().empty());  // the Err form never logs

  const std::string count = "SELECT COUNT(*) AS c FROM users";
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery(count, *query, "c", true, false), 2);
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT id FROM users WHERE id > 5", *query, "id", true, false),
            0);
  EXPECT_EQ(TDBQueryCache::GeneralProcessStringQuery("SELECT name FROM users ORDER BY id", *query, "name", true, false),
            "ann");
  EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM users WHERE id = 2", *query, true));
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM users WHERE id = 9", *query, true));
  EXPECT_TRUE(errors.Lines().empty());

  // Failures: logged as the message, a blank and the SQL only when asked,
  // raised again only with DoThrow.
  const std::string bad = "SELECT COUNT(*) AS c FROM nothere";
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery(bad, *query, "c", false, false), 0);
  EXPECT_TRUE(errors.Lines().empty());
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery(bad, *query, "c", true, false), 0);
  ASSERT_EQ(errors.Lines().size(), 1u);
  EXPECT_GT(errors.Lines()[0].size(), bad.size() + 1);
  EXPECT_EQ(errors.Lines()[0].substr(errors.Lines()[0].size() - bad.size() - 1), " " + bad);
  EXPECT_THROW(TDBQueryCache::GeneralProcessStringQuery(bad, *query, "c", false, true), std::exception);
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQuery(bad, *query, true));
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("DELETE FROM nothere", *query, true));
  EXPECT_EQ(errors.Lines().size(), 3u);
  // An unknown field is an error like any other.
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery(count, *query, "nofield", false, false), 0);
}

TEST_P(DBKindTest, TemplateRecipesBindTheirValues) {
  AddUser(1, "ann");
  AddUser(2, "o'hara");
  test::TErrorLogCapture errors;
  int64_t affected = 0;
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("UPDATE users SET stamp = %s WHERE name = %s",
                                                             {"x' --", "o'hara"}, *query, true, false, true,
                                                             &affected));
  EXPECT_EQ(affected, 1);
  EXPECT_EQ(Scalar("SELECT stamp FROM users WHERE id = 2"), "x' --");

  // With Open set the rows stay readable on the query.
  ASSERT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("SELECT name FROM users WHERE id >= %s ORDER BY id",
                                                             {1}, *query, true, true));
  ASSERT_FALSE(query->Eof());
  EXPECT_EQ(query->FieldUTF8ByName("name"), "ann");
  query->Next();
  EXPECT_EQ(query->FieldUTF8ByName("name"), "o'hara");
  query->Close();

  EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT id FROM users WHERE name = %s",
                                                                   {"o'hara"}, *query, true));
  EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT id FROM users WHERE name = %s",
                                                                    {"' OR '1'='1"}, *query, true));
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQueryWithTemplate("SELECT id FROM users WHERE name = %s", {"o'hara"},
                                                                  *query, "id", true, false),
            2);
  EXPECT_TRUE(errors.Lines().empty());

  // A failure logs the error and the template, never the values.
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQueryWithTemplate("UPDATE nothere SET a = %s", {"topsecret"}, *query,
                                                              true));
  EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQueryWithTemplate("SELECT a FROM nothere WHERE a = %s", {"topsecret"},
                                                                  *query, "a", true, false),
            0);
  ASSERT_EQ(errors.Lines().size(), 2u);
  for (const std::string& line : errors.Lines()) {
    EXPECT_NE(line.find("nothere"), std::string::npos) << line;
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
  }
  EXPECT_THROW(TDBQueryCache::GeneralProcessIntegerQueryWithTemplate("SELECT a FROM nothere", {}, *query, "a", false,
                                                                     true),
               std::exception);
  // A parameter the builder does not take is raised before anything runs.
  EXPECT_THROW(TDBQueryCache::GeneralProcessQueryWithTemplate("SELECT %s", {1.5}, *query, false), Exception);

  // On its own unpooled connection.
  EXPECT_TRUE(TDBQueryCache::GeneralProcessSQLWithTemplate("INSERT INTO users (id, name) VALUES (%s, %s)",
                                                           {3, "cid"}, tmp.Path(), Text("kind"), true));
  EXPECT_EQ(Scalar("SELECT name FROM users WHERE id = 3"), "cid");
  EXPECT_FALSE(TDBQueryCache::GeneralProcessSQLWithTemplate("SELECT 1", {}, tmp.Path(),
                                                            "/proc/no/such/dir/x.db;;;;7;3", false));
}

// ---- MetaData -----------------------------------------------------------------

TEST_P(DBKindTest, MetaDataSetGetRemove) {
  test::TErrorLogCapture errors;
  std::string value = "stale";
  // No table yet: a missing key, nothing logged.
  EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("accounts_version", value, *query));
  EXPECT_EQ(value, "");
  // The failing DELETE is silent; the table is made and the INSERT runs.
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("accounts_version", "12", *query));
  EXPECT_TRUE(errors.Lines().empty());
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("accounts_version", "13", *query));
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("accounts_version", value, *query));
  EXPECT_EQ(value, "13");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MetaData WHERE item_key = 'accounts_version'"), "1");

  // Quotes in keys and values are data: bound, not written into the SQL.
  const std::string key = "o'key' OR '1'='1";
  EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(key, "it's", *query));
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue(key, value, *query));
  EXPECT_EQ(value, "it's");
  EXPECT_TRUE(TDBQueryCache::GeneralDBRemoveMetaValue("x' OR '1'='1", *query));  // no such key
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MetaData"), "2");

  EXPECT_TRUE(TDBQueryCache::GeneralDBRemoveMetaValue(key, *query));
  EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue(key, value, *query));
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("accounts_version", value, *query));
  // The table goes with its last key.
  EXPECT_TRUE(TDBQueryCache::GeneralDBRemoveMetaValue("accounts_version", *query));
  std::string err;
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("SELECT * FROM MetaData", *query, err));
  EXPECT_TRUE(errors.Lines().empty());
  // Removing from a missing table fails quietly.
  EXPECT_FALSE(TDBQueryCache::GeneralDBRemoveMetaValue("accounts_version", *query));
  EXPECT_TRUE(errors.Lines().empty());
}

TEST_P(DBKindTest, MetaDataClone) {
  const std::string source = Text("kind"), target = Text("clone");
  // A key missing at the source leaves the destination alone.
  EXPECT_FALSE(TDBQueryCache::GeneralDBCloneMetaValue("directorycache_version", tmp.Path(), source, target));
  TDBQuery* dst = TDBQueryCache::GetQueryWithoutCache(tmp.Path(), target);
  ASSERT_NE(dst, nullptr);
  std::string err;
  EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("SELECT * FROM MetaData", *dst, err));

  ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("directorycache_version", "7", *query));
  EXPECT_TRUE(TDBQueryCache::GeneralDBCloneMetaValue("directorycache_version", tmp.Path(), source, target));
  std::string value;
  EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("directorycache_version", value, *dst));
  EXPECT_EQ(value, "7");
  TDBQueryCache::CloseQueryWithoutCache(dst);
  // An unreachable side is a plain False.
  EXPECT_FALSE(TDBQueryCache::GeneralDBCloneMetaValue("directorycache_version", tmp.Path(), source,
                                                      "/proc/no/such/dir/x.db;;;;7;3"));
}

// ---- the pool ---------------------------------------------------------------------

TEST_P(DBKindTest, PoolReusesTracksAndOverflows) {
  const std::string text = Text("kind");
  TDBQueryCache pool(2, tmp.Path());
  EXPECT_EQ(TDBQueryCache(0, tmp.Path()).Capacity(), 30);
  {
    test::TDebugLogCapture log(3);
    EXPECT_EQ(pool.GetQuery(""), nullptr);
    EXPECT_TRUE(log.Lines().empty());
  }

  TDBQuery* first = pool.GetQuery(text);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Connection->Connected());
  TDBQuery* kept = first;
  pool.CloseQuery(first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(pool.AvailableCount(), 1);
  {
    test::TDebugLogCapture log(3);
    TDBQuery* again = pool.GetQuery(text);
    EXPECT_EQ(again, kept);  // the idle query is handed out again
    EXPECT_EQ(log.Count("Found = 1 (available =1, Used=0, Free Capacity=2"), 1u) << log.All();
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM users", *again, "c", true, false),
              0);
    pool.CloseQuery(again);
  }

  // Two are tracked; the third works but is untracked and freed on return.
  TDBQuery* a = pool.GetQuery(text);
  TDBQuery* b = pool.GetQuery(text);
  TDBQuery* c = pool.GetQuery(text);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool.UsedCount(), 2);
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO users (id) VALUES (1)", *c, true));
  pool.CloseQuery(c);
  EXPECT_EQ(pool.AvailableCount(), 0);
  pool.CloseQuery(a);
  pool.CloseQuery(b);
  EXPECT_EQ(pool.AvailableCount(), 2);
  EXPECT_EQ(pool.UsedCount(), 0);
  pool.CloseQuery(a);  // a nullptr is nothing

  // Closing the connections empties both lists, handed-out queries included.
  TDBQuery* out = pool.GetQuery(text);
  ASSERT_NE(out, nullptr);
  pool.CloseConnections();
  EXPECT_EQ(pool.AvailableCount(), 0);
  EXPECT_EQ(pool.UsedCount(), 0);
}

TEST_P(DBKindTest, PoolReloadsAndInvalidates) {
  // Two databases of the kind are needed; the test servers hold one each.
  if (GetParam().Server) GTEST_SKIP() << "needs a second database of this kind";
  const std::string oldText = Text("kind"), newText = Text("other");
  TDBQueryCache pool(5, tmp.Path());
  TDBQuery* q = pool.GetQuery(oldText);
  ASSERT_NE(q, nullptr);
  pool.CloseQuery(q);
  {
    test::TDebugLogCapture log(3);
    q = pool.GetQuery(newText);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(log.Count("Reload Needed"), 1u) << log.All();
  }
  EXPECT_EQ(q->Connection->ConnectionString(), newText);
  EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE onlyother (a INTEGER)", *q, true));
  pool.CloseQuery(q);

  // Idle queries on another text are freed; handed-out ones are freed on return.
  TDBQuery* onOld = pool.GetQuery(oldText);  // the idle one, reloaded onto the old text
  TDBQuery* onNew = pool.GetQuery(newText);
  TDBQuery* idleOld = pool.GetQuery(oldText);
  TDBQuery* idleNew = pool.GetQuery(newText);
  ASSERT_TRUE(onOld && onNew && idleOld && idleNew);
  pool.CloseQuery(idleOld);
  pool.CloseQuery(idleNew);
  EXPECT_EQ(pool.AvailableCount(), 2);
  pool.Invalidate(newText);
  EXPECT_EQ(pool.AvailableCount(), 1);
  EXPECT_TRUE(onOld->Invalidated);
  EXPECT_FALSE(onNew->Invalidated);
  pool.CloseQuery(onOld);
  EXPECT_EQ(pool.AvailableCount(), 1);
  pool.CloseQuery(onNew);
  EXPECT_EQ(pool.AvailableCount(), 2);
  EXPECT_EQ(pool.UsedCount(), 0);

  // A configured text with a backup part (and blanks) keeps its own queries.
  const std::string withBackup = " " + newText + " | " + Text("backup");
  TDBQuery* b = pool.GetQuery(withBackup);
  ASSERT_NE(b, nullptr);
  pool.CloseQuery(b);
  pool.Invalidate(withBackup);
  EXPECT_EQ(pool.AvailableCount(), 1);
}

TEST_P(DBKindTest, PoolConnectFailuresKeepPasswordsOut) {
  // A folder that cannot be made: every connect fails.
  const std::string text = "/proc/no/such/dir/x.db;user;pw-s3cret;;7;3";
  TDBQueryCache pool(3, tmp.Path());
  test::TErrorLogCapture errors;
  test::TDebugLogCapture log(3);
  EXPECT_EQ(pool.GetQuery(text), nullptr);
  EXPECT_EQ(pool.UsedCount(), 0);
  EXPECT_EQ(pool.AvailableCount(), 0);
  EXPECT_EQ(TDBQueryCache::GetQueryWithoutCache(tmp.Path(), text), nullptr);
  EXPECT_EQ(errors.Lines().size(), 2u);
  EXPECT_EQ(log.Count("Error opening connection ("), 2u) << log.All();
  for (const std::vector<std::string>& lines : {errors.Lines(), log.Lines()})
    for (const std::string& line : lines) EXPECT_EQ(line.find("pw-s3cret"), std::string::npos) << line;
}

TEST_P(DBKindTest, PoolServesManyThreads) {
  const std::string text = Text("kind");
  const std::string select = SelectConstants("7 AS v");
  TDBQueryCache pool(3, tmp.Path());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TDBQuery* q = pool.GetQuery(text);
        if (!q || TDBQueryCache::GeneralProcessIntegerQuery(select, *q, "v", false, false) != 7) ++failures;
        pool.CloseQuery(q);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.UsedCount(), 0);
  EXPECT_GE(pool.AvailableCount(), 1);
  EXPECT_LE(pool.AvailableCount(), 3);
}

// ---- session pids -------------------------------------------------------------

TEST(SessionPidProcessorTest, KeepsRemovedPidsTwoSecondsThenPurges) {
  TSessionPidProcessor pids;
  EXPECT_FALSE(pids.HasPid(11));
  pids.AddPid(11);
  pids.AddPid(12);
  pids.RemovePid(0);  // no session
  EXPECT_TRUE(pids.HasPid(11));
  pids.RemovePid(11);
  pids.RemovePid(12);
  EXPECT_TRUE(pids.HasPid(11));  // a session closed just now still counts
  EXPECT_EQ(pids.Count(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(TSessionPidProcessor::kKeepMs + 100));
  EXPECT_FALSE(pids.HasPid(11));
  EXPECT_EQ(pids.Count(), 1);  // asking removed it

  // The purge of expired ones waits until more than kPurgeAfter requests
  // have passed (the two above count).
  for (intptr_t i = 0; i < TSessionPidProcessor::kPurgeAfter - 1; ++i) pids.AddPid(13);
  EXPECT_EQ(pids.Count(), 2);
  pids.AddPid(13);
  EXPECT_EQ(pids.Count(), 1);
  EXPECT_TRUE(pids.HasPid(13));
  EXPECT_FALSE(pids.HasPid(12));
}

}  // namespace
}  // namespace gs
