// The accounts, anti-spam and logs layouts: creation, the stepwise upgrade
// from stored versions (never losing data), and the copy to another database.
#include <vector>

#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

// Puts databases into a chosen state, runs the schema code and judges the outcome by the stored
// version, the columns, the rows and the log. Most tests create a layout, overwrite its version
// with StoreVersion, upgrade, and then read everything back. The stored text alone decides which
// steps run, so a current layout can be paired with an old version. An upgrade line starts with
// this prefix and a step's version, which is how the tests tell steps that ran from those that
// were skipped.
constexpr const char* kAccountsPrefix = "Performing accounts db upgrade task";

class SchemaTest : public AccountsDBTest {
protected:
  void SetUp() override {
    // The base goes first, since it prepares the settings and the database that the lines below
    // build on.
    AccountsDBTest::SetUp();
    // Upgrade progress lines are maintenance lines at level 2.
    MailServer().Set(TMailServer::MaintenanceLogMode, 1);
    // Set changes only the editable record. Code that reads the published settings sees the new
    // level after this call.
    PublishMailServerSettings();
  }
  // The result of the read is not checked: a missing key leaves the value empty, so "" means that
  // no version is stored.
  std::string StoredVersion(const std::string& key = kAccountsVersionKey) {
    std::string value;
    TDBQueryCache::GeneralDBGetMetaValue(key, value, *query);
    return value;
  }
  // A failed assertion leaves only this helper, not the test that called it.
  void StoreVersion(const std::string& version, const std::string& key = kAccountsVersionKey) {
    ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(key, version, *query));
  }
  // The condition 1 = 0 lets the server check the names without returning rows, so empty tables
  // work too. A missing table throws just like a missing column, which makes this usable for
  // absent tables as well.
  bool HasColumn(const std::string& table, const std::string& column) {
    try {
      test::RunSQL(*query, "SELECT " + column + " FROM " + table + " WHERE 1 = 0", true);
      query->Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Gives the Julian day number, computed apart from the database so that the upgrade's conversion
  // has something to be compared with. For 2000-02-29 it is 2451604, for 2012-09-25 it is 2456196.
  static int64_t DayNumber(int y, int m, int d) {
    // This is 1 for January and February and 0 otherwise. Those months count as the last ones of
    // the year before, which puts the leap day at the year's end.
    const int a = (14 - m) / 12;
    const int64_t yy = y + 4800 - a, mm = m + 12 * a - 3;
    // (153 * mm + 2) / 5 is the number of days before month mm, counted from March: February has
    // mm = 11 and gives 337. The divisions must stay integer divisions.
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
  }
};

TEST_P(SchemaTest, NewDatabaseHasEveryTableIndexAndTheVersion) {
  CreateAccountsSchema();
  EXPECT_EQ(StoredVersion(), kSchemaVersion);
  // The expected names come from the schema's own column lists, so a column added there is checked
  // here without a change to the test.
  for (const TSchemaColumn& c : kUsersColumns) EXPECT_TRUE(HasColumn("Users", c.Name)) << c.Name;
  for (const TSchemaColumn& c : kDomainsColumns) EXPECT_TRUE(HasColumn("Domains", c.Name)) << c.Name;
  Exec("INSERT INTO Domains (D_ID, D_Domain) VALUES (1, 'example.com')");
  // The column was left out of the insert, so the 0 has to come from its default.
  EXPECT_EQ(Scalar("SELECT D_EditCounter FROM Domains WHERE D_ID = 1"), "0");
  Exec("INSERT INTO Users (U_ID, U_Mailbox, U_Domain) VALUES (7, 'anna', 'example.com')");
  Exec("INSERT INTO Aliases (A_Alias, A_Domain, A_UserID) VALUES ('anna', 'example.com', 7)");
  Exec("INSERT INTO UserAccess (UA_U_ID) VALUES (7)");
  EXPECT_EQ(Scalar("SELECT UA_LastIP FROM UserAccess WHERE UA_U_ID = 7"), "");
  // The index names are taken.
  EXPECT_FALSE(TryExec("CREATE INDEX umailboxtype ON Users (U_Mailbox, U_Type)"));

  // Up to date: no step, no line, nothing written.
  EXPECT_TRUE(UpgradeAccountsDatabase(connectionText));
  EXPECT_EQ(AllLogs().find(kAccountsPrefix), std::string::npos);
  // The anti-spam layout goes into the same database. That works because each layout keeps its
  // version under its own key.
  ASSERT_TRUE(CreateSchemaDatabase(connectionText, kCopyAntiSpam));
  EXPECT_EQ(StoredVersion(kAntiSpamVersionKey), kSchemaVersion);
  EXPECT_TRUE(HasColumn("Senders", "SndWord"));
  EXPECT_TRUE(HasColumn("IPs", "ipCreationTime"));
}

TEST_P(SchemaTest, NoStoredVersionSkipsTheUpgrade) {
  Exec("CREATE TABLE Domains (D_ID INTEGER)");
  EXPECT_FALSE(UpgradeAccountsDatabase(connectionText));
  EXPECT_NE(ErrorLog().find("Could not determine version of Accounts database, skipping upgrade procedures."),
            std::string::npos);
  // Nothing may be altered before the version is known: the one-column table must stay as it was.
  EXPECT_FALSE(HasColumn("Domains", "D_Set"));
  // No version is written on refusal either, otherwise the next run would take the untouched
  // layout for a current one.
  EXPECT_EQ(StoredVersion(), "");
  EXPECT_FALSE(UpgradeDatabaseSchema(connectionText, 2));
  EXPECT_FALSE(UpgradeDatabaseSchema("", kSchemaAccounts));
}

TEST_P(SchemaTest, LaterStepsOnlyFromADatedVersion) {
  CreateAccountsSchema();
  Exec("INSERT INTO Users (U_ID, U_Mailbox) VALUES (7, 'anna')");
  Exec("INSERT INTO UserAccess (UA_U_ID, UA_LastIP) VALUES (7, '192.0.2.1')");
  // The tables are already current, so the steps run against columns that exist and must cope with
  // that.
  StoreVersion("10.5.0 (2012-09-25)");
  // Through the one-time initialisation, which re-enters itself for the update.
  EXPECT_TRUE(DBInitAccounts(true, true));
  EXPECT_EQ(StoredVersion(), kSchemaVersion);
  const std::string log = AllLogs();
  EXPECT_NE(log.find(std::string(kAccountsPrefix) + " Original Version=10.5.0 (2012-09-25)"), std::string::npos);
  // The step that equals the stored version does not run again. The line with the original version
  // does not match this text, as other words follow the prefix there.
  EXPECT_EQ(log.find(std::string(kAccountsPrefix) + " 10.5.0 (2012-09-25)"), std::string::npos) << log;
  // The number is the same as the stored one, so the date decides: 2012-12-21 is later than
  // 2012-09-25 and the step runs.
  EXPECT_NE(log.find(std::string(kAccountsPrefix) + " 10.5.0 (2012-12-21)"), std::string::npos);
  EXPECT_NE(log.find(std::string(kAccountsPrefix) + " 11.3.0 (2015-07-10)"), std::string::npos);
  EXPECT_EQ(log.find(std::string(kAccountsPrefix) + " 8.5.2"), std::string::npos);
  // The access table was rebuilt with its rows.
  EXPECT_EQ(Scalar("SELECT UA_LastIP FROM UserAccess WHERE UA_U_ID = 7"), "192.0.2.1");
  // The rebuild goes through a second table, which must be gone afterwards.
  EXPECT_FALSE(HasColumn("UserAccess_temp", "UA_U_ID"));
}

TEST_P(SchemaTest, StepsChosenByTheStoredVersion) {
  CreateAccountsSchema();
  struct TCase {
    const char* Stored;
    // These are samples, not full lists: steps that must have a log line and steps that must not.
    std::vector<const char*> Run, Skipped;
  } cases[] = {
      // Numbers only up to 8.9.5-3; "-3" counts as a fourth number.
      {"8.5.2", {"8.9.5-3", "10.0.0 (2009-02-17)"}, {"8.5.2", "8.3.17"}},
      {"10.0.0 (2009-02-17)", {"10.0.0 (2009-08-19)"}, {"10.0.0 (2009-02-17)", "8.9.5-3"}},
      // A newer layout runs nothing and is set back to the current text.
      {"12.0.0 (2020-01-01)", {}, {"11.3.0 (2015-07-10)", "7.4.6"}},
  };
  for (const TCase& c : cases) {
    // Each case gets its own log folder, because a line from an earlier case would falsify the
    // checks for skipped steps.
    test::TempDir logs;
    MailServer().Set(TMailServer::LogPath, logs.Path() + "/");
    PublishMailServerSettings();
    // Only the version is turned back. The tables stay as the previous case left them.
    StoreVersion(c.Stored);
    EXPECT_TRUE(UpgradeAccountsDatabase(connectionText));
    EXPECT_EQ(StoredVersion(), kSchemaVersion) << c.Stored;
    const std::string log = test::ReadLogs(logs.Path(), "");
    // The line end is part of the search text, so a step is found only as a whole and not as the
    // start of a longer version.
    for (const char* step : c.Run)
      EXPECT_NE(log.find(std::string(kAccountsPrefix) + " " + step + "\r\n"), std::string::npos) << c.Stored << step;
    for (const char* step : c.Skipped)
      EXPECT_EQ(log.find(std::string(kAccountsPrefix) + " " + step + "\r\n"), std::string::npos) << c.Stored << step;
  }
}

TEST_P(SchemaTest, OldLayoutUpgradesWithoutLosingData) {
  // A 7.4.6 layout: dates as dates, the pre-7.4.7 IMAP column, and none of
  // the columns the 7.4.7 copy reads besides it.
  Exec("CREATE TABLE Users (U_ID INTEGER, U_IMAP VARCHAR(1), U_AccountValidTill DATE)");
  Exec("CREATE TABLE Domains (D_ID INTEGER, D_ExpiresOn DATE)");
  Exec("CREATE TABLE Aliases (A_Alias VARCHAR(63), A_Domain VARCHAR(95), A_UserID INTEGER NOT NULL)");
  // The two dates cover an ordinary day and the leap day of a century year.
  Exec("INSERT INTO Users (U_ID, U_IMAP, U_AccountValidTill) VALUES (1, '2', '2012-09-25')");
  // This row has no date, to show that the conversion keeps NULL as NULL.
  Exec("INSERT INTO Users (U_ID, U_IMAP) VALUES (2, '1')");
  Exec("INSERT INTO Domains (D_ID, D_ExpiresOn) VALUES (1, '2000-02-29')");
  StoreVersion("7.4.6");
  // The upgrade reports success even though one of its steps cannot run on this layout.
  EXPECT_TRUE(UpgradeAccountsDatabase(connectionText));
  EXPECT_EQ(StoredVersion(), kSchemaVersion);
  // The failed 7.4.7 copy left its source column.
  EXPECT_EQ(Scalar("SELECT U_IMAP FROM Users WHERE U_ID = 1"), "2");
  // 8.5.2: day numbers in integer columns, no temporary column left.
  EXPECT_EQ(Scalar("SELECT U_AccountValidTill FROM Users WHERE U_ID = 1"), std::to_string(DayNumber(2012, 9, 25)));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users WHERE U_ID = 2 AND U_AccountValidTill IS NULL"), "1");
  // The value expected here is 2451604.
  EXPECT_EQ(Scalar("SELECT D_ExpiresOn FROM Domains WHERE D_ID = 1"), std::to_string(DayNumber(2000, 2, 29)));
  EXPECT_FALSE(HasColumn("Users", "U_Temp"));
  EXPECT_FALSE(HasColumn("Domains", "D_Temp"));
  for (const char* column : {"U_AVScan", "U_InboxCountLimit", "G_HABFolderName", "U_ABQStatus"})
    EXPECT_TRUE(HasColumn("Users", column)) << column;
  for (const char* column : {"D_OtherAccess", "D_EditCounter", "D_AntiSpamTresholds", "D_NumberLimit"})
    EXPECT_TRUE(HasColumn("Domains", column)) << column;
  EXPECT_FALSE(HasColumn("Domains", "D_AVScan"));  // moved into D_OtherAccess
}

TEST_P(SchemaTest, AntiSpamAndLogsUpgrades) {
  Exec("CREATE TABLE Senders (SndEmail VARCHAR(127), SndAuthorized VARCHAR(1), SndCreatedOn INTEGER, "
       "SndFolder VARCHAR(60), SndOwner VARCHAR(127))");
  Exec("CREATE TABLE IPs (ipAddress VARCHAR(127), ipEmail VARCHAR(127), ipAuthorized VARCHAR(1), "
       "ipCreationDate INTEGER, ipCreationTime INTEGER)");
  Exec("INSERT INTO Senders (SndEmail, SndOwner) VALUES ('a@example.com', 'anna')");
  // The Logs upgrade further down uses the same database with its own key, so neither version
  // affects the other.
  StoreVersion("8.2.13", kAntiSpamVersionKey);
  EXPECT_TRUE(UpgradeDatabaseSchema(connectionText, kSchemaAntiSpam));
  EXPECT_EQ(StoredVersion(kAntiSpamVersionKey), kSchemaVersion);
  for (const char* column : {"SndDomain", "SndIP", "SndWord", "SndCreatedAt", "SndSubject"})
    EXPECT_TRUE(HasColumn("Senders", column)) << column;
  EXPECT_EQ(Scalar("SELECT SndOwner FROM Senders"), "anna");
  // SQLite does not enforce VARCHAR widths, so a test of the width needs a server that does.
  if (Kind() == dbtMySQL) {
    EXPECT_TRUE(TryExec("UPDATE Senders SET SndIP = '" + std::string(45, '1') + "'"));
  }

  Exec("CREATE TABLE Logs (L_Type INTEGER, L_Value VARCHAR(255))");
  StoreVersion("7.4.5", kLogsVersionKey);
  EXPECT_TRUE(UpgradeDatabaseSchema(connectionText, kSchemaLogs));
  EXPECT_TRUE(HasColumn("Logs", "L_ServerID"));
  EXPECT_EQ(StoredVersion(kLogsVersionKey), kSchemaVersion);
}

TEST_P(SchemaTest, CopyCarriesRowsAndVersion) {
  test::TempDir sourceDir;
  // The source is an SQLite file whatever kind is under test, so the copy crosses database kinds
  // when the target is a server.
  const std::string source = sourceDir / "source.db;;;;7;3";
  ASSERT_TRUE(CreateSchemaDatabase(source, kCopyAccounts));
  {
    // The block closes the query and the connection before the copy opens the same file.
    auto c = test::OpenConnection(source);
    auto q = test::NewQuery(*c);
    test::RunSQL(*q, "INSERT INTO Users (U_ID, U_Mailbox, U_Password) VALUES (7, 'anna', 'pw')");
    test::RunSQL(*q, "INSERT INTO Domains (D_ID, D_Domain) VALUES (1, 'example.com')");
    test::RunSQL(*q, "INSERT INTO UserAccess (UA_U_ID) VALUES (7)");
    // A row of an account that is gone must not fail the copy.
    test::RunSQL(*q, "PRAGMA foreign_keys = OFF");
    test::RunSQL(*q, "INSERT INTO UserAccess (UA_U_ID) VALUES (99)");
  }
  EXPECT_TRUE(CopySchemaDatabase(source, connectionText, tmp / "copy.log", kCopyAccounts, nullptr));
  EXPECT_EQ(Scalar("SELECT U_Mailbox FROM Users WHERE U_ID = 7"), "anna");
  EXPECT_EQ(Scalar("SELECT D_Domain FROM Domains WHERE D_ID = 1"), "example.com");
  EXPECT_EQ(Scalar("SELECT UA_U_ID FROM UserAccess WHERE UA_U_ID = 7"), "7");
  // The version has to travel with the rows, otherwise a later upgrade would refuse the copy for
  // lack of one.
  EXPECT_EQ(StoredVersion(), kSchemaVersion);
}

GS_ACCOUNTS_DB_SUITE(SchemaTest);

}  // namespace
}  // namespace gs
