/*
 * Holds the property table to its expected size and id ranges, and checks the lookups by name.
 * FindAPIPropertyRow gives the row itself, while FindAPIProperty gives the id and writes the kind
 * through its second argument. A miss returns -1 and leaves that argument as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "config/APIProperties.h"

namespace gs {
namespace {

// Evaluated by the compiler, so a changed id stops the build instead of failing a test run.
static_assert(APIPropertyId("u_alias") == 1668 && APIPropertyId("m_maxlist") == 1700);

TEST(APIPropertyTable, CountsKindsAndSharedIds) {
  ASSERT_EQ(kAPIPropertyCount, 1475u);
  size_t numbers = 0, sectionRows = 0;
  std::set<std::string_view> names;
  std::map<int32_t, std::set<std::string_view>> byId;
  for (const TAPIPropertyRow& row : kAPIPropertyRows) {
    numbers += row.PropType == ctNumber;
    names.insert(row.Name);
    byId[row.Command].insert(row.Name);
    EXPECT_TRUE((row.Command >= -27 && row.Command <= 1708) || (row.Command >= 4096 && row.Command <= 4100))
        << row.Name;
  }
  for (const TAPIPropertySection& section : kAPIPropertySections) sectionRows += section.Rows;
  EXPECT_EQ(numbers, 1075u);
  // As many different names as rows means that no name occurs twice.
  EXPECT_EQ(names.size(), 1475u);
  EXPECT_EQ(sectionRows, 1475u);
  // Ids need not be unique: these five each belong to two names, so an id alone does not identify
  // a row. Another pair sharing an id fails the comparison.
  std::map<int32_t, std::set<std::string_view>> shared;
  for (const auto& [id, group] : byId)
    if (group.size() > 1) shared[id] = group;
  const std::map<int32_t, std::set<std::string_view>> expected = {
      {37, {"c_mail_security_tarpit_count", "c_mail_security_tarpit_recipientcount"}},
      {136, {"c_mail_security_tarpit_enable", "c_mail_security_tarpit_enablesmtp"}},
      {1552, {"u_cr", "u_quarantine"}},
      {1699, {"d_toptextfile", "s_forcedial"}},
      {1700, {"d_toptexthtmlfile", "m_maxlist"}},
  };
  EXPECT_EQ(shared, expected);
}

// Every row is reached through the hash, also by an upper-case spelling.
TEST(APIPropertyTable, EveryRowFoundByItsName) {
  for (const TAPIPropertyRow& row : kAPIPropertyRows) {
    std::string upper(row.Name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Addresses are compared, not contents: the lookup has to return this very row of the table.
    EXPECT_EQ(FindAPIPropertyRow(row.Name), &row);
    EXPECT_EQ(FindAPIPropertyRow(upper), &row);
  }
}

TEST(APIPropertyTable, SampleOfEachKind) {
  struct TCase {
    const char* Name;
    intptr_t Id;
    TCommandType Kind;
  } const cases[] = {
      {"U_MailBox", 16, ctString},
      {"d_description", 1697, ctString},
      {"C_VERSION", 4096, ctString},
      {"c_mail_security_tarpit_count", 37, ctNumber},
      {"c_mail_security_tarpit_recipientcount", 37, ctNumber},
      {"e_params", -3, ctNumber},
      {"u_type", 1694, ctNumber},
      {"st_time", 1696, ctNumber},
      {"device_remotewipe", 1383, ctString},
  };
  for (const TCase& c : cases) {
    // The kind starts as the opposite of the expected one. For u_type it is ctString before the
    // call and must be ctNumber after it, so a lookup that forgets to write it fails.
    TCommandType kind = c.Kind == ctNumber ? ctString : ctNumber;
    EXPECT_EQ(FindAPIProperty(c.Name, kind), c.Id) << c.Name;
    EXPECT_EQ(kind, c.Kind) << c.Name;
  }
}

TEST(APIPropertyTable, MissingNamesLeaveTheKindAlone) {
  const std::string tooLong(200, 'u');
  // Near misses of u_type: spaces around it, a character too few or too many, a foreign byte. The
  // explicit length 7 keeps the trailing NUL as part of the name.
  for (const std::string& name :
       std::initializer_list<std::string>{"", " u_type", "u_type ", "u_typ", "u_typee", "u-type", "u_t\xC3\xBFpe",
                                          std::string("u_type\0", 7), tooLong}) {
    TCommandType kind = ctString;
    EXPECT_EQ(FindAPIProperty(name, kind), -1) << name;
    EXPECT_EQ(kind, ctString) << name;
  }
  // e_failure is a row whose id is -1: only the kind tells it from a miss.
  TCommandType kind = ctString;
  EXPECT_EQ(FindAPIProperty("e_failure", kind), -1);
  EXPECT_EQ(kind, ctNumber);
}

}  // namespace
}  // namespace gs
