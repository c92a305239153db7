// Event-table items to and from versit text and the mobile-sync forms,
// through the recording groupware API: privacy of others' items, the column
// mappings both ways, the item's writes in order, duplicates and UIDs, the
// result table and the transaction around an import.
#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <stdexcept>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "db/sqlite3.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitNote.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace {

constexpr const char* kEventSession = "gs1";
constexpr const char* kEventItem = "0123456789ab";
constexpr int32_t kDay = 2461042;  // 2026-01-01

using TColumns = std::vector<std::pair<std::string, std::string>>;

// A result text of one row.
std::string RowText(const TColumns& Columns) {
  // Header and row grow in the same pass, so each value stands under its name. Values are encoded
  // here, which lets tests pass text with line breaks or separators as it is.
  std::string header, row;
  for (const auto& [name, value] : Columns) {
    header += name + "&";
    row += URLEncode(value) + "&";
  }
  return header + "\r\n" + row + "\r\n";
}

// The value of a column in a recorded write parameter string.
std::string Written(const std::string& Params, const std::string& Name) {
  // Decodes one column by name. It finds no difference between a missing column and an empty one,
  // so tests that need a column to be absent search the raw string instead.
  return URLParamValue(Name, Params, '&', false, "", false);
}

// Holds one logged-in session and a recorder that answers for the database. Export tests prepare
// an item row and look at the parsed object; import tests build on the same fixture and look at
// the recorded writes.
class GWEventVersitTest : public ::testing::Test, public test::CalendarFixture {
protected:
  GWEventVersitTest() {
    LoadCalendarDefinitions(ShippedDefinitions(), tmp.Path() + "/none.xml");
    session.SessionID = "s1";
    session.Email = "anna@example.com";
    session.GroupSessions.resize(1);
    session.GroupSessions[0].GroupSessionID = kEventSession;
    session.GroupSessions[0].GroupID = "00000000aaaa";
    api.ServeGroupSession(kEventSession, &session, 0);
    // "1" means success for both calls. A commit that answers "0" makes an import fail, which a
    // later test uses.
    api.Answer("BeginSessionTransaction", "1");
    api.Answer("CommitSessionTransaction", "1");
  }
  // Serves the item row of an event with these columns over the defaults.
  void ServeEvent(const TColumns& Extra) {
    // The test's columns replace defaults of the same name. The map sorts by name, so the served
    // columns are in alphabetical order and the reader has to find them by name, not by place.
    std::map<std::string, std::string> columns = {
        {"EVN_ID", kEventItem},         {"EvnClass", "E"},         {"EvnShareType", "U"},
        {"EvnTitle", "Planning"},  {"EvnLocation", "Room 1"}, {"EvnSequence", "3"},
        {"EvnMeetingId", "m-7"},   {"EvnStartDate", std::to_string(kDay)}, {"EvnStartTime", "600"},
        {"EvnEndDate", std::to_string(kDay)}, {"EvnEndTime", "660"}, {"EvnFlags", "0"},
        {"EvnTimeFormat", "F"},   {"Evn_Modified", "1767258000"},
    };
    for (const auto& [name, value] : Extra) columns[name] = value;
    api.Answer("GetEventInfo", RowText(TColumns(columns.begin(), columns.end())));
  }
  // Exports the fixture's item and hands back the parser object; the text goes to the caller only
  // if asked for.
  std::unique_ptr<TXVersitParser> Export(const std::string& Params, std::string* Text = nullptr) {
    std::string result;
    std::unique_ptr<TXVersitParser> obj;
    ExportEventVersit(result, kEventSession, kEventItem, Params, &obj);
    if (Text) *Text = result;
    // Holds for every export made through here: text and object come together or not at all.
    EXPECT_EQ(result.empty(), obj == nullptr);
    return obj;
  }
  TvCalendarObject* ExportedEvent(const std::string& Params = "") {
    // Kept in the fixture because the returned pointer refers into it. The next call replaces it,
    // so a pointer from an earlier export must not be used after that.
    exported = Export(Params);
    auto* calendar = dynamic_cast<TvCalendar*>(exported.get());
    // Notes and refused exports give a null pointer here, so callers have to check before they
    // read.
    return calendar ? calendar->Object0() : nullptr;
  }
  std::vector<std::string> ItemWrites() {
    // Each write becomes params#id#rule id#options; the session and the fixed fourth argument are
    // left out. Two writes can then be compared by what differs between them.
    std::vector<std::string> out;
    for (const std::string& call : api.CallsOf("AddEventInfo")) {
      // The six-argument form: session|params|id|0|rcrid|options.
      std::vector<std::string> parts;
      // Splits at each bar and adds the remainder after the loop, so an empty last argument still
      // counts as a part. Calls that do not give exactly six parts are skipped.
      size_t start = 0;
      for (size_t bar; (bar = call.find('|', start)) != std::string::npos; start = bar + 1)
        parts.push_back(call.substr(start, bar - start));
      parts.push_back(call.substr(start));
      if (parts.size() == 6) out.push_back(parts[1] + "#" + parts[2] + "#" + parts[4] + "#" + parts[5]);
    }
    return out;
  }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  std::unique_ptr<TXVersitParser> exported;
};

// ---- export -------------------------------------------------------------------------------

TEST_F(GWEventVersitTest, PrivacyOfOthersItems) {
  // The share type limits only strangers. P shows them the time as busy without its content, C
  // shows nothing, and U shows all. An administrator, the owner or a matching ticket lifts the
  // limit.
  struct TCase {
    const char* ShareType;
    bool Admin, Owner, Ticket;
    int Expect;  // 0 nothing, 1 busy only, 2 full
  } const cases[] = {
      {"P", false, false, false, 1}, {"P", false, false, true, 2}, {"P", true, false, false, 2},
      {"P", false, true, false, 2},  {"C", false, false, false, 0}, {"C", true, false, false, 2},
      {"C", false, false, true, 2},  {"U", false, false, false, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.ShareType) + (c.Admin ? " admin" : "") + (c.Owner ? " owner" : "") +
                 (c.Ticket ? " ticket" : ""));
    // Drops the calls of the previous case, since the checks below count reads of contacts and
    // attributes.
    api.Clear();
    session.GroupSessions[0].Rights.Admin = c.Admin;
    api.Answer("IsItemOfSessionOwner", c.Owner ? "1" : "0");
    api.Answer("TicketGrantsItem", c.Ticket ? "1" : "0");
    api.Answer("GetEventContacts", RowText({{"CntEmail", "bob@example.com"}}));
    // A rule and an attendee are served in every case, so the test can tell which of them a
    // busy-only export still lets through.
    ServeEvent({{"EvnShareType", c.ShareType}, {"EVNRCR_ID", "r1"}});
    api.Answer("GetEventRecurrence", RowText({{"RcrDayRepetition", "1"}}));
    TvCalendarObject* obj = ExportedEvent();
    // A hidden item gives no object at all, not an empty event that would reveal its existence.
    if (c.Expect == 0) {
      EXPECT_EQ(obj, nullptr);
      continue;
    }
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->UID, kEventItem);
    EXPECT_EQ(obj->Sequence, 3);
    EXPECT_EQ(obj->MeetingId, "m-7");
    // The rule is part of the busy time, so even a busy-only export keeps it. Without it a
    // stranger would see only the first occurrence.
    EXPECT_EQ(obj->Recurrence.Type_, rtDaily);
    EXPECT_EQ(obj->Class_, ShareTypeToClass(c.ShareType));
    if (c.Expect == 1) {
      EXPECT_EQ(obj->BusyStatus, vbsBusy);
      EXPECT_EQ(obj->Summary, "");
      EXPECT_EQ(obj->Location, "");
      EXPECT_TRUE(obj->Attendees.empty());
      // The contacts and attributes are not even read for a busy-only item; they are not loaded
      // and then blanked.
      EXPECT_TRUE(api.CallsOf("GetEventContacts").empty());
      EXPECT_TRUE(api.CallsOf("GetItemAttributes").empty());
    } else {
      EXPECT_EQ(obj->Summary, "Planning");
      EXPECT_EQ(obj->Location, "Room 1");
      EXPECT_EQ(obj->Attendees.size(), 1u);
    }
  }
}

TEST_F(GWEventVersitTest, FlagsTimesAndTexts) {
  // The flags are bits. 4 alone gives a free, transparent event; 8 is tentative and 16 out of
  // office. 20 is 16 + 4 and stays transparent but reports busy, neither free nor out of office.
  // Tasks have no busy status, whatever the flags.
  struct TCase {
    TColumns Columns;
    TVersitTransp Transp;
    TVersitBusyStatus Busy;
  } const cases[] = {
      {{{"EvnFlags", "4"}}, vtTRANSPARENT, vbsFree},
      {{{"EvnFlags", "20"}}, vtTRANSPARENT, vbsBusy},
      {{{"EvnFlags", "8"}}, vtOPAQUE, vbsTentative},
      {{{"EvnFlags", "16"}}, vtOPAQUE, vbsOOF},
      {{{"EvnFlags", "0"}}, vtOPAQUE, vbsBusy},
      {{{"EvnFlags", "0"}, {"EvnClass", "T"}}, vtOPAQUE, vbsNone},
  };
  for (const TCase& c : cases) {
    ServeEvent(c.Columns);
    TvCalendarObject* obj = ExportedEvent();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->Transp, c.Transp) << c.Columns[0].second;
    EXPECT_EQ(obj->BusyStatus, c.Busy) << c.Columns[0].second;
  }

  // Times: 90 minutes is 01:30, -1 a date alone.
  ServeEvent({{"EvnStartTime", "90"}, {"EvnEndTime", "-1"}});
  TvCalendarObject* obj = ExportedEvent();
  ASSERT_NE(obj, nullptr);
  // The time is the fraction 90/1440 of a day added to the date.
  EXPECT_DOUBLE_EQ(obj->DTStart, JulianDayToDate(kDay) + 90 / 1440.0);
  // A date alone is stored negated, which is how later code tells it from midnight.
  EXPECT_DOUBLE_EQ(obj->DTEnd, -JulianDayToDate(kDay));
  EXPECT_EQ(obj->TimeFormat, tfFloating);

  // A task keeps its start in the end columns; completed without a time it
  // reports its modification.
  ServeEvent({{"EvnClass", "T"}, {"EvnStartDate", std::to_string(kDay + 5)}, {"EvnStartTime", "-1"},
              {"EvnEndDate", std::to_string(kDay + 1)}, {"EvnEndTime", "-1"}, {"EvnStatus", "M"}});
  obj = ExportedEvent();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->Type_, vctToDo);
  // The due date comes from the start columns, day five after the first, and the start from the
  // end columns, day one after it. The import writes tasks the same crossed way, so both sides
  // have to change together.
  EXPECT_DOUBLE_EQ(obj->Due, -JulianDayToDate(kDay + 5));
  EXPECT_DOUBLE_EQ(obj->DTStart, -JulianDayToDate(kDay + 1));
  EXPECT_EQ(obj->Status, vsCOMPLETED);
  // Checked apart from the comparison below, which would also hold if both values were zero.
  EXPECT_NE(obj->Completed, 0);
  EXPECT_DOUBLE_EQ(obj->Completed, obj->Modified);

  // HTML descriptions in any case; journals split type and company.
  ServeEvent({{"EvnNote", "<p>Hello <b>there</b></p>"}, {"EvnDescFormat", "TEXT/HTML"}});
  obj = ExportedEvent();
  ASSERT_NE(obj, nullptr);
  // The markup is kept whole in AltDesc, while Description gets the text without tags for readers
  // that know only plain text.
  EXPECT_EQ(obj->AltDesc, "<p>Hello <b>there</b></p>");
  EXPECT_NE(obj->Description.find("Hello there"), std::string::npos) << obj->Description;
  // The location column of a journal holds both values around a bar. The blanks around each part
  // are trimmed, and Location itself stays empty so that the text does not appear twice.
  ServeEvent({{"EvnClass", "J"}, {"EvnLocation", " Call | Acme Ltd "}});
  obj = ExportedEvent();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->Type_, vctJournal);
  EXPECT_EQ(obj->JournalType, "Call");
  EXPECT_EQ(obj->Company, "Acme Ltd");
  EXPECT_EQ(obj->Location, "");

  // A stored UID goes out as the UID, the item id beside it.
  ServeEvent({{"EvnUID", "client-uid"}});
  obj = ExportedEvent();
  ASSERT_NE(obj, nullptr);
  // With a client UID stored, the item id moves to ServerUID. In the privacy test, where no UID is
  // stored, the item id is the UID itself.
  EXPECT_EQ(obj->UID, "client-uid");
  EXPECT_EQ(obj->ServerUID, kEventItem);
}

// The parameter string picks the form: nothing gives version 2.0, VERSION=1.0 the older one, and
// xml or eas a form without BEGIN lines.
TEST_F(GWEventVersitTest, OutputForms) {
  ServeEvent({});
  std::string text;
  Export(";VERSION=1.0", &text);
  EXPECT_NE(text.find("VERSION:1.0"), std::string::npos) << text;
  auto plain = Export("", &text);
  EXPECT_NE(text.find("VERSION:2.0"), std::string::npos) << text;
  auto v1 = Export(";VERSION=1.0");
  ASSERT_NE(v1, nullptr);
  // Version 1.0 text is written for 7-bit transport and version 2.0 as 8-bit, so the version also
  // decides how other characters are encoded.
  EXPECT_EQ(v1->Data.Format, vf7bit);
  EXPECT_EQ(plain->Data.Format, vf8bit);
  Export("xml", &text);
  EXPECT_NE(text.find("<"), std::string::npos);
  EXPECT_EQ(text.find("BEGIN:VCALENDAR"), std::string::npos);
  Export("eas=3", &text);
  EXPECT_NE(text.find("Planning"), std::string::npos) << text;
  // The title is there but the versit frame is not, which tells this form from text that merely
  // contains the item.
  EXPECT_EQ(text.find("BEGIN:"), std::string::npos) << text;

  // Notes: plain text is the body alone.
  ServeEvent({{"EvnClass", "N"}, {"EvnNote", "line one\r\nline two"}});
  // No frame, title or property name is added, so the comparison is with the whole text.
  Export("text/plain", &text);
  EXPECT_EQ(text, "line one\r\nline two");
  auto note = Export("", &text);
  ASSERT_NE(dynamic_cast<TvNote*>(note.get()), nullptr);
  EXPECT_NE(text.find("BEGIN:VNOTE"), std::string::npos);

  // File items: the file element for every form but the generic XML.
  ServeEvent({{"EvnClass", "F"}, {"EvnTitle", ""}, {"EvnLocation", "report.txt"}});
  // The item has no title, so report.txt can only come from its location column. Even text/plain,
  // which gives a note's body alone, gives the file element here.
  for (const char* params : {"", "sif", "eas", "ldif", "text/plain"}) {
    Export(params, &text);
    EXPECT_NE(text.find("report.txt"), std::string::npos) << params << ": " << text;
    EXPECT_EQ(text.find("BEGIN:VNOTE"), std::string::npos) << params;
    EXPECT_EQ(text.find("<VNOTE"), std::string::npos) << params;
  }
  Export("xml", &text);
  EXPECT_NE(text.find("VNOTE"), std::string::npos) << text;
}

TEST_F(GWEventVersitTest, ExportFailures) {
  // Starts with old text, so an export that returned early without clearing the result would be
  // noticed.
  std::string result = "old";
  ExportEventVersit(result, "unknown", kEventItem, "");
  EXPECT_EQ(result, "");
  // A header without a row is another way to say that the item does not exist; it has to end like
  // the unknown session.
  api.Answer("GetEventInfo", "EVN_ID&\r\n");
  ExportEventVersit(result, kEventSession, kEventItem, "");
  EXPECT_EQ(result, "");
}


// ---- import -------------------------------------------------------------------------------

constexpr const char* kTwoEvents =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:One\r\nDTSTART:20260105T090000\r\nDTEND:20260105T100000\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:u2\r\nSUMMARY:Two\r\nDTSTART:20260106T090000\r\nDTEND:20260106T100000\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Wraps the lines of one component in a calendar. The END line follows directly, so Lines must
// finish with its own CRLF or be empty.
std::string OneObject(const std::string& Lines, const char* Type = "VEVENT") {
  return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:") + Type + "\r\n" + Lines + "END:" + Type +
         "\r\nEND:VCALENDAR\r\n";
}

// Answers item writes with ev1, ev2 and so on, in the order they are made. A test can therefore
// tell from an id which write it came from.
class GWEventImportTest : public GWEventVersitTest {
protected:
  GWEventImportTest() {
    api.Serve("AddEventInfo", [this](const std::vector<std::string>& p) -> std::string {
      // Every write starts by clearing the session's error, the finishing
      // call after the commit too.
      session.LastError = 0;
      session.LastErrorInfo.clear();
      // Empty write parameters mark the finishing call. It gets no id and does not count, so the
      // ids number real items only.
      if (p.size() == 6 && p[1].empty()) return "";
      // A new id is given for updates too, so an import that updates old1 still returns ev1 in
      // these tests.
      return "ev" + std::to_string(++written);
    });
  }
  std::string Import(const std::string& Data, const std::string& Params, const std::string& EventID = "",
                     bool Exceptions = false) {
    // Starts with old text, so an import that fails has to clear the result itself.
    std::string result = "old";
    ImportEventVersit(result, kEventSession, EventID, Data, Params, Exceptions);
    return result;
  }
  // The write parameters of each item write (not the finishing call).
  std::vector<std::string> Writes() {
    // The finishing call has no parameters, so its joined form starts with the separator; such
    // entries are left out.
    std::vector<std::string> out;
    for (const std::string& w : ItemWrites())
      if (w.find('#') != 0) out.push_back(w);
    return out;
  }
  // Runs on through the whole test. Clearing the recorder does not reset it, so a test that needs
  // ev1 again sets it to 0 by hand.
  int written = 0;
};

TEST_F(GWEventImportTest, TwoEventsAreTwoItemsInOneTransaction) {
  // Both events are written, and the answer is the id of the last one.
  EXPECT_EQ(Import(kTwoEvents, ""), "ev2");
  const std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(Written(writes[0], "EvnTitle"), "One");
  EXPECT_EQ(Written(writes[0], "EvnClass"), "E");
  EXPECT_EQ(writes[0].substr(writes[0].find('#')), "###");  // new item, no rule id, no options
  // 2026-01-06 is five days after kDay, and 09:00 is 540 minutes.
  EXPECT_EQ(Written(writes[1], "EvnStartDate"), std::to_string(kDay + 5));
  EXPECT_EQ(Written(writes[1], "EvnStartTime"), "540");
  // Columns in their order, no UID without a key asking for it.
  EXPECT_EQ(writes[0].find("EvnUID"), std::string::npos);
  // A search that may only match at position 0 is a test of how the string begins. It fixes the
  // order of the leading columns and leaves the rest open.
  EXPECT_EQ(writes[0].rfind("EvnClass=E&EvnShareType=U&EvnSequence=0&EvnTitle=One&EvnType=&EvnNote=&"
                            "EvnDescFormat=text/plain&EvnLocation=&",
                            0),
            0u)
      << writes[0];
  const std::vector<std::string> calls = api.Calls();
  EXPECT_EQ(calls.front().rfind("GetGroupSession", 0), 0u);
  // The transaction opens right after the session is looked up and before any write, so a failure
  // anywhere later can undo everything.
  EXPECT_EQ(calls[1], "BeginSessionTransaction(s1)");
  EXPECT_EQ(api.CallsOf("CommitSessionTransaction").size(), 1u);
  // The finishing call comes after the commit with the last id and the params.
  EXPECT_EQ(calls.back(), std::string("AddEventInfo(") + kEventSession + "||ev2|0||)");
  // Tags are set once for each item, not once for the import.
  EXPECT_EQ(api.CallsOf("SetItemTags").size(), 2u);
}

TEST_F(GWEventImportTest, VerifyFindsTheDuplicate) {
  std::vector<std::string> filters;
  // Each query answers another id, so the result shows which lookup it came from: existing2 is the
  // second event's.
  api.Serve("GetEventList", [&](const std::vector<std::string>& p) {
    filters.push_back(p[1]);
    return std::string("EVN_ID&\r\nexisting") + std::to_string(filters.size()) + "&\r\n";
  });
  EXPECT_EQ(Import(kTwoEvents, ";VERIFY"), "existing2");
  // A found duplicate stands for the imported item, and nothing is written for it.
  EXPECT_TRUE(Writes().empty());
  ASSERT_EQ(filters.size(), 2u);
  // The duplicate is looked for by class, title, start and end. 09:00 to 10:00 on 5 January
  // becomes 540 and 600 on the day four after kDay.
  EXPECT_EQ(filters[0], "EvnClass='E' And EvnTitle='One' And EvnStartDate=" + std::to_string(kDay + 4) +
                            " And EvnStartTime=540 And EvnEndDate=" + std::to_string(kDay + 4) +
                            " And EvnEndTime=600");
  // A quote in a title stays inside its literal.
  filters.clear();
  // The title is a literal inside a filter, so its quote has to be doubled; a single one would end
  // the literal early and change the query.
  Import(OneObject("SUMMARY:It's\r\nDTSTART:20260105T090000\r\n"), ";VERIFY");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].rfind("EvnClass='E' And EvnTitle='It''s' And", 0), 0u) << filters[0];
}

TEST_F(GWEventImportTest, MatchUIDUpdatesAndUniqueUIDRefuses) {
  // Every lookup finds old1. The two imports below differ only in what their parameters make of
  // that.
  api.Serve("GetEventList", [](const std::vector<std::string>&) { return std::string("EVN_ID&\r\nold1&\r\n"); });
  const std::string event = OneObject("UID:u1\r\nSUMMARY:One\r\nATTENDEE:mailto:Bob@Example.com\r\n"
                                      "DTSTART:20260105T090000\r\n");
  EXPECT_EQ(Import(event, ";MATCHUID"), "ev1");
  std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The write carries the id that was found, which makes it an update; for a new item this field
  // is empty.
  EXPECT_EQ(writes[0].substr(writes[0].find('#')), "#old1##");
  // Asking for a match by UID also stores the UID, and it comes before the other columns. Without
  // such a key it is not written at all.
  EXPECT_EQ(writes[0].rfind("EvnUID=u1&", 0), 0u);
  // An update replaces the attendees: the old item's are deleted before the new one is added.
  EXPECT_EQ(api.CallsOf("DeleteEventContact"), (std::vector<std::string>{std::string(kEventSession) + "|old1|"}));
  EXPECT_EQ(api.CallsOf("AddEventContact").size(), 1u);

  api.Clear();
  // With UNIQUEUID the same match is a refusal instead of an update. The error info names the item
  // that already has the UID, so the caller can find it.
  EXPECT_EQ(Import(event, ";MATCHUID;UNIQUEUID"), "");
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(session.LastError, 15);
  EXPECT_EQ(session.LastErrorInfo, "old1");
}

TEST_F(GWEventImportTest, ColumnsOfEventsAndTasks) {
  // All-day with equal start and end ends a day later.
  Import(OneObject("SUMMARY:Day\r\nDTSTART;VALUE=DATE:20260105\r\nDTEND;VALUE=DATE:20260105\r\n"), "");
  std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The end is taken as the first day after the event, so equal start and end would last no time.
  // The end is moved from day four to day five, which makes it one whole day.
  EXPECT_EQ(Written(writes[0], "EvnStartDate"), std::to_string(kDay + 4));
  EXPECT_EQ(Written(writes[0], "EvnStartTime"), "-1");
  EXPECT_EQ(Written(writes[0], "EvnEndDate"), std::to_string(kDay + 5));

  api.Clear();
  // The start goes into the end columns and the due date into the start columns: 08:00 on the 5th
  // becomes EvnEnd with 480, and 17:00 on the 9th becomes EvnStart with 1020.
  Import(OneObject("SUMMARY:Do\r\nDTSTART:20260105T080000\r\nDUE:20260109T170000\r\nSTATUS:COMPLETED\r\n"
                   "PERCENT-COMPLETE:40\r\n",
                   "VTODO"),
         "");
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Written(writes[0], "EvnClass"), "T");
  EXPECT_EQ(Written(writes[0], "EvnEndDate"), std::to_string(kDay + 4));
  EXPECT_EQ(Written(writes[0], "EvnEndTime"), "480");
  EXPECT_EQ(Written(writes[0], "EvnStartDate"), std::to_string(kDay + 8));
  EXPECT_EQ(Written(writes[0], "EvnStartTime"), "1020");
  // The completed status overrules the 40 percent in the text, so status and percentage cannot
  // contradict each other.
  EXPECT_EQ(Written(writes[0], "EvnComplete"), "100");
  EXPECT_EQ(Written(writes[0], "EvnStatus"), "M");
  // The order of the columns is kept as well: for a task the end columns are written before the
  // start columns.
  EXPECT_LT(writes[0].find("EvnEndDate"), writes[0].find("EvnStartDate"));
}

TEST_F(GWEventImportTest, FlagsFromOrganizerAndParams) {
  // The session's own address as organizer gives 1, in any letter case, and another address gives
  // 2. Transparent adds 4, so 2 + 4 is 6. Without an organizer the value is 0, and a value from
  // the client replaces the computed one.
  struct TCase {
    std::string Lines, Params, Flags;
  } const cases[] = {
      {"ORGANIZER:mailto:Anna@Example.com\r\n", "", "1"},
      {"ORGANIZER:mailto:bob@example.com\r\n", "", "2"},
      {"ORGANIZER:mailto:bob@example.com\r\nTRANSP:TRANSPARENT\r\n", "", "6"},
      {"", "", "0"},
      {"ORGANIZER:mailto:bob@example.com\r\n", ";PARAMS=EvnFlags=16&", "16"},
  };
  for (const TCase& c : cases) {
    api.Clear();
    Import(OneObject("SUMMARY:x\r\nDTSTART:20260105T090000\r\n" + c.Lines), c.Params);
    const std::vector<std::string> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    // Cuts off the id, rule id and options, so the search below sees the columns alone.
    const std::string params = writes[0].substr(0, writes[0].find('#'));
    EXPECT_EQ(Written(params, "EvnFlags"), c.Flags) << c.Lines << c.Params;
    // Written once: the client's value replaces the computed one.
    EXPECT_EQ(params.find("EvnFlags"), params.rfind("EvnFlags")) << params;
  }
}

TEST_F(GWEventImportTest, ParamsReachTheWriteOnlyForClientColumns) {
  // Mixes columns a client may set with ones it may not: the item's own id, its owner, its UID, a
  // name that is not a column and a piece without an equals sign.
  Import(OneObject("SUMMARY:x\r\nDTSTART:20260105T090000\r\n"),
         ";PARAMS=EVN_ID=zz&EvnOWN_ID=other&EvnFolder=Work&EvnUID=u9&Bogus=1&EvnFlags=16&noequals&");
  const std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  const std::string params = writes[0].substr(0, writes[0].find('#'));
  // The columns that are let through stay in the order the client gave them, next to each other
  // once the others are dropped.
  EXPECT_NE(params.find("&EvnFolder=Work&EvnFlags=16&"), std::string::npos) << params;
  for (const char* dropped : {"EVN_ID", "EvnOWN_ID", "EvnUID", "Bogus", "noequals"})
    EXPECT_EQ(params.find(dropped), std::string::npos) << dropped;
  // Names are compared without regard to case, and the client's spelling is kept. The rule id is
  // refused here, because it has its own way in through the RCRID parameter.
  EXPECT_EQ(AllowedExtraParams("evnflags=4&EvnRCR_ID=1&"), "evnflags=4&");
}

TEST_F(GWEventImportTest, NotesFromTextVNoteAndActiveSync) {
  EXPECT_EQ(Import("first line\r\nsecond line", "text/plain"), "ev1");
  std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Written(writes[0], "EvnClass"), "N");
  // Plain text has no title, so the first line becomes one. The body still holds the text itself.
  EXPECT_EQ(Written(writes[0], "EvnTitle"), "first line");
  EXPECT_NE(Written(writes[0], "EvnNote").find("second line"), std::string::npos);
  const std::vector<std::string> attributes = api.CallsOf("AddItemAttribute");
  ASSERT_EQ(attributes.size(), 1u);
  // The body of a note is also stored as an attribute row of type note, besides the EvnNote
  // column.
  EXPECT_NE(attributes[0].find("|AtrType=note"), std::string::npos);

  // A 100-character first line with a two-byte letter across byte 64.
  api.Clear();
  // The title is cut at 64 bytes. Here 63 letters are followed by a letter that takes bytes 64 and
  // 65, so a cut at 64 would leave half of it.
  const std::string line = std::string(63, 'a') + "\xC3\xA9" + std::string(35, 'b');
  Import("BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:" + line + "\r\nEND:VNOTE\r\n", "");
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The cut moves back to the last whole letter, which gives 63 bytes. With 100 single-byte
  // letters below, all 64 are used.
  EXPECT_EQ(Written(writes[0], "EvnTitle"), std::string(63, 'a'));
  Import("BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:" + std::string(100, 'c') + "\r\nEND:VNOTE\r\n", "");
  EXPECT_EQ(Written(Writes().back(), "EvnTitle"), std::string(64, 'c'));

  // ActiveSync: the "Notes:" namespace makes a note, any other an event.
  api.Clear();
  // The kind of item is not named in the data; the declared namespace is what tells a note from an
  // event.
  Import("<ApplicationData xmlns:Notes=\"urn:Notes\"><Notes:Subject>Memo</Notes:Subject></ApplicationData>", "eas");
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Written(writes[0], "EvnClass"), "N");
  EXPECT_EQ(Written(writes[0], "EvnTitle"), "Memo");
  api.Clear();
  Import("<ApplicationData xmlns:Cal=\"urn:Cal\"><Cal:Subject>Meet</Cal:Subject>"
         "<Cal:StartTime>20260105T090000Z</Cal:StartTime><Cal:EndTime>20260105T100000Z</Cal:EndTime>"
         "</ApplicationData>",
         "eas");
  writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Written(writes[0], "EvnClass"), "E");
  EXPECT_EQ(Written(writes[0], "EvnTitle"), "Meet");
}

TEST_F(GWEventImportTest, ResultTableAndRefusals) {
  // The result is a table with a header and one row for the last item, in place of the bare id.
  // Its CRLF line ends are part of the form.
  EXPECT_EQ(Import(kTwoEvents, ";EXRESULT"), "EVN_ID&ItemModified&\r\nev2&0&\r\n");
  // The finishing call gets the id, not the table.
  EXPECT_EQ(api.Calls().back(), std::string("AddEventInfo(") + kEventSession + "||ev2|0||;EXRESULT)");

  for (const char* bad : {"", "no object here", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"}) {
    // Reset before each text, so the 14 that is checked comes from this refusal and not from the
    // one before.
    session.LastError = 0;
    EXPECT_EQ(Import(bad, ""), "") << bad;
    EXPECT_EQ(session.LastError, 14) << bad;
  }
  // The two writes are those of the first import, since the recorder was not cleared; the refused
  // texts added none.
  EXPECT_EQ(Writes().size(), 2u);
  std::string result = "old";
  ImportEventVersit(result, "unknown", "", kTwoEvents, "");
  EXPECT_EQ(result, "");
}

TEST_F(GWEventImportTest, CleaningSwitchBlanksMalformedUTF8) {
  // The byte FF can never occur in UTF-8, while C3 A9 is one valid letter. The literal is split
  // before the "b" because the letter is also a hex digit and would otherwise be read as part of
  // the escape.
  const std::string note = "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:a\xFF\xC3\xA9" "b\r\nEND:VNOTE\r\n";
  Import(note, "");
  // With the switch off the bytes are stored as they came, the malformed one included.
  EXPECT_EQ(Written(Writes().back(), "EvnTitle"), "a\xFF\xC3\xA9" "b");
  TGroupwareRecordsSettings settings = GroupwareRecordsSettings();
  settings.GroupwareCleanInput = true;
  // The switch is set both in the server's settings and in the published records settings.
  MailServer().Set(TMailServer::GroupwareCleanInput, true);
  Publish(settings);
  Import(note, "");
  // Only the malformed byte turns into a blank; the valid two-byte letter after it is kept.
  EXPECT_EQ(Written(Writes().back(), "EvnTitle"), "a \xC3\xA9" "b");
}

TEST_F(GWEventImportTest, ExceptionObjectsOnlyWithTheirSeries) {
  // An occurrence without the series it belongs to. Imported by itself it would be an event that
  // replaces nothing.
  const std::string lone = OneObject("UID:s1\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20260119T090000\r\n"
                                     "DTSTART:20260120T090000\r\n");
  EXPECT_EQ(Import(lone, ""), "");
  EXPECT_TRUE(Writes().empty());
  // The flag and the rule id together are how a nested import is called: the flag lets the
  // occurrence through, and the id ties it to the rule.
  EXPECT_EQ(Import(lone, ";;RCRID=rc1", "", true), "ev1");
  const std::vector<std::string> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  // A replaced occurrence is stored in class O, the class that a merged list export leaves out.
  EXPECT_EQ(Written(writes[0], "EvnClass"), "O");
  EXPECT_EQ(writes[0].substr(writes[0].find('#')), "##rc1#");

  // A series with a moved occurrence: main item, its rule, the moved one as
  // a second item linked by an exception row.
  api.Clear();
  // The ids start from 1 again, so the main item is ev1 and the moved occurrence ev2.
  written = 0;
  api.Answer("AddEventRecurrence", "rc9");
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Weekly\r\nDTSTART:20260105T090000\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20260119T090000\r\n"
      "DTSTART:20260120T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The answer is the main item, although the moved occurrence was written after it. The nested
  // import's id goes only into the exception row.
  EXPECT_EQ(Import(series, ";PARAMS=EvnFlags=8&"), "ev1");
  const std::vector<std::string> both = Writes();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(Written(both[0], "EvnTitle"), "Weekly");
  EXPECT_EQ(Written(both[1], "EvnTitle"), "Moved");
  EXPECT_EQ(Written(both[1], "EvnClass"), "O");
  // The client's flags apply to the moved occurrence too, as they are handed on to the nested
  // import.
  EXPECT_EQ(Written(both[1].substr(0, both[1].find('#')), "EvnFlags"), "8");
  // The rule id that the rule's write answered, passed on with the occurrence's own write.
  EXPECT_EQ(both[1].substr(both[1].find('#')), "##rc9#");
  EXPECT_EQ(api.CallsOf("AddEventException"),
            (std::vector<std::string>{std::string(kEventSession) + "|rc9|ExpDate=" + std::to_string(kDay + 18) +
                                      "&ExpEvnID=ev2&"}));
  // Nested imports share the one transaction.
  EXPECT_EQ(api.CallsOf("CommitSessionTransaction").size(), api.CallsOf("BeginSessionTransaction").size());
}

// The transaction on a real database: the recorder's writes go to SQLite
// inside one transaction that the session's begin, commit and rollback
// drive, as the sessions subsystem runs them.
TEST_F(GWEventImportTest, RollbackLeavesNoRowsInTheDatabase) {
  // The library is loaded at run time, and the function table used below is only good after that
  // has succeeded.
  ASSERT_TRUE(LoadSQLite());
  const TSQLite3Api& lib = SQLite3();
  sqlite3* db = nullptr;
  ASSERT_EQ(lib.open((tmp.Path() + "/gw.db").c_str(), &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    // SQLite allocates the error text, so it has to be released with the library's own function.
    char* error = nullptr;
    const int rc = lib.exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (error) lib.free(error);
    return rc == SQLITE_OK;
  };
  const auto count = [&](const char* table) { return test::SQLiteRowCount(db, table); };
  ASSERT_TRUE(exec("CREATE TABLE events (id TEXT, params TEXT); CREATE TABLE contacts (item TEXT, params TEXT)"));
  // These handlers refer to the database and the counters in this test body, so they may only be
  // called while it runs.
  api.Serve("BeginSessionTransaction", [&](const std::vector<std::string>&) {
    return std::string(exec("BEGIN") ? "1" : "0");
  });
  api.Serve("CommitSessionTransaction", [&](const std::vector<std::string>&) {
    return std::string(exec("COMMIT") ? "1" : "0");
  });
  api.Serve("RollbackSessionTransaction", [&](const std::vector<std::string>&) {
    return std::string(exec("ROLLBACK") ? "1" : "0");
  });
  api.Serve("AddEventInfo", [&](const std::vector<std::string>& p) -> std::string {
    // The finishing call comes after the commit and must not insert a row of its own.
    if (p[1].empty()) return "";
    const std::string id = "ev" + std::to_string(++written);
    exec("INSERT INTO events VALUES ('" + id + "', '')");
    return id;
  });
  int contacts = 0;
  api.Serve("AddEventContact", [&](const std::vector<std::string>& p) -> std::string {
    // The first event has two attendees, so the third call is the second event's. By then two
    // events and two contacts have been inserted and are waiting in the open transaction.
    if (++contacts == 3) throw std::runtime_error("connection lost");
    exec("INSERT INTO contacts VALUES ('" + p[1] + "', '')");
    return "c" + std::to_string(contacts);
  });
  // The first event and its attendee are written before the second
  // event's attendee fails.
  const std::string data =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:a\r\nATTENDEE:mailto:x@example.com\r\nATTENDEE:mailto:y@example.com\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:b\r\nATTENDEE:mailto:z@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(Import(data, ""), "");
  EXPECT_EQ(session.LastError, 10);
  // Without the rollback two events would be counted here. The zero shows that the first event
  // goes too, though all of its own writes had succeeded.
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(count("contacts"), 0);

  // Without the failure both events and their attendees stay.
  contacts = 100;
  // The failed import used up ev1 and ev2, so the second event is now ev4. The contact counter
  // starts at 100 and therefore does not meet the failing value 3 again.
  EXPECT_EQ(Import(data, ""), "ev4");
  EXPECT_EQ(count("events"), 2);
  // Two attendees of the first event and one of the second.
  EXPECT_EQ(count("contacts"), 3);
  lib.close(db);
}

TEST_F(GWEventImportTest, FailureInTheMiddleRollsBack) {
  api.Serve("AddEventContact", [](const std::vector<std::string>&) -> std::string {
    throw std::runtime_error("connection lost");
  });
  const std::string event = OneObject("SUMMARY:x\r\nATTENDEE:mailto:bob@example.com\r\nDTSTART:20260105T090000\r\n");
  // A failure answers empty text even when a result table was asked for; a table with only a
  // header could be taken for success.
  EXPECT_EQ(Import(event, ";EXRESULT"), "");
  EXPECT_EQ(session.LastError, 10);
  EXPECT_EQ(api.CallsOf("RollbackSessionTransaction").size(), 1u);
  EXPECT_TRUE(api.CallsOf("CommitSessionTransaction").empty());
  // No finishing call for rows that were dropped.
  EXPECT_EQ(ItemWrites().size(), 1u);

  // A failed commit answers nothing either.
  api.Clear();
  // Lets the attendee be written again, so that the refused commit is now the only thing that
  // fails.
  api.Serve("AddEventContact", [](const std::vector<std::string>&) { return std::string("c1"); });
  api.Answer("CommitSessionTransaction", "0");
  EXPECT_EQ(Import(event, ""), "");
  // A refused commit gives the same error as a failed write, so callers need to handle just one
  // case.
  EXPECT_EQ(session.LastError, 10);
}


// ---- peers read what the export writes ----------------------------------------------------

constexpr char kPeerPython[] = "/usr/bin/python3";

// A weekly series at 10:00 floating with a plain exclusion, a moved
// occurrence, a reminder and two attendees.
class GWEventExportPeersTest : public GWEventVersitTest {
protected:
  // Prepares the answers for the series and its moved occurrence and exports the series. Each
  // handler looks at the item id in p[1], because the export reads both items through the same
  // calls.
  std::string SeriesText() {
    ServeEvent({{"EVNRCR_ID", "r1"}, {"EvnTitle", "Weekly"}});
    api.Answer("GetEventRecurrence",
               "RcrWeekRepetition&RcrDayOfWeekNumber&RcrCount&\r\n1&2&5&\r\n");  // Mondays, 5 times
    // Day kDay + 11 is 12 January and has no event, so it is an exclusion. Day kDay + 18 is 19
    // January and names moved1, so it is a replaced occurrence.
    api.Answer("GetEventExceptions", "ExpDate&ExpEvnID&\r\n" + std::to_string(kDay + 11) + "&&\r\n" +
                                         std::to_string(kDay + 18) + "&moved1&\r\n");
    // The moved occurrence has no reminders or attendees of its own.
    api.Serve("GetEventReminders", [](const std::vector<std::string>& p) {
      // Answers only for the series. The moved event would otherwise come out with the same
      // reminder, and the readers' checks on each event could not tell the two apart.
      return p[1] == kEventItem ? std::string("RmnMinutesBefore&RmnActionType&\r\n15&P&\r\n") : std::string();
    });
    api.Serve("GetEventContacts", [](const std::vector<std::string>& p) {
      return p[1] == kEventItem ? std::string("CntEmail&CntRole&\r\nAnn%40Example.com&S&\r\nbob%40example.com&&\r\n")
                                : std::string();
    });
    // The moved occurrence is the same row under another id and class.
    api.Serve("GetEventInfo", [](const std::vector<std::string>& p) {
      // The moved row has an empty rule id, so its export does not lead back into the series. It
      // starts on 20 January, one day after the occurrence it replaces.
      const bool moved = p[1] == "moved1";
      return std::string("EVN_ID&EvnClass&EvnShareType&EvnTitle&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&"
                         "EvnTimeFormat&EVNRCR_ID&\r\n") +
             (moved ? "moved1&O&U&Moved&" + std::to_string(kDay + 19) + "&600&" + std::to_string(kDay + 19) +
                          "&660&F&&\r\n"
                    : std::string(kEventItem) + "&E&U&Weekly&" + std::to_string(kDay + 4) + "&600&" +
                          std::to_string(kDay + 4) + "&660&F&r1&\r\n");
    });
    std::string text;
    ExportEventVersit(text, kEventSession, kEventItem, "");
    return text;
  }
};

TEST_F(GWEventExportPeersTest, LibicalReadsTheSeries) {
#ifndef GS_HAVE_LIBICAL
  // A missing library fails the run under CI, where it has to be present, but only skips the test
  // on a developer's machine.
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  const std::string text = SeriesText();
  icalcomponent* root = icalparser_parse_string(text.c_str());
  ASSERT_NE(root, nullptr) << text;
  int events = 0;
  for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    ++events;
    const icaltimetype start = icalcomponent_get_dtstart(ev);
    const icaltimetype end = icalcomponent_get_dtend(ev);
    // The times are floating, so the hour must come through as written, with no shift to any zone.
    EXPECT_EQ(start.hour, 10);
    EXPECT_EQ(end.hour, 11);
    // Both events have to carry the series' id, since a reader matches a moved occurrence to its
    // series by UID.
    EXPECT_EQ(icalcomponent_get_uid(ev), std::string(kEventItem));
    // Only the moved occurrence has this property, so it separates the two events without relying
    // on their order.
    if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
      const icaltimetype rid = icalcomponent_get_recurrenceid(ev);
      // The RECURRENCE-ID is the start the rule would have given, the 19th at 10:00, while the
      // event itself begins on the 20th.
      EXPECT_EQ(std::make_tuple(rid.year, rid.month, rid.day, rid.hour), std::make_tuple(2026, 1, 19, 10));
      EXPECT_EQ(std::make_tuple(start.month, start.day), std::make_tuple(1, 20));
      EXPECT_EQ(icalcomponent_get_summary(ev), std::string("Moved"));
      continue;
    }
    EXPECT_EQ(std::make_tuple(start.year, start.month, start.day), std::make_tuple(2026, 1, 5));
    icalproperty* rule = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY);
    ASSERT_NE(rule, nullptr) << text;
    const icalrecurrencetype recur = icalproperty_get_rrule(rule);
    EXPECT_EQ(recur.freq, ICAL_WEEKLY_RECURRENCE);
    EXPECT_EQ(recur.count, 5);
    EXPECT_EQ(recur.by_day[0], ICAL_MONDAY_WEEKDAY);
    icalproperty* ex = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY);
    ASSERT_NE(ex, nullptr) << text;
    const icaltimetype exdate = icalproperty_get_exdate(ex);
    // The exclusion carries the series' hour as well as its day; a reader compares it with the
    // full start of an occurrence.
    EXPECT_EQ(std::make_tuple(exdate.month, exdate.day, exdate.hour), std::make_tuple(1, 12, 10));
    // There must be no second exclusion. The 19th is replaced through its RECURRENCE-ID, and an
    // EXDATE for it as well would tell readers to drop that day.
    EXPECT_EQ(icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY), nullptr);
    icalcomponent* alarm = icalcomponent_get_first_component(ev, ICAL_VALARM_COMPONENT);
    ASSERT_NE(alarm, nullptr) << text;
    const icaltriggertype trigger =
        icalproperty_get_trigger(icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY));
    // 15 minutes before the start, as a negative number of seconds: -900.
    EXPECT_EQ(icaldurationtype_as_int(trigger.duration), -15 * 60);
    std::vector<std::string> attendees;
    for (icalproperty* a = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); a;
         a = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
      // A missing role gives a null pointer, which is turned into an empty text so that the
      // comparison fails with a readable list.
      icalparameter* role = icalproperty_get_first_parameter(a, ICAL_ROLE_PARAMETER);
      attendees.push_back(std::string(icalproperty_get_attendee(a)) + "/" +
                          (role ? icalparameter_enum_to_string(icalparameter_get_role(role)) : ""));
    }
    EXPECT_EQ(attendees,
              (std::vector<std::string>{"mailto:ann@example.com/NON-PARTICIPANT", "mailto:bob@example.com/REQ-PARTICIPANT"}));
  }
  // Without this count a calendar with no events would pass, as the loop would never run.
  EXPECT_EQ(events, 2);
  icalcomponent_free(root);
#endif
}

TEST_F(GWEventExportPeersTest, PythonIcalendarReadsTheSeries) {
  std::string out;
  // Tries the import by itself first, so a missing package is told apart from a failure to read
  // the export.
  if (RunProgram({kPeerPython, "-c", "import icalendar"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-icalendar is required: " << out;
    GTEST_SKIP() << "python3-icalendar is missing";
  }
  const std::string input = tmp.Path() + "/series.ics";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the script opens it.
  std::ofstream(input, std::ios::binary) << SeriesText();
  // Run through a shell for the sake of the input redirection. The paths are not quoted, so they
  // must not contain blanks.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        std::string(kPeerPython) + " " + GS_TEST_DATA_DIR + "/vcalendar_facts.py < " + input},
                       &out, 60000),
            0)
      << out;
  // One line for each event. The alarm reads "-1 day, 23:45:00" because Python prints a negative
  // duration as whole days plus a positive rest: -24:00 + 23:45 is -15 minutes. The second line
  // has no rule, exclusion, alarm or attendee, so nothing of the series leaked into the moved
  // event.
  EXPECT_EQ(out,
            "DTSTART=20260105T100000 DTEND=20260105T110000 RRULE=FREQ=WEEKLY;COUNT=5;INTERVAL=1;BYDAY=MO "
            "EXDATE=20260112T100000 "
            "RECURRENCE-ID= ALARMS=-1 day, 23:45:00 "
            "ATTENDEES=mailto:ann@example.com/NON-PARTICIPANT,mailto:bob@example.com/REQ-PARTICIPANT\n"
            "DTSTART=20260120T100000 DTEND=20260120T110000 RRULE= EXDATE= RECURRENCE-ID=20260119T100000 ALARMS= "
            "ATTENDEES=\n");
}
}  // namespace
}  // namespace gs
