// User access records on every database kind: readers, and the flush of the
// write cache (UPDATE first, INSERT for accounts without a row).
#include "db/DBMainUnitAccess.h"

#include <gtest/gtest.h>

#include "db/tests/AccountsTestSupport.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

using test::AccountsKindTest;

// Gives a moment in March 2024 with the seconds fixed at 7: Stamp(1, 10, 0) is 2024-03-01
// 10:00:07. The odd seconds would expose a column or conversion that keeps only minutes.
TDateTime Stamp(int day, int hour, int minute) {
  TDateTime date = 0, time = 0;
  TryEncodeDate(2024, 3, day, date);
  TryEncodeTime(hour, minute, 7, 0, time);
  return date + time;
}

class UserAccessTest : public AccountsKindTest {
protected:
  void SetUp() override {
    AccountsKindTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be checked here
    // before any statement is run.
    if (IsSkipped()) return;
    // UserAccess rows refer to Users, so these accounts must exist before a flush can insert
    // anything. Id 6 is left out, and a later test relies on that.
    for (int32_t id : {3, 5, 7, 9})
      Exec("INSERT INTO Users (U_Type, U_ID, U_Domain, U_Mailbox) VALUES (0, " + std::to_string(id) +
           ", 'example.com', 'u" + std::to_string(id) + "')");
  }
  void TearDown() override {
    // The lines are allocated with new in Line, and ClearAndFree is what releases them.
    lines.ClearAndFree();
    AccountsKindTest::TearDown();
  }
  // The returned pointer is for filling in fields only and must not be used after ClearAndFree. A
  // new line has no access values set, so a test writes exactly the columns it assigns.
  TUserAccessCacheLine* Line(int32_t id) {
    auto* line = new TUserAccessCacheLine();
    line->FU_ID = id;
    line->FEmail = "u" + std::to_string(id) + "@example.com";
    lines.Add(line->FEmail, line);
    return line;
  }

  THashObjectCollection lines;
};

TEST_P(UserAccessTest, FirstFlushInsertsThenOnlySetColumnsAreUpdated) {
  TUserAccessCacheLine* line = Line(5);
  line->FLastSent = Stamp(1, 10, 0);
  line->FLastLogin = Stamp(2, 11, 30);
  line->FLastIP = "192.0.2.1";
  std::vector<std::string> before, after;
  // The UPDATE finds no row for account 5, so the first callback runs and may still complete the
  // line before the INSERT. The second callback then receives the line's address.
  DBSaveUserAccess(
      lines,
      [&](TUserAccessCacheLine& l) {
        before.push_back(l.FEmail);
        l.FLastPOPIMAPIP = "203.0.113.9";  // completed from the file record: part of the INSERT
      },
      [&](const std::string& email) { after.push_back(email); });
  EXPECT_EQ(before, std::vector<std::string>{"u5@example.com"});
  EXPECT_EQ(after, std::vector<std::string>{"u5@example.com"});
  TUserAccessFileData data;
  ASSERT_TRUE(DBLoadUserAccess(5, data));
  EXPECT_DOUBLE_EQ(data.Get(TUserAccessFileData::LastSent), Stamp(1, 10, 0));
  EXPECT_DOUBLE_EQ(data.Get(TUserAccessFileData::LastLogin), Stamp(2, 11, 30));
  EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), "192.0.2.1");
  EXPECT_EQ(data.Get(TUserAccessFileData::LastPOPIMAPIP), "203.0.113.9");

  // A second flush with only the login set: an UPDATE, no callbacks, the
  // other columns stay.
  lines.ClearAndFree();
  // The old line was freed, so this one carries nothing but the login. Had it been reused, the
  // flush would also have rewritten the other columns and the test could not show that they are
  // left alone.
  Line(5)->FLastLogin = Stamp(4, 8, 15);
  DBSaveUserAccess(lines, [&](TUserAccessCacheLine&) { before.push_back("again"); }, nullptr);
  // The count is still 1 from the first flush: the row now exists, the UPDATE matches it, and
  // "again" is never added.
  EXPECT_EQ(before.size(), 1u);
  ASSERT_TRUE(DBLoadUserAccess(5, data));
  EXPECT_DOUBLE_EQ(data.Get(TUserAccessFileData::LastSent), Stamp(1, 10, 0));
  EXPECT_DOUBLE_EQ(data.Get(TUserAccessFileData::LastLogin), Stamp(4, 8, 15));
  EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), "192.0.2.1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserAccess"), "1");
}

TEST_P(UserAccessTest, SameValuesAgainNeitherDuplicateNorLoseTheRow) {
  // An UPDATE that changes nothing still matched its row: on a server that
  // counts only changed rows this would turn into a second INSERT.
  for (int round = 0; round < 2; ++round) {
    // The line from the previous round has to go first, so that each flush sees exactly one line
    // for account 3.
    lines.ClearAndFree();
    TUserAccessCacheLine* line = Line(3);
    line->FLastReceived = Stamp(5, 9, 0);
    line->FLastIP = "198.51.100.4";
    int inserts = 0;
    DBSaveUserAccess(lines, [&](TUserAccessCacheLine&) { ++inserts; }, nullptr);
    // The callback stands for an INSERT: round 0 has no row and needs one, round 1 must find the
    // row although every value is the same.
    EXPECT_EQ(inserts, round == 0 ? 1 : 0) << "round " << round;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserAccess WHERE UA_U_ID = 3"), "1");
}

TEST_P(UserAccessTest, LinesRunInIdOrderAndAFailingLineSkipsOnlyItself) {
  for (bool noTransaction : {false, true}) {
    SCOPED_TRACE(noTransaction ? "without transaction" : "in a transaction");
    // Emptying the table makes all four lines take the INSERT path again in the second pass; with
    // rows left over, the callback would not run.
    Exec("DELETE FROM UserAccess");
    MailServer().Set(TMailServer::UserAccessNoTransaction, noTransaction);
    lines.ClearAndFree();
    // The ids are added out of order on purpose, so the expected 3, 5, 7, 9 can't simply be the
    // order of insertion.
    for (int32_t id : {7, 3, 5, 9}) Line(id)->FLastLogin = Stamp(id, 12, 0);
    std::vector<int32_t> order;
    DBSaveUserAccess(
        lines,
        [&](TUserAccessCacheLine& l) {
          order.push_back(l.FU_ID);
          // The exception leaves account 5 without a row, while 7 and 9, which come after it, must
          // still be written in both modes.
          if (l.FU_ID == 5) throw Exception("refused by the cache");
        },
        nullptr);
    EXPECT_EQ(order, (std::vector<int32_t>{3, 5, 7, 9}));
    EXPECT_EQ(Rows("SELECT UA_U_ID FROM UserAccess ORDER BY UA_U_ID"), (std::vector<std::string>{"3", "7", "9"}));
    EXPECT_NE(LastDBError().find("refused by the cache"), std::string::npos) << LastDBError();
  }
}

TEST_P(UserAccessTest, AStatementTheDatabaseRefusesDoesNotTakeTheBatchWithIt) {
  // Account 6 has no Users row: its INSERT breaks the foreign key. On
  // PostgreSQL that would abort the whole batch's transaction.
  Line(3)->FLastIP = "192.0.2.3";
  // Lines run in id order, so the refused one falls between two good ones: row 3 shows that
  // earlier work survives the failure, row 7 that later work goes on.
  Line(6)->FLastIP = "192.0.2.6";
  Line(7)->FLastIP = "192.0.2.7";
  DBSaveUserAccess(lines, nullptr, nullptr);
  EXPECT_EQ(Rows("SELECT UA_U_ID, UA_LastIP FROM UserAccess ORDER BY UA_U_ID"),
            (std::vector<std::string>{"3|192.0.2.3", "7|192.0.2.7"}));
  // The logged statement names only UA_LastIP and the key, since the INSERT lists just the columns
  // that were set.
  EXPECT_NE(LastDBError().find("SQL: INSERT INTO UserAccess (UA_LastIP,UA_U_ID)"), std::string::npos)
      << LastDBError();
}

TEST_P(UserAccessTest, ALineWithNothingSetWritesNothing) {
  Line(9);
  int inserts = 0;
  DBSaveUserAccess(lines, [&](TUserAccessCacheLine&) { ++inserts; }, nullptr);
  // With no value set the line is passed over before the INSERT stage, so not even an empty row
  // with the id appears.
  EXPECT_EQ(inserts, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM UserAccess"), "0");
}

TEST_P(UserAccessTest, ReadersGiveFalseAndZerosWithoutARowAndCutAddresses) {
  TUserAccessFileData data;
  // The record starts with old content to prove that a reader which finds no row clears it, so a
  // caller never sees the values of a previous account.
  data.Set(TUserAccessFileData::LastIP, "left over");
  EXPECT_FALSE(DBLoadUserAccess(7, data));
  EXPECT_EQ(data, TUserAccessFileData());
  TDateTime login = 1;
  std::string ip = "left over";
  EXPECT_FALSE(DBLoadPOPIMAPAccess(7, login, ip));
  EXPECT_EQ(ip, "");

  TUserAccessCacheLine* line = Line(7);
  line->FLastPOPIMAPLogin = Stamp(9, 23, 59);
  line->FLastPOPIMAPIP = "2001:db8::7";
  line->FLastSent = Stamp(8, 1, 2);
  DBSaveUserAccess(lines, nullptr, nullptr);
  ASSERT_TRUE(DBLoadPOPIMAPAccess(7, login, ip));
  EXPECT_DOUBLE_EQ(login, Stamp(9, 23, 59));
  EXPECT_EQ(ip, "2001:db8::7");
  ASSERT_TRUE(DBLoadUserAccessTimes(7, data));
  EXPECT_DOUBLE_EQ(data.Get(TUserAccessFileData::LastSent), Stamp(8, 1, 2));

  // The text of 70 characters is written directly by SQL, past the flush, and the reader must cut
  // it to the first 63.
  if (!IsServer()) {
    // Only SQLite keeps a text longer than the column; the record holds 63.
    Exec("UPDATE UserAccess SET UA_LastIP = '" + std::string(70, 'a') + "' WHERE UA_U_ID = 7");
    ASSERT_TRUE(DBLoadUserAccess(7, data));
    EXPECT_EQ(data.Get(TUserAccessFileData::LastIP), std::string(63, 'a'));
  }
}

TEST_P(UserAccessTest, AFailingReaderLogsItsStatement) {
  Drop("UserAccess");
  TUserAccessFileData data;
  // A missing row and a failed statement both give false; only LastDBError tells them apart.
  EXPECT_FALSE(DBLoadUserAccessTimes(3, data));
  EXPECT_NE(LastDBError().find("SQL: SELECT UA_LastSent, UA_LastReceived"), std::string::npos) << LastDBError();
}

// GoogleTest runs TEST_P cases only for the parameters a suite is instantiated with, so this line
// has to stay for the tests above to run.
GS_ACCOUNTS_KINDS(UserAccessTest);

}  // namespace
}  // namespace gs
