/*
 * Runs listing, fetching and deleting of an event's attachments against real tables and real
 * files, once per database kind. SetUp creates two owners, grants the second a right on the first
 * one's Calendar, stores three files and opens that folder for both, leaving the folder ids in
 * FAnn and FBob. The tests pass these ids to the calls and check the returned text, the session's
 * LastError and the disk. FSessions leads from a folder id back to its session, so Group works
 * only for ids that Calendar returned.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWItemAttachments.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

constexpr char kAttOwnerMail[] = "ann@example.com";
constexpr char kAttReaderMail[] = "bob@example.com";
constexpr char kAttOwnerGroup[] = "a0000000000a";
constexpr char kItem[] = "e00000000001";

// Ann's Calendar holds an event with a.txt, b.txt and c.txt; Bob reads that
// Calendar. Event b00000000001 lies in Bob's group.
class GWItemAttachmentsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp ends just that function, so without this check the statements below
    // would still run.
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_GroupUsers", "GW_Folders", "GW_FolderRights"});
    std::string ann, bob;
    ASSERT_TRUE(CreateOwner(kAttOwnerMail, nullptr, ann, kDefaultFoldersBasic, "a00000000001", kAttOwnerGroup));
    ASSERT_TRUE(CreateOwner(kAttReaderMail, nullptr, bob, kDefaultFoldersBasic, "b00000000001", "b0000000000a"));
    Exec(std::string("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('") + kAttOwnerGroup +
         "', 'Calendar', '" + kAttReaderMail + "', 0)");
    Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOwn_ID) VALUES ('e00000000001', '") +
         kAttOwnerGroup + "', 'Calendar', 'E', 'a00000000001')");
    // A real event of another group: the list test can show that it is refused for its group, not
    // for being absent.
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('b00000000001', 'b0000000000a', 'Calendar', "
         "'E')");
    std::filesystem::create_directories(tmp / "att");
    FAnn = Calendar("a00000000001", kAttOwnerMail, "Calendar");
    ASSERT_FALSE(FAnn.empty());
    // Written apart from any session: no mailbox quota to ask.
    TGroupSession g = Group(FAnn);
    // Changes the copy alone; the session's own entry keeps its id, and Group still finds it.
    g.GroupSessionID.clear();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      std::string data = std::string("data of ") + name;
      ASSERT_FALSE(StoreAttachment(g, kAttOwnerGroup, kItem, "AttName=" + URLEncode(name) + "&AttType=F&", data, false)
                       .empty());
    }
    FBob = Calendar("b00000000001", kAttReaderMail, PrefixedGroupTitle(kAttOwnerMail) + "\\Calendar");
    ASSERT_FALSE(FBob.empty());
  }
  // A folder session of that owner, its attachments under tmp/att/.
  std::string Calendar(const std::string& OwnerID, const std::string& Email, const std::string& Path) {
    TGWSessionRef s = Make();
    s->OwnerID = OwnerID;
    s->Email = Email;
    s->Sharing = true;
    const std::string primary = OpenGroup(s->SessionID, "", "", 0);
    // Another owner's folder needs that owner's group opened in this session first; a plain
    // "Calendar" lies in the session's own group.
    if (Path != "Calendar") OpenFolder(primary, std::string("~") + kAttOwnerMail, true);
    const std::string id = OpenFolder(primary, Path, false);
    FSessions[id] = s;
    if (!id.empty()) Group(id).GroupAttachmentPath = tmp / "att/";
    return id;
  }
  // Returns the entry itself, so that Calendar can set the attachment path in place.
  TGroupSession& Group(const std::string& ID) {
    for (TGroupSession& g : FSessions[ID]->GroupSessions)
      if (g.GroupSessionID == ID) return g;
    throw std::runtime_error("no group session " + ID);
  }
  std::vector<std::string> Names(const std::string& ID, const std::string& Name = "") {
    THeaderIndexList index;
    std::vector<std::string> out;
    // ResultRows fills index from the header, and GetResultField then uses it to find AttName.
    for (const std::string& row : ResultRows(GetItemAttachmentList(ID, kItem, Name, ""), index))
      out.push_back(GetResultField(row, "AttName", index));
    return out;
  }
  std::string FAnn, FBob;
  std::map<std::string, TGWSessionRef> FSessions;
};

TEST_P(GWItemAttachmentsTest, ListsAllOrOneAndOnlyItemsOfTheGroup) {
  EXPECT_EQ(Names(FAnn), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(Names(FAnn, "b.txt"), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(Names(FBob), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << "reading needs no more right";
  // No item, an item of Bob's group, a path that climbs a directory, and an unknown id must all
  // look alike to the caller: error 5.
  for (const char* item : {"", "b00000000001", "../e00000000001", "missing"}) {
    EXPECT_EQ(GetItemAttachmentList(FAnn, item, "", ""), "") << item;
    EXPECT_EQ(FSessions[FAnn]->LastError, 5) << item;
    EXPECT_EQ(GetAttachment(FAnn, item, "a.txt", ""), "") << item;
    EXPECT_FALSE(DeleteItemAttachment(FAnn, item, "")) << item;
  }
  EXPECT_EQ(GetItemAttachmentList("nosuch-x", kItem, "", ""), "");
}

TEST_P(GWItemAttachmentsTest, DeleteNeedsModifyOrOwnership) {
  // Bob neither may modify nor owns the event, so the refusal is error 3 for a missing right, not
  // 5 for a missing item.
  EXPECT_FALSE(Group(FBob).Rights.Modify);
  EXPECT_FALSE(DeleteItemAttachment(FBob, kItem, "a.txt"));
  EXPECT_EQ(FSessions[FBob]->LastError, 3);
  EXPECT_EQ(Names(FAnn).size(), 3u);

  // Kept past the delete below, to show that the file goes along with its list entry.
  const std::string path = GetAttachment(FAnn, kItem, "a.txt", "");
  EXPECT_TRUE(std::filesystem::path(path).string().starts_with(tmp / "att/")) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;

  EXPECT_TRUE(DeleteItemAttachment(FAnn, kItem, "a.txt;b.txt"));
  EXPECT_EQ(Names(FAnn), (std::vector<std::string>{"c.txt"}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // An empty name means all attachments left, here c.txt, whereas an empty item id is refused.
  EXPECT_TRUE(DeleteItemAttachment(FAnn, kItem, ""));
  EXPECT_TRUE(Names(FAnn).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWItemAttachmentsTest, ::testing::Values(kSQLite, kPostgreSQL),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
