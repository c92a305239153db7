// Folder classes, the folder fields of a group session and the path
// helpers that split folder paths and match them to group sessions.
#include <gtest/gtest.h>

#include "Components/Lib/StringUnitLists.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/tests/CalendarTestSupport.h"

namespace gs {
namespace {

// Checks how folder paths are cut, rewritten and matched to group sessions, and how a folder row
// becomes the folder fields of a group session. Most tests run a table of inputs through one
// helper and compare both its answer and the arguments it changes in place. SetUp makes sure the
// calendar core exists before each test. A test that needs another owner prefix calls UsePrefix,
// which publishes the setting first and then drops and rebuilds the core, so the helpers called
// afterwards work with the new prefix.
class GWFolderPathsTest : public ::testing::Test, public test::CalendarFixture {
protected:
  void SetUp() override { EnsureCalendarCore(); }
  void UsePrefix(const std::string& prefix) {
    MailServer().Set(TMailServer::GroupwareOwnerPrefix, prefix);
    Publish();
    ResetCalendarCore();
    EnsureCalendarCore();
  }
};

TEST_F(GWFolderPathsTest, LeafParentAndTrash) {
  EXPECT_EQ(ExtractFolderLeafName("a\\b\\c"), "c");
  EXPECT_EQ(ExtractFolderParentPath("a\\b\\c"), "a\\b");
  EXPECT_EQ(ExtractFolderLeafName("a"), "a");
  EXPECT_EQ(ExtractFolderParentPath("a"), "");
  // The leaf is what follows the last backslash, so a trailing one leaves an empty name.
  EXPECT_EQ(ExtractFolderLeafName("a\\"), "");
  // A "/" is part of a name here, not a delimiter.
  EXPECT_EQ(ExtractFolderParentPath("a/b"), "");

  // Only the upper-case spelling is lowered; the mixed-case one stays as it is, so this is no
  // case-blind match. A single dot turns into the empty id, two dots do not.
  const struct {
    const char* In;
    const char* Out;
  } kTrash[] = {{".", ""}, {"@@TRASH@@", "@@trash@@"}, {"@@Trash@@", "@@Trash@@"}, {"@@trash@@", "@@trash@@"},
                {"Work", "Work"}, {"..", ".."}};
  for (const auto& c : kTrash) {
    std::string id = c.In;
    NormalizeTrashFolderID(id);
    EXPECT_EQ(id, c.Out) << c.In;
  }
}

TEST_F(GWFolderPathsTest, TildePathsWithDefaultAndConfiguredPrefix) {
  struct TCase {
    const char* Path;
    bool Result;
    const char* Rest;
    const char* PathAfter;
  };
  // "unchanged" is a marker: the second argument may be written only when the answer is True. With
  // the default prefix "#x" is an ordinary folder name.
  const TCase kDefault[] = {{"", false, "unchanged", ""},
                            {"~", true, "", "~"},
                            {"~bob@example.org\\Work", true, "bob@example.org\\Work", "~bob@example.org\\Work"},
                            {"Work", false, "unchanged", "Work"},
                            {"#x", false, "unchanged", "#x"}};
  for (const TCase& c : kDefault) {
    std::string path = c.Path, rest = "unchanged";
    EXPECT_EQ(IsTildePath(path, rest), c.Result) << c.Path;
    EXPECT_EQ(rest, c.Rest) << c.Path;
    EXPECT_EQ(path, c.PathAfter) << c.Path;
  }
  UsePrefix("#");
  // Stops the test here if the prefix did not take effect, since the table below holds only for
  // "#".
  ASSERT_EQ(OwnerPrefix(), "#");
  const TCase kConfigured[] = {{"~bob@example.org", true, "bob@example.org", "#bob@example.org"},
                               {"#bob@example.org", true, "bob@example.org", "#bob@example.org"},
                               {"#", false, "unchanged", "#"},
                               {"~", true, "", "#"},
                               {"Work", false, "unchanged", "Work"}};
  for (const TCase& c : kConfigured) {
    std::string path = c.Path, rest = "unchanged";
    EXPECT_EQ(IsTildePath(path, rest), c.Result) << c.Path;
    EXPECT_EQ(rest, c.Rest) << c.Path;
    EXPECT_EQ(path, c.PathAfter) << c.Path;
  }
}

TEST_F(GWFolderPathsTest, ClassesTablesAndDefaultNames) {
  // Unknown, empty and longer classes count as event classes too; "CC" shows that the whole text
  // is compared, not its first letter.
  for (const char* letter : {"E", "T", "N", "J", "F", "I", "U", "Z", "", "CC"})
    EXPECT_TRUE(IsEventFolderType(letter)) << letter;
  EXPECT_FALSE(IsEventFolderType("C"));
  EXPECT_FALSE(IsEventFolderType("L"));
  EXPECT_EQ(GetItemTableName(true), "Event");
  EXPECT_EQ(GetItemTableName(false), "ContactItem");
  // A class that is not the union's is the item's class, without a query.
  EXPECT_EQ(GetItemFolderType("C", "0123456789ab", "x"), "C");
  EXPECT_FALSE(IsEventItemFolder("L", "0123456789ab", "x"));
  for (const char* name : {"Calendar", "Contacts", "Journal", "Tasks", "Notes"}) EXPECT_TRUE(IsDefaultFolderName(name));
  // The match is on the whole name and its case, so a subfolder of a default folder is not one
  // itself.
  for (const char* name : {"Files", "calendar", "Calendar\\Sub", ""}) EXPECT_FALSE(IsDefaultFolderName(name)) << name;
}

TEST_F(GWFolderPathsTest, FolderFieldsFromARow) {
  TGroupSession g;
  g.GroupFolderMaster = 0;
  // The fields are created, default, class, parameters, GAL and HAB, split at "&". The parameters
  // are URL-encoded, so their own "&" arrives as %26 and does not split the row.
  ParseFilesFolderParams(g, "1700000000&1&F&" + std::string("path%3D%2Fsrv%2F%2Fdocs%26sync%3D2") + "&1&0&\r\n");
  EXPECT_EQ(g.FolderCreated, 1700000000);
  EXPECT_TRUE(g.FolderDefault);
  EXPECT_EQ(g.FolderType, "F");
  EXPECT_EQ(g.FolderParam, "path=/srv//docs&sync=2");
  EXPECT_TRUE(g.FolderFilesPath);
  // The full path has the double slash folded and a closing slash added, while FolderParam above
  // keeps the decoded text as it was.
  EXPECT_EQ(g.FolderFilesFullPath, "/srv/docs/");
  EXPECT_EQ(g.FolderFilesSync, 2);
  EXPECT_TRUE(g.IsGAL);
  EXPECT_FALSE(g.IsHAB);

  // No "path": no files-path folder, though "sync" is read.
  TGroupSession s;
  ParseFilesFolderParams(s, "0&1&F&sync%3D1&0&1&");
  EXPECT_FALSE(s.FolderFilesPath);
  EXPECT_EQ(s.FolderFilesSync, 1);
  EXPECT_TRUE(s.IsHAB);
  // Another class keeps no directory; a folder session opened from another
  // group session never counts as default.
  TGroupSession e;
  e.GroupFolderMaster = 2;
  ParseFilesFolderParams(e, "0&1&E&path%3D%2Fsrv&0&0&");
  EXPECT_FALSE(e.FolderFilesPath);
  EXPECT_FALSE(e.FolderDefault);
  // Malformed rows: numbers that are not numbers read as 0, a broken escape
  // stays as it is, and nothing is read past the row's end.
  const struct {
    // In the fourth row the line break after the 7 ends the row: the created value is kept, and
    // the class and path behind it are not read.
    const char* Row;
    int32_t Created;
    const char* Param;
    bool FilesPath;
  } kMalformed[] = {{"x&yes&F&path%3D%2Fa&&&", 0, "path=/a", true},
                    {"abc&1&F&path%zz&1", 0, "path%zz", false},
                    {"&&F&%3D%3D%26%26&\r\n", 0, "==&&", false},
                    {"7\r\n&1&F&path%3D%2Fb", 7, "", false},
                    {"", 0, "", false}};
  for (const auto& c : kMalformed) {
    TGroupSession m;
    ParseFilesFolderParams(m, c.Row);
    EXPECT_EQ(m.FolderCreated, c.Created) << c.Row;
    EXPECT_EQ(m.FolderParam, c.Param) << c.Row;
    EXPECT_EQ(m.FolderFilesPath, c.FilesPath) << c.Row;
  }
  // A short or empty row leaves zeros, and a long class is cut.
  TGroupSession z;
  // Two empty fields put the 40 letters into the third one, the class, which is cut to
  // kFolderTypeMax.
  ParseFilesFolderParams(z, std::string(2, '&') + std::string(40, 'Q'));
  EXPECT_EQ(z.FolderType.size(), kFolderTypeMax);
  EXPECT_EQ(z.FolderCreated, 0);
  EXPECT_FALSE(z.IsGAL);
}

TEST_F(GWFolderPathsTest, GroupPathsAndSessionsForAPath) {
  TGWSessionObject s;
  // Sessions 1 and 2 share a title and differ only in the link folder. Session 4 has that title as
  // well but is a folder session, which the listing below has to leave out.
  s.GroupSessions.resize(5);
  s.GroupSessions[0].GroupType = gtPrimary;
  s.GroupSessions[1].GroupType = gtGroup;
  s.GroupSessions[1].GroupTitle = "Team";
  s.GroupSessions[2].GroupType = gtGroup;
  s.GroupSessions[2].GroupTitle = "Team";
  s.GroupSessions[2].GroupLinkFolder = "work\\Plans";
  s.GroupSessions[3].GroupType = gtResource;
  s.GroupSessions[3].GroupTitle = "Rooms";
  s.GroupSessions[4].GroupType = gtFolder;
  s.GroupSessions[4].GroupTitle = "Team";

  EXPECT_EQ(GetGroupFolderPath(s, 0, "Work"), "Work");
  EXPECT_EQ(GetGroupFolderPath(s, 0, ""), "");
  EXPECT_EQ(GetGroupFolderPath(s, 1, "Work"), "Team\\Work");
  // A resource group is shown below the fixed name "Resources", not below its own title "Rooms".
  EXPECT_EQ(GetGroupFolderPath(s, 3, "Room 1"), "Resources\\Room 1");
  EXPECT_EQ(GetGroupFolderPath(s, 3, ""), "Resources");

  // The same path is refused until the session has its Resources flag. After the name only the end
  // or a backslash may follow, so "ResourcesX" does not match.
  EXPECT_FALSE(IsResourcesPath(s, "Resources"));
  s.Resources = true;
  EXPECT_TRUE(IsResourcesPath(s, "Resources"));
  EXPECT_TRUE(IsResourcesPath(s, "Resources\\Room 1"));
  EXPECT_FALSE(IsResourcesPath(s, "ResourcesX"));

  // The list keeps the index of the group session as its object pointer, so it is cast back to a
  // number. Each entry reads "index:rest", for example "2:work\Plans".
  auto listed = [&](const std::string& path) {
    TAnsiStringList list;
    ListGroupSessionsForPath(s, path, list);
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i)
      out.push_back(std::to_string(reinterpret_cast<intptr_t>(list.Objects(i))) + ":" + list[i]);
    return out;
  };
  // The title is a bare prefix: Teamwork\Plans reaches the link folder
  // work\Plans of a "Team" subscription.
  EXPECT_EQ(listed("Teamwork\\Plans"), std::vector<std::string>{"2:work\\Plans"});
  // The bare title reaches both subscriptions with nothing left over, link folder or not. With
  // "\Other" behind it neither is listed, as session 1 has no link folder and that of session 2 is
  // another one.
  EXPECT_EQ(listed("Team"), (std::vector<std::string>{"1:", "2:"}));
  EXPECT_EQ(listed("Team\\Other"), std::vector<std::string>{});
  EXPECT_EQ(listed("Rooms"), std::vector<std::string>{"3:"});
  EXPECT_TRUE(listed("").empty());
}

}  // namespace
}  // namespace gs
