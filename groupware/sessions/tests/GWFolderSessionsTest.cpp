#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "Components/Lib/FileUnit.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnCard.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "versit/VersitUnitCard.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "testsupport/ErrorLogCapture.h"

namespace gs {
namespace {

constexpr char kAnnMail[] = "ann@example.com";
constexpr char kBobMail[] = "bob@example.com";
constexpr char kAnnGroup[] = "a0000000000a";
constexpr char kBobGroup[] = "b0000000000a";

// Ann and Bob with their primary groups (Calendar and Contacts, both
// default); tests add folders, rights and groups.
class GWFolderSessionsTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    // A folder's delete takes its items' children too.
    FreshFolderAndChildTables();
    ASSERT_TRUE(CreateOwner(kAnnMail, nullptr, FAnn, kDefaultFoldersBasic, "a00000000001", kAnnGroup));
    ASSERT_TRUE(CreateOwner(kBobMail, nullptr, FBob, kDefaultFoldersBasic, "b00000000001", kBobGroup));
  }
  static void Folder(const std::string& Group, const std::string& ID, const std::string& Type, int Default = 0,
                     const std::string& Param = "", int GAL = 0) {
    Exec("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, FdrParam, Fdr_Default, FdrGAL, "
         "FdrHAB) VALUES (" +
         GWSQLLiteral(ID) + ", '" + Group + "', " + GWSQLLiteral(ExtractFolderParentPath(ID)) + ", 7, '" + Type +
         "', " + GWSQLLiteral(Param) + ", " + std::to_string(Default) + ", " + std::to_string(GAL) + ", 0)");
  }
  static void Right(const std::string& Group, const std::string& FolderID, const std::string& Email, int Right) {
    Exec("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('" + Group + "', " +
         GWSQLLiteral(FolderID) + ", '" + Email + "', " + std::to_string(Right) + ")");
  }
  // Ann's session with her primary group open; its id in FPrimary.
  TGWSessionRef Ann() {
    TGWSessionRef s = Make();
    s->OwnerID = FAnn;
    s->Email = kAnnMail;
    s->Sharing = true;
    FPrimary = OpenGroup(s->SessionID, "", "", 0);
    EXPECT_FALSE(FPrimary.empty());
    return s;
  }
  static std::vector<std::string> Column(const std::string& Text, const std::string& Name) {
    THeaderIndexList index;
    std::vector<std::string> out;
    for (const std::string& row : ResultRows(Text, index)) out.push_back(GetResultField(row, Name, index));
    return out;
  }
  static const TGroupSession* Entry(const TGWSessionObject& s, const std::string& ID) {
    for (const TGroupSession& g : s.GroupSessions)
      if (g.GroupSessionID == ID) return &g;
    return nullptr;
  }
  std::filesystem::path Dir(const std::string& Name) {
    const std::filesystem::path p = std::filesystem::path(tmp.Path()) / Name;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string FAnn, FBob, FPrimary;
};

// ---- opening folders ---------------------------------------------------------------

TEST_P(GWFolderSessionsTest, PlainOwnerAndTitledPaths) {
  TGWSessionRef s = Ann();
  const std::string id = s->SessionID;
  EXPECT_EQ(OpenFolder("ffffffffffffffffffffffffffffffff-x", "Calendar", false), "ffffffffffffffffffffffffffffffff-x")
      << "an unknown id comes back as it is";

  const std::string calendar = OpenFolder(FPrimary, "Calendar", false);
  ASSERT_FALSE(calendar.empty());
  const TGroupSession* entry = Entry(*s.Get(), calendar);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GroupType, gtFolder);
  EXPECT_EQ(entry->GroupFolder, "Calendar");
  EXPECT_EQ(entry->GroupID, kAnnGroup);
  EXPECT_EQ(entry->FolderType, "E");
  EXPECT_TRUE(entry->Rights.Owner);

  EXPECT_EQ(OpenFolder(FPrimary, "", false), "");
  EXPECT_EQ(s->LastError, 5);
  EXPECT_EQ(OpenFolder(FPrimary, "Missing", false), "");

  // Bob's group by owner path: read on Calendar, nothing on Contacts.
  Right(kBobGroup, "Calendar", kAnnMail, 0);
  Right(kBobGroup, "Contacts", kAnnMail, 99);
  const std::string owner = PrefixedGroupTitle(kBobMail);
  EXPECT_EQ(OpenFolder(FPrimary, "~bob@example.com\\Calendar", false), "") << "not open, not allowed to open";
  EXPECT_EQ(OpenFolder(FPrimary, "~bob@example.com", true), kOwnerGroupOnly);
  const size_t before = s->GroupSessions.size();
  const std::string bobs = OpenFolder(FPrimary, owner + "\\Calendar", false);
  ASSERT_FALSE(bobs.empty());
  EXPECT_EQ(Entry(*s.Get(), bobs)->GroupID, kBobGroup);
  EXPECT_FALSE(Entry(*s.Get(), bobs)->Rights.Owner);
  EXPECT_FALSE(Entry(*s.Get(), bobs)->Rights.Write);
  EXPECT_TRUE(Entry(*s.Get(), bobs)->Rights.FolderRead);
  EXPECT_EQ(OpenFolder(FPrimary, owner + "\\Contacts", false), "");
  EXPECT_EQ(s->LastError, 3);
  EXPECT_EQ(s->GroupSessions.size(), before + 1) << "a refused folder leaves no entry";
  (void)id;
}

TEST_P(GWFolderSessionsTest, SpecialNamesAndVirtualFolders) {
  Folder(kAnnGroup, "Work", "C", 0);
  Folder(kAnnGroup, "Old", "E", 0);
  TGWSessionRef s = Ann();

  const std::string def = OpenFolder(FPrimary, "@@DEFAULT@@#E", false);
  ASSERT_FALSE(def.empty());
  EXPECT_EQ(Entry(*s.Get(), def)->GroupFolder, "Calendar");
  EXPECT_EQ(Entry(*s.Get(), def)->GroupInitFolder, "@@DEFAULT@@#E");
  EXPECT_EQ(OpenFolder(FPrimary, "@@DEFAULT@@", false), "") << "no type";
  EXPECT_EQ(OpenFolder(FPrimary, "@@NOSUCH@@#E", false), "");

  const std::string all = OpenFolder(FPrimary, "@@ALL@@#C", false);
  ASSERT_FALSE(all.empty());
  const TGroupSession* v = Entry(*s.Get(), all);
  ASSERT_TRUE(v && v->VirtualFolder);
  std::vector<std::string> members;
  for (const TVirtualFolder& m : v->Folders) members.push_back(m.GroupFolder);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"Contacts", "Work"}));
  EXPECT_FALSE(v->Rights.Owner) << "a virtual folder never owns";
  EXPECT_TRUE(v->Rights.FolderWrite) << "both members are Ann's";
  const size_t open = s->GroupSessions.size();
  EXPECT_TRUE(CloseGroup(all));
  EXPECT_EQ(s->GroupSessions.size(), open - 3) << "closing it closes its members";

  // Trash under both spellings; ids of the form @@mycard@@ are plain ids.
  const std::string trash = OpenFolder(FPrimary, "@@TRASH@@", false);
  ASSERT_FALSE(trash.empty());
  EXPECT_EQ(Entry(*s.Get(), trash)->GroupFolder, "@@trash@@");
  EXPECT_EQ(Entry(*s.Get(), OpenFolder(FPrimary, "@@trash@@", false))->GroupFolder, "@@trash@@");
  const std::string card = OpenFolder(FPrimary, "@@mycard@@", false);
  ASSERT_FALSE(card.empty());
  EXPECT_FALSE(Entry(*s.Get(), card)->VirtualFolder);

  // Several lines: one virtual folder; empty lines and a missing path drop out.
  const std::string list = OpenFolder(FPrimary, "Calendar\n\nOld\r\nMissing\n", false);
  const TGroupSession* lv = Entry(*s.Get(), list);
  ASSERT_TRUE(lv && lv->VirtualFolder);
  EXPECT_EQ(lv->Folders.size(), 2u);
}

TEST_P(GWFolderSessionsTest, GlobalAddressListIsReadOnlyAndReused) {
  Folder(kBobGroup, "Directory", "C", 0, "", 1);
  Right(kBobGroup, "Directory", "anyone", 2);
  TGWSessionRef s = Ann();
  const std::string gal = OpenFolder(FPrimary, "@@GAL@@", false);
  ASSERT_FALSE(gal.empty());
  const TGroupSession* v = Entry(*s.Get(), gal);
  ASSERT_TRUE(v && v->VirtualGALFolder);
  ASSERT_EQ(v->Folders.size(), 1u);
  EXPECT_EQ(v->Folders[0].GroupID, kBobGroup);
  EXPECT_FALSE(v->Rights.Write);
  EXPECT_TRUE(v->Rights.FolderRead);
  // The member was opened in a read-only entry of Bob's group: its own
  // level 2 is cut down to that.
  const TGroupSession* member = Entry(*s.Get(), v->Folders[0].GroupSessionID);
  ASSERT_NE(member, nullptr);
  EXPECT_FALSE(member->Rights.Write);
  EXPECT_FALSE(member->Rights.Admin);
  EXPECT_EQ(OpenFolder(FPrimary, "@@GAL@@", false), gal) << "reused";

  // In a list its members join the list's folder.
  const std::string list = OpenFolder(FPrimary, "Calendar\n@@GAL@@", false);
  const TGroupSession* lv = Entry(*s.Get(), list);
  ASSERT_TRUE(lv && lv->VirtualFolder);
  EXPECT_FALSE(lv->VirtualGALFolder);
  ASSERT_EQ(lv->Folders.size(), 2u);
  EXPECT_EQ(lv->Folders[1].GroupID, kBobGroup);
}

TEST_P(GWFolderSessionsTest, PersonalPublicAndResourceFolders) {
  Exec("INSERT INTO GW_Groups (GRP_ID, GrpOwn_ID, GrpPublic, GrpTitle, GrpGlobal) VALUES ('0b0000000001', '" + FBob +
       "', 1, 'Team', 1)");
  Exec("INSERT INTO GW_Groups (GRP_ID, GrpOwn_ID, GrpPublic, GrpTitle, GrpGlobal) VALUES ('0b0000000002', '" + FBob +
       "', 1, " + GWSQLLiteral("@@resources@@\\Room") + ", 1)");
  Folder("0b0000000001", "Plans", "C");
  Folder("0b0000000002", "Desk", "E", 1);
  Folder("0b0000000002", "People", "C", 1);
  for (const char* group : {"0b0000000001", "0b0000000002"}) Right(group, "", "anyone", 0);
  Right("0b0000000001", "Plans", "anyone", 0);
  TGWSessionRef s = Make();
  s->OwnerID = FAnn;
  s->Email = kAnnMail;
  s->Sharing = true;
  const std::string primary = OpenGroup(s->SessionID, "*", "", 0);
  ASSERT_TRUE(s->Resources);

  auto members = [&](const std::string& id) {
    std::vector<std::string> out;
    const TGroupSession* v = Entry(*s.Get(), id);
    if (v)
      for (const TVirtualFolder& m : v->Folders) out.push_back(m.GroupID + ":" + m.GroupFolder);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(members(OpenFolder(primary, "@@PERSONAL@@#C", false)), std::vector<std::string>{"a0000000000a:Contacts"});
  const std::string pub = OpenFolder(primary, "@@PUBLIC@@#C", false);
  EXPECT_EQ(members(pub), std::vector<std::string>{"0b0000000001:Plans"});
  EXPECT_FALSE(Entry(*s.Get(), pub)->Rights.Write) << "the member only grants reading";

  // One resource by its calendar, and all of them as one read-only folder.
  const std::string desk = OpenFolder(primary, "Resources\\Desk", false);
  ASSERT_FALSE(desk.empty());
  EXPECT_EQ(Entry(*s.Get(), desk)->GroupID, "0b0000000002");
  EXPECT_EQ(Entry(*s.Get(), desk)->GroupFolder, "Desk");
  const std::string all = OpenFolder(primary, "Resources", false);
  EXPECT_EQ(members(all), std::vector<std::string>{"0b0000000002:People"});
  EXPECT_FALSE(Entry(*s.Get(), all)->Rights.Write);
  EXPECT_EQ(OpenFolder(primary, "@@resources@@x", false), "") << "an ordinary id, and no such folder";

  // Adding an existing folder of another owner subscribes to it.
  Right(kBobGroup, "", "anyone", 2);
  EXPECT_TRUE(AddFolder(primary, "~bob@example.com\\Calendar", "E", ""));
  EXPECT_EQ(Values("SELECT GrpLink FROM GW_Groups WHERE GrpOwn_ID = '" + FAnn + "' AND GrpLink = 'b0000000000a'").size(),
            1u);
}

// ---- the folder list and one folder ---------------------------------------------------

TEST_P(GWFolderSessionsTest, FolderListOfPrimaryGroup) {
  Exec("INSERT INTO GW_Groups (GRP_ID, GrpOwn_ID, GrpPublic, GrpTitle, GrpGlobal) VALUES ('0b0000000001', '" + FBob +
       "', 1, 'Team', 1)");
  Exec("INSERT INTO GW_Groups (GRP_ID, GrpOwn_ID, GrpPublic, GrpTitle, GrpGlobal) VALUES ('0b0000000002', '" + FBob +
       "', 1, " + GWSQLLiteral("@@resources@@\\Room") + ", 1)");
  Folder("0b0000000001", "Plans", "E");
  Right("0b0000000001", "", "anyone", 0);
  Right("0b0000000001", "Plans", "anyone", 0);
  Right("0b0000000002", "", "anyone", 0);
  TGWSessionRef s = Make();
  s->OwnerID = FAnn;
  s->Email = kAnnMail;
  s->Sharing = true;
  const std::string primary = OpenGroup(s->SessionID, "*", "", 0);
  ASSERT_FALSE(primary.empty());
  ASSERT_TRUE(s->Resources);

  test::TErrorLogCapture log;
  const std::string list = GetFolderList(primary, "FdrDisplay,FdrParam,FdrDesc,FDR_ID;drop table x,x drop");
  const std::vector<std::string> ids = Column(list, "FDR_ID");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Calendar"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Team\\Plans"), ids.end()) << "another open group's folder\n" << list;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "Resources"), 1) << "one Resources row";
  THeaderIndexList index;
  BuildHeaderIndex(list, index);
  EXPECT_GE(HeaderColumnIndex("FdrDesc", index), 0);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("dropped") != std::string::npos; }),
            2)
      << "both fragments are dropped and logged";

  // The files synchronisation is started once per session.
  EXPECT_NE(s->LastSyncFolders, 0);
  const TDateTime first = s->LastSyncFolders;
  GetFolderList(primary, "");
  EXPECT_EQ(s->LastSyncFolders, first);
  TGWSessionRef sync = Make();
  sync->OwnerID = FAnn;
  sync->Email = kAnnMail;
  sync->Flags = kGWSessionSyncFlag;
  GetFolderList(OpenGroup(sync->SessionID, "", "", 0), "");
  EXPECT_EQ(sync->LastSyncFolders, 0) << "a synchronisation session starts none";

  // Another group's session lists only what Ann may see there.
  const std::string team = s->GroupSessions[1].GroupSessionID;
  EXPECT_EQ(GetFolderList(team, "").find("Calendar&"), std::string::npos);
  EXPECT_EQ(GetFolderList("nope-nope", ""), "");
}

TEST_P(GWFolderSessionsTest, FolderInfoDescribesTheFolderSession) {
  TGWSessionRef s = Ann();
  const std::string calendar = OpenFolder(FPrimary, "Calendar", false);
  std::string info = GetFolderInfo(calendar, false);
  EXPECT_EQ(info.substr(0, info.find("\r\n")), kFolderInfoHeader);
  EXPECT_EQ(Column(info, "FDR_ID"), std::vector<std::string>{"Calendar"});
  EXPECT_EQ(Column(info, "FdrShared"), std::vector<std::string>{"0"});
  EXPECT_EQ(Column(info, "FdrOwner"), std::vector<std::string>{kAnnMail});
  EXPECT_EQ(Column(info, "MasterGroupType"), std::vector<std::string>{"1"});
  EXPECT_EQ(Column(info, "Fdr_Default"), std::vector<std::string>{"1"});

  Exec("UPDATE GW_Folders SET FdrParam = 'a=1' WHERE FDR_ID = 'Calendar'");
  EXPECT_EQ(Column(GetFolderInfo(calendar, false), "FdrParam"), std::vector<std::string>{""});
  EXPECT_EQ(Column(GetFolderInfo(calendar, true), "FdrParam"), std::vector<std::string>{"a=1"}) << "read again";

  Right(kBobGroup, "Calendar", kAnnMail, 0);
  const std::string bobs = OpenFolder(FPrimary, "~bob@example.com\\Calendar", true);
  ASSERT_FALSE(bobs.empty());
  info = GetFolderInfo(bobs, false);
  EXPECT_EQ(Column(info, "FDR_ID"), std::vector<std::string>{PrefixedGroupTitle(kBobMail) + "\\Calendar"});
  EXPECT_EQ(Column(info, "FdrShared"), std::vector<std::string>{"2"});
  EXPECT_EQ(Column(info, "FdrOwner"), std::vector<std::string>{kBobMail});
  EXPECT_EQ(GetFolderInfo("nope-nope", false), "");
}

// ---- rights lists ----------------------------------------------------------------

TEST_P(GWFolderSessionsTest, RightListsAndTheirChecks) {
  Right(kAnnGroup, "Calendar", "carl@example.com", 1);
  Right(kAnnGroup, "Calendar", "anyone", 99);
  Right(kBobGroup, "Calendar", kAnnMail, 0);
  Right(kBobGroup, "Calendar", "anyone", 0);
  Right(kBobGroup, "", kAnnMail, 2);
  TGWSessionRef s = Ann();
  EXPECT_EQ(GetFolderRightList(FPrimary, "Calendar", true, 0, ""), "-2147483137");

  const std::string own = GetFolderRightList(FPrimary, "Calendar", false, 0, "");
  EXPECT_EQ(Column(own, "FrtEmail"), std::vector<std::string>{"carl@example.com"}) << "anyone without rights dropped";

  const std::string owner = PrefixedGroupTitle(kBobMail);
  ASSERT_EQ(OpenFolder(FPrimary, "~bob@example.com", true), kOwnerGroupOnly);
  const std::string path = owner + "\\Calendar";
  EXPECT_EQ(GetFolderRightList(FPrimary, path, true, 0, ""), std::to_string(static_cast<int32_t>(0x80000060u)));
  EXPECT_EQ(GetFolderRightList(FPrimary, path, false, 0, ""), "");
  EXPECT_EQ(s->LastError, 3) << "listing needs Admin";
  EXPECT_EQ(GetFolderRightList(FPrimary, path, false, 0, ";IGNORERIGHTS"), "") << "never taken from options";
  const std::string read = GetFolderRightList(FPrimary, path, false, 0, ";READRIGHTISENOUGH");
  EXPECT_EQ(Column(read, "FrtEmail").size(), 2u);
  EXPECT_EQ(GetFolderRightList(FPrimary, path, false, 0, "", true), read) << "the in-process switch";

  // Rights taken from the group root: the inherited record follows.
  Folder(kBobGroup, "Ideas", "N");
  const std::string inherited = GetFolderRightList(FPrimary, owner + "\\Ideas", false, 1, "");
  const std::vector<std::string> from = Column(inherited, "FdrDisplay");
  ASSERT_FALSE(from.empty()) << inherited;
  EXPECT_EQ(from.back(), owner) << "the group root the rights come from";
  EXPECT_EQ(Column(inherited, "FrtEmail").back(), "");

  s->Anonymous = true;
  EXPECT_EQ(GetFolderRightList(FPrimary, "Calendar", true, 0, ""), "");
  EXPECT_EQ(s->LastError, 2);
}

// ---- making and deleting folders --------------------------------------------------

TEST_P(GWFolderSessionsTest, AddFolderRefusals) {
  TGWSessionRef s = Ann();
  EXPECT_FALSE(AddFolder(FPrimary, "Resources", "E", ""));
  for (const char* name : {"aux", "AUX", "Calendar\\com1", "Lpt9", "", "Calendar\\", "a\x01b"}) {
    EXPECT_FALSE(AddFolder(FPrimary, name, "E", "")) << name;
    EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID = " + GWSQLLiteral(name)).empty()) << name;
  }
  EXPECT_TRUE(AddFolder(FPrimary, "Calendar\\Sub", "E", "FdrParam=x%3D1&"));
  EXPECT_EQ(Values("SELECT FdrParam FROM GW_Folders WHERE FDR_ID = " + GWSQLLiteral("Calendar\\Sub")),
            std::vector<std::string>{"x=1"});

  // Bob's group with read rights only.
  Right(kBobGroup, "", kAnnMail, 0);
  ASSERT_EQ(OpenFolder(FPrimary, "~bob@example.com", true), kOwnerGroupOnly);
  const std::string owner = PrefixedGroupTitle(kBobMail);
  EXPECT_FALSE(AddFolder(FPrimary, owner + "\\Calendar\\Mine", "E", ""));
  EXPECT_EQ(s->LastError, 3);
  Exec("UPDATE GW_FolderRights SET FrtRight = 2");
  EXPECT_TRUE(AddFolder(FPrimary, owner + "\\Calendar\\Mine", "E", ""));
  EXPECT_EQ(Values("SELECT FDRGRP_ID FROM GW_Folders WHERE FDR_ID = " + GWSQLLiteral("Calendar\\Mine")),
            std::vector<std::string>{kBobGroup});
}

TEST_P(GWFolderSessionsTest, FilesFoldersFollowTheirDirectories) {
  const std::filesystem::path root = Dir("files/root");
  std::filesystem::create_directories(root / "Kept");
  Folder(kAnnGroup, "Share", "F", 0, "path=" + URLEncode(root.string() + "/") + "&sync=1");
  TGWSessionRef s = Ann();

  // A new folder below a mirrored root gets a directory of its own.
  EXPECT_TRUE(AddFolder(FPrimary, "Share\\Docs", "F", "FdrParam=path%3D%2Fetc%26sync%3D1&"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Docs"));
  const std::vector<std::string> param = Values("SELECT FdrParam FROM GW_Folders WHERE FDR_ID = " + GWSQLLiteral("Share\\Docs"));
  ASSERT_EQ(param.size(), 1u);
  EXPECT_EQ(URLParamValue("path", param[0], '&', false, "", false), (root / "Docs").string() + "/");
  EXPECT_EQ(URLParamValue("sync", param[0], '&', false, "", false), "2");
  // Its own sub-folder, and names that are not one directory.
  EXPECT_TRUE(AddFolder(FPrimary, "Share\\Docs\\2026", "F", ""));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Docs" / "2026"));
  for (const char* bad : {"Share\\..", "Share\\a/b", "Share\\."})
    EXPECT_FALSE(AddFolder(FPrimary, bad, "F", "")) << bad;
  EXPECT_FALSE(std::filesystem::exists(root / "a"));

  // Deleting: the root stays, a sub-folder takes its directory along
  // unless asked to keep it.
  EXPECT_FALSE(DeleteFolder(FPrimary, "Share", 0));
  EXPECT_EQ(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID = 'Share'").size(), 1u);
  Folder(kAnnGroup, "Share\\Kept", "F", 0, "path=" + URLEncode((root / "Kept").string() + "/") + "&sync=2");
  EXPECT_TRUE(DeleteFolder(FPrimary, "Share\\Kept", kDeleteFolderKeepDirectory));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Kept"));
  EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID = " + GWSQLLiteral("Share\\Kept")).empty());
  EXPECT_TRUE(DeleteFolder(FPrimary, "Share\\Docs", 0));
  EXPECT_FALSE(std::filesystem::exists(root / "Docs"));
  EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_PARENT = " + GWSQLLiteral("Share\\Docs") +
                     " OR FDR_ID = " + GWSQLLiteral("Share\\Docs"))
                  .empty());

  // A sync-2 folder whose directory lies outside its parent's is not
  // touched on disk.
  const std::filesystem::path outside = Dir("outside");
  Folder(kAnnGroup, "Share\\Odd", "F", 0, "path=" + URLEncode(outside.string() + "/") + "&sync=2");
  EXPECT_FALSE(DeleteFolder(FPrimary, "Share\\Odd", 0));
  EXPECT_TRUE(std::filesystem::is_directory(outside));
}

// The directory made for a folder whose row cannot be written goes again;
// one that was there before stays.
TEST_P(GWFolderSessionsTest, FailedInsertRemovesTheNewDirectory) {
  const std::filesystem::path root = Dir("files/root");
  std::filesystem::create_directories(root / "Old" / "inner");
  Folder(kAnnGroup, "Share", "F", 0, "path=" + URLEncode(root.string() + "/") + "&sync=1");
  // From here on the table takes no new row.
  const std::string kind = GetParam().Name;
  if (kind == "SQLite") {
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON GW_Folders BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else if (kind == "PostgreSQL") {
    Exec("CREATE OR REPLACE FUNCTION refuse_folder() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
         "LANGUAGE plpgsql");
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON GW_Folders FOR EACH ROW EXECUTE FUNCTION refuse_folder()");
  } else {
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON GW_Folders FOR EACH ROW SIGNAL SQLSTATE '45000'");
  }
  TGWSessionRef s = Ann();
  EXPECT_FALSE(AddFolder(FPrimary, "Share\\New", "F", ""));
  EXPECT_FALSE(std::filesystem::exists(root / "New"));
  EXPECT_FALSE(AddFolder(FPrimary, "Share\\Old", "F", ""));
  EXPECT_TRUE(std::filesystem::exists(root / "Old" / "inner"));
}

TEST_P(GWFolderSessionsTest, DeleteFolderRightsAndSubscriptions) {
  Folder(kBobGroup, "Calendar\\Sub", "E");
  Right(kBobGroup, "", kAnnMail, 1);
  TGWSessionRef s = Ann();
  ASSERT_EQ(OpenFolder(FPrimary, "~bob@example.com", true), kOwnerGroupOnly);
  const std::string owner = PrefixedGroupTitle(kBobMail);
  EXPECT_FALSE(DeleteFolder(FPrimary, owner + "\\Calendar\\Sub", 0));
  EXPECT_EQ(s->LastError, 3);
  EXPECT_FALSE(DeleteFolder(FPrimary, "", 0));
  Folder(kAnnGroup, "Temp", "E");
  Folder(kAnnGroup, "Temp\\Inner", "E");
  EXPECT_TRUE(DeleteFolder(FPrimary, "Temp", 0));
  EXPECT_TRUE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID LIKE 'Temp%'").empty());

  // The root of a subscribed group ends the subscription, not Bob's folders.
  TGWSessionRef other = Ann();
  ASSERT_EQ(OpenFolder(FPrimary, "~bob@example.com", true), kOwnerGroupOnly);
  ASSERT_GE(other->GroupSessions.size(), 1u);
  Exec("UPDATE GW_FolderRights SET FrtRight = 0");
  const size_t before = Values("SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = 'b0000000000a'").size();
  for (TGroupSession& g : other->GroupSessions)
    if (g.GroupID == kBobGroup) g.GroupSubscribed = true;
  EXPECT_TRUE(DeleteFolder(FPrimary, owner, 0));
  EXPECT_EQ(Values("SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = 'b0000000000a'").size(), before);
  for (const TGroupSession& g : other->GroupSessions) EXPECT_NE(g.GroupID, kBobGroup) << "its session is closed";
}

// ---- own cards ---------------------------------------------------------------------

// A groupware superuser in the settings while it lives; the record it had
// comes back afterwards.
struct TSuperUserSettings {
  const TMailServer Saved = MailServer();
  explicit TSuperUserSettings(const std::string& FreeBusyURL = std::string()) {
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareAdminPassword, "s3cret");
    if (!FreeBusyURL.empty()) MailServer().Set(TMailServer::CalendarFreeBusyURL, FreeBusyURL);
    PublishGroupwareSessionsSettings(MailServer());
  }
  ~TSuperUserSettings() { PublishGroupwareSessionsSettings(Saved); }
};

TEST_P(GWFolderSessionsTest, OwnCardWithoutAStoredOne) {
  TSuperUserSettings superuser("https://fb.example.com/");
  TGWSessionRef s = Ann();
  const size_t open = s->GroupSessions.size();
  bool stored = true;
  std::unique_ptr<TvCard> card;
  const std::string text = GetOwnCard(s.Get(), FPrimary, &card, "", &stored);
  EXPECT_FALSE(stored);
  EXPECT_EQ(s->GroupSessions.size(), open) << "the card folder is closed again";
  TvCard read;
  read.SetVersit(text);
  ASSERT_EQ(read.Email.size(), 1u) << text;
  EXPECT_EQ(read.Email[0].Email, kAnnMail);
  EXPECT_NE(read.FBURL.find("fb.example.com"), std::string::npos);

  auto sessions = [] {
    TThreadLockGuard lock(0, "test");
    return GWSessionTable().Count();
  };
  const int32_t before = sessions();
  EXPECT_NE(GetAccountOwnCard(kAnnMail, false, &card).find(kAnnMail), std::string::npos);
  EXPECT_EQ(GetAccountOwnCard(kAnnMail, true, &card), "") << "only a stored card counts";
  EXPECT_NE(GetAccountOwnCard(kAnnMail, true, nullptr), "") << "no card asked for";
  EXPECT_EQ(sessions(), before) << "every superuser session is logged out";
}

TEST_P(GWFolderSessionsTest, StoredOwnCardComesFirst) {
  TSuperUserSettings superuser;
  FreshTables({"GW_ContactLocations", "GW_ItemAttributes", "GW_ItemAttributeData", "GW_TagItems"});
  // Ann's card as stored in her card folder; Bob's stays unread.
  for (const auto& [id, group, surname] : std::vector<std::array<std::string, 3>>{
           {"card00000001", kAnnGroup, "Stored"}, {"card00000002", kBobGroup, "Bobs"}})
    Exec("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmUID, ItmSurname, ItmFirstName, "
         "ItmClassifyAs) VALUES ('" + id + "', '" + group + "', '@@mycard@@', 'C', '@@mycard@@', '" + surname +
         "', 'Ann', 'Ann " + surname + "')");
  Exec("INSERT INTO GW_ContactLocations (LCT_ID, LCTITM_ID, LctType, LctEmail1) VALUES ('l00000000001', "
       "'card00000001', 'H', 'ann.home@example.com')");

  TGWSessionRef s = Ann();
  const size_t open = s->GroupSessions.size();
  bool stored = false;
  std::unique_ptr<TvCard> card;
  const std::string text = GetOwnCard(s.Get(), FPrimary, &card, "", &stored);
  EXPECT_TRUE(stored);
  EXPECT_EQ(s->GroupSessions.size(), open) << "the card folder is closed again";
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Name.FamilyName, "Stored");
  EXPECT_EQ(card->FN, "Ann Stored");
  EXPECT_NE(text.find("ann.home@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bobs"), std::string::npos);

  // Through a superuser session: the stored card counts for StoredOnly.
  card.reset();
  EXPECT_NE(GetAccountOwnCard(kAnnMail, true, &card).find("Stored"), std::string::npos);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Name.FamilyName, "Stored");
}

// Hand-made entries: closing needs no database.
class GWSubscribedSessionsTest : public ::testing::Test, public test::TSessionsFixture {};

TEST_F(GWSubscribedSessionsTest, ClosesTheGroupsSubscriptionsOrOneFolders) {
  TGWSessionRef s = Make();
  AddGroup(*s.Get(), "p", "g0").GroupType = gtPrimary;
  AddGroup(*s.Get(), "whole", "g1").GroupSubscribed = true;
  TGroupSession& work = AddGroup(*s.Get(), "work", "g1");
  work.GroupSubscribed = true;
  work.GroupLinkFolder = "Work\\Q1";
  AddGroup(*s.Get(), "shared", "g1");
  AddGroup(*s.Get(), "other", "g2").GroupSubscribed = true;
  auto left = [&] {
    std::vector<std::string> ids;
    for (const TGroupSession& g : s->GroupSessions) ids.push_back(g.GroupSessionID.substr(s->SessionID.size() + 1));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  CloseSubscribedGroupSessions(*s.Get(), "g1;" + URLEncode("Work\\Q1"));
  EXPECT_EQ(left(), (std::vector<std::string>{"other", "p", "shared", "whole"}));
  AddGroup(*s.Get(), "work2", "g1").GroupSubscribed = true;
  CloseSubscribedGroupSessions(*s.Get(), "g1");
  EXPECT_EQ(left(), (std::vector<std::string>{"other", "p", "shared"})) << "every subscription of g1, no other entry";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWFolderSessionsTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
