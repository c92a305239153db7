// Rights rows that name a group: a group the owner belongs to beats
// "anyone" whichever row comes first, and loses to the owner's own entry.
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "platform/RuntimeFolder.h"

namespace gs {
namespace {

// Checks which row of GW_FolderRights decides when rows name "anyone", a group in brackets or the
// owner's own address. SetUp creates a group account whose member file lists anna and a temporary
// groupware database with the rights table. The test replaces the rows through Rights, asks
// GetFolderRights and compares the result with the value Level computes.
constexpr const char* kRightsGroup = "0123456789ab";

class GWFolderGroupRightsTest : public test::DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    savedRuntime = RuntimeFolder();
    SetRuntimeFolder(run.Path());
    Serve({"example.org"});
    PutDomainConfig("example.org", TDomainConfig());
    TUserSetting team;
    team.Set(TUserSetting::Attribute, aaGroup);
    team.Set(TUserSetting::Alias, "team");
    team.Set(ListFields::MailingListFile, "team.txt");
    ASSERT_GE(WriteAccountRecord("example.org", team, -1), 0);
    // The file name must equal the MailingListFile set above, since the membership of anna rests
    // on this file.
    PutConfig("team.txt", "anna@example.org\r\n");

    MailServer().Set(TMailServer::GroupwareDBConnection, gw / "gw.db;;;;7;3");
    MailServer().Set(TMailServer::Cache, 1);
    PublishGroupwareRecordsSettings(MailServer());
    // Queries and core left from an earlier test are dropped before the core is set up again on
    // the new connection; the definitions must be loaded before the loop below reads CreateTable.
    CloseAllGWQueries();
    ResetCalendarCore();
    EnsureCalendarCore();
    LoadCalendarDefinitions(std::string(GS_TEST_DATA_DIR) + "/../../calendar.xml", gw / "none.xml");
    for (const std::string& create : CalendarDefinitions()->CreateTable)
      if (create.find("GW_FolderRights") != std::string::npos) ASSERT_TRUE(ExecGWSQL(create, nullptr, ""));
    session.Email = "anna@example.org";
  }
  void TearDown() override {
    // Queries are closed while the temporary folders still exist, as these go only with the
    // fixture object. Settings are published after the base TearDown, so they reflect what it
    // leaves in MailServer.
    CloseAllGWQueries();
    SetRuntimeFolder(savedRuntime);
    DomainTest::TearDown();
    PublishGroupwareRecordsSettings(MailServer());
    ResetCalendarCore();
  }
  // Empties the table first, so each call states the complete set of rows, inserted in the order
  // given.
  static void Rights(std::initializer_list<std::pair<const char*, int>> rows) {
    ASSERT_TRUE(ExecGWSQL("DELETE FROM GW_FolderRights", nullptr, ""));
    for (const auto& [email, level] : rows)
      ASSERT_TRUE(ExecGWSQL(std::string("INSERT INTO GW_FolderRights VALUES ('") + kRightsGroup + "', 'Work', '" + email +
                                "', " + std::to_string(level) + ")",
                            nullptr, ""));
  }
  static uint32_t Level(int level) {
    TGroupRights r;
    SetGroupRightsLevel(r, level, false);
    return r.Value;
  }

  test::TempDir run, gw;
  std::string savedRuntime;
  TGWSessionObject session;
};

TEST_F(GWFolderGroupRightsTest, GroupBeatsAnyoneInEitherOrder) {
  TGroupRights rights;
  std::string from;
  Rights({{"anyone", 4}, {"[team@example.org]", 1}});
  ASSERT_TRUE(GetFolderRights(&session, kRightsGroup, "Work", rights, &from, false));
  EXPECT_EQ(rights.Value, Level(1));
  // Same rows in reverse: level 1 of the group must win again, not level 4 of "anyone".
  Rights({{"[team@example.org]", 1}, {"anyone", 4}});
  ASSERT_TRUE(GetFolderRights(&session, kRightsGroup, "Work", rights, &from, false));
  EXPECT_EQ(rights.Value, Level(1));
  // The owner's own entry beats the group; a group without the owner is no entry.
  Rights({{"[team@example.org]", 1}, {"anna@example.org", 3}});
  ASSERT_TRUE(GetFolderRights(&session, kRightsGroup, "Work", rights, &from, false));
  EXPECT_EQ(rights.Value, Level(3));
  // bob is not in team.txt, so the single group row does not apply to him and the call returns
  // false.
  session.Email = "bob@example.org";
  Rights({{"[team@example.org]", 1}});
  EXPECT_FALSE(GetFolderRights(&session, kRightsGroup, "Work", rights, &from, false));
}

}  // namespace
}  // namespace gs
