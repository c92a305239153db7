// Versit values: dates, date-times and durations both ways (in Berlin), text
// escaping, parameter quoting, structured names and categories.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/ZoneFixture.h"
#include "versit/VersitUnitCard.h"
#include "versit/VersitValues.h"

namespace gs {
namespace {

using VersitDates = test::ZoneTest;

// A TDateTime counts days, so a second is this fraction of one. The tables below use it to write
// expected values with seconds in them.
constexpr double kSecond = 1.0 / 86400;

// Runs in the fixture's zone, Berlin, so texts ending in Z come back as local time: 10:30Z is
// 11:30 in January and 12:30 in July. Texts without Z keep their wall time and are reported as
// tfFloating.
TEST_F(VersitDates, ReadsDatesDateTimesAndDurations) {
  const TDateTime jan15 = At(2024, 1, 15);
  struct TCase {
    const char* Text;
    uint8_t Kind;
    TDateTime Want;
    int Format;  // the TvTimeFormat reported, -1 when left alone
  };
  // A bare date read as vkDateTime comes back negated, the mark of an all-day value, while vkDate
  // gives it unmarked. Years before 1800 are moved into the 1900s: 1799 becomes 1999 and 1604
  // becomes 1904. 1600 lands on 1904 rather than 1900, which has no 29 February; for the same
  // reason 19000229 rolls over to 1 March. P65537D gives 1 day because 65537 - 65536 = 1. A
  // date-time text read as vkDuration yields the point in time, not a length.
  const TCase cases[] = {
      {"20240115T103000Z", vkDateTime, At(2024, 1, 15, 11, 30), tfUTC},
      {"2024-01-15T10:30:00Z", vkDateTime, At(2024, 1, 15, 11, 30), tfUTC},
      {"20240715T103000Z", vkDateTime, At(2024, 7, 15, 12, 30), tfUTC},
      // An hour after the switch to summer time: 03:30 local, not 02:30.
      {"20240331T013000Z", vkDateTime, At(2024, 3, 31, 3, 30), tfUTC},
      {"20240115T103000", vkDateTime, At(2024, 1, 15, 10, 30), tfFloating},
      {"20240115T1030", vkDateTime, At(2024, 1, 15, 10, 30), tfFloating},
      {"20240115", vkDateTime, -jan15, tfFloating},
      {"20240115T256000", vkDateTime, jan15, -1},  // the time fails: the date alone
      {"20241340T100000", vkDateTime, 0, -1},
      {"garbage", vkDateTime, 0, -1},
      {"", vkDateTime, 0, -1},
      {"20240115", vkDate, jan15, -1},
      {"2024-01-15", vkDate, jan15, -1},
      // Texts longer than the room kept for them on the stack.
      {"2024-01-15T10:30:00.000000000000000000000000000000000000000000000000000000000000000000000Z", vkDateTime,
       At(2024, 1, 15, 11, 30), tfUTC},
      {"2024-01-15-------------------------------------------------------------------------xyz", vkDate, jan15, -1},
      {"16040229", vkDate, At(1904, 2, 29), -1},
      {"19000229", vkDate, At(1900, 3, 1), -1},
      {"17990315", vkDate, At(1999, 3, 15), -1},
      {"16000229", vkDate, At(1904, 2, 29), -1},
      {"-PT15M", vkDuration, -15.0 / 1440, -1},
      {"P1W2D", vkDuration, 9, -1},
      {"PT1H30M", vkDuration, 1.5 / 24, -1},
      {"P1DT12H", vkDuration, 1.5, -1},
      {"+PT10S", vkDuration, 10 * kSecond, -1},
      {"P65537D", vkDuration, 1, -1},  // 16-bit counts wrap
      {"20240115T100000Z", vkDuration, At(2024, 1, 15, 11), -1},
  };
  for (const TCase& c : cases) {
    // Preset to a number that no row expects, so a reader that leaves the format alone can be told
    // from one that reports a format. Rows with -1 in Format expect the 7 to survive.
    TvTimeFormat format = static_cast<TvTimeFormat>(7);
    EXPECT_NEAR(VersitToDateTime(c.Text, c.Kind, &format), c.Want, 1e-9) << c.Text;
    EXPECT_EQ(static_cast<int>(format), c.Format < 0 ? 7 : c.Format) << c.Text;
  }
}

// The counterpart of the reading test: the text alone first, then the property that is added when
// a name, a parser and an item pointer are passed as well.
TEST_F(VersitDates, WritesDatesDateTimesAndDurations) {
  const TDateTime morning = At(2024, 1, 15, 11, 30);
  EXPECT_EQ(DateTimeToVersit(morning, vkDateTime, tfUTC), "20240115T103000Z");
  EXPECT_EQ(DateTimeToVersit(At(2024, 7, 15, 12, 30), vkDateTime, tfUTC), "20240715T103000Z");
  EXPECT_EQ(DateTimeToVersit(morning, vkDateTime, tfFloating), "20240115T113000");
  // Seconds are rounded, not cut: 0.4 s before 11:30:00 still writes 113000, where cutting would
  // give 112959.
  EXPECT_EQ(DateTimeToVersit(morning - 0.4 * kSecond, vkDateTime, tfFloating), "20240115T113000");
  EXPECT_EQ(DateTimeToVersit(morning, vkDateTime, tfTZ), "20240115T113000");  // tfTZ without a zone
  EXPECT_EQ(DateTimeToVersit(morning, vkDate, tfUTC), "20240115");
  // A caller's own pattern replaces the layout but not the conversion: 11:30 local is still
  // written as 10:30 UTC. The quoted parts of the pattern are copied as they stand.
  EXPECT_EQ(DateTimeToVersit(morning, vkDateTime, tfUTC, nullptr, "", nullptr, nullptr,
                             "yyyy-mm-dd\"T\"hh:nn:ss\".000Z\""),
            "2024-01-15T10:30:00.000Z");
  // Zero means no date, and values that no calendar date can hold, such as infinity or 1e12 days,
  // give an empty text too.
  EXPECT_EQ(DateTimeToVersit(0, vkDateTime, tfUTC), "");
  EXPECT_EQ(DateTimeToVersit(std::numeric_limits<double>::infinity(), vkDateTime, tfUTC), "");
  EXPECT_EQ(DateTimeToVersit(1e12, vkDateTime, tfFloating), "");

  // Units that are zero are left out, so 1.5 days is P1DT12H, but a zero length still needs one
  // unit and becomes PT0M. In the last row 61 seconds carry into 1M1S.
  const struct {
    TDateTime Value;
    const char* Text;
  } durations[] = {{-15.0 / 1440, "-PT15M"}, {1, "P1D"}, {1.5, "P1DT12H"}, {0, "PT0M"},
                   {30 * kSecond, "PT30S"}, {1 + 1.0 / 24 + 61 * kSecond, "P1DT1H1M1S"}};
  for (const auto& d : durations) EXPECT_EQ(DateTimeToVersit(d.Value, vkDuration, tfUTC), d.Text) << d.Text;

  TVersitParser p;
  PVersitItem item = nullptr;
  // The negative value marks an all-day date, so it is written without a time although vkDateTime
  // and tfUTC are asked for, and the property gets VALUE=DATE to tell readers so.
  EXPECT_EQ(DateTimeToVersit(-At(2024, 1, 15), vkDateTime, tfUTC, nullptr, "DTSTART", &p, &item), "20240115");
  ASSERT_TRUE(item);
  EXPECT_EQ(p.GetVersitItem(*item), "DTSTART;VALUE=DATE:20240115");
  // The item pointer still holds DTSTART from the call above. A value that writes nothing must
  // reset it to null, or the caller would go on to change the wrong property.
  EXPECT_EQ(DateTimeToVersit(0, vkDateTime, tfUTC, nullptr, "DTEND", &p, &item), "");
  EXPECT_EQ(item, nullptr);
  DateTimeToVersit(-15.0 / 1440, vkDuration, tfUTC, nullptr, "TRIGGER", &p, &item);
  EXPECT_EQ(p.GetVersitItem(*item), "TRIGGER;VALUE=DURATION:-PT15M");
  // Past ten years a "duration" is a point in time, written in UTC.
  DateTimeToVersit(4000, vkDuration, tfUTC, nullptr, "TRIGGER", &p, &item);
  // Day 4000 is 13 December 1910 at midnight in Berlin, which is 23:00 UTC on the day before.
  EXPECT_EQ(p.GetVersitItem(*item), "TRIGGER;VALUE=DATE-TIME:19101212T230000Z");
  DateTimeToVersit(morning, vkDateTime, tfUTC, nullptr, "DTSTAMP", &p, &item);
  EXPECT_EQ(p.GetVersitItem(*item), "DTSTAMP:20240115T103000Z");
  // DTSTART, the two TRIGGERs and DTSTAMP; the empty DTEND has added nothing.
  EXPECT_EQ(p.Data.Items.size(), 4u);
}

TEST(VersitValues, MarkersAndSmallRoutines) {
  // The sign alone does not make an all-day date: -45306 is 15 January 2024 with the mark, while
  // -0.5 is less than a day and is not taken for one.
  EXPECT_TRUE(IsAllDayDate(-45306));
  EXPECT_FALSE(IsAllDayDate(-0.5));
  EXPECT_EQ(SetAllDayDate(45306, true), -45306);
  EXPECT_EQ(SetAllDayDate(-45306, false), 45306);
  // The sign is ignored and the limit of 3650 days still counts as a duration. This is the border
  // that turns the 4000 days of the test above into a date-time.
  EXPECT_TRUE(IsVersitDuration(-3650));
  EXPECT_FALSE(IsVersitDuration(3650.5));
  EXPECT_NEAR(MinutesToTime(90), 1.5 / 24, 1e-12);
  // Only minutes within one day are converted; a full day and negative counts both give 0.
  EXPECT_EQ(MinutesToTime(1440), 0);
  EXPECT_EQ(MinutesToTime(-1), 0);

  bool found = false;
  // The second argument is the last index to search, and case is ignored. An empty text counts as
  // a match for vsNone, whereas an unknown text gives 0 with found false, so callers need found to
  // tell the two apart.
  EXPECT_EQ(IndexOfText(VersitStatusTexts, vsDELEGATED, "needs-action", found), vsNEEDSACTION);
  EXPECT_TRUE(found);
  EXPECT_EQ(IndexOfText(VersitStatusTexts, vsDELEGATED, "", found), vsNone);
  EXPECT_TRUE(found);
  EXPECT_EQ(IndexOfText(VersitClassTexts, vcConfidential, "SECRET", found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(VersitEmailTypes[5], "World");
}

TEST(VersitValues, EscapingQuotingAndAddresses) {
  // The 8-bit form puts a backslash before semicolon, comma and backslash and writes a line break
  // as \n. The 7-bit form leaves commas alone and writes the break as =0A. There = and ? are
  // encoded only if something else in the text calls for quoted-printable: they become =3D and =3F
  // beside an accented letter but stay as they are in "plain = ?". Control bytes turn into spaces,
  // tabs stay.
  const struct {
    const char* Text;
    TVersitFormat Format;
    const char* Want;
  } escapes[] = {
      {"a;b,c\\d\n", vf8bit, "a\\;b\\,c\\\\d\\n"},
      {"cr\r\nlf\x01tab\t:", vf8bit, "cr\\nlf tab\t:"},
      {"nothing to escape: caf\xC3\xA9", vf8bit, "nothing to escape: caf\xC3\xA9"},
      {"only the last byte;", vf8bit, "only the last byte\\;"},
      {"a;b,c\\d\n", vf7bit, "a\\;b,c\\\\d=0A"},
      {"caf\xC3\xA9 = ?", vf7bit, "caf=C3=A9 =3D =3F"},
      {"plain = ?\x01", vf7bit, "plain = ? "},
      // A lone CR is dropped in either form, not left inside the line.
      {"tr\rue", vf7bit, "true"},
      {"tr\rue", vf8bit, "true"},
  };
  for (const auto& e : escapes) {
    EXPECT_EQ(EscapeVersitText(e.Text, e.Format), e.Want) << e.Text;
    std::string joined = "N:";
    // The appending form must give the same escapes and leave the text already in the string
    // untouched.
    AppendEscapedVersitText(joined, e.Text, e.Format);
    EXPECT_EQ(joined, std::string("N:") + e.Want) << e.Text;
  }

  // Not an exact inverse of escaping: a lone LF is written as \n and comes back as CR LF. An
  // escaped colon is accepted here although the escapes above leave colons bare.
  EXPECT_EQ(UnescapeVersitText("a\\nb\\Nc"), "a\r\nb\r\nc");
  EXPECT_EQ(UnescapeVersitText("a\\,b\\;c\\:d\\\\"), "a,b;c:d\\");
  EXPECT_EQ(UnescapeVersitText("end\\"), "end\\");
  EXPECT_EQ(UnescapeVersitText("none"), "none");

  // Quotes go around a value only where it needs them, here for the comma. Quotes inside the value
  // are dropped, since they would end the quoted text early; HOME then needs none, and a:b"c is
  // quoted for its colon.
  EXPECT_EQ(QuoteVersitParam("HOME,WORK"), "\"HOME,WORK\"");
  EXPECT_EQ(QuoteVersitParam("\"HOME\""), "HOME");
  EXPECT_EQ(QuoteVersitParam("a:b\"c"), "\"a:bc\"");
  // A reader trims a bare value: blanks at either end go inside quotes, as
  // a line break or NUL that leaves one there does.
  EXPECT_EQ(QuoteVersitParam("  Jane "), "\"  Jane \"");
  EXPECT_EQ(QuoteVersitParam("\x01Jane"), "\"\x01Jane\"");
  EXPECT_EQ(QuoteVersitParam("Jane\r\n"), "\"Jane \"");
  EXPECT_EQ(QuoteVersitParam("\"Jane\" "), "\"Jane \"");
  EXPECT_EQ(QuoteVersitParam("Jane Doe"), "Jane Doe");
  TVersitParser read;
  // Shows why the quoting of blanks matters: the space and the control byte at the ends survive
  // reading, and also survive being written and read a second time.
  ASSERT_TRUE(read.SetVersit("BEGIN:VCARD\r\nX-A;CN=\" \x01Jane \":v\r\nEND:VCARD\r\n"));
  ASSERT_EQ(read.Data.Items.size(), 1u);
  const std::string cn = TVersitParser::GetAttributeValue(read.Data.Items[0], "CN");
  EXPECT_EQ(cn, " \x01Jane ");
  TVersitParser again;
  ASSERT_TRUE(again.SetVersit(read.GetVersit()));
  ASSERT_EQ(again.Data.Items.size(), 1u);
  EXPECT_EQ(TVersitParser::GetAttributeValue(again.Data.Items[0], "CN"), cn);

  // The address is put in lower case whether or not it has the prefix, which is itself matched in
  // any case.
  EXPECT_EQ(RemoveMailtoPrefix("MAILTO:Joe.Doe"), "joe.doe");
  EXPECT_EQ(RemoveMailtoPrefix("Joe@x"), "joe@x");
}

TEST(VersitValues, StructuredNameByVersion) {
  TVersitParser card;
  TVersitItem n;
  n.Name = "N";
  card.Data.Version = "4.0";
  // In 4.0 a comma in the second field splits it into given and additional name, and the third
  // field is then the prefix. Without a comma the five fields keep their usual places, so c is the
  // additional name in the next call.
  TvCardName name = VersitToName("Doe;John,Paul;Dr.", n, card);
  EXPECT_EQ(name.FamilyName, "Doe");
  EXPECT_EQ(name.GivenName, "John");
  EXPECT_EQ(name.AddName, "Paul");
  EXPECT_EQ(name.PrefixName, "Dr.");
  EXPECT_EQ(name.SuffixName, "");
  name = VersitToName("a;b;c;d;e", n, card);
  EXPECT_EQ(name.AddName, "c");
  EXPECT_EQ(name.SuffixName, "e");

  card.Data.Version = "3.0";
  // The same text under 3.0: the comma is plain text, and Dr. in third place is the additional
  // name.
  name = VersitToName("Doe;John,Paul;Dr.", n, card);
  EXPECT_EQ(name.GivenName, "John,Paul");
  EXPECT_EQ(name.AddName, "Dr.");
  name = VersitToName("Smith\\;Jones;Ann", n, card);
  EXPECT_EQ(name.FamilyName, "Smith;Jones");
  EXPECT_EQ(name.GivenName, "Ann");

  // A field is decoded like its property: quoted-printable, then the charset.
  n.Encoding = veQuoted;
  // Both steps show in the result: =FC is first decoded to the single byte FC, which is then
  // turned from ISO-8859-1 into the two UTF-8 bytes C3 BC.
  n.Attributes.push_back(TVersitAttribute{"CHARSET", "ISO-8859-1", "", "", veNone});
  bool more = false;
  EXPECT_EQ(GetStructuredField("M=FCller;Hans", 0, n, &more), "M\xC3\xBCller");
  EXPECT_TRUE(more);
  EXPECT_EQ(GetStructuredField("M=FCller;Hans", 1, n, &more), "Hans");
  EXPECT_FALSE(more);
  // An index past the last field gives an empty text, not an error.
  EXPECT_EQ(GetStructuredField("a;b", 5, n), "");
}

// Splitting once gives each field as reading it alone does, whatever the
// encoding, escapes and field count; fields past the value's end are empty
// (also when the output held text before) and the count tells whether a
// separator follows a field.
TEST(VersitValues, StructuredFieldsSplitOnce) {
  // The values with eight separators and with eight letters hold more fields than the seven
  // outputs, so the count is also tested where it exceeds the room given.
  const char* raws[] = {"", ";", ";;;;;;;;", "a", "a;b;c;d;e;f;g;h", "x\\;y;\\\\;z", "end\\", "M=FCller;=41;",
                        "QUJD;;RA==", "\\n;a\\,b", "a;b;c\\"};
  for (TVersitEncoding encoding : {veNone, veQuoted, veBase64}) {
    TVersitItem item;
    item.Encoding = encoding;
    for (const char* raw : raws) {
      std::string out[7];
      std::string* const fields[] = {&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]};
      for (std::string& o : out) o = "stale";
      const size_t count = GetStructuredFields(raw, item, fields, std::size(fields));
      for (size_t i = 0; i < std::size(out); ++i) {
        bool more = false;
        // The single-field reader is the yardstick; there are no expected texts here, so a fault
        // shared by both readers would show only in the tests with fixed results.
        EXPECT_EQ(out[i], GetStructuredField(raw, static_cast<int32_t>(i), item, &more)) << raw << " " << i;
        // Checked only for fields that exist; for a count of 3, more must be true for fields 0 and
        // 1 and false for 2.
        if (i < count) EXPECT_EQ(more, i + 1 < count) << raw << " " << i;
      }
    }
  }
  TVersitItem item;
  std::string first;
  std::string* const one[] = {&first};
  // The count covers all the fields in the value, not just those stored, so a caller can see that
  // some were left out.
  EXPECT_EQ(GetStructuredFields("a;b;c", item, one, 1), 3u);
  EXPECT_EQ(first, "a");
}

// A backslash that ends a structured value escapes nothing: it stays in the
// last field as a literal byte, for both readers; an escaped backslash or
// separator before the end reads as before; so does one in a long value.
TEST(VersitValues, StructuredValueEndingInBackslash) {
  // Three backslashes after b read as an escaped one and a literal one, which makes two. The
  // literal holding \x1f is split in two because the c after it would otherwise be taken as a
  // further hex digit.
  struct {
    const char* Raw;
    std::vector<std::string> Fields;
  } const cases[] = {
      {"a;b;c\\", {"a", "b", "c\\"}},
      {"end\\", {"end\\"}},
      {"\\", {"\\"}},
      {";\\", {"", "\\"}},
      {"a;\\\\", {"a", "\\"}},
      {"a;b\\\\\\", {"a", "b\\\\"}},
      {"a\\;", {"a;"}},
      {"a\\;b\\", {"a;b\\"}},
      // Long fields with separators and escapes far into the value, and
      // control bytes inside a field.
      {"0123456789abcdefghij;0123456789abcdefghij\\;tail;x",
       {"0123456789abcdefghij", "0123456789abcdefghij;tail", "x"}},
      {"a\x01;b\x1f" "c\tdefghijklmnopqrstuvwxyz;\\", {"a\x01", "b\x1f" "c\tdefghijklmnopqrstuvwxyz", "\\"}},
  };
  TVersitItem item;
  for (const auto& c : cases) {
    // One more output than the longest case has fields, so each case also checks that an output
    // past the end is empty.
    std::string out[4];
    std::string* const fields[] = {&out[0], &out[1], &out[2], &out[3]};
    EXPECT_EQ(GetStructuredFields(c.Raw, item, fields, std::size(fields)), c.Fields.size()) << c.Raw;
    for (size_t i = 0; i < std::size(out); ++i) {
      const std::string want = i < c.Fields.size() ? c.Fields[i] : std::string();
      bool more = false;
      EXPECT_EQ(out[i], want) << c.Raw << " " << i;
      EXPECT_EQ(GetStructuredField(c.Raw, static_cast<int32_t>(i), item, &more), want) << c.Raw << " " << i;
      EXPECT_EQ(more, i + 1 < c.Fields.size()) << c.Raw << " " << i;
    }
  }
}

TEST(VersitValues, NameAndCategoriesWritten) {
  TVersitParser p;
  // All five fields are written even when the last ones are empty, which leaves the trailing
  // separators. A semicolon inside a name is escaped so that it does not start a new field.
  PVersitItem n = NameToVersit(TvCardName{"Smith;Jones", "Ann", "", "", ""}, p);
  ASSERT_TRUE(n);
  EXPECT_EQ(p.GetVersitItem(*n), "N:Smith\\;Jones;Ann;;;");
  // Unlike an empty category list, an empty name still adds its property, with just the four
  // separators as its value.
  EXPECT_TRUE(NameToVersit(TvCardName{}, p));
  EXPECT_EQ(p.Data.Items.back().Value, ";;;;");

  TVersitParser old;
  old.Data.Format = vf7bit;
  n = NameToVersit(TvCardName{"M\xC3\xBCller", "Hans", "", "", ""}, old);
  // Only the field contents are encoded; the semicolons between them stay bare so that a reader
  // can split before decoding.
  EXPECT_EQ(old.GetVersitItem(*n), "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Hans;;;");

  // Entries are split at commas and trimmed, and blank ones are dropped. The semicolon is part of
  // the second category, so it is escaped.
  PVersitItem c = CategoriesToVersit("a, ,b;c", p);
  ASSERT_TRUE(c);
  EXPECT_EQ(p.GetVersitItem(*c), "CATEGORIES:a,b\\;c");
  EXPECT_EQ(CategoriesToVersit("", p), nullptr);
  EXPECT_EQ(CategoriesToVersit(" , ", p), nullptr);
}

// A list that comes out empty takes back the property it was written into:
// the list and the text are as they were, and the next property is whole.
TEST(VersitValues, EmptyCategoriesLeaveNothingBehind) {
  for (const char* blanks : {" ", ",", " , ,, ", "\t,\t"}) {
    TVersitParser p;
    // A property that is already there shows whether taking back the empty list harms its
    // neighbour.
    p.AddItem("FN", "Ann", veNone);
    const std::string before = p.GetVersitItems();
    EXPECT_EQ(CategoriesToVersit(blanks, p), nullptr) << blanks;
    ASSERT_EQ(p.Data.Items.size(), 1u) << blanks;
    EXPECT_EQ(p.GetVersitItems(), before) << blanks;
    EXPECT_EQ(p.FindItem("CATEGORIES"), nullptr) << blanks;
    // Written into the same parser after the failed attempt, to catch leftovers that would only
    // show up in the next property.
    const PVersitItem next = CategoriesToVersit("x, y", p);
    ASSERT_TRUE(next);
    EXPECT_EQ(p.GetVersitItems(), before + "CATEGORIES:x,y\r\n") << blanks;
  }
  TvCard card;
  card.Categories = " ,, ";
  card.FN = "Ann";
  const std::string text = card.GetVersit(true);
  EXPECT_EQ(text.find("CATEGORIES"), std::string::npos) << text;
  // The search for the name would miss an entry left behind without one, so the items are checked
  // as well.
  for (const TVersitItem& item : card.Data.Items) EXPECT_FALSE(item.Name.empty()) << text;
}

// The card's dates go straight into their property: the same property as
// DateTimeToVersit adds, and none (nothing left behind) where it adds none.
TEST_F(VersitDates, DatePropertiesAsDateTimeToVersitAddsThem) {
  // Covers a time of day, the all-day mark, a leap day, the last day of year 9999, the day before
  // year 1, and values that are no date at all.
  const TDateTime values[] = {At(2024, 1, 15),      At(2024, 1, 15, 23, 59, 59), -At(1999, 12, 31),
                              At(1904, 2, 29),      At(9999, 12, 31),            At(1, 1, 1) - 1,
                              1e12,                 -1e12,                       0,
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
  for (const TDateTime v : values) {
    TVersitParser old, fast;
    old.AddItem("FN", "A", veNone);
    fast.AddItem("FN", "A", veNone);
    PVersitItem oldItem = nullptr;
    DateTimeToVersit(v, vkDate, tfUTC, nullptr, "BDAY", &old, &oldItem);
    const PVersitItem fastItem = AddVersitDate(fast, "BDAY", v);
    // Either both add a property or neither does. The item counts and the full text then show that
    // a refused date leaves nothing behind.
    EXPECT_EQ(fastItem == nullptr, oldItem == nullptr) << v;
    EXPECT_EQ(fast.Data.Items.size(), old.Data.Items.size()) << v;
    EXPECT_EQ(fast.GetVersitItems(), old.GetVersitItems()) << v;
  }
  TVersitParser p;
  // Without a property name nothing is added, even for a valid date.
  EXPECT_EQ(AddVersitDate(p, "", At(2024, 1, 15)), nullptr);
  EXPECT_TRUE(p.Data.Items.empty());
}

}  // namespace
}  // namespace gs
