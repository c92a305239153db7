/*
 * Tests how API constant source text becomes a table of variables, and how that table is found and
 * searched. The first tests hand text straight to ParseAPIConstantSource, including the text of
 * the built-in copy. The later ones use a fixture that points the installation path at a temporary
 * folder, writes source files there and goes through the lookups. The table is read on the first
 * lookup and kept, so a changed file or path takes effect only after UnloadAPIVariables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "config/APIProperties.h"
#include "config/APIVariables.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The one variable a line defines (an empty entry, and a failure, when it
// defines none or more).
TAPIVariable Only(const std::string& line, bool withComments = false) {
  const TAPIVariableTypes vars = ParseAPIConstantSource(line, withComments);
  EXPECT_EQ(vars.size(), 1u) << line;
  // EXPECT_EQ does not leave the function on failure, so the size is tested again before the first
  // element is touched.
  return vars.size() == 1 ? vars[0] : TAPIVariable{};
}

// A value after "$" is hexadecimal: $362 is 3*256 + 6*16 + 2 = 866. The two forms treat bad digits
// differently. In $1G the G counts as 0 and still takes a place, giving 1*16 + 0 = 16, while the
// decimal 12ab stops at the first letter and gives 12.
TEST(APIConstantSource, ValuesOfVariableLines) {
  struct TCase {
    const char* Line;
    int32_t Command;
  } const cases[] = {
      {"D_HeaderFile = $362; // String header", 866},
      {"E_FAILURE = -$01; // Int failure", -1},
      {"X = $33A; // String", 826},
      {"X = $FFFFFFFF; // Int wraps at 32 bits", -1},
      {"X = $1G; // Int a non-digit counts as 0", 16},
      {"X = 1234; // Int", 1234},
      {"X = -7 ; // Int", -7},
      {"X = 12ab; // Int digits as far as they go", 12},
      {"X = abc; // Int", 0},
      {"X = ; // Int", 0},
      {"X = 5 = 6; // Int only up to the next =", 5},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Only(c.Line).Command, c.Command) << c.Line;
  }
}

TEST(APIConstantSource, LinesThatDefineNothing) {
  for (const char* line : {"S_OK = 0;", "// D_Flag = 3; bit notes under a constant", "unit apiconst;", "   ",
                           "Name // String but no equals sign", "= 5; // Int no name before it"}) {
    const TAPIVariableTypes vars = ParseAPIConstantSource(line, false);
    // The line starting with "=" is the exception: it has a value and a type word, so it yields an
    // entry although no name precedes the sign. S_OK yields none because no type comment follows
    // it.
    EXPECT_EQ(vars.size(), line[0] == '=' ? 1u : 0u) << line;
  }
}

// Flags are compared as a whole, so an extra bit fails too. The word after "ddar=" ends at a space
// or tab and has to be a single r or w; "rw" and an empty word both give drNone.
TEST(APIConstantSource, KindsFlagsAndRights) {
  struct TCase {
    const char* Line;
    TCommandType Kind;
    int32_t Flags;
    TDefaultRight Right;
  } const cases[] = {
      {"A = 1; // String [R] [D] [A] text", ctString, kVarReadOnly | kVarDisplayOnly | kVarAllAccounts, drNone},
      {"A = 1; // LongString body", ctString, kVarLongString, drNone},
      {"A = 1; // Bool ddar=w switch", ctNumber, kVarBool, drWrite},
      {"A = 1; // Schedule ddar=R when", ctNumber, kVarSchedule, drRead},
      {"A = 1; // Int ddar=w\tthe tab ends the word", ctNumber, 0, drWrite},
      {"A = 1; // Int ddar=\tw the word is empty", ctNumber, 0, drNone},
      {"A = 1; // Int ddar=rw", ctNumber, 0, drNone},
      {"A = 1; // Int ddar=", ctNumber, 0, drNone},
      {"A = 1; // Enum values=(1-a)", ctNumber, kVarEnum, drNone},
  };
  for (const TCase& c : cases) {
    const TAPIVariable v = Only(c.Line);
    EXPECT_EQ(v.FType, c.Kind) << c.Line;
    EXPECT_EQ(v.Flags, c.Flags) << c.Line;
    EXPECT_EQ(v.DefaultAdminRight, c.Right) << c.Line;
  }
}

TEST(APIConstantSource, EnumerationValues) {
  // Entries are split at commas and then at their first hyphen, so "2-Only Local-Hosts" gives 2
  // and keeps the later hyphen in its text. Descriptions are lower-cased, and an entry without a
  // hyphen has an empty one.
  const TAPIVariable v = Only("C_Mode = $10; // Enum values=(0-Off, 2-Only Local-Hosts,5) mode");
  ASSERT_EQ(v.EnumValues.size(), 3u);
  EXPECT_EQ(v.EnumValues[0].Value, 0);
  EXPECT_EQ(v.EnumValues[0].Desc, "off");
  EXPECT_EQ(v.EnumValues[1].Value, 2);
  EXPECT_EQ(v.EnumValues[1].Desc, "only local-hosts");
  EXPECT_EQ(v.EnumValues[2].Value, 5);
  EXPECT_EQ(v.EnumValues[2].Desc, "");
  // A list needs "values=" and an enum or bool type; an unclosed list gives none.
  EXPECT_TRUE(Only("A = 1; // Int values=(1-a)").EnumValues.empty());
  EXPECT_EQ(Only("A = 1; // Bool values=(0-no,1-yes)").EnumValues.size(), 2u);
  EXPECT_TRUE(Only("A = 1; // Enum values=(1-a").EnumValues.empty());
}

TEST(APIConstantSource, NamesGroupsAndComments) {
  const std::string text =
      "  U_Alias = $68C; // String first line\r\n"
      "  // second line\r\n"
      "  // GROUP_BEGIN Mail Server\r\n"
      "  // third line, after a group marker\r\n"
      "\r\n"
      "  // not a continuation: the empty line ended the run\r\n"
      "  M_Mode = 2; // Enum values=(1-One,2-Two) list mode\r\n"
      "// group_begin is not a group marker in lower case\r\n"
      "  N = 3; // Int ; ddar=r [R] plain\r\n";
  const TAPIVariableTypes vars = ParseAPIConstantSource(text, true);
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].Name, "u_alias");
  // A group marker applies to the variables after it, so this one, defined above the marker, has
  // no group.
  EXPECT_EQ(vars[0].GroupName, "");
  // The marker line is left out of the comment but does not end it; the lines around it are joined
  // with CR LF.
  EXPECT_EQ(vars[0].Comment, "first line\r\nsecond line\r\nthird line, after a group marker");
  EXPECT_EQ(vars[1].GroupName, "Mail Server");
  EXPECT_EQ(vars[1].Comment, "list mode\r\ngroup_begin is not a group marker in lower case");
  EXPECT_EQ(vars[2].GroupName, "Mail Server");
  // The separator, the right and the flag are taken out, leaving only the descriptive text.
  EXPECT_EQ(vars[2].Comment, "plain");
  // Without comments nothing is collected.
  for (const TAPIVariable& v : ParseAPIConstantSource(text, false)) EXPECT_EQ(v.Comment, "");
  // Names are cut at 255 characters.
  EXPECT_EQ(Only(std::string(300, 'N') + " = 1; // Int").Name, std::string(255, 'n'));
}

// The built-in copy is written from the property table: its ids are the
// property ids, so a name means the same with or without a source file.
TEST(APIConstantSource, BuiltInCopyCountsAndNumbering) {
  const std::string text = BuiltInAPIConstantSource();
  EXPECT_NE(text.find("\r\n  S_OK = 0;\r\n"), std::string::npos);
  const TAPIVariableTypes vars = ParseAPIConstantSource(text, false);
  ASSERT_EQ(vars.size(), 1180u);
  std::map<int32_t, int> flagCounts;
  size_t texts = 0, inPropertyTable = 0;
  for (const TAPIVariable& v : vars) {
    texts += v.FType == ctString;
    // The loop doubles the bit up to kVarLongString, which therefore has to stay the highest flag.
    // Adding 0 still creates the map entry, which is why the expected map lists kVarEnum and
    // kVarLongString with 0.
    for (int32_t bit = 1; bit <= kVarLongString; bit <<= 1) flagCounts[bit] += (v.Flags & bit) != 0;
    EXPECT_TRUE(v.EnumValues.empty() && v.GroupName.empty() && v.DefaultAdminRight == drNone) << v.Name;
    if (const TAPIPropertyRow* row = FindAPIPropertyRow(v.Name)) {
      ++inPropertyTable;
      EXPECT_EQ(v.Command, row->Command) << v.Name;
      EXPECT_EQ(v.FType, row->PropType) << v.Name;
      EXPECT_TRUE(row->Source & kSrcBuiltIn) << v.Name;
    }
  }
  EXPECT_EQ(texts, 314u);
  // Six of the 1180 variables have no row in the property table, so the comparisons in the loop do
  // not cover them.
  EXPECT_EQ(inPropertyTable, 1174u);
  const std::map<int32_t, int> expectedFlags = {{kVarBool, 487},      {kVarSchedule, 7},    {kVarReadOnly, 69},
                                                {kVarDisplayOnly, 6}, {kVarAllAccounts, 6}, {kVarEnum, 0},
                                                {kVarLongString, 0}};
  EXPECT_EQ(flagCounts, expectedFlags);
  // Lines the older source shape also had.
  std::map<std::string, const TAPIVariable*> byName;
  // The map holds pointers into vars, so vars must not change while the map is in use.
  for (const TAPIVariable& v : vars) byName.emplace(v.Name, &v);
  EXPECT_EQ(byName.at("e_failure")->Command, -1);
  // The built-in text writes this id as $33A, which is 3*256 + 3*16 + 10 = 826.
  EXPECT_EQ(byName.at("d_headerfile")->Command, 826);
  EXPECT_EQ(byName.at("d_headerfile")->FType, ctString);
  EXPECT_EQ(byName.at("c_as_spamhtmlembeddedimagescore")->Command, 1020);
  EXPECT_EQ(byName.count("d_toptextfile"), 0u);
  EXPECT_NE(text.find("D_HEADERFILE = $33A; // String"), std::string::npos);
}

// The installation path and the loaded table outlive a single test. Both SetUp and TearDown
// therefore unload the table, so that no test sees the variables of another, and the earlier path
// is put back at the end.
class APIVariableTable : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedInstall = InstallPath();
    UnloadAPIVariables();
    SetInstallPath(FInstall.Path() + "/");
  }
  void TearDown() override {
    UnloadAPIVariables();
    SetInstallPath(FSavedInstall);
  }
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = FInstall / relative;
    // Creates each folder on the way to the file: for "api/delphi/apiconst.pas" first api, then
    // api/delphi. A folder that already exists makes mkdir fail, which is ignored, so Write can be
    // called again for the same path.
    for (size_t slash = FInstall.Path().size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
      ::mkdir(path.substr(0, slash).c_str(), 0700);
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next lookup; binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
  }

  test::TempDir FInstall;
  std::string FSavedInstall;
};

TEST_F(APIVariableTable, LookupByNameAndNumber) {
  Write("apiconst.pas",
        "A_First = 7; // Int\n"
        "B_Second = 7; // String same id, later in the source\n"
        "C_Third = 12; // Int\n" +
            std::string(255, 'x') + "_long = 3; // Int\n");
  int32_t command = 0;
  bool isString = true;
  // The result is the zero-based position in the source, not the id; the id and the kind come back
  // through the other two arguments.
  EXPECT_EQ(GetAPIVariable("b_SECOND", command, isString), 1);
  EXPECT_EQ(command, 7);
  EXPECT_TRUE(isString);
  // A key of digits is matched against the ids. Two variables have id 7 and the first in the
  // source wins; "12abc" is read as 12.
  EXPECT_EQ(FindAPIVariable("7"), 0);
  EXPECT_EQ(FindAPIVariable("12abc"), 2);
  // Compared by the first 255 characters: the name stored was cut there too.
  EXPECT_EQ(FindAPIVariable(std::string(255, 'X') + "_long and more"), 3);
  // An empty key: -1, outputs untouched, no exception.
  command = 99;
  EXPECT_EQ(GetAPIVariable("", command, isString), -1);
  EXPECT_EQ(command, 99);
  // Caught by hand because the message is checked too: it carries the name in lower case.
  try {
    FindAPIVariable("No_Such");
    ADD_FAILURE() << "no exception";
  } catch (const EAPIPropertyNotFound& e) {
    EXPECT_STREQ(e.what(), "Property no_such not found");
  }
  EXPECT_THROW(FindAPIVariable("8"), EAPIPropertyNotFound);
  EXPECT_EQ(APIConstantSourceFile(), FInstall / "apiconst.pas");
}

TEST_F(APIVariableTable, SourceChosenUnderTheInstallationFolderOnly) {
  // The first candidate wins; the table is read once.
  Write("api/delphi/apiconst.pas", "Only_Delphi = 1; // Int\n");
  Write("apiconst.pas", "Only_Root = 2; // Int\n");
  EXPECT_EQ(FindAPIVariable("only_delphi"), 0);
  // Rewriting the file must not show yet: the old name is still found because the table is already
  // loaded.
  Write("api/delphi/apiconst.pas", "Changed = 1; // Int\n");
  EXPECT_EQ(FindAPIVariable("only_delphi"), 0);
  UnloadAPIVariables();

  // A chosen file that yields no text gives the built-in copy; the later
  // candidate is not tried.
  Write("api/delphi/apiconst.pas", "");
  EXPECT_GT(FindAPIVariable("u_type"), 0);
  EXPECT_EQ(APIConstantSourceFile(), "");
  UnloadAPIVariables();

  // A directory of that name is passed over.
  ASSERT_EQ(::unlink((FInstall / "api/delphi/apiconst.pas").c_str()), 0);
  ASSERT_EQ(::mkdir((FInstall / "api/delphi/apiconst.pas").c_str(), 0700), 0);
  // The root apiconst.pas written at the start is still there and is the next candidate.
  EXPECT_EQ(FindAPIVariable("only_root"), 0);
  UnloadAPIVariables();
}

TEST_F(APIVariableTable, UnsafeLocationsGiveTheBuiltInCopy) {
  // Outside the installation folder (the old "../api/" candidate).
  test::TempDir outside;
  ASSERT_EQ(::mkdir((outside / "api").c_str(), 0700), 0);
  std::ofstream(outside / "api/apiconst.pas") << "Outside = 1; // Int\n";
  ASSERT_EQ(::mkdir((outside / "install").c_str(), 0700), 0);
  // The installation folder lies beside "api", so "../api/apiconst.pas" would lead to a real file.
  // Without that file the lookup below would fail for the wrong reason.
  SetInstallPath(outside / "install/");
  EXPECT_THROW(FindAPIVariable("outside"), EAPIPropertyNotFound);
  UnloadAPIVariables();

  // A link in place of the file is not followed.
  ASSERT_EQ(::symlink((outside / "api/apiconst.pas").c_str(), (outside / "install/apiconst.pas").c_str()), 0);
  EXPECT_THROW(FindAPIVariable("outside"), EAPIPropertyNotFound);
  // An empty source name means that the built-in copy is in use.
  EXPECT_EQ(APIConstantSourceFile(), "");
  UnloadAPIVariables();

  // A relative installation folder is never searched (nor the current one).
  std::ofstream("apiconst.pas") << "Relative = 1; // Int\n";
  SetInstallPath("");
  EXPECT_THROW(FindAPIVariable("relative"), EAPIPropertyNotFound);
  // Finding u_type by name and by its number 1694 at the same position shows that the built-in
  // copy was loaded. TearDown restores the path.
  EXPECT_EQ(FindAPIVariable("u_type"), FindAPIVariable("1694"));
  ::unlink("apiconst.pas");
}

}  // namespace
}  // namespace gs
