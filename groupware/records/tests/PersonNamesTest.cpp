// Person names split into their parts, and the names accounts are listed
// under in the hierarchical address book.
#include <gtest/gtest.h>

#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "groupware/records/PersonNames.h"

namespace gs {
namespace {

// With a comma the family name stands before it; without one it is the last word, and words
// between first and last become the middle name. Fallback counts only when Name is empty, as "Ann
// Lee" against "Jane Doe" shows.
TEST(PersonNamesTest, SplitPersonName) {
  const struct {
    std::string Name, Fallback;
    std::string First, Last, Middle, Title;
  } cases[] = {
      {"Dr. John Smith", "", "John", "Smith", "", "Dr."},
      {"Smith, John Paul", "", "John", "Smith", "Paul", ""},
      {"John Paul Smith", "", "John", "Smith", "Paul", ""},
      {"Smith", "", "", "Smith", "", ""},
      {"", "Jane  Doe", "Jane", "Doe", "", ""},
      {"Smith, Dr.", "", "Dr.", "Smith", "", "Dr."},
      {"Smith, Prof. Dr. Anna", "", "Dr.", "Smith", "Anna", "Prof."},
      {"  Smith ,,  Anna   Maria  Lee ", "", "Anna", "Smith", "Maria Lee", ""},
      {"Smith,", "", "", "Smith", "", ""},
      {"", "", "", "", "", ""},
      {"Ann Lee", "Jane Doe", "Ann", "Lee", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.Name + "\" / \"" + c.Fallback + "\"");
    // Filled with "x" so that a part the function fails to clear shows up as a difference.
    std::string first = "x", last = "x", middle = "x", title = "x";
    EXPECT_TRUE(SplitPersonName(c.Name, c.Fallback, first, last, middle, title));
    EXPECT_EQ(first, c.First);
    EXPECT_EQ(last, c.Last);
    EXPECT_EQ(middle, c.Middle);
    EXPECT_EQ(title, c.Title);
  }
}

TEST(PersonNamesTest, AccountHABName) {
  std::vector<std::string> saved;
  // The domain list is shared by the whole process, so its names are kept here and added again at
  // the end.
  for (int32_t i = 0; i < GetDomainCount(); ++i) saved.push_back(DomainByIndex(i));
  ClearDomainList();
  AddDomain("example.org", 1);

  TUserSetting user;
  user.Set(TUserSetting::Attribute, aaUser);
  user.Set(TUserSetting::Alias, std::string("jdoe;john.doe"));
  user.Set(TUserSetting::TrueDomainIndex, int32_t{1});
  user.Set(TUserSetting::Name, std::string("J. Doe; Sales Team "));
  EXPECT_EQ(AccountHABName(user), "Sales Team");
  user.Set(TUserSetting::Name, std::string("J. Doe"));
  EXPECT_EQ(AccountHABName(user), "jdoe@example.org");
  user.Set(TUserSetting::Name, std::string("J. Doe;"));
  EXPECT_EQ(AccountHABName(user), "jdoe@example.org");

  TUserSetting group = user;
  group.Set(TUserSetting::Attribute, aaGroup);
  // For a group the folder name goes before the name behind ";", which is used once the folder
  // name is empty.
  group.Set(ListFields::HABFoldername, std::string("Teams/Sales"));
  group.Set(TUserSetting::Name, std::string("Sales;Sales Team"));
  EXPECT_EQ(AccountHABName(group), "Teams/Sales");
  group.Set(ListFields::HABFoldername, std::string());
  EXPECT_EQ(AccountHABName(group), "Sales Team");

  // The checks above are EXPECTs, which do not end the test, so this restore is reached even after
  // a failure.
  ClearDomainList();
  for (const std::string& name : saved) AddDomain(name, 1);
}

}  // namespace
}  // namespace gs
