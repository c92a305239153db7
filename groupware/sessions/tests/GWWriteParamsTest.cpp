/*
 * Checks how option strings sent with a write are read, and how field lists become typed
 * parameters and then SQL. The option tests are plain string work and need no database. The field
 * list tests run once per database kind: one compares parsed lists with a table, the other
 * executes the built statements and reads the columns back. Within that last test the order
 * counts, since the update works on the row and the id that the insert left behind.
 */
#include "groupware/sessions/GWWriteParams.h"

#include <gtest/gtest.h>

#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

// The second argument holds the caller's own options and the last one tells whether the session is
// a super session. Keys that switch checks off are taken from the first argument when that flag is
// set, but from the second regardless of it.
TEST(GWWriteOptionsTest, KeysValuesAndWhoMaySkipChecks) {
  const TGWWriteOptions o =
      ReadWriteOptions(";noeditcounter;NOTIF=a%20b;x;NOW=1700000000;COPYRENAMETO=new%20name;ForceReplace", "", false);
  EXPECT_TRUE(o.NoEditCounter) << "keys are found in any case";
  EXPECT_TRUE(o.ForceReplace);
  EXPECT_EQ(o.Notif, "a%20b") << "taken as written, up to the next \";\"";
  EXPECT_EQ(o.CopyRenameTo, "new name");
  EXPECT_EQ(o.Now, 1700000000);
  EXPECT_FALSE(o.NoRecovery || o.ItemList || o.Expand || o.NoGAL);

  // Text past 255 characters is not seen.
  EXPECT_FALSE(ReadWriteOptions(std::string(255, 'x') + ";NORECOVERY", "", false).NoRecovery);
  // 243 characters plus the 11 of ";NORECOVERY" make 254, so the key still ends inside the limit.
  // In the line above, its semicolon is already character 256.
  EXPECT_TRUE(ReadWriteOptions(std::string(243, 'x') + ";NORECOVERY", "", false).NoRecovery);

  // Check-skipping keys sent by a client count only for a super session.
  const std::string sent = ";XPARAMS=" + URLEncode("EVN_ID=" + URLEncode("x") + "&EvnOWN_ID=o") +
                           ";IGNORERIGHTS;READRIGHTISENOUGH;ALLOWDUPLICITY";
  const TGWWriteOptions client = ReadWriteOptions(sent, "", false);
  EXPECT_TRUE(client.XParams.empty());
  EXPECT_FALSE(client.IgnoreRights || client.ReadRightIsEnough || client.AllowDuplicity);
  const TGWWriteOptions super = ReadWriteOptions(sent, "", true);
  EXPECT_EQ(super.XParams, "EVN_ID=x&EvnOWN_ID=o") << "decoded once";
  EXPECT_TRUE(super.IgnoreRights && super.ReadRightIsEnough && super.AllowDuplicity);
  // Both arguments carry XPARAMS and IGNORERIGHTS here. The own value wins for XPARAMS, and
  // ALLOWDUPLICITY, which stands in the sent text alone, stays off.
  const TGWWriteOptions own = ReadWriteOptions(sent, ";XPARAMS=EvnFlags%3D1;IGNORERIGHTS", false);
  EXPECT_EQ(own.XParams, "EvnFlags=1") << "the caller's own argument";
  EXPECT_TRUE(own.IgnoreRights);
  EXPECT_FALSE(own.AllowDuplicity);
}

TEST(GWWriteOptionsTest, RequestOptions) {
  // The last two names differ in case alone, so a lookup that ignored case would stop at "a"
  // instead of "b". The lockinfo value mixes "+" and "%20" to show that both decode to a space.
  const std::string options = "USE_TZID=1&revision_extended=1&lockinfo=in+use%20now&expevnid=a&expEvnID=b";
  EXPECT_EQ(RequestOption(options, "use_tzid"), "1");
  EXPECT_EQ(RequestOption(options, kLockInfoOption), "in use now");
  EXPECT_EQ(RequestOption(options, kExceptionEventIDOption, true), "b") << "exact case";
  EXPECT_EQ(RequestOption(options, kTZExpDateOption), "");
}

// Field lists against the shipped definitions, and the statements built
// from them run on each database kind.
class GWFieldListTest : public test::TSessionDBFixture {};

// A piece without "=" is dropped, and a value ends at a second "=". Column names match in any case
// but keep the spelling they came with. Names with an underscore pass when the flag is set.
// Numbers lose leading zeros, so "-007" becomes "-7", while letters in a number column survive
// parsing and become null later, when the statement is built.
TEST_P(GWFieldListTest, ParsingTable) {
  const std::string longName = "Evn" + std::string(300, 'x');
  struct Case {
    std::string List;
    bool Underscore;
    std::string Expected;  // name:type=value; ...
  } cases[] = {
      {"EvnTitle=a%26b&EvnLocation=x+y&", false, "EvnTitle:s=a&b;EvnLocation:s=x y;"},
      {"EvnTitle=%u010Dx&junk&&EvnLocation", false, "EvnTitle:s=\xC4\x8Dx;"},
      {"  EvnTitle  =  padded  ", false, "EvnTitle:s=padded;"},
      {"EvnTitle=a=b", false, "EvnTitle:s=a;"},
      {"EVN_ID=x&EvnTitle=t", false, "EvnTitle:s=t;"},
      {"EVN_ID=x&EvnTitle=t", true, "EVN_ID:s=x;EvnTitle:s=t;"},
      {"EvnStartDate=-007&EvnEndDate=abc&EvnFlags=12", false,
       "EvnStartDate:n=-7;EvnEndDate:n=abc;EvnFlags:n=12;"},
      {"NoSuchColumn=1&evntitle=lower", false, "evntitle:s=lower;"},
      {longName + "=v", false, ""},
      {" ", false, ""},
  };
  // The result is flattened to one string, so the order of the fields and their types are compared
  // along with the values.
  for (const Case& c : cases) {
    TDBParamList list;
    ParseParamString(c.List, list, true, c.Underscore, false);
    std::string got;
    for (const TDBParam& p : list)
      got += p.Field + ":" + (p.FieldType == ftNumber ? "n" : "s") + "=" + p.Value + ";";
    EXPECT_EQ(got, c.Expected) << c.List;
  }
}

TEST_P(GWFieldListTest, StatementsRunOnTheServer) {
  std::string sql;
  std::string id;
  // An empty id asks for an insert and receives the new id. The title ends in a backslash after
  // decoding, which on a server that treats it as an escape would swallow the closing quote if it
  // were written raw.
  BuildItemSQL(sql, "EvnTitle=O%27Brien%20%5C&EvnStartDate=-0042&EVN_ID=forged&EvnFolder=f", id, "GW_Events", "EVN_ID",
               "EvnGrp_ID=g1", false, "");
  ASSERT_EQ(id.size(), 12u) << "a new id";
  Exec(sql);
  EXPECT_EQ(Values("SELECT EvnTitle FROM GW_Events WHERE EVN_ID = '" + id + "'"),
            (std::vector<std::string>{"O'Brien \\"}));
  // There is no WHERE clause, so the single expected value also shows that the table holds just
  // this row.
  EXPECT_EQ(Values("SELECT EvnStartDate FROM GW_Events"), (std::vector<std::string>{"-42"}));
  EXPECT_TRUE(Values("SELECT EVN_ID FROM GW_Events WHERE EVN_ID = 'forged'").empty());

  // An update with a lock test in the suffix and the stamp put first.
  std::string update;
  std::string same = id;
  // A filled id makes this an update. The suffix joins the WHERE clause and tests the stored
  // EvnFlags, which the insert left null, so the row matches although the same statement sets the
  // column to 3.
  BuildItemSQL(update, "EvnTitle=new&EvnEndDate=zz", same, "GW_Events", "EVN_ID", "EvnFlags=3", false,
               " AND EvnFlags IS NULL");
  update = AddUpdateSetClause(update, "EvnModified = 99");
  ASSERT_EQ(update.rfind("Update GW_Events Set EvnModified = 99,", 0), 0u) << update;
  Exec(update);
  EXPECT_EQ(Values("SELECT EvnTitle FROM GW_Events"), (std::vector<std::string>{"new"}));
  EXPECT_EQ(Values("SELECT EvnModified FROM GW_Events"), (std::vector<std::string>{"99"}));
  EXPECT_EQ(Values("SELECT EvnFlags FROM GW_Events"), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(Values("SELECT EvnEndDate FROM GW_Events WHERE EvnEndDate IS NOT NULL").empty()) << "letters: null";

  // Only unknown or refused names: nothing to write.
  std::string nothing;
  // The result is an empty string rather than an update with an empty Set list, so a caller can
  // test for it before executing.
  BuildItemSQL(nothing, "Bogus=1&EVN_ID=x", same, "GW_Events", "EVN_ID", "", false, "");
  EXPECT_EQ(nothing, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWFieldListTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
