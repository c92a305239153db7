// Event writes on the shipped schema: system stamps, the edit counter,
// rights, events of other groups, the after-save steps in a session
// transaction, item locks, unique file names in files folders, times from
// the session's zone and versit imports (written and read back by libical).
#include "groupware/sessions/GWEventWrite.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "testsupport/TestSupport.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace event_write_test {

// What the entry table hands out and is asked.
struct TEntryLog {
  std::map<std::string, std::string> Rows;  // event id -> row text
  std::vector<std::string> Deleted;
};
// The lambdas put into the entry table capture nothing, so what they share with the tests lives in
// this one static object. It outlives a single test, which is why SetUp assigns a fresh TEntryLog
// before the table can be asked.
TEntryLog& Log() {
  static TEntryLog log;
  return log;
}


// Runs against a database of the chosen kind with one session of owner o1. The group sessions
// differ mainly in rights: "w" may write and modify, "wo" only write, "mo" only modify, "r"
// neither. All four stand on the same group g1, so a different result between them comes from the
// session's rights and not from the data.
class GWEventWriteTest : public test::TSessionDBFixture, public test::TSessionsFixture {
protected:
  void SetUp() override {
    TSessionDBFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for again
    // here. Without this return the setup would go on although the base has given up.
    if (IsSkipped()) return;
    Log() = TEntryLog();
    FRecorder.emplace();
    // An id that was not put into Rows is answered with an empty row text.
    FRecorder->FEntries.GetEventInfo = [](const std::string&, const std::string& id, const std::string&) {
      const auto it = Log().Rows.find(id);
      return it == Log().Rows.end() ? std::string() : it->second;
    };
    // Logs the call and also removes the row. The replace case depends on both: the log shows that
    // the old file went through the entry table, and the real DELETE leaves the new row as the one
    // holder of the name.
    FRecorder->FEntries.DeleteEvent = [](const std::string& group, const std::string& id, const std::string&) {
      Log().Deleted.push_back(group + "|" + id);
      Exec("DELETE FROM GW_Events WHERE EVN_ID = '" + id + "'");
      return true;
    };
    test::InstallZoneCatalog();
    FSession = Make();
    TGWSessionObject& s = *FSession.Get();
    s.OwnerID = "o1";
    s.Email = "ann@example.com";
    AddGroup(s, "p", "g0").GroupType = gtPrimary;
    // The reference from AddGroup is finished with before the next AddGroup, so it does not matter
    // whether the list moves its elements as it grows. Keep that order when adding a group.
    TGroupSession& full = AddGroup(s, "w", "g1");
    full.Rights.Write = full.Rights.Modify = true;
    full.GroupOwner = "o1";
    AddGroup(s, "r", "g1");  // read only
    TGroupSession& write = AddGroup(s, "wo", "g1");
    write.Rights.Write = true;
    TGroupSession& modify = AddGroup(s, "mo", "g1");
    modify.Rights.Modify = true;
    TGroupSession& files = AddGroup(s, "f", "g1");
    files.GroupType = gtFolder;
    files.GroupFolder = "Files";
    files.FolderType = "F";
    files.Rights.Write = files.Rights.Modify = true;
  }
  // Ends the recorder while the session still exists; member destruction alone would drop FSession
  // first. After a skipped SetUp the optional is empty and reset does nothing.
  void TearDown() override { FRecorder.reset(); }
  // A group session is addressed by the session ID, a dash and the suffix given to AddGroup, so
  // GS("w") names the one with both rights.
  std::string GS(const char* suffix) { return FSession->SessionID + "-" + suffix; }
  TGWSessionObject& S() { return *FSession.Get(); }
  // Inserts straight into the table, past the code under test: no rights are asked, no times are
  // stamped, and the counter starts at 0. The title 'Old' is what later checks look for to prove
  // that a refused write changed nothing. The values are joined into the SQL as they are, so pass
  // plain words without quotes.
  static void Event(const std::string& id, const std::string& group, const std::string& owner,
                    const std::string& folder = "") {
    Exec("INSERT INTO GW_Events (EVN_ID, EvnGrp_ID, EvnFolder, EvnTitle, EvnOWN_ID, Evn_EditCounter) VALUES ('" + id +
         "', '" + group + "', '" + folder + "', 'Old', '" + owner + "', 0)");
  }
  // Column values of one event, in the order asked.
  static std::string Columns(const std::string& id, const std::string& columns) {
    // Runs one SELECT for each name. "EvnTitle,EvnUID" first takes EvnTitle and leaves "EvnUID";
    // the next round finds no comma, takes the remainder whole and ends the loop. A missing row
    // gives "?" for the column, which keeps it apart from an empty value.
    std::string out;
    std::string rest = columns;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string column = rest.substr(0, comma);
      const auto v = Values("SELECT " + column + " FROM GW_Events WHERE EVN_ID = '" + id + "'");
      out += (out.empty() ? "" : "|") + (v.empty() ? std::string("?") : v[0]);
      rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    return out;
  }

  // Declared first and therefore destroyed last, so the zone setting is still in place while the
  // recorder and the session go away.
  test::TBerlinZoneScope FZone;
  std::optional<test::TSessionCallRecorder> FRecorder;
  TGWSessionRef FSession;
};

TEST_P(GWEventWriteTest, InsertAndUpdateStampTheSystemColumns) {
  // ";NOW=" fixes the time of the write, so created and modified can be compared with exact
  // numbers. An empty third argument means insert, and the fourth, "r1", ends up in EVNRCR_ID. The
  // group and the owner are not in the field list: g1 comes from the group session and o1 from the
  // session.
  const std::string id = AddEventInfo(GS("w"), "EvnTitle=Hello", "", "r1", ";NOW=1700000000", "");
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(Columns(id, "EvnTitle,EvnGrp_ID,EvnOWN_ID,EvnModifiedOWN_ID,Evn_EditCounter,Evn_Created,Evn_Modified,"
                        "EVNRCR_ID"),
            "Hello|g1|o1|o1|0|1700000000|1700000000|r1");

  // Without ";NOW=" the stamp comes from the system clock. Reading the clock before and after
  // gives bounds that hold even if the second changes during the call.
  const int64_t before = std::time(nullptr);
  const std::string now = AddEventInfo(GS("w"), "EvnTitle=Now", "", "", "", "");
  const int64_t after = std::time(nullptr);
  const std::string created = Columns(now, "Evn_Created"), modified = Columns(now, "Evn_Modified");
  EXPECT_EQ(created, modified);
  EXPECT_GE(std::stoll(created), before);
  EXPECT_LE(std::stoll(created), after);

  // Another owner with Modify updates: counter raised, modifier set.
  S().OwnerID = "o2";
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=Changed", id, "", ";NOW=1700000100", ""), id);
  EXPECT_EQ(Columns(id, "EvnTitle,EvnOWN_ID,EvnModifiedOWN_ID,Evn_EditCounter,Evn_Created,Evn_Modified"),
            "Changed|o1|o2|1|1700000000|1700000100");
  S().OwnerID = "o3";
  // NOEDITCOUNTER holds back more than the counter. The title is written, but the modifier stays
  // o2 although o3 writes, and the modified time stays 1700000100 although ";NOW=" gives
  // 1700000200.
  EXPECT_EQ(AddEventInfo(GS("w"), "EvnTitle=Quiet", id, "", ";NOW=1700000200;NOEDITCOUNTER", ""), id);
  EXPECT_EQ(Columns(id, "EvnTitle,EvnModifiedOWN_ID,Evn_EditCounter,Evn_Modified"), "Quiet|o2|1|1700000100");

  // Nothing writable: unknown and underscore names.
  EXPECT_EQ(AddEventInfo(GS("w"), "Nope=1&EvnGrp_ID=g9&Evn_EditCounter=7", id, "", "", ""), "");
  EXPECT_EQ(S().LastError, 4);
  EXPECT_EQ(Columns(id, "EvnGrp_ID,Evn_EditCounter"), "g1|1");
}

TEST_P(GWEventWriteTest, ColumnOverrideOnlyFromCode) {
  Event("e1", "g1", "o1");
  // A caller's ";XPARAMS=" is not read: nothing to write.
  EXPECT_EQ(AddEventInfo(GS("w"), " ", "e1", "", ";XPARAMS=EvnTitle%3DX", ""), "");
  EXPECT_EQ(S().LastError, 4);
  EXPECT_EQ(Columns("e1", "EvnTitle"), "Old");
  // The records' own write carries it, without counting an edit.
  EXPECT_EQ(GroupwareAPI().AddEventInfo(GS("w"), " ", "e1", 0, ";XPARAMS=EvnTitle%3DX"), "e1");
  EXPECT_EQ(Columns("e1", "EvnTitle,Evn_EditCounter"), "X|0");
}

TEST_P(GWEventWriteTest, RightsAndOtherGroups) {
  Event("own", "g1", "o1");
  Event("other", "g1", "o2");
  // Owned by o1 like the session itself, so the refusal further down can only come from the group
  // g2 and not from ownership.
  Event("foreign", "g2", "o1");
  struct Case {
    const char* Group;
    const char* Event;  // empty: insert
    bool Written;
    int32_t Error;
  } cases[] = {
      {"w", "", true, 0},          {"w", "other", true, 0},   {"wo", "", true, 0},
      {"wo", "own", true, 0},      {"wo", "other", false, 3}, {"mo", "", false, 3},
      {"mo", "other", true, 0},    {"r", "", false, 3},       {"r", "own", true, 0},
      {"r", "other", false, 3},    {"w", "foreign", false, 5}, {"w", "missing", false, 5},
  };
  for (const Case& c : cases) {
    // Cleared for each row, since an error left by the row before could otherwise satisfy the
    // check. The code is compared only for refused writes.
    S().LastError = 0;
    const std::string id = AddEventInfo(GS(c.Group), "EvnTitle=New", c.Event, "", "", "");
    EXPECT_EQ(!id.empty(), c.Written) << c.Group << " " << c.Event;
    if (!c.Written) EXPECT_EQ(S().LastError, c.Error) << c.Group << " " << c.Event;
  }
  EXPECT_EQ(Columns("foreign", "EvnTitle"), "Old");
  EXPECT_EQ(AddEventInfo(GS("nope"), "EvnTitle=New", "", "", "", ""), "");
  EXPECT_EQ(AddEventInfo(GS("w"), "", "", "", "", ""), "") << "no fields and no id";
  // The last row of the loop left 5 behind, so this 3 was set by the calls after it.
  EXPECT_EQ(S().LastError, 3);
}

TEST_P(GWEventWriteTest, AfterSaveStepsRunOnceAtCommit) {
  Event("e1", "g1", "o1");
  // Inside a session transaction the after-save steps are queued in Transaction.List and run at
  // the commit. That is what lets the test look at them before they happen.
  ASSERT_TRUE(BeginSessionTransaction(S()));
  // No fields but an existing ID: no column is written, and the call goes straight to the
  // after-save steps. "web" from ";NOTIF=" has to reach the queued entry.
  EXPECT_EQ(AddEventInfo(GS("w"), "", "e1", "", ";NOTIF=web", ""), "e1");
  {
    // The list belongs to the session and is read under its lock. The block ends before the
    // commit, which therefore starts without this lock held by the test.
    std::lock_guard<std::recursive_mutex> lock(S().CS);
    std::vector<std::string> kinds;
    for (const TTransactionEntry& e : S().Transaction.List) kinds.push_back(std::to_string(static_cast<int>(e.Kind)));
    EXPECT_EQ(kinds, (std::vector<std::string>{"1", "3"}));
    // A failed EXPECT above would let the test run on, so this stops it before element 0 of an
    // empty list is touched.
    ASSERT_FALSE(S().Transaction.List.empty());
    EXPECT_NE(S().Transaction.List[0].Text.find(URLEncode("e1;;;web")), std::string::npos)
        << S().Transaction.List[0].Text;
  }
  EXPECT_TRUE(CommitSessionTransaction(S(), false));
  EXPECT_EQ(FRecorder->CallsOf("Refresh").size(), 1u);
  // The revision request of a field list writes no columns.
  EXPECT_EQ(AddEventInfo(GS("w"), "forcerevision=1&revisioncomment=v2&EvnTitle=Lost", "e1", "", "", ""), "e1");
  EXPECT_EQ(Columns("e1", "EvnTitle"), "Old");
  EXPECT_EQ(FRecorder->CallsOf("Refresh").size(), 2u);
}

TEST_P(GWEventWriteTest, ItemLocksInFilesFolders) {
  // Both rows belong to o1 and lie in the folder of the "f" group session. Rights and ownership
  // are therefore equal, and the lock's owner alone decides between them.
  Event("mine", "g1", "o1", "Files");
  Event("theirs", "g1", "o1", "Files");
  // The locks are read from the rows themselves.
  Exec("UPDATE GW_Events SET EvnLockOWN_ID = 'o1', EvnLockAppMask = 1, EvnLockHash = 'h' WHERE EVN_ID = 'mine'");
  Exec("UPDATE GW_Events SET EvnLockOWN_ID = 'o2', EvnLockAppMask = 1, EvnLockHash = 'h' WHERE EVN_ID = 'theirs'");
  // The session is o1, which holds this lock itself, so the lock does not stop the write. On the
  // next row the lock belongs to o2 and the same kind of write fails with error 12.
  EXPECT_EQ(AddEventInfo(GS("f"), "EvnTitle=Mine", "mine", "", ";ALLOWDUPLICITY", ""), "mine");
  EXPECT_EQ(AddEventInfo(GS("f"), "EvnTitle=Theirs", "theirs", "", "", ";ALLOWDUPLICITY"), "");
  EXPECT_EQ(S().LastError, 12);
  EXPECT_EQ(AddEventInfo(GS("f"), "", "theirs", "", "", ""), "") << "after-save refused too";
  EXPECT_EQ(S().LastError, 12);
  EXPECT_EQ(Columns("theirs", "EvnTitle"), "Old");
  // The lock itself is written through the records' override.
  EXPECT_EQ(GroupwareAPI().AddEventInfo(GS("f"), " ", "theirs", 0, ";XPARAMS=EvnLockOWN_ID%3Do1"), "theirs");
  EXPECT_EQ(Columns("theirs", "EvnLockOWN_ID"), "o1");
}

TEST_P(GWEventWriteTest, UniqueFileNames) {
  const std::string first = AddEventInfo(GS("f"), "EvnLocation=a.txt&EvnClass=F", "", "", "", "");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(AddEventInfo(GS("f"), "EvnLocation=a.txt&EvnClass=F", "", "", "", ""), "");
  EXPECT_EQ(S().LastError, 13);
  // The fifth argument carries the caller's options and the sixth those of the calling code.
  // ALLOWDUPLICITY counts only in the sixth, which the next call shows with the same file name.
  EXPECT_EQ(AddEventInfo(GS("f"), "EvnLocation=a.txt", "", "", ";ALLOWDUPLICITY", ""), "")
      << "the same-name option is not the caller's to give";
  const std::string twin = AddEventInfo(GS("f"), "EvnLocation=a.txt", "", "", "", ";ALLOWDUPLICITY");
  EXPECT_FALSE(twin.empty());
  // Takes the twin away directly, so the first event is again the only holder of a.txt and the
  // replace has exactly one event to delete.
  Exec("DELETE FROM GW_Events WHERE EVN_ID = '" + twin + "'");
  const std::string replacing = AddEventInfo(GS("f"), "EvnLocation=a.txt&forcereplace=1", "", "", "", "");
  ASSERT_FALSE(replacing.empty());
  // The delete is asked with the group session ID, not with g1, so the entry table can tell in
  // whose session it happens.
  EXPECT_EQ(Log().Deleted, std::vector<std::string>{GS("f") + "|" + first});
  EXPECT_EQ(Values("SELECT EVN_ID FROM GW_Events WHERE EvnLocation = 'a.txt'"), std::vector<std::string>{replacing});
  // The field list named no folder; it comes from GroupFolder of the group session.
  EXPECT_EQ(Columns(replacing, "EvnFolder"), "Files");
  // A name with quotes is a literal.
  EXPECT_FALSE(AddEventInfo(GS("f"), "EvnLocation=x%27%20OR%20%271%27%3D%271", "", "", "", "").empty());
}

TEST_P(GWEventWriteTest, TimesComeInFromTheSessionZone) {
  test::TBerlinZoneScope::UseTokyo(S());
  // 2461000 is a November day: Tokyo is eight hours ahead of Berlin.
  const std::string fields = "EvnStartDate=2461000&EvnStartTime=600&EvnEndDate=2461000&EvnEndTime=660";
  // Times are minutes of the day. With use_tzid, 600 is 10:00 in Tokyo, and 600 - 480 gives 120,
  // which is 02:00 in Berlin; 660 becomes 180 in the same way. Without it the numbers are stored
  // as given.
  const std::string zoned = AddEventInfo(GS("w"), fields + "&use_tzid=1", "", "", "", "");
  const std::string plain = AddEventInfo(GS("w"), fields, "", "", "", "");
  // A start time of -1 marks an all-day event. It must not be shifted: 480 minutes less would turn
  // the mark into a time on another day.
  const std::string allDay =
      AddEventInfo(GS("w"), "EvnStartDate=2461000&EvnStartTime=-1&use_tzid=1", "", "", "", "");
  EXPECT_EQ(Columns(zoned, "EvnStartDate,EvnStartTime,EvnEndTime"), "2461000|120|180");
  EXPECT_EQ(Columns(plain, "EvnStartTime,EvnEndTime"), "600|660");
  EXPECT_EQ(Columns(allDay, "EvnStartTime"), "-1");
}

#ifdef GS_HAVE_LIBICAL
// The peer's side of the versit round trip: libical writes the calendars the
// import is fed and reads what the export gives back.
constexpr const char* kTokyoZone =
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:JST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// One object of Kind in Tokyo time (10:00 to 11:00 on 2026-11-16) with its
// zone, as libical writes it.
std::string PeerCalendar(icalcomponent_kind Kind, const char* UID, const char* Summary) {
  // The argument list is variadic, and the null pointer at its end tells libical where it stops.
  icalcomponent* calendar = icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT, icalproperty_new_version("2.0"),
                                                icalproperty_new_prodid("-//peer//EN"), nullptr);
  icalcomponent* zone = icalcomponent_new_from_string(kTokyoZone);
  icalcomponent_add_component(calendar, zone);
  icalcomponent* object = icalcomponent_new(Kind);
  icalcomponent_set_uid(object, UID);
  icalcomponent_set_summary(object, Summary);
  // The time has no "Z" and is floating by itself; the TZID parameter added next is what places it
  // in Tokyo.
  icalproperty* start = icalproperty_new_dtstart(icaltime_from_string("20261116T100000"));
  icalproperty_add_parameter(start, icalparameter_new_tzid("Asia/Tokyo"));
  icalcomponent_add_property(object, start);
  // DTEND is a property of events. A VTODO would use DUE and a VJOURNAL has no end, so these two
  // get just a start.
  if (Kind == ICAL_VEVENT_COMPONENT) {
    icalproperty* end = icalproperty_new_dtend(icaltime_from_string("20261116T110000"));
    icalproperty_add_parameter(end, icalparameter_new_tzid("Asia/Tokyo"));
    icalcomponent_add_property(object, end);
  }
  icalcomponent_add_component(calendar, object);
  // The returned buffer belongs to libical and is reused later, so it is copied into a std::string
  // at once.
  std::string text = icalcomponent_as_ical_string(calendar);
  icalcomponent_free(calendar);
  return text;
}

// What libical reads from an exported calendar: the first object of Kind
// as "UID|SUMMARY|start as Unix time", its start resolved through the
// calendar's own zones; empty when there is none.
std::string PeerReads(const std::string& Text, icalcomponent_kind Kind) {
  icalcomponent* calendar = icalparser_parse_string(Text.c_str());
  if (!calendar) return std::string();
  std::string out;
  if (icalcomponent* object = icalcomponent_get_first_component(calendar, Kind)) {
    icaltimetype start = icalcomponent_get_dtstart(object);
    icalproperty* property = icalcomponent_get_first_property(object, ICAL_DTSTART_PROPERTY);
    icalparameter* tzid = property ? icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER) : nullptr;
    const icaltimezone* zone = tzid ? icalcomponent_get_timezone(calendar, icalparameter_get_tzid(tzid)) : nullptr;
    // A start with neither TZID nor "Z" is floating and is read as Berlin time, the zone the
    // fixture sets. A UTC start keeps the null zone because it needs no conversion.
    if (!zone && !icaltime_is_utc(start)) zone = icaltimezone_get_builtin_timezone("Europe/Berlin");
    const char* uid = icalcomponent_get_uid(object);
    const char* summary = icalcomponent_get_summary(object);
    // Both pointers can be null and otherwise point into the calendar, so the text is built before
    // the calendar is freed.
    out = std::string(uid ? uid : "") + "|" + (summary ? summary : "") + "|" +
          std::to_string(icaltime_as_timet_with_zone(start, zone));
  }
  icalcomponent_free(calendar);
  return out;
}
#endif

TEST_P(GWEventWriteTest, VersitImportRoundTripsThroughThePeer) {
#ifndef GS_HAVE_LIBICAL
  // A missing library must not pass unnoticed under CI, so there it fails; elsewhere the test is
  // skipped.
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  FreshTables({"GW_ItemAttributes", "GW_ItemAttributeData", "GW_Reminders", "GW_EventContacts", "GW_Recurrences",
               "GW_Exceptions", "GW_TagItems"});
  // 10:00 in Tokyo on 2026-11-16 is 01:00 UTC.
  const std::string instant = std::to_string(1794790800);
  struct Case {
    icalcomponent_kind Kind;
    const char* UID;
    const char* Summary;
    const char* Class;
  } cases[] = {
      {ICAL_VEVENT_COMPONENT, "u-event", "Planning", "E"},
      {ICAL_VTODO_COMPONENT, "u-task", "Report", "T"},
      {ICAL_VJOURNAL_COMPONENT, "u-note", "Memo", "J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.UID);
    // The empty event ID asks for a new event, and ";SETUID" makes it keep the UID of the
    // calendar, which the round trip compares.
    const std::string id = AddEventVersit(GS("w"), PeerCalendar(c.Kind, c.UID, c.Summary), "", ";SETUID");
    ASSERT_EQ(id.size(), 12u) << S().LastError;
    EXPECT_EQ(Columns(id, "EvnTitle,EvnUID,EvnClass,EvnGrp_ID"), std::string(c.Summary) + "|" + c.UID + "|" +
                                                                      c.Class + "|g1");
    std::string exported;
    ExportEventVersit(exported, GS("w"), id, "");
    // The start is compared as a point in time, so the export may write it in another zone form as
    // long as it means the same moment.
    EXPECT_EQ(PeerReads(exported, c.Kind), std::string(c.UID) + "|" + c.Summary + "|" + instant) << exported;
    // The zone came with the calendar and stays with the event.
    EXPECT_NE(GetEventTimeZoneAttribute(id).find("TZID:Asia/Tokyo"), std::string::npos);
  }

  // The same UID again replaces that event, and only with ";MATCHUID".
  const std::string event = Values("SELECT EVN_ID FROM GW_Events WHERE EvnUID = 'u-event'").at(0);
  // No event ID is passed; the match on u-event supplies it. The returned ID must be the old one,
  // and the query after it must find a single row with the new title.
  EXPECT_EQ(AddEventVersit(GS("w"), PeerCalendar(ICAL_VEVENT_COMPONENT, "u-event", "Planning 2"), "",
                           ";SETUID;MATCHUID"),
            event);
  EXPECT_EQ(Values("SELECT EvnTitle FROM GW_Events WHERE EvnUID = 'u-event'"), std::vector<std::string>{"Planning 2"});

  // Rights: Write for a new event, Modify (or the owner's own) for one
  // that exists; another group's event is not reached.
  Event("foreign", "g2", "o1");
  struct Right {
    const char* Group;
    std::string Event;
    bool Written;
    int32_t Error;
  } rights[] = {{"r", "", false, 3}, {"mo", "", false, 3}, {"mo", event, true, 0}, {"w", "foreign", false, 5}};
  for (const Right& r : rights) {
    SCOPED_TRACE(std::string(r.Group) + " " + r.Event);
    S().LastError = 0;
    const std::string id = AddEventVersit(GS(r.Group), PeerCalendar(ICAL_VEVENT_COMPONENT, "u-other", "Other"),
                                          r.Event, "");
    EXPECT_EQ(!id.empty(), r.Written);
    if (!r.Written) EXPECT_EQ(S().LastError, r.Error);
  }
  EXPECT_EQ(Columns("foreign", "EvnTitle"), "Old");

  // The entry table's zone slot is this reading once the units run.
  FRecorder.reset();
  // An assertion, because the next line calls through this pointer.
  ASSERT_NE(GWSessionEntries().GetEventTimeZoneAttribute, nullptr);
  EXPECT_EQ(GWSessionEntries().GetEventTimeZoneAttribute(event), GetEventTimeZoneAttribute(event));
  EXPECT_EQ(GetEventTimeZoneAttribute("nothing"), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Kinds, GWEventWriteTest, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB),
                         test::kSessionDBKindName);

}  // namespace event_write_test
}  // namespace gs
