// Identifiers, tokens, rights levels and the SQL builders; the built INSERT
// and UPDATE texts run on SQLite and the real servers and read back equal.
#include "groupware/records/CalendarCoreSQL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/ItemTableFixture.h"
#include "platform/DateTimeCore.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

// Empty text passes too, so the callers check the length as well.
bool IsLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes perThread values on each of threads threads at once.
std::vector<std::string> MadeOnThreads(std::string (*make)(), int threads, int perThread) {
  // Each thread writes only to its own list, and the outer vector never grows while they run, so
  // no lock is needed. The lists are joined only after all threads have ended.
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      made[t].reserve(perThread);
      for (int i = 0; i < perThread; ++i) made[t].push_back(make());
    });
  for (std::thread& w : workers) w.join();
  std::vector<std::string> all;
  for (auto& part : made) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The text has 12 digits in both forms. A rest up to 0xFF gives "00", eight digits of time and two
// of rest; from 0x100 on it is the time and four digits of rest.
TEST(GroupwareIDTest, TextFormsOfTheTimeAndRest) {
  struct TCase {
    uint32_t Time, Rest;
    const char* Text;
  } cases[] = {
      {0x5A8F6C21, 5, "005a8f6c2105"},      {0x5A8F6C21, 0xFF, "005a8f6c21ff"},
      {0x5A8F6C21, 0x100, "5a8f6c210100"},  {0x5A8F6C21, 0xABCD, "5a8f6c21abcd"},
      {0x5A8F6C21, 0x1ABCD, "5a8f6c21abcd"},  // only 16 bits of the rest
  };
  for (const TCase& c : cases) EXPECT_EQ(GroupwareIDText(c.Time, c.Rest), c.Text);
}

TEST(GroupwareIDTest, NewIdsStartWithTheTimeAndNeverRepeat) {
  // Ids made by earlier tests may have pushed the time field ahead of the clock, which would break
  // the upper bound below.
  ResetGroupwareIDs();
  const uint32_t before = static_cast<uint32_t>(DateTimeToFileDate(NowLocal()));
  const std::string id = NewGroupwareID();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  // The first eight digits are the time only in the form with a four-digit rest. An id in the
  // short form would start with "00" and fall below the lower bound.
  const uint32_t stamped = static_cast<uint32_t>(std::stoul(id.substr(0, 8), nullptr, 16));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, static_cast<uint32_t>(DateTimeToFileDate(NowLocal())));

  // Far more than one two-second step holds: the time field runs ahead.
  const std::vector<std::string> ids = MadeOnThreads(NewGroupwareID, 8, 12500);
  // 8 threads make 12500 ids each, 100000 in all, while 16 bits of rest allow at most 65536 for
  // one time value. Distinct ids therefore need more than one time value.
  std::unordered_set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const std::string& made : ids) ASSERT_TRUE(made.size() == 12 && IsLowerHex(made)) << made;
}

TEST(UniqueTokenTest, ThirtyTwoLowerHexAndDistinct) {
  // The same load as for the ids, 100000 values from 8 threads, so tokens made at the same moment
  // must differ too.
  const std::vector<std::string> tokens = MadeOnThreads(NewUniqueToken, 8, 12500);
  std::unordered_set<std::string> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), tokens.size());
  for (const std::string& token : tokens) ASSERT_TRUE(token.size() == 32 && IsLowerHex(token)) << token;
}

TEST(GroupRightsTest, LevelsExplicitValuesAndTheOwnerBit) {
  // With the top bit clear only the low 8 bits choose the level: 256 acts as 0, 258 as 2 and
  // 0x7FFFFF01 as 1. An unknown level such as 7 grants nothing. With the top bit set the number is
  // itself the rights value, except that the lowest bit, the owner's, is cleared: 0x80000041 gives
  // 0x80000040.
  struct TCase {
    uint32_t Level;
    uint32_t Value;
  } cases[] = {
      {0, 0x80000060}, {1, 0x8000007A}, {2, 0x800001FE}, {3, 0x80000062}, {4, 0x80000072},
      {7, 0x80000000}, {256, 0x80000060}, {258, 0x800001FE}, {0x7FFFFF01, 0x8000007A},
      {0x80000041, 0x80000040}, {0xFFFFFFFF, 0xFFFFFFFE}, {0x80000000, 0x80000000},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RightsValueForLevel(static_cast<int32_t>(c.Level)), c.Value) << std::hex << c.Level;
    TGroupRights rights;
    SetGroupRightsLevel(rights, static_cast<int32_t>(c.Level), false);
    EXPECT_EQ(rights.Value, c.Value);
    EXPECT_FALSE(rights.Owner);
  }

  TGroupRights rights;
  // Level 2 is 0x800001FE, and the owner argument adds bit 0. Bits 0 to 8 are then all set, one
  // for each of the nine flags.
  SetGroupRightsLevel(rights, 2, true);
  EXPECT_EQ(rights.Value, 0x800001FFu);
  for (bool flag : {rights.Owner, rights.Write, rights.Delete, rights.Modify, rights.FolderLookup, rights.FolderRead,
                    rights.FolderWrite, rights.FolderDelete, rights.Admin})
    EXPECT_TRUE(flag);

  // Admin is bit 2 and Delete bit 3, against the flags' order.
  SetGroupRightsLevel(rights, static_cast<int32_t>(0x80000004u), false);
  EXPECT_TRUE(rights.Admin);
  EXPECT_FALSE(rights.Delete);
  // Bits 0 and 6 stand for Owner and FolderRead. The same object had Admin set by the call before,
  // so the checks also show that old flags are cleared.
  SetGroupRightsLevel(rights, static_cast<int32_t>(0x80000041u), true);
  EXPECT_EQ(rights.Value, 0x80000041u);
  EXPECT_TRUE(rights.FolderRead && rights.Owner);
  EXPECT_FALSE(rights.Write || rights.FolderLookup || rights.Admin);

  SetGroupRightsLevel(rights, 7, false);
  EXPECT_EQ(rights.Value, 0x80000000u);
  EXPECT_FALSE(rights.Owner || rights.Write || rights.Delete || rights.Modify || rights.FolderLookup ||
               rights.FolderRead || rights.FolderWrite || rights.FolderDelete || rights.Admin);
  // Cleared rights keep the top bit. A plain 0 would be read as level 0, which grants 0x60.
  ClearGroupRights(rights);
  EXPECT_EQ(rights.Value, 0x80000000u);
}

TEST(SQLTextTest, SetClausesConditionsAndMissingColumns) {
  // The new assignment goes directly after the first "set", ahead of those already there. Keywords
  // match in either case and with extra blanks, and the " set " inside the quoted text is left
  // alone. A text that does not begin with the whole word "update", or has no "set", comes back
  // unchanged.
  EXPECT_EQ(AddUpdateSetClause("update T set a=1", "x=2"), "update T set x=2,a=1");
  EXPECT_EQ(AddUpdateSetClause("  UPDATE  T  SET a=1 Where b=' set '", "x=2"), "  UPDATE  T  SET x=2,a=1 Where b=' set '");
  EXPECT_EQ(AddUpdateSetClause("select a from T set", "x=2"), "select a from T set");
  EXPECT_EQ(AddUpdateSetClause("updated T set a=1", "x=2"), "updated T set a=1");
  EXPECT_EQ(AddUpdateSetClause("update T", "x=2"), "update T");

  EXPECT_EQ(SQLAndCondition("", false), "");
  EXPECT_EQ(SQLAndCondition("", true), "");
  // And binds tighter than Or, so without the parentheses the "b=2" part would stand apart from
  // the conditions before it. Passing true leaves them out, which suits a single condition.
  EXPECT_EQ(SQLAndCondition("a=1 Or b=2", false), "And (a=1 Or b=2)");
  EXPECT_EQ(SQLAndCondition("a=1", true), "And a=1");

  // Missing lists the required columns that the select lacks, each led by a comma so that the text
  // can fill the "%s" after the last column. Names are compared without regard to case, and a "%s"
  // directly behind a name is not part of it.
  struct TCase {
    const char* Required;
    const char* Select;
    const char* Missing;
  } cases[] = {
      {"EvnColor, EVN_ID", "SELECT EVN_ID, EvnTitle FROM GW_Events", ", EvnColor"},
      {"", "SELECT a FROM t", ""},
      {"a,B, c", "select A,b,C from t", ""},
      {"Title", "SELECT Id%s FROM t", ", Title"},
      {"x", "SELECT a,\n  x\nFROM t", ""},  // the line-broken form of FROM
      {"x,y", "SELECT a, x%s FROM t", ", y"},
      {"a", "SELECT a", ", a"},  // no FROM: nothing counts as selected
  };
  for (const TCase& c : cases) EXPECT_EQ(AppendMissingColumns(c.Required, c.Select), c.Missing) << c.Select;
}

class ItemSQLTest : public ::testing::Test, public test::ItemTableFixture {
protected:
  // The tests on this fixture compare the built text and execute none of it.
  void SetUp() override { UseItemTables(""); }
};

TEST_F(ItemSQLTest, InsertsFillTheCallersIdOrUseTheForcedOne) {
  // An empty id asks for an insert, and the new id is handed back through the same variable. The
  // columns come in the order fields, extra string, key; "Nope" is dropped because the table has
  // no such column.
  std::string sql, id;
  const std::string built =
      BuildItemSQL(sql, "EvnTitle=Team%20meeting&EvnCount=3&Nope=1&", id, "gw_items", "ITM_ID", "GRP_ID=g1", false, "");
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(built, sql);
  EXPECT_EQ(sql, "Insert Into gw_items (EvnTitle,EvnCount,GRP_ID,ITM_ID) VALUES ('Team meeting',3,'g1','" + id + "')");

  // The force flag makes an insert out of a call that has an id. The quote is doubled only in the
  // statement, the caller's id stays as it was, and the extra condition does not appear in an
  // insert.
  id = "given'id";
  BuildItemSQL(sql, "EvnTitle=x", id, "gw_items", "ITM_ID", "", true, " And 1=1");
  EXPECT_EQ(id, "given'id");
  EXPECT_EQ(sql, "Insert Into gw_items (EvnTitle,ITM_ID) VALUES ('x','given''id')");

  // No columns left: the statement ends after the table and a blank.
  id.clear();
  // Without a key column no id is made either.
  BuildItemSQL(sql, "Nope=1", id, "gw_items", "", "", false, "");
  EXPECT_EQ(sql, "Insert Into gw_items ");
  EXPECT_TRUE(id.empty());
}

TEST_F(ItemSQLTest, UpdatesTakeKeyColumnsOnlyFromTheExtraString) {
  // A filled id without the force flag means an update. GRP_ID from the field list is refused, so
  // such input cannot move an item to another group; only the extra string may set it, as the next
  // call does. "x" is no number, so EvnCount becomes null.
  std::string sql, id = "it'em";
  BuildItemSQL(sql, "EvnTitle=a%27b&GRP_ID=evil&EvnCount=x", id, "gw_items", "ITM_ID", "", false, " And GRP_ID='g'");
  EXPECT_EQ(sql, "Update gw_items Set EvnTitle='a''b',EvnCount=null Where ITM_ID = 'it''em' And GRP_ID='g'");
  BuildItemSQL(sql, "EvnTitle=t", id, "gw_items", "ITM_ID", "GRP_ID=g2&", false, "");
  EXPECT_EQ(sql, "Update gw_items Set EvnTitle='t',GRP_ID='g2' Where ITM_ID = 'it''em'");
  // Only unknown (or refused) columns: nothing to update.
  EXPECT_EQ(BuildItemSQL(sql, "Nope=1&GRP_ID=2&Evn Title=3", id, "gw_items", "ITM_ID", "Other=1", false, ""), "");
  // The variable still held the previous update, so this shows that it is emptied and not merely
  // left alone.
  EXPECT_EQ(sql, "");
  EXPECT_EQ(id, "it'em");
}

TEST_F(ItemSQLTest, ClausesOfParameterLists) {
  TDBParamList list;
  EXPECT_EQ(BuildSetClause(list), "");
  EXPECT_EQ(BuildInsertClause(list), "");
  // Trailing blanks of a string are cut, numbers go in without quotes, and a date is quoted like a
  // string.
  list.push_back({"EvnTitle", "trail  ", ftString});
  list.push_back({"EvnCount", "-4", ftNumber});
  list.push_back({"DatWhen", "2026-01-02 03:04:05", ftDateTime});
  EXPECT_EQ(BuildSetClause(list), "EvnTitle='trail',EvnCount=-4,DatWhen='2026-01-02 03:04:05'");
  EXPECT_EQ(BuildInsertClause(list), "(EvnTitle,EvnCount,DatWhen) VALUES ('trail',-4,'2026-01-02 03:04:05')");
}

// ---- on the databases ----------------------------------------------------------------------------

class ItemSQLKindTest : public ::testing::TestWithParam<TDBKindSetup>, public test::ItemTableFixture {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    UseItemTables(GetParam().ConnectionText(tmp, "items"));
    // A database server keeps its tables between runs. Rows left over would upset the count of
    // null values below, so each test starts with a new table.
    ExecGWSQL("DROP TABLE IF EXISTS gw_items", nullptr, "");
    ASSERT_TRUE(ExecGWSQL(test::kItemTableDDL, nullptr, "")) << GetGWLastDBError();
  }
  // The id is escaped by the rules of the connected database, since the tests use ids with quotes
  // and backslashes. A missing row gives "<no row>", which cannot be mistaken for an empty column.
  std::string Row(const std::string& id, const std::string& column) {
    std::string text = GWQueryToText("SELECT ITM_ID, GRP_ID, EvnTitle, Color, EvnCount FROM gw_items WHERE ITM_ID = '" +
                                     EscapeSQLString(id, GWDBDetails(), false) + "'");
    THeaderIndexList index;
    if (!ParseResultHeader(text, index, false) || text.empty()) return "<no row>";
    return GetResultField(text, column, index);
  }
};

TEST_P(ItemSQLKindTest, BuiltStatementsWriteWhatTheyWereGiven) {
  EXPECT_EQ(GWDBDetails().MagicQuotes, GetParam().Kind == dbtMySQL);
  // The title mixes quotes, backslashes, a format mark, a statement end, a comment start and UTF-8
  // bytes; each must come back as plain data.
  const std::string title = "It's a \\back\\slash\\ and ''two'' quotes \\' \\\\' %s; -- \xC3\xA9";
  // Where a backslash escapes the next character, a lone one left as it is would swallow the
  // closing quote.
  const std::string color = "\\";
  std::string fields;
  AppendEncodedParam(fields, "EvnTitle", title);
  AppendEncodedParam(fields, "Color", color);
  AppendEncodedParam(fields, "EvnCount", "-17");
  std::string sql, id;
  // "%5C" is an encoded backslash, so the extra string is decoded and escaped like the fields: the
  // column reads back as g\1.
  ASSERT_TRUE(ExecGWSQL(BuildItemSQL(sql, fields, id, "gw_items", "ITM_ID", "GRP_ID=g%5C1", false, ""), nullptr, ""))
      << GetGWLastDBError() << "\n" << sql;
  EXPECT_EQ(Row(id, "EvnTitle"), title);
  EXPECT_EQ(Row(id, "Color"), color);
  EXPECT_EQ(Row(id, "EvnCount"), "-17");
  EXPECT_EQ(Row(id, "GRP_ID"), "g\\1");

  // An id with a quote and a back slash, updated in place.
  std::string odd = "o'dd\\id";
  ASSERT_TRUE(ExecGWSQL(BuildItemSQL(sql, "EvnTitle=first", odd, "gw_items", "ITM_ID", "", true, ""), nullptr, ""))
      << GetGWLastDBError();
  std::string updated;
  AppendEncodedParam(updated, "EvnTitle", title + " again");
  AppendEncodedParam(updated, "EvnCount", "x");
  // The same id without the force flag now updates the row just inserted; its quote and backslash
  // must match in the Where part too.
  ASSERT_TRUE(ExecGWSQL(BuildItemSQL(sql, updated, odd, "gw_items", "ITM_ID", "", false, ""), nullptr, ""))
      << GetGWLastDBError() << "\n" << sql;
  EXPECT_EQ(Row(odd, "EvnTitle"), title + " again");
  // Not a number: null. (Drivers read a null number differently, so it is counted.)
  EXPECT_EQ(GWQueryToText("SELECT COUNT(*) AS n FROM gw_items WHERE EvnCount IS NULL"), "n&\r\n1&\r\n");
  EXPECT_EQ(Row(id, "EvnTitle"), title);  // the other row untouched

  // A second insert under a key already taken fails as a write.
  EXPECT_FALSE(ExecGWSQL(BuildItemSQL(sql, "EvnTitle=dup", odd, "gw_items", "ITM_ID", "", true, ""), nullptr, ""));
  // The refused insert must not replace the row: the title is still the updated one, not "dup".
  EXPECT_EQ(Row(odd, "EvnTitle"), title + " again");
}

// The same tests run once for each database kind, with the kind's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Kinds, ItemSQLKindTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
