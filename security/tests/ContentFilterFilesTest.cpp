// The rule files: every field written and read back, the writing rules byte
// for byte, the reading rules, the system file with the user file, the safe
// save, and files the XML reader refuses. Written files are checked by two
// outside readers: xmllint and python3's lxml.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/ProcessSpawn.h"
#include "security/ContentFilterUnit.h"
#include "security/tests/ContentFilterTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "testsupport/XmllintCheck.h"

namespace gs {
namespace {

// Reads a rule set from text in memory, without a file. The last argument of
// ParseContentFiltersXML is False, so the list is replaced, not appended to. Text that isn't
// well-formed fails the test but doesn't stop it, and the filters read so far still come back. The
// result is handed out only when the caller passes a pointer.
TContentFilters ParseText(const std::string& xml, bool* result = nullptr) {
  TXMLObject document;
  EXPECT_TRUE(document.ParseXML(xml));
  TContentFilters filters;
  const bool read = ParseContentFiltersXML(document, filters, false);
  if (result) *result = read;
  return filters;
}

// A round trip in both directions: the filters must compare equal after reading, and writing what
// was read must give the bytes already on disk. The second check also catches a difference in form
// that the comparison of filters wouldn't show.
TEST(ContentFilterFiles, EveryFieldSurvivesSavingAndReading) {
  test::TempDir dir;
  const TContentFilters filters = test::FullRuleSet();
  ASSERT_TRUE(SaveContentFiltersFile(dir / "rules.xml", filters));
  TContentFilters read;
  EXPECT_TRUE(LoadContentFiltersFile(dir / "rules.xml", read, false));
  // The loop below indexes both lists by the same i, so a differing size has to end the test here.
  ASSERT_EQ(read.size(), filters.size());
  for (size_t i = 0; i < filters.size(); ++i) EXPECT_TRUE(read[i] == filters[i]) << "filter " << i;
  // Written again, the same bytes.
  EXPECT_EQ(ContentFiltersXML(read), LoadFileToString(dir / "rules.xml", false, true, false));
}

// The writing rules on one small filter: the declaration, CR LF, two blanks
// a level, numbers left out at 0 but for the five always written, "STOP" as
// the negation of NextFilter, an empty block as an empty-element tag.
TEST(ContentFilterFiles, WritesTheFormatByteForByte) {
  TContentFilterItem item;
  item.Active = true;
  // The title holds the characters that need escaping in XML: "<", "&" and the double quote each
  // come out as an entity.
  item.Title = "a<b & \"c\"";
  TContentFilterCondition c;
  c.Expression = sreMessageSize;
  c.MessageSize = 1000;
  c.OperatorAnd = true;
  item.Conditions.push_back(c);
  // NextFilter True is the value that gives STOP 0 in the expected text.
  item.Action.NextFilter = true;
  // An action with no settings of its own: the tag's presence alone says it is on, hence the bare
  // COPYMESSAGE element at the end of the filter.
  item.Action.CopyMessage = true;
  item.Action.Score = 0;
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<CONTENTFILTER>\r\n"
      "  <FILTER>\r\n"
      "    <ACTIVE>1</ACTIVE>\r\n"
      "    <TITLE>a&lt;b &amp; &quot;c&quot;</TITLE>\r\n"
      "    <READONLY>0</READONLY>\r\n"
      "    <CONDITION>\r\n"
      "      <AND>1</AND>\r\n"
      "      <LOGICALNOT>0</LOGICALNOT>\r\n"
      "      <EXPRESSION>2</EXPRESSION>\r\n"
      "      <MESSAGESIZESMALLER>0</MESSAGESIZESMALLER>\r\n"
      "      <MESSAGESIZE>1000</MESSAGESIZE>\r\n"
      "    </CONDITION>\r\n"
      "    <ACCEPT>0</ACCEPT>\r\n"
      "    <REJECT>0</REJECT>\r\n"
      "    <DELETE>0</DELETE>\r\n"
      "    <ENCRYPT>0</ENCRYPT>\r\n"
      "    <PRIORITY>0</PRIORITY>\r\n"
      "    <FLAGS>0</FLAGS>\r\n"
      "    <SCORE>0</SCORE>\r\n"
      "    <MARKSPAM>0</MARKSPAM>\r\n"
      "    <STOP>0</STOP>\r\n"
      "    <EXECUTE>0</EXECUTE>\r\n"
      "    <TARPITSENDER>0</TARPITSENDER>\r\n"
      "    <FIXRFC822>0</FIXRFC822>\r\n"
      "    <SMTPRESPONSE>0</SMTPRESPONSE>\r\n"
      "    <STRIPALL>0</STRIPALL>\r\n"
      "    <SKIPARCHIVE>0</SKIPARCHIVE>\r\n"
      "    <MOVETOARCHIVE>0</MOVETOARCHIVE>\r\n"
      "    <COPYTOARCHIVE>0</COPYTOARCHIVE>\r\n"
      "    <COPYMESSAGE/>\r\n"
      "  </FILTER>\r\n"
      "</CONTENTFILTER>\r\n";
  EXPECT_EQ(ContentFiltersXML({item}), expected);
  // With no filters the root itself becomes an empty-element tag, and the declaration and the
  // closing CR LF stay.
  EXPECT_EQ(ContentFiltersXML({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CONTENTFILTER/>\r\n");
}

TEST(ContentFilterFiles, ReadingRules) {
  bool read = false;
  const TContentFilters filters = ParseText(
      "<CONTENTFILTER>"
      // Any tag is a filter; "STOP" yes; "MARKGENUINE" accepts; "VALUE" stands in
      // for an empty "VAL"; an empty "GWPARAMS" takes the default; the first of
      // two elements counts.
      "<RULE><TITLE>first</TITLE><TITLE>second</TITLE><STOP>yes</STOP><MARKGENUINE>TRUE</MARKGENUINE>"
      "<HEADER><VAL></VAL><VALUE>X-A: 1</VALUE></HEADER><PARCELLINK><GWPARAMS/></PARCELLINK>"
      "<condition><CONTAIN>lower</CONTAIN></condition>"
      "<CONDITION><CONTAIN>upper</CONTAIN><HEADERTYPE>300</HEADERTYPE><BRACKETSLEFT>65537</BRACKETSLEFT>"
      "<MESSAGESIZE>12abc</MESSAGESIZE><CASE>x</CASE><AND>2</AND><EXPRESSION>99</EXPRESSION></CONDITION></RULE>"
      // Missing "STOP": go on; namespaced children match by their local name;
      // "ID" reads as 32-bit unsigned.
      "<FILTER xmlns:r=\"urn:r\"><r:TITLE>spaced</r:TITLE><r:SCORE>-5</r:SCORE><ID>4294967295</ID>"
      "<MOVETOFOLDER>Junk</MOVETOFOLDER><MOVECOPYTOFOLDER></MOVECOPYTOFOLDER></FILTER>"
      // Nothing in it: a filter with no conditions.
      "<FILTER/>"
      "</CONTENTFILTER>",
      &read);
  EXPECT_TRUE(read);
  // The three filters are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(filters.size(), 3u);

  const TContentFilterItem& a = filters[0];
  EXPECT_EQ(a.Title, "first");
  EXPECT_FALSE(a.Action.NextFilter);
  EXPECT_TRUE(a.Action.Accept);
  // The HEADER element switches the action on, though it holds no flag of its own; PARCELLINK
  // below works the same way.
  EXPECT_TRUE(a.Action.EditHeader);
  EXPECT_EQ(a.Action.EditHeaders, "X-A: 1");
  EXPECT_TRUE(a.Action.ParcelLink.Active);
  EXPECT_EQ(a.Action.ParcelLink.GWParams, "EvnNote=ParcelLink");
  ASSERT_EQ(a.Conditions.size(), 1u) << "a lower-case \"condition\" is no condition";
  const TContentFilterCondition& c = a.Conditions[0];
  EXPECT_EQ(c.Contain, "upper");
  // Only the low byte is kept: 300 - 256 = 44.
  EXPECT_EQ(c.HeaderType, static_cast<THeaderType>(300 & 0xFF));
  // Cut to 16 bits: 65537 - 65536 = 1.
  EXPECT_EQ(c.BracketsLeft, 1);
  // The leading digits count and the rest is dropped, so "12abc" gives 12.
  EXPECT_EQ(c.MessageSize, 12);
  // "x" has no leading digits and reads as 0; it came in through the CASE element.
  EXPECT_EQ(c.StringAttrib, 0);
  // The flag was written as 2: a number other than 1 can mean True as well.
  EXPECT_TRUE(c.OperatorAnd);
  EXPECT_EQ(c.Expression, static_cast<TContentExpression>(99)) << "kept though outside the range";

  const TContentFilterItem& b = filters[1];
  EXPECT_TRUE(b.Action.NextFilter);
  EXPECT_EQ(b.Title, "spaced");
  EXPECT_EQ(b.Action.Score, -5);
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value; a signed 32-bit read couldn't hold
  // it.
  EXPECT_EQ(b.ContentID, 4294967295u);
  EXPECT_TRUE(b.Action.Folder);
  EXPECT_EQ(b.Action.FolderText, "Junk");
  // MOVECOPYTOFOLDER is present but empty, and an empty folder name leaves the action off.
  EXPECT_FALSE(b.Action.MoveToFolder);
  EXPECT_FALSE(b.Action.ParcelLink.Active);
  // The default text is filled in only where a PARCELLINK element exists; the first filter had one
  // with empty GWPARAMS, this one has none.
  EXPECT_TRUE(b.Action.ParcelLink.GWParams.empty());

  EXPECT_TRUE(filters[2].Conditions.empty());
  EXPECT_FALSE(filters[2].Active);
}

TEST(ContentFilterFiles, RuleSetsWithoutFilters) {
  const struct {
    const char* XML;
    const char* Why;
  } cases[] = {
      {"<CONTENTFILTER/>", "no children"},
      {"<CONTENTFILTER>text only</CONTENTFILTER>", "no child element"},
      {"<OTHER><FILTER><TITLE>x</TITLE></FILTER></OTHER>", "no CONTENTFILTER element"},
      {"<contentfilter><FILTER/></contentfilter>", "names match case-sensitively"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // Starts as True, so the False expected below can only have come from the reader.
    bool read = true;
    EXPECT_TRUE(ParseText(c.XML, &read).empty());
    EXPECT_FALSE(read);
  }
  // Appending keeps what the list held.
  TXMLObject document;
  ASSERT_TRUE(document.ParseXML("<CONTENTFILTER><FILTER><TITLE>b</TITLE></FILTER></CONTENTFILTER>"));
  // One filter is in the list beforehand. Appending the document's single filter makes two;
  // reading the same document again without appending drops both and leaves one.
  TContentFilters filters(1);
  filters[0].Title = "a";
  EXPECT_TRUE(ParseContentFiltersXML(document, filters, true));
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[1].Title, "b");
  EXPECT_TRUE(ParseContentFiltersXML(document, filters, false));
  EXPECT_EQ(filters.size(), 1u);
}

// Points ConfigPath at a temporary folder, so that a load with True as its last argument takes
// "content-system.xml" from there. The tests put that file next to the user files, and a test that
// doesn't write it runs without system rules.
class ContentFilterLoad : public ::testing::Test {
protected:
  void SetUp() override { settings->ConfigPath = dir.Path() + "/"; }
  // A failed ASSERT in a helper leaves only the helper: the calling test goes on and is still
  // reported as failed.
  void Write(const std::string& name, const std::vector<std::string>& titles) {
    ASSERT_TRUE(SaveContentFiltersFile(dir / name, test::TitledRuleSet(titles)));
  }
  // Keeps the order of the list, so comparing titles also checks that system filters come before
  // user filters.
  static std::vector<std::string> Titles(const TContentFilters& filters) {
    std::vector<std::string> titles;
    for (const TContentFilterItem& item : filters) titles.push_back(item.Title);
    return titles;
  }

  // Members are destroyed in reverse order, so the folder outlives the settings object that refers
  // to it; keep dir declared first.
  test::TempDir dir;
  test::TScopedSettings settings;
};

TEST_F(ContentFilterLoad, SystemFileThenUserFile) {
  Write("content-system.xml", {"s1", "s2"});
  Write("user.xml", {"u1"});
  TContentFilters filters;
  EXPECT_TRUE(LoadContentFiltersFile(dir / "user.xml", filters, true));
  EXPECT_EQ(Titles(filters), (std::vector<std::string>{"s1", "s2", "u1"}));
  // The list still holds three filters from the load above. Without the system file it must end
  // with the user's one, so old contents are cleared.
  EXPECT_TRUE(LoadContentFiltersFile(dir / "user.xml", filters, false));
  EXPECT_EQ(Titles(filters), (std::vector<std::string>{"u1"}));

  // A user file whose rule set has no filters: the system's stay, result False.
  Write("user.xml", {});
  EXPECT_FALSE(LoadContentFiltersFile(dir / "user.xml", filters, true));
  EXPECT_EQ(Titles(filters), (std::vector<std::string>{"s1", "s2"}));
  // A missing or empty user file keeps the system file's result.
  EXPECT_TRUE(LoadContentFiltersFile(dir / "missing.xml", filters, true));
  EXPECT_EQ(Titles(filters), (std::vector<std::string>{"s1", "s2"}));
  // The unnamed stream creates a file of zero bytes and closes it at the end of the statement,
  // before the load below.
  std::ofstream(dir / "empty.xml");
  EXPECT_TRUE(LoadContentFiltersFile(dir / "empty.xml", filters, true));
  EXPECT_EQ(filters.size(), 2u);
  // With the system file left out there is nothing to fall back on: the result is False, and the
  // two filters held from before are gone.
  EXPECT_FALSE(LoadContentFiltersFile(dir / "missing.xml", filters, false));
  EXPECT_TRUE(filters.empty());
}

// The reader's limits refuse a file as a whole: no filter of it is read.
TEST_F(ContentFilterLoad, AFileTheReaderRefusesGivesNothing) {
  // A complete filter stands ahead of the deep nesting, so a reader that kept what it had met
  // before the limit would return "before".
  std::string deep = "<?xml version=\"1.0\"?>\r\n<CONTENTFILTER><FILTER><TITLE>before</TITLE></FILTER><FILTER>";
  for (int i = 0; i < TXMLObject::MaxParseDepth + 10; ++i) deep += "<A>";
  std::ofstream(dir / "deep.xml", std::ios::binary) << deep;
  TContentFilters filters;
  EXPECT_FALSE(LoadContentFiltersFile(dir / "deep.xml", filters, false));
  EXPECT_TRUE(filters.empty());
  Write("content-system.xml", {"s"});
  // The refused user file costs only its own filters: the system's filter stays, and so does its
  // True result.
  EXPECT_TRUE(LoadContentFiltersFile(dir / "deep.xml", filters, true));
  EXPECT_EQ(Titles(filters), (std::vector<std::string>{"s"}));
}

TEST_F(ContentFilterLoad, AFailedSaveKeepsTheOldFile) {
  Write("rules.xml", {"old"});
  const std::string before = LoadFileToString(dir / "rules.xml", false, true, false);
  // The temporary name is taken by a folder: the save cannot be made.
  std::filesystem::create_directory(dir / "rules.xml.tmpmvx");
  // The failed save must report False and leave the earlier file's bytes as they were, which the
  // comparison with the copy read beforehand shows.
  EXPECT_FALSE(SaveContentFiltersFile(dir / "rules.xml", test::TitledRuleSet({"new"})));
  EXPECT_EQ(LoadFileToString(dir / "rules.xml", false, true, false), before);
}

TEST(ContentFilterFiles, OutsideReadersFindTheSameRuleSet) {
  // Both tools are looked for before anything is written: xmllint by its path, lxml by whether
  // python3 can import it with exit code 0. A missing tool fails the test under CI, where a skip
  // could go unnoticed, and skips it elsewhere.
  if (test::FindTool("xmllint").empty() || RunProgram({test::kPython, "-c", "import lxml"}) != 0) {
    if (test::UnderCI()) FAIL() << "xmllint (libxml2-utils) or python3-lxml is missing";
    GTEST_SKIP() << "xmllint (libxml2-utils) or python3-lxml is missing";
  }
  test::TempDir dir;
  const TContentFilters filters = test::FullRuleSet();
  ASSERT_TRUE(SaveContentFiltersFile(dir / "rules.xml", filters));
  test::ExpectXmllintAccepts({LoadFileToString(dir / "rules.xml", false, true, false), ContentFiltersXML({}),
                              ContentFiltersXML(test::TitledRuleSet({"a", "b & c"}))});

  const std::map<std::string, std::string> found = test::ReadWithLxml(dir / "rules.xml");
  // Looks a key up without inserting it, and gives "<missing>" for an absent one, so a failure
  // shows that the element wasn't there rather than that it was empty.
  const auto at = [&](const std::string& key) {
    const auto it = found.find(key);
    return it == found.end() ? std::string("<missing>") : it->second;
  };
  const TContentFilterItem& full = filters[0];
  const TContentFilterActions& a = full.Action;
  EXPECT_EQ(at("f0/TITLE"), test::EscapedForLxml(full.Title));
  EXPECT_EQ(at("f0/ID"), std::to_string(full.ContentID));
  EXPECT_EQ(at("f0/conditions"), std::to_string(full.Conditions.size()));
  for (size_t i = 0; i < full.Conditions.size(); ++i) {
    // Positions in the path count from 1, so the condition at index 0 is found under
    // "f0/CONDITION[1]/".
    const std::string path = "f0/CONDITION[" + std::to_string(i + 1) + "]/";
    EXPECT_EQ(at(path + "CONTAIN"), test::EscapedForLxml(full.Conditions[i].Contain));
    EXPECT_EQ(at(path + "DUMMYSTRING"), test::EscapedForLxml(full.Conditions[i].Value));
    EXPECT_EQ(at(path + "HEADERTYPE"), std::to_string(full.Conditions[i].HeaderType));
  }
  EXPECT_EQ(at("f0/SCORE"), std::to_string(a.Score));
  // The file holds the negation of the field, so NextFilter True must be found as "0".
  EXPECT_EQ(at("f0/STOP"), a.NextFilter ? "0" : "1");
  EXPECT_EQ(at("f0/FORWARD"), a.ForwardMessageTo);
  EXPECT_EQ(at("f0/RESPOND/MSG"), test::EscapedForLxml(a.RespondMsg));
  EXPECT_EQ(at("f0/SENDMESSAGE/SENDTYPE"), std::to_string(a.SendSendType));
  EXPECT_EQ(at("f0/HEADER/VAL"), test::EscapedForLxml(a.EditHeaders));
  EXPECT_EQ(at("f0/DB/SQL"), a.DBSQL);
  EXPECT_EQ(at("f0/EXTRACT/EXTRACTPACKAGE"), std::to_string(a.ExtractFlags));
  EXPECT_EQ(at("f0/PARCELLINK/GWPARAMS"), a.ParcelLink.GWParams);
  EXPECT_EQ(at("f0/MOVECOPYTOFOLDER"), a.MoveToFolderText);
  // The second filter shows what is left out: SCORE is there even at 0, while ID and GWPARAMS must
  // have no element at all. Counting keys tells an absent element from an empty one.
  EXPECT_EQ(at("f1/conditions"), "0");
  EXPECT_EQ(at("f1/SCORE"), "0");
  EXPECT_EQ(found.count("f1/ID"), 0u);
  EXPECT_EQ(found.count("f1/PARCELLINK/GWPARAMS"), 0u);
}

}  // namespace
}  // namespace gs
