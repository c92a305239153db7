// The calendar core's shared services: the reminder list's update and
// removal, phone codes to contact columns, group titles, the groupware
// access of an address (accounts in a real users.cfg, and an accounts
// database that cannot be reached), and default folders from a folder list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/ServerSettings.h"
#include "accounts/tests/LoginTestSupport.h"
#include "db/DBMainUnit.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {
namespace coreservices_test {

using test::CalendarFixture;

class CoreServicesTest : public ::testing::Test, public CalendarFixture {
protected:
  ~CoreServicesTest() override { ReminderList().ClearAndFree(); }
  static void AddReminder(const std::string& item, const std::string& group, const std::string& folder) {
    auto* r = new TReminderObject();
    r->EVN_ID = item;
    r->GRP_ID = group;
    r->EvnFolder = folder;
    r->Email = "old@example.org";
    ReminderList().Add(r);
  }
  // "item/email" of each reminder left, in list order.
  static std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < ReminderList().Count(); ++i) {
      const auto* r = static_cast<const TReminderObject*>(ReminderList().GetObject(i));
      out.push_back(r->EVN_ID + "/" + r->Email);
    }
    return out;
  }
  void FourReminders() {
    AddReminder("e1", "g1", "Calendar");
    AddReminder("e2", "g2", "Calendar");
    AddReminder("e3", "g1", "Work");
    AddReminder("e4", "g1", "Calendar");
  }
};

TEST_F(CoreServicesTest, RemindersUpdatedAndRemovedByFilters) {
  FourReminders();
  // Every filter empty with an update: each reminder gets the address.
  EXPECT_TRUE(UpdateOrRemoveReminders(true, "", "", "new@example.org", ""));
  EXPECT_EQ(Left(), (std::vector<std::string>{"e1/new@example.org", "e2/new@example.org", "e3/new@example.org",
                                              "e4/new@example.org"}));
  // All of one group in one call; the filters combine.
  EXPECT_TRUE(UpdateOrRemoveReminders(false, "", "g1", "", "Calendar"));
  EXPECT_EQ(Left(), (std::vector<std::string>{"e2/new@example.org", "e3/new@example.org"}));
  EXPECT_TRUE(UpdateOrRemoveReminders(true, "e3", "", "x@example.org", ""));
  EXPECT_EQ(Left(), (std::vector<std::string>{"e2/new@example.org", "e3/x@example.org"}));
  EXPECT_FALSE(UpdateOrRemoveReminders(false, "e9", "", "", ""));
  EXPECT_TRUE(UpdateOrRemoveReminders(false, "", "g2", "", ""));
  EXPECT_EQ(Left(), (std::vector<std::string>{"e3/x@example.org"}));

  // No update and no filter: the list is cleared, also when already empty.
  FourReminders();
  EXPECT_TRUE(UpdateOrRemoveReminders(false, "", "", "ignored", ""));
  EXPECT_EQ(ReminderList().Count(), 0);
  EXPECT_TRUE(UpdateOrRemoveReminders(false, "", "", "", ""));
}

TEST_F(CoreServicesTest, PhoneColumnsAndGroupTitles) {
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  const struct {
    std::string Code, Column;
  } cases[] = {
      {"A", "LctPhnHome1"},  {"a", "LctPhnHome1"},    {"l", "LctPhnMobile"}, {"N", "LctPhnOtherFax"},
      {"s", "LctPhnHearing"}, {"M", "LctPhnOther"},   {"m", "LctPhnOther"},  {"Z", "LctPhnOther"},
      {"", "LctPhnOther"},    {"AB", "LctPhnOther"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneFieldName(c.Code), c.Column) << c.Code;
  // The codes as loaded count.
  Write(tmp / "main.xml", "<c><PHONEMOBILE>A</PHONEMOBILE><PHONEHOME1>X</PHONEHOME1></c>");
  LoadCalendarDefinitions(tmp / "main.xml", tmp / "none.xml");
  EXPECT_EQ(PhoneFieldName("a"), "LctPhnMobile");
  EXPECT_EQ(PhoneFieldName("x"), "LctPhnHome1");

  MailServer().Set(TMailServer::GroupwareOwnerPrefix, "gw/");
  Publish();
  InitCalendarCore();
  EXPECT_EQ(PrefixedGroupTitle("Jane Doe"), "gw\\Jane Doe");
}

TEST_F(CoreServicesTest, DefaultFolders) {
  LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
  const std::string header = "FDR_ID&FdrType&Fdr_Default\r\n";
  // Two events folders marked default: none is taken as the default, the one
  // named Events wins; contacts have one default; tasks fall back to the
  // first top-level folder; notes have only a subfolder; the journal none.
  const std::string list = header +
                           "Work\\Meetings&E&0\r\nHome&E&1\r\nEvents&E&0\r\nOther&E&1\r\n"
                           "Clients&C&0\r\nAddresses&C&1\r\n"
                           "Projects\\2024&T&0\r\nTodo&T&0\r\nLater&T&0\r\n"
                           "Notes\\Old&N&0\r\n\r\n"
                           "Files&F&0\r\n";
  const TDefaultFolders folders = FindDefaultFolders(list);
  EXPECT_EQ(folders[dfkEvents], (TDefaultFolder{"Events", false}));
  EXPECT_EQ(folders[dfkContacts], (TDefaultFolder{"Addresses", true}));
  EXPECT_EQ(folders[dfkTasks], (TDefaultFolder{"Todo", false}));
  EXPECT_EQ(folders[dfkNotes], (TDefaultFolder{"", false}));
  EXPECT_EQ(folders[dfkJournal], (TDefaultFolder{"", false}));
  EXPECT_EQ(folders[dfkFiles], (TDefaultFolder{"Files", false}));
  // Without a folder named Events the first top-level one is taken.
  EXPECT_EQ(FindDefaultFolders(header + "A\\B&E&1\r\nB&E&1\r\nC&E&0\r\n")[dfkEvents], (TDefaultFolder{"B", false}));
  EXPECT_EQ(FindDefaultFolders("")[dfkEvents], TDefaultFolder());

  // The SMTP engine's slot takes the first default of the type from the
  // text, as the records' own function does.
  THeaderIndexList index;
  std::string rows = list;
  ParseResultHeader(rows, index, false);
  TAnsiStringArray lines;
  SplitToArray(rows, '\n', lines, true);
  EXPECT_EQ(FindDefaultFolderID(lines, index, "E"), "Home");
  EXPECT_EQ(FindDefaultFolderID(lines, index, "J"), "");
  EXPECT_EQ(SMTPGroupware().FindDefaultFolderID(list, "E"), "Home");
  EXPECT_EQ(SMTPGroupware().FindDefaultFolderID(list, "C"), "Addresses");
  EXPECT_EQ(SMTPGroupware().FindDefaultFolderID("", "E"), "");
}

class GroupwareAccessTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    TDomainConfig config;
    config.Set(TDomainConfig::GW, true);
    PutDomainConfig("example.org", config);
    Store("example.org", User("anna", "pw", "example.org"));
    TUserSetting barred = User("bert", "pw", "example.org");
    barred.Set(UserFields::ServicesAccess, 0x40);  // groupware refused
    Store("example.org", barred);
    TUserSetting list;
    list.Set(TUserSetting::Attribute, aaMailingList);
    list.Set(TUserSetting::Alias, "team");
    Store("example.org", list);
  }
};

TEST_F(GroupwareAccessTest, UsersAreCheckedOthersPassAndFailedLookupsRefuse) {
  EXPECT_TRUE(IsGroupwareAllowed("anna@example.org"));
  EXPECT_FALSE(IsGroupwareAllowed("bert@example.org"));
  EXPECT_TRUE(IsGroupwareAllowed("team@example.org"));
  EXPECT_TRUE(IsGroupwareAllowed("nobody@example.org"));
  EXPECT_TRUE(IsGroupwareAllowed("someone@elsewhere.org"));

  // Accounts kept in a database that cannot be opened: the lookup fails, and
  // that is no licence.
  const std::string blocker = logs / "not-a-folder";
  std::ofstream(blocker) << "x";
  const std::string unreachable = blocker + "/x.db;;;;7;3";
  MailServer().Set(TMailServer::AccountsDBConnection, unreachable);
  MailServer().Set(TMailServer::AccountStorage, kAccountStorageDatabase);
  PublishMailServerSettings();
  SetAccountsConnection(unreachable);
  EXPECT_FALSE(IsGroupwareAllowed("nobody@example.org"));
  EXPECT_FALSE(IsGroupwareAllowed("carl@example.org"));
  // An address of no local domain asks no database.
  EXPECT_TRUE(IsGroupwareAllowed("someone@elsewhere.org"));
  DBCloseAll();
  SetAccountsConnection(std::string());
}

}  // namespace coreservices_test
}  // namespace gs
