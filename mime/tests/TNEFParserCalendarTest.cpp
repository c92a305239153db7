/*
 * Checks how binary MAPI values become calendar data: global object ids, time zone definitions,
 * recurrence blobs and whole meetings. Small builders write the blobs field by field, which lets
 * the tests forge counts, flags and cuts. The results are compared directly or passed through a
 * TTNEFMeeting, which collects properties through its Apply and Set calls and completes the
 * calendar in Finish. Most meeting tests read the outcome back from the recording calendar. For
 * that, a TRecordedCalendarScope must be in place before the meeting creates its calendar object,
 * because the casts to the recorder types depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Components/Lib/Numbers.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserCalendar.h"
#include "mime/tests/TNEFCalendarRecorder.h"
#include "platform/DataFields.h"
#include "platform/DateTimeCore.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Little-endian blob builder for the binary MAPI values.
class TBlob {
public:
  // Only the low byte is kept, so the wider writers can pass shifted values without masking. Each
  // writer returns the blob itself to allow chaining.
  TBlob& U8(uint32_t v) {
    Data.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  // Low byte first: 0x3004 is stored as 04 30.
  TBlob& U16(uint32_t v) { return U8(v).U8(v >> 8); }
  TBlob& U32(uint32_t v) { return U16(v).U16(v >> 16); }
  TBlob& Raw(const std::string& s) {
    Data += s;
    return *this;
  }
  TBlob& Zeros(size_t n) {
    Data.append(n, '\0');
    return *this;
  }
  std::string Data;
};

// The result counts days, with the time of day as a fraction: 10:30 adds 0.4375. An impossible
// date is reported as a test failure here, so a typo in a test can't pass as a decoder result.
TDateTime Day(int y, int m, int d, int h = 0, int mi = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, 0, 0, time));
  return date + time;
}

// Minutes since 1601 of a date-time, as the blobs store them.
uint32_t Minutes(TDateTime v) { return static_cast<uint32_t>(std::llround((v + 109205.0) * 1440.0)); }

const std::string kClassId = test::Bytes(
    {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08});

// ---- global object ids ----------------------------------------------------

std::string ObjectId(int year, int month, int day, const std::string& data) {
  TBlob b;
  // The year is stored high byte first, unlike the other numbers: 2026 is 07 EA.
  b.Raw(kClassId).U8(year >> 8).U8(year & 0xFF).U8(month).U8(day);
  b.Raw("CREATED!").Zeros(8).U32(static_cast<uint32_t>(data.size())).Raw(data);
  return b.Data;
}

TEST(TNEFGlobalObjectId, FormsOfTheUid) {
  // A UID carried as text keeps the class id and everything from offset 20.
  const std::string vcal = ObjectId(2026, 3, 15, "vCal-Uid" + test::Bytes({1, 0, 0, 0}) + "abc" + '\0');
  TTNEFGlobalObjectId id = ParseGlobalObjectId(vcal);
  EXPECT_EQ(id.UID, std::string(kTNEFVCalUidPrefix) + StrToHex(vcal.substr(20), true));
  // The prefix ends in eight zero digits where the four date bytes were, so the UID doesn't vary
  // with the instance date. That date is returned separately in Date.
  EXPECT_EQ(id.UID.rfind("040000008200E00074C5B7101A82E00800000000", 0), 0u);
  EXPECT_DOUBLE_EQ(id.Date, Day(2026, 3, 15));

  // A binary id: the bytes from 52 up to the last one.
  const std::string binary = ObjectId(0, 0, 0, std::string(12, 'x') + "\x12\x34\xAB" + '\0');
  id = ParseGlobalObjectId(binary);
  EXPECT_EQ(id.UID, "1234AB");
  EXPECT_EQ(id.Date, 0);

  // Not of this class: the hex of every byte.
  id = ParseGlobalObjectId("xyz\x01");
  EXPECT_EQ(id.UID, "78797A01");

  // Month or day out of range: no UID, no date.
  EXPECT_EQ(ParseGlobalObjectId(ObjectId(2026, 13, 1, "vCal-Uid1")).UID, "");
  EXPECT_EQ(ParseGlobalObjectId(ObjectId(2026, 1, 32, "vCal-Uid1")).UID, "");
  // The class id alone: nothing to read after it.
  id = ParseGlobalObjectId(kClassId);
  EXPECT_EQ(id.UID, "");
  EXPECT_EQ(id.Date, 0);
}

// Month 0 and 30 February pass the upper limits checked above but form no calendar date, so the
// conversion throws. Callers have to expect EConvertError from an id that carries a year.
TEST(TNEFGlobalObjectId, ImpossibleDateEndsTheDecode) {
  EXPECT_THROW(ParseGlobalObjectId(ObjectId(2026, 0, 10, "x")), EConvertError);
  EXPECT_THROW(ParseGlobalObjectId(ObjectId(2026, 2, 30, "x")), EConvertError);
  // Without a year the date is not built at all.
  EXPECT_NO_THROW(ParseGlobalObjectId(ObjectId(0, 0, 0, "x")));
}

// ---- time zones -----------------------------------------------------------

TBlob& SystemTime(TBlob& b, int month, int dayOfWeek, int week, int hour, int year = 0) {
  return b.U16(year).U16(month).U16(dayOfWeek).U16(week).U16(hour).U16(0).U16(0).U16(0);
}

// A definition with rules of (flags, bias): every rule switches on the last
// Sundays of March (02:00) and October (03:00).
std::string ZoneDefinition(const std::u16string& key, std::initializer_list<std::pair<int, int>> rules,
                           int major = 2) {
  TBlob b;
  // The key length counts UTF-16 units and sits at offset 6, so the key starts at offset 8. The
  // major version is a parameter because the parser refuses other versions.
  b.U8(major).U8(1).U16(6).U16(0).U16(static_cast<uint32_t>(key.size()));
  for (char16_t c : key) b.U16(c);
  b.U16(static_cast<uint32_t>(rules.size()));
  for (auto [flags, bias] : rules) {
    // The flags stand 4 bytes into a rule, behind two single bytes and one 16-bit field. The cut
    // test below relies on this position.
    b.U8(2).U8(1).U16(0x3E).U16(flags).U16(2026).Zeros(14);
    // Bias, standard bias and daylight bias, in minutes. The cast keeps the bit pattern of a
    // negative value: -60 is written as FFFFFFC4.
    b.U32(static_cast<uint32_t>(bias)).U32(0).U32(static_cast<uint32_t>(-60));
    // The standard date comes before the daylight date; swapping the two calls would exchange
    // summer and winter.
    SystemTime(b, 10, 0, 5, 3);
    SystemTime(b, 3, 0, 5, 2);
  }
  return b.Data;
}

// The usual zone for the offset tests: UTC+1, one hour more in summer, with flag 0x0002 marking
// the rule in effect.
TTNEFTimeZone Berlin() {
  return ParseTimeZoneDefinition(ZoneDefinition(u"W. Europe Standard Time", {{0x0002, -60}}));
}

TEST(TNEFTimeZone, TheRuleInEffectIsTaken) {
  // Two rules with different biases show that the flag selects the rule: the first one, with -120,
  // must be passed over.
  TTNEFTimeZone zone = ParseTimeZoneDefinition(ZoneDefinition(u"Test Zone", {{0, -120}, {0x0002, -60}}));
  ASSERT_FALSE(zone.Empty);
  EXPECT_EQ(zone.TZID, "Test Zone");
  EXPECT_EQ(zone.Bias, -60);
  EXPECT_EQ(zone.DaylightBias, -60);
  EXPECT_EQ(zone.StandardName, "(STD)");
  EXPECT_EQ(zone.DaylightName, "(DST)");
  EXPECT_EQ(zone.StandardDate.Month, 10);
  // Day keeps the week number 5 from the rule; it isn't turned into a day of the month while
  // parsing.
  EXPECT_EQ(zone.StandardDate.Day, 5);
  EXPECT_EQ(zone.DaylightDate.Hour, 2);

  EXPECT_TRUE(ParseTimeZoneDefinition(ZoneDefinition(u"X", {{0x0002, -60}}, 3)).Empty);  // version
  EXPECT_TRUE(ParseTimeZoneDefinition(ZoneDefinition(u"X", {{0, -60}})).Empty);          // none in effect
  EXPECT_TRUE(ParseTimeZoneDefinition("").Empty);
  // A key longer than the blob stays harmless. A cut blob reads zeros past
  // its end: once the rule's flags are in, the rule counts.
  EXPECT_TRUE(ParseTimeZoneDefinition(TBlob().U8(2).U8(1).U32(0).U16(0xFFFF).Data).Empty);
  const std::string full = ZoneDefinition(u"Zone", {{0x0002, -60}});
  // Header 8, four key characters of two bytes, rule count 2 and 4 bytes into the rule make 22. A
  // cut of 22 bytes ends just before the flags, while one of 23 includes their low byte 0x02 and
  // so yields a zone.
  const size_t flagsAt = 8 + 2 * 4 + 2 + 4;
  for (size_t n = 0; n < full.size(); ++n) {
    const TTNEFTimeZone cut = ParseTimeZoneDefinition(full.substr(0, n));
    EXPECT_EQ(cut.Empty, n <= flagsAt) << n;
    if (!cut.Empty) {
      // The key lies before the flags, so whenever the rule counts, the name is already complete.
      EXPECT_EQ(cut.TZID, "Zone");
    }
  }
}

// The offset is local time minus UTC in days, the negated sum of the biases. In summer -(-60 - 60)
// = 120 minutes gives 2/24, and in winter 60 minutes gives 1/24.
TEST(TNEFTimeZone, OffsetFollowsTheYearlyRules) {
  const TTNEFTimeZone berlin = Berlin();
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(berlin, Day(2026, 7, 1, 12)), 2 / 24.0);
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(berlin, Day(2026, 1, 15, 12)), 1 / 24.0);
  // The last Sunday of March 2026 is the 29th. At 01:59 standard time still applies; at exactly
  // 02:00 daylight time has begun.
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(berlin, Day(2026, 3, 29, 1, 59)), 1 / 24.0);
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(berlin, Day(2026, 3, 29, 2)), 2 / 24.0);

  TTNEFTimeZone south = berlin;  // daylight from October, standard from April
  // Daylight time now runs across the end of the year, so January must count as daylight although
  // it comes before both switch dates of its year.
  std::swap(south.StandardDate, south.DaylightDate);
  south.StandardDate.Month = 4;
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(south, Day(2026, 1, 15)), 2 / 24.0);
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(south, Day(2026, 6, 15)), 1 / 24.0);

  TTNEFTimeZone noDaylight = berlin;
  noDaylight.DaylightDate = TSystemTime();
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(noDaylight, Day(2026, 7, 1)), 1 / 24.0);
  TTNEFTimeZone absolute = berlin;  // dates of one year only: no yearly switch
  absolute.DaylightDate.Year = 2016;
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(absolute, Day(2026, 7, 1)), 1 / 24.0);
  TTNEFTimeZone badMonth = berlin;  // a rule that builds no date: daylight
  badMonth.DaylightDate.Month = 13;
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(badMonth, Day(2026, 1, 15)), 2 / 24.0);
  EXPECT_EQ(TNEFZoneOffset(TTNEFTimeZone(), Day(2026, 1, 15)), 0);
  TTNEFTimeZone forged = berlin;  // biases whose sum leaves 32 bits
  // Both biases at INT32_MAX add up to 4294967294, so the sum has to be made in a wider type. The
  // expected value starts with -2.0 to keep the test's own arithmetic in double.
  forged.Bias = forged.StandardBias = INT32_MAX;
  EXPECT_DOUBLE_EQ(TNEFZoneOffset(forged, Day(2026, 1, 15)), -2.0 * INT32_MAX / 1440);
}

TEST(TNEFMinutes, CountFromThe1601Epoch) {
  EXPECT_DOUBLE_EQ(TNEFMinutesToDateTime(0), Day(1601, 1, 1));
  // 1440 minutes make one day and 61 more make 01:01 on the next. The tolerance of 1e-9 days is
  // below a tenth of a millisecond.
  EXPECT_NEAR(TNEFMinutesToDateTime(1440 + 61), Day(1601, 1, 2, 1, 1), 1e-9);
  EXPECT_NEAR(TNEFMinutesToDateTime(Minutes(Day(2026, 5, 4, 9, 30))), Day(2026, 5, 4, 9, 30), 1e-9);
}

// ---- recurrence blobs -----------------------------------------------------

struct TRecurSpec {
  uint16_t Pattern = 0;
  uint32_t FirstDateTime = 0;
  uint32_t Period = 1;
  std::vector<uint32_t> PatternData;
  uint32_t EndType = 0x2023;
  uint32_t Count = 0;
  std::vector<uint32_t> Deleted, Modified;
  uint32_t StartDate = 0, EndDate = 0;
  bool ExceptionPart = false;
  uint32_t StartOffset = 0, EndOffset = 0;
  std::string Records;
  // Kept apart from Records so that a test can claim more records than the bytes contain.
  uint16_t RecordCount = 0;
};

// The fields are written in the order the decoder reads them. PatternData has no length of its
// own: the pattern decides how many values follow (none for daily, one for weekly or by day, two
// for a weekday in a given week), so a wrong count would shift everything after it.
std::string RecurBlob(const TRecurSpec& s) {
  TBlob b;
  b.U16(0x3004).U16(0x3004).U16(0x200B).U16(s.Pattern).U16(0).U32(s.FirstDateTime).U32(s.Period).U32(0);
  for (uint32_t v : s.PatternData) b.U32(v);
  b.U32(s.EndType).U32(s.Count).U32(1);
  // Both date lists carry a count taken from the vector, so this builder can't forge them; the
  // forged counts further down are written by hand.
  b.U32(static_cast<uint32_t>(s.Deleted.size()));
  for (uint32_t v : s.Deleted) b.U32(v);
  b.U32(static_cast<uint32_t>(s.Modified.size()));
  for (uint32_t v : s.Modified) b.U32(v);
  b.U32(s.StartDate).U32(s.EndDate).U32(0x3006).U32(0x3009);
  // Without this part the blob ends after the fixed fields, which the decoder accepts and reports
  // through HasExceptionPart.
  if (s.ExceptionPart) b.U32(s.StartOffset).U32(s.EndOffset).U16(s.RecordCount).Raw(s.Records);
  return b.Data;
}

// Runs each pattern through the decoder alone and then through a whole meeting, comparing the rule
// that reaches the master object.
TEST(TNEFRecurrence, PatternsBecomeRules) {
  // The month of a yearly rule is checked against this first date, hence Month 3 in the yearly
  // rows.
  const uint32_t march = Minutes(Day(2026, 3, 1));
  struct Case {
    const char* what;
    uint16_t pattern;
    uint32_t period;
    std::vector<uint32_t> data;
    // Filled by position: type, day repeat, day, week repeat, week, month repeat, month, year
    // repeat. A daily period is in minutes, so 2880 means every 2 days. Monthly periods that are
    // whole years become yearly rules: 24 months give a year repeat of 2. Day 31 becomes -1.
    TTNEFRecurrence want;
  } cases[] = {
      {"daily every 2 days", 0, 2880, {}, {TTNEFRecurrenceType::Daily, 2}},
      {"weekly", 1, 2, {0x14}, {TTNEFRecurrenceType::Weekly, 0, 0x14, 2}},
      {"monthly day 15", 2, 3, {15}, {TTNEFRecurrenceType::MonthPosition, 15, 0, 0, 0, 3}},
      {"yearly day 31", 2, 12, {31}, {TTNEFRecurrenceType::YearMonthly, -1, 0, 0, 0, 0, 3, 1}},
      {"hijri by day", 12, 24, {10}, {TTNEFRecurrenceType::YearMonthly, 10, 0, 0, 0, 0, 3, 2}},
      {"second Monday", 3, 1, {0x02, 2}, {TTNEFRecurrenceType::MonthDaily, 0, 0x02, 0, 2, 1}},
      {"last Friday yearly", 11, 12, {0x20, 5}, {TTNEFRecurrenceType::YearDaily, 0, 0x20, 0, 5, 0, 3, 1}},
      {"unknown pattern", 7, 1, {}, {}},
  };
  for (const Case& c : cases) {
    TRecurSpec recurrence;
    recurrence.Pattern = c.pattern;
    recurrence.Period = c.period;
    recurrence.PatternData = c.data;
    recurrence.FirstDateTime = march;
    TTNEFRecurrenceBlob blob;
    // Decoding on its own first separates a blob that can't be read from a mistake in turning it
    // into a rule.
    ASSERT_TRUE(DecodeRecurrenceBlob(RecurBlob(recurrence), blob)) << c.what;

    // Declared ahead of the meeting, so the recorder is installed when the calendar object is
    // created and is removed only after the meeting is gone.
    test::TRecordedCalendarScope recorder;
    TTNEFMeeting meeting;
    ASSERT_TRUE(meeting.EnsureCalendarObject(false));
    meeting.Recur = RecurBlob(recurrence);
    TMailStructure msg;
    meeting.Finish(msg, nullptr, "", "text/plain");
    auto& o = static_cast<test::TRecordedCalendar*>(meeting.Calendar())->Object(0);
    // This holds for the unknown pattern too: a rule is still set, with every field at its
    // default.
    ASSERT_TRUE(o.HasRecurrence) << c.what;
    const TTNEFRecurrence& r = o.Recurrence;
    EXPECT_EQ(r.Type_, c.want.Type_) << c.what;
    EXPECT_EQ(r.DayRepeat, c.want.DayRepeat) << c.what;
    EXPECT_EQ(r.Day, c.want.Day) << c.what;
    EXPECT_EQ(r.WeekRepeat, c.want.WeekRepeat) << c.what;
    EXPECT_EQ(r.Week, c.want.Week) << c.what;
    EXPECT_EQ(r.MonthRepeat, c.want.MonthRepeat) << c.what;
    EXPECT_EQ(r.Month, c.want.Month) << c.what;
    EXPECT_EQ(r.YearRepeat, c.want.YearRepeat) << c.what;
    // The default end type means no end, so neither a final date nor a count may appear.
    EXPECT_EQ(r.Until_, 0) << c.what;
    EXPECT_EQ(r.Occurences, 0) << c.what;
  }
}

// A meeting with a master object that starts at start, finished with the
// recurrence blob given.
struct TDecoded {
  // Scope must remain the first member. Members are built in this order and destroyed in reverse,
  // so the recorder is installed before Meeting exists and outlasts it.
  test::TRecordedCalendarScope Scope;
  TTNEFMeeting Meeting;
  TMailStructure Msg;

  TDecoded(const std::string& blob, TDateTime start, bool allDay = false, const std::string& charset = "") {
    EXPECT_TRUE(Meeting.EnsureCalendarObject(false));
    // The start must be in place before Finish, which takes the time of day of the deleted
    // instances from it. A negative value marks an all-day start.
    Object(0).SetDate(TTNEFCalDate::DTStart, allDay ? -start : start);
    Meeting.Charset = charset;
    Meeting.IsAllDay = allDay;
    Meeting.StateFlags = 0x1;
    Meeting.Recur = blob;
    Meeting.Finish(Msg, nullptr, "", "text/plain");
  }
  test::TRecordedCalendar& Calendar() { return *static_cast<test::TRecordedCalendar*>(Meeting.Calendar()); }
  test::TRecordedObject& Object(size_t i) { return Calendar().Object(i); }
};

// Start, End and Original have no default values, so an object should come from Changed(), which
// sets all three.
struct TExceptionSpec {
  TDateTime Start, End, Original;
  uint16_t Flags = 0;
  std::string Subject, Location;
  uint32_t Reminder = 0, Busy = 0, SubType = 0;
};

TExceptionSpec Changed(TDateTime start, TDateTime end, TDateTime original, uint16_t flags = 0,
                       const std::string& subject = "", const std::string& location = "") {
  TExceptionSpec e;
  e.Start = start;
  e.End = end;
  e.Original = original;
  e.Flags = flags;
  e.Subject = subject;
  e.Location = location;
  return e;
}

// Fourteen fixed bytes (three 32-bit times and the flags) are followed by optional parts in the
// order of their flag bits. The parts with constant values matter as well: left out while their
// flag is set, they would shift every later field.
std::string ExceptionRecord(const TExceptionSpec& e) {
  TBlob b;
  b.U32(Minutes(e.Start)).U32(Minutes(e.End)).U32(Minutes(e.Original)).U16(e.Flags);
  // A text carries two lengths, size + 1 and then size, and no terminator: "Loc" is written as 4,
  // 3 and three bytes. The characters stay in the message's 8-bit charset.
  auto text = [&b](const std::string& t) {
    b.U16(static_cast<uint32_t>(t.size() + 1)).U16(static_cast<uint32_t>(t.size())).Raw(t);
  };
  if (e.Flags & 0x0001) text(e.Subject);
  if (e.Flags & 0x0002) b.U32(1);
  if (e.Flags & 0x0004) b.U32(e.Reminder);
  if (e.Flags & 0x0008) b.U32(1);
  if (e.Flags & 0x0010) text(e.Location);
  if (e.Flags & 0x0020) b.U32(e.Busy);
  if (e.Flags & 0x0040) b.U32(1);
  if (e.Flags & 0x0080) b.U32(e.SubType);
  if (e.Flags & 0x0100) b.U32(0xFF);
  return b.Data;
}

// The end date and the count are filled in for every case, so only the end type can decide which
// one is used. The end date gains the 10:00 start time and falls on 31 December at 10:00.
TEST(TNEFRecurrence, EndTypes) {
  TRecurSpec recurrence;
  recurrence.ExceptionPart = true;
  recurrence.StartOffset = 600;  // 10:00
  recurrence.EndDate = Minutes(Day(2026, 12, 31));
  recurrence.Count = 10;

  recurrence.EndType = kTNEFRecurEndByDate;
  TDecoded byDate(RecurBlob(recurrence), Day(2026, 3, 2, 10));
  EXPECT_NEAR(byDate.Object(0).Recurrence.Until_, Day(2026, 12, 31, 10), 1e-9);
  EXPECT_EQ(byDate.Object(0).Recurrence.Occurences, 0);

  recurrence.EndType = kTNEFRecurEndAfterCount;
  TDecoded byCount(RecurBlob(recurrence), Day(2026, 3, 2, 10));
  EXPECT_EQ(byCount.Object(0).Recurrence.Until_, 0);
  EXPECT_EQ(byCount.Object(0).Recurrence.Occurences, 10);

  recurrence.EndType = 0x2023;  // never ends
  TDecoded never(RecurBlob(recurrence), Day(2026, 3, 2, 10));
  EXPECT_EQ(never.Object(0).Recurrence.Until_, 0);
  EXPECT_EQ(never.Object(0).Recurrence.Occurences, 0);

  // The never-ending end date plus a late start time does not wrap.
  recurrence.EndType = kTNEFRecurEndByDate;
  // Added in 32 bits, the 600 minutes would wrap: FFFFFFF0 + 600 leaves 584, a time in 1601. A
  // result beyond the year 9000 shows that the sum was made in a wider type.
  recurrence.EndDate = 0xFFFFFFF0u;
  TDecoded late(RecurBlob(recurrence), Day(2026, 3, 2, 10));
  EXPECT_GT(late.Object(0).Recurrence.Until_, Day(9000, 1, 1));
}

TEST(TNEFRecurrence, DeletedModifiedAndChangedInstances) {
  const TDateTime start = Day(2026, 3, 2, 10, 30);
  TRecurSpec recurrence;
  recurrence.Deleted = {Minutes(Day(2026, 3, 9)), Minutes(Day(2026, 3, 16)), Minutes(Day(2026, 3, 23))};
  // 16 March is in both lists, which marks it as moved rather than removed. Of the three deleted
  // dates it is therefore the one that must not become an exception date.
  recurrence.Modified = {Minutes(Day(2026, 3, 16))};
  recurrence.ExceptionPart = true;
  recurrence.RecordCount = 2;
  TExceptionSpec moved = Changed(Day(2026, 3, 17, 14), Day(2026, 3, 17, 15), Day(2026, 3, 16, 10, 30));
  // 0x01FF sets all nine optional parts, so one misread length would spoil the fields behind it.
  moved.Flags = 0x01FF;
  // E9 is a byte of windows-1252, the charset passed to TDecoded below, and has to reach the
  // calendar as UTF-8 C3 A9.
  moved.Subject = "Caf\xE9";
  moved.Location = "Room \xE9";
  // This reminder value has to come out as an alarm 15 minutes before the start, not as a count of
  // minutes.
  moved.Reminder = 0x5AE980E1;
  moved.Busy = 0;
  moved.SubType = 1;
  // No flags at all: the second object must show no summary, alarm or transparency, which proves
  // that nothing leaks over from the record before it.
  TExceptionSpec plain = Changed(Day(2026, 3, 30, 11), Day(2026, 3, 30, 12), Day(2026, 3, 30, 10, 30));
  recurrence.Records = ExceptionRecord(moved) + ExceptionRecord(plain);

  TDecoded d(RecurBlob(recurrence), start, false, "windows-1252");
  d.Object(0).SetText(TTNEFCalText::UID, "master-uid");  // after the fact: only the copy below matters
  auto& master = d.Object(0);
  ASSERT_EQ(master.Exceptions.size(), 2u);  // the moved instance is no exception
  // The blob stores the deleted day at midnight; the master's start adds 10:30.
  EXPECT_NEAR(master.Exceptions[0], Day(2026, 3, 9, 10, 30), 1e-9);
  EXPECT_NEAR(master.Exceptions[1], Day(2026, 3, 23, 10, 30), 1e-9);

  // The master and one object for each record, in record order.
  ASSERT_EQ(d.Calendar().Objects.size(), 3u);
  auto& first = d.Object(1);
  // The negated values undo the all-day mark, which the recorder keeps as a negative date.
  EXPECT_NEAR(-first.Date(TTNEFCalDate::RecurrenceID), Day(2026, 3, 16, 10, 30), 1e-9);  // all day by sub-type
  EXPECT_NEAR(-first.Date(TTNEFCalDate::DTStart), Day(2026, 3, 17, 14), 1e-9);
  EXPECT_NEAR(-first.Date(TTNEFCalDate::DTEnd), Day(2026, 3, 17, 15), 1e-9);
  EXPECT_EQ(first.Text(TTNEFCalText::Summary), "Caf\xC3\xA9");
  EXPECT_EQ(first.Text(TTNEFCalText::Location), "Room \xC3\xA9");
  ASSERT_EQ(first.Alarms.size(), 1u);
  EXPECT_DOUBLE_EQ(first.Alarms[0], -15 / 1440.0);
  ASSERT_TRUE(first.Transp);
  EXPECT_EQ(*first.Transp, TTNEFCalTransp::Transparent);

  auto& second = d.Object(2);
  EXPECT_NEAR(second.Date(TTNEFCalDate::RecurrenceID), Day(2026, 3, 30, 10, 30), 1e-9);
  EXPECT_NEAR(second.Date(TTNEFCalDate::DTStart), Day(2026, 3, 30, 11), 1e-9);
  EXPECT_EQ(second.Text(TTNEFCalText::Summary), "");
  EXPECT_TRUE(second.Alarms.empty());
  EXPECT_FALSE(second.Transp);
}

// Exceptions take the all-day mark from the master here: the deleted day is stored negative, and
// the changed instance is all-day although its record has no sub-type.
TEST(TNEFRecurrence, AllDayMasterMarksItsExceptions) {
  TRecurSpec recurrence;
  recurrence.Deleted = {Minutes(Day(2026, 3, 9))};
  recurrence.ExceptionPart = true;
  recurrence.RecordCount = 1;
  recurrence.Records = ExceptionRecord(Changed(Day(2026, 3, 17), Day(2026, 3, 18), Day(2026, 3, 16)));
  TDecoded d(RecurBlob(recurrence), Day(2026, 3, 2), true);
  ASSERT_EQ(d.Object(0).Exceptions.size(), 1u);
  EXPECT_DOUBLE_EQ(d.Object(0).Exceptions[0], -Day(2026, 3, 9));
  ASSERT_EQ(d.Calendar().Objects.size(), 2u);
  EXPECT_TRUE(d.Object(1).GetAllDay());
}

TEST(TNEFRecurrence, ForgedCountsAndShortBlobs) {
  // Versions other than 0x3004 leave the blob unread.
  TTNEFRecurrenceBlob blob;
  // Both version words are checked, so a correct first one with a wrong second one isn't enough.
  EXPECT_FALSE(DecodeRecurrenceBlob(TBlob().U16(0x3004).U16(0x3005).Data, blob));
  EXPECT_FALSE(DecodeRecurrenceBlob("", blob));

  // Counts far beyond the blob are cut to what its bytes can hold.
  TBlob forged;
  forged.U16(0x3004).U16(0x3004).U16(0).U16(0).U16(0).U32(0).U32(1440).U32(0);
  // The deleted count claims FFFFFFFF entries, but eight bytes remain, which is room for two. They
  // are consumed as dates, so nothing is left for the modified list or the exception part.
  forged.U32(0x2022).U32(3).U32(0).U32(0xFFFFFFFF).U32(1000).U32(2000);
  ASSERT_TRUE(DecodeRecurrenceBlob(forged.Data, blob));
  EXPECT_EQ(blob.DeletedInstances, (std::vector<uint32_t>{1000, 2000}));
  EXPECT_TRUE(blob.ModifiedInstances.empty());
  EXPECT_FALSE(blob.HasExceptionPart);

  TRecurSpec recurrence;
  recurrence.ExceptionPart = true;
  // The claimed 65535 records run out after the one that is present; flags 0x0011 give it a
  // subject and a location only.
  recurrence.RecordCount = 0xFFFF;
  recurrence.Records = ExceptionRecord(Changed(Day(2026, 3, 17), Day(2026, 3, 18), Day(2026, 3, 16), 0x0011, "S", "L"));
  ASSERT_TRUE(DecodeRecurrenceBlob(RecurBlob(recurrence), blob));
  ASSERT_EQ(blob.Exceptions.size(), 1u);
  EXPECT_EQ(blob.Exceptions[0].Subject, "S");
  EXPECT_EQ(blob.Exceptions[0].Location, "L");

  // Every cut of a full blob decodes without reading past its bytes, and
  // never yields more items than its length allows.
  recurrence.Deleted = {1, 2, 3};
  recurrence.Modified = {2};
  recurrence.RecordCount = 1;
  recurrence.Records = ExceptionRecord(Changed(Day(2026, 3, 17), Day(2026, 3, 18), Day(2026, 3, 16), 0x01FF, "Subject", "Loc"));
  const std::string full = RecurBlob(recurrence);
  // The records end the blob, so their size gives the offset where the first one starts.
  const size_t recordAt = full.size() - recurrence.Records.size();
  // Four bytes hold both version words, the least that decodes. From there on, every cut has to
  // succeed with whatever data it still contains.
  for (size_t n = 4; n <= full.size(); ++n) {
    TTNEFRecurrenceBlob cut;
    ASSERT_TRUE(DecodeRecurrenceBlob(full.substr(0, n), cut)) << n;
    // A date takes 4 bytes and a record at least 14, so more items than this would mean data
    // invented beyond the end of the cut.
    EXPECT_LE(cut.DeletedInstances.size() * 4 + cut.ModifiedInstances.size() * 4 + cut.Exceptions.size() * 14, n);
    if (!cut.Exceptions.empty()) {
      EXPECT_LE(cut.Exceptions[0].Subject.size(), 7u);
      EXPECT_GE(n, recordAt + 14) << "a record needs its whole fixed part";
    }
  }
}

// ---- meeting properties and the finished calendar --------------------------

const TTNEFNamedProperty& Prop(TMapiNamedSet set, uint16_t id) {
  const TTNEFNamedProperty* p = FindTNEFNamedProperty(set, id);
  EXPECT_NE(p, nullptr) << set << " " << id;
  static const TTNEFNamedProperty none{nsNone, 0, TTNEFPropKind::Long};
  return p ? *p : none;
}
constexpr TMapiNamedSet kCommon = nsCommon;
constexpr TMapiNamedSet kMeeting = nsMeeting;
constexpr TMapiNamedSet kTask = nsTask;
constexpr TMapiNamedSet kAppointment = nsAppointment;

TEST(TNEFMeeting, PropertyTable) {
  EXPECT_EQ(Prop(kAppointment, 0x8218).Kind, TTNEFPropKind::Long);
  EXPECT_EQ(Prop(kMeeting, 0x0023).Kind, TTNEFPropKind::Binary);
  EXPECT_EQ(Prop(kCommon, 0x8517).Kind, TTNEFPropKind::SysTime);
  EXPECT_EQ(Prop(kTask, 0x8116).Kind, TTNEFPropKind::Binary);
  // An id handled in one set is not handled in another.
  EXPECT_EQ(FindTNEFNamedProperty(kMeeting, 0x8218), nullptr);
  EXPECT_EQ(FindTNEFNamedProperty(nsNone, 0x0003), nullptr);
  EXPECT_EQ(FindTNEFNamedProperty(kAppointment, 0x8219), nullptr);
}

// The method follows from the message class once flag 0x4 is present; 0x5 contains it, 0x1 does
// not. The counter flag turns a tentative REPLY into a COUNTER.
TEST(TNEFMeeting, MethodAndParticipationTable) {
  struct Case {
    const char* messageClass;
    uint32_t stateFlags;
    bool counter;
    const char* method;
    TTNEFCalStatus partStat;
    bool replyWanted;
  } cases[] = {
      {"IPM.Schedule.Meeting.Request", 0x5, false, "REQUEST", TTNEFCalStatus::NeedsAction, true},
      {"IPM.Schedule.Meeting.Canceled", 0x5, false, "CANCEL", TTNEFCalStatus::Tentative, false},
      {"IPM.Schedule.Meeting.Resp.Neg", 0x4, false, "REPLY", TTNEFCalStatus::Declined, false},
      {"IPM.Schedule.Meeting.Resp.Pos", 0x4, false, "REPLY", TTNEFCalStatus::Accepted, false},
      {"IPM.Schedule.Meeting.Resp.Tent", 0x4, false, "REPLY", TTNEFCalStatus::Tentative, false},
      {"IPM.Schedule.Meeting.Resp.Tent", 0x4, true, "COUNTER", TTNEFCalStatus::Tentative, false},
      {"IPM.Appointment", 0x4, false, "PUBLISH", TTNEFCalStatus::None, false},
      // Without the received flag every class is a request.
      {"IPM.Schedule.Meeting.Resp.Neg", 0x1, false, "REQUEST", TTNEFCalStatus::NeedsAction, true},
  };
  for (const Case& c : cases) {
    test::TRecordedCalendarScope recorder;
    TTNEFMeeting m;
    m.SetMessageClass(c.messageClass);
    ASSERT_TRUE(m.EnsureCalendarObject(false));
    m.StateFlags = c.stateFlags;
    m.IsCounterProposal = c.counter;
    // Starts as true in every row, so a row expecting false shows that Finish cleared it.
    m.ReplyWanted = true;
    m.PartStat = TTNEFCalStatus::Tentative;  // kept where the table leaves it
    // Two different stamps reveal which one was used: replies and counters must carry the
    // attendee's 100, other methods the owner's 200.
    m.AttendeeCritical = 100;
    m.OwnerCritical = 200;
    TMailStructure msg;
    EXPECT_EQ(m.Finish(msg, nullptr, "", ""), c.method) << c.messageClass;
    auto* cal = static_cast<test::TRecordedCalendar*>(m.Calendar());
    EXPECT_EQ(cal->Method, c.method);
    EXPECT_EQ(m.PartStat, c.partStat) << c.messageClass;
    EXPECT_EQ(m.ReplyWanted, c.replyWanted) << c.messageClass;
    const bool reply = std::string(c.method) == "REPLY" || std::string(c.method) == "COUNTER";
    EXPECT_EQ(cal->Object(0).Date(TTNEFCalDate::DTStamp), reply ? 100 : 200) << c.messageClass;
  }
}

// Statuses 2 and 6 both map to the tentative response. An unlisted value such as 8 leaves the
// class alone, yet the calendar object is still created.
TEST(TNEFMeeting, ResponseStatusSetsTheClass) {
  struct Case {
    uint32_t status;
    const char* messageClass;
  } cases[] = {
      {3, "IPM.Schedule.Meeting.Request"}, {5, "IPM.Schedule.Meeting.Canceled"},
      {4, "IPM.Schedule.Meeting.Resp.Neg"}, {2, "IPM.Schedule.Meeting.Resp.Tent"},
      {6, "IPM.Schedule.Meeting.Resp.Tent"}, {8, "IPM.Note"},
  };
  for (const Case& c : cases) {
    test::TRecordedCalendarScope recorder;
    TTNEFMeeting m;
    m.MessageClass = "IPM.Note";
    m.ApplyLong(Prop(kAppointment, 0x8218), c.status);
    EXPECT_EQ(m.MessageClass, c.messageClass) << c.status;
    EXPECT_TRUE(m.HasCalendarObject());
  }
}

// Applies each kind of property to one meeting and reads the master after the fact. The times are
// given before the zones, since a display zone converts the times already present.
TEST(TNEFMeeting, AppointmentProperties) {
  test::TRecordedCalendarScope recorder;
  TTNEFMeeting m;
  // Given in UTC. July is daylight time in the zone below, so two hours are added.
  const TDateTime startUTC = Day(2026, 7, 1, 10), endUTC = Day(2026, 7, 1, 11);
  m.ApplyLong(Prop(kAppointment, 0x8201), 3);
  m.ApplyLong(Prop(kAppointment, 0x8205), 0);
  m.ApplyText(Prop(kAppointment, 0x8208), "Room 1");
  m.ApplySysTime(Prop(kAppointment, 0x820D), startUTC);
  m.ApplySysTime(Prop(kAppointment, 0x820E), endUTC);
  const std::string zone = ZoneDefinition(u"W. Europe Standard Time", {{0x0002, -60}});
  m.ApplyBinary(Prop(kAppointment, 0x825E), zone);
  m.ApplyBinary(Prop(kAppointment, 0x825F), zone);
  m.ApplyBinary(Prop(kAppointment, 0x8260), zone);
  // The same reminder value as in the exception records, with the same result of 15 minutes before
  // the start.
  m.ApplyLong(Prop(kCommon, 0x8501), 0x5AE980E1);
  m.SetPriority(1);
  m.SetSensitivity(2);
  m.SetKeywords("a;b;c");
  m.SetCreated(1000);
  m.SetModified(2000);
  // The reference stays usable for the later calls, because the calendar keeps its master in place
  // while properties change it.
  auto& o = static_cast<test::TRecordedCalendar*>(m.Calendar())->Object(0);
  EXPECT_EQ(*o.Sequence, 3);
  EXPECT_EQ(*o.Transp, TTNEFCalTransp::Transparent);
  EXPECT_EQ(o.Text(TTNEFCalText::Location), "Room 1");
  // Times become wall times of the display zone (summer: UTC+2).
  EXPECT_NEAR(o.Date(TTNEFCalDate::DTStart), Day(2026, 7, 1, 12), 1e-9);
  EXPECT_NEAR(o.Date(TTNEFCalDate::DTEnd), Day(2026, 7, 1, 13), 1e-9);
  ASSERT_TRUE(o.Zoned);
  EXPECT_EQ(o.Zone.TZID, "W. Europe Standard Time");
  EXPECT_EQ(m.RecurrenceTZ.TZID, "W. Europe Standard Time");
  EXPECT_EQ(o.Alarms, std::vector<TDateTime>{-15 / 1440.0});
  EXPECT_EQ(*o.Priority, 1);
  EXPECT_EQ(*o.Class_, TTNEFCalClass::Private);
  EXPECT_EQ(o.Text(TTNEFCalText::Categories), "a,b,c");
  EXPECT_EQ(o.Date(TTNEFCalDate::Created), 1000);
  EXPECT_EQ(o.Date(TTNEFCalDate::Modified), 2000);

  // A later intended busy status and reminder time replace the earlier ones.
  m.ApplyLong(Prop(kAppointment, 0x8224), 2);
  EXPECT_EQ(*o.Transp, TTNEFCalTransp::Opaque);
  // A reminder time is stored as an absolute date, whereas the earlier minutes gave a negative
  // offset from the start.
  m.ApplySysTime(Prop(kCommon, 0x8502), Day(2026, 7, 1, 9));
  EXPECT_EQ(o.Alarms, std::vector<TDateTime>{Day(2026, 7, 1, 9)});
  // Unknown importance and sensitivity values change nothing.
    m.SetSensitivity(9);
  EXPECT_EQ(*o.Priority, 1);
  EXPECT_EQ(*o.Class_, TTNEFCalClass::Private);
}

TEST(TNEFMeeting, AllDayAndDisplayZoneWithoutTimes) {
  test::TRecordedCalendarScope recorder;
  TTNEFMeeting m;
  m.ApplyBoolean(Prop(kAppointment, 0x8215), 1);
  EXPECT_TRUE(m.IsAllDay);
  // A display zone before any start time leaves the missing time missing.
  m.ApplyBinary(Prop(kAppointment, 0x825E), ZoneDefinition(u"Z", {{0x0002, -60}}));
  auto& o = static_cast<test::TRecordedCalendar*>(m.Calendar())->Object(0);
  EXPECT_EQ(o.Date(TTNEFCalDate::DTStart), 0);
  m.ApplySysTime(Prop(kAppointment, 0x820D), Day(2026, 1, 9, 23));
  m.ApplyBinary(Prop(kAppointment, 0x825E), ZoneDefinition(u"Z", {{0x0002, -60}}));
  // 23:00 UTC on 9 January plus one winter hour is midnight on the 10th; the minus sign is the
  // all-day mark set earlier.
  EXPECT_NEAR(o.Date(TTNEFCalDate::DTStart), -Day(2026, 1, 10), 1e-9);
  EXPECT_TRUE(o.GetAllDay());
}

TEST(TNEFMeeting, IdentityAndExceptionInstance) {
  test::TRecordedCalendarScope recorder;
  TTNEFMeeting m;
  // The date inside the id, 20 April, is the day of the instance, which the recurrence id needs
  // further down.
  const std::string id = ObjectId(2026, 4, 20, "vCal-Uid" + test::Bytes({1, 0, 0, 0}) + "u1" + '\0');
  m.ApplyBinary(Prop(kMeeting, 0x0003), id);
  auto& o = static_cast<test::TRecordedCalendar*>(m.Calendar())->Object(0);
  EXPECT_EQ(o.Text(TTNEFCalText::UID), ParseGlobalObjectId(id).UID);
  // The clean id sets the UID only.
  m.ApplyBinary(Prop(kMeeting, 0x0023), ObjectId(0, 0, 0, "vCal-Uid" + test::Bytes({1, 0, 0, 0}) + "u2" + '\0'));
  EXPECT_NE(o.Text(TTNEFCalText::UID), ParseGlobalObjectId(id).UID);
  EXPECT_DOUBLE_EQ(m.GlobalObject.Date, Day(2026, 4, 20));

  m.ApplyBoolean(Prop(kMeeting, 0x000A), 1);
  // Hours, minutes and seconds are packed into one number, with 6 bits each for minutes and
  // seconds: 10:30:15 is 40960 + 1920 + 15 = 42895.
  m.ApplyLong(Prop(kMeeting, 0x000E), (10 << 12) | (30 << 6) | 15);
  m.ApplyText(Prop(kMeeting, 0x0002), "Hall");
  m.StateFlags = 0x4;
  TMailStructure msg;
  m.Finish(msg, nullptr, "", "");
  // The recurrence id joins the date from the global id with the unpacked time; 15 seconds are
  // 15/86400 of a day.
  EXPECT_NEAR(o.Date(TTNEFCalDate::RecurrenceID), Day(2026, 4, 20, 10, 30) + 15 / 86400.0, 1e-9);
  EXPECT_EQ(o.Text(TTNEFCalText::Location), "Hall");

  // An hour past 23 cannot be a time of day.
  TTNEFMeeting bad;
  bad.EnsureCalendarObject(false);
  bad.IsException = true;
  // Unpacks to 24:00:00, which fits the bit field but not a clock, so Finish throws instead of
  // moving on to the next day.
  bad.StartRecurrenceTime = 24 << 12;
  EXPECT_THROW(bad.Finish(msg, nullptr, "", ""), EConvertError);
}

TEST(TNEFMeeting, Tasks) {
  test::TRecordedCalendarScope recorder;
  TTNEFMeeting m;
  // A task recurrence is enough to turn the object into a task. It comes first because the start
  // property below is ignored on anything else.
  m.ApplyBinary(Prop(kTask, 0x8116), RecurBlob(TRecurSpec()));
  auto& o = static_cast<test::TRecordedCalendar*>(m.Calendar())->Object(0);
  EXPECT_EQ(o.Type(), TTNEFCalType::ToDo);
  m.ApplySysTime(Prop(kCommon, 0x8516), Day(2026, 5, 1));
  m.ApplySysTime(Prop(kCommon, 0x8517), Day(2026, 5, 8));
  m.ApplyLong(Prop(kCommon, 0x8501), 30);  // no alarm on a task
  EXPECT_TRUE(o.Alarms.empty());
  TMailStructure msg;
  m.Finish(msg, nullptr, "", "");
  // Task dates are whole days, so both end up negative. No end is set, as a task uses its due date
  // instead.
  EXPECT_DOUBLE_EQ(o.Date(TTNEFCalDate::DTStart), -Day(2026, 5, 1));
  EXPECT_DOUBLE_EQ(o.Date(TTNEFCalDate::Due), -Day(2026, 5, 8));
  EXPECT_EQ(o.Date(TTNEFCalDate::DTEnd), 0);
  EXPECT_TRUE(o.HasRecurrence);

  // The task mode and the appointment class also make a task; the start
  // fields only count for tasks.
  TTNEFMeeting event;
  event.ApplySysTime(Prop(kCommon, 0x8516), Day(2026, 5, 1));
  auto& e = static_cast<test::TRecordedCalendar*>(event.Calendar())->Object(0);
  EXPECT_EQ(e.Date(TTNEFCalDate::DTStart), 0);
  // The type changes on the existing object, so the reference taken before this call sees it. The
  // start that was applied earlier stays ignored.
  event.ApplyText(Prop(kMeeting, 0x0024), "IPM.TaskRequest");
  EXPECT_EQ(e.Type(), TTNEFCalType::ToDo);
  TTNEFMeeting mode;
  mode.ApplyLong(Prop(kCommon, 0x8518), 1);
  EXPECT_EQ(static_cast<test::TRecordedCalendar*>(mode.Calendar())->Object(0).Type(), TTNEFCalType::ToDo);
  TTNEFMeeting taskId;
  // The id both makes the object a task and becomes its UID, written as the hex of its bytes.
  taskId.ApplyBinary(Prop(kCommon, 0x8519), "\x01\x02");
  auto& t = static_cast<test::TRecordedCalendar*>(taskId.Calendar())->Object(0);
  EXPECT_EQ(t.Type(), TTNEFCalType::ToDo);
  EXPECT_EQ(t.Text(TTNEFCalText::UID), "0102");
}

// The outer message's people.
TMailStructure* Outer(const std::string& headers) {
  auto* msg = new TMailStructure();
  size_t pos = 0;
  while (pos < headers.size()) {
    const size_t end = headers.find('\n', pos);
    // For the last line, end is npos and the length runs past the text, which substr cuts to what
    // remains.
    const std::string line = headers.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // The name keeps its colon and the space after it, and the value starts behind them, so each
    // line must contain ": ".
    msg->AddParseHeader(line.substr(0, colon + 2), line.substr(colon + 2));
    pos = end == std::string::npos ? headers.size() : end + 1;
  }
  return msg;
}

// To, Cc and Bcc become required, optional and non-participants. An organizer who is also on Cc is
// listed once, as required and without a reply request. For a reply the sides change: the first To
// address is the organizer and the sender is the only attendee.
TEST(TNEFMeeting, AttendeesFromTheOuterMessage) {
  struct Case {
    const char* what;
    const char* messageClass;
    const char* headers;
    // A null pointer means that no organizer is expected, which happens when the message has no
    // From address; its To list is then ignored as well.
    const char* organizer;
    std::vector<std::string> attendees;  // value,name,status,role,rsvp
    // The separate Sender address, expected only where that header is present; null means no extra
    // item at all.
    const char* senderItem;
  } cases[] = {
      {"reply", "IPM.Schedule.Meeting.Resp.Pos",
       "From: Ann <ann@x.test>\nTo: Bob <bob@x.test>, Cy <cy@x.test>",
       "Bob <bob@x.test>",
       {"ann@x.test,Ann,9,,0"},
       nullptr},
      {"request", "IPM.Schedule.Meeting.Request",
       "From: Bob <bob@x.test>\nTo: Ann <ann@x.test>\nCc: bob@x.test, Cy <cy@x.test>\nBcc: dee@x.test\n"
       "Sender: Sec <sec@x.test>",
       "Bob <bob@x.test>",
       {"bob@x.test,Bob,0,REQ-PARTICIPANT,0", "ann@x.test,Ann,4,REQ-PARTICIPANT,1",
        "cy@x.test,Cy,4,OPT-PARTICIPANT,1", "dee@x.test,,4,NON-PARTICIPANT,1"},
       "sec@x.test"},
      {"cancel, organizer on Cc", "IPM.Schedule.Meeting.Canceled",
       "From: Bob <bob@x.test>\nCc: bob@x.test",
       "Bob <bob@x.test>",
       {"bob@x.test,Bob,1,REQ-PARTICIPANT,0"},
       nullptr},
      {"cancel", "IPM.Schedule.Meeting.Canceled", "From: Bob <bob@x.test>\nTo: ann@x.test", "Bob <bob@x.test>",
       {"bob@x.test,Bob,9,REQ-PARTICIPANT,0", "ann@x.test,,0,REQ-PARTICIPANT,0"},
       nullptr},
      {"no sender address", "IPM.Schedule.Meeting.Request", "To: ann@x.test", nullptr, {}, nullptr},
  };
  for (const Case& c : cases) {
    test::TRecordedCalendarScope recorder;
    TTNEFMeeting m;
    m.SetMessageClass(c.messageClass);
    m.StateFlags = 0x4;
    m.ReplyWanted = true;
    std::unique_ptr<TMailStructure> outer(Outer(c.headers));
    TMailStructure tnefMessage;
    m.Finish(tnefMessage, outer.get(), "", "");
    auto& o = static_cast<test::TRecordedCalendar*>(m.Calendar())->Object(0);
    EXPECT_EQ(o.Text(TTNEFCalText::Organizer), c.organizer ? c.organizer : "") << c.what;
    std::vector<std::string> got;
    // Joined in the same order as the expected strings, so one vector comparison checks values,
    // order and count together.
    for (const auto& a : o.Attendees)
      got.push_back(a.Value + "," + a.Name + "," + std::to_string(static_cast<int>(a.Status)) + "," + a.Role + "," +
                    (a.RSVP ? "1" : "0"));
    EXPECT_EQ(got, c.attendees) << c.what;
    if (c.senderItem) {
      ASSERT_EQ(o.Items.size(), 1u) << c.what;
      EXPECT_EQ(o.Items[0].first, "X-MS-OLK-SENDER");
      EXPECT_EQ(o.Items[0].second, c.senderItem);
    } else {
      EXPECT_TRUE(o.Items.empty()) << c.what;
    }
  }
}

TEST(TNEFMeeting, BodySummaryAndText) {
  test::TRecordedCalendarScope recorder;
  TTNEFMeeting m;
  m.SetMessageClass("IPM.Schedule.Meeting.Request");
  TMailStructure tnefMessage;
  tnefMessage.Subject(true)->SetFormatted("Planning");
  // An HTML body is stored twice: unchanged as the alternative description and, with its tags
  // removed, as the plain description.
  m.Finish(tnefMessage, nullptr, "<html><body><p>Agenda</p></body></html>", "text/html");
  auto* cal = static_cast<test::TRecordedCalendar*>(m.Calendar());
  auto& o = cal->Object(0);
  EXPECT_EQ(o.Text(TTNEFCalText::AltDesc), "<html><body><p>Agenda</p></body></html>");
  EXPECT_NE(o.Text(TTNEFCalText::Description).find("Agenda"), std::string::npos);
  EXPECT_EQ(o.Text(TTNEFCalText::Description).find('<'), std::string::npos);
  EXPECT_EQ(o.Text(TTNEFCalText::Summary), "Planning");
  const std::string text = cal->GetVersit();
  EXPECT_NE(text.find("METHOD:REQUEST\n"), std::string::npos);
  EXPECT_NE(text.find("SUMMARY:Planning\n"), std::string::npos);

  TTNEFMeeting plain;
  plain.SetMessageClass("IPM.Schedule.Meeting.Request");
  // The same kind of characters in a plain body are ordinary text, so "<b>" must survive.
  plain.Finish(tnefMessage, nullptr, "Agenda <b>", "text/plain");
  auto& p = static_cast<test::TRecordedCalendar*>(plain.Calendar())->Object(0);
  EXPECT_EQ(p.Text(TTNEFCalText::Description), "Agenda <b>");
  // count() shows that the field was never set; the getter would return an empty string in either
  // case.
  EXPECT_EQ(p.Texts.count(TTNEFCalText::AltDesc), 0u);
}

TEST(TNEFMeeting, WithoutCalendarImplementation) {
  // With no factory the meeting can't create a calendar, so every call below has to cope with a
  // null calendar.
  SetTNEFCalendarFactory(nullptr);
  TTNEFMeeting m;
  m.SetMessageClass("IPM.Schedule.Meeting.Request");
  m.ApplyLong(Prop(kAppointment, 0x8201), 3);
  m.ApplyBinary(Prop(kAppointment, 0x8216), RecurBlob(TRecurSpec()));
  m.ApplyBoolean(Prop(kAppointment, 0x8215), 1);
  EXPECT_FALSE(m.HasCalendarObject());
  // The all-day flag belongs to the meeting itself and is kept even without an object.
  EXPECT_TRUE(m.IsAllDay);
  TMailStructure msg;
  // An empty method is how Finish tells its caller that there is no calendar to write.
  EXPECT_EQ(m.Finish(msg, nullptr, "", ""), "");
  // Properties that only touch an existing object do nothing either.
  m.SetPriority(1);
  m.SetKeywords("a");
  EXPECT_EQ(m.Calendar(), nullptr);
}

}  // namespace
}  // namespace gs
