// The groupware twins of group and resource accounts: the exact command
// sequences sent to a groupware service on the command pipe, the replies
// read, and what empty, cut short or hostile replies leave alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/AccountUnit.h"
#include "accounts/tests/AccountSaveTestSupport.h"

namespace gs {
namespace {

using Commands = std::vector<std::string>;

class GroupwareTest : public test::AccountSaveTest {
protected:
  static TUserSetting Group(uint8_t flags, const std::string& name = "Team Room") {
    TUserSetting a = Account(aaGroup, "Team", name);
    a.Set(ListFields::GroupwareFlags, flags);
    a.Set(TUserSetting::TrueDomainIndex, 1);
    return a;
  }
  static TUserSetting Resource(const std::string& name = "") {
    TUserSetting a = Account(aaResource, "room", name);
    a.Set(TUserSetting::TrueDomainIndex, 1);
    return a;
  }
  const std::string login = std::string("LoginUser(gwadmin,") + kAdminPassword + ")";
};

TEST_F(GroupwareTest, SharedGroupGetsOwnerGroupSelfMemberContactsAndChat) {
  groupware.ScriptWorkingGroupware();
  groupware.Reply("GetFolderList", "FDRID&FDRTYPE\n1&E\n");
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Group(0x83), false, false, false));
  EXPECT_EQ(groupware.Commands(),
            (Commands{login, "CreateUser(session-1,team@example.org,0)", "SubstituteUser(session-1,team@example.org)",
                      "OpenGroup(session-1)", "AddGroup(group-7,GrpTitle=Team%20Room&GrpGlobal=1&)",
                      "GetGroupUsers(group-7)",
                      "AddGroupUser(group-7,UsrEmail=%5Bteam%40example.org%5D&UsrFriend=-2147483552&)",
                      "SyncGroupUsersContacts(group-7,team@example.org)", "GetFolderList(group-7)",
                      "AddFolder(group-7,GroupChat,Y)", "AddFolder(group-7,GroupChat\\#groupchat,I)",
                      "LogoutUser(session-1)"}));
  EXPECT_EQ(saveCalls.Calls, Commands{"shared-folder team@example.org Team Room"});

  // The second time the member row and the chat folder are there already.
  groupware.Clear();
  groupware.Reply("GetGroupUsers", "USRID&USREMAIL\n5&%5Bteam%40example.org%5D\n");
  groupware.Reply("GetFolderList", "FDRID&FDRTYPE\r\n1&E\r\n2&Y\r\n");
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Group(0x81), false, false, false));
  EXPECT_EQ(groupware.Commands(),
            (Commands{login, "CreateUser(session-1,team@example.org,0)", "SubstituteUser(session-1,team@example.org)",
                      "OpenGroup(session-1)", "AddGroup(group-7,GrpTitle=Team%20Room&GrpGlobal=1&)",
                      "GetGroupUsers(group-7)", "GetFolderList(group-7)", "LogoutUser(session-1)"}));
}

TEST_F(GroupwareTest, SharingSwitchedOffUpdatesTheGroupAndDropsTheFolder) {
  groupware.ScriptWorkingGroupware();
  // Never shared: nothing to do.
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Group(0), false, false, false));
  EXPECT_TRUE(groupware.Commands().empty());
  EXPECT_TRUE(saveCalls.Calls.empty());

  EXPECT_TRUE(SyncGroupwareGroup("example.org", Group(0, "T\xC3\xA4m & Co;x"), false, true, false));
  const Commands commands = groupware.Commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[4], "AddGroup(group-7,GrpTitle=T%C3%A4m%20%26%20Co&GrpGlobal=0&)");
  EXPECT_EQ(saveCalls.Calls, Commands{"shared-folder team@example.org T&AOQ-m &- Co remove"});

  // With the groupware off only the IMAP side is kept in step.
  saveCalls.Calls.clear();
  groupware.Clear();
  ChangeSave([](TAccountSaveSettings& s) { s.GroupwareMode = 1; });
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Group(1, ""), false, false, false));
  EXPECT_TRUE(groupware.Commands().empty());
  EXPECT_EQ(saveCalls.Calls, Commands{"shared-folder team@example.org team@example.org"});
}

TEST_F(GroupwareTest, ResourceGetsRemindersMemberAndItsEventsFolderName) {
  groupware.ScriptWorkingGroupware();
  groupware.Reply("OpenFolder", "folder-3");
  groupware.Reply("GetFolderInfo", "FDR_ID&FDR_NAME\n42&Calendar\n");
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Resource(), false, true, false));
  EXPECT_EQ(groupware.Commands(),
            (Commands{login, "CreateUser(session-1,room@example.org,3)", "SubstituteUser(session-1,room@example.org)",
                      "OpenGroup(session-1)",
                      "AddGroup(group-7,GrpTitle=%40%40resources%40%40%5Croom%40example.org&GrpGlobal=1&)",
                      "AddGroup(group-7,GrpReminderEmail=room%40example.org&GrpDailyEventsEmail=room%40example.org&)",
                      "GetGroupUsers(group-7)",
                      "AddGroupUser(group-7,UsrEmail=%5Broom%40example.org%5D&UsrFriend=-2147483550&)",
                      "OpenFolder(group-7,@@DEFAULT@@#E)", "GetFolderInfo(folder-3)",
                      "RenameFolder(group-7,42,room@example.org)", "SyncGroupUsersContacts(group-7,room@example.org)",
                      "LogoutUser(session-1)"}));
  // Resources have no shared IMAP folder.
  EXPECT_TRUE(saveCalls.Calls.empty());

  // No reminders for a new resource; a named folder that already has the
  // name, or a kept folder name, is not renamed.
  groupware.Clear();
  groupware.Reply("GetFolderInfo", "FDR_ID&FDR_NAME\nMeeting Room&x\n");
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Resource("Meeting Room;x"), false, false, true));
  Commands commands = groupware.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("AddGroup(", 0) == 0; }),
            1);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("RenameFolder(", 0) == 0; }),
            0);
  groupware.Clear();
  ChangeSave([](TAccountSaveSettings& s) { s.KeepResourceFolderName = true; });
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Resource(), false, false, true));
  commands = groupware.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("OpenFolder(", 0) == 0; }),
            0);

  // Delete: only the owner goes.
  groupware.Clear();
  EXPECT_TRUE(SyncGroupwareGroup("example.org", Resource(), true, false, false));
  EXPECT_EQ(groupware.Commands(),
            (Commands{login, "DeleteOwner(session-1,room@example.org)", "LogoutUser(session-1)"}));
}

// Replies that are empty, cut short or not what was asked: each stops what
// it would have to vouch for and is reported, and a session once opened is
// closed.
TEST_F(GroupwareTest, BadRepliesChangeNothingTheyShouldNot) {
  const struct {
    const char* Command;
    std::string Reply;
    bool Result;
    const char* Absent;        // a command that must not be sent
    bool Logout;               // "LogoutUser" sent
  } kCases[] = {
      {"LoginUser", "", false, "CreateUser", false},
      {"LoginUser", test::kCutShortReply, false, "CreateUser", false},
      {"OpenGroup", "", false, "AddGroup", true},
      {"OpenGroup", test::kCutShortReply, false, "AddGroup", true},
      {"AddGroup", "", false, "", true},
      {"GetGroupUsers", "", false, "AddGroupUser", true},
      {"GetGroupUsers", test::kCutShortReply, false, "AddGroupUser", true},
      // No member column: whether the member is there cannot be told.
      {"GetGroupUsers", "A&B\n%5Bteam%40example.org%5D&1\n", false, "AddGroupUser", true},
      {"GetFolderList", "", false, "AddFolder", true},
      {"GetFolderList", "FDRID\n1\n", false, "AddFolder", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Command) + " " + c.Reply);
    groupware.Clear();
    saveCalls.Calls.clear();
    groupware.ScriptWorkingGroupware();
    groupware.Reply("GetFolderList", "FDRID&FDRTYPE\n");
    groupware.Reply(c.Command, c.Reply);
    EXPECT_EQ(SyncGroupwareGroup("example.org", Group(0x81), false, false, false), c.Result);
    const Commands commands = groupware.Commands();
    for (const std::string& sent : commands)
      if (*c.Absent) EXPECT_NE(sent.rfind(std::string(c.Absent) + "(", 0), 0u) << sent;
    EXPECT_EQ(!commands.empty() && commands.back() == "LogoutUser(session-1)", c.Logout);
    // The group's IMAP folder follows the account, not the groupware.
    EXPECT_EQ(saveCalls.Calls, Commands{"shared-folder team@example.org Team Room"});
  }
  // The resource's events folder: no id, no rename.
  groupware.Clear();
  groupware.ScriptWorkingGroupware();
  groupware.Reply("OpenFolder", "folder-3");
  for (const std::string& reply : {std::string(), std::string("FDR_ID\n\n"), std::string("FDR_NAME\nx\n"),
                                  std::string(test::kCutShortReply)}) {
    groupware.Reply("GetFolderInfo", reply);
    SyncGroupwareGroup("example.org", Resource(), false, false, true);
  }
  for (const std::string& sent : groupware.Commands()) EXPECT_NE(sent.rfind("RenameFolder(", 0), 0u) << sent;
}

TEST_F(GroupwareTest, SavesOfGroupsAndMembersReachTheGroupware) {
  groupware.ScriptWorkingGroupware();
  PutConfig("example.org/team.txt", "anna@example.org\r\n");
  TUserSetting team = Group(0x01);
  team.Set(ListFields::MailingListFile, "example.org/team.txt");
  int32_t number = -1;
  ASSERT_TRUE(SaveAccount("example.org", team, number, "admin"));
  // A group whose groupware group cannot be opened is stored but reported.
  groupware.Reply("OpenGroup", "");
  TUserSetting again = Stored(number);
  EXPECT_FALSE(SaveAccount("example.org", again, number, "admin"));
  EXPECT_EQ(Stored(number).Get(TUserSetting::Alias), "Team");

  // A new member's save brings the groups that list it in step.
  groupware.Reply("OpenGroup", "group-7");
  groupware.Clear();
  TUserSetting anna = Account(aaUser, "anna");
  SaveNew(anna);
  const Commands commands = groupware.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[1], "CreateUser(session-1,team@example.org,0)");
}

TEST(ModifiedUTF7Test, FolderNames) {
  const struct {
    const char* In;
    const char* Out;
  } kCases[] = {
      {"Team", "Team"},
      {"a&b", "a&-b"},
      {"T\xC3\xA4m", "T&AOQ-m"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"~peter/mail", "~peter/mail"},
      {"Fun \xF0\x9F\x98\x80", "Fun &2D3eAA-"},  // outside the BMP: its surrogate pair (RFC 3501)
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ModifiedUTF7FolderName(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace gs
