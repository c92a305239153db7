/*
 * Checks the account filter from both ends: how a condition string is parsed into terms, and how
 * it is evaluated against account records. Parsing accepts comparisons joined by AND on a fixed
 * set of columns, and returns column, operator and value separately, so quoted text never becomes
 * syntax. Evaluation takes the same condition strings and must give the answer the account's
 * database row would give. Both tests are tables of conditions, and the failing condition is
 * printed with each mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/AccountUnit.h"

namespace gs {
namespace {

// Flattens a parse result into one comparable string. An empty condition parses to no terms and
// gives an empty string, which stays distinct from "refused", the result of a failed parse.
std::string Terms(const std::string& condition) {
  std::vector<TAccountFilterTerm> terms;
  if (!ParseAccountFilter(condition, terms)) return "refused";
  std::string out;
  for (const TAccountFilterTerm& t : terms) out += (out.empty() ? "" : " & ") + t.Column + " " + t.Operator + " [" + t.Value + "]";
  return out;
}

// Accepted terms come back normalised: column names in their listed spelling, != as <>, and
// doubled quotes reduced to one. Numeric columns take only decimal integers that fit, so 'a', 0x1
// and a 20-digit number are refused.
TEST(AccountFilterTest, ConditionsBecomeWhitelistedTermsWithBoundValues) {
  const struct {
    const char* Condition;
    const char* Terms;
  } kCases[] = {
      {"", ""},
      {"   ", ""},
      {"U_Type = 0", "U_Type = [0]"},
      {"u_type=0", "U_Type = [0]"},
      {"U_TYPE =0 and u_admin <> 1", "U_Type = [0] & U_Admin <> [1]"},
      {"U_DomainAdmin != 2", "U_DomainAdmin <> [2]"},
      {"U_AccountDisabled >= -1 AND U_AuthMode<=8", "U_AccountDisabled >= [-1] & U_AuthMode <= [8]"},
      {"U_Type = '7'", "U_Type = [7]"},
      {"u_alias like 'jo%'", "U_Alias LIKE [jo%]"},
      {"U_Name = 'O''Brien; the boss'", "U_Name = [O'Brien; the boss]"},
      {"U_Mailbox > 'm' AND U_Mailbox < 'n'", "U_Mailbox > [m] & U_Mailbox < [n]"},
      // Refused: unknown names and columns outside the list, other syntax.
      {"U_Password = 'x'", "refused"},
      {"U_Type = 0 OR 1 = 1", "refused"},
      {"U_Type = 0; DROP TABLE Users", "refused"},
      {"(U_Type = 0)", "refused"},
      {"U_Type = 0 AND", "refused"},
      {"U_Type 0", "refused"},
      {"U_Type =", "refused"},
      {"U_Type = 0 U_Admin = 1", "refused"},
      {"U_Type = 'a'", "refused"},
      {"U_Type = 0x1", "refused"},
      {"U_Type = 99999999999999999999", "refused"},
      {"U_Type LIKE '0'", "refused"},
      {"U_Alias LIKE jo", "refused"},
      {"U_Name = 'open", "refused"},
      {"U_Alias NOT LIKE 'a%'", "refused"},
      {"U_Type == 0", "refused"},
      {"U_Type = 0 -- x", "refused"},
      {"1 = 1", "refused"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Terms(c.Condition), c.Terms) << c.Condition;
  EXPECT_EQ(Terms("U_Name = '" + std::string(250, 'x') + "'"), "refused");
  // One term plus 16 more makes 17, which is over what a condition may hold.
  std::string many = "U_Type = 0";
  for (int i = 0; i < 16; ++i) many += " AND U_Type = 0";
  EXPECT_EQ(Terms(many), "refused");
}

// Text comparison ignores letter case and sees the whole stored alias, so 'j_hn' misses
// "John;jo.smith" while 'j_hn;%' matches it. A condition that cannot be parsed matches no record,
// as the OR row shows.
TEST(AccountFilterTest, RecordsAreComparedAsTheirRowsWouldBe) {
  TUserSetting user;
  user.Set(TUserSetting::Alias, "John;jo.smith");
  user.Set(TUserSetting::Name, "John Smith;sales");
  user.Set(UserFields::MailBox, "john");
  user.Set(UserFields::DomainAdminType, 2);
  user.Set(UserFields::Admin, true);
  TUserSetting group;
  group.Set(TUserSetting::Attribute, aaGroup);
  group.Set(TUserSetting::Alias, "O'Hara");
  // The group's bytes where a user keeps its mailbox and admin flag.
  group.Set(ListFields::OwnerAddress, "john");
  // All four bytes are 1, so reading them as an admin flag would wrongly satisfy U_Admin = 1 for
  // the group.
  group.Set(ListFields::ServicesAccess, 0x01010101);
  const struct {
    const char* Condition;
    bool User, Group;
  } kCases[] = {
      {"", true, true},
      {"U_Type = 0", true, false},
      {"U_Type = 7", false, true},
      {"U_Type <> 0", false, true},
      {"U_Type > 0 AND U_Type < 8", false, true},
      {"u_alias like 'jo%'", true, false},
      {"u_alias like 'JO%'", true, false},
      {"U_Alias LIKE 'j_hn;%'", true, false},
      {"U_Alias LIKE 'j_hn'", false, false},
      {"U_Alias LIKE '%smith'", true, false},
      {"U_Alias LIKE 'o''%'", false, true},
      {"U_Alias = 'o''hara'", false, true},
      {"U_Alias LIKE '%\\%%'", false, false},
      {"U_Name = 'john smith;sales'", true, false},
      {"U_Mailbox = 'john'", true, false},
      {"U_Mailbox = ''", false, true},
      {"U_Admin = 1", true, false},
      {"U_DomainAdmin = 2", true, false},
      {"U_Type = 0 AND U_Admin = 0", false, false},
      {"U_Type = 0 OR U_Type = 7", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EvaluateAccountFilter(c.Condition, user), c.User) << c.Condition;
    EXPECT_EQ(EvaluateAccountFilter(c.Condition, group), c.Group) << c.Condition;
  }
  // The mask "j_hn" against names of other lengths, % runs and escapes.
  TUserSetting a;
  // An underscore stands for exactly one character: jhn is too short and joohn too long. A
  // backslash makes the next wildcard literal, so '%\%' needs a final percent sign, and doubled %
  // acts like one.
  for (const char* alias : {"john", "jahn", "jhn", "joohn", "50%", "5_x"}) {
    a.Set(TUserSetting::Alias, alias);
    const std::string s = alias;
    EXPECT_EQ(EvaluateAccountFilter("U_Alias LIKE 'j_hn'", a), s == "john" || s == "jahn") << s;
    EXPECT_EQ(EvaluateAccountFilter("U_Alias LIKE '%\\%'", a), s == "50%") << s;
    EXPECT_EQ(EvaluateAccountFilter("U_Alias LIKE '5\\_%'", a), s == "5_x") << s;
    EXPECT_EQ(EvaluateAccountFilter("U_Alias LIKE '%%h%n'", a), s != "50%" && s != "5_x") << s;
  }
}

}  // namespace
}  // namespace gs
