// Result texts and parameter strings: the readers on hand-made texts
// (malformed ones included), texts built from SQLite queries read back by
// our readers and by Python's urllib, and the seams the records serve.
#include "groupware/records/GWResultText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "config/ConfigServices.h"
#include "db/DBTypes.h"
#include "groupware/records/GroupwareSMTPCalls.h"
#include "groupware/records/tests/ItemTableFixture.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// Values that the encoding must carry through a line unchanged.
const std::string kAwkwardValues[] = {
    "a&b",  "x=y", "100%", "1+1", "two words", "line\r\nbreak\n", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x85",
    "%41",  "+",   "",     " padded ", "%u00e9", "semi;colon/slash",
};

// The index ends at the first empty name, so "A&&B&" yields only "a". Names after a gap are
// dropped and do not move to a wrong position.
TEST(ResultHeaderTest, IndexesNamesInLowerCaseUpToTheFirstEmptyOne) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Names;
  } cases[] = {
      {"EVN_ID&EvnTitle&\r\nrow&\r\n", {"evn_id", "evntitle"}},
      {"A&&B&\r\n", {"a"}},
      {"  A & B  \r\n", {"a", "b"}},  // names trimmed, the last one needs no "&"
      {"&A&\r\n", {}},
      {"", {}},
      {"\r\n", {}},
      {"\xC3\x84nd&\r\n", {"\xC3\x84nd"}},  // only ASCII letters are lowered
  };
  for (const TCase& c : cases) {
    THeaderIndexList index;
    BuildHeaderIndex(c.Text, index);
    std::vector<std::string> names;
    for (size_t i = 0; i < index.size(); ++i) {
      names.push_back(index[i].Header);
      // Each entry's Index is its column position in the row, which is what ties a name to its
      // field.
      EXPECT_EQ(index[i].Index, static_cast<int32_t>(i));
    }
    EXPECT_EQ(names, c.Names) << c.Text;
  }

  std::string text = "EVN_ID&EvnTitle&\r\nabc&Team%20meeting&\r\n";
  THeaderIndexList index;
  // With false as the last argument the header line is cut from the text, which then begins with
  // the first row and can be handed to GetResultField directly.
  ASSERT_TRUE(ParseResultHeader(text, index, false));
  EXPECT_EQ(text, "abc&Team%20meeting&\r\n");
  for (const char* name : {"EvnTitle", "EVNTITLE", "evntitle"}) {
    EXPECT_EQ(HeaderColumnIndex(name, index), 1) << name;
    EXPECT_EQ(GetResultField(text, name, index), "Team meeting") << name;
  }
  // Names match as a whole. A name that is only the beginning of a column gives -1, and reading
  // such a field gives an empty value.
  EXPECT_EQ(HeaderColumnIndex("EvnTitl", index), -1);
  EXPECT_EQ(GetResultField(text, "Missing", index), "");

  std::string kept = "A&B&\r\n1&2&\r\n";
  EXPECT_TRUE(ParseResultHeader(kept, index, true));
  EXPECT_EQ(kept, "A&B&\r\n1&2&\r\n");
  std::string headless = "&\r\n1&\r\n";
  // No usable name makes the result false, yet the header line is cut all the same. A caller must
  // not expect its text to be unchanged after a failure.
  EXPECT_FALSE(ParseResultHeader(headless, index, false));
  EXPECT_EQ(headless, "1&\r\n");
}

TEST(ResultHeaderTest, RemovingTheHeaderEndsWhatRemainsWithALineBreak) {
  struct TCase {
    const char* Text;
    // When set, the flag adds CR LF to a remainder that does not end in a line break: "1&" becomes
    // "1&\r\n". An empty remainder gets none, and "\n\n" leaves a bare LF that already counts as
    // an ending.
    bool Flag;
    const char* Expected;
  } cases[] = {
      {"A&\r\n1&", true, "1&\r\n"}, {"A&\r\n1&", false, "1&"}, {"A&\r\n1&\r\n", true, "1&\r\n"},
      {"A&", true, ""},             {"A&\r\n", true, ""},      {"\n\n", true, "\n"},
  };
  for (const TCase& c : cases) {
    std::string text = c.Text;
    RemoveHeaderLine(text, c.Flag);
    EXPECT_EQ(text, c.Expected) << c.Text;
  }
}

TEST(ResultFieldTest, MalformedRowsAndSequencesReadWithoutFailing) {
  std::string header = "A&B&C&\r\n";
  THeaderIndexList index;
  ParseResultHeader(header, index, true);
  struct TCase {
    // Fields missing from a short row read as empty, and fields beyond the header do not shift the
    // others. An escape needs all its digits: "%4", "%zz" and "%u00" stay as they are written.
    // Blanks around a raw field are trimmed.
    const char* Row;
    const char* Column;
    const char* Expected;
  } cases[] = {
      {"1&2&3&\r\n", "C", "3"},  {"1&2", "C", ""},          {"1", "B", ""},          {"", "A", ""},
      {"%&%4&%zz&", "A", "%"},   {"%&%4&%zz&", "B", "%4"},  {"%&%4&%zz&", "C", "%zz"}, {"%u00&x&y&", "A", "%u00"},
      {"a+b&&&", "A", "a b"},    {"&&&&&&", "B", ""},       {" 1 & 2 &", "B", "2"},
      {"1&2&3&4&5&", "C", "3"},  {"%C3%A9&", "A", "\xC3\xA9"},
  };
  for (const TCase& c : cases) EXPECT_EQ(GetResultField(c.Row, c.Column, index), c.Expected) << c.Row;
  // Kept out of the table because its expected values are C strings, which would end at the zero
  // byte and compare as empty.
  EXPECT_EQ(GetResultField("%00&", "A", index), std::string(1, '\0'));
}

// A long row: fields of every kind (empty, padded, escapes cut short or at
// the row's end, "%" before non-hex) at every position, so "&"s fall at
// every offset of the row; the last field has no "&" and the header runs
// past the row.
TEST(ResultFieldTest, EveryFieldOfALongRow) {
  const struct {
    const char* Encoded;
    const char* Decoded;
  } kinds[] = {
      {"", ""},         {"x", "x"},           {" padded\t", "padded"}, {"%41", "A"},
      {"%4", "%4"},     {"%", "%"},           {"%zz", "%zz"},           {"a+b", "a b"},
      {"%u0041", "A"},  {"%C3%A9", "\xC3\xA9"}, {"0123456789abcdefghij", "0123456789abcdefghij"},
  };
  // The header has 40 names. Fields 0 to 34 are taken from the table, field 35 is the cut escape
  // added below, and columns 36 to 39 have nothing in the row.
  constexpr int kColumns = 40, kFields = 35;
  std::string header;
  for (int i = 0; i < kColumns; ++i) header += "C" + std::to_string(i) + "&";
  THeaderIndexList index;
  BuildHeaderIndex(header, index);
  ASSERT_EQ(index.size(), static_cast<size_t>(kColumns));
  // Each pass moves the eleven kinds on by one place, so every kind stands at every position once
  // and the lengths before a field change as well.
  for (size_t shift = 0; shift < std::size(kinds); ++shift) {
    std::string row;
    for (int i = 0; i < kFields; ++i) {
      // The separator goes in front of each field but the first, so the row does not end in "&"
      // before the last piece is added.
      if (i > 0) row += "&";
      row += kinds[(i + shift) % std::size(kinds)].Encoded;
    }
    row += "&%2\r\n";  // the last field ends in a cut escape, not in "&"
    for (int i = 0; i < kColumns; ++i) {
      // For i = 35 the wanted value is "%2", without the line break that follows it in the row.
      // Higher columns read as empty.
      const std::string want = i < kFields ? kinds[(i + shift) % std::size(kinds)].Decoded : i == kFields ? "%2" : "";
      EXPECT_EQ(GetResultField(row, "c" + std::to_string(i), index), want) << row << " column " << i;
    }
  }
}

// Reading into one string gives what reading each value anew gives, over
// a string that held a longer value, a short one or the row itself, and for
// fields longer than a stack buffer.
TEST(ResultFieldTest, ReadingIntoOneStringGivesTheSameValues) {
  THeaderIndexList index;
  BuildHeaderIndex("A&B&C&\r\n", index);
  std::string longField;
  // Each round adds five characters that decode to three, "xA ", so 1000 characters of row text
  // become 600.
  for (int i = 0; i < 200; ++i) longField += "x%41+";
  const std::string rows[] = {"1&Team%20meeting%20with%20a%20long%20title&x&\r\n", "&&&", " %zz & + &%u00e9",
                              "a&" + longField + "&" + longField.substr(0, 300) + "&"};
  // The first read goes into a string longer than the values to come, so characters left over from
  // the old content would show.
  std::string value(500, 'q');
  for (const std::string& row : rows)
    for (const char* column : {"A", "b", "C", "D"}) {
      // "b" is looked up in another case, and "D" is not in the header, so the string must also be
      // emptied when there is no such column.
      GetResultField(row, column, index, value);
      EXPECT_EQ(value, GetResultField(row, column, index)) << row << " " << column;
    }
  std::string own = "abc&d%20e+f&";
  // The row and the result are the same string, so the field has to be read completely before the
  // result is overwritten.
  GetResultField(own, "B", index, own);
  EXPECT_EQ(own, "d e f");
  own = "x&" + longField + "&";
  // The view points into the string that receives the value, two characters past its start. The
  // reader may not change or reallocate that string while it still needs the view.
  GetResultField(std::string_view(own).substr(2), "A", index, own);
  EXPECT_EQ(own, GetResultField(longField, "A", index));
  // 200 rounds of three characters. The final blank survives because trimming works on the raw
  // text, where it is still a "+".
  EXPECT_EQ(own.size(), 600u);
}

TEST(ResultFieldTest, ReplacingFieldsByNameAndByPosition) {
  std::string header = "A&B&C&\r\n";
  THeaderIndexList index;
  ParseResultHeader(header, index, true);
  std::string row = "1&2&3&4&\r\n";
  // The value is encoded on the way in, so its "&" becomes %26 and cannot split the field. The row
  // is rebuilt from the three header columns, which also drops its line break.
  EXPECT_TRUE(SetResultField(row, "b", "x&y", index));
  EXPECT_EQ(row, "1&x%26y&3&");  // fields beyond the header dropped
  row = "1&";
  // The result tells whether the column was found. The row is rebuilt in both cases, so false does
  // not mean that it was left alone.
  EXPECT_FALSE(SetResultField(row, "D", "v", index));
  EXPECT_EQ(row, "1&&&");  // missing fields become empty

  struct TCase {
    const char* Row;
    // Positions count from 0. A position past the end adds one field after the last, so 3 and 9
    // give the same row, and the field goes in front of a line break. A text without any "&" gets
    // the value put before it, with no separator.
    int32_t Position;
    const char* Expected;
  } cases[] = {
      {"a&b&c&", 0, "v%20w&b&c&"},   {"a&b&c&", 1, "a&v%20w&c&"},   {"a&b&c&", 2, "a&b&v%20w&"},
      {"a&b&c&", 3, "a&b&c&v%20w&"}, {"a&b&c&", 9, "a&b&c&v%20w&"}, {"a&b&\r\n", 7, "a&b&v%20w&\r\n"},
      {"abc", 0, "v%20wabc"},        {"abc", 2, "v%20wabc"},        {"", 0, "v%20w"},
  };
  for (const TCase& c : cases) {
    std::string r = c.Row;
    SetResultFieldAt(r, c.Position, "v w");
    EXPECT_EQ(r, c.Expected) << c.Row << " @" << c.Position;
  }
}

TEST(ResultTextTest, NoRowsAndFirstRowAsParameters) {
  // A text has no rows when it is empty or ends with its first line feed. "A&B&" has no line feed
  // at all and therefore does not count as lacking rows.
  for (const char* text : {"", "A&B&\r\n", "\n"}) EXPECT_TRUE(ResultHasNoRows(text)) << text;
  for (const char* text : {"A&B&", "A&B&\r\n1&2&\r\n", "\nx"}) EXPECT_FALSE(ResultHasNoRows(text)) << text;

  // Names come out in lower case, while values are copied with their encoding: "a%26b%20c" stays
  // as it is, so its "&" cannot end the pair early.
  EXPECT_EQ(ResultRowToParams("EVN_ID&EvnTitle&\r\nabc&a%26b%20c&\r\nxyz&second&\r\n"),
            "evn_id=abc&evntitle=a%26b%20c&");
  EXPECT_EQ(ResultRowToParams("EVN_ID&EvnTitle&\r\n"), "");
  EXPECT_EQ(ResultRowToParams(""), "");
  // A short first row does not borrow from the next one.
  EXPECT_EQ(ResultRowToParams("A&B&\r\n1\r\n2&3&\r\n"), "a=1&b=&");
}

class ParamStringTest : public ::testing::Test, public test::ItemTableFixture {
protected:
  // No connection text is given, because the types are read from the table definitions and not
  // from a database.
  void SetUp() override { UseItemTables(""); }
};

// Letter case does not matter for a known column. Everything else is ftUnknown, which makes
// ParseParamString drop the pair unless its type lookup is turned off.
TEST_F(ParamStringTest, ColumnTypesComeFromTheTableDefinitionsOnly) {
  struct TCase {
    const char* Column;
    TDBFieldType Type;
  } cases[] = {
      {"EvnTitle", ftString},  {"evntitle", ftString}, {"EvnCount", ftNumber},  {"ITM_ID", ftString},
      {"DatWhen", ftDateTime}, {"DatDay", ftDateTime}, {"Colour", ftUnknown},   {"", ftUnknown},
      // Text of the definitions that is no plain column name never passes.
      {"EvnTitle VARCHAR(255),\n  Color", ftUnknown}, {"gw_items (\n  ITM_ID", ftUnknown}, {"Color;", ftUnknown},
      {"Color--", ftUnknown}, {"1Color", ftUnknown},
      // Words of the definitions that name no column.
      {"gw_items", ftUnknown}, {"NOT", ftUnknown}, {"primary", ftUnknown}, {"CREATE", ftUnknown},
  };
  for (const TCase& c : cases) EXPECT_EQ(ColumnFieldType(c.Column), c.Type) << c.Column;
}

TEST_F(ParamStringTest, PairsAreDecodedFilteredAndTyped) {
  TDBParamList list;
  ParseParamString("EvnTitle=a%26b&GRP_ID=5&junk&Color=", list, true, false, false);
  // GRP_ID is dropped because names with "_" were not asked for, and "junk" because it has no "=".
  // "Color=" stays as a pair with an empty value.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Field, "EvnTitle");
  EXPECT_EQ(list[0].Value, "a&b");
  EXPECT_EQ(list[0].FieldType, ftString);
  EXPECT_EQ(list[1].Field, "Color");
  EXPECT_EQ(list[1].Value, "");

  // Appended without clearing; names with "_" accepted when asked.
  ParseParamString("GRP_ID=5&Unknown=1", list, false, true, false);
  // The two pairs of the first call are still there and GRP_ID comes after them. "Unknown" names
  // no column and is dropped even now.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Field, "GRP_ID");
  bool found = false;
  // The flag is needed to tell a parameter that is absent from one that is empty, since both
  // return an empty string.
  EXPECT_EQ(FindParamValue(list, "grp_id", &found), "5");
  EXPECT_TRUE(found);
  EXPECT_EQ(FindParamValue(list, "Unknown", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(FindParamValue(list, "EVNTITLE"), "a&b");

  // Without the type lookup every name passes, as text.
  ParseParamString("Unknown=1&x y=2", list, true, false, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].FieldType, ftString);
  EXPECT_EQ(list[1].Field, "x y");

  // Negative numbers are written as read; other number texts stay.
  ParseParamString("EvnCount=-0012abc&EvnCount=7x&EvnCount=-&EvnCount=%2D5", list, true, false, false);
  ASSERT_EQ(list.size(), 4u);
  // A leading minus followed by digits is read as a number up to the first other character, so
  // "-0012abc" becomes "-12".
  EXPECT_EQ(list[0].Value, "-12");
  EXPECT_EQ(list[1].Value, "7x");
  // With no digit after the minus there is no number to read, and the text is kept.
  EXPECT_EQ(list[2].Value, "-");
  // "%2D5" is decoded to "-5" before the number is read, so an encoded sign works like a plain
  // one.
  EXPECT_EQ(list[3].Value, "-5");
  EXPECT_EQ(list[0].FieldType, ftNumber);
}

TEST_F(ParamStringTest, MalformedParameterStrings) {
  struct TCase {
    // A std::string and not a C string, because one case holds a zero byte. Its length of 20 is
    // given by hand: 9 for "EvnTitle=", 3 for the value, 1 for "&" and 7 for "Color=c".
    std::string Params;
    std::vector<std::pair<std::string, std::string>> Pairs;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"=", {}},
      {"=x&", {}},
      {"EvnTitle", {}},
      {"EvnTitle=a=b&", {{"EvnTitle", "a"}}},  // a raw "=" cuts the value
      {"EvnTitle==b", {{"EvnTitle", ""}}},
      {"EvnTitle=%", {{"EvnTitle", "%"}}},
      {"EvnTitle=%zz%4", {{"EvnTitle", "%zz%4"}}},
      {" EvnTitle = spaced &", {{"EvnTitle", "spaced"}}},
      {"EvnTitle=%20kept%20", {{"EvnTitle", " kept "}}},
      {"Evn%54itle=x", {}},  // names are not decoded
      {"EvnTitle=1&EvnTitle=2", {{"EvnTitle", "1"}, {"EvnTitle", "2"}}},
      {std::string(300, 'A') + "=x", {}},
      {"EvnTitle=" + std::string(100000, 'v'), {{"EvnTitle", std::string(100000, 'v')}}},
      {std::string("EvnTitle=a\0b&Color=c", 20), {{"EvnTitle", std::string("a\0b", 3)}, {"Color", "c"}}},
  };
  for (const TCase& c : cases) {
    TDBParamList list;
    ParseParamString(c.Params, list, true, false, false);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Collected in list order, with nothing merged: a name given twice yields two pairs.
    for (const TDBParam& p : list) pairs.emplace_back(p.Field, p.Value);
    EXPECT_EQ(pairs, c.Pairs) << c.Params.substr(0, 40);
  }
  // A long name is cut where it is kept.
  TDBParamList list;
  ParseParamString(std::string(300, 'A') + "=x", list, true, false, true);
  // The same name was dropped above as an unknown column. With the lookup off it passes, shortened
  // from 300 to 255 characters.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Field.size(), 255u);
}

TEST_F(ParamStringTest, EncodedPairsRoundTrip) {
  std::string params;
  // All pairs carry the same name, so only their order ties a value read back to the one written.
  for (const std::string& value : kAwkwardValues) AppendEncodedParam(params, "EvnTitle", value);
  // Blanks have to leave as %20. The reader trims raw blanks around a value but keeps encoded
  // ones, so " padded " would otherwise come back shorter.
  EXPECT_EQ(params.find_first_of(" +\r\n"), std::string::npos);
  TDBParamList list;
  ParseParamString(params, list, true, false, false);
  ASSERT_EQ(list.size(), std::size(kAwkwardValues));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Value, kAwkwardValues[i]);
}

// ---- texts built from queries ------------------------------------------------------------------

class QueryTextTest : public ::testing::Test, public test::ItemTableFixture {
protected:
  void SetUp() override {
    UseItemTables(tmp / "gw.db;;;;7;3");
    ASSERT_TRUE(ExecGWSQL(test::kItemTableDDL, nullptr, "")) << GetGWLastDBError();
  }
  // Leaves Color out of the insert, so that column is NULL in every row. Both texts are quoted
  // because the titles may hold any character.
  void Insert(const std::string& id, const std::string& title, int count = 0) {
    ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_items (ITM_ID, EvnTitle, EvnCount) VALUES (" + QuoteSQLString(id) + ", " +
                              QuoteSQLString(title) + ", " + std::to_string(count) + ")",
                          nullptr, ""))
        << GetGWLastDBError();
  }
};

TEST_F(QueryTextTest, AwkwardValuesRoundTripThroughTheText) {
  // Counting from 100 gives all ids the same length, so ordering them as text keeps the order of
  // insertion. "two words" is the fifth value and so gets id104, which is used below.
  for (size_t i = 0; i < std::size(kAwkwardValues); ++i) Insert("id" + std::to_string(100 + i), kAwkwardValues[i]);
  std::string text = GWQueryToText("SELECT ITM_ID, EvnTitle, Color FROM gw_items ORDER BY ITM_ID");
  THeaderIndexList index;
  ASSERT_TRUE(ParseResultHeader(text, index, false));
  ASSERT_EQ(index.size(), 3u);
  TAnsiStringArray rows;
  SplitToArray(text, '\n', rows, true);
  // The count would be too high if a line break inside a value had gone into the text unencoded,
  // or if the split left an empty piece after the last line.
  ASSERT_EQ(rows.size(), std::size(kAwkwardValues));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].find_first_of(" +\r=", 0), std::string::npos) << rows[i];
    EXPECT_EQ(GetResultField(rows[i], "evntitle", index), kAwkwardValues[i]);
    EXPECT_EQ(GetResultField(rows[i], "Color", index), "");  // NULL reads as empty
  }
  // The documented line: lines end in CR LF, the last one included.
  EXPECT_EQ(GWQueryToText("SELECT ITM_ID, EvnTitle FROM gw_items WHERE ITM_ID = 'id104'"),
            "ITM_ID&EvnTitle&\r\nid104&two%20words&\r\n");
  // A query without rows still returns its header line, which sets it apart from a failed query
  // with its empty text.
  EXPECT_EQ(GWQueryToText("SELECT ITM_ID FROM gw_items WHERE ITM_ID = 'none'"), "ITM_ID&\r\n");
}

TEST_F(QueryTextTest, SkippingRepeatsDropsOnlyTheLineEqualToTheOneBefore) {
  int n = 0;
  // The ids run from id1 to id5, so sorting by id returns the titles in this order.
  for (const char* title : {"x", "x", "y", "x", "x"}) Insert("id" + std::to_string(++n), title);
  const std::string sql = "SELECT EvnTitle FROM gw_items ORDER BY ITM_ID";
  // The fourth row is "x" again but follows "y", so it stays. Only neighbours are compared, so
  // equal lines further apart are both kept.
  EXPECT_EQ(GWQueryToText(sql, nullptr, true), "EvnTitle&\r\nx&\r\ny&\r\nx&\r\n");
  EXPECT_EQ(GWQueryToText(sql, nullptr, false), "EvnTitle&\r\nx&\r\nx&\r\ny&\r\nx&\r\nx&\r\n");

  // A repeat is neither stored nor handed out.
  TCDBQuery* q = TCDBQuery::OpenQuery(sql, nullptr, true);
  ASSERT_NE(q, nullptr);
  TAnsiStringList list;
  // Returns the number of columns, which AddGWRecordLine takes as its third argument.
  ASSERT_EQ(AddGWFieldNamesLine(*q, list), 1);
  std::string line = "untouched";
  ASSERT_TRUE(q->MoveToNext(true, false));
  EXPECT_TRUE(AddGWRecordLine(*q, &list, 1, true, &line));
  EXPECT_EQ(line, "x&");
  ASSERT_TRUE(q->MoveToNext(true, false));
  line = "untouched";
  // The row repeats the one before. The call still returns true, so success alone does not mean
  // that the line was filled in.
  EXPECT_TRUE(AddGWRecordLine(*q, &list, 1, true, &line));
  EXPECT_EQ(line, "untouched");
  // The header line and one row.
  EXPECT_EQ(list.Count(), 2);
  // No columns: nothing is built.
  EXPECT_TRUE(AddGWRecordLine(*q, &list, 0, false, &line));
  EXPECT_EQ(list.Count(), 2);
  // OpenQuery returns a plain pointer, so the query has to be released by hand once the last row
  // has been used.
  q->Release();
}

TEST_F(QueryTextTest, TheContextsListAndLineCallback) {
  Insert("a1", "first", 1);
  Insert("a2", "second", 2);
  TAnsiStringList lines;
  // A line already in the list comes out in front of the header, since the text is made from the
  // whole list.
  lines.Add("kept&");
  GWOutputContext context;
  context.List = &lines;
  int calls = 0;
  // The callback gets each row's line after encoding and before it is stored, so what it changes
  // ends up both in the list and in the text.
  context.LineCallback = [&](GWOutputContext& c, TCDBQuery& query, std::string& line) {
    EXPECT_EQ(&c, &context);
    ++calls;
    // Rewrites the title from the row's own id column.
    SetResultFieldAt(line, 1, "n=" + query.GetString(0));
  };
  // SetResultFieldAt encodes what the callback passes in, which is why "n=a1" appears as n%3Da1.
  const std::string text = GWQueryToText("SELECT ITM_ID, EvnTitle FROM gw_items ORDER BY ITM_ID", nullptr, false,
                                         &context);
  EXPECT_EQ(text, "kept&\r\nITM_ID&EvnTitle&\r\na1&n%3Da1&\r\na2&n%3Da2&\r\n");
  // Once for each row. The header line does not go through the callback.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lines.Count(), 4);  // the caller's list holds the lines too

  // A failed query leaves what the list held (and nothing without a list).
  EXPECT_EQ(GWQueryToText("SELECT nothing FROM missing", nullptr, false, &context),
            "kept&\r\nITM_ID&EvnTitle&\r\na1&n%3Da1&\r\na2&n%3Da2&\r\n");
  EXPECT_EQ(GWQueryToText("SELECT nothing FROM missing"), "");
}

class TitleMarker : public TItemPreprocessor {
public:
  using TItemPreprocessor::TItemPreprocessor;
  // Gets the value before it is encoded, so the added brackets appear in the text as %3C and %3E.
  void ProcessItem(std::string& Entry) override { Entry = "<" + Entry + ">"; }
};

TEST_F(QueryTextTest, APreprocessorRewritesItsColumnOnly) {
  Insert("b1", "one");
  Insert("b2", "two");
  TitleMarker marker("EVNTITLE");
  // The name is lowered when the object is made, which lets it match the lower-case names of a
  // header index.
  EXPECT_EQ(marker.ItemName, "evntitle");
  // Minus one means that the column has not been found. The query fills in the position once it
  // knows its columns.
  EXPECT_EQ(marker.ItemIndex, -1);
  EXPECT_EQ(GWQueryToText("SELECT ITM_ID, EvnTitle FROM gw_items ORDER BY ITM_ID", nullptr, false, nullptr, &marker),
            "ITM_ID&EvnTitle&\r\nb1&%3Cone%3E&\r\nb2&%3Ctwo%3E&\r\n");
  EXPECT_EQ(marker.ItemIndex, 1);

  // The base class leaves values alone; a column not in the header is never touched.
  TItemPreprocessor plain("EvnTitle");
  // Color is not among the selected columns, so its position stays at -1 and ProcessItem has no
  // value to work on.
  TitleMarker absent("Color");
  const std::string sql = "SELECT EvnTitle, ITM_ID FROM gw_items ORDER BY ITM_ID";
  EXPECT_EQ(GWQueryToText(sql, nullptr, false, nullptr, &plain), "EvnTitle&ITM_ID&\r\none&b1&\r\ntwo&b2&\r\n");
  // The position follows the select list. EvnTitle comes first in this query and second in the one
  // before.
  EXPECT_EQ(plain.ItemIndex, 0);
  EXPECT_EQ(GWQueryToText(sql, nullptr, false, nullptr, &absent), "EvnTitle&ITM_ID&\r\none&b1&\r\ntwo&b2&\r\n");
  EXPECT_EQ(absent.ItemIndex, -1);
}

// Python's urllib decodes every field of a text we build to the bytes stored.
constexpr const char* kPythonDecoder = R"(
import sys, urllib.parse
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\r\n')
for line in data[:-2].split(b'\r\n'):
    assert line.endswith(b'&')
    print(','.join(urllib.parse.unquote_to_bytes(f).hex() for f in line[:-1].split(b'&')))
)";

TEST_F(QueryTextTest, PythonsURLDecodingReadsTheSameBytes) {
  GS_REQUIRE_TOOL("python3");
  std::string everyAscii;
  // Runs from 1 to 127, so every ASCII character but the zero byte has to survive, "&", "%" and
  // the line breaks among them.
  for (int c = 1; c < 128; ++c) everyAscii += static_cast<char>(c);
  std::vector<std::string> titles(std::begin(kAwkwardValues), std::end(kAwkwardValues));
  titles.push_back(everyAscii);
  titles.push_back("\xE6\x97\xA5\xE6\x9C\xAC \xD0\x96 \xC2\xA0");
  // Both sides are compared in hex, so line breaks or non-ASCII bytes in a title cannot disturb
  // the lines of the output. The header passes through the same decoder, so the column names come
  // first.
  std::string expected = StrToHex("ITM_ID", false) + "," + StrToHex("EvnTitle", false) + "\n";
  for (size_t i = 0; i < titles.size(); ++i) {
    // Ids of equal length again, so that the rows come back in the order in which the expected
    // lines are built.
    const std::string id = "p" + std::to_string(100 + i);
    Insert(id, titles[i]);
    expected += StrToHex(id, false) + "," + StrToHex(titles[i], false) + "\n";
  }
  const std::string file = tmp / "result.txt";
  Write(file, GWQueryToText("SELECT ITM_ID, EvnTitle FROM gw_items ORDER BY ITM_ID"));
  std::string out;
  ASSERT_EQ(RunProgram({"python3", "-c", kPythonDecoder, file}, &out, 60000), 0) << out;
  EXPECT_EQ(out, expected);
}

// ---- what the records serve to the subsystems below --------------------------------------------

TEST(ResultTextSeamsTest, TheSMTPEngineAndThePropertyQueryReadThroughTheRecords) {
  ISMTPGroupware& groupware = SMTPGroupware();
  // Makes sure that the records' own implementation is installed, so the checks after it do not
  // pass on some other one.
  ASSERT_NE(dynamic_cast<TGroupwareSMTPCalls*>(&groupware), nullptr);
  std::string params;
  groupware.AppendEncodedParam(params, "EvnTitle", "a&b c");
  EXPECT_EQ(params, "EvnTitle=a%26b%20c&");
  std::string text = "EVN_ID&EvnTitle&\r\n1&a%26b&\r\n";
  THeaderIndexList index;
  ASSERT_TRUE(groupware.ParseResultHeader(text, index, false));
  EXPECT_EQ(groupware.GetResultField(text, "EVNTITLE", index), "a&b");
  // The value has its top bit set and does not fit a positive int32_t, hence the casts to the
  // signed type for the call and back for the comparison. Of the input 0x80000041 only the lowest
  // bit is cleared.
  EXPECT_EQ(static_cast<uint32_t>(groupware.RightsValueForLevel(static_cast<int32_t>(0x80000041u))), 0x80000040u);

  const std::string settings = "GrpDailyEvents&GrpRemindersDisabled&\r\n1&a%20b&\r\n0&c&\r\n";
  // Reads the first row only: the second one holds "c" in this column. The value comes back
  // decoded and the name matches in any case.
  EXPECT_EQ(ConfigGroupware().FirstRowField(settings, "grpremindersdisabled"), "a b");
  EXPECT_EQ(ConfigGroupware().FirstRowField(settings, "GrpDailyEvents"), "1");
  EXPECT_EQ(ConfigGroupware().FirstRowField(settings, "Missing"), "");
  // A header without rows gives an empty value, just like an unknown column or an empty text, so a
  // caller cannot tell the three apart.
  EXPECT_EQ(ConfigGroupware().FirstRowField("GrpDailyEvents&\r\n", "GrpDailyEvents"), "");
  EXPECT_EQ(ConfigGroupware().FirstRowField("", "GrpDailyEvents"), "");
}

}  // namespace
}  // namespace gs
