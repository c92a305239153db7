// The 172-byte zone record: its byte layout, POSIX rules read into it, and
// the record built for real tzdata zones checked against the transitions
// localtime_r reports for the next ten years.
#include "platform/ZoneInformation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace gs {
namespace {

// TZ belongs to the whole process, so each test's change is undone afterwards; a variable that was
// not set is removed again, not left empty.
class ZoneInformation : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    FHadTZ = old != nullptr;
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (old) FOldTZ = old;
  }
  void TearDown() override {
    if (FHadTZ) setenv("TZ", FOldTZ.c_str(), 1);
    else unsetenv("TZ");
    // localtime_r need not look at TZ again by itself, so each change of the variable is followed
    // by tzset.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool FHadTZ = false;
  std::string FOldTZ;
};

// Builds a yearly rule: week is which occurrence of the weekday in the month, with 5 for the last
// one, and weekday 0 is Sunday. Switch(10, 0, 5, 3) is the last Sunday of October at 3:00. Seconds
// and milliseconds are left for the caller to set.
TZoneSwitchTime Switch(int month, int dayOfWeek, int week, int hour, int minute = 0) {
  TZoneSwitchTime t;
  t.wMonth = static_cast<uint16_t>(month);
  t.wDayOfWeek = static_cast<uint16_t>(dayOfWeek);
  t.wDay = static_cast<uint16_t>(week);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  return t;
}

std::string Describe(const TZoneSwitchTime& t) {
  return std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + " wd" + std::to_string(t.wDayOfWeek) + " #" +
         std::to_string(t.wDay) + " " + std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" +
         std::to_string(t.wSecond) + "." + std::to_string(t.wMilliseconds);
}

// The text holds all eight fields, so rules that differ only in year or milliseconds are not the
// same.
bool SameRule(const TZoneSwitchTime& a, const TZoneSwitchTime& b) { return Describe(a) == Describe(b); }

// Stops at the first zero or after 32 units, so a full name needs no terminator. The cast to char
// keeps only ASCII names intact, which is all these tests use.
std::string Name(const std::array<char16_t, 32>& name) {
  std::string out;
  for (char16_t c : name) {
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

TEST_F(ZoneInformation, BytesAreLittleEndianInFieldOrder) {
  TTimeZoneInformation info;
  info.Bias = -60;
  info.StandardName[0] = u'C';
  // Fills the last unit, which must land at byte 4 + 31 * 2 = 66, low byte first.
  info.StandardName[31] = 0x1234;
  info.StandardDate = Switch(10, 0, 5, 3);
  info.StandardBias = 1;
  info.DaylightName[0] = u'D';
  info.DaylightDate = Switch(3, 0, 5, 2);
  info.DaylightDate.wMilliseconds = 999;
  info.DaylightBias = -60;
  const std::string bytes = TimeZoneInformationToBytes(info);
  ASSERT_EQ(bytes.size(), kTimeZoneInformationSize);
  // -60 is 0xFFFFFFC4 in two's complement. The explicit lengths below matter where a literal holds
  // zero bytes, which would otherwise end the string early.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xC4\xFF\xFF\xFF", 4));
  EXPECT_EQ(bytes.substr(4, 2), std::string("C\0", 2));
  EXPECT_EQ(bytes.substr(66, 2), "\x34\x12");
  // Eight 16-bit fields: year 0, month 10, weekday 0, week 5, hour 3, then minute, second and
  // milliseconds at zero.
  EXPECT_EQ(bytes.substr(68, 16), std::string("\0\0\x0A\0\0\0\x05\0\x03\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(bytes.substr(84, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(bytes.substr(88, 2), std::string("D\0", 2));
  // DaylightDate starts at 88 + 64 = 152 and its milliseconds are the eighth field, 14 bytes on;
  // 999 is 0x03E7.
  EXPECT_EQ(bytes.substr(166, 2), "\xE7\x03");  // 999 ms
  EXPECT_EQ(bytes.substr(168, 4), "\xC4\xFF\xFF\xFF");

  EXPECT_EQ(TimeZoneInformationToBytes(TimeZoneInformationFromBytes(bytes)), bytes);
  // Bytes past the record are ignored; missing ones count as zero.
  EXPECT_EQ(TimeZoneInformationToBytes(TimeZoneInformationFromBytes(bytes + "extra")), bytes);
  // The cut at 70 leaves the year of StandardDate, bytes 68 and 69, and drops everything from the
  // month on.
  const TTimeZoneInformation part = TimeZoneInformationFromBytes(bytes.substr(0, 70));
  EXPECT_EQ(part.Bias, -60);
  EXPECT_EQ(part.StandardName[31], 0x1234);
  EXPECT_EQ(part.StandardDate.wMonth, 0);  // only its first byte was there
  EXPECT_EQ(part.DaylightBias, 0);
}

TEST_F(ZoneInformation, PosixRules) {
  // A rule's offset and Bias both count west of UTC as positive, so CET-1 gives -60 minutes.
  // DaylightBias is added to Bias: with -10:30 and -11 it is -660 - (-630) = -30. A daylight name
  // without an offset is one hour ahead, hence -60.
  struct TCase {
    const char* Rule;
    int32_t Bias, DaylightBias;
    TZoneSwitchTime ToDaylight, ToStandard;
    const char *StandardName, *DaylightName;
  } good[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, Switch(3, 0, 5, 2), Switch(10, 0, 5, 3), "CET", "CEST"},
      {"<-03>3", 180, 0, {}, {}, "-03", ""},
      {"IST-5:30", -330, 0, {}, {}, "IST", ""},
      {"EST5EDT", 300, -60, Switch(3, 0, 2, 2), Switch(11, 0, 1, 2), "EST", "EDT"},  // US rules by default
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, Switch(10, 0, 1, 2), Switch(4, 0, 1, 3), "AEST", "AEDT"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", -630, -30, Switch(10, 0, 1, 2), Switch(4, 0, 1, 2), "+1030", "+11"},
      {"XST3XDT,M10.1.6/23:59,M2.3.6/0:30:15", 180, -60, Switch(10, 6, 1, 23, 59), Switch(2, 6, 3, 0, 30), "XST",
       "XDT"},
  };
  // Switch takes no seconds, so the 15 of "0:30:15" is added here. The index is that of the XST
  // row and must follow it if rows move.
  good[6].ToStandard.wSecond = 15;
  for (const TCase& c : good) {
    SCOPED_TRACE(c.Rule);
    TTimeZoneInformation info;
    ASSERT_TRUE(TimeZoneInformationFromRule(c.Rule, info));
    EXPECT_EQ(info.Bias, c.Bias);
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, c.DaylightBias);
    EXPECT_TRUE(SameRule(info.DaylightDate, c.ToDaylight)) << Describe(info.DaylightDate);
    EXPECT_TRUE(SameRule(info.StandardDate, c.ToStandard)) << Describe(info.StandardDate);
    EXPECT_EQ(Name(info.StandardName), c.StandardName);
    EXPECT_EQ(Name(info.DaylightName), c.DaylightName);
  }

  // A switch at 24:00 is the last millisecond of its day.
  TTimeZoneInformation chile;
  ASSERT_TRUE(TimeZoneInformationFromRule("<-04>4<-03>,M9.1.6/24,M4.1.6/24", chile));
  // The rule has to stay on the Saturday: midnight on the first Sunday would be a different day in
  // a month that begins on a Sunday, where the first Sunday is the 1st and the first Saturday the
  // 7th.
  TZoneSwitchTime endOfSaturday = Switch(9, 6, 1, 23, 59);
  endOfSaturday.wSecond = 59;
  endOfSaturday.wMilliseconds = 999;
  EXPECT_TRUE(SameRule(chile.DaylightDate, endOfSaturday)) << Describe(chile.DaylightDate);

  // Some of these follow the TZ syntax but do not fit the record: J60 and 60 name a day of the
  // year, and the hours 26 and -1 fall outside the switch day. Others are malformed, such as month
  // 13, week 6, weekday 7, a missing second switch or text after the end.
  const char* bad[] = {
      "",         "X",           "CE-1",                          "CET",          "CET-1CEST,J60,J300",
      "CET-1CEST,60,300",          "CET-1CEST,M3.5.0",              "CET-1CEST,M13.5.0,M10.5.0",
      "CET-1CEST,M3.6.0,M10.5.0",  "CET-1CEST,M3.5.7,M10.5.0",      "CET-1CEST,M3.5.0/26,M10.5.0",
      "CET-1CEST,M3.5.0/-1,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x", "CET-25",        "<AB>1",
      "CET-1:60",  "CET-1CEST-2:00:60,M3.5.0,M10.5.0",
  };
  for (const char* rule : bad) {
    TTimeZoneInformation info;
    // A marker that shows whether a rejected rule had already written to the caller's record.
    info.Bias = 7;
    EXPECT_FALSE(TimeZoneInformationFromRule(rule, info)) << rule;
    EXPECT_EQ(info.Bias, 7) << rule;  // untouched
  }
}

// The UTC second at which a yearly switch takes place in year, read from
// the wall-clock time in force before it (offsetBefore, seconds east).
time_t SwitchInstant(const TZoneSwitchTime& rule, int year, int32_t offsetBefore) {
  struct tm first {};
  first.tm_year = year - 1900;
  first.tm_mon = rule.wMonth - 1;
  first.tm_mday = 1;
  const time_t monthStart = timegm(&first);
  struct tm check {};
  gmtime_r(&monthStart, &check);
  // Finds the first such weekday, then adds whole weeks. For the last Sunday of October 2025, the
  // 1st is a Wednesday (3): 1 + (0 - 3 + 7) % 7 = 5, plus 28 is 33. The loop below takes that back
  // to 26, as the month has 31 days.
  int day = 1 + (rule.wDayOfWeek - check.tm_wday + 7) % 7 + 7 * (rule.wDay - 1);
  struct tm next {};
  next.tm_year = year - 1900;
  next.tm_mon = rule.wMonth;  // timegm normalises December + 1
  next.tm_mday = 1;
  const int daysInMonth = static_cast<int>((timegm(&next) - monthStart) / 86400);
  while (day > daysInMonth) day -= 7;
  // A switch at 23:59:59.999 stands for 24:00, so its milliseconds round up to the next whole
  // second.
  const int64_t wall = static_cast<int64_t>(monthStart) + (day - 1) * int64_t{86400} + rule.wHour * 3600 +
                       rule.wMinute * 60 + rule.wSecond + (rule.wMilliseconds >= 500 ? 1 : 0);
  // A switch at 3:00 wall time with 7200 seconds in force before it happens at 1:00 UTC.
  return static_cast<time_t>(wall - offsetBefore);
}

// tm_gmtoff counts seconds east and includes daylight time. The answer is for the zone last set
// with UseZone.
int32_t OffsetAt(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Taken in UTC, so it does not depend on the zone in force.
int CurrentYear() {
  const time_t now = time(nullptr);
  struct tm local {};
  gmtime_r(&now, &local);
  return local.tm_year + 1900;
}

// The record of every zone must reproduce the zone's own offsets and
// switch instants for the next ten years. Zones whose rule the record
// cannot hold (a switch past or before the day) are checked for the
// current year only, from which their record is taken.
TEST_F(ZoneInformation, RecordsMatchTzdataForTenYears) {
  struct TCase {
    const char* Zone;
    int Years;
  } cases[] = {
      {"Europe/Berlin", 10},    {"America/New_York", 10}, {"Australia/Sydney", 10}, {"Pacific/Auckland", 10},
      {"America/Sao_Paulo", 10}, {"Asia/Kolkata", 10},    {"UTC", 10},              {"America/Santiago", 10},
      {"Africa/Cairo", 10},     {"Asia/Jerusalem", 1},    {"America/Nuuk", 1},
  };
  const int thisYear = CurrentYear();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Zone);
    UseZone(c.Zone);
    const TTimeZoneInformation info = LocalTimeZoneInformation();
    // Bias is minutes west and OffsetAt gives seconds east, hence the sign and the 60. Berlin's
    // -60 becomes 3600, and with a DaylightBias of -60 its daylight offset is 7200.
    const int32_t standard = -info.Bias * 60;
    const int32_t daylight = -(info.Bias + info.DaylightBias) * 60;
    for (int year = thisYear; year < thisYear + c.Years; ++year) {
      SCOPED_TRACE(year);
      // Month 0 marks a record without daylight time. January and July must then both show the
      // standard offset, which covers summer in either hemisphere.
      if (info.DaylightDate.wMonth == 0) {
        struct tm jan {}, jul {};
        jan.tm_year = jul.tm_year = year - 1900;
        jan.tm_mday = jul.tm_mday = 1;
        jul.tm_mon = 6;
        EXPECT_EQ(OffsetAt(timegm(&jan)), standard);
        EXPECT_EQ(OffsetAt(timegm(&jul)), standard);
        continue;
      }
      // Each switch is written in the wall time that it ends, so the change to daylight is read
      // with the standard offset and the change back with the daylight one.
      const time_t toDaylight = SwitchInstant(info.DaylightDate, year, standard);
      const time_t toStandard = SwitchInstant(info.StandardDate, year, daylight);
      // Looking at the second before and the switch itself pins the instant exactly; a rule one
      // second off fails.
      EXPECT_EQ(OffsetAt(toDaylight - 1), standard) << Describe(info.DaylightDate);
      EXPECT_EQ(OffsetAt(toDaylight), daylight) << Describe(info.DaylightDate);
      EXPECT_EQ(OffsetAt(toStandard - 1), daylight) << Describe(info.StandardDate);
      EXPECT_EQ(OffsetAt(toStandard), standard) << Describe(info.StandardDate);
    }
  }
}

TEST_F(ZoneInformation, ZoneNamesAndRulesFromTheEnvironment) {
  // The leading colon is part of the TZ syntax, not of the zone's name.
  UseZone(":Europe/Berlin");
  TTimeZoneInformation berlin = LocalTimeZoneInformation();
  EXPECT_EQ(Name(berlin.StandardName), "CET");
  EXPECT_EQ(Name(berlin.DaylightName), "CEST");
  // A TZ that names no zone file is a rule of its own.
  UseZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(LocalTimeZoneInformation().Bias, 300);
  // An empty TZ is UTC, as the C library takes it.
  UseZone("");
  const TTimeZoneInformation utc = LocalTimeZoneInformation();
  EXPECT_EQ(utc.Bias, 0);
  EXPECT_EQ(utc.DaylightDate.wMonth, 0);
}

}  // namespace
}  // namespace gs
