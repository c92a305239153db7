// The write cache: summing deltas, the statements it writes, flushing in the
// control process and forwarding from the others.
#include <gtest/gtest.h>

#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "accounts/tests/DirCacheTestSupport.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

// Pattern and bound values of each statement, one line each.
std::vector<std::string> Texts(const std::vector<TDBQueryBuilder>& list) {
  // Each line holds the pattern, then the bound values in binding order after " | ", integers in
  // decimal. One string comparison therefore checks the SQL as well as the order of its
  // parameters.
  std::vector<std::string> out;
  for (const TDBQueryBuilder& builder : list) {
    std::string line = builder.GetQueryPattern();
    for (const TDBQueryParam& value : builder.GetVarList())
      line += " | " + (value.Kind == TDBQueryParam::pkString ? value.Str : std::to_string(value.Int));
    out.push_back(line);
  }
  return out;
}

TEST(DirCacheWriteCache, DeltasAreSummedIntoThreeStatementLists) {
  TWriteCache cache;
  // With true as the last argument a delta goes to the folder's own counters under a plain path.
  // The two deltas for the same root and path add up to 100+50 bytes and 1+1 files, so one
  // statement binds 150 and 2.
  cache.AddItem(100, 1, 1, "a\\b\\", true);
  cache.AddItem(50, 1, 1, "a\\b\\", true);
  cache.AddItem(7, 0, 11, "x\\", true);
  cache.AddItem(5, -1, 1, "c\\", true);
  cache.AddItem(-5, 1, 1, "c\\", true);  // cancels out: no statement
  // With false the delta goes to the children counters, and the key packs encoded paths between
  // ampersands. This key splits into the empty path, which is the root folder, and "a\"; a bare
  // "&" names the root folder alone. Root 1 therefore gets 150-20=130 bytes and 2-1=1 file in the
  // third list.
  cache.AddItem(150, 2, 1, "&a%5c&", false);
  cache.AddItem(7, 0, 11, "&", false);
  cache.AddItem(-20, -1, 1, "&", false);
  EXPECT_FALSE(cache.IsEmpty());
  std::vector<TDBQueryBuilder> a, b, c;
  // Building the statements takes the sums out of the cache, so a caller that drops the lists
  // loses those deltas.
  cache.GetSQLLists(dbtSQLite, a, b, c);
  EXPECT_TRUE(cache.IsEmpty());
  // In the order of their keys ("11;" before "1;a").
  EXPECT_EQ(Texts(a), (std::vector<std::string>{
                          "UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s AND  "
                          "(search_path=%s)  | 7 | 0 | 11 | x\\",
                          "UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s AND  "
                          "(search_path=%s)  | 150 | 2 | 1 | a\\b\\",
                      }));
  EXPECT_EQ(Texts(b), (std::vector<std::string>{
                          "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                          "WHERE root_id=%s AND search_path in (%s) | 150 | 2 | 1 | a\\",
                      }));
  // The root folders: one statement per root, the deltas of every list summed.
  EXPECT_EQ(Texts(c), (std::vector<std::string>{
                          "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                          "where (root_id=%s)  AND  (search_path = '')  | 130 | 1 | 1",
                          "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                          "where (root_id=%s)  AND  (search_path = '')  | 7 | 0 | 11",
                      }));
}

TEST(DirCacheWriteCache, OracleGetsOneBracketedOrTerm) {
  TWriteCache cache;
  // The key names the root folder and two deeper folders. The deeper two share one statement in
  // the second list, where SQLite gets "in (...)" and Oracle a chain of OR terms.
  cache.AddItem(10, 1, 1, "&a%5c&a%5cb%3d%5c&", false);
  std::vector<TDBQueryBuilder> a, b, c;
  cache.GetSQLLists(dbtOracle, a, b, c);
  // The root condition must cover every term: "root_id=1 AND x OR y" would
  // move rows of every root.
  EXPECT_EQ(Texts(b), (std::vector<std::string>{
                          "UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                          "WHERE root_id=%s AND ((search_path = %s) OR (search_path = %s)) | 10 | 1 | 1 | a\\ | "
                          "a\\b=3d\\",
                      }));
  // The root folder from the same key is kept out of the OR chain and gets its own statement.
  EXPECT_EQ(c.size(), 1u);
}

// ---- the wrapper -----------------------------------------------------------------------------

struct TForwarded {
  std::vector<std::string> Lines;
  // The lambda keeps a pointer to this object, so the object must stay in place for as long as the
  // forwarder can be called. It owns the request and lets it go after noting its class number, the
  // await flag and its log text.
  TWriteCacheWrapper::TForwarder Forwarder() {
    return [this](std::unique_ptr<TRequest> request, bool await) {
      Lines.push_back(std::to_string(request->GetClassID()) + (await ? " await " : " ") + request->LogExport());
    };
  }
};

// The control test decides on each call where a delta goes. Outside the control process it becomes
// a request; inside, it is summed in a local cache, which is created only when a delta has to
// stay.
TEST(DirCacheWriteCacheWrapper, OtherProcessesForwardControlKeeps) {
  TDirectoryCache cache;
  TWriteCacheWrapper wrapper(cache);
  TForwarded forwarded;
  wrapper.SetForwarder(forwarded.Forwarder());
  wrapper.SetControlTest([] { return false; });
  wrapper.SetReachableTest([] { return true; });
  wrapper.AddItem(100, 1, 1, "a\\", true, false);
  wrapper.FlushWriteCacheInControl();
  EXPECT_EQ(wrapper.GetWriteCache(), nullptr);
  // The delta is sent without waiting, while the flush is awaited, so the caller goes on only
  // after the flush request has been dealt with.
  EXPECT_EQ(forwarded.Lines, (std::vector<std::string>{"0 UpdateWiteCache(100,1,1,a\\,1)", "3 await FlushWriteCache"}));
  // Not the control process: nothing to flush here.
  EXPECT_FALSE(wrapper.Flush(true, false));

  // The same wrapper now counts as the control process. The next delta stays here, and the
  // forwarded lines remain at the two from before.
  wrapper.SetControlTest([] { return true; });
  wrapper.AddItem(5, 1, 1, "a\\", true, false);
  ASSERT_NE(wrapper.GetWriteCache(), nullptr);
  EXPECT_FALSE(wrapper.GetWriteCache()->IsEmpty());
  EXPECT_EQ(forwarded.Lines.size(), 2u);
}

// When the control process cannot be reached, a process that would normally forward keeps the
// deltas and becomes the writer itself, so no change is lost.
TEST(DirCacheWriteCacheWrapper, WithNoControlProcessAnsweringDeltasStayHere) {
  TDirectoryCache cache;
  TWriteCacheWrapper wrapper(cache);
  TForwarded forwarded;
  wrapper.SetForwarder(forwarded.Forwarder());
  wrapper.SetControlTest([] { return false; });
  int checks = 0;
  wrapper.SetReachableTest([&checks] {
    ++checks;
    return false;
  });
  // Three deltas in a row share the answer of a single reachability check, which the counter below
  // confirms.
  for (int i = 0; i < 3; ++i) wrapper.AddItem(100, 1, 1, "a\\", true, false);
  EXPECT_TRUE(forwarded.Lines.empty());
  ASSERT_NE(wrapper.GetWriteCache(), nullptr);
  EXPECT_FALSE(wrapper.GetWriteCache()->IsEmpty());
  EXPECT_TRUE(wrapper.WritesItself());
  // One look at the socket serves a while, not one a delta.
  EXPECT_EQ(checks, 1);
}

// UpdateWriteCache is the receiving end of a forwarded delta and refuses bad roots and keys with
// false. Roots 1, 2 and 11 pass, while -1, 0, 5 and 10 do not. A children key must begin and end
// with an ampersand, and a key may have at most 65536 characters.
TEST(DirCacheWriteCacheWrapper, ForwardedDeltasAreRangeChecked) {
  TDirectoryCache cache;
  TWriteCacheWrapper wrapper(cache);
  wrapper.SetControlTest([] { return true; });
  test::TErrorLogCapture errors;
  struct Case {
    int32_t root;
    std::string key;
    bool own, accepted;
  } const cases[] = {
      {1, "a\\", true, true},        {2, "", true, true},          {11, "&a%5c&", false, true},
      {0, "a\\", true, false},       {5, "a\\", true, false},      {-1, "a\\", true, false},
      {1, "", false, false},         {1, "&a%5c", false, false},   {1, std::string(70000, 'a'), true, false},
      // The edges: the last reserved number, the longest key.
      {10, "a\\", true, false},      {1, std::string(65536, 'b'), true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapper.UpdateWriteCache(1, 1, c.root, c.key, c.own), c.accepted) << c.root;
  // Seven of the eleven cases are refused, and each refusal logs one line.
  EXPECT_EQ(errors.Lines().size(), 7u);
  std::vector<TDBQueryBuilder> a, b, lc;
  wrapper.GetWriteCache()->GetSQLLists(dbtSQLite, a, b, lc);
  // The accepted own deltas give three statements: "a\" and the longest key under root 1, and the
  // empty path under root 2. Refused deltas leave no trace in the lists.
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 1u);
}

// ---- flushing into a database ---------------------------------------------------------------

class DirCacheWriteCacheDBTest : public DirCacheTablesTest {
protected:
  // Tests move this clock by hand in milliseconds instead of sleeping, so the one-second and
  // one-minute waits can be crossed exactly.
  test::TDirCacheClockFake clock;
};

TEST_P(DirCacheWriteCacheDBTest, FileChangesReachTheRowsWhenFlushed) {
  for (const char* path : {"", "a\\", "a\\b\\", "a\\c\\", "x\\"}) AddRow(kMailRootId, path, "");
  TDirectoryCache cache;
  ASSERT_TRUE(cache.DBCacheInit(false));
  // The cache takes ownership of the wrapper below. The reference stays usable because the wrapper
  // object itself does not move, but only while the cache lives.
  auto owned = std::make_unique<TWriteCacheWrapper>(cache);
  TWriteCacheWrapper& wrapper = *owned;
  wrapper.SetControlTest([] { return true; });
  cache.SetWriteCache(std::move(owned));
  const std::vector<TDirCacheFileInfo> files = {{"m1", 100}, {"m2", 200}};
  // Adds 300 bytes in 2 files to the own counters of "a\b\" and to the children counters of "a\"
  // and the root folder.
  ASSERT_TRUE(cache.DBFilesUpdateOperation(Mail("a/b/"), &files, "", dfoAdd, nullptr, true));
  const std::vector<TDirCacheFileInfo> moved = {{"m1", 100}};
  // The move takes 100 bytes and 1 file from "a\b\" and gives them to "a\c\". For the shared
  // parents the two halves cancel out, so they stay at 300/2.
  ASSERT_TRUE(cache.DBFilesUpdateOperation(Mail("a/b/"), &moved, Mail("a/c/"), dfoMove, nullptr, true));
  // Within the minute nothing is written unless forced, and a forced flush
  // waits a second after the last one.
  EXPECT_EQ(Counters("a\\b\\"), "0/0 0/0");
  // True here does not mean that rows were written: the wait is not over yet and the counters
  // below are unchanged.
  EXPECT_TRUE(wrapper.Flush(true, false));
  EXPECT_EQ(Counters("a\\b\\"), "0/0 0/0");
  test::TDirCacheClockFake::Now() += 1001;
  EXPECT_TRUE(wrapper.Flush(true, false));
  EXPECT_EQ(Counters("a\\b\\"), "200/1 0/0");
  EXPECT_EQ(Counters("a\\c\\"), "100/1 0/0");
  EXPECT_EQ(Counters("a\\"), "0/0 300/2");
  EXPECT_EQ(Counters(""), "0/0 300/2");
  EXPECT_EQ(Counters("x\\"), "0/0 0/0");
  EXPECT_TRUE(wrapper.GetWriteCache()->IsEmpty());
  // An unforced change is written once a minute has passed.
  ASSERT_TRUE(cache.DBFilesUpdateOperation(Mail("x/"), &moved, "", dfoAdd, nullptr, true));
  EXPECT_EQ(Counters("x\\"), "0/0 0/0");
  test::TDirCacheClockFake::Now() += 60001;
  // No flush is called: this update finds the minute over and writes both pending deltas, its own
  // included. That gives "x\" 100+100 bytes in 2 files and lifts the root folder from 300/2 to
  // 500/4.
  ASSERT_TRUE(cache.DBFilesUpdateOperation(Mail("x/"), &moved, "", dfoAdd, nullptr, true));
  EXPECT_EQ(Counters("x\\"), "200/2 0/0");
  EXPECT_EQ(Counters(""), "0/0 500/4");
}

GS_DIRCACHE_KINDS(DirCacheWriteCacheDBTest);

}  // namespace
}  // namespace gs
