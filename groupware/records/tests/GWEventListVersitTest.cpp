// A folder's item list as one versit document, through the recording
// groupware API: items listed twice, skipped classes, merged calendars and
// their zones, notes, and occurrences of series in expand mode.
#include <gtest/gtest.h>

#include <cmath>

#include "groupware/records/GWEventListVersit.h"
#include "groupware/records/GWEventSubRecords.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "mime/MimeUnitText.h"
#include "testsupport/ErrorLogCapture.h"
#include "versit/VersitTimeZone.h"
#include "versit/VersitUnitCalendar.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace event_list_test {

// The session id that every call in these tests names. The fixture registers its session object
// under it, and it shows up again as the first argument of each recorded call.
constexpr const char* kSession = "gs1";
constexpr int32_t kDay = 2461042;  // 2026-01-01
// Column names of a folder list, in the order in which ListRow writes its values. The two must
// change together, because values are matched to names by position.
constexpr const char* kListHeader = "EVN_ID&EvnClass&EVNRCR_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&\r\n";

// Builds one list row for an item that ends an hour after it starts, on the same day: Minutes 600
// gives 600 to 660, which is 10:00 to 11:00. Values are not URL-encoded, so ids must be plain
// text, and Minutes must stay below 1380 for the end to fall within the day.
std::string ListRow(const std::string& ID, const std::string& Class, const std::string& RcrID = "", int32_t Day = kDay,
                    int32_t Minutes = 600) {
  return ID + "&" + Class + "&" + RcrID + "&" + std::to_string(Day) + "&" + std::to_string(Minutes) + "&" +
         std::to_string(Day) + "&" + std::to_string(Minutes + 60) + "&\r\n";
}

// Restarts the search one character past each hit, so it counts every place where Part begins,
// overlapping ones too. The tests count BEGIN lines with it to learn how many components were
// written.
int CountOf(const std::string& Text, const std::string& Part) {
  int n = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

// The recorder serves items whose class and zone follow from their id, so a test picks its data
// just by naming ids in the list. What the list says about a row and what the item itself answers
// are separate, and several tests set the two against each other.
class GWEventListVersitTest : public ::testing::Test, public test::CalendarFixture {
protected:
  GWEventListVersitTest() {
    LoadCalendarDefinitions(ShippedDefinitions(), tmp.Path() + "/none.xml");
    session.SessionID = "s1";
    session.GroupSessions.resize(1);
    session.GroupSessions[0].GroupSessionID = kSession;
    session.GroupSessions[0].GroupID = "00000000aaaa";
    api.ServeGroupSession(kSession, &session, 0);
    // Each item is its own row; "n..." ids are notes, "t..." tasks, the
    // rest events; items of "z2" carry a second zone, all others the first.
    api.Serve("GetEventInfo", [](const std::vector<std::string>& P) {
      // The recorder passes the call's arguments in order: the session id first, then the item id.
      const std::string& id = P[1];
      // An empty answer stands for an item that is listed but no longer there.
      if (id == "gone") return std::string();
      // Only "n" and "t" ids change the class, so "o4" and "f5" would be served as ordinary
      // events. If a skipped list row were fetched after all, its title would turn up in the text.
      const std::string cls = id[0] == 'n' ? "N" : id[0] == 't' ? "T" : "E";
      return std::string(
                 "EVN_ID&EvnClass&EvnShareType&EvnTitle&EvnNote&EvnStartDate&EvnStartTime&EvnEndDate&"
                 "EvnEndTime&EvnTimeFormat&\r\n") +
             id + "&" + cls + "&U&Title%20" + id + "&Body%20" + id + "&" + std::to_string(kDay) + "&600&" +
             std::to_string(kDay) + "&660&" + (cls == "N" ? "" : "Z") + "&\r\n";
    });
    api.Serve("GetItemAttributes", [this](const std::vector<std::string>& P) {
      // Notes get no attribute rows, so no zone can reach a note's export from here.
      if (P[1][0] == 'n') return std::string();
      return std::string("ATR_ID&AtrType&AtrParam&DataValue&\r\n") + "a1&" + kAttributeTypeTZ + "&&" +
             URLEncode(P[1] == "z2" ? zone2 : zone1) + "&\r\n";
    });
  }
  // Writes the zone with the same function the export code uses, so the stored attribute has the
  // form real data has. Only the TZID is set; that is enough to tell two zones apart.
  std::string ZoneText(const std::string& TZID) {
    TvTimeZone zone;
    zone.TZID = TZID;
    return TimeZoneToVersit(zone, vf8bit);
  }
  // The result of SetVersit is not looked at. Text that cannot be parsed therefore shows up as
  // missing objects, which is why callers assert the counts before they index.
  std::unique_ptr<TvCalendar> Parse(const std::string& Text) {
    auto calendar = std::make_unique<TvCalendar>();
    calendar->SetVersit(Text);
    return calendar;
  }

  test::TGroupwareAPIRecorder api;
  TGWSessionObject session;
  std::string zone1 = ZoneText("Europe/One");
  std::string zone2 = ZoneText("Europe/Two");
};

// Of the eight rows, e1, e2 and t3 are exported. The repeats of e1 are dropped, classes O and F
// are skipped by the class in the list, and "gone" is asked for but answers nothing. That makes
// four reads: e1, e2, t3 and gone.
TEST_F(GWEventListVersitTest, MergedCalendarTakesEachZoneOnce) {
  const std::string text = ExportEventsVersit(kSession,
                                              std::string(kListHeader) + ListRow("e1", "E") + ListRow("e1", "E") +
                                                  ListRow("E1", "E") + ListRow("e2", "E") + ListRow("t3", "T") +
                                                  ListRow("o4", "O") + ListRow("f5", "F") + ListRow("gone", "E"),
                                              "", false);
  EXPECT_EQ(CountOf(text, "BEGIN:VCALENDAR"), 1) << text;
  // All three exported items carry Europe/One, yet the merged calendar must define that zone once.
  EXPECT_EQ(CountOf(text, "BEGIN:VTIMEZONE"), 1) << text;
  EXPECT_EQ(CountOf(text, "BEGIN:VEVENT"), 2) << text;
  EXPECT_EQ(CountOf(text, "BEGIN:VTODO"), 1) << text;
  // The class in the list row decides here, since the recorder would have answered both of these
  // ids as events.
  EXPECT_EQ(CountOf(text, "Title o4"), 0);
  EXPECT_EQ(CountOf(text, "Title f5"), 0);
  // An id listed again in another case is the same item.
  EXPECT_EQ(api.CallsOf("GetEventInfo").size(), 4u);

  const std::string two =
      ExportEventsVersit(kSession, std::string(kListHeader) + ListRow("e1", "E") + ListRow("z2", "E"), "", false);
  const auto calendar = Parse(two);
  // An assertion rather than an expectation, because the next line indexes the second zone.
  ASSERT_EQ(calendar->TimeZones.size(), 2u) << two;
  EXPECT_EQ(calendar->TimeZones[1].TZID, "Europe/Two");
  ASSERT_EQ(calendar->Objects.size(), 2u);
  EXPECT_NE(two.find("TZID=Europe/Two"), std::string::npos) << two;
}

// Notes have no calendar around them, so a list of notes alone becomes one VNOTE block after
// another in list order.
TEST_F(GWEventListVersitTest, NotesOneAfterAnotherAndMixedLists) {
  const std::string notes =
      ExportEventsVersit(kSession, std::string(kListHeader) + ListRow("n1", "N") + ListRow("n2", "N"), "", false);
  EXPECT_EQ(CountOf(notes, "BEGIN:VNOTE"), 2) << notes;
  EXPECT_EQ(CountOf(notes, "BEGIN:VCALENDAR"), 0) << notes;
  EXPECT_LT(notes.find("Body n1"), notes.find("Body n2"));

  // An event in the list makes the answer a calendar, whatever comes last.
  // A row listed as a note whose item is an event counts as the event.
  for (const std::string& rows :
       {ListRow("n1", "N") + ListRow("e1", "E"), ListRow("e1", "E") + ListRow("n1", "N"), ListRow("e1", "N")}) {
    // Made anew for each list, so the lines counted below belong to this export alone.
    test::TErrorLogCapture log;
    const std::string mixed = ExportEventsVersit(kSession, kListHeader + rows, "", false);
    // Each list that really holds a note logs one line for leaving it out. The third list names e1
    // as a note, but the item answers class E, so nothing is left out and nothing is logged.
    const bool withNote = rows.find("n1") != std::string::npos;
    EXPECT_EQ(log.Lines().size(), withNote ? 1u : 0u) << rows;
    EXPECT_EQ(CountOf(mixed, "BEGIN:VCALENDAR"), 1) << mixed;
    EXPECT_EQ(CountOf(mixed, "BEGIN:VEVENT"), 1) << mixed;
    EXPECT_EQ(CountOf(mixed, "BEGIN:VNOTE"), 0) << mixed;
  }
}

// A list without text, one with only its header, one whose item is gone and one with only a
// skipped class all have to give a calendar shell, not an empty answer.
TEST_F(GWEventListVersitTest, EmptyListsGiveAnEmptyCalendar) {
  for (const std::string& rows : {std::string(), std::string(kListHeader), kListHeader + ListRow("gone", "E"),
                                  kListHeader + ListRow("f5", "F")}) {
    const std::string text = ExportEventsVersit(kSession, rows, "", false);
    EXPECT_EQ(CountOf(text, "BEGIN:VCALENDAR"), 1) << text;
    EXPECT_EQ(CountOf(text, "BEGIN:VEVENT"), 0) << text;
  }
}

TEST_F(GWEventListVersitTest, ExpandedOccurrenceIsTheSeriesOnItsDay) {
  const std::string rcr = "00000000ac01";
  // The series itself starts on the first day at 540, which is 09:00, while the occurrence row
  // below says 660. The difference shows which of the two the time is taken from.
  api.Serve("GetEventList", [](const std::vector<std::string>&) {
    return std::string("EVN_ID&EvnStartDate&EvnStartTime&\r\nseries&") + std::to_string(kDay) + "&540&\r\n";
  });
  // Listed for the sixth day at 11:00 (a moved time of this occurrence row).
  const std::string text = ExportEventsVersit(
      kSession, std::string(kListHeader) + ListRow("e1", "E", rcr, kDay + 5, 660) + ListRow("f5", "F"), "", true);
  const auto filters = api.CallsOf("GetEventList");
  // Only the row with a rule id causes a lookup; f5 has none.
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0], "gs1|EvnClass = 'E' And EVNRCR_ID = '" + rcr + "'|EvnStartDate,EvnStartTime||1");
  const auto calendar = Parse(text);
  // In expand mode every class is exported.
  ASSERT_EQ(calendar->Objects.size(), 2u) << text;
  const TvCalendarObject& occurrence = *calendar->Objects[0];
  // The occurrence goes out under the id of its series, not under its own id e1, so that a reader
  // can tie the two together.
  EXPECT_EQ(occurrence.UID, "series");
  TVersitExpand expected;
  // Asks the lookup directly with the same start as the list row, to check the value behind the
  // RECURRENCE-ID line.
  expected.DTStart = DBDateToDateTime(kDay + 5, 660);
  ResolveOccurrenceMaster(kSession, expected, rcr);
  EXPECT_EQ(expected.EventID, "series");
  // The day comes from the occurrence and the time of day from the series: day five after the
  // first at 540, not at the moved 660.
  EXPECT_DOUBLE_EQ(expected.OriginalStart, DBDateToDateTime(kDay + 5, 540));
  EXPECT_NE(text.find("RECURRENCE-ID"), std::string::npos) << text;
}

TEST_F(GWEventListVersitTest, OccurrenceMasterLookupTakesOnlyIds) {
  TVersitExpand occurrence;
  occurrence.DTStart = DBDateToDateTime(kDay, 600);
  occurrence.OriginalStart = occurrence.DTStart;
  occurrence.EventID = "own";
  // The rule id is placed between quotes in a filter, so a value that is not a plain id must be
  // turned away before any query is made.
  ResolveOccurrenceMaster(kSession, occurrence, "x' Or '1'='1");
  EXPECT_TRUE(api.CallsOf("GetEventList").empty());
  ResolveOccurrenceMaster(kSession, occurrence, "00000000ac01");  // no such series
  // This one call is the well-formed id's. Its empty answer leaves the EventID and OriginalStart
  // set above untouched.
  EXPECT_EQ(api.CallsOf("GetEventList").size(), 1u);
  EXPECT_EQ(occurrence.EventID, "own");
  EXPECT_DOUBLE_EQ(occurrence.OriginalStart, DBDateToDateTime(kDay, 600));
}

#ifdef GS_HAVE_LIBICAL
// An independent parser has to find the same structure: two events, one task and two zones,
// because e1 and t3 share Europe/One and z2 brings the other.
TEST_F(GWEventListVersitTest, LibicalReadsTheMergedList) {
  const std::string text = ExportEventsVersit(
      kSession, std::string(kListHeader) + ListRow("e1", "E") + ListRow("z2", "E") + ListRow("t3", "T"), "", false);
  icalcomponent* root = icalparser_parse_string(text.c_str());
  ASSERT_NE(root, nullptr) << text;
  EXPECT_EQ(icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT), 2);
  EXPECT_EQ(icalcomponent_count_components(root, ICAL_VTODO_COMPONENT), 1);
  EXPECT_EQ(icalcomponent_count_components(root, ICAL_VTIMEZONE_COMPONENT), 2);
  // The caller owns the parsed tree, and freeing the root frees its components with it.
  icalcomponent_free(root);
}
#endif

}  // namespace event_list_test
}  // namespace gs
