// With the whole unit table started, the configuration's account conditions
// are evaluated by mail flow's expression engine, not by a stand-in.
#include <gtest/gtest.h>

#include <string>

#include "config/AccountCondition.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"

namespace gs {
namespace {

TUserSetting Account(TAliasAttribute kind, const std::string& alias) {
  TUserSetting a;
  a.Set(TUserSetting::Attribute, kind);
  a.Set(TUserSetting::Alias, alias);
  return a;
}

TEST(AccountConditionEngine, ConditionsGoThroughTheExpressionEngine) {
  const TUserSetting john = Account(aaUser, "john"), sales = Account(aaMailingList, "sales");
  struct TCase {
    const char* Condition;
    const TUserSetting& Account;
    bool Result;
  } const cases[] = {
      {"U_Type = 0", john, true},
      {"U_Type = 0", sales, false},
      {"(u_type = 0) and (u_alias like 'jo%')", john, true},
      {"(u_type = 0) and (u_alias like 'jo%')", sales, false},
      {"(u_type = 1) or (u_alias like 'jo%')", sales, true},
      {"u_alias = 'john'", john, true},
      {"not (u_alias = 'john')", john, false},
      // Two-character comparisons reach the engine whole (aaMailingList is 1).
      {"u_type <= 0", john, true},
      {"u_type<=0", sales, false},
      {"u_type >= 1", sales, true},
      {"(u_type >= 1) or (u_alias like 'jo%')", john, true},
      // An unknown identifier, and a text the engine refuses, hold for nobody.
      {"u_nosuch = 1", john, false},
      {"u_type = ", john, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(EvaluateAccountCondition(c.Condition, c.Account), c.Result) << c.Condition;
  // Only the real engine knows integer division.
  EXPECT_EQ(ConfigMailFlow().EvaluateExpression("7 DIV 2"), 3);
}

}  // namespace
}  // namespace gs
