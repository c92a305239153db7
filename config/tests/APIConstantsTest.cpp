/*
 * Checks that the API's constant tables are complete and that their positions still mean what
 * callers index them by. The first test counts the error identifiers and runs the name tables
 * through ExpectFilled; the second looks up the overview names in the property table and reads
 * service names by service type. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/APIConstants.h"
#include "config/APIProperties.h"
#include "runtime/ServiceUnit.h"

namespace gs {
namespace {

// Every entry set (a short initialiser list would leave empty ones at the
// end), the empty one only at index 0 where the table has it; no repeats.
template <typename Table>
void ExpectFilled(const Table& table, bool emptyFirst, const char* name) {
  std::set<typename Table::value_type> seen;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].empty(), emptyFirst && i == 0) << name << " [" << i << "]";
    // insert reports false for a value already in the set, so a second empty entry fails here as
    // well as in the check above.
    EXPECT_TRUE(seen.insert(table[i]).second) << name << " [" << i << "]";
  }
}

TEST(APIConstants, TablesAreFilledInOrder) {
  size_t errors = 0;
  for (const auto& category : APIErrorIdentifiers) {
    errors += category.size();
    for (const std::u16string_view id : category) EXPECT_FALSE(id.empty());
  }
  EXPECT_EQ(errors, 40u);
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(APIErrorIdentifiers[i][0].ends_with(u"_default")) << i;
  // The total of 40 would not show an identifier moved to another category or place, so one is
  // pinned by its position.
  EXPECT_EQ(APIErrorIdentifiers[9][2], u"spam_queue_item_invalid_owner");

  ExpectFilled(APIDigitNames, false, "digits");
  ExpectFilled(IQTypeNames, false, "iq types");
  ExpectFilled(IQContentTypeNames, false, "content types");
  ExpectFilled(IQNamespaceNames, false, "namespaces");
  ExpectFilled(IQCommandList, false, "commands");
  ExpectFilled(PermissionLevelNames, true, "permissions");
  ExpectFilled(SettingsSectionNames, true, "settings sections");
  ExpectFilled(WebmailResourceNames, true, "web mail resources");
  ExpectFilled(AdminResourceNames, true, "admin resources");
  ExpectFilled(AdminSettingsSectionNames, true, "admin settings sections");
  ExpectFilled(OutlookPolicyKeys, false, "policy keys");
  ExpectFilled(APIServiceNames, false, "services");
  ExpectFilled(DNSRecordKindNames, false, "record kinds");
  ExpectFilled(DomainDNSCheckNames, false, "DNS checks");
  EXPECT_EQ(WebmailResourceNames[26], "LAYOUT_SETTINGS");
  EXPECT_EQ(DNSRecordKindNames[0], "MX");
  EXPECT_EQ(DomainDNSCheckNames[0], "MX");
}

TEST(APIConstants, ViewsNamePropertiesAndServicesFollowTheServiceTypes) {
  size_t views = 0;
  // The counter is captured by reference, so the three calls add up to one total of 29.
  auto check = [&views](const auto& table) {
    for (const std::string_view name : table) {
      EXPECT_NE(FindAPIPropertyRow(name), nullptr) << name;
      ++views;
    }
  };
  check(AccountOverviewProperties);
  check(AccountLimitProperties);
  check(AccountMailFlowProperties);
  EXPECT_EQ(views, 29u);

  // The table is indexed by service type, so stKasperskyUpdater must be its last index; the
  // samples below catch a shift that the size alone cannot show.
  EXPECT_EQ(APIServiceNames.size(), size_t{stKasperskyUpdater} + 1);
  EXPECT_EQ(APIServiceNames[stSMTP], "SMTP");
  EXPECT_EQ(APIServiceNames[stCalendar], "GW");
  EXPECT_EQ(APIServiceNames[stAll], "All");
  EXPECT_EQ(APIServiceNames[stTarnvekD], "TarnvekD");
}

}  // namespace
}  // namespace gs
