// Mailing lists whose members come from an SQL database: the split of the
// list's SQL text, the member file, and removals with outside addresses.
#include "db/DBMainUnitLists.h"

#include <gtest/gtest.h>

#include "Components/Lib/UtilsUnit.h"
#include "db/tests/AccountsTestSupport.h"

namespace gs {
namespace {

using test::AccountsKindTest;

// The order of the columns matters: the address comes first, the option second, and the rest can
// be exported by name. ORDER BY fixes the order of lines in the expected member file.
constexpr const char* kSelect = "SELECT email, opt, name, city FROM members ORDER BY email";
constexpr const char* kDelete = "DELETE FROM members WHERE email = '%s'";

TEST(ListSQLPart, SplitsAtTheSeparatorLineOrTheDeleteLine) {
  const std::string sel = "SELECT email FROM members";
  // A separator counts only when it stands alone on its line. In the last case the "|" sits inside
  // the text, so it becomes ";" but nothing is split and the delete part is empty. The third case
  // has no separator at all and splits at the line that begins with "delete", in lower case.
  const struct {
    std::string Spec, Select, Delete;
  } cases[] = {
      {sel + "\r\n;\r\n" + kDelete, sel, kDelete},
      // "|" stands for ";", so a setting can carry the separator line.
      {sel + "\r\n|\r\n" + kDelete, sel, kDelete},
      {sel + " WHERE a = 1\r\ndelete from members WHERE email = \"%s\"", sel + " WHERE a = 1",
       "delete from members WHERE email = \"%s\""},
      {"  " + sel + "  ", "  " + sel + "  ", ""},
      {sel + "|" + kDelete, sel + ";" + kDelete, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListSQLPart(c.Spec, true), c.Select) << c.Spec;
    EXPECT_EQ(ListSQLPart(c.Spec, false), c.Delete) << c.Spec;
  }
}

TEST(ListSQLPart, ASpecNamingAFileReadsIt) {
  test::TempDir dir;
  const std::string file = dir / "list.sql";
  ASSERT_TRUE(SaveStringToFile("SELECT a FROM m\r\n;\r\nDELETE FROM m WHERE a='%s'\r\n", file, false, false, true,
                               false));
  // Blanks around the file name are ignored, and the line break that ends the file does not become
  // part of the DELETE text.
  EXPECT_EQ(ListSQLPart(" " + file + " ", true), "SELECT a FROM m");
  EXPECT_EQ(ListSQLPart(file, false), "DELETE FROM m WHERE a='%s'");
  // A "." that names no file leaves the text as it is.
  EXPECT_EQ(ListSQLPart("SELECT m.a FROM m", true), "SELECT m.a FROM m");
}

TEST(ListMemberLine, OptionNumberAndURLEncodedFields) {
  // Names are trimmed and empty entries dropped, so "name; city ;;zip" gives three names, not
  // four.
  EXPECT_EQ(ListExportFields("name; city ;;zip"), (std::vector<std::string>{"name", "city"}));
  EXPECT_EQ(ListExportFields(""), std::vector<std::string>{});
  const std::string five = "5", zero = "0", word = "abc";
  // A null option means that the query has no option column. It gives the same empty second part
  // as "0" or a text that is not a number.
  EXPECT_EQ(ListMemberLine("a@x.org", nullptr, {}, false), "a@x.org;");
  EXPECT_EQ(ListMemberLine("a@x.org", &five, {}, false), "a@x.org;5");
  EXPECT_EQ(ListMemberLine("a@x.org", &zero, {}, false), "a@x.org;");
  EXPECT_EQ(ListMemberLine("a@x.org", &word, {}, false), "a@x.org;");
  // The last argument adds the third part: each field as name=value in URL encoding, with "&"
  // before the first and after every one.
  EXPECT_EQ(ListMemberLine("a@x.org", &five, {{"name", "Ann Lee", true}, {"city", "x&y=z", true}}, true),
            "a@x.org;5;&name=Ann%20Lee&city=x%26y%3Dz&");
  // A field whose flag is false is left out entirely, so only the opening "&" remains. A field
  // that exists but is empty is still written, as "city=&" in the export test.
  EXPECT_EQ(ListMemberLine("a@x.org", nullptr, {{"gone", "", false}}, true), "a@x.org;;&");
}

class ListMembersTest : public AccountsKindTest {
protected:
  void SetUp() override {
    AccountsKindTest::SetUp();
    if (IsSkipped()) return;
    // The rows cover the option cases 3, 0 and not a number, and city values that need encoding or
    // are empty.
    Exec("CREATE TABLE members (email VARCHAR(100), opt VARCHAR(10), name VARCHAR(50), city VARCHAR(50))");
    Exec("INSERT INTO members VALUES ('ann@x.org', '3', 'Ann Lee', 'Graz')");
    Exec("INSERT INTO members VALUES ('bob@x.org', '0', 'Bob', 'a&b')");
    Exec("INSERT INTO members VALUES ('cy@x.org', 'n/a', 'Cy', '')");
    source = std::string(kSelect) + "\r\n;\r\n" + kDelete;
  }
  std::string source;
};

TEST_P(ListMembersTest, ExportWritesOneLinePerMember) {
  const std::string file = tmp / "members.txt";
  // The wanted columns are looked up by name: "name;city" picks the third and fourth column of the
  // query.
  ASSERT_TRUE(DBExportListMembers(FText, source, file, "name;city"));
  EXPECT_EQ(LoadFileToString(file, false, true, false),
            "ann@x.org;3;&name=Ann%20Lee&city=Graz&\r\n"
            "bob@x.org;;&name=Bob&city=a%26b&\r\n"
            "cy@x.org;;&name=Cy&city=&\r\n");
  // This query has a single column and no field list, so a line ends right after the first ";".
  // The shorter result also shows that the earlier content of the file is replaced, not appended
  // to.
  ASSERT_TRUE(DBExportListMembers(FText, "SELECT email FROM members WHERE email < 'b'", file, nullptr));
  EXPECT_EQ(LoadFileToString(file, false, true, false), "ann@x.org;\r\n");
}

TEST_P(ListMembersTest, ExportFailuresAreReportedAndKeepTheOldFile) {
  const std::string file = tmp / "members.txt";
  ASSERT_TRUE(SaveStringToFile("old@x.org;\r\n", file, false, false, true, false));
  EXPECT_FALSE(DBExportListMembers(FText, "SELECT email FROM no_such_table", file, nullptr));
  EXPECT_NE(LastDBError().find("SQL: SELECT email FROM no_such_table"), std::string::npos) << LastDBError();
  // The query fails before the member file is touched, so the list keeps its last good members
  // instead of becoming empty.
  EXPECT_EQ(LoadFileToString(file, false, true, false), "old@x.org;\r\n");
  // A file where the folder should be: the member file cannot be written.
  EXPECT_FALSE(DBExportListMembers(FText, source, file + "/members.txt", nullptr));
  // Here the query itself works, so the message has to name the file and not the SQL.
  EXPECT_NE(LastDBError().find("Cannot write list member file"), std::string::npos) << LastDBError();
}

TEST_P(ListMembersTest, RemovalBindsTheAddress) {
  EXPECT_TRUE(DBListDeleteMember(FText, source, "bob@x.org"));
  EXPECT_EQ(Rows("SELECT email FROM members ORDER BY email"), (std::vector<std::string>{"ann@x.org", "cy@x.org"}));
  // Hostile addresses match no member and change nothing.
  for (const std::string address : {"' OR '1'='1", "%", "_", "ann@x.org' --", "x' UNION SELECT 1 --",
                                    "ann@x.org'; DELETE FROM members; --", "ann@x.org\\' OR 1=1 #"}) {
    // The return value is not checked, because what matters is the row count: ann and cy must both
    // remain whatever the address contains. A "%" or "_" would match rows if it were taken as a
    // pattern.
    DBListDeleteMember(FText, source, address);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM members"), "2") << address;
  }
  // The author's quotes and the "%s" unquoted both take the bound value.
  EXPECT_TRUE(DBListDeleteMember(FText, std::string(kSelect) + "\r\nDELETE FROM members WHERE email = %s",
                                 "cy@x.org"));
  // This source has no separator line, so it also shows that a removal finds the DELETE by the
  // start of its line.
  EXPECT_EQ(Rows("SELECT email FROM members"), std::vector<std::string>{"ann@x.org"});
}

TEST_P(ListMembersTest, RemovalWithoutAUsableDeletePartDoesNothing) {
  EXPECT_FALSE(DBListDeleteMember(FText, kSelect, "ann@x.org"));
  // Without a "%s" there is nowhere to put the address, and running the text as it stands would
  // empty the whole table, so the call has to refuse.
  EXPECT_FALSE(DBListDeleteMember(FText, std::string(kSelect) + "\r\n;\r\nDELETE FROM members", "ann@x.org"));
  // An address inside a longer literal cannot be bound: refused, not spliced.
  EXPECT_FALSE(DBListDeleteMember(FText, std::string(kSelect) + "\r\n;\r\nDELETE FROM members WHERE email LIKE '%s%'",
                                  "ann"));
  // All three refusals are checked at once: every member from SetUp is still there.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM members"), "3");
}

// The list tests that need a database run once for each kind named by this suite's instantiation;
// the plain TEST cases above do not depend on it.
GS_ACCOUNTS_KINDS(ListMembersTest);

}  // namespace
}  // namespace gs
