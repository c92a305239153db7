// Calendars written by the calendar object, read by other implementations:
// libical and Python's icalendar (tests/data/versit_oracle.py under Debian's
// python3) must find the zones we wrote and, for every event and task, the
// start, end or due date, zone, rule and exceptions we hold. Zones carry
// names no zone database knows, so both readers must take the offsets from
// our VTIMEZONE blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "testsupport/ZoneFixture.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/tests/VersitTestZones.h"

#ifdef GS_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace gs {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// The parts of a rule sorted, without the default interval.
std::string NormalRule(const std::string& rule) {
  std::vector<std::string> parts;
  SplitToArray(rule, ';', parts, true);
  parts.erase(std::remove(parts.begin(), parts.end(), "INTERVAL=1"), parts.end());
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ";") + p;
  return out;
}

class VersitCalendarOracle : public test::ZoneTest {
protected:
  // Five components in two zones of our own: a zoned weekly meeting with
  // exceptions, an alarm and attendees; a two-day all-day event; a monthly
  // event in UTC with an end date; a zoned task; a zoned event in the
  // southern summer.
  void SetUp() override {
    test::ZoneTest::SetUp();
    const TvTimeZone central = test::CentralEurope("Custom/Central");
    const TvTimeZone southern = test::SouthEastAustralia("Custom/Southern");

    TvCalendarObject& weekly = Add(vctEvent, "weekly@example.org");
    weekly.SetTimeZone(central);
    weekly.DTStart = At(2024, 7, 15, 12);
    weekly.DTEnd = At(2024, 7, 15, 13, 30);
    weekly.Summary = "Weekly, with; specials";
    weekly.Organizer = "\"Doe, Jane\" <jane@example.org>";
    weekly.Attendees.push_back(TvAttendee{"joe@example.org", "Joe", vsACCEPTED, "REQ-PARTICIPANT", true});
    weekly.Recurrence = VersitToRecurrence("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10", vf8bit);
    weekly.Exceptions.push_back(TvException{At(2024, 7, 29, 12)});
    weekly.Exceptions.push_back(TvException{At(2024, 11, 4, 12)});  // in winter time
    weekly.Alarms.push_back(TvAlarm{aaDisplay, -15.0 / 1440, 0, "Soon", ""});

    TvCalendarObject& allDay = Add(vctEvent, "allday@example.org");
    allDay.DTStart = -At(2024, 12, 24);
    allDay.DTEnd = -At(2024, 12, 26);
    allDay.TimeFormat = tfFloating;

    TvCalendarObject& monthly = Add(vctEvent, "monthly@example.org");
    monthly.DTStart = At(2024, 1, 26, 9);
    monthly.DTEnd = At(2024, 1, 26, 10);
    monthly.Recurrence = VersitToRecurrence("FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20241231T235959Z", vf8bit);

    TvCalendarObject& task = Add(vctToDo, "task@example.org");
    task.SetTimeZone(southern);
    task.DTStart = At(2024, 7, 1, 8);
    task.Due = At(2024, 7, 3, 8);
    task.PercentComplete = 40;

    TvCalendarObject& summer = Add(vctEvent, "summer@example.org");
    summer.SetTimeZone(southern);
    summer.DTStart = At(2024, 1, 10, 2);
    summer.DTEnd = At(2024, 1, 10, 3);

    FText = FCalendar.GetVersit(true);
  }

  TvCalendarObject& Add(TVersitCalendarType type, const char* uid) {
    TvCalendarObject& object = FCalendar.AddObject(std::make_unique<TvCalendarObject>(&FCalendar));
    object.Type_ = type;
    object.UID = uid;
    return object;
  }

  // What every reader must find, in the oracle's line format (zones sorted
  // by name; ours are added in that order).
  std::string Expected() {
    std::string out;
    for (const TvTimeZone& zone : FCalendar.TimeZones) out += "VTIMEZONE\t" + zone.TZID + "\n";
    for (const auto& o : FCalendar.Objects) {
      const TvTimeZone* zone = o->TimeZone();
      auto date = [&](const char* name, TDateTime value) {
        const std::string text = value < 0 ? DateTimeToVersit(value, vkDate, tfUTC)
                                           : DateTimeToVersit(value, vkDateTime, tfUTC);
        out += std::string(name) + "\t" + text + " " + (zone ? zone->TZID : "-") + "\n";
      };
      out += std::string(o->Type_ == vctToDo ? "VTODO" : "VEVENT") + "\t" + o->UID + "\n";
      date("DTSTART", o->DTStart);
      if (o->Type_ == vctToDo)
        date("DUE", o->Due);
      else
        date("DTEND", o->DTEnd);
      if (o->Recurrence.Type_ != rtNone) out += "RRULE\t" + NormalRule(RecurrenceToVersit(o->Recurrence, vf8bit)) + "\n";
      for (const TvException& e : o->Exceptions) out += "EXDATE\t" + DateTimeToVersit(e.Date, vkDateTime, tfUTC) + "\n";
    }
    return out;
  }

  TvCalendar FCalendar;
  std::string FText;
};

#ifdef GS_HAVE_LIBICAL
std::string LibicalTime(icaltimetype t) {
  std::string zone = "-";
  if (!t.is_date && t.zone && !icaltime_is_utc(t))
    zone = icaltimezone_get_tzid(const_cast<icaltimezone*>(t.zone));
  if (!t.is_date) t = icaltime_convert_to_zone(t, icaltimezone_get_utc_timezone());
  char* text = icaltime_as_ical_string_r(t);
  std::string out = std::string(text) + " " + zone;
  icalmemory_free_buffer(text);
  return out;
}

// libical's reading of text in the oracle's line format.
std::string LibicalView(const std::string& text) {
  std::string out;
  std::vector<std::string> zones;  // libical keeps its zones in an order of its own
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (!root) return "not parsed";
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(c);
    if (kind == ICAL_VTIMEZONE_COMPONENT) {
      icalproperty* tzid = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
      zones.push_back(std::string("VTIMEZONE\t") + (tzid ? icalproperty_get_tzid(tzid) : "") + "\n");
      continue;
    }
    if (kind != ICAL_VEVENT_COMPONENT && kind != ICAL_VTODO_COMPONENT) continue;
    const bool task = kind == ICAL_VTODO_COMPONENT;
    out += std::string(task ? "VTODO\t" : "VEVENT\t") + icalcomponent_get_uid(c) + "\n";
    out += "DTSTART\t" + LibicalTime(icalcomponent_get_dtstart(c)) + "\n";
    if (task)
      out += "DUE\t" + LibicalTime(icalcomponent_get_due(c)) + "\n";
    else
      out += "DTEND\t" + LibicalTime(icalcomponent_get_dtend(c)) + "\n";
    if (icalproperty* rrule = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype recur = icalproperty_get_rrule(rrule);
      char* rule = icalrecurrencetype_as_string_r(&recur);
      out += "RRULE\t" + NormalRule(rule) + "\n";
      icalmemory_free_buffer(rule);
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY)) {
      const std::string t = LibicalTime(icalproperty_get_datetime_with_component(p, c));
      out += "EXDATE\t" + t.substr(0, t.find(' ')) + "\n";
    }
  }
  icalcomponent_free(root);
  std::sort(zones.begin(), zones.end());
  std::string all;
  for (const std::string& z : zones) all += z;
  return all + out;
}
#endif

TEST_F(VersitCalendarOracle, LibicalFindsWhatWeWrote) {
#ifndef GS_HAVE_LIBICAL
  if (test::UnderCI()) FAIL() << "libical (libical-dev) is required under CI";
  GTEST_SKIP() << "libical (libical-dev) is not installed";
#else
  const std::string want = Expected();
  // Spot checks that the expectation itself is the calendar we meant.
  EXPECT_NE(want.find("DTSTART\t20240715T100000Z Custom/Central\n"), std::string::npos) << want;
  EXPECT_NE(want.find("DTSTART\t20240110T010000Z Custom/Southern\n"), std::string::npos) << want;
  EXPECT_NE(want.find("EXDATE\t20241104T110000Z\n"), std::string::npos) << want;
  EXPECT_EQ(LibicalView(FText), want) << FText;
#endif
}

TEST_F(VersitCalendarOracle, PythonIcalendarFindsWhatWeWrote) {
  std::string out;
  if (RunProgram({kPython, "-c", "import icalendar"}, &out, 60000) != 0) {
    if (test::UnderCI()) FAIL() << "python3-icalendar is missing: " << out;
    GTEST_SKIP() << "python3-icalendar is missing";
  }
  test::TempDir dir;
  const std::string file = dir / "calendar.ics";
  std::ofstream(file, std::ios::binary) << FText;
  ASSERT_EQ(RunProgram({kPython, std::string(GS_TEST_DATA_DIR) + "/versit_oracle.py", "calendar", file}, &out, 60000),
            0)
      << out;
  EXPECT_EQ(out, Expected()) << FText;
}

}  // namespace
}  // namespace gs
