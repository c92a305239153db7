// Folder lists on every database kind: the rights each folder of a shared
// group decides for itself, placeholders of linked folders in the merged
// list, resource groups, the default folders of the owner's own group, and
// the group session a folder path addresses.
#include <gtest/gtest.h>

#include "groupware/records/GWFolderLists.h"
#include "groupware/records/tests/FolderTablesFixture.h"
#include "groupware/records/tests/RecordsTestSupport.h"

namespace gs {
namespace {

constexpr const char* kOwnGroup = "00000000000a";
constexpr const char* kTeamGroup = "0123456789ab";
constexpr const char* kRoomsGroup = "00000000000c";
constexpr const char* kListOwner = "0000000000a1";
constexpr const char* kAnna = "anna@example.org";
constexpr int32_t kNoLookup = 9;  // no level: no right at all

class GWFolderListsTest : public test::FolderTablesFixture {
protected:
  void SetUp() override {
    FolderTablesFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    session.Email = kAnna;
    session.OwnerID = kListOwner;
    TGroupSession own;
    own.GroupType = gtPrimary;
    own.GroupID = kOwnGroup;
    own.GroupOwner = kListOwner;
    SetGroupRightsLevel(own.Rights, 2, true);
    session.GroupSessions.push_back(own);
  }
  // A shared group entry titled Title on the team group.
  size_t AddGroup(const std::string& title, const std::string& linkFolder = std::string(), bool subscribed = false,
                  TGroupType type = gtGroup, const std::string& groupID = kTeamGroup) {
    TGroupSession g;
    g.GroupType = type;
    g.GroupID = groupID;
    g.GroupTitle = title;
    g.GroupLinkFolder = linkFolder;
    g.GroupSubscribed = subscribed;
    g.GroupOwner = "0000000000b2";
    SetGroupRightsLevel(g.Rights, 0, false);
    session.GroupSessions.push_back(g);
    return session.GroupSessions.size() - 1;
  }

  // The event folders of a list marked default.
  static int EventDefaults(const std::string& list) {
    THeaderIndexList index;
    int n = 0;
    for (const std::string& row : Rows(list, index))
      n += GetResultField(row, "FdrType", index) == "E" && GetResultField(row, "Fdr_Default", index) == "1";
    return n;
  }

  TGWSessionObject session;
};

TEST_P(GWFolderListsTest, EachFolderDecidesItsOwnRights) {
  AddFolder(kTeamGroup, "Top", "E");
  AddRight(kTeamGroup, "Top", kAnna, kNoLookup);
  AddFolder(kTeamGroup, "Top\\Sub", "E");
  AddRight(kTeamGroup, "Top\\Sub", kAnna, 1);
  // The own address beats "anyone" whichever row comes first.
  AddFolder(kTeamGroup, "Mixed", "E");
  AddRight(kTeamGroup, "Mixed", "anyone", 0);
  AddRight(kTeamGroup, "Mixed", "<ANNA@example.org>", 2);
  AddRight(kTeamGroup, "Mixed", "anyone", 4);
  // Without rows: the group's rights, then the parent's.
  AddFolder(kTeamGroup, "Open", "E");
  AddFolder(kTeamGroup, "Open\\Child", "E");
  // Entries none of which applies: hidden, and so is the child.
  AddFolder(kTeamGroup, "Closed", "E");
  AddRight(kTeamGroup, "Closed", "bob@example.org", 2);
  AddFolder(kTeamGroup, "Closed\\Child", "E");
  AddFolder(kTeamGroup, "Chat", "I");
  AddRight(kTeamGroup, "Chat", "anyone", 0);
  const size_t team = AddGroup("Team");
  api.Answer("GetGroupChatUnreadCount", "7");

  const std::string list =
      GetGroupFolderList(&session, team, false, "Team", "Fdr_Created,x) FROM GW_Owners --", "", "", nullptr, "S");
  EXPECT_EQ(Column(list, "FDR_ID"),
            (std::vector<std::string>{"Team\\Chat", "Team\\Mixed", "Team\\Open", "Team\\Open\\Child", "Team\\Top\\Sub"}));
  // (A rights column of a folder without rows reads "" or "0" by kind.)
  EXPECT_EQ(Column(list, "FrtRight")[1], "2");
  EXPECT_EQ(Column(list, "FrtRight")[4], "1");
  EXPECT_EQ(Column(list, "FdrGroupChatUnread"), (std::vector<std::string>{"7", "0", "0", "0", "0"}));
  EXPECT_EQ(api.CallsOf("GetGroupChatUnreadCount"), std::vector<std::string>{"|" + std::string(kTeamGroup) + "|Chat|Team\\"});
  EXPECT_EQ(Column(list, "GrpShareType"), std::vector<std::string>(5, "S"));
  EXPECT_EQ(Column(list, "Fdr_Created"), std::vector<std::string>(5, "5"));

  // The own list has the same columns, so that other groups' rows can follow it.
  const std::string plain = GetGroupFolderList(&session, 0, true, "", "Fdr_Created", "", "", nullptr, "U");
  EXPECT_EQ(plain.substr(0, plain.find('\n')), list.substr(0, list.find('\n')));

  // A web client sees the leaf of the display name; a linked folder limits
  // the list to its tree; a class filter to its class.
  session.GWClientType = gwcWC;
  const std::string linked = GetGroupFolderList(&session, team, false, "Team", "", "Top", "", nullptr, "S");
  EXPECT_EQ(Column(linked, "FDR_ID"), std::vector<std::string>{"Team\\Top\\Sub"});
  EXPECT_EQ(Column(linked, "FdrDisplay"), std::vector<std::string>{"Sub"});
  EXPECT_EQ(Column(linked, "GrpLinkFolder"), std::vector<std::string>{"Team\\Top"});
  EXPECT_EQ(Column(GetGroupFolderList(&session, team, false, "Team", "", "", "I", nullptr, "S"), "FDR_ID"),
            std::vector<std::string>{"Team\\Chat"});
}

TEST_P(GWFolderListsTest, MergedListWithPlaceholdersAndResources) {
  for (const char* id : {"Projects", "Projects\\2026", "Projects\\2026\\Q1", "Projects\\2026\\Q2"})
    AddFolder(kTeamGroup, id, "E");
  AddFolder(kTeamGroup, "Projects\\Docs", "F", 0, "path=/srv/docs&sync=1");
  AddFolder(kRoomsGroup, "Rooms", "E", 1);
  AddFolder(kRoomsGroup, "Rooms\\Big", "E");
  AddFolder(kRoomsGroup, "Memos", "N");
  AddGroup("Anna", "Projects\\2026\\Q1", true);
  AddGroup("Anna", "Projects\\2026\\Q2", true);
  AddGroup("Anna", "Projects", true);
  AddGroup("Rooms", "", false, gtResource, kRoomsGroup);
  api.Answer("GetOwnerEmail", "bob@example.org");
  api.Answer("ShouldSync", "1");

  const std::string header = GetGroupFolderList(&session, 0, true, "", "", "", "", nullptr, "U");
  const std::string rows = GetAllGroupsFolderList(&session, "");
  const std::string merged = header.substr(0, header.find('\n') + 1) + rows;
  // Each placeholder once; those a real folder stands for are dropped.
  EXPECT_EQ(Column(merged, "FDR_ID"),
            (std::vector<std::string>{"Anna", "Anna\\Projects\\2026\\Q1", "Anna\\Projects\\2026\\Q2", "Anna\\Projects",
                                      "Anna\\Projects\\2026", "Anna\\Projects\\2026\\Q1", "Anna\\Projects\\2026\\Q2",
                                      "Anna\\Projects\\Docs", "Resources\\Rooms", "Resources\\Rooms\\Big"}));
  EXPECT_EQ(Column(merged, "GrpShareType"),
            (std::vector<std::string>{"S", "S", "S", "S", "S", "S", "S", "S", "R", "R"}));
  EXPECT_EQ(Column(merged, "GrpLinkFolder")[1], "Anna\\Projects\\2026\\Q1");
  // The synchronised files folder of the owner's group starts its sync.
  EXPECT_EQ(api.CallsOf("ShouldSync"), std::vector<std::string>{std::string(kTeamGroup) + "|bob@example.org"});
  EXPECT_EQ(api.CallsOf("GetOwnerFolderList"), std::vector<std::string>{"bob@example.org"});

  // Without the rewrite the placeholders stand, each once.
  api.Answer("ShouldSync", "");
  session.GroupSessions.resize(3);
  EXPECT_EQ(Column(header.substr(0, header.find('\n') + 1) + GetAllGroupsFolderList(&session, ""), "FDR_ID"),
            (std::vector<std::string>{"Anna\\Projects\\2026", "Anna\\Projects", "Anna", "Anna\\Projects\\2026\\Q1",
                                      "Anna\\Projects\\2026\\Q2"}));

  // A group without folders adds an empty line; the setting hides resources.
  session.GroupSessions.resize(1);
  AddGroup("Empty", "", false, gtGroup, "0000000000ee");
  AddGroup("Rooms", "", false, gtResource, kRoomsGroup);
  test::TScopedRecordsSettings scoped{TGroupwareRecordsSettings()};
  MailServer().Set(TMailServer::GroupwareHideResources, true);
  scoped.Publish(TGroupwareRecordsSettings());
  EXPECT_EQ(GetAllGroupsFolderList(&session, ""), "\r\n");
}

TEST_P(GWFolderListsTest, DefaultFoldersOfTheOwnGroup) {
  // An empty own group gets the six default folders on its first listing.
  const std::string first = GetGroupFolderList(&session, 0, true, "", "", "", "", nullptr, "U");
  EXPECT_EQ(Column(first, "FDR_ID"),
            (std::vector<std::string>{"Calendar", "Contacts", "Files", "Journal", "Notes", "Tasks"}));
  EXPECT_EQ(Column(first, "Fdr_Default"), std::vector<std::string>(6, "1"));
  EXPECT_TRUE(session.DefaultsChecked);

  // Two defaults of one class become one on a session's first listing, not
  // on later listings.
  AddFolder(kOwnGroup, "Agenda", "E", 1);
  EXPECT_EQ(EventDefaults(GetGroupFolderList(&session, 0, true, "", "", "", "", nullptr, "U")), 2);
  TGWSessionObject second;
  second.OwnerID = kListOwner;
  second.GroupSessions = session.GroupSessions;
  const std::string fixed = GetGroupFolderList(&second, 0, true, "", "", "", "", nullptr, "U");
  EXPECT_EQ(EventDefaults(fixed), 1);
  EXPECT_EQ(second.LastError, 4);
  EXPECT_TRUE(second.DefaultsChecked);
  Exec("UPDATE GW_Folders SET Fdr_Default = 1 WHERE FdrType = 'E'");
  api.Clear();
  EXPECT_EQ(EventDefaults(GetGroupFolderList(&second, 0, true, "", "", "", "", nullptr, "U")), 2);
  EXPECT_TRUE(api.CallsOf("ExecSessionSQL").empty());
  // A group of another owner is never repaired.
  TGWSessionObject stranger;
  stranger.OwnerID = "0000000000ff";
  stranger.GroupSessions = session.GroupSessions;
  EXPECT_FALSE(EnsureDefaultFolders(&stranger, 0, fixed));
}

TEST_P(GWFolderListsTest, ResourceGroupsAndPaths) {
  AddFolder(kRoomsGroup, "Rooms", "E", 1);
  AddGroup("Team");
  AddGroup("Team\\Plans");
  const size_t rooms = AddGroup("Rooms", "", false, gtResource, kRoomsGroup);
  session.Resources = true;
  EXPECT_EQ(FindResourceGroupSession(&session, "Rooms"), static_cast<int32_t>(rooms));
  EXPECT_EQ(FindResourceGroupSession(&session, "Nope"), -1);
  EXPECT_EQ(FindResourceGroupSession(&session, ""), -1);

  struct TPathCase {
    const char* Path;
    bool ExactOnly;
    int32_t Index;
    const char* Rest;
  };
  const TPathCase cases[] = {
      {"Team\\Plans", false, 2, ""},       {"Team\\Plans", true, 2, ""},
      {"Team\\Plans\\Q1", false, 2, "Q1"}, {"Team\\Other", false, 1, "Other"},
      {"Team\\Other", true, -1, "Other"},  {"Teamwork", false, -1, "Teamwork"},
      {"Resources\\Rooms", false, static_cast<int32_t>(rooms), "Rooms"},
      {"Resources\\Nope", false, -1, "Resources\\Nope"}, {"", false, -1, ""},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string path = c.Path;
    EXPECT_EQ(FindGroupSessionForPath(&session, path, c.ExactOnly), c.Index);
    EXPECT_EQ(path, c.Rest);
  }
  // Link matching takes the first entry linking exactly that folder.
  session.GroupSessions[1].GroupLinkFolder = "Docs";
  std::string path = "Team\\Plans\\x";
  EXPECT_EQ(FindGroupSessionForPath(&session, path, false, "Docs"), 1);
  EXPECT_EQ(path, "Plans\\x");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWFolderListsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

// ---- texts alone -------------------------------------------------------------------

TEST(GWFolderListTexts, PlaceholderRowsAndFilesFolders) {
  const std::string header = "fdr_id&fdrtype&fdrparam&";
  std::string rows = "a&X&&\r\na%5Cb&X&&\r\na%5Cb&E&&\r\n\r\nc&E&sync%3D1%26path%3D%2Fx&\r\n";
  RemovePlaceholderRows(header, rows);
  EXPECT_EQ(rows, "a&X&&\r\na%5Cb&E&&\r\nc&E&sync%3D1%26path%3D%2Fx&\r\n");
  // Nothing removed: the text stays as it was, empty lines too.
  std::string untouched = "a&X&&\r\n\r\n";
  RemovePlaceholderRows(header, untouched);
  EXPECT_EQ(untouched, "a&X&&\r\n\r\n");

  struct TSyncCase {
    const char* Rows;
    bool Synced;
  };
  const TSyncCase cases[] = {{"d&F&path%3D%2Fx%26sync%3D1&", true},
                             {"d&F&path%3D%2Fx%26sync%3D0&", false},
                             {"d&E&sync%3D1&", false},
                             {"d&F&&\r\ne&F&sync%3D2&", true},
                             {"", false}};
  for (const TSyncCase& c : cases)
    EXPECT_EQ(HasSyncedFilesFolder(header + "\r\n" + c.Rows + "\r\n"), c.Synced) << c.Rows;

  TGWSessionObject session;
  session.GroupSessions.resize(1);
  session.GroupSessions[0].GroupID = kOwnGroup;
  std::string list = "FDR_ID&FDRGRP_ID&FdrType&Extra&\r\n";
  EXPECT_TRUE(AddResourcesFolderRow(&session, 0, list));
  EXPECT_EQ(list, "FDR_ID&FDRGRP_ID&FdrType&Extra&\r\nResources&00000000000a&C&&\r\n");

  TFolderListItemPreprocessor display;
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a\\b\\c", "c"}, {"plain", "plain"}, {"ends\\", "ends\\"}, {"", ""}}) {
    std::string entry = in;
    display.ProcessItem(entry);
    EXPECT_EQ(entry, out);
  }
  EXPECT_TRUE(PathStartsWithFolder("", "x"));
  EXPECT_TRUE(PathStartsWithFolder("Team\\", "Team"));
  EXPECT_FALSE(PathStartsWithFolder("Team", "Teamwork"));
  EXPECT_FALSE(PathStartsWithFolder("team", "Team\\x"));
}

}  // namespace
}  // namespace gs
