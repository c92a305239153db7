#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/APIVariables.h"
#include "config/AccountCondition.h"
#include "config/tests/ConditionEngineStandIn.h"
#include "db/AccountRecords.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TUserSetting Account(TAliasAttribute kind, const std::string& alias, bool maxBox = false) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Alias, alias);
  a.Set(TUserSetting::Name, "O'Brien;Sales");
  if (kind == aaUser) a.Set(UserFields::MaxBox, maxBox);
  return a;
}

class AccountCondition : public ::testing::Test {
protected:
  void SetUp() override { FSaved = SetConfigMailFlow(&Engine); }
  void TearDown() override { SetConfigMailFlow(FSaved); }

  test::TConditionEngineStandIn Engine;

private:
  IConfigMailFlow* FSaved = nullptr;
};

// What the expression engine receives: every property name replaced by the
// account's value, every LIKE by its outcome.
TEST_F(AccountCondition, RewrittenText) {
  const TUserSetting john = Account(aaUser, "John;jd", true);
  struct TCase {
    const char* Condition;
    const char* Text;
  } const cases[] = {
      {"U_Type = 0", "0  =  0 "},
      {"u_type=0 and U_MAXBOX =1", "0 = 0 and 1  = 1 "},
      // "<=" and ">=" reach the engine whole, and end the name before them.
      {"(u_type <= 0)", " ( 0  <=  0 )  "},
      {"u_type<=0", "0 <= 0 "},
      {"u_type>=1", "0 >= 1 "},
      {"u_alias = 'john;jd'", "'john;jd'  =  'john;jd' "},
      {"u_name = 'o''brien'", "'o''brien'  =  'o''brien' "},
      {"u_alias like 'jo%'", "true "},
      {"u_alias LIKE 'JO%' and u_type = 0", "true and 0  =  0 "},
      {"u_alias not like 'jo%'", "false "},
      {"u_alias like 'ja%'", "false "},
      {"u_alias not like 'ja%'", "true "},
      {"u_alias like 'j_hn;jd'", "true "},
      // Two spaces: no LIKE test, the word reaches the engine.
      {"u_alias  like 'jo%'", "'john;jd'  like 'jo%' "},
      // A LIKE without a closing quote is left as it is.
      {"u_alias like 'jo%", "u_alias like 'jo% "},
      // Words with "_" that name no property, and other words, pass through.
      {"u_nosuch = 1 or x_y", "u_nosuch  =  1 or x_y "},
      {"1 = 1", "1  =  1 "},
      // A value that cannot be read: nothing for a number, '' for a text.
      {"u_gw_dailyagenda = 1", "  =  1 "},
      {"u_rulescontentxml = ''", "''  =  '' "},
      // Passwords are not read by a filter.
      {"u_password like 'a%'", "false "},
  };
  for (const TCase& c : cases) EXPECT_EQ(RewriteAccountCondition(c.Condition, john), c.Text) << c.Condition;
}

TEST_F(AccountCondition, LikeMasks) {
  struct TCase {
    const char* Alias;
    const char* Condition;
    bool Result;
  } const cases[] = {
      {"John", "u_alias like 'jo%'", true},   {"JOANNA", "u_alias like 'jo%'", true},
      {"bob", "u_alias like 'jo%'", false},   {"bob", "u_alias not like 'jo%'", true},
      {"john", "u_alias like 'j_hn'", true},  {"jahn", "u_alias like 'j_hn'", true},
      {"jhn", "u_alias like 'j_hn'", false},  {"john", "u_alias like 'john'", true},
      // A quote in the value is compared doubled: the mask must allow for two characters.
      {"o'brien", "u_alias like 'o__brien'", true},
      {"o'brien", "u_alias like 'o_brien'", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(EvaluateAccountCondition(c.Condition, Account(aaUser, c.Alias)), c.Result)
        << c.Alias << " " << c.Condition;
}

TEST_F(AccountCondition, ResultOfTheEngine) {
  const TUserSetting user = Account(aaUser, "john", true), list = Account(aaMailingList, "sales");
  EXPECT_TRUE(EvaluateAccountCondition("", user));
  EXPECT_EQ(Engine.Calls, 0) << "an empty condition looks at nothing";
  EXPECT_TRUE(EvaluateAccountCondition("U_Type = 0", user));
  EXPECT_FALSE(EvaluateAccountCondition("U_Type = 0", list));
  EXPECT_TRUE(EvaluateAccountCondition("u_type = 0 and u_maxbox = 1", user));
  EXPECT_FALSE(EvaluateAccountCondition("u_type = 0 and u_maxbox = 0", user));
  EXPECT_TRUE(EvaluateAccountCondition("u_type = 1 or (u_alias like 's%')", list));
  // Whatever the engine refuses is False: unknown words, LIKE it is handed,
  // a comparison left without a value.
  for (const char* refused : {"u_nosuch = 1", "u_alias  like 'jo%'", "u_gw_dailyagenda = 1", "u_type ="})
    EXPECT_FALSE(EvaluateAccountCondition(refused, user)) << refused;
  // Without an engine no condition holds.
  SetConfigMailFlow(nullptr);
  EXPECT_FALSE(EvaluateAccountCondition("U_Type = 0", user));
  SetConfigMailFlow(&Engine);
}

// A constant source file that numbers u_type otherwise (as an older source
// did) changes nothing: the filter takes the property table's id.
TEST_F(AccountCondition, SameMeaningWithOrWithoutASourceFile) {
  const TUserSetting user = Account(aaUser, "john");
  const std::string saved = InstallPath();
  test::TempDir install;
  SetInstallPath(install.Path() + "/");
  UnloadAPIVariables();
  EXPECT_TRUE(EvaluateAccountCondition("U_Type = 0", user));
  std::ofstream(install / "apiconst.pas") << "U_Type = 0; // Int older number\nU_MaxBox = 39; // Bool\n";
  UnloadAPIVariables();
  int32_t command = -5;
  bool isString = true;
  ASSERT_EQ(GetAPIVariable("u_type", command, isString), 0);
  EXPECT_EQ(command, 0);
  EXPECT_EQ(RewriteAccountCondition("U_Type = 0", user), "0  =  0 ");
  EXPECT_TRUE(EvaluateAccountCondition("U_Type = 0", user));
  UnloadAPIVariables();
  SetInstallPath(saved);
}

}  // namespace
}  // namespace gs
