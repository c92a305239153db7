/*
 * Runs the groupware database layer against several database kinds: its query pool, error log,
 * paging and the shipped table and statement definitions. Before each test the connection text and
 * a pool of two are published and a 40-row table is made anew. Queries come from GetGWQuery or
 * OpenGWQuery and go back through ReleaseGWQuery. The pool belongs to the process rather than to a
 * test, so the slot checks depend on earlier queries having been released.
 */
#include <algorithm>
#include <iterator>
#include <string_view>

#include "Components/Lib/ServerSettings.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

class CalendarDBTest : public ::testing::TestWithParam<TDBKindSetup>, public test::CalendarFixture {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    if (GetParam().ODBC) GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
    UseDatabase(ConnectionText(), 2);
    // On a database server the table of an earlier run may still be there, and CREATE TABLE would
    // fail on it.
    Drop("gw_rows");
    ASSERT_TRUE(ExecGWSQL("CREATE TABLE gw_rows (id INTEGER, EvnStartDate INTEGER, title VARCHAR(40))", nullptr, ""))
        << GetGWLastDBError();
    // EvnStartDate runs the other way round from id.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_rows VALUES (" + std::to_string(i) + ", " + std::to_string(100 - i) +
                                ", 'row')",
                            nullptr, ""));
  }

  // The kind's text. Through the driver manager the text names no kind, so
  // the calendar pages by reading rows.
  std::string ConnectionText() const {
    std::string text = GetParam().ConnectionText(tmp, "gw");
    // A kind marked ODBC must have ";7;" in its text: when rfind finds nothing it returns npos,
    // and replace then throws std::out_of_range. The last match is taken, so the same characters
    // earlier in the text stay.
    if (GetParam().ODBC) text.replace(text.rfind(";7;"), 3, ";0;");
    return text;
  }
  // Changing the server's record is not enough: the calendar reads a snapshot, so Publish must
  // follow the Set calls. maxExtra limits connections beyond the pool; with -1 a third query on a
  // pool of two still gets one.
  void UseDatabase(const std::string& text, int32_t poolSize, int32_t maxExtra = -1) {
    MailServer().Set(TMailServer::GroupwareDBConnection, text);
    MailServer().Set(TMailServer::Cache, poolSize);
    TGroupwareRecordsSettings unrecorded;
    unrecorded.MaxExtraGWConnections = maxExtra;
    Publish(unrecorded);
  }
  // ASSERT_TRUE returns from Drop alone, so after a failed drop the caller still runs on.
  void Drop(const std::string& table) {
    if (GetParam().Kind == dbtFireBird) {
      // Firebird has no DROP TABLE IF EXISTS; a missing table only logs.
      ExecGWSQL("DROP TABLE " + table, nullptr, "");
      return;
    }
    ASSERT_TRUE(ExecGWSQL("DROP TABLE IF EXISTS " + table, nullptr, "")) << GetGWLastDBError();
  }
  // The ids a paged reader hands out.
  static std::vector<int> ReadIds(TCDBQuery* q) {
    // A null query gives an empty list. MoveToNext runs before the first read, so pass a query
    // just as OpenQuery returned it.
    std::vector<int> ids;
    while (q && q->MoveToNext(true, false)) ids.push_back(std::stoi(q->GetStringByName("id")));
    return ids;
  }
};

// Cache tells where a connection lives: slot 0 or 1 of the pool, or -1 for one made outside it
// because both slots were taken.
TEST_P(CalendarDBTest, PoolOfTwoThenQueriesOfTheirOwn) {
  TCDBQuery* a = GetGWQuery();
  TCDBQuery* b = GetGWQuery();
  TCDBQuery* c = GetGWQuery();
  ASSERT_TRUE(a && b && c) << GetGWLastDBError();
  EXPECT_EQ(a->Connection->Cache, 0);
  EXPECT_EQ(b->Connection->Cache, 1);
  EXPECT_EQ(c->Connection->Cache, -1);
  EXPECT_TRUE(c->Connection->Connected());
  // ReleaseGWQuery takes the pointer by reference and clears it for a query outside the pool. A
  // pooled query stays with its slot, so its pointer is left as it was.
  ReleaseGWQuery(c);
  EXPECT_EQ(c, nullptr);
  TCDBQuery* keptA = a;
  ReleaseGWQuery(a);
  EXPECT_EQ(a, keptA);
  // The idle slot's connection is handed out again, still open.
  TCDBQuery* again = GetGWQuery();
  EXPECT_EQ(again, keptA);
  EXPECT_TRUE(again->Connection->Connected());
  ReleaseGWQuery(again);
  ReleaseGWQuery(b);
}

TEST_P(CalendarDBTest, ExtraConnectionsBoundedWhenSet) {
  UseDatabase(ConnectionText(), 1, 1);
  TCDBQuery* pooled = GetGWQuery();
  TCDBQuery* extra = GetGWQuery();
  ASSERT_TRUE(pooled && extra);
  EXPECT_EQ(extra->Connection->Cache, -1);
  // One pooled and one extra query are out, which is the limit of 1 + 1, so the third request gets
  // null. Callers must be ready for that.
  EXPECT_EQ(GetGWQuery(), nullptr);
  ReleaseGWQuery(extra);
  extra = GetGWQuery();
  EXPECT_NE(extra, nullptr);
  ReleaseGWQuery(extra);
  ReleaseGWQuery(pooled);
}

TEST_P(CalendarDBTest, ChangedConnectionTextRebuildsTheSlot) {
  TCDBQuery* q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  const std::string first = q->Connection->ConnectionString();
  ReleaseGWQuery(q);
  // The same database with a backup part: another text, so a new connection.
  UseDatabase(ConnectionText() + "|" + ConnectionText(), 2);
  q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  // Still slot 0: the rebuild replaces the connection in its slot instead of adding one outside
  // the pool.
  EXPECT_EQ(q->Connection->Cache, 0);
  EXPECT_TRUE(q->FConnection->UsesConnectionText(ConnectionText() + "|" + ConnectionText()));
  EXPECT_TRUE(q->Connection->Connected());
  // A slot whose close failed has its text emptied: it is rebuilt as well.
  q->FConnection->SetConnectionString("");
  ReleaseGWQuery(q);
  q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->Connection->ConnectionString().empty());
  EXPECT_NE(OpenGWQuery("SELECT id FROM gw_rows", q, false), nullptr);
  ReleaseGWQuery(q);
  EXPECT_NE(first, "");
}

// The third argument decides what becomes of a result without rows: false gives it back and
// returns null, true returns it and leaves the release to the caller.
TEST_P(CalendarDBTest, OpenKeepsOrGivesBackEmptyResults) {
  const std::string none = "SELECT id FROM gw_rows WHERE id < 0";
  EXPECT_EQ(OpenGWQuery(none, nullptr, false), nullptr);
  TCDBQuery* kept = OpenGWQuery(none, nullptr, true);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Eof());
  ReleaseGWQuery(kept);
  // Both slots are free again.
  TCDBQuery* a = GetGWQuery();
  TCDBQuery* b = GetGWQuery();
  // Slots 0 and 1 in either order add up to 1. Had an empty result kept its slot, one of these
  // queries would have Cache -1 and the sum would be 0 or -1.
  EXPECT_EQ(a->Connection->Cache + b->Connection->Cache, 1);
  // A given query comes back as given, even on an error.
  EXPECT_EQ(OpenGWQuery("SELECT nothing FROM nowhere", a, false), a);
  ReleaseGWQuery(a);
  ReleaseGWQuery(b);
}

TEST_P(CalendarDBTest, ErrorsAreLoggedWithoutLiteralsAndNeverRaise) {
  EXPECT_FALSE(ExecGWSQL("INSERT INTO no_such_table VALUES ('s3cret', 'it''s')", nullptr, ""));
  const std::string line = GetGWLastDBError();
  EXPECT_EQ(line.rfind(kGWErrorPrefix, 0), 0u) << line;
  // The doubled quote in 'it''s' belongs to the literal: two values give two question marks, not
  // three.
  EXPECT_NE(line.find(", SQL: INSERT INTO no_such_table VALUES (?, ?)"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(OpenGWQuery("SELECT x FROM no_such_table WHERE y = 'tok'", nullptr, true), nullptr);
  EXPECT_EQ(GetGWLastDBError().find("tok"), std::string::npos);
  // A connection of its own that cannot connect: logged without its password.
  EXPECT_FALSE(ExecGWSQL("SELECT 1", nullptr, "gw;user;pa55word;127.0.0.1:1;8;6"));
  EXPECT_EQ(GetGWLastDBError().find("pa55word"), std::string::npos);
  EXPECT_EQ(GetGWLastDBError().rfind(kGWErrorPrefix, 0), 0u);
}

TEST_P(CalendarDBTest, NoConnectionTextMeansNothingAndNoLog) {
  UseDatabase("", 2);
  // Earlier statements may have left an error, so the check is that the text stays the same, not
  // that it is empty.
  const std::string before = GetGWLastDBError();
  EXPECT_EQ(AcquireGWQuery(false, ""), nullptr);
  EXPECT_EQ(OpenGWQuery("SELECT 1", nullptr, true), nullptr);
  EXPECT_FALSE(ExecGWSQL("SELECT 1", nullptr, ""));
  EXPECT_EQ(GetGWLastDBError(), before);
}

TEST_P(CalendarDBTest, PagesInTheDatabaseOrByReadingRows) {
  TResultAttributes attrb;
  attrb.Order = "EvnStartDate";
  attrb.Limit = 10;
  attrb.Index = 20;
  TCDBQuery* q = TCDBQuery::OpenQuery("SELECT id, EvnStartDate FROM gw_rows", &attrb, false);
  ASSERT_NE(q, nullptr) << GetGWLastDBError();
  // Ordered by EvnStartDate the ids run from 39 down: rows 20 to 29 are 19 to 10.
  EXPECT_EQ(ReadIds(q), (std::vector<int>{19, 18, 17, 16, 15, 14, 13, 12, 11, 10}));
  // A null FAttrb means the statement itself carried the page; otherwise the reader keeps the
  // attributes and pages by them.
  const bool databasePaged = q->FAttrb == nullptr;
  // GWDBType goes by the published text. The ODBC text names no kind, so that run pages by reading
  // rows, as Firebird's does, whatever database is behind the driver.
  EXPECT_EQ(databasePaged, GWDBType() == dbtSQLite || GWDBType() == dbtMySQL || GWDBType() == dbtPostgre);
  ReleaseGWQuery(q);

  // Past the end: none, unless the caller keeps an empty result.
  attrb.Index = 45;
  EXPECT_EQ(TCDBQuery::OpenQuery("SELECT id FROM gw_rows", &attrb, false), nullptr);
  q = TCDBQuery::OpenQuery("SELECT id FROM gw_rows", &attrb, true);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(ReadIds(q).empty());
  ReleaseGWQuery(q);

  // A sort the statement does not name is dropped, not sent.
  TResultAttributes bad;
  bad.Order = "id; DELETE FROM gw_rows";
  q = TCDBQuery::OpenQuery("SELECT id FROM gw_rows", &bad, false);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(ReadIds(q).size(), 40u);
  ReleaseGWQuery(q);
  bad.Order = "title DESC, id ASC";
  q = TCDBQuery::OpenQuery("SELECT id, title FROM gw_rows", &bad, false);
  ASSERT_NE(q, nullptr);
  // Each title is 'row', so the first key ties throughout and id ASC decides: id 0 leads.
  EXPECT_EQ(ReadIds(q).front(), 0);
  // Column lookup ignores case, which matters because databases fold unquoted names differently.
  // Positions count from 0, and -1 means no such column.
  EXPECT_EQ(q->GetColumnIndex("TITLE"), 1);
  EXPECT_EQ(q->GetColumnIndex("nothing"), -1);
  ReleaseGWQuery(q);
}

TEST_P(CalendarDBTest, ShippedStatementsRunOnEveryKind) {
  EnsureCalendarCore();
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  const auto defs = CalendarDefinitions();
  for (const char* table : {"GW_Tickets", "GW_Reminders", "GW_Events", "GW_ContactItems", "GW_FolderRights",
                            "GW_Folders", "GW_GroupUsers", "GW_Groups", "GW_Owners", "GW_ContactLocations"})
    Drop(table);
  for (const std::string& create : defs->CreateTable) ASSERT_TRUE(ExecGWSQL(create, nullptr, "")) << GetGWLastDBError();
  TCDBQuery* q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  size_t run = 0;
  for (const char* key : CalendarSQLKeys()) {
    const std::string& statement = defs->Value(key);
    // Condition fragments are run by the folder filter and item list tests,
    // the interval lists' and reminders' statements (column and condition
    // slots) by theirs.
    if (statement.empty() || statement.rfind("Or ", 0) == 0 || statement.rfind("(", 0) == 0) continue;
    // The elements are string_view so that std::find compares text with key; an array of const
    // char* would compare addresses.
    constexpr std::string_view kSlotStatements[] = {"ALLEVENTNONRECURRENT", "INTERVALEVENTRECURRENCELIST",
                                                     "INTERVALEVENTEXCEPTION", "RMNTIMEREMINDERS",
                                                     "INTERVALEVENTREMINDERS"};
    if (std::find(std::begin(kSlotStatements), std::end(kSlotStatements), key) != std::end(kSlotStatements)) continue;
    // One "1" per %s. The search goes on two characters after each match, past the marker itself,
    // so a statement with two slots gets two parameters.
    std::vector<TVarRec> params;
    for (size_t at = statement.find("%s"); at != std::string::npos; at = statement.find("%s", at + 2))
      params.emplace_back(std::string("1"));
    TDBQueryBuilder builder;
    builder.AppendVariantArray(statement, params);
    std::string error;
    const bool rows = statement.rfind("SELECT", 0) == 0;
    EXPECT_TRUE(builder.ProcessQuery(*q, error, rows, nullptr, false, true)) << key << ": " << error;
    // The same query runs the next statement, so an open result is closed first.
    if (rows) q->Close();
    ++run;
  }
  // Without a lower bound the test would pass even if the definitions had loaded empty and each
  // statement were skipped.
  EXPECT_GE(run, 20u);
  ReleaseGWQuery(q);
}

TEST_P(CalendarDBTest, ShippedTablesKeepTextsOutsideLatin1) {
  EnsureCalendarCore();
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  // A server whose default is latin1, as many are configured: the shipped
  // tables must name their own character set.
  const bool mysql = GetParam().Kind == dbtMySQL;
  if (mysql) {
    ASSERT_TRUE(ExecGWSQL("ALTER DATABASE CHARACTER SET latin1", nullptr, "")) << GetGWLastDBError();
  }
  Drop("GW_Events");
  for (const std::string& create : CalendarDefinitions()->CreateTable) {
    // The space and bracket after the name pick the CREATE TABLE itself and pass over statements
    // that merely mention GW_Events.
    if (create.find("GW_Events (") != std::string::npos) {
      // EXPECT, not ASSERT: the default character set changed above has to be set again below even
      // when the create fails.
      EXPECT_TRUE(ExecGWSQL(create, nullptr, "")) << GetGWLastDBError();
    }
  }
  if (mysql) {
    ASSERT_TRUE(ExecGWSQL("ALTER DATABASE CHARACTER SET utf8mb4", nullptr, "")) << GetGWLastDBError();
  }

  // Holds UTF-8 sequences of two, three and four bytes. MySQL's three-byte utf8 cannot store the
  // last, so the table needs utf8mb4.
  const std::string title = "Z\xC3\xBCrich \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\x89";
  TCDBQuery* q = GetGWQuery();
  ASSERT_NE(q, nullptr);
  TDBQueryBuilder insert;
  insert.AppendVariantArray("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnTitle) VALUES (%s, %s, %s, %s)",
                            {TVarRec(std::string("a00000000001")), TVarRec(std::string("g1")),
                             TVarRec(std::string("Work")), TVarRec(title)});
  std::string error;
  EXPECT_TRUE(insert.ProcessQuery(*q, error, false, nullptr, false, true)) << error;
  ReleaseGWQuery(q);
  q = OpenGWQuery("SELECT EvnTitle FROM GW_Events WHERE EVN_ID = 'a00000000001'", nullptr, false);
  ASSERT_NE(q, nullptr);
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldUTF8ByName("EvnTitle"), title);
  ReleaseGWQuery(q);
}

TEST_P(CalendarDBTest, CloseAllEmptiesThePool) {
  TCDBQuery* a = GetGWQuery();
  ASSERT_NE(a, nullptr);
  ReleaseGWQuery(a);
  CloseAllGWQueries();
  // The slot is made anew, connected.
  TCDBQuery* b = GetGWQuery();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Connection->Cache, 0);
  EXPECT_NE(OpenGWQuery("SELECT id FROM gw_rows", b, false), nullptr);
  EXPECT_FALSE(b->Eof());
  ReleaseGWQuery(b);
}

// Runs each test above once per kind, five times in all. GoogleTest needs the returned names to be
// unique and made of plain letters and digits.
INSTANTIATE_TEST_SUITE_P(Kinds, CalendarDBTest,
                         ::testing::Values(kSQLite, kPostgreSQL, kMariaDB, kFirebird, kODBCSQLite),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
