// Item lists by folder type, deleting events and contacts (into the trash
// or for good, with their children), and moving items between folders, on
// the shipped schema of each database kind.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWContactWrites.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWItemDispatch.h"
#include "groupware/sessions/GWItemLists.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "testsupport/TestSupport.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace item_moves_test {

constexpr char kMoveMail[] = "ann@example.com";
constexpr char kMoveOwner[] = "a00000000001";
constexpr char kMoveGroup[] = "a0000000000a";

// Ann's primary group with Calendar and Contacts (default folders), an
// event folder "Other", two files folders, the trash and a union folder;
// attachments under tmp/att/.
class GWItemMovesTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    FreshFolderAndChildTables();
    std::string owner;
    ASSERT_TRUE(CreateOwner(kMoveMail, nullptr, owner, kDefaultFoldersBasic, kMoveOwner, kMoveGroup));
    // Inserts a folder only when no row has its id, so the set is complete whichever folders
    // CreateOwner has already made, and no id is inserted twice.
    for (const auto& [id, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Other", "E"}, {"Files", "F"}, {"Files2", "F"}, {"Both", "U"}})
      if (Values(std::string("SELECT FDR_ID FROM GW_Folders WHERE FDR_ID = '") + id + "'").empty())
        Exec(std::string("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, FdrParam, "
                       "Fdr_Default, FdrGAL, FdrHAB) VALUES ('") +
           id + "', '" + kMoveGroup + "', '', 7, '" + type + "', '', 0, 0, 0)");
    std::filesystem::create_directories(tmp / "att");
    FSession = Make();
    FSession->OwnerID = kMoveOwner;
    FSession->Email = kMoveMail;
    FPrimary = OpenGroup(FSession->SessionID, "", "", 0);
    ASSERT_FALSE(FPrimary.empty());
    // Entry 0 is the group session just opened. The path is set before any folder is opened from
    // it, because the files test stores through a folder session and expects the result below
    // tmp/att/.
    FSession->GroupSessions[0].GroupAttachmentPath = tmp / "att/";
    FCal = Open("Calendar");
    UseTrash(false);
  }
  // The switch belongs to the server settings, not to the fixture, so a test that turned it on
  // would change the next one. TearDown also runs after a failed ASSERT.
  void TearDown() override { UseTrash(false); }
  void UseTrash(bool On) {
    MailServer().Set(TMailServer::GroupwareUseTrash, On);
    Publish();
  }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failure
  // the caller goes on with an empty id.
  std::string Open(const std::string& Path) {
      const std::string id = OpenFolder(FPrimary, Path, false);
    EXPECT_FALSE(id.empty()) << Path;
    return id;
  }
  // Title fills both EvnTitle and EvnLocation, which lets the files test see that a rename changes
  // both. Recurrence is the RCR_ID of a series' rule, empty for a single event. The values go into
  // the SQL unescaped, so they must hold no quote.
  static void Event(const std::string& ID, const std::string& Folder, const std::string& Class = "E",
                    const std::string& Title = "", const std::string& Recurrence = "") {
    Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnOWN_ID, EvnTitle, EvnLocation, "
                     "EVNRCR_ID) VALUES ('") +
         ID + "', '" + kMoveGroup + "', '" + Folder + "', '" + Class + "', '" + kMoveOwner + "', '" + Title + "', '" + Title +
         "', '" + Recurrence + "')");
  }
  // Adds the item and one child row. The child's id swaps the first letter: c00000000001 gets the
  // location l00000000001, so distinct contacts never clash there.
  static void Contact(const std::string& ID, const std::string& Folder) {
    Exec(std::string("INSERT INTO GW_ContactItems (ITM_ID, ItmGRP_ID, ItmFolder, ItmClass, ItmOWN_ID) VALUES ('") + ID +
         "', '" + kMoveGroup + "', '" + Folder + "', 'C', '" + kMoveOwner + "')");
    Exec("INSERT INTO GW_ContactLocations (LCT_ID, LCTITM_ID, LctType, LctEmail1) VALUES ('l" + ID.substr(1) + "', '" +
         ID + "', 'H', 'x@example.com')");
  }
  // One reminder per event, its id made from the event's: e00000000002 gives r00000000002. Calling
  // it twice for an event would repeat the id.
  static void Reminder(const std::string& Event) {
    Exec("INSERT INTO GW_Reminders (RMN_ID, RmnEvn_ID, RmnType, RmnTime) VALUES ('r" + Event.substr(1) + "', '" +
         Event + "', 'A', 0)");
  }
  static std::string EventField(const std::string& ID, const std::string& Column) {
    const std::vector<std::string> v = Values("SELECT " + Column + " FROM GW_Events WHERE EVN_ID = '" + ID + "'");
    return v.empty() ? "<none>" : v.front();
  }
  static std::string ContactField(const std::string& ID, const std::string& Column) {
    const std::vector<std::string> v =
        Values("SELECT " + Column + " FROM GW_ContactItems WHERE ITM_ID = '" + ID + "'");
    return v.empty() ? "<none>" : v.front();
  }
  // Selects one row per match and counts the rows; "1=1" as Where counts the whole table.
  static size_t Count(const std::string& Table, const std::string& Where) {
    return Values("SELECT 1 FROM " + Table + " WHERE " + Where).size();
  }
  // Keeps the list's order, which the ordered union test depends on. List must not be null.
  static std::vector<std::string> IDs(const std::unique_ptr<TAnsiStringList>& List) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < List->Count(); ++i) out.push_back(List->Get(i));
    return out;
  }

  // The calls report failures by returning false or an empty text and leave the reason in this
  // session's LastError, which the tests read right after the call.
  TGWSessionRef FSession;
  // FPrimary is the group session from which Open makes folder sessions; FCal is the one for
  // Calendar. Item calls want a folder session, and some tests pass FPrimary to see it refused.
  std::string FPrimary, FCal;
};

TEST_P(GWItemMovesTest, ListsGoByFolderType) {
  Event("e00000000001", "Calendar", "E", "one");
  Event("e00000000002", "Both", "T", "two");
  Contact("c00000000001", "Contacts");
  Contact("c00000000002", "Both");
  EXPECT_EQ(GetItemList(FPrimary, "", "", ""), "") << "a group session is no folder session";
  EXPECT_EQ(IDs(GetItemIDs(FCal, "", "", "", "")), std::vector<std::string>{"e00000000001"});
  EXPECT_EQ(IDs(GetItemIDs(Open("Contacts"), "", "", "", "")), std::vector<std::string>{"c00000000001"});
  const std::string both = Open("Both");
  // A union folder merges both tables under the contact column names, so events too are sorted by
  // ITM_ID: "c00000000002" comes before "e00000000002". Without the order option the database
  // could return them either way.
  std::vector<std::string> ids = IDs(GetItemIDs(both, "", "", "order=ITM_ID", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"c00000000002", "e00000000002"}));
  // The row lies in GW_Events with its class in EvnClass, yet the filter on a union folder names
  // it ItmClass.
  EXPECT_EQ(IDs(GetItemIDs(both, "ItmClass = 'T'", "", "", "")), std::vector<std::string>{"e00000000002"});
  // With the fourth argument true the answer is a single row whose Count_ covers both tables: one
  // event plus one contact gives 2.
  const std::string count = GetUnionList(both, "", "", true, "");
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(count, index);
  ASSERT_EQ(rows.size(), 1u) << count;
  EXPECT_EQ(GetResultField(rows.front(), "Count_", index), "2");
  // Column names come back in the database's own case.
  std::string created = GetUnionList(both, "", "", false, "%s_Created");
  // The cast matters because tolower is undefined for negative values, which a plain char can have
  // for bytes above 127.
  for (char& c : created) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(created.find("itm_created"), std::string::npos) << created;
  // A format must be "%s" followed by the rest of one column name. The first of these carries more
  // SQL behind a valid start, the second has no "%s" for the table's prefix, and the third has
  // nothing after it.
  for (const char* format : {"%s_Created FROM GW_Owners --", "Evn_Created", "%s"}) {
    EXPECT_EQ(GetUnionList(both, "", "", false, format), "") << format;
    EXPECT_EQ(FSession->LastError, 5);
  }
  // The count below shows that the second statement did not run: both events are still there.
  EXPECT_EQ(GetUnionList(both, "1=1; DELETE FROM GW_Events", "", false, ""), "");
  EXPECT_EQ(Count("GW_Events", "1=1"), 2u);
  EXPECT_TRUE(IDs(GetItemIDs(FCal, "EvnTitle = 'none'", "", "", "")).empty()) << "a header alone holds no id";
}

// Needs no database, as only text is built. In "a;;b;" the empty parts drop out, leaving a and b.
// A filter puts the ids in parentheses, because And binds tighter than Or and b would otherwise
// match whatever its class. A quote inside an id is doubled, so the third case stays one literal.
// An empty list yields the filter alone.
TEST(GWItemIDConditionTest, IdsAreQuotedAndJoined) {
  struct TCase {
    const char* Filter;
    const char* IDs;
    const char* Expected;
  } cases[] = {
      {"EvnClass = 'E'", "a;b", "EvnClass = 'E' And (EVN_ID = 'a' Or EVN_ID = 'b')"},
      {"", "a;;b;", "EVN_ID = 'a' Or EVN_ID = 'b'"},
      {"", "x' Or '1'='1", "EVN_ID = 'x'' Or ''1''=''1'"},
      {"EvnClass = 'E'", "", "EvnClass = 'E'"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BuildItemIDCondition(c.Filter, c.IDs), c.Expected) << c.IDs;
  // 450 ids make three conditions: the first two take 400 and the third the last 50, which fits
  // chunks of 200. The third argument names the id column, here ITM_ID in place of EVN_ID.
  std::vector<std::string> many(450, "x");
  const std::vector<std::string> chunks = BuildItemIDConditions("", many, "ITM_ID");
  ASSERT_EQ(chunks.size(), 3u);
  std::string last;
  for (int i = 0; i < 50; ++i) last += "x;";
  EXPECT_EQ(chunks[2], BuildItemIDCondition("", last, "ITM_ID"));
}

TEST_P(GWItemMovesTest, DeletedEventsGoToTheTrashAndThenForGood) {
  Event("e00000000001", "Calendar");
  Event("e00000000002", "Calendar");
  Event("e00000000003", "Calendar", "O");
  // This event gets no reminder, so the final count over the whole reminder table can reach zero
  // although the event itself stays.
  Event("e00000000009", "Other");
  for (const char* e : {"e00000000001", "e00000000002", "e00000000003"}) Reminder(e);
  UseTrash(true);

  EXPECT_FALSE(DeleteEvent(FCal, "e00000000009", false, "")) << "not in this folder";
  EXPECT_EQ(FSession->LastError, 5);
  EXPECT_EQ(EventField("e00000000009", "EvnFolder"), "Other");
  // An empty id is an error here, not a request for the whole folder as it is in DeleteFolderItems
  // and MoveItems.
  EXPECT_FALSE(DeleteEvent(FCal, "", false, ""));
  EXPECT_EQ(FSession->LastError, 5);

  ASSERT_TRUE(DeleteEvent(FCal, "e00000000001", false, "")) << FSession->LastError;
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), kTrashFolderID);
  // The trash changes EvnFolder and keeps the former folder in EvnOriginalFolder; the row and its
  // children stay.
  EXPECT_EQ(EventField("e00000000001", "EvnOriginalFolder"), "Calendar");
  EXPECT_GT(std::stoll(EventField("e00000000001", "Evn_Deleted")), 0);
  EXPECT_EQ(Count("GW_Reminders", "RmnEvn_ID = 'e00000000001'"), 1u) << "kept for a restore";

  // An occurrence never goes to the trash; ";NORECOVERY" skips it too.
  ASSERT_TRUE(DeleteEvent(FCal, "e00000000003", false, ""));
  EXPECT_EQ(EventField("e00000000003", "EvnFolder"), "<none>");
  ASSERT_TRUE(DeleteEvent(FCal, "e00000000002", false, ";NORECOVERY"));
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "<none>");
  // Deleting for good takes the reminders along. Of the three made above, just that of the event
  // in the trash is left.
  EXPECT_EQ(Count("GW_Reminders", "RmnEvn_ID IN ('e00000000002', 'e00000000003')"), 0u);

  // From the trash itself it goes for good, children with it.
  const std::string trash = Open("@@TRASH@@");
  ASSERT_TRUE(DeleteEvent(trash, "e00000000001", false, ""));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "<none>");
  EXPECT_EQ(Count("GW_Reminders", "1=1"), 0u);

}

TEST_P(GWItemMovesTest, KeepChildrenLeavesThemInPlace) {
  Event("e00000000001", "Calendar");
  Reminder("e00000000001");
  // UseTrash is off since SetUp, so the event goes for good. The third argument keeps the
  // reminder, which then refers to an event that no longer exists.
  ASSERT_TRUE(DeleteEvent(FCal, "e00000000001", true, ""));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "<none>");
  EXPECT_EQ(Count("GW_Reminders", "RmnEvn_ID = 'e00000000001'"), 1u);
}

TEST_P(GWItemMovesTest, ListedItemsMoveAloneAndFiltersAreChecked) {
  // The title repeats the id, so that a filter on EvnTitle can pick out one event.
  for (const char* e : {"e00000000001", "e00000000002", "e00000000003"}) Event(e, "Calendar", "E", e);
  // The fault: a list without a filter moved the whole folder.
  ASSERT_TRUE(MoveItems(FCal, "", "Other", "", false, {"e00000000001", "e00000000002"}, "", false))
      << FSession->LastError;
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "Other");
  EXPECT_EQ(EventField("e00000000003", "EvnFolder"), "Calendar");
  EXPECT_EQ(EventField("e00000000001", "EvnOriginalFolder"), "Calendar");

  const std::string other = Open("Other");
  // With no item and no list the filter alone chooses: of the two events in Other just
  // e00000000002 goes back.
  ASSERT_TRUE(MoveItems(other, "", "Calendar", "", false, {}, "EvnTitle = 'e00000000002'", false));
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "Calendar");
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");

  // Item and list are empty, so the filter is all that limits the move. One that is refused must
  // stop the call instead of being dropped, or the whole folder would go.
  EXPECT_FALSE(MoveItems(other, "", "Calendar", "", false, {}, "1=1; DELETE FROM GW_Events", false));
  EXPECT_EQ(FSession->LastError, 5);
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");
  // Nothing limits this move, so it would take the whole folder; the unknown target has to be
  // noticed before a row changes.
  EXPECT_FALSE(MoveItems(other, "", "Missing", "", false, {}, "", false));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");

  // A long list goes in chunks; ids of other folders stay where they are.
  std::vector<std::string> many;
  // Builds twelve-character ids that match no event: for i = 7 the sum is 100000000007, dropping
  // its first digit leaves 00000000007, and "f" goes in front.
  for (int i = 0; i < 450; ++i) many.push_back("f" + std::to_string(100000000000 + i).substr(1));
  // The existing ids come last, as entries 451 and 452, so e00000000001 moves only if the last
  // chunk is run too. The 450 unknown ids do not make the call fail.
  many.push_back("e00000000001");
  many.push_back("e00000000003");
  ASSERT_TRUE(MoveItems(other, "", "Calendar", "", false, many, "", false));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Calendar");
  EXPECT_EQ(EventField("e00000000003", "EvnFolder"), "Calendar");

  // Through the records' calls: "a;b" is a list.
  ASSERT_TRUE(GroupwareAPI().MoveItems(FCal, "e00000000001;e00000000002", "Other", true));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");
  EXPECT_EQ(EventField("e00000000003", "EvnFolder"), "Calendar");
  EXPECT_FALSE(GroupwareAPI().GetItemInfo(other, "e00000000001").empty());
  // The folder id is "Other" here as well, but the group differs. A lookup by folder id alone
  // would find this event, so the group has to be part of the condition.
  Exec(std::string("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass) VALUES ('o00000000001', "
                   "'b0000000000b', 'Other', 'E')"));
  EXPECT_TRUE(GroupwareAPI().GetItemInfo(other, "o00000000001").empty()) << "another group's event";
  // A single item that is not found fails with error 5, whereas unknown ids in a list are passed
  // over.
  EXPECT_FALSE(MoveItems(other, "o00000000001", "Calendar", "", false, {}, "", false));
  EXPECT_EQ(FSession->LastError, 5);
}

TEST_P(GWItemMovesTest, SeriesMovesWithItsExceptions) {
  Event("e00000000001", "Calendar", "E", "series", "r00000000001");
  Event("x00000000001", "Calendar", "E", "moved occurrence");
  Exec("INSERT INTO GW_Recurrences (RCR_ID) VALUES ('r00000000001')");
  // This row ties the two events together: the series' EVNRCR_ID leads to the rule, ExpRcr_ID from
  // the rule to the exception, and ExpEvnID to the event that replaces one occurrence. The move
  // below names the series alone and must follow that chain to take x00000000001 along.
  Exec("INSERT INTO GW_Exceptions (EXP_ID, ExpRcr_ID, ExpDate, ExpEvnID) VALUES ('p00000000001', 'r00000000001', "
       "45000, 'x00000000001')");
  ASSERT_TRUE(MoveItems(FCal, "e00000000001", "Other", "", false, {}, "", false));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "Other");
  EXPECT_EQ(EventField("x00000000001", "EvnFolder"), "Other");

  // The folder-wide child delete takes exception events, exceptions and
  // rules of the folder's series at once.
  const std::string other = Open("Other");
  // The empty list stands for the whole folder. Exceptions and rules hold no folder of their own
  // and can be reached only through the series' EVNRCR_ID, so the two counts after the first show
  // that the link was followed.
  ASSERT_TRUE(DeleteFolderEvents(other, "Other", {}, false, "", "", true));
  EXPECT_EQ(Count("GW_Events", "1=1"), 0u);
  EXPECT_EQ(Count("GW_Exceptions", "1=1"), 0u);
  EXPECT_EQ(Count("GW_Recurrences", "1=1"), 0u);
}

TEST_P(GWItemMovesTest, FolderEventsGoByListAndKeepChildrenWhenAsked) {
  for (const char* e : {"e00000000001", "e00000000002"}) {
    Event(e, "Calendar");
    Reminder(e);
  }
  UseTrash(true);
  // The flag after the list keeps the children, and the last one forces the delete past the trash
  // although UseTrash is on. Both reminders therefore remain, one of them for an event that is
  // gone.
  ASSERT_TRUE(DeleteFolderEvents(FCal, "Calendar", {"e00000000001"}, true, "", "", true));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), "<none>");
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "Calendar") << "only the listed event";
  EXPECT_EQ(Count("GW_Reminders", "1=1"), 2u) << "children kept";
  ASSERT_TRUE(DeleteFolderEvents(FCal, "Calendar", {"e00000000002"}, false, "", "", false));
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), kTrashFolderID) << "no force: into the trash";
}

TEST_P(GWItemMovesTest, FolderItemsGoByKind) {
  Event("e00000000001", "Calendar");
  Event("e00000000002", "Calendar", "O");
  Event("e00000000003", "Other");
  Contact("c00000000001", "Contacts");
  Contact("c00000000002", "Contacts");
  UseTrash(true);
  // An empty id means every item of the folder. The plain event goes to the trash, while the
  // occurrence is deleted for good in the same call.
  ASSERT_TRUE(DeleteFolderItems(FCal, "", false, ""));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), kTrashFolderID);
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "<none>") << "occurrences are forced";
  EXPECT_EQ(EventField("e00000000003", "EvnFolder"), "Other");

  const std::string contacts = Open("Contacts");
  ASSERT_TRUE(DeleteFolderItems(contacts, "c00000000001", false, ""));
  EXPECT_EQ(ContactField("c00000000001", "ItmFolder"), kTrashFolderID);
  EXPECT_EQ(ContactField("c00000000001", "ItmOriginalFolder"), "Contacts");
  // The first contact has already left the folder for the trash, so this takes just the second,
  // with its location row. The check on c00000000001 shows that the trash was not touched.
  ASSERT_TRUE(DeleteFolderItems(contacts, "", false, ";NORECOVERY"));
  EXPECT_EQ(ContactField("c00000000002", "ItmFolder"), "<none>");
  EXPECT_EQ(Count("GW_ContactLocations", "LCTITM_ID = 'c00000000002'"), 0u);
  EXPECT_EQ(ContactField("c00000000001", "ItmFolder"), kTrashFolderID);

  // The trash (a union folder) empties both tables for good.
  ASSERT_TRUE(DeleteFolderItems(Open("@@TRASH@@"), "", false, ""));
  EXPECT_EQ(Count("GW_Events", "EvnFolder = '@@trash@@'"), 0u);
  EXPECT_EQ(Count("GW_ContactItems", "1=1"), 0u);

  // The folder is opened only after this loop, so the refusal with error 3 has to follow from the
  // entries changed here.
  for (TGroupSession& g : FSession->GroupSessions) g.Rights.Delete = false;
  EXPECT_FALSE(DeleteFolderItems(Open("Other"), "", false, ""));
  EXPECT_EQ(FSession->LastError, 3);
}

TEST_P(GWItemMovesTest, FolderContactsGoByList) {
  for (const char* c : {"c00000000001", "c00000000002", "c00000000003"}) Contact(c, "Contacts");
  const std::string contacts = Open("Contacts");
  ASSERT_TRUE(DeleteFolderContacts(contacts, "Contacts", {"c00000000001", "c00000000002"}, false, "", ""));
  EXPECT_EQ(Count("GW_ContactItems", "1=1"), 1u);
  EXPECT_EQ(ContactField("c00000000003", "ItmFolder"), "Contacts");
  EXPECT_EQ(Count("GW_ContactLocations", "1=1"), 1u);
  // A filter with a subselect is refused. As the list is empty, running without the filter would
  // delete the remaining contact; the count shows that it did not.
  EXPECT_FALSE(DeleteFolderContacts(contacts, "Contacts", {}, false, "", "ITM_ID = 'x' OR (SELECT 1) = 1"));
  EXPECT_EQ(Count("GW_ContactItems", "1=1"), 1u);
}

TEST_P(GWItemMovesTest, FilesItemsAreRenamedAndClashesRefused) {
  Event("f00000000001", "Files", "F", "a.txt");
  Event("f00000000002", "Files2", "F", "b.txt");
  const std::string files = Open("Files");
  // A copy of the folder's session entry, taken for StoreAttachment and GetAttachmentFilePath,
  // which want the entry and not its id.
  TGroupSession g;
  for (const TGroupSession& entry : FSession->GroupSessions)
    if (entry.GroupSessionID == files) g = entry;
  std::string data = "text of a";
  ASSERT_FALSE(StoreAttachment(g, kMoveGroup, "f00000000001", "AttName=a.txt&AttType=F&", data, false).empty());
  // The path ends in a separator, since file names are appended to it directly.
  const std::string folder = GetAttachmentFilePath(g, kMoveGroup, "f00000000001", "", "", false);
  ASSERT_TRUE(std::filesystem::exists(folder + "a.txt"));

  // Decoded, these are the parent directory, x/y, a NUL character and a\b. The last three hold no
  // forbidden character in their encoded form, so the name has to be checked after decoding and
  // before it reaches the disk.
  for (const char* bad : {"..", "x%2Fy", "%00", "a%5Cb"}) {
    EXPECT_FALSE(MoveItems(files, "f00000000001", "Files2", std::string(";COPYRENAMETO=") + bad, false, {}, "",
                           false))
        << bad;
    EXPECT_EQ(FSession->LastError, 5);
  }
  // Files2 already has a b.txt, so the rename stops with error 13 and the item stays in Files.
  // With ";FORCEREPLACE" below, the event in the way is deleted first, for good because UseTrash
  // is off.
  EXPECT_FALSE(MoveItems(files, "f00000000001", "Files2", ";COPYRENAMETO=b.txt", false, {}, "", false));
  EXPECT_EQ(FSession->LastError, 13);
  EXPECT_EQ(EventField("f00000000001", "EvnFolder"), "Files");
  ASSERT_TRUE(MoveItems(files, "f00000000001", "Files2", ";COPYRENAMETO=b.txt;FORCEREPLACE", false, {}, "", false))
      << FSession->LastError;
  EXPECT_EQ(EventField("f00000000001", "EvnFolder"), "Files2");
  EXPECT_EQ(EventField("f00000000001", "EvnTitle"), "b.txt");
  EXPECT_EQ(EventField("f00000000001", "EvnLocation"), "b.txt");
  EXPECT_EQ(EventField("f00000000002", "EvnFolder"), "<none>") << "replaced";
  // The directory was computed before the move and still holds the file: it goes by group and
  // item, not by folder, so the move changes just the file's name.
  EXPECT_TRUE(std::filesystem::exists(folder + "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "a.txt"));
  // Nothing left the attachment root.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(tmp.Path())))
    if (entry.is_regular_file() && entry.path().filename() == "b.txt")
      EXPECT_EQ(entry.path().string().rfind(tmp / "att", 0), 0u) << entry.path();
}

TEST_P(GWItemMovesTest, UnitTableServesTheCalls) {
  Event("e00000000001", "Calendar");
  UseTrash(true);
  // ASSERT and not EXPECT: calling through an empty entry would end the whole test program. This
  // entry takes no flag for keeping children.
  ASSERT_NE(GWSessionEntries().DeleteEvent, nullptr);
  ASSERT_TRUE(GWSessionEntries().DeleteEvent(FCal, "e00000000001", ""));
  EXPECT_EQ(EventField("e00000000001", "EvnFolder"), kTrashFolderID);
  Event("e00000000002", "Calendar");
  ASSERT_TRUE(GroupwareAPI().DeleteFolderItems(FCal, "e00000000002", 0, ";NORECOVERY"));
  EXPECT_EQ(EventField("e00000000002", "EvnFolder"), "<none>");
}

// The number of VEVENT components libical finds in a vCalendar text; -1
// when it does not parse.
int32_t ParsedEvents(const std::string& Text) {
#ifdef GS_HAVE_LIBICAL
  icalcomponent* root = icalparser_parse_string(Text.c_str());
  if (!root) return -1;
  int32_t count = 0;
  // For a text with several calendars libical returns a wrapping component as root, so the
  // calendar may lie one level down. Only the first calendar is counted, and a text that parses
  // but holds none gives 0, not -1.
  icalcomponent* calendar = icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT
                                ? root
                                : icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
  for (icalcomponent* c = calendar ? icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT) : nullptr; c;
       c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT))
    ++count;
  // Frees the calendar and its events too, as they belong to root; for that reason the count is
  // complete before this line.
  icalcomponent_free(root);
  return count;
#else
  (void)Text;
  return -1;
#endif
}

TEST_P(GWItemMovesTest, VersitExportByFolderType) {
#ifndef GS_HAVE_LIBICAL
  // FAIL returns from the test, so under CI a missing library is an error and cannot pass
  // unnoticed as a skip.
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  Event("e00000000001", "Calendar", "E", "one");
  Event("e00000000002", "Calendar", "E", "two");
  Event("e00000000003", "Other", "E", "three");
  // The Event helper sets no dates, so all three events get them here. Day 2460000 lies inside the
  // interval 2460000-2460001 that the expanding export asks for below.
  Exec("UPDATE GW_Events SET EvnStartDate = 2460000, EvnStartTime = 600, EvnEndDate = 2460000, EvnEndTime = 660");
  Contact("c00000000001", "Contacts");
  const std::string all = GetItemsVersit(FCal, "", "");
  EXPECT_EQ(ParsedEvents(all), 2) << all;
  const std::string one = GetItemsVersit(FCal, "e00000000001", "");
  EXPECT_EQ(ParsedEvents(one), 1) << one;
  EXPECT_NE(one.find("SUMMARY:one"), std::string::npos);
  // ";ITEMLIST" makes the second argument a list of ids; with ";EXPAND" below, the same argument
  // is an interval. Of the two ids just e00000000002 lies in Calendar, hence 1.
  EXPECT_EQ(ParsedEvents(GetEventsVersit(FCal, "e00000000002;e00000000003", "", ";ITEMLIST")), 1)
      << "an event of another folder is not exported";
  // An interval exports the folder's occurrences in it.
  const std::string expanded = GetEventsVersit(FCal, "2460000-2460001", "", ";EXPAND");
  EXPECT_EQ(ParsedEvents(expanded), 2) << expanded;

  const std::string contacts = Open("Contacts");
  // Contacts come out as vCards, which ParsedEvents cannot count, so the text itself is searched.
  const std::string cards = GetItemsVersit(contacts, "", "");
  EXPECT_NE(cards.find("BEGIN:VCARD"), std::string::npos) << cards;
  EXPECT_EQ(GetItemsVersit(FPrimary, "", ""), "") << "only folder sessions";
#endif
}

TEST_P(GWItemMovesTest, ItemInfoByTable) {
  Event("e00000000001", "Calendar");
  Contact("c00000000001", "Contacts");
  const std::string contacts = Open("Contacts");
  EXPECT_NE(GetItemInfo(FCal, "e00000000001", "").find("e00000000001"), std::string::npos);
  EXPECT_NE(GetItemInfo(contacts, "c00000000001", "").find("c00000000001"), std::string::npos);
  EXPECT_EQ(GetItemInfo(FPrimary, "e00000000001", ""), "") << "a group session is no folder session";
  // The same group session that was just refused now gets an answer. No folder type tells where to
  // look, so one session must find the event in GW_Events and the contact in GW_ContactItems.
  FSession->Super = true;
  EXPECT_NE(GetItemInfo(FPrimary, "e00000000001", "").find("e00000000001"), std::string::npos);
  EXPECT_NE(GetItemInfo(FPrimary, "c00000000001", "").find("c00000000001"), std::string::npos);
}

// Each TEST_P above runs once per kind, with the kind in its name; the condition test is a plain
// TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Kinds, GWItemMovesTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace item_moves_test
}  // namespace gs
