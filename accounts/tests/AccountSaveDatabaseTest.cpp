// Saving accounts with the accounts in the database, on SQLite and on a real
// PostgreSQL server: new rows and their ids, updates, a rename whose row
// cannot be written (the mailbox folder goes back), and names that are
// only text to the statements.
#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/tests/AccountSaveTestSupport.h"
#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Each test runs once per database kind, with a fresh schema, one domain and a recorder for the
// calls a save makes. The mailbox folders are real ones under the temporary folder, so a test can
// compare the row and the disk after the same save.
class AccountSaveDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns to this method without ending it, so it
    // has to stop here before using the database.
    if (IsSkipped() || HasFatalFailure()) return;
    ClearDomainList();
    ASSERT_TRUE(AddDomain("example.org", 1));
    CreateAccountsSchema();
    MailServer().Set(TMailServer::MailPath, tmp / "mail/");
    MailServer().Set(TMailServer::PathStyle, 1);
    MailServer().Set(TMailServer::MaintenanceLogMode, 1);
    PublishMailServerSettings();
    savedSave = AccountSaveSettings();
    TAccountSaveSettings s;
    // The settings in force were saved just above; the tests run on defaults with this one field
    // changed.
    s.GroupwareMode = 1;
    SetAccountSaveSettings(s);
    previousCalls = SetAccountSaveCalls(&calls);
  }
  void TearDown() override {
    SetAccountSaveCalls(previousCalls);
    SetAccountSaveSettings(savedSave);
    ClearDomainList();
    AccountsDBTest::TearDown();
  }
  // The mailbox name is taken from the first alias, so "peter;pete" gives "peter".
  static TUserSetting User(const std::string& aliases) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, aaUser);
    a.Set(TUserSetting::Alias, aliases);
    a.Set(UserFields::MailBox, CutAtSemicolon(aliases));
    a.Set(UserFields::Password, "pw");
    return a;
  }
  static TUserSetting Read(int32_t id) {
    TUserSetting a;
    EXPECT_GT(ReadAccountRecord("example.org", a, id), 0) << id;
    return a;
  }
  // Saves the stored account under new aliases; the save's result.
  static bool Rename(int32_t id, const std::string& aliases) {
    TUserSetting a = Read(id);
    a.Set(TUserSetting::Alias, aliases);
    // The number is passed by reference and may be written by the save. A local copy lets the
    // helper check that an existing account keeps its id.
    int32_t n = id;
    const bool saved = SaveAccount("example.org", a, n, "admin");
    EXPECT_EQ(n, id);
    return saved;
  }
  // A message file in peter's default folder; the mail folder.
  std::string PutPeterMail() {
    const std::string mail = tmp / "mail";
    fs::create_directories(mail + "/example.org/peter");
    test::Put(mail + "/example.org/peter/1.imap", "mail");
    return mail;
  }
  // Updates of Users that would rename to "blocked..." fail in the database.
  void BlockRenames() {
    // The databases differ in how a trigger refuses a row: SQLite takes the statement in the
    // trigger body, PostgreSQL needs a function that raises the error. Both act before the update,
    // so the old row stays.
    if (Kind() == dbtSQLite) {
      Exec("CREATE TRIGGER block_rename BEFORE UPDATE ON Users WHEN NEW.U_Alias LIKE 'blocked%' "
           "BEGIN SELECT RAISE(ABORT, 'blocked'); END");
      return;
    }
    Exec("CREATE OR REPLACE FUNCTION block_rename() RETURNS trigger AS $$ BEGIN "
         "IF NEW.U_Alias LIKE 'blocked%' THEN RAISE EXCEPTION 'blocked'; END IF; RETURN NEW; END $$ "
         "LANGUAGE plpgsql");
    Exec("CREATE TRIGGER block_rename BEFORE UPDATE ON Users FOR EACH ROW EXECUTE FUNCTION block_rename()");
  }

  test::TSaveCallsRecorder calls;
  IAccountSaveCalls* previousCalls = nullptr;
  TAccountSaveSettings savedSave;
};

TEST_P(AccountSaveDatabaseTest, RowsAreAddedUpdatedAndRenamed) {
  TUserSetting peter = User("peter;pete");
  // -1 asks for a new row, and the save puts the row's id in its place.
  int32_t id = -1;
  ASSERT_TRUE(SaveAccount("example.org", peter, id, "admin"));
  EXPECT_GT(id, 0);
  EXPECT_EQ(Read(id).Get(UserFields::MailBoxPath), "example.org/peter/");
  // Names are text to the statements.
  TUserSetting odd = User("o'brien;x'); drop table users; --");
  int32_t oddId = -1;
  ASSERT_TRUE(SaveAccount("example.org", odd, oddId, "admin"));
  // The quote and the statement end inside the alias must come back unchanged, which also proves
  // that the Users table is still there.
  EXPECT_EQ(Read(oddId).Get(TUserSetting::Alias), "o'brien;x'); drop table users; --");

  const std::string mail = PutPeterMail();
  ASSERT_TRUE(Rename(id, "petra;pete"));
  EXPECT_EQ(Read(id).Get(TUserSetting::Alias), "petra;pete");
  EXPECT_EQ(Read(id).Get(UserFields::MailBoxPath), "example.org/petra/");
  EXPECT_EQ(test::Get(mail + "/example.org/petra/1.imap"), "mail");
  EXPECT_EQ(FindAccountRecordIndex("example.org", "petra"), id);
  // Kind 3 is a new account and 2 a changed first alias. The rename is reported under the old
  // name, and o'brien's second alias is not part of the notice.
  EXPECT_EQ(calls.Changes, (std::vector<std::string>{"example.org peter 3", "example.org o'brien 3",
                                                     "example.org peter 2"}));

  // An id without its row writes nothing.
  TUserSetting ghost = User("ghost");
  // An id beyond those created here. The save must fail and not fall back to inserting a row,
  // which the lookup by name confirms with -1.
  int32_t ghostId = oddId + 100;
  EXPECT_FALSE(SaveAccount("example.org", ghost, ghostId, "admin"));
  EXPECT_EQ(FindAccountRecordIndex("example.org", "ghost"), -1);
  EXPECT_NE(AllLogs().find("Error saving account: Can not save user ghost into database"), std::string::npos);
}

TEST_P(AccountSaveDatabaseTest, ARenameTheDatabaseRefusesLeavesFolderAndRowAsTheyWere) {
  TUserSetting peter = User("peter");
  int32_t id = -1;
  ASSERT_TRUE(SaveAccount("example.org", peter, id, "admin"));
  const std::string mail = PutPeterMail();
  // Installed after the first save, so peter's row exists and the next update is the one that
  // fails.
  BlockRenames();
  calls.Changes.clear();

  EXPECT_FALSE(Rename(id, "blocked"));
  EXPECT_EQ(Read(id).Get(TUserSetting::Alias), "peter");
  EXPECT_EQ(test::Get(mail + "/example.org/peter/1.imap"), "mail");
  // The folder moves before the row is written. Once the row is refused, the mail must be back
  // under peter, with no folder left under the new name and no notice sent.
  EXPECT_FALSE(fs::exists(mail + "/example.org/blocked"));
  EXPECT_TRUE(calls.Changes.empty());
  EXPECT_NE(AllLogs().find("Can not save user blocked into database"), std::string::npos);
}

// The name function makes the database kind part of each test's name, so a failure shows which one
// it came from.
INSTANTIATE_TEST_SUITE_P(Kinds, AccountSaveDatabaseTest, ::testing::Values(kSQLite, kPostgreSQL),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
