// The versit reader: line rules, parameters, decoding, nested blocks, the
// lookups, the list edits, and malformed or hostile text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/MD5.h"
#include "testsupport/TestSupport.h"
#include "versit/VersitTypes.h"

namespace gs {
namespace {

// Joins the lines with CR LF and ends the last one with it too, so a result can be set directly
// before END or another block.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

struct TExpectedParam {
  std::string Name, Value;
};
// One property as the reader should give it. Value is decoded; Plain is the raw text after folded
// lines are joined but before decoding, and is compared only in cases that ask for it.
struct TExpectedItem {
  std::string Name, Value;
  std::vector<TExpectedParam> Params = {};
  std::string Plain = {};
};
struct TParseCase {
  const char* Label;
  std::string Text;
  bool SetPlain;
  std::vector<TExpectedItem> Items;
};

// Each case wraps its lines in BEGIN:VCARD ... END:VCARD.
class ParseCases : public ::testing::TestWithParam<TParseCase> {};

TEST_P(ParseCases, GivesTheItems) {
  const TParseCase& c = GetParam();
  TVersitParser p;
  // The second argument false leaves nested blocks out of the items; the third asks for the raw
  // text in Plain.
  ASSERT_TRUE(p.SetVersit("BEGIN:VCARD\r\n" + c.Text + "END:VCARD\r\n", false, c.SetPlain));
  // The sizes are asserted, not just expected, because the loops below index both lists with one
  // counter.
  ASSERT_EQ(p.Data.Items.size(), c.Items.size());
  for (size_t i = 0; i < c.Items.size(); ++i) {
    const TVersitItem& got = p.Data.Items[i];
    const TExpectedItem& want = c.Items[i];
    EXPECT_EQ(got.Name, want.Name) << i;
    EXPECT_EQ(got.Value, want.Value) << i;
    if (c.SetPlain) {
      EXPECT_EQ(got.Plain, want.Plain) << i;
    }
    // Parameters are compared in order and in full. An ENCODING that took effect is not among
    // them, while CHARSET stays listed after its conversion.
    ASSERT_EQ(got.Attributes.size(), want.Params.size()) << i;
    for (size_t k = 0; k < want.Params.size(); ++k) {
      EXPECT_EQ(got.Attributes[k].Name, want.Params[k].Name) << i << "/" << k;
      EXPECT_EQ(got.Attributes[k].Value, want.Params[k].Value) << i << "/" << k;
    }
  }
}

// A fold drops the line break and one blank, so "abc" and "  def" join as "abc def".
// Quoted-printable lines join before decoding: "=C3=" and "=A9=" become one two-byte letter, not
// two broken ones. In the Base64 case the blank left by the fold stays in Plain but does not
// disturb the data: AAEC gives 0, 1, 2 and /w== gives 255. An escaped \n becomes CR LF, and a
// backslash at the very end stays.
INSTANTIATE_TEST_SUITE_P(
    Versit, ParseCases,
    ::testing::Values(
        TParseCase{"unfolding drops one space", Lines({"NOTE:abc", " def", "NOTE:abc", "  def"}), false,
                   {{"NOTE", "abcdef"}, {"NOTE", "abc def"}}},
        TParseCase{"tab folding", Lines({"NOTE:abc", "\tdef"}), false, {{"NOTE", "abcdef"}}},
        // The reader takes values as views of the text until a fold joins
        // them: line ends of either kind, joins over several lines (the
        // joined text grows past its first buffer), parameters before a
        // fold (a fold at the very end of the text: MalformedTexts).
        TParseCase{"LF and CR LF line ends mixed", std::string("NOTE:abc\n def\nFN:B\r\nTEL:1\n"), true,
                   {{"NOTE", "abcdef", {}, "abcdef"}, {"FN", "B", {}, "B"}, {"TEL", "1", {}, "1"}}},
        TParseCase{"a value folded over several lines",
                   Lines({"NOTE:0123456789abcdef", " 0123456789abcdef", " 0123456789abcdef", " \\n", "FN:B"}), true,
                   {{"NOTE", "0123456789abcdef0123456789abcdef0123456789abcdef\r\n", {},
                     "0123456789abcdef0123456789abcdef0123456789abcdef\\n"},
                    {"FN", "B", {}, "B"}}},
        TParseCase{"parameters before a fold", Lines({"TEL;TYPE=WORK:+49 30 ", " 123"}), true,
                   {{"TEL", "+49 30 123", {{"TYPE", "WORK"}}, "+49 30 123"}}},
        TParseCase{"a blank before the fold is kept, one at the end of a value is not",
                   Lines({"NOTE:abc ", " def", "NOTE:end  "}), false, {{"NOTE", "abc def"}, {"NOTE", "end"}}},
        TParseCase{"unfolded description lines join",
                   Lines({"DESCRIPTION:first", "second line", "LOCATION:x"}), false,
                   {{"DESCRIPTION", "firstsecond line"}, {"LOCATION", "x"}}},
        TParseCase{"the description heuristic applies to DESCRIPTION only", Lines({"SUMMARY:first", "second line"}),
                   false, {{"SUMMARY", "first"}, {"SECOND LINE", ""}}},
        TParseCase{"quoted-printable soft break",
                   Lines({"NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=", "c"}), true,
                   {{"NOTE", "a=bc", {}, "a=3Dbc"}}},
        TParseCase{"soft breaks over several lines",
                   Lines({"NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=C3=", "=A9=", "x", "FN:A"}), false,
                   {{"NOTE", "\xC3\xA9x", {{"CHARSET", "UTF-8"}}}, {"FN", "A"}}},
        TParseCase{"a bare QUOTED-PRINTABLE word selects nothing", Lines({"NOTE;QUOTED-PRINTABLE:a=3Db"}), false,
                   {{"NOTE", "a=3Db", {{"QUOTED-PRINTABLE", ""}}}}},
        TParseCase{"quoted parameter value keeps its separator", Lines({"TEL;TYPE=\"work;voice\":1"}), false,
                   {{"TEL", "1", {{"TYPE", "work;voice"}}}}},
        TParseCase{"repeated parameters are all kept", Lines({"TEL;TYPE=HOME;type=WORK:1"}), false,
                   {{"TEL", "1", {{"TYPE", "HOME"}, {"TYPE", "WORK"}}}}},
        TParseCase{"escaped and quoted separators, blanks and empty parameters",
                   Lines({"X-A;X-P=a\\;b;;  type = home ;X-Q=\"c:d\":v"}), false,
                   {{"X-A", "v", {{"X-P", "a\\;b"}, {"TYPE", "home"}, {"X-Q", "c:d"}}}}},
        TParseCase{"a value keeps every = after its name's", Lines({"X-A;X-P=a=b:v"}), false,
                   {{"X-A", "v", {{"X-P", "a=b"}}}}},
        TParseCase{"a quoted URL with a query keeps it",
                   Lines({"ATTENDEE;DIR=\"ldap://h/cn=Ann,o=X?mail\";CN=Ann:mailto:a@x"}), false,
                   {{"ATTENDEE", "mailto:a@x", {{"DIR", "ldap://h/cn=Ann,o=X?mail"}, {"CN", "Ann"}}}}},
        TParseCase{"CHARSET converts to UTF-8", Lines({"ADR;CHARSET=ISO-8859-1:Caf\xE9"}), false,
                   {{"ADR", "Caf\xC3\xA9", {{"CHARSET", "ISO-8859-1"}}}}},
        TParseCase{"a name without colon", Lines({"NICKNAME", "FN:A"}), false, {{"NICKNAME", ""}, {"FN", "A"}}},
        TParseCase{"escapes", Lines({"NOTE:a\\nb\\,c\\;d\\\\e\\:f\\"}), false, {{"NOTE", "a\r\nb,c;d\\e:f\\"}}},
        TParseCase{"colon before semicolon means no parameters", Lines({"NOTE:a;b=c"}), false,
                   {{"NOTE", "a;b=c"}}},
        TParseCase{"parameters without a value colon", Lines({"NOTE;A=1;rest"}), false,
                   {{"NOTE", "A=1;rest", {{"A", "1"}}}}},
        TParseCase{"Base64 over folded lines", Lines({"PHOTO;ENCODING=b;TYPE=JPEG:AAEC", "  /w=="}), true,
                   {{"PHOTO", test::Bytes({0, 1, 2, 0xFF}), {{"TYPE", "JPEG"}}, "AAEC /w=="}}},
        TParseCase{"group prefix kept, name upper-cased", Lines({"item1.email;type=INTERNET:a@b"}), false,
                   {{"ITEM1.EMAIL", "a@b", {{"TYPE", "INTERNET"}}}}},
        TParseCase{"header lines are not items",
                   Lines({"VERSION:3.0", "PRODID:-//x//", "METHOD:PUBLISH", "FN:A"}), false, {{"FN", "A"}}},
        // Names compare as upper-cased: only a..z change, and a name a
        // byte longer or shorter than a header word is a property.
        TParseCase{"names upper-cased, header words in any case",
                   Lines({"version:3.0", "ProdId;x=1:-//x//", "mEtHoD:PUBLISH", "x-Ã©z9_a:1", "versions:2",
                          "VERSIO:3", "prodidx:4", "fn  :A"}),
                   false,
                   {{"X-Ã©Z9_A", "1"}, {"VERSIONS", "2"}, {"VERSIO", "3"}, {"PRODIDX", "4"}, {"FN", "A"}}}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names and wants them
      // unique, so two labels may not differ merely in punctuation.
      std::string n = info.param.Label;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(VersitParser, OldVersionSwitchesToSevenBit) {
  TVersitParser p;
  p.Data.DefaultFormatVersion = "3.0";
  EXPECT_TRUE(p.SetVersit(Lines({"BEGIN:VCARD", "VERSION:2.1", "FN:A", "END:VCARD"})));
  EXPECT_EQ(p.Data.ObjectType, "VCARD");
  EXPECT_EQ(p.Data.Version, "2.1");
  EXPECT_EQ(p.Data.Format, vf7bit);
  ASSERT_EQ(p.Data.Items.size(), 1u);
  // A later 4.0 text never switches back.
  EXPECT_TRUE(p.SetVersit(Lines({"BEGIN:VCARD", "VERSION:4.0", "END:VCARD"})));
  // The parser object keeps its format between texts, whereas its items are replaced. Whoever
  // reuses one parser for several texts has to reckon with that.
  EXPECT_EQ(p.Data.Format, vf7bit);
  EXPECT_TRUE(p.Data.Items.empty());
}

// BEGIN and END in any case open and close the object and nested blocks,
// also with parameters; a longer or shorter name is a property.
TEST(VersitParser, BeginAndEndInAnyCase) {
  TVersitParser cal;
  // The second argument true keeps nested blocks as items. FN:after stands behind the closing line
  // and must not be read.
  ASSERT_TRUE(cal.SetVersit(Lines({"begin:VCALENDAR", "version:2.0", "Begin:VEVENT", "BEGINS:1", "eNd;X=1:VEVENT",
                                   "BEGIN:VTODO", "ENDS:2", "end:VTODO", "END2:3", "end:VCALENDAR", "FN:after"}),
                            true));
  EXPECT_EQ(cal.Data.ObjectType, "VCALENDAR");
  EXPECT_EQ(cal.Data.Version, "2.0");
  ASSERT_EQ(cal.Data.Items.size(), 3u);
  EXPECT_EQ(cal.Data.Items[0].Name, "VEVENT");
  // A block's value is its source text, with the BEGIN and END lines and their original case. That
  // makes it a complete object that can be parsed again.
  EXPECT_EQ(cal.Data.Items[0].Value, Lines({"Begin:VEVENT", "BEGINS:1", "eNd;X=1:VEVENT"}));
  EXPECT_EQ(cal.Data.Items[1].Value, Lines({"BEGIN:VTODO", "ENDS:2", "end:VTODO"}));
  EXPECT_EQ(cal.Data.Items[2].Name, "END2");
}

TEST(VersitParser, NestedBlocksEmbeddedAndAgent) {
  const std::string ev1 = Lines({"BEGIN:VEVENT", "SUMMARY:one", "BEGIN:VALARM", "ACTION:DISPLAY", "END:VALARM",
                                 "END:VEVENT"});
  // The first line ends in a soft break, so the END:VEVENT after it belongs to the description. A
  // search for END lines alone would close the event there and leave the second END to close the
  // calendar, losing X-AFTER.
  const std::string ev2 = Lines({"BEGIN:VEVENT", "DESCRIPTION;ENCODING=QUOTED-PRINTABLE:a=", "END:VEVENT",
                                 "END:VEVENT"});
  TVersitParser cal;
  ASSERT_TRUE(cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + ev1 + ev2 + "X-AFTER:1\r\nEND:VCALENDAR",
                            true));
  ASSERT_EQ(cal.Data.Items.size(), 3u);
  EXPECT_EQ(cal.Data.Items[0].Name, "VEVENT");
  EXPECT_EQ(cal.Data.Items[0].Value, ev1);
  // The soft line break swallows the first END line, as a parse of the event does.
  EXPECT_EQ(cal.Data.Items[1].Value, ev2);
  EXPECT_EQ(cal.Data.Items[2].Name, "X-AFTER");

  TVersitParser plain;
  // Without the flag the whole event is skipped: neither its own lines nor those of the alarm
  // inside it show up as items of the calendar.
  ASSERT_TRUE(plain.SetVersit("BEGIN:VCALENDAR\r\n" + ev1 + "END:VCALENDAR"));
  EXPECT_TRUE(plain.Data.Items.empty());

  const std::string agent = Lines({"BEGIN:VCARD", "FN:Agent", "END:VCARD"});
  TVersitParser card;
  // An AGENT with an empty value takes the card that follows as its value, here without the flag
  // for nested blocks. FN:Main after it belongs to the outer card again.
  ASSERT_TRUE(card.SetVersit("BEGIN:VCARD\r\nAGENT:\r\n" + agent + "FN:Main\r\nEND:VCARD"));
  ASSERT_EQ(card.Data.Items.size(), 2u);
  EXPECT_EQ(card.Data.Items[0].Name, "AGENT");
  EXPECT_EQ(card.Data.Items[0].Value, agent);
  EXPECT_EQ(card.Data.Items[1].Value, "Main");
}

TEST(VersitParser, FindItemWalksHashesAndMD5Maps) {
  TVersitParser p;
  ASSERT_TRUE(p.SetVersit(Lines({"BEGIN:VCARD", "FN:first", "item1.EMAIL:a@x", "EMAIL:b@x", "FN:second",
                                 "END:VCARD"})));
  // With a repeated name this lookup gives the last item, unlike the walk below, which starts at
  // the first.
  EXPECT_EQ(p.GetItemValue("FN"), "second");
  EXPECT_EQ(p.GetItemValue("fn"), "second");  // the hash ignores case

  // The index is read and written: the search starts there and leaves it one past the hit. The
  // items are FN, ITEM1.EMAIL, EMAIL and FN, so the hits at 0 and 3 give 1 and 4. A miss leaves it
  // at 4, and the caller stops on the null result.
  int32_t from = 0;
  PVersitItem item = p.FindItem("FN", &from);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Value, "first");
  EXPECT_EQ(from, 1);
  item = p.FindItem("FN", &from);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Value, "second");
  EXPECT_EQ(from, 4);
  EXPECT_EQ(p.FindItem("FN", &from), nullptr);
  EXPECT_EQ(from, 4);

  // The last argument asks for the name exactly as given, so ITEM1.EMAIL is passed over. Without
  // it a group prefix is ignored, as the next lookup shows.
  EXPECT_EQ(p.FindItem("EMAIL", nullptr, "", true)->Value, "b@x");
  // The MD5 of the value picks one item among several of the same name; a hash that no value has
  // gives null.
  item = p.FindItem("EMAIL", nullptr, MD5String("a@x", true));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "ITEM1.EMAIL");
  EXPECT_EQ(p.FindItem("EMAIL", nullptr, MD5String("c@x", true)), nullptr);
  EXPECT_EQ(p.FindItem("TEL"), nullptr);

  std::vector<PVersitItem> list;
  p.FindItems("email", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Value, "a@x");

  // A value changed in place is found by its new MD5 once the hashes are dropped.
  item->Value = "c@x";  // the ITEM1.EMAIL found above
  // The lookups work from hashes built earlier, and a change made through the pointer does not
  // reach them. Code that edits a value in place has to make this call before it searches again.
  p.InvalidatePropertyHash();
  EXPECT_TRUE(p.FindItem("EMAIL", nullptr, MD5String("c@x", true)));
  EXPECT_EQ(TVersitParser::ItemKeyName("A.B.C"), "B");
}

TEST(VersitParser, ListEdits) {
  TVersitParser p;
  // An empty value adds no item and returns null, so callers that go on to add parameters must
  // check the result.
  EXPECT_EQ(p.AddItem("NOTE", "", veNone), nullptr);
  EXPECT_TRUE(p.Data.Items.empty());
  ASSERT_TRUE(p.AddItem("CATEGORIES", "a", veNone));
  // This lookup is here on purpose: it builds the hashes, so the check after AppendItem proves
  // that the old ones were dropped.
  EXPECT_EQ(p.GetItemValue("CATEGORIES"), "a");
  p.AppendItem("CATEGORIES", "b", ",");
  p.AppendItem("NOTE", "n", ",");
  EXPECT_EQ(p.GetItemValue("CATEGORIES"), "a,b");  // hashes dropped by the change
  EXPECT_EQ(p.GetItemValue("NOTE"), "n");

  TVersitItem& item = p.Data.Items[0];
  p.AddAttribute(item, "TYPE", "HOME");
  // With the append flag the value joins the existing TYPE, giving HOME,WORK. The PREF call has
  // the flag too but finds nothing to join and creates the parameter, and an empty name adds none,
  // so two remain.
  p.AddAttribute(item, "TYPE", "WORK", veNone, true, ",");
  p.AddAttribute(item, "PREF", "1", veNone, true);
  p.AddAttribute(item, "", "ignored");
  ASSERT_EQ(item.Attributes.size(), 2u);
  EXPECT_EQ(item.Attributes[0].Value, "HOME,WORK");
  EXPECT_EQ(TVersitParser::GetAttributeValue(item, "PREF"), "1");
  // A bare word such as TEL;HOME is stored as a name without a value, and the name then serves as
  // the type.
  EXPECT_EQ(TVersitParser::AttributeTypeText(TVersitAttribute{"HOME", "", "", "", veNone}), "HOME");

  // Two items exist, so 2 is the first index past the end; it and -1 are refused without a change.
  EXPECT_FALSE(p.RemoveItem(2));
  EXPECT_FALSE(p.RemoveItem(-1));
  EXPECT_TRUE(p.RemoveItem(0));
  EXPECT_EQ(p.GetItemValue("CATEGORIES"), "");
  // The overload that takes the item does not shorten the list. It blanks the entry, so the
  // positions of other items hold, but code that walks the list meets an item with an empty name.
  p.RemoveItem(p.Data.Items[0]);
  EXPECT_EQ(p.Data.Items.size(), 1u);
  EXPECT_TRUE(p.Data.Items[0].Name.empty());
}

// A parser made after others were dropped starts from their buffers: none of
// their parameters, raw values or values may show in its items.
TEST(VersitParser, LaterParsersStartClean) {
  // Both are too long for the space inside a std::string, so they need buffers of their own. The
  // second is shorter, so that a leftover tail of the first would show.
  const std::string long1(60, 'a'), long2(40, 'b');
  // Repeated so that later rounds start from what the parsers of the round before left behind.
  for (int round = 0; round < 3; ++round) {
    {
      // The inner block ends this parser's life before the next one is made, which is what frees
      // its buffers for reuse.
      TVersitParser first;
      // The second item is short: its texts live inside their strings.
      ASSERT_TRUE(first.SetVersit("BEGIN:VCARD\r\nTEL;TYPE=WORK;X-A=" + long1 + ":" + long1 + "\r\nX-S;X-C=c:s\r\n" +
                                  "NOTE;LANGUAGE=de:" + long1 + "\r\nEMAIL;TYPE=HOME:" + long1 + "\r\nEND:VCARD\r\n",
                                  false, true));
      ASSERT_EQ(first.Data.Items.size(), 4u);
      EXPECT_EQ(first.Data.Items[1].Plain, "s");
      EXPECT_EQ(first.Data.Items[0].Plain, long1);
    }
    TVersitParser read;
    ASSERT_TRUE(read.SetVersit("BEGIN:VCARD\r\nTEL:" + long2 + "\r\nNOTE;X-B=1:n\r\nEND:VCARD\r\n"));
    ASSERT_EQ(read.Data.Items.size(), 2u);
    EXPECT_EQ(read.Data.Items[0].Value, long2);
    EXPECT_TRUE(read.Data.Items[0].Attributes.empty());
    EXPECT_TRUE(read.Data.Items[0].Plain.empty());
    ASSERT_EQ(read.Data.Items[1].Attributes.size(), 1u);
    EXPECT_EQ(read.Data.Items[1].Attributes[0].Name, "X-B");
    EXPECT_EQ(read.Data.Items[1].Value, "n");
    EXPECT_TRUE(read.Data.Items[1].Plain.empty());

    // The same demand on an item made by AddItem, which does not go through the reader.
    TVersitParser built;
    const PVersitItem item = built.AddItem("FN", "x", veNone);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Value, "x");
    EXPECT_TRUE(item->Attributes.empty());
    EXPECT_TRUE(item->Plain.empty());
    EXPECT_EQ(built.GetVersitItems(), "FN:x\r\n");
  }
}

// Items and parameters are built in place, in room that dropped ones left
// with their bytes: each new one is empty, without encoding.
TEST(VersitParser, ItemsBuiltInPlaceStartEmpty) {
  const std::string text(40, 'x');
  std::vector<TVersitItem> list;
  // Room for four is reserved and no pass adds more, so the list never moves. After clear() the
  // new entries are built on the very bytes of the old ones.
  list.reserve(4);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      TVersitItem& old = AppendVersitEntry(list);
      old.Name = "PHOTO";
      old.Value = old.Plain = text;
      // The encodings run through three values from veQuoted on, so that a leftover one would show
      // up against veNone.
      old.Encoding = static_cast<TVersitEncoding>(veQuoted + i % 3);
      old.Attributes.push_back(TVersitAttribute{"TYPE", "JPEG", "", "", vePlain});
    }
    list.clear();
    for (int i = 0; i < 4; ++i) {
      const TVersitItem& fresh = AppendVersitEntry(list);
      EXPECT_TRUE(fresh.Name.empty() && fresh.Value.empty() && fresh.Plain.empty()) << round << "/" << i;
      EXPECT_TRUE(fresh.Attributes.empty()) << round << "/" << i;
      EXPECT_EQ(fresh.Encoding, veNone) << round << "/" << i;
    }
    list.clear();
  }
  TVersitAttributeList params;
  // The same trial for parameters, whose four strings and encoding all have to start fresh.
  params.reserve(4);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) params.push_back(TVersitAttribute{text, text, text, text, vePlain});
    params.clear();
    for (int i = 0; i < 4; ++i) {
      const TVersitAttribute& fresh = AppendVersitEntry(params);
      EXPECT_TRUE(fresh.Name.empty() && fresh.Value.empty() && fresh.PropName.empty() && fresh.PropMD5.empty())
          << round << "/" << i;
      EXPECT_EQ(fresh.Encoding, veNone) << round << "/" << i;
    }
    params.clear();
  }
  const TVersitAttribute named("TYPE", "HOME");
  EXPECT_TRUE(named.PropName.empty() && named.PropMD5.empty());
  EXPECT_EQ(named.Encoding, veNone);
  // Declared without braces, so nothing zeroes it first: the encoding has to come from the type's
  // own initialisation.
  const TVersitItem made;
  EXPECT_EQ(made.Encoding, veNone);
  EXPECT_EQ(EmptyVersitEntry<TVersitItem>().Encoding, veNone);
}

// Malformed and hostile texts: no crash, no hang, a bounded result.
TEST(VersitParser, MalformedTexts) {
  struct TCase {
    const char* Label;
    std::string Text;
    bool Result;
    size_t Items;
  };
  // Result tells whether a BEGIN line was found, not whether the text was sound: a missing END
  // still gives true, and properties without BEGIN are kept although the result is false. In the
  // row of separators each of the four lines between BEGIN and END counts as one item. The nested
  // block without END is dropped together with its B:1 line.
  const TCase cases[] = {
      {"empty", "", false, 0},
      {"no BEGIN keeps the properties", "FN:A\r\nNOTE:b", false, 2},
      {"missing END", "BEGIN:VCARD\r\nFN:A", true, 1},
      {"nested block without END", "BEGIN:VCARD\r\nFN:A\r\nBEGIN:X\r\nB:1", true, 1},
      {"separators only", "BEGIN:VCARD\r\n:\r\n;\r\n;;;:\r\n\"\r\nEND:VCARD", true, 4},
      {"unterminated quote", "BEGIN:VCARD\r\nTEL;TYPE=\"a:b\r\nEND:VCARD", true, 1},
      {"soft break at the end", "BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=", true, 1},
      {"folded last line without END", "BEGIN:VCARD\r\nNOTE:abc\r\n def", true, 1},
      {"lone CRs and NULs", std::string("BEGIN:VCARD\r\nFN:\0A\rB\r\r\nEND:VCARD", 31), true, 1},
      {"bad Base64 and charset", "BEGIN:VCARD\r\nPHOTO;ENCODING=B;CHARSET=nope:@@@\r\nEND:VCARD", true, 1},
  };
  for (const TCase& c : cases) {
    TVersitParser p;
    EXPECT_EQ(p.SetVersit(c.Text), c.Result) << c.Label;
    EXPECT_EQ(p.Data.Items.size(), c.Items) << c.Label;
  }

  // A text without a final line break handed to ParseVersit directly is still
  // read to its end.
  TVersitParser p;
  // Position is kept in the cursor and not in the parser, so each text handed to ParseVersit gets
  // a new one.
  TVersitCursor cursor;
  EXPECT_TRUE(p.ParseVersit("BEGIN:VCARD\r\nFN:A\r\nNOTE:last", cursor, false, false));
  ASSERT_EQ(p.Data.Items.size(), 2u);
  EXPECT_EQ(p.Data.Items[1].Value, "last");
  // So is a fold on that last line, with LF line ends.
  TVersitCursor folded;
  EXPECT_TRUE(p.ParseVersit("BEGIN:VCARD\nNOTE:ab\n c\n d", folded, false, true));
  ASSERT_EQ(p.Data.Items.size(), 1u);
  EXPECT_EQ(p.Data.Items[0].Value, "abcd");
  EXPECT_EQ(p.Data.Items[0].Plain, "abcd");
  // A folded line that ends the text is taken once, also by the soft-break
  // joining of a quoted-printable value.
  ASSERT_TRUE(p.SetVersit("BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=3D=\r\n b=", false, true));
  ASSERT_EQ(p.Data.Items.size(), 1u);
  // Joining the fold gives a=3D=b=. Of this =3D decodes to an equals sign, and the other two
  // equals signs, which begin no code, leave nothing behind: a=b.
  EXPECT_EQ(p.Data.Items[0].Plain, "a=3D=b=");
  EXPECT_EQ(p.Data.Items[0].Value, "a=b");
}

// A value holding "=" is written bare or quoted as its other bytes ask, and
// read back whole either way.
TEST(VersitParser, ParameterValuesWithEqualsSurviveATrip) {
  TVersitParser p;
  const PVersitItem item = p.AddItem("X-A", "v", veNone);
  p.AddAttribute(*item, "X-P", "a=b");
  // The semicolon would end the parameter and the colon would start the property's value, so this
  // one can only survive in quotes. X-P holds neither.
  p.AddAttribute(*item, "ALTREP", "http://h/?q=1;r=2");
  TVersitParser again;
  ASSERT_TRUE(again.SetVersit(p.GetVersit()));
  ASSERT_EQ(again.Data.Items.size(), 1u);
  EXPECT_EQ(TVersitParser::GetAttributeValue(again.Data.Items[0], "X-P"), "a=b");
  EXPECT_EQ(TVersitParser::GetAttributeValue(again.Data.Items[0], "ALTREP"), "http://h/?q=1;r=2");
}

TEST(VersitParser, LimitsBoundHostileTexts) {
  // Nesting past MaxDepth drops that block; the rest of the object is read.
  std::string deep = "BEGIN:VCARD\r\nAGENT:\r\n";
  // Forty cards inside each other, all as the value of AGENT, which is more than the default depth
  // allows.
  for (int i = 0; i < 40; ++i) deep += "BEGIN:VCARD\r\n";
  for (int i = 0; i < 40; ++i) deep += "END:VCARD\r\n";
  deep += "FN:outer\r\nEND:VCARD\r\n";
  TVersitParser p;
  ASSERT_TRUE(p.SetVersit(deep));
  ASSERT_EQ(p.Data.Items.size(), 2u);
  // AGENT itself stays as an item with an empty value, and the reader finds its way back to the
  // outer card, whose FN is still read.
  EXPECT_EQ(p.Data.Items[0].Value, "");
  EXPECT_EQ(p.Data.Items[1].Value, "outer");
  p.Limits.MaxDepth = 64;
  ASSERT_TRUE(p.SetVersit(deep));
  // With a limit of 64 the forty levels fit. A level is 13 bytes of BEGIN line and 11 of END line
  // with their line ends, so the value is 40 times 24, or 960 bytes.
  EXPECT_EQ(p.Data.Items[0].Value.size(), 40u * 24u);

  std::string many = "BEGIN:VCARD\r\n";
  for (int i = 0; i < 50; ++i) many += "TEL;A;B;C;D:" + std::to_string(i) + "\r\n";
  many += "NOTE:" + std::string(100, 'x') + "\r\n " + std::string(100, 'y') + "\r\nEND:VCARD\r\n";
  TVersitParser q;
  // The limits cut and do not reject: SetVersit still returns true, so a caller cannot tell from
  // the result that something was left out. The tenth item is the TEL numbered 9, and of its four
  // parameter words two are kept.
  q.Limits.MaxItems = 10;
  q.Limits.MaxAttributes = 2;
  q.Limits.MaxValueLength = 150;
  ASSERT_TRUE(q.SetVersit(many));
  ASSERT_EQ(q.Data.Items.size(), 10u);
  EXPECT_EQ(q.Data.Items[9].Value, "9");
  EXPECT_EQ(q.Data.Items[0].Attributes.size(), 2u);
  // NOTE comes after fifty TEL lines, so the item limit must be raised before its length can be
  // tested. The folded value has 200 characters and is cut at 150: all 100 x and the first 50 y.
  q.Limits.MaxItems = 100;
  ASSERT_TRUE(q.SetVersit(many));
  EXPECT_EQ(q.GetItemValue("NOTE"), std::string(100, 'x') + std::string(50, 'y'));

  // The BEGIN line counts as well, which leaves two of the three lines for items.
  q.Limits.MaxLines = 3;
  EXPECT_TRUE(q.SetVersit(many));
  EXPECT_EQ(q.Data.Items.size(), 2u);
}

}  // namespace
}  // namespace gs
