#include "groupware/sessions/GWItemQueries.h"

#include <gtest/gtest.h>

#include <thread>

#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "mime/MimeUnitText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

// ---- the condition grammar on its own ----------------------------------------------

TItemFilterGrammar SmallGrammar() {
  TItemFilterGrammar g;
  g.Columns = {"EvnTitle", "EvnFlags", "EvnLocation", "EvnClass"};
  g.TagCondition = [](const std::string& tag) { return "tagged:" + tag; };
  return g;
}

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
  const std::string deep = std::string(40, '(') + "EvnFlags = 1" + std::string(40, ')');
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
      std::string("EvnTitle = 'a\0b'", 16),
      "EvnTitle LIKE 'a' ESCAPE '\t'",
      deep,
      std::string(kItemFilterMaxLength + 1, ' '),
  };
  for (const std::string& c : cases) {
    std::string out = "stale", why;
    EXPECT_FALSE(RewriteItemFilter(c, SmallGrammar(), out, why)) << c << " -> " << out;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(why.empty()) << c;
  }
  // Markers a context does not offer.
  TItemFilterGrammar plain = SmallGrammar();
  plain.TagCondition = nullptr;
  plain.BitAnd = false;
  std::string out, why;
  EXPECT_FALSE(RewriteItemFilter("{TAG}red{/TAG}", plain, out, why));
  EXPECT_FALSE(RewriteItemFilter("{BITAND}EvnFlags,1{/BITAND}", plain, out, why));
}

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
    if (IsSkipped()) return;
    FreshTables({"GW_Tags", "GW_TagItems"});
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
    Exec("INSERT INTO GW_Tags (TAG_ID, TagGRP_ID, TagName) VALUES ('t3', 'g2', 'red')");
    for (const char* link : {"('t1', 'e1')", "('t2', 'e3')", "('t3', 'e2')"})
      Exec(std::string("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ") + link);
  }
  // MariaDB reads a back slash in a literal as an escape.
  static std::string EscapeBackslashes(std::string Row) {
    if (GWDBType() == dbtMySQL)
      for (size_t at = Row.find('\\'); at != std::string::npos; at = Row.find('\\', at + 2)) Row.insert(at, "\\");
    return Row;
  }
  // The ids of group g1's events the prepared condition selects.
  std::string Select(const std::string& Condition) {
    const std::string sql = "SELECT EVN_ID FROM GW_Events WHERE EvnGrp_ID = 'g1' " + Condition + " ORDER BY EVN_ID";
    std::string ids;
    TCDBQuery* q = OpenGWQuery(sql, nullptr, true);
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
  ASSERT_TRUE(PrepareItemFilter(*s, 0, true, filter, "order=EvnStartDate desc;limit=2", a, true));
  std::string text = GWQueryToText("SELECT EVN_ID FROM GW_Events WHERE EvnGrp_ID = 'g1' " + filter, &a);
  EXPECT_EQ(LowerCaseAscii(text), "evn_id&\r\ne3&\r\ne2&\r\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWItemFilterDBTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

// ---- attributes, notes, tag links --------------------------------------------------------

class GWItemAttributesTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshTables({"GW_ItemAttributes", "GW_ItemAttributeData", "GW_Tags", "GW_TagItems"});
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle) VALUES ('e1', 'g1', 'f', 'N', "
         "'Shopping%20list')");
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnTitle) VALUES ('e9', 'g2', 'f', 'N', "
         "'Shopping%20list')");
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass) VALUES ('c1', 'g1', 'f', 'C')");
    FRef = Make();
    S = FRef.Get();
    AddGroup(*S, "a", "g1").Rights.Write = true;
    G = S->SessionID + "-a";
  }
  // The stored chunks of an attribute, by number.
  std::vector<std::string> Chunks(const std::string& AtrID) {
    return Values("SELECT DataValue FROM GW_ItemAttributeData WHERE DatATR_ID = '" + AtrID + "' ORDER BY DatNumber");
  }
  // The decoded data column of each row of an attribute text.
  static std::vector<std::string> DataOf(const std::string& Text) {
    THeaderIndexList index;
    std::vector<std::string> out;
    for (const std::string& row : ResultRows(Text, index)) out.push_back(GetResultField(row, "DataValue", index));
    return out;
  }

  TGWSessionRef FRef;
  TGWSessionObject* S = nullptr;
  std::string G;
};

TEST_P(GWItemAttributesTest, DataStoredInChunksAndReadBack) {
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // 600 characters encoded
  const struct {
    std::string Data;
    std::vector<size_t> Chunks;
  } cases[] = {
      {"", {0}},
      {std::string(255, 'a'), {255}},
      {std::string(256, 'a'), {255, 1}},
      {std::string(1000, 'a'), {255, 255, 255, 235}},
      {accented, {255, 255, 90}},
      {"a b&c=d%e\r\n", {URLEncode("a b&c=d%e\r\n").size()}},
  };
  for (const auto& c : cases) {
    const std::string id = AddItemAttribute(G, "e1", c.Data, "atrtype=note&AtrParam=p%20q");
    ASSERT_EQ(id.size(), 12u) << GetLastError(S->SessionID);
    std::vector<size_t> sizes;
    for (const std::string& chunk : Chunks(id)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.Chunks) << c.Data.size();
    EXPECT_EQ(GetItemAttributeRows("e1", "ATR_ID = '" + id + "'", true, true), c.Data);
    const std::string text = GetItemAttributes(G, "e1", "ATR_ID = '" + id + "'", false);
    EXPECT_EQ(DataOf(text), std::vector<std::string>{c.Data}) << "one row per attribute";
    THeaderIndexList index;
    const std::vector<std::string> rows = ResultRows(text, index);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(GetResultField(rows[0], "AtrType", index), "note");
    EXPECT_EQ(GetResultField(rows[0], "AtrParam", index), "p q");
  }
  // Without data the rows carry no data column.
  const std::string bare = GetItemAttributes(G, "e1", "", true);
  EXPECT_EQ(LowerCaseAscii(bare.substr(0, bare.find('\r'))), "atr_id&atritm_id&atrtype&atrparam&");
  EXPECT_EQ(DataOf(GetItemAttributes(G, "e1", "", false)).size(), std::size(cases));
}

TEST_P(GWItemAttributesTest, ReplaceAndDelete) {
  const std::string first = AddItemAttribute(G, "e1", "one", "AtrType=note");
  const std::string second = AddItemAttribute(G, "e1", "two", "AtrType=note");
  const std::string cert = AddItemAttribute(G, "e1", "cert", "AtrType=cert");
  const std::string other = AddItemAttribute(G, "c1", "contact", "AtrType=note");
  ASSERT_FALSE(first.empty() || second.empty() || cert.empty() || other.empty());

  // Replacing keeps the id.
  EXPECT_EQ(AddItemAttribute(G, "e1", std::string(300, 'z'), "AtrType=note&AtrID=" + first), first);
  EXPECT_EQ(GetItemAttributeRows("e1", "ATR_ID = '" + first + "'", true, true), std::string(300, 'z'));
  EXPECT_EQ(Values("SELECT ATR_ID FROM GW_ItemAttributes WHERE AtrITM_ID = 'e1'").size(), 3u);
  EXPECT_EQ(Chunks(first).size(), 2u) << "the old chunk went with the old data";

  // An attribute of another item is not touched through this one.
  EXPECT_TRUE(DeleteItemAttribute(*S, "e1", other));
  EXPECT_EQ(Chunks(other).size(), 1u);

  EXPECT_TRUE(RemoveItemAttributes(G, "e1", second, ""));
  EXPECT_EQ(DataOf(GetItemAttributes(G, "e1", "", false)), (std::vector<std::string>{std::string(300, 'z'), "cert"}));
  EXPECT_TRUE(RemoveItemAttributes(G, "e1", "", "note"));
  EXPECT_EQ(DataOf(GetItemAttributes(G, "e1", "", false)), std::vector<std::string>{"cert"});
  EXPECT_EQ(DataOf(GetItemAttributes(G, "e1", "AtrType = 'cert'", false)), std::vector<std::string>{"cert"});
  EXPECT_TRUE(RemoveItemAttributes(G, "e1", "", ""));
  EXPECT_TRUE(DataOf(GetItemAttributes(G, "e1", "", false)).empty());
  EXPECT_TRUE(Values("SELECT DatATR_ID FROM GW_ItemAttributeData WHERE DatATR_ID <> '" + other + "'").empty());
  EXPECT_EQ(DataOf(GetItemAttributes(G, "c1", "", false)), std::vector<std::string>{"contact"});
}

TEST_P(GWItemAttributesTest, RefusalsAndLastError) {
  // No item, an item of another group, a refused condition: LastError 5.
  for (const char* item : {"", "e9", "nosuch"}) {
    S->LastError = 0;
    EXPECT_EQ(GetItemAttributes(G, item, "", false), "") << item;
    EXPECT_EQ(GetLastError(S->SessionID), "5") << item;
    EXPECT_EQ(AddItemAttribute(G, item, "x", "AtrType=note"), "") << item;
    EXPECT_FALSE(RemoveItemAttributes(G, item, "", "")) << item;
  }
  EXPECT_EQ(GetItemAttributes(G, "e1", "AtrType = 'x'; DELETE FROM GW_ItemAttributes", false), "");
  EXPECT_EQ(S->LastError, kItemErrParams);
  EXPECT_EQ(GetItemAttributeRows("e1", "1 = 1 OR (SELECT 1)", false, false), "");

  // Writing needs the write right.
  S->GroupSessions[0].Rights.Write = false;
  EXPECT_EQ(AddItemAttribute(G, "e1", "x", "AtrType=note"), "");
  EXPECT_EQ(GetLastError(G), "3") << "a group session id finds its session";
  EXPECT_FALSE(RemoveItemAttributes(G, "e1", "", ""));

  S->LastError = kItemErrInfo;
  S->LastErrorInfo = "quota";
  EXPECT_EQ(GetLastError(S->SessionID), "15:quota");
  S->LastError = 0;
  EXPECT_EQ(GetLastError(S->SessionID), "0");
  EXPECT_EQ(GetLastError("0123456789abcdef0123456789abcdef"), "");
}

// Each session keeps the error of its own failed statement, however the
// other session's thread fails meanwhile.
TEST_P(GWItemAttributesTest, LastDatabaseErrorPerSession) {
  TGWSessionRef otherRef = Make();
  TGWSessionObject* other = otherRef.Get();
  AddGroup(*other, "b", "g1").Rights.Write = true;
  const std::string otherG = other->SessionID + "-b";
  ExecGWSQL("DROP TABLE GW_ItemAttributeData", nullptr, "");

  const std::string insert = "INSERT INTO GW_ItemAttributeData (DatATR_ID, DatNumber, DataValue) VALUES (?, ?, ?)";
  const std::string select = "ORDER BY ATR_ID, DatNumber";
  const auto ends = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  const auto add = [&] { EXPECT_EQ(AddItemAttribute(G, "e1", "secret", "AtrType=note"), ""); };
  const auto read = [&] { EXPECT_EQ(GetItemAttributes(otherG, "e1", "", false), ""); };

  std::thread(add).join();
  std::thread(read).join();
  for (int round = 0; round < 2; ++round) {
    const std::string mine = GetLastError(S->SessionID);
    const std::string theirs = GetLastError(other->SessionID);
    EXPECT_EQ(mine.rfind(std::string("4:") + kGWErrorPrefix, 0), 0u) << mine;
    EXPECT_TRUE(ends(mine, std::string(kGWErrorSQL) + insert)) << mine;
    EXPECT_EQ(mine.find("secret"), std::string::npos) << "literals masked";
    EXPECT_EQ(theirs.rfind(std::string("4:") + kGWErrorPrefix, 0), 0u) << theirs;
    EXPECT_TRUE(ends(theirs, select)) << theirs;
    // Again with both failing at once.
    std::thread a([&] {
      for (int i = 0; i < 5; ++i) add();
    });
    std::thread b([&] {
      for (int i = 0; i < 5; ++i) read();
    });
    a.join();
    b.join();
  }
  EXPECT_TRUE(Values("SELECT ATR_ID FROM GW_ItemAttributes").empty()) << "the failed adds left no attribute row";
}

TEST_P(GWItemAttributesTest, NotesTagLinksAndSystemFields) {
  EXPECT_EQ(FindNoteID("  Shopping list \t", G), "e1");
  EXPECT_EQ(FindNoteID("Shopping", G), "");
  EXPECT_EQ(FindNoteID("Shopping list", "nosuch-a"), "");
  const std::string longTitle(300, 'x');
  Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnTitle) VALUES ('e2', 'g1', 'f', '" +
       std::string(255, 'x') + "')");
  EXPECT_EQ(FindNoteID(longTitle, G), "e2") << "cut at 255";

  Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e1')");
  Exec("INSERT INTO GW_TagItems (TgiTAG_ID, TgiITM_ID) VALUES ('t1', 'e2')");
  EXPECT_TRUE(DeleteItemTagLinks(*S, "e1"));
  EXPECT_EQ(Values("SELECT TgiITM_ID FROM GW_TagItems"), std::vector<std::string>{"e2"});

  S->OwnerID = "0a0b";
  EXPECT_EQ(BuildSystemFields(*S, 0, "EVN", "Evn", true, 1700000000),
            "EVNGRP_ID=g1&EVNOWN_ID=0a0b&EvnModifiedOWN_ID=0a0b&Evn_EditCounter=0&Evn_Created=1700000000&"
            "Evn_Modified=1700000000");
  EXPECT_EQ(BuildSystemFields(*S, 0, "ITM", "Itm", false, 7),
            "ItmModifiedOWN_ID='0a0b',Itm_EditCounter=Itm_EditCounter+1,Itm_Modified=7");
  TGroupSession& folder = AddGroup(*S, "f", "g1");
  folder.GroupType = gtFolder;
  folder.GroupFolder = "Work/O'Neil & co";
  const std::string insert = BuildSystemFields(*S, 1, "EVN", "Evn", true, 1);
  EXPECT_EQ(insert.substr(insert.find("&EvnFolder=")), "&EvnFolder=" + URLEncode("Work/O'Neil & co"));
  const std::string update = BuildSystemFields(*S, 1, "EVN", "Evn", false, 1);
  EXPECT_EQ(update.substr(update.find(",EvnFolder=")), ",EvnFolder=" + GWSQLLiteral("Work/O'Neil & co"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWItemAttributesTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

TEST(GWItemQueriesTest, GroupDisplayNames) {
  const struct {
    const char* Name;
    const char* Email;
    const char* Shown;
  } cases[] = {
      {"sales;Sales team", "x@example.com", "Sales team"},
      {"sales; ", "x@example.com", "Sales"},
      {"sales;", "x@example.com", "Sales"},
      {"", "support;x@example.com", "Support"},
      {"", "team@example.com", "Team"},
      {";", "", ""},
      {"9lives", "", "9lives"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupDisplayName(c.Name, c.Email), c.Shown) << c.Name << "|" << c.Email;
}

TEST(GWItemQueriesTest, ChunkReaderJoinsRunsOfOneAttribute) {
  TAttributeChunkReader reader;
  for (const auto& [id, chunk] : std::vector<std::pair<std::string, std::string>>{
           {"a", "x%20"}, {"a", "y  "}, {"b", ""}, {"c", "%C3"}, {"c", "%A9"}}) {
    if (reader.StartsRun(id)) reader.BeginRun(id, id + "&");
    reader.AddChunk(chunk);
  }
  EXPECT_EQ(reader.LastData(), "\xC3\xA9");
  TAnsiStringList lines;
  reader.Finish(lines);
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines.Item(0), "a&x%20y&");
  EXPECT_EQ(lines.Item(1), "b&&");
  EXPECT_EQ(lines.Item(2), "c&%C3%A9&");
  EXPECT_EQ(SplitAttributeChunks(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace gs
