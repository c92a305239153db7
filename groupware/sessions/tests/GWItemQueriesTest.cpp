/*
 * Checks how a client's item condition becomes SQL, first as plain text and then on live
 * databases. The grammar tests give strings to RewriteItemFilter with a small column list and
 * compare the rewritten text or the refusal. The database fixture loads three events and three
 * tags, sends conditions through PrepareItemFilter and runs the result, so a condition that parses
 * but selects the wrong rows is caught too. The same call reads list options into
 * TResultAttributes, which are kept between calls unless its last argument asks for a reset.
 */
#include "groupware/sessions/GWItemQueries.h"

#include <gtest/gtest.h>

#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

// ---- the condition grammar on its own ----------------------------------------------

TItemFilterGrammar SmallGrammar() {
  // BitAnd is not set here, and the accepted forms below still use {BITAND}, so they also rely on
  // it being on by default.
  TItemFilterGrammar g;
  g.Columns = {"EvnTitle", "EvnFlags", "EvnLocation", "EvnClass"};
  // Returns marked text instead of a subquery, so the expected strings show where the rewriter
  // puts it: red comes out as (tagged:red).
  g.TagCondition = [](const std::string& tag) { return "tagged:" + tag; };
  return g;
}

// The exact comparison fixes the normal form: keywords in upper case, columns in the grammar's
// spelling, single blanks around operators and != written as <>. Literals come back unchanged, so
// the semicolon and dashes in 'O''Brien; --' pass as text, while outside quotes the next test has
// them refused.
TEST(GWItemFilterTest, AcceptedFormsAreWrittenBack) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"evntitle like 'a%' and not (EvnFlags<>3 or EvnLocation is null)",
       "EvnTitle LIKE 'a%' AND NOT (EvnFlags <> 3 OR EvnLocation IS NULL)"},
      {"EvnFlags != -2 AND EvnFlags>=1.5", "EvnFlags <> -2 AND EvnFlags >= 1.5"},
      {"EvnClass NOT IN ('E','N') OR EvnLocation IS NOT NULL", "EvnClass NOT IN ('E', 'N') OR EvnLocation IS NOT NULL"},
      {"EvnTitle LIKE '50\\%' ESCAPE '\\'", "EvnTitle LIKE '50\\%' ESCAPE '\\'"},
      {"EvnTitle = 'O''Brien; --'", "EvnTitle = 'O''Brien; --'"},
      {"{TAG}red{/TAG} Or {BITAND} EvnFlags , 4 {/BITAND}", "(tagged:red) OR (EvnFlags & 4) > 0"},
      {"((EvnFlags = 1))", "((EvnFlags = 1))"},
      {"  \r\n ", ""},
  };
  for (const auto& c : cases) {
    std::string out, why;
    EXPECT_TRUE(RewriteItemFilter(c.In, SmallGrammar(), out, why)) << c.In << ": " << why;
    EXPECT_EQ(out, c.Out) << c.In;
  }
}

TEST(GWItemFilterTest, RefusedForms) {
  // Two nested parentheses are accepted above, so with 40 around the same comparison it is the
  // depth that is refused.
  const std::string deep = std::string(40, '(') + "EvnFlags = 1" + std::string(40, ')');
  // The last entry is blanks, which otherwise give an empty condition, so its refusal comes from
  // being one character over the length limit.
  const std::string cases[] = {
      "EvnClass = 'E'; DROP TABLE GW_Events",
      "EvnTitle IN (SELECT EvnTitle FROM GW_Events)",
      "Bogus = 1",
      "EvnClass = 'E' -- comment",
      "EvnClass = 'E' /* comment */",
      "EvnTitle = 'open",
      "(EvnClass = 'E'",
      "EvnClass = 'E')",
      "EvnClass = \"E\"",
      "upper(EvnTitle) = 'X'",
      "EvnFlags + 1 = 2",
      "EvnFlags",
      "EvnClass = 'E' OR",
      "EvnTitle LIKE 'a' ESCAPE 'ab'",
      "EvnFlags = 1e5",
      "EvnTitle = `x`",
      "{BITAND}EvnFlags{/BITAND}",
      "{BITAND}EvnFlags,1;{/BITAND}",
      "{BITAND}EvnFlags,Bogus{/BITAND}",
      "{TAG}red",
      "{/TAG}red{TAG}",
      "EvnFlags IN ()",
      "EvnFlags IN (EvnFlags)",
      "EvnTitle IS 'x'",
      "EvnTitle = 'a' UNION SELECT 1",
      deep,
      std::string(kItemFilterMaxLength + 1, ' '),
  };
  for (const std::string& c : cases) {
    // Starts as "stale" so that a refusal that merely leaves the output alone fails; a refused
    // filter must not leave old SQL behind.
    std::string out = "stale", why;
    EXPECT_FALSE(RewriteItemFilter(c, SmallGrammar(), out, why)) << c << " -> " << out;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(why.empty()) << c;
  }
  // Markers a context does not offer.
  TItemFilterGrammar plain = SmallGrammar();
  // Both markers pass under the full grammar, so the refusals below come from the missing callback
  // and the cleared flag.
  plain.TagCondition = nullptr;
  plain.BitAnd = false;
  std::string out, why;
  EXPECT_FALSE(RewriteItemFilter("{TAG}red{/TAG}", plain, out, why));
  EXPECT_FALSE(RewriteItemFilter("{BITAND}EvnFlags,1{/BITAND}", plain, out, why));
}

// The comma inside NUMERIC(10, 2) must not start a new column, and the PRIMARY KEY and UNIQUE
// entries are constraints, so just A_ID and b remain, in table order and with their case kept.
TEST(GWItemFilterTest, ColumnsOfATableDefinition) {
  EXPECT_EQ(CreateTableColumns("CREATE TABLE t (\n  A_ID VARCHAR(12) NOT NULL,\n  b NUMERIC(10, 2),\n"
                               "  PRIMARY KEY (A_ID, b),\n  UNIQUE (b)\n)"),
            (std::vector<std::string>{"A_ID", "b"}));
  EXPECT_TRUE(CreateTableColumns("no table").empty());
}

// ---- list options and conditions against each database -------------------------------

class GWItemFilterDBTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the inserts
    // would still run.
    if (IsSkipped()) return;
    FreshTables({"GW_Tags", "GW_TagItems"});
    // The flags 4, 1 and 5 separate the rows by bit: 4 is set in e1 and e3, 1 in e2 and e3. The
    // title of e2 holds a quote and ends in a back slash, the two characters most likely to break
    // a literal.
    const char* rows[] = {
        "('e1', 'g1', 'f', 'E', 'Lunch 50% off', 'Room A', 45000, 4)",
        "('e2', 'g1', 'f', 'T', 'O''Brien \\', NULL, 45010, 1)",
        "('e3', 'g1', 'f', 'N', 'Lunch', 'Room B', 45020, 5)",
    };
    for (const char* row : rows)
      Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle, EvnLocation, "
                       "EvnStartDate, EvnFlags) VALUES ") +
           EscapeBackslashes(row));
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t1', 'g1', 'red')");
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t2', 'g1', 'blue')");
    // A second "red", but in group g2 and linked to e2. A tag condition that went by name alone
    // would add e2 to the result for red.
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t3', 'g2', 'red')");
    for (const char* link : {"('t1', 'e1')", "('t2', 'e3')", "('t3', 'e2')"})
      Exec(std::string("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ") + link);
  }
  // MariaDB reads a back slash in a literal as an escape.
  static std::string EscapeBackslashes(std::string Row) {
    // After the insert the pair sits at at and at + 1, so the search goes on at at + 2; from at +
    // 1 it would find the same back slash again and not end.
    if (GWDBType() == dbtMySQL)
      for (size_t at = Row.find('\\'); at != std::string::npos; at = Row.find('\\', at + 2)) Row.insert(at, "\\");
    return Row;
  }
  // The ids of group g1's events the prepared condition selects.
  std::string Select(const std::string& Condition) {
    // The condition follows a finished WHERE term, so it must bring its own leading And, which the
    // test checks before calling this.
    const std::string sql = "SELECT EVN_ID FROM GW_Events WHERE EvnGrp_ID = 'g1' " + Condition + " ORDER BY EVN_ID";
    std::string ids;
    TCDBQuery* q = OpenGWQuery(sql, nullptr, true);
    // The error text takes the place of the ids, so a statement the server refuses also fails the
    // cases that expect no rows.
    if (!q) return "query failed: " + GetGWLastDBError();
    for (; !q->Eof(); q->Next()) ids += (ids.empty() ? "" : ",") + q->FieldUTF8ByIndex(0);
    ReleaseGWQuery(q);
    return ids;
  }
};

TEST_P(GWItemFilterDBTest, EveryAcceptedConditionRunsOnTheServer) {
  TGWSessionRef ref = Make();
  TGWSessionObject* s = ref.Get();
  AddGroup(*s, "a", "g1");
  // In 'Lunch 50!%%' the !% is a literal percent sign and the last % a wildcard, so e1 matches and
  // e3, plain 'Lunch', does not. The title and tag with embedded quotes must select nothing: they
  // stay literals and do not turn into a condition that is true for every row.
  const struct {
    const char* Filter;
    const char* Ids;
  } cases[] = {
      {"EvnClass = 'E' OR (EvnClass = 'T' AND NOT EvnStartDate < 45000)", "e1,e2"},
      {"EvnTitle LIKE 'Lunch 50!%%' ESCAPE '!'", "e1"},
      {"EvnTitle LIKE 'Lunch%'", "e1,e3"},
      {"EvnClass IN ('E', 'N')", "e1,e3"},
      {"EvnClass NOT IN ('E', 'N')", "e2"},
      {"EvnLocation IS NULL", "e2"},
      {"EvnLocation IS NOT NULL", "e1,e3"},
      {"EvnStartDate >= 45010 AND EvnStartDate <= 45020", "e2,e3"},
      {"EvnStartDate != 45000", "e2,e3"},
      {"EvnTitle = 'O''Brien \\'", "e2"},
      {"EvnTitle = '\\' OR EvnClass = 'E'", "e1"},
      {"EvnTitle = 'x'' OR ''1''=''1'", ""},
      {"{BITAND}EvnFlags,4{/BITAND}", "e1,e3"},
      {"NOT {BITAND} EvnFlags , 1 {/BITAND} AND EvnClass <> 'T'", "e1"},
      {"{TAG}red{/TAG} Or {TAG}blue{/TAG}", "e1,e3"},
      {"{TAG}x' OR '1'='1{/TAG}", ""},
  };
  for (const auto& c : cases) {
    std::string filter = c.Filter;
    TResultAttributes attributes;
    ASSERT_TRUE(PrepareItemFilter(*s, 0, true, filter, "", attributes, true)) << c.Filter;
    EXPECT_EQ(filter.rfind("And ", 0), 0u) << filter;
    EXPECT_EQ(Select(filter), c.Ids) << c.Filter << " -> " << filter;
  }

  // Refused: nothing to run, LastError 5.
  std::string filter = "EvnClass = 'E'; DELETE FROM GW_Events";
  TResultAttributes attributes;
  // Cleared first, so the code checked below must come from this call.
  s->LastError = 0;
  EXPECT_FALSE(PrepareItemFilter(*s, 0, true, filter, "", attributes, true));
  EXPECT_EQ(filter, "");
  EXPECT_EQ(s->LastError, kItemErrParams);
  // Markers need a group session.
  filter = "{BITAND}EvnFlags,4{/BITAND}";
  EXPECT_FALSE(PrepareItemFilter(*s, -1, true, filter, "", attributes, true));
  // Contact conditions name contact columns.
  filter = "EvnTitle = 'x'";
  EXPECT_FALSE(PrepareItemFilter(*s, 0, false, filter, "", attributes, true));
  filter = "ItmTitle = 'x' AND {TAG}red{/TAG}";
  EXPECT_TRUE(PrepareItemFilter(*s, 0, false, filter, "", attributes, true));
  EXPECT_NE(filter.find("ITM_ID IN ("), std::string::npos) << filter;
}

TEST_P(GWItemFilterDBTest, ListOptions) {
  TGWSessionRef ref = Make();
  TGWSessionObject* s = ref.Get();
  AddGroup(*s, "a", "g1");
  TResultAttributes a;
  std::string none;
  // Blanks around names and values are dropped, LIMIT is found in upper case, desc is written back
  // as DESC, and the unknown name other is passed over.
  PrepareItemFilter(*s, 0, true, none, " position=20; LIMIT = 10 ;order=EvnStartDate desc;use_tzid=1;other=x", a,
                    true);
  EXPECT_EQ(a.Index, 20u);
  EXPECT_EQ(a.Limit, 10u);
  EXPECT_EQ(a.Order, "EvnStartDate DESC");
  EXPECT_TRUE(a.TZHandling);
  EXPECT_FALSE(a.PrivateBusy);

  // Without Reset the options stay; with it they start afresh, and an item
  // with an empty key ends the reading.
  PrepareItemFilter(*s, 0, true, none, "limit=3", a, false);
  EXPECT_EQ(a.Limit, 10u);
  // limit=x is no number and gives 0. The empty piece between the two semicolons is passed over,
  // but =5 stops the reading before position=7.
  PrepareItemFilter(*s, 0, true, none, "limit=x;;private_busy=1;=5;position=7", a, true);
  EXPECT_EQ(a.Limit, 0u);
  EXPECT_TRUE(a.PrivateBusy);
  EXPECT_EQ(a.Index, 0u) << "read after the empty key";
  EXPECT_EQ(a.Order, "");
  EXPECT_FALSE(a.TZHandling);

  // An order that names anything but the table's columns is dropped.
  PrepareItemFilter(*s, 0, true, none, "order=EvnTitle desc, 1", a, true);
  EXPECT_EQ(a.Order, "");
  PrepareItemFilter(*s, 0, true, none, "order=(SELECT 1)", a, true);
  EXPECT_EQ(a.Order, "");

  // Options with the order pushed into the statement, on the server.
  std::string filter = "EvnStartDate > 0";
  // All three events pass the condition. Descending dates give e3 (45020), e2 (45010), e1 (45000),
  // and the limit keeps the first two; cutting before sorting could keep e1.
  ASSERT_TRUE(PrepareItemFilter(*s, 0, true, filter, "order=EvnStartDate desc;limit=2", a, true));
  std::string text = GWQueryToText("SELECT EVN_ID FROM GW_Events WHERE EvnGrp_ID = 'g1' " + filter, &a);
  // PostgreSQL folds unquoted column names to lower case, so the heading is compared in lower case
  // for all kinds.
  EXPECT_EQ(LowerCaseAscii(text), "evn_id&\r\ne3&\r\ne2&\r\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWItemFilterDBTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
