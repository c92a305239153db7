// Shared by the directory cache suites: the settings and external
// directories of a test, a clock the test moves, and the kinds of database.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"
#include "accounts/dircache/DirectoryCacheWriteCache.h"
#include "testsupport/DBTestSupport.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitFiles.h"

namespace gs::test {

// The clock of the directory cache while a TDirCacheClockFake lives.
class TDirCacheClockFake {
public:
  TDirCacheClockFake() { FPrevious = SetDirCacheClock([] { return Now(); }); }
  ~TDirCacheClockFake() { SetDirCacheClock(FPrevious); }
  TDirCacheClockFake(const TDirCacheClockFake&) = delete;
  TDirCacheClockFake& operator=(const TDirCacheClockFake&) = delete;
  static int64_t& Now() {
    static int64_t now = 1000000;
    return now;
  }

private:
  TDirCacheClock FPrevious = nullptr;
};

// Serves settings (and external directories with ids) for a test and puts
// the previous ones back afterwards.
class TDirCacheSettingsScope {
public:
  explicit TDirCacheSettingsScope(const TDirCacheSettings& settings) : FSaved(DirCacheSettings()) {
    SetDirCacheSettings(settings);
  }
  ~TDirCacheSettingsScope() {
    SetDirCacheSettings(FSaved);
    if (TExternalDirectories* external = ExternalDirectories()) external->Reset();
  }
  TDirCacheSettingsScope(const TDirCacheSettingsScope&) = delete;
  TDirCacheSettingsScope& operator=(const TDirCacheSettingsScope&) = delete;

  // Replaces the external directories: paths with their ids (0: none yet).
  static void SetExternal(const std::vector<std::pair<std::string, int32_t>>& dirs) {
    TExternalDirectories* external = ExternalDirectories();
    ASSERT_NE(external, nullptr);
    external->Reset();
    std::string text;
    for (const auto& dir : dirs) text += dir.first + "\n";
    external->LoadFromString(text);
    external->EditEntries([&](TExternalDirArray& entries) {
      for (size_t i = 0; i < entries.size() && i < dirs.size(); ++i) entries[i].Id = dirs[i].second;
    });
  }
  static std::vector<int32_t> ExternalIds() {
    std::vector<int32_t> ids;
    TExternalDirectories* external = ExternalDirectories();
    for (const TExternalDirEntry& entry : external->GetLockedData()) ids.push_back(entry.Id);
    external->UnlockData();
    return ids;
  }

private:
  TDirCacheSettings FSaved;
};

}  // namespace gs::test

namespace gs {

// A directory cache database of one kind (the parameter), empty at the
// start of each test, with the cache's settings pointing at it, the mail
// root in a temporary folder and the run-time folder (for the cross-process
// mutex) there too.
class DirCacheKindTest : public ::testing::TestWithParam<TDBKindSetup> {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    SetRuntimeFolder(tmp / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
    text = GetParam().ConnectionText(tmp, "dircache");
    TDirCacheSettings s;
    s.MailRoot = tmp / "mail/";
    s.DirectoryCacheConnectionString = text;
    s.DBPoolSize = 4;
    scope = std::make_unique<test::TDirCacheSettingsScope>(s);
    // A server keeps its tables from test to test.
    if (GetParam().Server) TDirectoryCache::DropTables(text);
    Reconnect();
  }
  // A fresh connection of the test: Firebird lets no other connection
  // change a table while a statement of ours has it prepared.
  void Reconnect() {
    query.reset();
    conn = test::OpenConnection(text);
    query = test::NewQuery(*conn);
  }
  void TearDown() override {
    query.reset();
    conn.reset();
    scope.reset();
    SetRuntimeFolder(test::SuiteRuntimeFolder());
  }
  TDBType Kind() const { return GetParam().Kind; }
  // Runs the statements of a fixture file (separated by ";" at a line end),
  // with the type placeholders expanded.
  void RunFixture(const std::string& name, bool asciiKeys = true) {
    std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/" + name);
    ASSERT_TRUE(in) << name;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    query->SQLTypesProcessing = true;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(";\n", start);
      if (end == std::string::npos) end = text.size();
      std::string statement = Trim(text.substr(start, end - start));
      // Old Firebird databases held their paths in a one-byte character set.
      if (Kind() == dbtFireBird && asciiKeys) ReplaceInPlace(statement, "%ASCII%", "CHARACTER SET ASCII", true, true);
      if (!statement.empty()) {
        ASSERT_NO_THROW(test::RunSQL(*query, statement)) << statement;
      }
      start = end + 2;
    }
    query->SQLTypesProcessing = false;
  }
  // Whether a statement runs (a probe of a table or column).
  bool Runs(const std::string& sql) {
    try {
      test::RunSQL(*query, sql, true);
      query->Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string Scalar(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    const std::string value = query->Eof() ? "<none>" : query->FieldUTF8ByIndex(0);
    query->Close();
    return value;
  }
  // Runs a statement with bound values; False when it failed.
  bool Bound(const std::string& sql, std::initializer_list<TVarRec> args) {
    TDBQueryBuilder builder;
    builder.Append(sql, args);
    std::string err;
    return builder.ProcessQuery(*query, err, false, nullptr, false, true);
  }
  // A folder row as the database level stores it.
  void AddRow(int32_t root, const std::string& searchPath, const std::string& name, int64_t ownSize = 0,
              int64_t ownCount = 0, int64_t childSize = 0, int64_t childCount = 0, int32_t flags = 0) {
    ASSERT_TRUE(Bound("INSERT INTO DirectoryCache (root_id, search_path, dirname, depth, ownsize, owncount, "
                      "childrensize, childrencount, flags) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)",
                      {root, EncodeDBPath(searchPath), EncodeDBPath(name), TDirectoryCache::GetDepth(searchPath),
                       ownSize, ownCount, childSize, childCount, flags}))
        << searchPath;
  }
  std::string Mail(const std::string& rel) { return tmp / ("mail/" + rel); }
  // Own size/count and children size/count of a mail-root row./count and children size/count of a row
  std::string Counters(const std::string& searchPath) {
    TDBQueryBuilder builder;
    builder.Append("SELECT ownsize, owncount, childrensize, childrencount FROM DirectoryCache WHERE root_id=1 AND "
                   "search_path=%s",
                   {EncodeDBPath(searchPath)});
    std::string err;
    EXPECT_TRUE(builder.ProcessQuery(*query, err, true, nullptr, false, true)) << err;
    std::string out = "<none>";
    if (!query->Eof())
      out = query->FieldUTF8ByIndex(0) + "/" + query->FieldUTF8ByIndex(1) + " " + query->FieldUTF8ByIndex(2) + "/" +
            query->FieldUTF8ByIndex(3);
    query->Close();
    return out;
  }
  std::string Version() {
    std::string version;
    TDBQueryCache::GeneralDBGetMetaValue(kDirCacheVersionKey, version, *query);
    return version;
  }

  test::TempDir tmp;
  std::string text;
  std::unique_ptr<test::TDirCacheSettingsScope> scope;
  std::unique_ptr<TDBConnection> conn;
  std::unique_ptr<TDBQuery> query;
};

// Gives cache a write cache that flushes here, as the control process's does.
inline void UseFlushingWriteCache(TDirectoryCache& cache) {
  auto owned = std::make_unique<TWriteCacheWrapper>(cache);
  owned->SetControlTest([] { return true; });
  cache.SetWriteCache(std::move(owned));
}

// The same with the cache's tables made.
class DirCacheTablesTest : public DirCacheKindTest {
protected:
  void SetUp() override {
    DirCacheKindTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(TDirectoryCache::UpdateDB(text));
    Reconnect();
  }
};

#define GS_DIRCACHE_KINDS(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Kinds, suite, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB, kFirebird), \
                           [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; })

}  // namespace gs
