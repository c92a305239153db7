// Database log rows and antispam sender owners on every database kind.
#include "db/DBMainUnitLogs.h"

#include <gtest/gtest.h>

#include "db/tests/AccountsTestSupport.h"
#include "runtime/CommandUnit.h"

namespace gs {
namespace {

using test::AccountsKindTest;

TEST(LogTypeServiceName, NamedTypesAndTheRestAsError) {
  // The table mixes types that have a name of their own with known types that do not, such as
  // ltAV, and with 255, the largest value of the byte. The last two groups must both give "ERROR".
  const struct {
    uint8_t LogType;
    const char* Name;
  } cases[] = {{ltSMTP, "SMTP"},   {ltPOP3, "POP3"},  {ltIMAP, "IMAP"},   {ltControl, "CONTROL"},
               {ltIM, "IM"},       {ltCalendar, "GW"}, {ltFTP, "FTP"},    {ltError, "ERROR"},
               {ltSOCKS, "SOCKS"}, {ltAV, "ERROR"},   {ltSIP, "ERROR"},  {255, "ERROR"}};
  // The cast makes a failure print the number, since a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_STREQ(LogTypeServiceName(c.LogType), c.Name) << int(c.LogType);
}

class LogRowTest : public AccountsKindTest {};

TEST_P(LogRowTest, RowsKeepQuotesAndHostileTextAsValues) {
  const std::string hostile[] = {"it's O'Brien", "x'); DROP TABLE Logs; --", "100% _done_",
                                 "a\\' OR '1'='1", "' UNION SELECT 1,2,3,4,5,6,7 --"};
  for (const std::string& value : hostile)
    ASSERT_TRUE(DBWriteLogRow(FText, ltAV, 2, "01", "SMTP", "1A2B", "2024-03-01 10:00:00", value)) << value;
  // Blanks and line breaks at the ends of the value are removed before it is stored, so the row
  // holds just "padded".
  EXPECT_TRUE(DBWriteLogRow(FText, ltIMAP, 1, "01", "IMAP", "0F", "2024-03-01 10:00:01", "  padded\r\n"));
  const std::vector<std::string> rows = Rows("SELECT L_Type, L_Level, L_ServerID, L_Value FROM Logs");
  // This must be an ASSERT, because the lines below index rows 0 to 5.
  ASSERT_EQ(rows.size(), 6u);
  // These rows were written as ltAV, which has no service name of its own, so their type column
  // reads "ERROR".
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i], "ERROR|2|01|" + hostile[i]);
  EXPECT_EQ(rows[5], "IMAP|1|01|padded");
}

TEST_P(LogRowTest, AMissingLogTableGivesFalseAndLogsNothing) {
  Drop("Logs");
  const std::string before = LastDBError();
  EXPECT_FALSE(DBWriteLogRow(FText, ltSMTP, 1, "", "", "", "", "lost"));
  // A log row that cannot be written is reported by the return value alone; the last database
  // error stays as it was.
  EXPECT_EQ(LastDBError(), before);
}

TEST_P(LogRowTest, TheLogWriterCopiesLinesThroughTheHook) {
  MailServer().Set(TMailServer::DBLogConnection, FText);
  MailServer().Set(TMailServer::FileLogOff, true);
  // The settings are published after both have been set and before the hook is switched on, so the
  // writer works with the test's database and without log files.
  PublishMailServerSettings();
  SetDBLogEnabled(true);
  WriteLog(ltError, "SYSTEM", "copied to the database\r\nsecond line", 1, 0);
  SetDBLogEnabled(false);
  // Only the first line of the message reaches the table; the text after the line break is
  // dropped.
  EXPECT_EQ(Rows("SELECT L_Type, L_Level, L_Who, L_Value FROM Logs"),
            std::vector<std::string>{"ERROR|1|SYSTEM|copied to the database"});
}

TEST_P(LogRowTest, SendersAreReownedOrDeleted) {
  Exec("INSERT INTO Senders (SndEmail, SndOwner, SndDomain) VALUES ('a@x.org', 'ann@old.example', 'old.example')");
  Exec("INSERT INTO Senders (SndEmail, SndOwner, SndDomain) VALUES ('b@x.org', 'ann@old.example', 'old.example')");
  Exec("INSERT INTO Senders (SndEmail, SndOwner, SndDomain) VALUES ('c@x.org', 'bob@old.example', 'old.example')");
  // An empty old owner is refused, so it cannot select rows that have no owner.
  EXPECT_FALSE(DBUpdateSendersOwner(FText, "", "x@y", false));
  EXPECT_TRUE(DBUpdateSendersOwner(FText, "Ann@Old.Example", "Anna@New.Example", false));
  EXPECT_EQ(Rows("SELECT SndEmail, SndOwner, SndDomain FROM Senders ORDER BY SndEmail"),
            (std::vector<std::string>{"a@x.org|anna@new.example|new.example", "b@x.org|anna@new.example|new.example",
                                      "c@x.org|bob@old.example|old.example"}));
  // With the last argument true the rows are deleted, and the new owner is not used.
  EXPECT_TRUE(DBUpdateSendersOwner(FText, "BOB@old.example", "", true));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Senders"), "2");
}

TEST_P(LogRowTest, OwnersFromOutsideCannotWidenTheStatement) {
  Exec("INSERT INTO Senders (SndEmail, SndOwner) VALUES ('a@x.org', 'ann@example.com')");
  // This owner is literally "%". Compared as plain text it matches one row and leaves 1; taken as
  // a pattern it would match both and leave 0.
  Exec("INSERT INTO Senders (SndEmail, SndOwner) VALUES ('b@x.org', '%')");
  for (const std::string owner : {"' OR '1'='1", "%", "_", "ann@example.com' --", "x' UNION SELECT 1 --",
                                  "ann@example.com'; DELETE FROM Senders; --"}) {
    DBUpdateSendersOwner(FText, owner, "", true);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Senders"), owner == "%" ? "1" : "2") << owner;
    // The deleted row is put back so that the next owner in the list again starts from two rows.
    if (owner == "%") Exec("INSERT INTO Senders (SndEmail, SndOwner) VALUES ('b@x.org', '%')");
  }
}

GS_ACCOUNTS_KINDS(LogRowTest);

}  // namespace
}  // namespace gs
