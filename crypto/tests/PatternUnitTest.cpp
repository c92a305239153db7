#include "crypto/PatternUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/RuntimeHooks.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

class PatternUnitTest : public ::testing::Test {
protected:
  void SetUp() override { FSettings->ConfigPath = FDir.Path() + "/"; }

  // Writes a file and moves its time stamp back by `ageHours`, so rewrites
  // within the 2-second resolution of the stamp still differ.
  std::string Write(const std::string& name, const std::string& text, int ageHours = 1) {
    const std::string path = FDir / name;
    std::ofstream(path, std::ios::binary) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
    return path;
  }
  bool InGroup(const std::string& value, const std::string& group, const std::string& ip = std::string()) {
    return MatchPatternList(value, group, ip, false, false, false, false);
  }

  test::TempDir FDir;
  test::TScopedSettings FSettings;
};

constexpr const char* kGroups =
    "[GroupA]\r\n"
    "*@example.com\r\n"
    "[GroupB]\r\n"
    "\r\n"
    "[GroupB]\n"
    "192.168.1.*   # office network\n"
    "\n"
    "[Domains]\n"
    "example.org\n"
    "{lists/more.dat}\n"
    "{missing.dat}\n";

TEST_F(PatternUnitTest, GroupsMatchThroughNestedGroupsAndIncludes) {
  Write("groups.dat", kGroups);
  fs::create_directory(FDir / "lists");
  Write("lists/more.dat", "// more domains\nexample.net\n\n*.example.info\n");

  EXPECT_TRUE(InGroup("joe@example.com", "[groupa]"));
  EXPECT_TRUE(InGroup("joe@EXAMPLE.com", "[GROUPA]"));
  EXPECT_FALSE(InGroup("joe@example.co", "[GroupA]"));
  // A value matching nothing, but an address inside GroupB's network.
  EXPECT_TRUE(InGroup("nobody@nowhere.test", "[GroupA]", "192.168.1.77"));
  EXPECT_FALSE(InGroup("nobody@nowhere.test", "[GroupA]", "192.168.2.77"));
  // The address may come as the value itself.
  EXPECT_TRUE(InGroup("192.168.1.5", "[GroupB]"));
  // A pattern without "@" compares the domain part only.
  EXPECT_TRUE(InGroup("ann@example.org", "[Domains]"));
  EXPECT_FALSE(InGroup("example.org@other.test", "[Domains]"));
  // Include relative to the configuration folder; a missing one is skipped.
  EXPECT_TRUE(InGroup("ann@example.net", "[Domains]"));
  EXPECT_TRUE(InGroup("ann@mx.example.info", "[Domains]"));
  EXPECT_FALSE(InGroup("ann@example.com", "[Domains]"));
  EXPECT_FALSE(InGroup("ann@example.com", "[NoSuchGroup]"));
  EXPECT_FALSE(InGroup("", "[GroupA]"));
  EXPECT_FALSE(InGroup("ann@example.com", ""));

  EXPECT_EQ(GetPatternGroupMembers("[groupa]", ';'), "*@example.com;192.168.1.*;");
  EXPECT_EQ(GetPatternGroupMembers("[Nope]", ';'), "");

  std::unique_ptr<TAnsiStringList> groups(GetPatternMemberGroups("192.168.1.*"));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Count(), 2);
  EXPECT_EQ(groups->Strings(0), "[groupb]");
  EXPECT_EQ(groups->Strings(1), "[groupa]");
}

TEST_F(PatternUnitTest, ListFileModes) {
  const std::string list = Write("list.dat", "  *@spam.test  \n\n# comment\nbad.example\n10.0.0.0/8\n");
  EXPECT_TRUE(MatchPatternList("x@spam.test", list, "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("x@bad.example", list, "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("x@good.example", list, "10.20.30.40", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("x@good.example", list, "11.0.0.1", true, false, false, false));

  const std::string words = Write("words.dat", "Viagra\nfree\n");
  struct Case {
    const char* Value;
    bool CaseSensitive, WholeWord, Expected;
  } cases[] = {
      {"buy VIAGRA now", false, false, true}, {"buy VIAGRA now", true, false, false},
      {"carefree", false, false, true},       {"carefree", false, true, false},
      {"it is free!", false, true, true},     {"nothing here", false, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchPatternList(c.Value, words, "", true, true, c.CaseSensitive, c.WholeWord), c.Expected) << c.Value;
}

TEST_F(PatternUnitTest, LookupFormsAgreeWithTheWalk) {
  // Case-insensitive matching looks the plain forms up; case-sensitive
  // matching walks every entry. On lower-case values both must agree.
  const std::string list = Write("forms.dat",
                                 "ann@example.com\nexample.org\n*@spam.test\n*.bulk.test\n"
                                 "a?c@q.test\n*x*.wild\n*@*.multi\n.dotted\n@bare\n10.0.0.*\n");
  struct Case {
    const char* Value;
    bool Expected;
  } cases[] = {
      {"ann@example.com", true},  {"bob@example.com", false}, {"x@example.org", true},
      {"example.org", true},      {"x@sub.example.org", false}, {"a@spam.test", true},
      {"a@b@spam.test", true},    {"spam.test", false},       {"a@mx.bulk.test", true},
      {"a@.bulk.test", true},     {"a@bulk.test", false},     {"abc@q.test", true},
      {"a@yxy.wild", true},       {"a@b.multi", true},        {"a@.dotted", true},
      {"@bare", true},            {"x@bare", false},          {"10.0.0.7", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPatternList(c.Value, list, "", true, false, false, false), c.Expected) << c.Value;
    EXPECT_EQ(MatchPatternList(c.Value, list, "", true, false, true, false), c.Expected) << c.Value;
  }
  EXPECT_TRUE(MatchPatternList("ANN@Example.COM", list, "", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("ANN@Example.COM", list, "", true, false, true, false));
  // Entries written in mixed case still match mail as it comes: domains are
  // case-blind, and so are local parts in practice. Only CaseSensitive
  // compares them as written.
  const std::string mixed = Write("mixed.dat", "*.Sub.test\nBob@Example.test\n");
  EXPECT_TRUE(MatchPatternList("x@a.sub.test", mixed, "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("bob@example.test", mixed, "", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("x@a.sub.test", mixed, "", true, false, true, false));
}

TEST_F(PatternUnitTest, EditedFileIsReadAgainUnchangedStampKeepsCache) {
  const std::string list = Write("edit.dat", "one.test\n", 3);
  EXPECT_TRUE(MatchPatternList("a@one.test", list, "", true, false, false, false));
  TPatternItem* held = GetPatternItem(list);
  ASSERT_NE(held, nullptr);

  // Same time stamp: the cached lines stay.
  const auto stamp = fs::last_write_time(list);
  std::ofstream(list, std::ios::binary | std::ios::trunc) << "two.test\n";
  fs::last_write_time(list, stamp);
  EXPECT_TRUE(MatchPatternList("a@one.test", list, "", true, false, false, false));

  // A new stamp: read again; the caller's old item stays as it was.
  fs::last_write_time(list, stamp + std::chrono::hours(1));
  EXPECT_FALSE(MatchPatternList("a@one.test", list, "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("a@two.test", list, "", true, false, false, false));
  EXPECT_EQ(held->List, std::vector<std::string>{"one.test"});
  ReleasePatternItem(held);

  // A missing file is an empty list until it appears.
  const std::string later = FDir / "later.dat";
  EXPECT_FALSE(MatchPatternList("a@three.test", later, "", true, false, false, false));
  Write("later.dat", "three.test\n");
  EXPECT_TRUE(MatchPatternList("a@three.test", later, "", true, false, false, false));
}

TEST_F(PatternUnitTest, FileNamesAreCaseSensitive) {
  const std::string lower = Write("case.dat", "lower.test\n");
  const std::string upper = Write("CASE.dat", "upper.test\n");
  EXPECT_TRUE(MatchPatternList("a@lower.test", lower, "", true, false, false, false));
  EXPECT_TRUE(MatchPatternList("a@upper.test", upper, "", true, false, false, false));
  EXPECT_FALSE(MatchPatternList("a@lower.test", upper, "", true, false, false, false));
}

TEST_F(PatternUnitTest, CommentOnlyLineEndsSectionExceptForReverseMap) {
  Write("groups.dat", "[Team]\nann@example.com\n// former members\nbob@example.com\n");
  EXPECT_TRUE(InGroup("ann@example.com", "[Team]"));
  EXPECT_FALSE(InGroup("bob@example.com", "[Team]"));
  EXPECT_EQ(GetPatternGroupMembers("[Team]", ','), "ann@example.com,");
  std::unique_ptr<TAnsiStringList> groups(GetPatternMemberGroups("BOB@example.com"));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Count(), 1);
  EXPECT_EQ(groups->Strings(0), "[team]");
}

TEST_F(PatternUnitTest, ExpandPatternGroups) {
  Write("groups.dat", "[Staff]\nann@example.com\nBob@Example.com\n");
  EXPECT_EQ(ExpandPatternGroups("[Staff];carl@example.com", ';'), "ann@example.com;Bob@Example.com;carl@example.com");
  EXPECT_EQ(ExpandPatternGroups(" [staff] , x@y.test ;opts,", ','), "ann@example.com,Bob@Example.com,x@y.test ;opts");
  EXPECT_EQ(ExpandPatternGroups("a@b.test;c@d.test;", ';'), "a@b.test;c@d.test;");
}

TEST_F(PatternUnitTest, CyclesStop) {
  Write("groups.dat",
        "[Self]\n[self]\nann@example.com\n\n"
        "[Ping]\n[Pong]\nping@example.com\n\n"
        "[Pong]\n[Ping]\npong@example.com\n\n"
        "[Loop]\n{a.dat}\n");
  Write("a.dat", "{b.dat}\n");
  Write("b.dat", "{a.dat}\nb@example.com\n");
  EXPECT_TRUE(InGroup("ann@example.com", "[Self]"));
  EXPECT_FALSE(InGroup("zed@example.com", "[Self]"));
  EXPECT_EQ(GetPatternGroupMembers("[Self]", ';'), "ann@example.com;");
  EXPECT_TRUE(InGroup("pong@example.com", "[Ping]"));
  EXPECT_FALSE(InGroup("zed@example.com", "[Ping]"));
  EXPECT_NE(GetPatternGroupMembers("[Ping]", ';').find("pong@example.com;"), std::string::npos);
  EXPECT_TRUE(InGroup("b@example.com", "[Loop]"));
  EXPECT_FALSE(InGroup("zed@example.com", "[Loop]"));
  std::unique_ptr<TAnsiStringList> groups(GetPatternMemberGroups("[ping]"));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->Count(), 2);
}

TEST_F(PatternUnitTest, ManyReferencesToOneGroupStayCheap) {
  // Each group names the next one three times: walking every path would
  // take 3^30 steps.
  std::string groups;
  for (int i = 0; i < 30; ++i) {
    const std::string next = "[G" + std::to_string(i + 1) + "]\n";
    groups += "[G" + std::to_string(i) + "]\n" + next + next + next + "\n";
  }
  groups += "[G30]\nend@example.com\n";
  Write("groups.dat", groups);
  EXPECT_FALSE(InGroup("zed@example.com", "[G0]"));
  EXPECT_TRUE(InGroup("end@example.com", "[G20]"));  // ten levels down
  std::string expected;
  for (int i = 0; i < 27; ++i) expected += "end@example.com;";
  EXPECT_EQ(GetPatternGroupMembers("[G27]", ';'), expected);  // repeats kept while cheap
  EXPECT_LE(GetPatternGroupMembers("[G0]", ';').size(), size_t(kMaxPatternExpansions) * 16);
}

TEST(PatternGroupName, Forms) {
  struct Case {
    const char* Text;
    bool Expected;
  } cases[] = {{"[Staff]", true}, {"[s]", true},     {"[1abc]", false}, {"[]", false},
               {"[", false},      {"Staff]", false}, {"[Staff", false}, {"[_x]", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPatternGroupName(c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace gs
