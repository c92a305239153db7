// The event list query on the shipped schema: computed columns (folder
// paths of other groups, owner addresses, link extras), masking, the count
// form, refused column lists, link items, recurrence ids and the owner-item
// test with its cache.
#include "groupware/sessions/GWEventList.h"

#include <gtest/gtest.h>

#include <map>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace event_list_test {

// What the entry table is asked, and the rows it hands out.
struct TEntryLog {
  std::map<std::string, std::string> Events;  // event id -> result text
  std::vector<std::string> Writes;            // "group session|params|item id"
  // The meeting entry appends this text to its answer.
  std::string Meeting;
};
// The replaced entries capture nothing and reach the test's data through this one object. It lives
// as long as the process, so SetUp must reset it before each test.
TEntryLog& Log() {
  static TEntryLog log;
  return log;
}

// Builds the smallest result text, a header line and one row, each ended by CR LF. Both are
// expected in encoded form with "&" after each field.
std::string OneRow(const std::string& header, const std::string& row) { return header + "\r\n" + row + "\r\n"; }

// The list runs against the real database, while the entries for reading, writing and meetings are
// replaced by ones that answer from Log() or record into it. Linked items therefore need no rows
// of their own, and writes can be compared as text.
class GWEventListTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    if (IsSkipped()) return;
    Log() = TEntryLog();
    // The answer depends on the id alone. An id that is not in the log gives an empty text, as a
    // missing item would.
    FEntries.GetEventInfo = [](const std::string&, const std::string& id, const std::string&) {
      const auto it = Log().Events.find(id);
      return it == Log().Events.end() ? std::string() : it->second;
    };
    // A new item gets a fixed id, so a test can predict what a following call with that id looks
    // like. A given id is handed back.
    FEntries.AddEventInfo = [](const std::string& group, const std::string& params, const std::string& id) {
      Log().Writes.push_back(group + "|" + params + "|" + id);
      return id.empty() ? std::string("n00000000001") : id;
    };
    // The arguments are echoed in the answer, which lets a test see exactly what the caller
    // passed.
    FEntries.GetMeetingInfo = [](TGWSessionObject&, const std::string& email, const std::string& id,
                                 const std::string& mode) {
      return email + "|" + id + "|" + mode + "|" + Log().Meeting;
    };
    // The table is registered by address and lives inside the fixture, so the earlier one is kept
    // and must be put back in TearDown before this object is gone.
    FPrevious = SetGWSessionEntries(&FEntries);

    test::InstallZoneCatalog();
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "ann@example.com";
    test::TBerlinZoneScope::UseTokyo(s);
    s.OwnerEmailCache.Add("o2=bob@example.com");
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    TGroupSession& team = AddGroup(s, "t", "g1");
    team.GroupTitle = "Team";
    AddGroup(s, "a", "g1").Rights.Admin = true;
  }
  void TearDown() override { SetGWSessionEntries(FPrevious); }
  static void Event(const std::string& id, const std::string& group, const std::string& owner,
                    const std::string& share, const std::string& folder = "Work", const std::string& cls = "E",
                    const std::string& link = "") {
    // The recurrence id is the event id with an "r" in front, so e1 has re1. All events here are
    // timed, from 600 to 660 on the same day, in local format.
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnClass, EvnShareType, EvnTitle, EvnLocation, "
         "EvnOWN_ID, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTimeFormat, EvnLinkID, EVNRCR_ID) "
         "VALUES ('" + id + "', '" + group + "', '" + folder + "', '" + cls + "', '" + share + "', 'Title " + id +
         "', 'Room', '" + owner + "', 2461000, 600, 2461000, 660, 'L', '" + link + "', 'r" + id + "')");
  }
  std::string GroupSession(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  // The rows of a list, each as column -> decoded value.
  static std::vector<std::map<std::string, std::string>> Rows(const std::string& text) {
    return test::ResultRowMaps(text);
  }
  // Uses the ordinary list form for a group session given by suffix. A refused query leaves the
  // result empty, which is what the callers check.
  std::string List(const char* group, const std::string& fields, const std::string& filter = "") {
    std::string result;
    QueryEventList(result, GroupSession(group), filter, fields, "EVENTLIST", "", false, kEventListNoRefresh);
    return result;
  }

  TGWSessionEntries FEntries;
  const TGWSessionEntries* FPrevious = nullptr;
  test::TBerlinZoneScope FZone;
  TGWSessionRef FSession;
};

TEST_P(GWEventListTest, ListsFillComputedColumnsAndMaskOthersPrivateRows) {
  Event("e1", "g1", "o1", "P");
  Event("e2", "g1", "o2", "P");
  Event("e3", "g1", "o2", "C");
  Event("e4", "g1", "o2", "U");
  Event("e5", "g0", "o2", "P", "Home");
  Event("x1", "g9", "o2", "U");

  auto rows = Rows(List("t", "EvnTitle,EvnFolder,EvnOwnerEmail,Evn_EditCounter", "EvnStartDate > 0"));
  ASSERT_EQ(rows.size(), 4u) << "the group's rows only";
  // No order is asked for, so the rows are keyed by id before they are compared.
  std::map<std::string, std::map<std::string, std::string>> byID;
  for (auto& row : rows) byID[row["evn_id"]] = row;
  EXPECT_EQ(byID["e1"]["evnfolder"], "Team\\Work") << "another group's folder is shown under its title";
  EXPECT_EQ(byID["e1"]["evntitle"], "Title e1") << "own private row in full";
  // The event is the session owner's own, so the address is the session's Email. The address of o2
  // in e4 comes from the cache filled in SetUp.
  EXPECT_EQ(byID["e1"]["evnowneremail"], "ann@example.com");
  EXPECT_EQ(byID["e4"]["evnowneremail"], "bob@example.com");
  EXPECT_EQ(byID["e4"]["evntitle"], "Title e4");
  // Private and confidential rows of others are treated alike: title, location and owner address
  // are blanked, while the times and the folder stay readable.
  for (const char* masked : {"e2", "e3"}) {
    SCOPED_TRACE(masked);
    EXPECT_EQ(byID[masked]["evntitle"], "");
    EXPECT_EQ(byID[masked]["evnlocation"], "");
    EXPECT_EQ(byID[masked]["evnowneremail"], "");
    EXPECT_EQ(byID[masked]["evnstarttime"], "600") << "busy rows keep their times";
    EXPECT_EQ(byID[masked]["evnfolder"], "Team\\Work");
  }

  // The primary group keeps its folder text; an admin sees everything.
  rows = Rows(List("p", "EvnFolder"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["evnfolder"], "Home");
  // The title is there although only EvnFolder was asked for, so the field list adds to the
  // template's own columns. The row is private and belongs to o2, yet is not masked in the primary
  // group.
  EXPECT_EQ(rows[0]["evntitle"], "Title e5") << "another's item in the owner's primary group";
  rows = Rows(List("a", "EvnFolder"));
  ASSERT_EQ(rows.size(), 4u);
  for (auto& row : rows) EXPECT_EQ(row["evntitle"], "Title " + row["evn_id"]);

  // The count form: the template's text as it comes.
  std::string count;
  QueryEventList(count, GroupSession("t"), "", "", "EVENTLISTCOUNT", "", true, kEventListNoRefresh);
  ASSERT_EQ(Rows(count).size(), 1u);
  // The masked rows are counted too, so the number agrees with the four rows of the list.
  EXPECT_EQ(Rows(count)[0]["cnt"], "4");

  // Column lists are column names of the event table, nothing else; an
  // unknown group session gives nothing.
  for (const char* fields : {"EvnTitle, (SELECT OwnEmail FROM GW_Owners)", "EvnTitle FROM GW_Owners --", "Nope"}) {
    SCOPED_TRACE(fields);
    // Cleared in each round so that the parameter error must come from this column list.
    FSession->LastError = 0;
    EXPECT_EQ(List("t", fields), "");
    EXPECT_EQ(FSession->LastError, kItemErrParams);
  }
  EXPECT_EQ(List("zz", "EvnTitle"), "");
  std::string refused;
  QueryEventList(refused, GroupSession("t"), "EvnTitle = 'a'; DROP TABLE GW_Events", "", "EVENTLIST", "", false,
                 kEventListNoRefresh);
  EXPECT_EQ(refused, "");
  // The condition above carried a second statement that drops the table, so finding e1 shows that
  // it did not run.
  EXPECT_EQ(Values("SELECT EVN_ID FROM GW_Events WHERE EVN_ID = 'e1'").size(), 1u);
}

TEST_P(GWEventListTest, RowHookRewritesOnlyWhatItCan) {
  TGWSessionObject& s = *FSession.Get();
  TAnsiStringList lines;
  // The hook finds its columns by name in the first line, so a header must be there before any row
  // is passed.
  lines.Add("EVN_ID&EvnGrp_ID&EvnFolder&EvnOWN_ID&");
  TResultRowHook hook;
  hook.Lines = &lines;
  hook.Session = &s;
  hook.GroupIndex = 1;
  hook.FolderOn = hook.OwnerOn = true;
  std::string row = "e1&g1&Work%2FA&o2&";
  EventRowCallback(hook, nullptr, row);
  // The folder is decoded, put behind the group title and encoded again. Work%2FA becomes Work/A,
  // and the joining backslash becomes %5C while the slash stays plain. The other fields must not
  // change.
  EXPECT_EQ(row, "e1&g1&Team%5CWork/A&o2&");
  EXPECT_FALSE(hook.OwnerOn) << "no owner e-mail column: switched off";
  // The title comes from the group session that matches the row's group id. There is none for g9,
  // so the row has to stay as it is.
  row = "e2&g9&Work&o2&";
  EventRowCallback(hook, nullptr, row);
  EXPECT_EQ(row, "e2&g9&Work&o2&") << "a group without an open session";

  TResultRowHook noGroup;
  TAnsiStringList other;
  // Without a group id column the title for a folder cannot be found. The hook then leaves the row
  // alone and switches the folder step off.
  other.Add("EVN_ID&EvnFolder&");
  noGroup.Lines = &other;
  noGroup.Session = &s;
  noGroup.FolderOn = true;
  row = "e1&Work&";
  EventRowCallback(noGroup, nullptr, row);
  EXPECT_EQ(row, "e1&Work&");
  EXPECT_FALSE(noGroup.FolderOn);
}

TEST_P(GWEventListTest, LinkExtrasByClass) {
  TGWSessionObject& s = *FSession.Get();
  const std::string header = "EVN_ID&EvnClass&EvnTitle&EvnNote&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&"
                             "EvnTimeFormat&EvnComplete&EvnModifiedOWN_ID&EvnDescFormat&";
  // The texts are encoded as in a real result. The only owner id in this header is
  // EvnModifiedOWN_ID, so the owner address of a file link below must be derived from it.
  Log().Events["ev"] = OneRow(header, "ev&E&Party&bring%20food&2461000&600&2461000&660&L&0&o2&text&");
  Log().Events["day"] = OneRow(header, "day&E&Holiday&&2461000&-1&2461001&-1&L&0&o2&&");
  Log().Events["file"] = OneRow(header, "file&F&Plan.pdf&&0&-1&0&-1&&50&o2&&");
  Log().Meeting = "MtgTitle=Standup&";

  std::string extras;
  GetLinkExtras(extras, s, 1, "Q", "ev");
  EXPECT_EQ(URLParamValue("EvnTitle", extras, '&', false, "", false), "Party");
  EXPECT_EQ(URLParamValue("EvnNote", extras, '&', false, "", false), "bring food");
  EXPECT_EQ(URLParamValue("EvnStartTime", extras, '&', false, "", false), "1080") << "10:00 Berlin in Tokyo";
  // The linked row has no such columns, so both acceptance fields are filled with 0.
  EXPECT_EQ(URLParamValue("EvnAccepted", extras, '&', false, "", false), "0");
  EXPECT_EQ(URLParamValue("EvnAcceptedParticipantCount", extras, '&', false, "", false), "0");
  // The first three pairs come before the times, and the note is encoded again with %20.
  EXPECT_EQ(extras.substr(0, extras.find("EvnStartTime")), "EvnTitle=Party&EvnNote=bring%20food&EvnDescFormat=text&")
      << "pairs in their order";

  // The start time of -1 means there is nothing to convert, although the format is local.
  // Converting the date alone could shift the day.
  GetLinkExtras(extras, s, 1, "Q", "day");
  EXPECT_EQ(URLParamValue("EvnStartTime", extras, '&', false, "", false), "-1") << "all-day links keep their dates";
  EXPECT_EQ(URLParamValue("EvnStartDate", extras, '&', false, "", false), "2461000");

  GetLinkExtras(extras, s, 1, "R", "file");
  // A file link has its own set of fields, with completion and owner address in place of times.
  // The whole text is compared, so both the order and the empty fields count.
  EXPECT_EQ(extras, "EvnTitle=Plan.pdf&EvnDescFormat=&EvnNote=&EvnComplete=50&EvnOwnerEmail=bob%40example.com&"
                    "EvnIsPreview=0&EvnTicket=&");

  GetLinkExtras(extras, s, 1, "S", "m1");
  // A meeting link does not read an event. The session's address, the id and mode 0 go to the
  // meeting entry, whose answer is passed on unchanged.
  EXPECT_EQ(extras, "ann@example.com|m1|0|MtgTitle=Standup&");
  // The class decides before the item is read: "ev" exists, yet the result is empty. The text left
  // from the call before must be cleared.
  GetLinkExtras(extras, s, 1, "E", "ev");
  EXPECT_EQ(extras, "") << "no link class";

  // In a list: the extras column holds the extras encoded once more; an
  // ordinary event's column is left as the database gave it.
  Event("l1", "g1", "o1", "U", "Work", "Q", "ev");
  Event("l2", "g1", "o1", "U", "Work", "E");
  std::string result;
  QueryEventList(result, GroupSession("t"), "", "EvnLinkID,EvnLinkExtras", "EVENTLIST", "", false, kEventListNoRefresh);
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(result, index);
  ASSERT_EQ(rows.size(), 2u);
  // The rows may come in either order, so the link is picked by id and the other row by comparing
  // addresses.
  const std::string& link = GetResultField(rows[0], "EVN_ID", index) == "l1" ? rows[0] : rows[1];
  const std::string& plain = &link == &rows[0] ? rows[1] : rows[0];
  // GetResultField removes one layer of encoding, which leaves the encoded pairs. URLParamValue
  // then removes the second layer from the single value.
  const std::string inList = GetResultField(link, "EvnLinkExtras", index);
  EXPECT_EQ(URLParamValue("EvnTitle", inList, '&', false, "", false), "Party");
  EXPECT_EQ(GetResultField(plain, "EvnLinkExtras", index), "");
}

TEST_P(GWEventListTest, LinkItems) {
  TGWSessionObject& s = *FSession.Get();
  const std::string header = "EVN_ID&EvnClass&EvnTitle&EvnType&EvnShareType&EvnNote&EvnDescFormat&EvnLocation&"
                             "EvnRID&Evn_EditCounter&EvnLockOWN_ID&";
  // The title decodes to "A & B". It must be encoded again when the link is written, otherwise its
  // "&" would end the pair early.
  Log().Events["ev"] = OneRow(header, "ev&E&A%20%26%20B&Meeting&P&n&text&Room&rid&0&&");
  Log().Events["file"] = OneRow(header, "file&F&Plan&&U&&&&&3&&");
  // This item differs from a linkable one by its lock owner, and the next by its class T. Both
  // must be refused.
  Log().Events["locked"] = OneRow(header, "locked&E&x&&U&&&&&0&o2&");
  Log().Events["task"] = OneRow(header, "task&T&x&&U&&&&&0&&");

  EXPECT_TRUE(AddEventLinkItem(s, 1, "ev"));
  EXPECT_TRUE(AddEventLinkItem(s, 1, "file"));
  EXPECT_FALSE(AddEventLinkItem(s, 1, "locked"));
  EXPECT_FALSE(AddEventLinkItem(s, 1, "task"));
  EXPECT_FALSE(AddEventLinkItem(s, 1, "missing"));
  EXPECT_TRUE(AddWebMeetingLink(s, 1, "m 1", 2));
  const std::string t = GroupSession("t");
  // Each accepted link writes twice: once with an empty id to create the item, then with the
  // returned id and no parameters. An event becomes class Q with link type 0, a file class R with
  // type 1. Six entries for three links also show that the refused ones wrote nothing.
  EXPECT_EQ(Log().Writes,
            (std::vector<std::string>{
                t + "|EvnClass=Q&EvnLinkType=0&EvnLinkID=ev&EvnTitle=A%20%26%20B&EvnType=Meeting&EvnShareType=P&"
                    "EvnNote=n&EvnDescFormat=text&EvnLocation=Room&EvnRID=rid&|",
                t + "||n00000000001",
                t + "|EvnClass=R&EvnLinkType=1&EvnLinkID=file&EvnTitle=Plan&EvnType=&EvnShareType=U&EvnNote=&"
                    "EvnDescFormat=&EvnLocation=&EvnRID=&|",
                t + "||n00000000001",
                t + "|EvnClass=S&EvnLinkType=2&EvnLinkID=m%201&|",
                t + "||n00000000001",
            }));
}

TEST_P(GWEventListTest, RecurrenceIDsAndOwnerItems) {
  Event("e1", "g1", "o1", "U");
  Event("e2", "g0", "o2", "U");
  Event("e3", "g1", "o2", "U");
  std::string rid, cls;
  GetEventRecurrenceID(rid, "e1", &cls);
  EXPECT_EQ(rid, "re1");
  EXPECT_EQ(cls, "E");
  // The class pointer may be null. The id from the call before must be cleared when no event
  // matches.
  GetEventRecurrenceID(rid, "e1' OR '1'='1", nullptr);
  EXPECT_EQ(rid, "");

  TGWSessionObject& s = *FSession.Get();
  const std::string t = GroupSession("t");
  EXPECT_TRUE(IsOwnerItem(s, t, 1, "e1")) << "own item";
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "e3"));
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "")) << "an empty id is no item, whatever was asked before";
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "e1' OR '1'='1"));
  // The lookups in between have asked for other ids, so this call makes e1 the remembered one
  // again before its row is deleted.
  EXPECT_TRUE(IsOwnerItem(s, t, 1, "e1"));
  Exec("DELETE FROM GW_Events WHERE EVN_ID = 'e1'");
  EXPECT_TRUE(IsOwnerItem(s, t, 1, "e1")) << "the same id again comes from the cache";
  // Asking for e3 pushes e1 out of the cache. The next question about e1 has to go to the
  // database, where the row no longer exists.
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "e3"));
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "e1")) << "the cache holds the last id only";
  s.Anonymous = true;
  EXPECT_FALSE(IsOwnerItem(s, t, 1, "e3"));
}

// Each test runs once per database kind, and the last argument turns the kind into a readable part
// of the test name.
INSTANTIATE_TEST_SUITE_P(Kinds, GWEventListTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace event_list_test
}  // namespace gs
