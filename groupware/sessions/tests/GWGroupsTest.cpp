/*
 * Checks how group sessions are opened, reused, listed, added, subscribed to and closed. The
 * closing test works on entries put into a session by hand, while the others run against a
 * database that is rebuilt for each test with two owners, Ann and Bob. A test there writes group
 * and right rows, makes a session with chosen fields and passes its SessionID to the call. It then
 * compares the returned id or text with what the call left in GroupSessions, LastError and the
 * tables. Steps within a test build on each other, so their order matters.
 */
#include "groupware/sessions/GWGroups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWGroupList.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"

namespace gs {
namespace {

// Hand-made entries: closing needs no database.
class GWCloseGroupTest : public ::testing::Test, public test::TSessionsFixture {};

// The entries are a primary group p, the members m1 and m2, and two virtual folders: v1 lists both
// members, v2 only m2. The closes then shrink the list step by step: 5 entries, 3 after v1 (v1 and
// m1 go), 1 after v2 (v2 and m2 go), and 0 once p is closed.
TEST_F(GWCloseGroupTest, VirtualFoldersCloseTheirMembersUnlessStillListed) {
  TGWSessionRef s = Make();
  AddGroup(*s.Get(), "p", "g0").GroupType = gtPrimary;
  AddGroup(*s.Get(), "m1", "g1").GroupType = gtFolder;
  AddGroup(*s.Get(), "m2", "g1").GroupType = gtFolder;
  TGroupSession& v1 = AddGroup(*s.Get(), "v1", "g1");
  v1.VirtualFolder = true;
  // A listed folder names its member by the full group session id, the session id plus "-" and the
  // entry's name. v1 is filled completely before v2 is added, so the reference need not outlive a
  // growing GroupSessions.
  v1.Folders = {{"a", "g1", s->SessionID + "-m1"}, {"b", "g1", s->SessionID + "-m2"}};
  TGroupSession& v2 = AddGroup(*s.Get(), "v2", "g1");
  v2.VirtualFolder = true;
  v2.Folders = {{"b", "g1", s->SessionID + "-m2"}};
  const std::string id = s->SessionID;

  // The last argument names a holder to leave out of the search. Without v1, m2 is still found
  // through v2, but m1 has no other holder and stops counting as a member. That difference decides
  // which members go when v1 closes.
  EXPECT_TRUE(IsVirtualFolderMember(*s.Get(), id + "-m2", ""));
  EXPECT_TRUE(IsVirtualFolderMember(*s.Get(), id + "-m2", id + "-v1"));
  EXPECT_FALSE(IsVirtualFolderMember(*s.Get(), id + "-m1", id + "-v1"));
  EXPECT_FALSE(IsVirtualFolderMember(*s.Get(), id + "-p", ""));

  // A listed member stays open when closed directly.
  EXPECT_TRUE(CloseGroup(id + "-m1"));
  EXPECT_EQ(s->GroupSessions.size(), 5u);

  EXPECT_TRUE(CloseGroup(id + "-v1"));
  std::vector<std::string> left;
  // Cuts off the session id and the dash, so that "<id>-m2" is compared as "m2". The names are
  // sorted because the order of the remaining entries is not what is tested.
  for (const TGroupSession& g : s->GroupSessions) left.push_back(g.GroupSessionID.substr(id.size() + 1));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"m2", "p", "v2"})) << "m2 is still listed by v2";
  EXPECT_FALSE(CloseGroup(id + "-v1")) << "gone";

  EXPECT_TRUE(CloseGroup(id + "-v2"));
  EXPECT_EQ(s->GroupSessions.size(), 1u) << "the last holder closes m2";
  // An entry of another group, listed by no virtual folder, so that only the closing of the
  // primary group can take it away.
  AddGroup(*s.Get(), "t", "g2");
  EXPECT_TRUE(CloseGroup(id + "-p"));
  EXPECT_TRUE(s->GroupSessions.empty()) << "closing the primary group closes all";
}

constexpr char kAnn[] = "ann@example.com";
constexpr char kBob[] = "bob@example.com";

class GWOpenGroupTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp only leaves that function, so without this return the table setup
    // would go on for a database kind that was skipped.
    if (IsSkipped()) return;
    FreshTables({"GW_Owners", "GW_Groups", "GW_Folders", "GW_FolderRights"});
    // FAnn receives the owner id that tests put into sessions and rows. The last argument fixes
    // the id of the primary group, which is why tests can expect "a0000000000a" literally.
    ASSERT_TRUE(CreateOwner(kAnn, nullptr, FAnn, kDefaultFoldersBasic, "a00000000001", "a0000000000a"));
    ASSERT_TRUE(CreateOwner(kBob, nullptr, FBob, kDefaultFoldersBasic, "b00000000001", "b0000000000a"));
  }
  // Writes the row directly, so a test can choose the id and the link columns itself. The title
  // goes through GWSQLLiteral because titles here contain backslashes, which not every database
  // reads alike in a literal. The other texts are pasted between quotes and must not contain one.
  static void Group(const std::string& ID, const std::string& Owner, const std::string& Title, int Global,
                    const std::string& Link = "", const std::string& LinkFolder = "") {
    Exec("INSERT INTO GW_Groups (GRP_ID, GrpOwn_ID, GrpPublic, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder) VALUES ('" +
         ID + "', '" + Owner + "', 1, " + GWSQLLiteral(Title) + ", " + std::to_string(Global) + ", '" + Link + "', '" +
         LinkFolder + "')");
  }
  // The folder id stays empty, so the right counts for the group and not for one named folder. The
  // address "anyone" grants it to every account.
  static void Right(const std::string& Group, const std::string& Email, int Right) {
    Exec("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('" + Group + "', '', '" +
         Email + "', " + std::to_string(Right) + ")");
  }
  // Fills in the fields directly instead of logging in, so each test can combine owner, address
  // and sharing freely. Super and Anonymous are set afterwards by the tests that need them.
  TGWSessionRef Session(const std::string& Owner, const std::string& Email, bool Sharing) {
    TGWSessionRef s = Make();
    s->OwnerID = Owner;
    s->Email = Email;
    s->Sharing = Sharing;
    return s;
  }
  static std::vector<std::string> GroupIDs(const TGWSessionObject& s) {
    std::vector<std::string> ids;
    for (const TGroupSession& g : s.GroupSessions) ids.push_back(g.GroupID);
    return ids;
  }
  std::string FAnn, FBob;
};

TEST_P(GWOpenGroupTest, SingleGroupsReuseAndOwnerPaths) {
  TGWSessionRef s = Session(FAnn, kAnn, true);
  // An empty group id asks for the owner's primary group.
  const std::string primary = OpenGroup(s->SessionID, "", "Mine", 0);
  ASSERT_FALSE(primary.empty());
  EXPECT_EQ(primary.rfind(s->SessionID + "-", 0), 0u);
  ASSERT_EQ(s->GroupSessions.size(), 1u);
  const TGroupSession& entry = s->GroupSessions[0];
  EXPECT_EQ(entry.GroupID, "a0000000000a");
  EXPECT_EQ(entry.GroupType, gtPrimary);
  EXPECT_TRUE(entry.Rights.Owner);
  EXPECT_EQ(entry.GroupTitle, "Mine") << "the row has no title";
  // The same code 4 follows the refused open further down, so success is told by the returned id
  // and not by LastError.
  EXPECT_EQ(s->LastError, 4);

  // Cleared so that the 5 expected next can only come from the reusing call.
  s->LastError = 0;
  EXPECT_EQ(OpenGroup(s->SessionID, "a0000000000a", "", 0), primary) << "reused";
  EXPECT_EQ(s->LastError, 5);
  // With this flag the same group gets a second entry under its own group session id instead of
  // being reused.
  const std::string second = OpenGroup(s->SessionID, "a0000000000a", "", kOpenGroupKeepOpen);
  EXPECT_NE(second, primary);
  EXPECT_EQ(s->GroupSessions.size(), 2u);

  // Bob's primary group by an owner path; quotes in an id change nothing.
  Right("b0000000000a", kAnn, 2);
  // The address after "~" selects the owner and with it the primary group; the folder part does
  // not change which group is opened. Ann gets in through the right row just written, hence
  // Rights.Owner stays false.
  const std::string bob = OpenGroup(s->SessionID, "~bob@example.com\\Calendar", "", 0);
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(s->GroupSessions.back().GroupID, "b0000000000a");
  EXPECT_EQ(s->GroupSessions.back().GroupOwner, FBob);
  EXPECT_FALSE(s->GroupSessions.back().Rights.Owner);
  EXPECT_EQ(OpenGroup(s->SessionID, "x' OR '1'='1", "", 0), "");
  EXPECT_EQ(OpenGroup("no-such-session", "", "", 0), "");

  // Without sharing a colleague's group stays closed; a super session opens it.
  TGWSessionRef closed = Session(FAnn, kAnn, false);
  // Ann's right on this group still exists from above, so the refusal comes from Sharing being off
  // alone.
  EXPECT_EQ(OpenGroup(closed->SessionID, "b0000000000a", "", 0), "");
  EXPECT_EQ(closed->LastError, 4);
  closed->Super = true;
  EXPECT_FALSE(OpenGroup(closed->SessionID, "b0000000000a", "", 0).empty());
  EXPECT_TRUE(closed->GroupSessions[0].Rights.Owner) << "a super session gets every right";
}

TEST_P(GWOpenGroupTest, AllGroupsOwnFirstGlobalsAndResources) {
  // Bob's global groups sort before Ann's; Ann has a second group of her own.
  Group("0b0000000001", FBob, "Team/Board", 1);
  Group("0b0000000002", FBob, "@@resources@@\\Room 1", 1);
  Group("0b0000000003", FBob, "Hidden", 1);
  Group("f00000000001", FAnn, "Second", 0);
  Right("0b0000000001", "anyone", 2);
  Right("0b0000000002", "anyone", 2);
  TGWSessionRef s = Session(FAnn, kAnn, true);
  const std::string first = OpenGroup(s->SessionID, "*", "", 0);
  // Ann's group "Second" is not opened because only one own group is, and "Hidden" is left out
  // because no right row covers it.
  ASSERT_EQ(s->GroupSessions.size(), 3u) << "one own group, two granted globals";
  EXPECT_EQ(first, s->GroupSessions[0].GroupSessionID);
  EXPECT_EQ(s->GroupSessions[0].GroupOwner, FAnn) << "the owner's group is swapped to entry 0";
  EXPECT_EQ(s->GroupSessions[0].GroupType, gtPrimary);
  std::map<std::string, TGroupSession> byID;
  for (const TGroupSession& g : s->GroupSessions) byID[g.GroupID] = g;
  EXPECT_EQ(byID.count("0b0000000003"), 0u) << "no rights on it";
  // The slash of the stored title comes back as a backslash, the separator used in group paths.
  EXPECT_EQ(byID["0b0000000001"].GroupTitle, "Team\\Board");
  EXPECT_TRUE(byID["0b0000000001"].GroupGlobal);
  // The "@@resources@@\" prefix of the title decides the type: the row has GrpGlobal 1, yet the
  // entry is a resource and not a global group, and the session's Resources flag is set.
  EXPECT_EQ(byID["0b0000000002"].GroupType, gtResource);
  EXPECT_FALSE(byID["0b0000000002"].GroupGlobal);
  EXPECT_TRUE(s->Resources);

  // Again: the first set is closed, new ids. Flags 3 keeps it and adds nothing shown.
  const std::vector<std::string> before = GroupIDs(*s.Get());
  const std::string again = OpenGroup(s->SessionID, "*", "", 0);
  EXPECT_NE(again, first);
  EXPECT_EQ(s->GroupSessions.size(), 3u);
  OpenGroup(s->SessionID, "*", "", kOpenGroupKeepOpen | kOpenGroupSkipOwn);
  EXPECT_EQ(s->GroupSessions.size(), 3u) << "the globals are shown already";

  // A super session opens every row, own groups included.
  TGWSessionRef super = Session(FAnn, kAnn, false);
  super->Super = true;
  OpenGroup(super->SessionID, "*", "", 0);
  // Five are Ann's two groups plus Bob's three global ones. "Hidden" is among them, since a super
  // session needs no right row.
  EXPECT_EQ(super->GroupSessions.size(), 5u);

  // An anonymous session gets one entry without owner or rights.
  TGWSessionRef anon = Session("", "anyone", true);
  anon->Anonymous = true;
  ASSERT_FALSE(OpenGroup(anon->SessionID, "*", "", 0).empty());
  ASSERT_EQ(anon->GroupSessions.size(), 1u);
  // The requested star itself stands as the group id, in place of the id of a row.
  EXPECT_EQ(anon->GroupSessions[0].GroupID, "*");
  EXPECT_FALSE(anon->GroupSessions[0].Rights.FolderRead);
}

TEST_P(GWOpenGroupTest, AllGroupsCreateTheMissingPrimaryGroup) {
  // Inserted directly and not through CreateOwner, so that this owner starts without a group or
  // folders and opening has to make them.
  Exec("INSERT INTO GW_Owners (OWN_ID, OwnEmail) VALUES ('c00000000001', 'cy@example.com')");
  TGWSessionRef s = Session("c00000000001", "cy@example.com", true);
  ASSERT_FALSE(OpenGroup(s->SessionID, "*", "", 0).empty());
  ASSERT_EQ(s->GroupSessions.size(), 1u);
  EXPECT_EQ(s->GroupSessions[0].GroupID, GetPrimaryGroupID("", "c00000000001"));
  EXPECT_FALSE(Values("SELECT FDR_ID FROM GW_Folders WHERE FDRGRP_ID = '" + s->GroupSessions[0].GroupID + "'")
                   .empty())
      << "default folders made";
}

// A subscription is a group row of Ann's whose GrpLink names another group. Its entry takes
// GroupID and GroupOwner from the target, while GroupOriginalID keeps the id of the subscribing
// row. The entries are therefore looked up by GroupOriginalID, as two of them share the target
// b0000000000a.
TEST_P(GWOpenGroupTest, SubscriptionsResolveToTheirTarget) {
  const std::string shown = PrefixedGroupTitle(kBob);
  Group("c00000000001", FAnn, "~bob@example.com", 0, "b0000000000a");  // whole group, titled
  Group("c00000000002", FAnn, "Old name", 0, "b0000000000a", "Calendar");  // a folder, retitled
  Group("c00000000003", FAnn, "~gone", 0, "ffffffffffff");  // target missing: kept
  Group("d0000000000b", FBob, "", 0);
  Group("c00000000004", FAnn, "", 0, "d0000000000b");  // no title anywhere: dropped
  Right("b0000000000a", "anyone", 2);
  // Right() writes only rows without a folder id, so the right on the single folder is inserted
  // here.
  Exec("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('b0000000000a', "
       "'Calendar', 'anyone', 2)");
  TGWSessionRef s = Session(FAnn, kAnn, true);
  ASSERT_FALSE(OpenGroup(s->SessionID, "*", "", 0).empty());
  std::map<std::string, TGroupSession> byOriginal;
  for (const TGroupSession& g : s->GroupSessions) byOriginal[g.GroupOriginalID] = g;
  // The count is asserted first because operator[] on a missing key would quietly add an empty
  // entry.
  ASSERT_EQ(byOriginal.count("c00000000001"), 1u);
  const TGroupSession& whole = byOriginal["c00000000001"];
  EXPECT_EQ(whole.GroupID, "b0000000000a");
  EXPECT_EQ(whole.GroupOwner, FBob);
  EXPECT_TRUE(whole.GroupSubscribed);
  EXPECT_EQ(whole.GroupTitle, shown);
  // Opening also changes the table: the row whose target has no title is deleted, while the row
  // whose target does not exist stays.
  EXPECT_EQ(Values("SELECT GRP_ID FROM GW_Groups WHERE GRP_ID IN ('c00000000003', 'c00000000004')"),
            (std::vector<std::string>{"c00000000003"}));
  EXPECT_EQ(Values("SELECT GrpTitle FROM GW_Groups WHERE GRP_ID = 'c00000000002'"),
            (std::vector<std::string>{shown}))
      << "the title is stored as shown";
  // The folder subscription opens beside it: same title, its own folder.
  ASSERT_EQ(byOriginal.count("c00000000002"), 1u);
  EXPECT_EQ(byOriginal["c00000000002"].GroupLinkFolder, "Calendar");
  EXPECT_EQ(byOriginal["c00000000002"].GroupID, "b0000000000a");
}

// The rows of a result text as GRP_ID values.
std::vector<std::string> ListedIDs(const std::string& Text) {
  // ResultRows fills the index from the text's header, and GetResultField then uses it to find the
  // column, so the rows must be split first.
  THeaderIndexList index;
  std::vector<std::string> ids;
  for (const std::string& row : ResultRows(Text, index)) ids.push_back(GetResultField(row, "GRP_ID", index));
  return ids;
}

TEST_P(GWOpenGroupTest, GroupListVisibility) {
  Group("b0000000000c", FBob, "Shared", 0);
  Group("b0000000000d", FBob, "Team", 0);
  Group("b0000000000e", FBob, "Private", 0);
  Right("b0000000000c", kAnn, 2);
  Right("b0000000000d", "anyone", 2);
  Right("b0000000000e", "carl@example.com", 2);
  TGWSessionRef ann = Session(FAnn, kAnn, true);
  EXPECT_EQ(ListedIDs(GetGroupList(ann->SessionID, "")), (std::vector<std::string>{"a0000000000a"}))
      << "only the owner's own groups";
  // "Private" is missing because its only right row names another address.
  EXPECT_EQ(ListedIDs(GetGroupList(ann->SessionID, kBob)), (std::vector<std::string>{"b0000000000c", "b0000000000d"}));
  TGWSessionRef bob = Session(FBob, kBob, true);
  EXPECT_EQ(ListedIDs(GetGroupList(bob->SessionID, kBob)).size(), 3u) << "the owner sees every row";
  TGWSessionRef closed = Session(FAnn, kAnn, false);
  EXPECT_EQ(GetGroupList(closed->SessionID, kBob), "");
  EXPECT_EQ(closed->LastError, 1);

  // A super session becomes the account of "x:address" for good; with a
  // bare address it lists (and makes) that owner's groups.
  TGWSessionRef super = Session("", "gwadmin", true);
  super->Super = true;
  // The part before the colon is the owner to list, the part after it the account to become. The
  // result is thus the same two groups that Ann sees, and the session has lost its super state.
  EXPECT_EQ(ListedIDs(GetGroupList(super->SessionID, std::string(kBob) + ":" + kAnn)),
            (std::vector<std::string>{"b0000000000c", "b0000000000d"}));
  EXPECT_FALSE(super->Super);
  EXPECT_EQ(super->OwnerID, FAnn);
  Exec("INSERT INTO GW_Owners (OWN_ID, OwnEmail) VALUES ('c00000000001', 'cy@example.com')");
  // A new session is needed, since the previous one is now Ann's and no longer super.
  TGWSessionRef admin = Session("", "gwadmin", true);
  admin->Super = true;
  // The first listing returns no rows but makes the group, so only the second one shows it.
  EXPECT_TRUE(ListedIDs(GetGroupList(admin->SessionID, "cy@example.com")).empty());
  EXPECT_EQ(ListedIDs(GetGroupList(admin->SessionID, "cy@example.com")).size(), 1u) << "made by the first listing";
}

TEST_P(GWOpenGroupTest, AddGroupWritesAndGuardsGlobalTitles) {
  TGWSessionRef ann = Session(FAnn, kAnn, true);
  const std::string primary = OpenGroup(ann->SessionID, "", "", 0);
  // The gs:: is needed because the fixture inherits an AddGroup of its own, which would hide this
  // one. Fields arrive URL-encoded, so "Board%20%27A%27" is stored as "Board 'A'". A GRP_ID among
  // them is ignored and the new group gets a generated id of 12 characters.
  const std::string made = gs::AddGroup(ann->SessionID, "GrpTitle=Board%20%27A%27&GrpGlobal=1&GRP_ID=forged&", "");
  ASSERT_EQ(made.size(), 12u);
  EXPECT_EQ(GetGroupOwnerID(made), FAnn);
  EXPECT_EQ(Values("SELECT GrpTitle FROM GW_Groups WHERE GRP_ID = '" + made + "'"),
            (std::vector<std::string>{"Board 'A'"}));
  EXPECT_TRUE(Values("SELECT GRP_ID FROM GW_Groups WHERE GRP_ID = 'forged'").empty());
  // The same global title elsewhere is refused and nothing is written; the
  // group that carries it may keep it.
  EXPECT_EQ(gs::AddGroup(primary, "GrpTitle=Board%20%27A%27&GrpGlobal=1&", ""), "");
  EXPECT_EQ(ann->LastError, 4);
  // Shows that the refused call did not set GrpGlobal on the primary group either.
  EXPECT_TRUE(Values("SELECT GRP_ID FROM GW_Groups WHERE GrpGlobal = 1 AND GRP_ID <> '" + made + "'").empty());
  EXPECT_EQ(gs::AddGroup(ann->SessionID, "GrpTitle=Board%20%27A%27&GrpGlobal=1&", made), made);
  // Renaming a group published to the directory renames its entry there.
  test::TSessionCallRecorder recorder;
  recorder.PublishedGroup = made;
  const std::string board = OpenGroup(ann->SessionID, made, "", 0);
  EXPECT_EQ(gs::AddGroup(board, "GrpTitle=Board%20B&GrpGlobal=1&", ""), made);
  // The call carries the old title beside the new one, so the old title has to be known before the
  // row is overwritten.
  EXPECT_EQ(recorder.CallsOf("RenameLDAPGroup"), (std::vector<std::string>{made + "|Board 'A'|Board B"}));
  // Someone else's group, an anonymous session: refused.
  TGWSessionRef bob = Session(FBob, kBob, true);
  // The code 2 for a group of another owner differs from the 4 for a title already taken.
  EXPECT_EQ(gs::AddGroup(bob->SessionID, "GrpTitle=mine", made), "");
  EXPECT_EQ(bob->LastError, 2);
  TGWSessionRef anon = Session("", "anyone", true);
  anon->Anonymous = true;
  EXPECT_EQ(gs::AddGroup(anon->SessionID, "GrpTitle=x", ""), "");
  // Reminder switches on the open primary group.
  EXPECT_EQ(gs::AddGroup(primary, "GrpRemindersDisabled=1&GrpReminderEmail=r%40example.com&", ""), "a0000000000a");
  EXPECT_TRUE(ann->GroupSessions[0].GroupRemindersDisabled);
  EXPECT_EQ(Values("SELECT GrpReminderEmail FROM GW_Groups WHERE GRP_ID = 'a0000000000a'"),
            (std::vector<std::string>{"r@example.com"}));
  EXPECT_EQ(GetGroupOwnerEmail(primary), kAnn);
}

TEST_P(GWOpenGroupTest, SubscribeQueuesForOtherSessionsAndUnsubscribes) {
  Right("b0000000000a", "anyone", 2);
  TGWSessionRef ann = Session(FAnn, kAnn, true);
  TGWSessionRef other = Session(FAnn, kAnn, true);
  const std::string primary = OpenGroup(ann->SessionID, "", "", 0);
  OpenGroup(other->SessionID, "", "", 0);
  // The returned id is that of the new subscription row in GW_Groups, not a group session id; the
  // check after unsubscribing looks for that row.
  const std::string sub = SubscribeGroup(ann->SessionID, kBob, "");
  ASSERT_EQ(sub.size(), 12u);
  EXPECT_EQ(SubscribeGroup(ann->SessionID, kBob, ""), sub) << "the open subscription";
  // Still one action after two calls: the repeated subscription queues nothing more.
  EXPECT_EQ(other->DeferredActions.size(), 1u) << "the owner's other session is told";
  // Called only for its side effect, since looking a session up runs its deferred actions.
  GetSessionObject(other->SessionID, false, false);
  EXPECT_EQ(GroupIDs(*other.Get()), (std::vector<std::string>{"a0000000000a", "b0000000000a"}))
      << "its next lookup opens the subscription";
  ASSERT_EQ(ann->GroupSessions.size(), 2u);
  const TGroupSession bobs = ann->GroupSessions[1];
  EXPECT_EQ(bobs.GroupID, "b0000000000a");
  EXPECT_TRUE(bobs.GroupSubscribed);
  // The owner's address is that of the target group, although the subscription row belongs to Ann.
  EXPECT_EQ(GetGroupOwnerEmail(bobs.GroupSessionID), kBob);

  EXPECT_FALSE(UnsubscribeGroup(primary, "~nobody@example.com")) << "no open group matches";
  // The subscription is found by its shown title among the session's open groups. Both the row and
  // the entry go, which leaves only the primary group.
  EXPECT_TRUE(UnsubscribeGroup(primary, PrefixedGroupTitle(kBob)));
  EXPECT_TRUE(Values("SELECT GRP_ID FROM GW_Groups WHERE GRP_ID = '" + sub + "'").empty());
  EXPECT_EQ(ann->GroupSessions.size(), 1u) << "its group session is closed";
}

// Runs every TEST_P above once for each database kind; the last argument supplies the name shown
// for it in the test's name.
INSTANTIATE_TEST_SUITE_P(Kinds, GWOpenGroupTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace
}  // namespace gs
