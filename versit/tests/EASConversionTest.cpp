// Conventions shared by the mobile-sync conversions: zone records both ways,
// the machine's zone under several TZ settings, the two date forms,
// categories, sensitivity and the body element. Machine time Europe/Berlin
// unless a test picks another zone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "testsupport/ZoneFixture.h"
#include "testsupport/TestSupport.h"
#include "versit/EASConversion.h"
#include "versit/VersitRecurrence.h"

namespace gs {
namespace {

using EASConversion = test::ZoneTest;

// Exercises the conversions by sending samples through them and comparing what comes back. Most of
// the zone tests start from one sample record, turn it into a zone, change a field or two and
// convert again, so the record, the zone and its base64 blob are checked against each other. The
// XML tests parse a short text and read it both through the element and through the child index,
// which must agree. The fixture supplies the machine's zone, and a test that wants another must
// select it before it converts.
constexpr int32_t kSundayBit = 1;

// Takes the weekday before the day, in the record's own order. With year 0 the day is a week
// number, 5 being the last: Switch(0, 10, 0, 5, 3) is the last Sunday of October at 03:00. With a
// year it is the day of the month, as in Switch(2016, 10, 0, 30, 3). Seconds and milliseconds keep
// their defaults.
TZoneSwitchTime Switch(int year, int month, int dayOfWeek, int day, int hour, int minute = 0) {
  TZoneSwitchTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDayOfWeek = static_cast<uint16_t>(dayOfWeek);
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  return t;
}

// Compares seconds and milliseconds too, which Describe does not print, so a failure can show two
// texts that look alike.
bool SameSwitch(const TZoneSwitchTime& a, const TZoneSwitchTime& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
         a.wMilliseconds == b.wMilliseconds;
}

// Gives failure messages a short form: Switch(0, 10, 0, 5, 3) prints as "0-10 wd0 #5 3:0".
std::string Describe(const TZoneSwitchTime& t) {
  return std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + " wd" + std::to_string(t.wDayOfWeek) + " #" +
         std::to_string(t.wDay) + " " + std::to_string(t.wHour) + ":" + std::to_string(t.wMinute);
}

// Biases are minutes added to local time to reach UTC, so zones east of it are negative. The
// daylight bias comes on top of the base one: -60 and -60 make -120, which is UTC+2.
TTimeZoneInformation CentralEuropeRecord() {
  TTimeZoneInformation info;
  info.Bias = -60;
  info.DaylightBias = -60;
  // Each switch is given on the clock in force before it: 03:00 daylight time in October, 02:00
  // standard time in March.
  info.StandardDate = Switch(0, 10, 0, 5, 3);
  info.DaylightDate = Switch(0, 3, 0, 5, 2);
  const std::u16string cet = u"CET", cest = u"CEST";
  // The copy writes the letters and no terminator, so where the name ends depends on the array's
  // initial contents.
  std::copy(cet.begin(), cet.end(), info.StandardName.begin());
  std::copy(cest.begin(), cest.end(), info.DaylightName.begin());
  return info;
}

// Checks each zone field first and the way back last, so a wrong field is named before the byte
// comparison fails as a whole.
TEST_F(EASConversion, YearlyRecordToZoneAndBack) {
  const TvTimeZone zone = TZInfoToTimeZone(CentralEuropeRecord());
  EXPECT_EQ(zone.TZID, "TZID");
  EXPECT_TRUE(zone.TZURL.empty());
  ASSERT_TRUE(zone.Standard.Active);
  ASSERT_TRUE(zone.Daylight.Active);
  EXPECT_EQ(zone.Standard.TZName, "CET");
  EXPECT_EQ(zone.Daylight.TZName, "CEST");
  // Zone offsets are fractions of a day and positive to the east, the reverse of the record's
  // sign: bias -60 becomes 60/1440, or 1/24. The offset each part comes from is the one the other
  // part goes to.
  EXPECT_DOUBLE_EQ(zone.Standard.TZOffsetTo, 1.0 / 24);
  EXPECT_DOUBLE_EQ(zone.Standard.TZOffsetFrom, 2.0 / 24);
  EXPECT_DOUBLE_EQ(zone.Daylight.TZOffsetTo, 2.0 / 24);
  EXPECT_DOUBLE_EQ(zone.Daylight.TZOffsetFrom, 1.0 / 24);
  // Last Sundays of October and March 1970.
  EXPECT_DOUBLE_EQ(zone.Standard.DTStart, At(1970, 10, 25, 3));
  EXPECT_DOUBLE_EQ(zone.Daylight.DTStart, At(1970, 3, 29, 2));
  for (const TvTimeZoneData* part : {&zone.Standard, &zone.Daylight}) {
    EXPECT_EQ(part->Recurrence.Type_, rtYearDaily);
    EXPECT_EQ(part->Recurrence.YearRepeat, 1);
    // The weekday changes its form here: number 0 in the record is bit value 1 in the rule's day
    // mask.
    EXPECT_EQ(part->Recurrence.Day, kSundayBit);
    EXPECT_EQ(part->Recurrence.Week, 5);
  }
  EXPECT_EQ(zone.Standard.Recurrence.Month, 10);
  EXPECT_EQ(zone.Daylight.Recurrence.Month, 3);

  // Passing true writes year 0, which marks a yearly rule; the sample record has year 0 as well,
  // so the two can match.
  const TTimeZoneInformation back = TimeZoneToTZInfo(zone, true);
  const TTimeZoneInformation original = CentralEuropeRecord();
  // Comparing bytes also covers the names with their unused tails and the fields not checked one
  // by one above.
  EXPECT_EQ(TimeZoneInformationToBytes(back), TimeZoneInformationToBytes(original));
}

TEST_F(EASConversion, RecordsWithoutDaylightOrWithAbsoluteDates) {
  TTimeZoneInformation india;
  // 330 minutes is 5:30 east of UTC. Both switch dates keep their defaults, so there is no
  // daylight part and no yearly rule.
  india.Bias = -330;
  const TvTimeZone plain = TZInfoToTimeZone(india);
  EXPECT_TRUE(plain.Standard.Active);
  EXPECT_FALSE(plain.Daylight.Active);
  EXPECT_EQ(plain.Standard.Recurrence.Type_, rtNone);
  EXPECT_DOUBLE_EQ(plain.Standard.TZOffsetTo, 330.0 / 1440);
  EXPECT_DOUBLE_EQ(plain.Standard.TZOffsetFrom, 330.0 / 1440);
  // Without a switch date the standard part starts on the first day of 1970.
  EXPECT_DOUBLE_EQ(plain.Standard.DTStart, At(1970, 1, 1));
  const TTimeZoneInformation plainBack = TimeZoneToTZInfo(plain, true);
  EXPECT_EQ(plainBack.Bias, -330);
  // The standard start is written as a date even without daylight time.
  EXPECT_TRUE(SameSwitch(plainBack.StandardDate, Switch(0, 1, 0, 1, 0))) << Describe(plainBack.StandardDate);
  EXPECT_TRUE(SameSwitch(plainBack.DaylightDate, TZoneSwitchTime()));
  EXPECT_EQ(plainBack.DaylightBias, 0);

  TTimeZoneInformation fixed = CentralEuropeRecord();
  // A year other than 0 turns the switch into a single date, so the day is now 30 or 27 and not a
  // week number, and the zone gets no recurrence.
  fixed.StandardDate = Switch(2016, 10, 0, 30, 3);
  fixed.DaylightDate = Switch(2016, 3, 0, 27, 2);
  const TvTimeZone absolute = TZInfoToTimeZone(fixed);
  EXPECT_EQ(absolute.Standard.Recurrence.Type_, rtNone);
  EXPECT_EQ(absolute.Daylight.Recurrence.Type_, rtNone);
  EXPECT_DOUBLE_EQ(absolute.Standard.DTStart, At(2016, 10, 30, 3));
  EXPECT_DOUBLE_EQ(absolute.Daylight.DTStart, At(2016, 3, 27, 2));
  // Passing false keeps the year of the start date, which a single date needs to survive the round
  // trip.
  const TTimeZoneInformation withYear = TimeZoneToTZInfo(absolute, false);
  EXPECT_TRUE(SameSwitch(withYear.StandardDate, fixed.StandardDate)) << Describe(withYear.StandardDate);
  EXPECT_TRUE(SameSwitch(withYear.DaylightDate, fixed.DaylightDate)) << Describe(withYear.DaylightDate);
  // Dates before 1899 are negative day numbers; their time of day still
  // counts forward.
  TTimeZoneInformation early = fixed;
  // The weekday is compared as well, so it has to fit the date: 27 October 1850 was a Sunday.
  early.StandardDate = Switch(1850, 10, 0, 27, 3);
  EXPECT_TRUE(SameSwitch(TimeZoneToTZInfo(TZInfoToTimeZone(early), false).StandardDate, early.StandardDate));
  // Dropping the year does not turn the date into a week rule: the day stays 30 and does not
  // become week 5.
  const TTimeZoneInformation noYear = TimeZoneToTZInfo(absolute, true);
  EXPECT_TRUE(SameSwitch(noYear.StandardDate, Switch(0, 10, 0, 30, 3))) << Describe(noYear.StandardDate);
  EXPECT_TRUE(SameSwitch(noYear.DaylightDate, Switch(0, 3, 0, 27, 2))) << Describe(noYear.DaylightDate);
}

TEST_F(EASConversion, ZoneToRecordFillsMissingDaylightRule) {
  // A daylight part without its own month or week lies half a year from the
  // standard switch; June must give December, never the "no switch" 0.
  TvTimeZone zone = TZInfoToTimeZone(CentralEuropeRecord());
  // Six months after June is month 12. A plain (6 + 6) % 12 would give 0, which in a record says
  // that there is no switch.
  zone.Standard.Recurrence.Month = 6;
  zone.Daylight.Recurrence.Month = 0;
  zone.Daylight.Recurrence.Week = 0;
  const TTimeZoneInformation info = TimeZoneToTZInfo(zone, true);
  EXPECT_EQ(info.DaylightDate.wMonth, 12);
  EXPECT_EQ(info.DaylightDate.wDay, 5);
  // Offsets round to the nearest minute.
  zone.Standard.TZOffsetTo = 60.4 / 1440;
  // 60.4 minutes round to 60, and the sign turns on the way into the record.
  EXPECT_EQ(TimeZoneToTZInfo(zone, true).Bias, -60);
}

// Names outside the BMP cross into the record's UTF-16 as surrogate pairs
// and come back as they were, in one trip; a pair the 32 units would cut
// is left out whole.
TEST_F(EASConversion, ZoneNamesOutsideTheBMP) {
  // One character, but four bytes in UTF-8 and two units in UTF-16, so lengths counted in either
  // form differ.
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  // The last two cases sit on the edge of the name field. 30 letters and a pair fill its 32 units
  // and leave no room for a terminator, so reading must stop at the field's end. 31 letters and a
  // pair need 33, and keeping half of the pair would leave text that cannot be converted back.
  const struct {
    std::string Name;
    std::string Back;
  } cases[] = {
      {"Zone " + grin, "Zone " + grin},
      {grin + grin, grin + grin},
      {std::string(30, 'a') + grin, std::string(30, 'a') + grin},  // 32 units exactly
      {std::string(31, 'a') + grin, std::string(31, 'a')},         // the pair would be cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvTimeZone zone = TZInfoToTimeZone(CentralEuropeRecord());
    zone.Standard.TZName = c.Name;
    zone.Daylight.TZName = c.Name;
    // Going through the blob covers the whole path: zone, record, bytes and base64, then the same
    // steps in reverse.
    const TvTimeZone back = EASBlobToTimeZone(TimeZoneToEASBlob(zone, true));
    EXPECT_EQ(back.Standard.TZName, c.Back);
    EXPECT_EQ(back.Daylight.TZName, c.Back);
  }
}

TEST_F(EASConversion, BlobsDecodeTolerantly) {
  const TvTimeZone zone = TZInfoToTimeZone(CentralEuropeRecord());
  const std::string blob = TimeZoneToEASBlob(zone, true);
  // The record takes 172 bytes, and base64 writes four characters for every three bytes begun: 58
  // groups make 232.
  EXPECT_EQ(blob.size(), 232u);
  EXPECT_EQ(Base64DecodeStr(blob), TimeZoneInformationToBytes(CentralEuropeRecord()));
  // Line breaks and stray characters are skipped; bytes past the record
  // are ignored.
  std::string noisy = blob.substr(0, 40) + "\r\n*" + blob.substr(40) + Base64EncodeStr("trailing bytes");
  // 172 bytes leave a single byte in the last group, so the blob ends in padding and the appended
  // text comes after it. The decoder has to cope with both that and the break in the middle.
  const TvTimeZone read = EASBlobToTimeZone(noisy);
  EXPECT_EQ(TimeZoneInformationToBytes(TimeZoneToTZInfo(read, true)), TimeZoneInformationToBytes(CentralEuropeRecord()));

  // A short blob counts as zeros past its end: bias -60, nothing else.
  const TvTimeZone shortZone = EASBlobToTimeZone(Base64EncodeStr(test::Bytes({0xC4, 0xFF, 0xFF, 0xFF})));
  // The four bytes are 0xFFFFFFC4 in little-endian order, which is -60 as a signed number, so the
  // offset is one hour east.
  EXPECT_DOUBLE_EQ(shortZone.Standard.TZOffsetTo, 1.0 / 24);
  EXPECT_FALSE(shortZone.Daylight.Active);
  EXPECT_TRUE(shortZone.Standard.TZName.empty());

  // An empty blob stands for the machine's zone.
  const TvTimeZone local = EASBlobToTimeZone("");
  EXPECT_EQ(TimeZoneToEASBlob(local, true), TimeZoneToEASBlob(LocalTimeZone(), true));
  // Guards the comparison above: Berlin has daylight time, so a zone made of zeros on both sides
  // would not pass.
  EXPECT_TRUE(local.Daylight.Active);
}

// One machine zone and what it must report. Daylight minutes are the full offset from UTC, not the
// difference from standard time: Berlin has 60 and 120. As 0 means no daylight time, a zone whose
// daylight offset is 0 cannot be described here. The switch rules are compared just for zones with
// daylight time.
struct TLocalZoneCase {
  const char* TZ;
  int32_t StandardMinutes, DaylightMinutes;  // east of UTC; daylight 0: none
  TZoneSwitchTime ToDaylight, ToStandard;     // yearly rules as reported
};

TEST_F(EASConversion, LocalTimeZoneUnderSeveralZones) {
  // Sydney covers the southern half, where daylight time starts in October and ends in April. In
  // the last entry the POSIX offset counts westward, so XST3 is -180 minutes, and XDT, having no
  // offset of its own, is one hour ahead at -120.
  const TLocalZoneCase cases[] = {
      {"Europe/Berlin", 60, 120, Switch(0, 3, 0, 5, 2), Switch(0, 10, 0, 5, 3)},
      {"America/Sao_Paulo", -180, 0, {}, {}},
      {"Australia/Sydney", 600, 660, Switch(0, 10, 0, 1, 2), Switch(0, 4, 0, 1, 3)},
      {"UTC", 0, 0, {}, {}},
      // Switches at 23:59 on a Saturday are reported at 00:00 on the Sunday
      // of the same week number.
      {"XST3XDT,M10.1.6/23:59,M2.3.6/23:59", -180, -120, Switch(0, 10, 0, 1, 0), Switch(0, 2, 0, 3, 0)},
  };
  for (const TLocalZoneCase& c : cases) {
    SCOPED_TRACE(c.TZ);
    // Has to come before LocalTimeZone, which reads the zone in force at the time of the call.
    UseZone(c.TZ);
    const TvTimeZone zone = LocalTimeZone();
    EXPECT_EQ(zone.TZID, "TZID");
    // The divisor is a double on purpose: in whole numbers 60 / 1440 would be 0.
    EXPECT_DOUBLE_EQ(zone.Standard.TZOffsetTo, c.StandardMinutes / 1440.0);
    // Stops the test on a mismatch, since the checks below would otherwise read a daylight part
    // that is not there.
    ASSERT_EQ(zone.Daylight.Active, c.DaylightMinutes != 0);
    if (!zone.Daylight.Active) {
      EXPECT_EQ(zone.Standard.Recurrence.Type_, rtNone);
      continue;
    }
    EXPECT_DOUBLE_EQ(zone.Daylight.TZOffsetTo, c.DaylightMinutes / 1440.0);
    const TTimeZoneInformation info = TimeZoneToTZInfo(zone, true);
    EXPECT_TRUE(SameSwitch(info.DaylightDate, c.ToDaylight)) << Describe(info.DaylightDate);
    EXPECT_TRUE(SameSwitch(info.StandardDate, c.ToStandard)) << Describe(info.StandardDate);
  }
}

TEST_F(EASConversion, MalformedDateTexts) {
  // 0 stands for "no date" in both parsers. The list holds empty and cut texts, separators alone,
  // and a full-length text with month 13 and day 45.
  for (const char* text : {"", "garbage", "T", "Z", "2016", "20161345T000000Z", "-----"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseEASDateTime(text, true, nullptr, nullptr, true, false), 0);
    EXPECT_EQ(ParseEASDate(text, true), 0);
  }
  // A wrong time leaves the date.
  EXPECT_DOUBLE_EQ(ParseEASDate("2016-01-28T99:00:00.000Z", true), At(2016, 1, 28));
  // The date comes back at midnight without the shift from UTC; a time of zero would have given
  // 01:00 in Berlin.
  EXPECT_DOUBLE_EQ(ParseEASDate("2016-01-28T", true), At(2016, 1, 28));
}

TEST_F(EASConversion, DateForms) {
  // Berlin is UTC+1 in January and UTC+2 in July.
  EXPECT_DOUBLE_EQ(ParseEASDate("2016-01-28T10:00:00.000Z", true), At(2016, 1, 28, 11));
  EXPECT_DOUBLE_EQ(ParseEASDate("2016-07-01T10:00:00.000Z", true), At(2016, 7, 1, 12));
  EXPECT_DOUBLE_EQ(ParseEASDate("2016-01-28", true), At(2016, 1, 28));  // never the all-day form
  // All-day values are held as negative day numbers. Taking the absolute value checks the date and
  // leaves the sign open.
  EXPECT_DOUBLE_EQ(std::fabs(ParseEASDate("2016-01-28T10:00:00.000Z", false)), At(2016, 1, 28));
  EXPECT_EQ(ParseEASDate("", true), 0);

  // The counterpart of reading an empty text as 0: no date is written as no text.
  EXPECT_EQ(FormatEASDate(0, true), "");
  EXPECT_EQ(FormatEASDate(At(2016, 1, 28, 11), true), "2016-01-28T10:00:00.000Z");
  EXPECT_EQ(FormatEASDate(At(2016, 7, 1, 12), true), "2016-07-01T10:00:00.000Z");
  EXPECT_EQ(FormatEASDate(At(2016, 1, 28, 11), false), "20160128");

  // The extended form keeps the wall-clock time unless asked for UTC; an
  // all-day value is its date at midnight.
  EXPECT_EQ(FormatEASDateTime(-At(2016, 1, 28), true, tfFloating, nullptr, true, false), "2016-01-28T00:00:00.000Z");
  EXPECT_EQ(FormatEASDateTime(At(2016, 1, 28, 11), true, tfFloating, nullptr, true, false), "2016-01-28T11:00:00.000Z");
  // The last argument asks for UTC, so 11:00 in Berlin becomes 10:00. Without it the line above
  // writes 11:00 and still ends in Z, so the letter alone does not tell which clock was used.
  EXPECT_EQ(FormatEASDateTime(At(2016, 1, 28, 11), true, tfFloating, nullptr, true, true), "2016-01-28T10:00:00.000Z");
  EXPECT_EQ(FormatEASDateTime(0, true, tfFloating, nullptr, true, true), "");
  // The compact form is in UTC even though the last argument is false.
  EXPECT_EQ(FormatEASDateTime(At(2016, 1, 28, 11), true, tfFloating, nullptr, false, false), "20160128T100000Z");

  EXPECT_DOUBLE_EQ(ParseEASDateTime("2016-01-28T10:00:00.000Z", true, nullptr, nullptr, true, false),
                   At(2016, 1, 28, 10));
  // Reading mirrors writing: with the last argument true the text is taken as UTC and moved to
  // 11:00 local time, while the call above keeps 10:00 as it stands.
  EXPECT_DOUBLE_EQ(ParseEASDateTime("2016-01-28T10:00:00.000Z", true, nullptr, nullptr, true, true),
                   At(2016, 1, 28, 11));
  // Starts with a value other than the expected one, so the check below proves that the parser set
  // it.
  TvTimeFormat format = tfFloating;
  EXPECT_DOUBLE_EQ(ParseEASDateTime("20160128T100000Z", false, &format, nullptr, false, false), At(2016, 1, 28, 11));
  EXPECT_EQ(format, tfUTC);
}

// The caller must keep the returned document for as long as it uses elements or an index taken
// from it. A failed parse is reported with EXPECT because ASSERT needs a function returning void;
// the document is returned either way.
std::unique_ptr<TXMLObject> Parse(const std::string& xml) {
  auto doc = std::make_unique<TXMLObject>();
  EXPECT_TRUE(doc->ParseXML(xml)) << xml;
  return doc;
}

TEST_F(EASConversion, CategoriesBothWays) {
  auto eas = Parse(
      "<ApplicationData><Contacts:Categories><Contacts:Category>A</Contacts:Category>"
      "<Contacts:Category>B &amp; C</Contacts:Category></Contacts:Categories></ApplicationData>");
  const TXMLObject* item = eas->Child("ApplicationData");
  // The last argument chooses the form: true reads one child element per category, false a single
  // text with commas. The name is given without its prefix and still finds the prefixed element.
  EXPECT_EQ(ReadEASCategories(item, "Categories", true), "A,B & C");
  EXPECT_EQ(ReadEASCategories(item, "Missing", true), "");
  EXPECT_EQ(ReadEASCategories(nullptr, "Categories", true), "");
  auto sif = Parse("<contact><Categories>A,B</Categories></contact>");
  EXPECT_EQ(ReadEASCategories(sif->Child("contact"), "Categories", false), "A,B");
  // The readers' indexed lookup finds the same list, by full or local name.
  const TEASChildIndex easIndex(*item);
  EXPECT_EQ(ReadEASCategories(easIndex, "Categories", true), "A,B & C");
  EXPECT_EQ(ReadEASCategories(easIndex, "Contacts:Categories", true), "A,B & C");
  // The category elements lie one level deeper, and the index covers direct children, so nothing
  // is found.
  EXPECT_EQ(ReadEASCategories(easIndex, "Category", true), "");
  const TEASChildIndex sifIndex(*sif->Child("contact"));
  EXPECT_EQ(ReadEASCategories(sifIndex, "Categories", false), "A,B");
  EXPECT_EQ(ReadEASCategories(sifIndex, "Missing", false), "");

  TXMLObject parent;
  // Entries are trimmed and empty ones dropped: four pieces between the commas leave A and B.
  WriteEASCategories(&parent, "Contacts:Categories", " A , ,B,", true);
  // An empty list still writes its element, which differs from writing none: a reader can take it
  // as "no categories".
  WriteEASCategories(&parent, "Empty", "", true);
  const TXMLObject* written = parent.Child("Contacts:Categories");
  ASSERT_NE(written, nullptr);
  ASSERT_EQ(written->Children().size(), 2u);
  // The entries carry no prefix even though their parent was given one.
  EXPECT_EQ(written->Children()[0]->XMLTagName(), "Category");
  EXPECT_EQ(written->Children()[0]->Value(xetXML), "A");
  EXPECT_EQ(written->Children()[1]->Value(xetXML), "B");
  ASSERT_NE(parent.Child("Empty"), nullptr);
  EXPECT_TRUE(parent.Child("Empty")->Children().empty());
  TXMLObject sifParent;
  // The text form is written as it is, so the blank after the comma survives.
  WriteEASCategories(&sifParent, "Categories", "A, B", false);
  EXPECT_EQ(ReadEASCategories(&sifParent, "Categories", false), "A, B");
}

// The readers' index finds for each name the child TXMLObject::Child finds:
// full and local names (a tag with a second colon too), the first of equal
// names, names of one length beside each other, and names past the index's
// longest length group.
TEST_F(EASConversion, ChildIndexFindsWhatChildFinds) {
  const std::string longName(60, 'L'), longerName(61, 'L');
  // Each child has its own number as text, and prefixed and plain forms of a name stand side by
  // side, so a wrong pick shows in the value.
  auto doc = Parse("<Item xmlns:A=\"urn:A\" xmlns:B=\"urn:B\"><A:Body>1</A:Body><Body>2</Body><B:Body>3</B:Body>"
                   "<A:Type>4</A:Type><A:Data>5</A:Data><Note>6</Note><A:" + longName + ">7</A:" + longName +
                   "><" + longerName + ">8</" + longerName + "><A:" + longerName + ">9</A:" + longerName + ">"
                   "<B:Type>10</B:Type><A:Two:Parts>11</A:Two:Parts></Item>");
  const TXMLObject* item = doc->Child("Item");
  ASSERT_NE(item, nullptr);
  const TEASChildIndex index(*item);
  for (const std::string& name : {std::string("Body"), std::string("A:Body"), std::string("B:Body"),
                                  std::string("Type"), std::string("B:Type"), std::string("Data"), std::string("Note"),
                                  std::string("A:Note"), longName, "A:" + longName, longerName, "A:" + longerName,
                                  std::string("Missing"), std::string("Bod"), std::string(""), std::string("Two"),
                                  std::string("A:Two:Parts"), std::string("Two:Parts"), std::string("Parts")}) {
    SCOPED_TRACE(name);
    // Compares pointers, so both lookups must reach the very same element, or both find none, as
    // for "Missing", "Bod" or the empty name.
    EXPECT_EQ(index.Find(name), item->Child(name));
    EXPECT_EQ(index.Text(name), XMLChildValue(item, name, xetXML, std::string(), false));
  }
  // The first child in document order wins: A:Body comes before the plain Body, whose text is 2.
  EXPECT_EQ(index.Text("Body"), "1");
  EXPECT_EQ(index.Text(longerName), "8");

  // An item with more names than the index gathers on the stack (two a
  // prefixed child): every child is still found, the first one first.
  std::string many = "<Item xmlns:A=\"urn:A\">";
  // A hundred prefixed children give two names each, and the plain F0 added after them makes 201.
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    many += "<A:F" + n + ">" + n + "</A:F" + n + ">";
  }
  many += "<F0>again</F0></Item>";
  auto big = Parse(many);
  const TXMLObject* bigItem = big->Child("Item");
  ASSERT_NE(bigItem, nullptr);
  const TEASChildIndex bigIndex(*bigItem);
  for (const std::string name : {"F0", "A:F0", "F57", "A:F99", "F99", "F100"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bigIndex.Find(name), bigItem->Child(name));
  }
  // The last child is also named F0, so "again" here would mean that the later one had replaced
  // the first.
  EXPECT_EQ(bigIndex.Text("F0"), "0");
  EXPECT_EQ(bigIndex.Text("F99"), "99");
}

// The two directions are not inverse: 0, 1 and values outside the range all read as public, and
// public is written as 0, so a 1 comes back as 0.
TEST_F(EASConversion, SensitivityAndClass) {
  const std::pair<int32_t, TVersitClass> toClass[] = {
      {0, vcPublic}, {1, vcPublic}, {2, vcPrivate}, {3, vcConfidential}, {4, vcPublic}, {-1, vcPublic}};
  for (const auto& [sensitivity, cls] : toClass) EXPECT_EQ(SensitivityToClass(sensitivity), cls) << sensitivity;
  EXPECT_EQ(ClassToSensitivity(vcPublic), 0);
  EXPECT_EQ(ClassToSensitivity(vcPrivate), 2);
  EXPECT_EQ(ClassToSensitivity(vcConfidential), 3);
}

// Stored (uncompressed) compressed-RTF framing: sizes, "MELA", CRC 0.
std::string StoredCompressedRTF(const std::string& rtf) {
  std::string out;
  // The first number counts what follows it, the 12 being the second size, the magic and the CRC
  // at four bytes each. For 22 bytes of RTF the numbers are 34 and 22, lowest byte first.
  for (uint32_t v : {static_cast<uint32_t>(rtf.size() + 12), static_cast<uint32_t>(rtf.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out + "MELA" + std::string(4, '\0') + rtf;
}

TEST_F(EASConversion, BodyByType) {
  const std::string rtf = "{\\rtf1\\ansi Hello RTF}";
  // Type 3 data may be RTF itself, base64 of the compressed form, or neither, and is then taken as
  // plain text. In the type 2 case the ampersand is escaped twice: XML parsing leaves &amp; in the
  // HTML, and turning that into text leaves a bare &.
  struct TCase {
    std::string Children, Text, HTML;
  } cases[] = {
      {"<Body>plain text</Body>", "plain text", ""},
      {"<Body/><CompressedRTF>" + Base64EncodeStr(StoredCompressedRTF(rtf)) + "</CompressedRTF>", "Hello RTF", ""},
      {"<Type>1</Type><Data>one</Data>", "one", ""},
      {"<Type>3</Type><Data>" + rtf + "</Data>", "Hello RTF", ""},
      {"<Type>3</Type><Data>not rtf at all</Data>", "not rtf at all", ""},
      {"<Type>3</Type><Data>" + Base64EncodeStr(StoredCompressedRTF(rtf)) + "</Data>", "Hello RTF", ""},
      {"<Type>2</Type><Data>&lt;html&gt;&lt;body&gt;Hi &amp;amp; bye&lt;/body&gt;&lt;/html&gt;</Data>", "Hi & bye",
       "<html><body>Hi &amp; bye</body></html>"},
      {"<Type>4</Type><Data>mime data</Data>", "mime data", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Children);
    auto doc = Parse("<Body>" + c.Children + "</Body>");
    // A value left from before must be replaced even when the body has no HTML.
    std::string html = "stale";
    const std::string text = ReadEASBody(doc->Child("Body"), html);
    EXPECT_EQ(Trim(text), c.Text);
    EXPECT_EQ(html, c.HTML);
    // The same children prefixed, read through the readers' index.
    std::string prefixed;
    // Puts the prefix behind each "<" or "</". The slash in an empty tag such as <Body/> does not
    // follow "<" and stays as it is, and escaped markup in the data has no "<" to match.
    for (char ch : c.Children) {
      const size_t n = prefixed.size();
      const bool tagStart = n >= 1 && prefixed[n - 1] == '<' && ch != '/';
      const bool endTagStart = n >= 2 && prefixed[n - 2] == '<' && prefixed[n - 1] == '/';
      if (tagStart || endTagStart) prefixed += "AirSyncBase:";
      prefixed += ch;
    }
    auto indexed = Parse("<Item xmlns:AirSyncBase=\"urn:AirSyncBase\">" + prefixed + "</Item>");
    std::string indexedHTML = "stale";
    // Compared with the untrimmed text, so both readers must agree down to the blanks at the ends.
    EXPECT_EQ(ReadEASBody(TEASChildIndex(*indexed->Child("Item")), indexedHTML), text) << prefixed;
    EXPECT_EQ(indexedHTML, c.HTML);
  }
  std::string html = "stale";
  EXPECT_EQ(ReadEASBody(nullptr, html), "");
  EXPECT_EQ(html, "");
}

// The flag collects over several calls whether a value with content was assigned. Emptying "old"
// changes the text but does not set it, and a later empty value does not take it back.
TEST_F(EASConversion, AssignAndMarkNeverClearsTheFlag) {
  std::string dest = "old";
  bool flag = false;
  AssignAndMark(dest, "", flag);
  EXPECT_EQ(dest, "");
  EXPECT_FALSE(flag);
  AssignAndMark(dest, "x", flag);
  AssignAndMark(dest, "", flag);
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace gs
