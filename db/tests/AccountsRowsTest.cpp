// Users, Aliases and Domains rows on every database kind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "db/AccountsDBHooks.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitDomains.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

// Fixture for both suites in this file. Each test starts from a fresh accounts schema, and rows
// are read back through the base class's query, so a test can compare the stored columns as well
// as the record rebuilt from them.
class AccountsRowsTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    // A skip raised inside the base SetUp only returns from that function, so it has to be tested
    // here before the schema is created on a connection that may not be there.
    if (IsSkipped()) return;
    ASSERT_TRUE(CreateSchemaDatabase(connectionText, kCopyAccounts));
    // The schema was just created, so any earlier finding about the Aliases table must not carry
    // over. BothAliasStorageForms makes the same call after it drops the table.
    SetAliasesRecheck(true);
  }
  void TearDown() override {
    // Tests replace the password and domain list hooks, which are process-wide. Putting the saved
    // set back first keeps a test's lambda from being called by the next suite.
    AccountsDBHooks() = savedHooks;
    // A server's database is shared with suites whose own "users" table the
    // key of UserAccess would hold on to.
    if (GetParam().Server && query)
      for (const char* table : kTables) DropTable(table);
    // Runs last because the drops above still need the query.
    AccountsDBTest::TearDown();
  }

  // Reads row id back into a record.
  bool ReadRow(int32_t id, TUserSetting& s, std::string& domain, bool shortRead = false) {
    // Returns false when the row does not exist, leaving s and domain untouched. A row with a
    // different id is recorded as a test failure but does not change the return value.
    query->SQL().Clear();
    query->SQL().Add("SELECT * FROM Users WHERE U_ID = " + std::to_string(id));
    query->Open();
    if (query->Eof()) return false;
    int32_t readID = 0;
    const bool ok = DBReadUserRow(query.get(), s, domain, readID, shortRead);
    query->Close();
    EXPECT_EQ(readID, id);
    return ok;
  }
  // One stored column as text, which bypasses the record mapping. Numbers are therefore compared
  // in decimal form, such as "5".
  std::string Column(int32_t id, const std::string& column) {
    return Scalar("SELECT " + column + " FROM Users WHERE U_ID = " + std::to_string(id));
  }

  // Copied when the fixture is constructed, which googletest does anew for each test and before
  // SetUp, so it holds the hooks as they were before the test changed them.
  TAccountsDBHooks savedHooks = AccountsDBHooks();
};

// One account of each kind with every mapped field set; values fit the
// schema's column widths on every kind.
struct TKindCase {
  // Also becomes the first alias in Account. Keep it lower case: saving lowers aliases, and the
  // round trip test compares the whole record.
  const char* Name;
  TAliasAttribute Kind;
  // Sets the fields that belong to this kind. It runs after the common fields, so it could
  // override them.
  void (*Fill)(TUserSetting&);
};

// Values are chosen so that a wrong mapping shows. Fields that share one column get different
// values where they can, and the date is a whole day because the time of day is not stored.
void FillUser(TUserSetting& s) {
  using namespace UserFields;
  s.Set(MailBox, "john");
  s.Set(AccountDisabled, usDisabledReceive);
  s.Set(AccountValid, true);
  s.Set(AccountValidTill, 45000.0);
  s.Set(ValidityReport, true);
  // The two 16-bit halves differ, 5 above and 7 below, so swapping or dropping a half changes the
  // value.
  s.Set(ValidityReportDays_InactiveFor, 0x00050007);
  s.Set(AuthMode, amDLL);
  s.Set(AccountType, atIMAP);
  s.Set(IMAPMailbox, "INBOX.x");
  // Above 2147483647, so a path through a signed 32-bit integer would bring it back negative.
  s.Set(MaxMessageSize, 4000000000u);
  s.Set(DeleteExpire, true);
  s.Set(NULL_, true);
  s.Set(SpamAdmin, true);
  s.Set(ETRN, true);
  s.Set(SpamFolder, sfmFolder);
  // The quote would end an SQL string literal early if the value were not escaped or bound. The
  // backslash in AuthModeValue below does the same job for servers that treat it as an escape
  // character.
  s.Set(Password, "pa'ss");
  s.Set(AuthModeValue, "lib\\name");
  s.Set(ReportMode, rmAll);
  s.Set(DomainAdminType, 2);
  s.Set(MailBoxPath, "j/john/");
  s.Set(Admin, true);
  s.Set(MaxBox, true);
  s.Set(MaxBoxSize, 1024);
  s.Set(RespondOnlyIfToMe, true);
  s.Set(Respond, 0x0D);
  s.Set(ServicesAccess, 0xA5);
  s.Set(UseRemoteAddress, true);
  s.Set(ForwardTo, "fwd@example.org");
  s.Set(RespondWithValidity, "resp.txt;45000-45010");
  s.Set(MailIn, "in@x");
  s.Set(MailOut, "out@x");
  s.Set(ValidReport, "report@x");
  s.Set(DeleteOlder, true);
  s.Set(DeleteOlderDays, 30);
  s.Set(ForwardOlder, true);
  s.Set(ForwardOlderDays, 60);
  // ReplyFrom, AlternateEmail, UserFlags and CopiesFlags share the column U_ForceFromAddress,
  // joined with "|" in that order.
  s.Set(ReplyFrom, "from@x");
  s.Set(AlternateEmail, "alt@x");
  s.Set(UserFlags, 3);
  s.Set(CopiesFlags, 1);
  s.Set(ForwardOlderTo, "old@x");
  s.Set(RemoteAddress, "remote@x");
  s.Set(ExcludeFlags, 9);
  // 0x12345 is 74565, which does not fit in 16 bits, so a truncated limit would be noticed.
  UserNumberLimit(s, 0x12345, true);
  s.Set(MBLimit, 500);
  s.Set(InboxCountLimit, 1000);
  s.Set(TUserSetting::ABQstatus, 'B');
}

// Serves three kinds in the table below: mailing list, list server and group.
void FillList(TUserSetting& s) {
  using namespace ListFields;
  // Mixed case and a ";" inside a plain value: unlike an alias list, it must come back unchanged.
  s.Set(MailingListFile, "Members.TXT;x");
  s.Set(CopyToOwner, true);
  s.Set(DigestConfirmed, 2);
  s.Set(ListServer, true);
  s.Set(SendToSender, true);
  s.Set(MaxListSize, 2048);
  s.Set(SendAllLists, alODBC);
  s.Set(Moderated, true);
  s.Set(ServerModerated, true);
  s.Set(DenyEXPNList, true);
  s.Set(MaxList, true);
  s.Set(GSpamFolder, sfmNoFolder);
  s.Set(SetValue, mhsBoth);
  s.Set(MembersOnly, true);
  s.Set(ModeratedPassword, "modpw");
  s.Set(ListNotify, 3);
  s.Set(SetSender, mhsOn);
  s.Set(ValueMode, mhvReplyTo);
  s.Set(JoinR, true);
  s.Set(ListBatch, 77);
  s.Set(LeaveR, true);
  s.Set(ListsR, true);
  s.Set(WhichR, true);
  s.Set(ReviewR, true);
  s.Set(HeaderValue, "X-List: yes");
  s.Set(HelpFile, "help.txt");
  s.Set(AddToSubject, "[list]");
  s.Set(FooterFile, "footer.txt");
  s.Set(ListSubject, true);
  s.Set(ListSender, lsOwner);
  s.Set(HeaderFile, "header.txt");
  s.Set(SubListFile, "sub.txt;leave.txt");
  s.Set(OwnerAddress, "owner@x");
  s.Set(SeparateTo, true);
  s.Set(EditSentDate, true);
  s.Set(Personalized, 2);
  // Stored in the same column as another value, multiplied by 256; the packed column test spells
  // out the sum.
  s.Set(MaxMembers, 100);
  s.Set(DefaultRights, 5);
  s.Set(GroupwareFlags, 0x41);
  s.Set(GroupwareRightsDefault, 'r');
  s.Set(ServicesAccess, 0xA0);
  s.Set(HABFoldername, "Staff");
}

void FillExecutable(TUserSetting& s) {
  using namespace ExecFields;
  s.Set(Application, "/usr/bin/true");
  // The value holds the same "%s" that the query builder uses as its placeholder, so it must be
  // carried as data and not expanded.
  s.Set(Parameters, "-x %s");
  s.Set(ExecForwardCopy, "copy@x");
  s.Set(ExecPass, "pass");
  s.Set(ExecType, etURL);
}

void FillNotification(TUserSetting& s) {
  using namespace NotifyFields;
  s.Set(MailAddress, "sms@x");
  s.Set(SMSIntoSubject, true);
  s.Set(SendTo, true);
  s.Set(SendFrom, true);
  s.Set(SendSubject, true);
  s.Set(Size, 160);
  s.Set(SendBody, true);
  s.Set(SendDateTime, true);
  s.Set(SMSCount, 3);
  s.Set(SMSSender, lsSender);
  s.Set(FilterSend, true);
  s.Set(SMSForwardCopy, "fc@x");
  s.Set(FilterContain, "urgent");
  s.Set(FilterType, ftFilter);
  s.Set(SMSSubject, "subj");
  s.Set(SMSBody, "body");
  s.Set(SMSFile, "sms.txt");
  s.Set(SMSFrom, "from");
  s.Set(SMSFilterFile, "filter.txt");
  s.Set(IMNotify, true);
  s.Set(SkipAttach, true);
  s.Set(FilterHeaderType, htRBL);
  s.Set(FilterContainType, ctNoContainFile);
}

void FillStaticRoute(TUserSetting& s) {
  using namespace RouteFields;
  s.Set(ExternalFilterFile, "ext.dll");
  s.Set(FilterFile, "filter.txt");
  s.Set(SaveTo, "/var/save");
  s.Set(ExternalDomain, true);
  s.Set(ActivityValue, "host.example.org");
  s.Set(ExternalFilter, rfAll);
  s.Set(ExternalFilterType, eftURL);
  s.Set(Activity, sraDeliverToThisDomain);
}

void FillCatalog(TUserSetting& s) {
  using namespace CatalogFields;
  s.Set(CatalogFile, "catalog.txt");
  s.Set(CatalogGet, true);
  s.Set(CatalogDir, true);
  s.Set(CatalogSubject, true);
  s.Set(CatalogSender, lsOwner);
  s.Set(CatalogSendTo, true);
  s.Set(CatalogPassword, "catpw");
}

void FillResource(TUserSetting& s) {
  using namespace ResourceFields;
  s.Set(ResourceManagers, "boss@x;deputy@x");
  s.Set(ResourceType, rtCar);
  s.Set(ResourceUnavailable, true);
  s.Set(ResourceAllowConflicts, true);
  s.Set(ResourceOrganizersFile, "organizers.txt");
  s.Set(ResourceNotificationToManager, true);
}

// Other tests pick entry 0 as the user and entry 1 as the mailing list, so new kinds belong after
// these two. The order also fixes the ids that the round trip test expects, 1 to 9.
const TKindCase kKindCases[] = {
    {"user", aaUser, FillUser},           {"mailinglist", aaMailingList, FillList},
    {"executable", aaExecutable, FillExecutable}, {"notification", aaNotification, FillNotification},
    {"staticroute", aaStaticRoute, FillStaticRoute}, {"catalog", aaCatalog, FillCatalog},
    {"listserver", aaListServer, FillList}, {"group", aaGroup, FillList},
    {"resource", aaResource, FillResource},
};

// Builds the full record for one case: the fields common to every kind, then the kind's own. For
// "user" the alias list is "user;second".
TUserSetting Account(const TKindCase& c) {
  TUserSetting s;
  s.Set(TUserSetting::Attribute, c.Kind);
  s.Set(TUserSetting::BW, 3);
  s.Set(TUserSetting::Name, std::string("Display ") + c.Name);
  // 0x81 sets the highest and the lowest bit of a byte, so both ends of the mask are covered.
  s.Set(TUserSetting::OtherAccess, 0x81);
  s.Set(TUserSetting::Alias, std::string(c.Name) + ";second");
  c.Fill(s);
  return s;
}

// Saves each kind as a new row, reads it back and compares whole records, then saves again under
// the id it received.
TEST_P(AccountsRowsTest, EveryKindRoundTripsThroughItsRow) {
  int32_t expectedID = 0;
  for (const TKindCase& c : kKindCases) {
    SCOPED_TRACE(c.Name);
    TUserSetting s = Account(c);
    // An id of -1 asks for a new row, and a successful save replaces it with the row's id. Any
    // later save with that id is an update.
    int32_t id = -1;
    ASSERT_TRUE(DBSaveUser("Example.ORG", s, id));
    // The table starts empty, so ids run 1, 2, 3 in the order of the case table. A gap or a reused
    // id fails here.
    EXPECT_EQ(id, ++expectedID);
    TUserSetting read;
    std::string domain;
    ASSERT_TRUE(ReadRow(id, read, domain));
    // The domain was passed as "Example.ORG"; the row keeps it in lower case.
    EXPECT_EQ(domain, "example.org");
    TUserSetting expected = s;
    // A record read from a row carries the row's id, so the id is put into the expected copy
    // before the comparison.
    SetUserSettingID(expected, id);
    // Whole days: the time of day does not survive.
    EXPECT_TRUE(read == expected);
    // A second save updates the row in place.
    s.Set(TUserSetting::Name, "Renamed");
    ASSERT_TRUE(DBSaveUser("example.org", s, id));
    ASSERT_TRUE(ReadRow(id, read, domain));
    EXPECT_EQ(read.Get(TUserSetting::Name), "Renamed");
  }
}

// Checks the raw column text for fields that share a column. A round trip alone would miss a
// layout that is wrong in the same way on writing and on reading, and existing databases depend on
// this layout.
TEST_P(AccountsRowsTest, PackedColumnsHoldTheirComposedValues) {
  TUserSetting user = Account(kKindCases[0]);
  int32_t userID = -1;
  ASSERT_TRUE(DBSaveUser("example.org", user, userID));
  EXPECT_EQ(Column(userID, "U_NULL"), "5");  // NULL + 4 * SpamAdmin
  EXPECT_EQ(Column(userID, "U_ETRN"), "5");  // ETRN + 2 * sfmFolder
  EXPECT_EQ(Column(userID, "U_ForceFromAddress"), "from@x|alt@x|3|1");
  EXPECT_EQ(Column(userID, "U_NumberSendLimit"), std::to_string(0x12345));
  // The date is stored as a Julian day number rather than as the record's own day count.
  EXPECT_EQ(Column(userID, "U_AccountValidTill"), std::to_string(DateToJulianDay(45000.0)));
  EXPECT_EQ(Column(userID, "U_Mailbox"), "john");

  TUserSetting list = Account(kKindCases[1]);
  int32_t listID = -1;
  ASSERT_TRUE(DBSaveUser("example.org", list, listID));
  // 100 * 256 + 2 = 25602, where 100 is the MaxMembers value from FillList.
  EXPECT_EQ(Column(listID, "U_NumberSendLimit"), "25602");
  EXPECT_EQ(Column(listID, "U_NoMailList"), "5");
  // The flags take the low byte and the rights character the next one: 65 + 256 * 114 = 29249.
  EXPECT_EQ(Column(listID, "U_ForwardOlderDays"), std::to_string(0x41 + 256 * 'r'));

  // A value without "|" fills ReplyFrom only; a zero date reads as zero.
  Exec("UPDATE Users SET U_ForceFromAddress = 'only@x', U_AccountValidTill = 0 WHERE U_ID = " +
       std::to_string(userID));
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(ReadRow(userID, read, domain));
  EXPECT_EQ(read.Get(UserFields::ReplyFrom), "only@x");
  EXPECT_EQ(read.Get(UserFields::AlternateEmail), "");
  // The flags part is absent from 'only@x', and an absent part reads as zero instead of failing
  // the row.
  EXPECT_EQ(read.Get(UserFields::UserFlags), 0);
  EXPECT_EQ(read.Get(UserFields::AccountValidTill), 0.0);
}

// The last argument of ReadRow asks for a short read. Fields outside the short set must stay at
// their defaults even though the row holds values for them.
TEST_P(AccountsRowsTest, ShortReadsFillOnlyTheListColumns) {
  int32_t userID = -1, listID = -1;
  ASSERT_TRUE(DBSaveUser("example.org", Account(kKindCases[0]), userID));
  ASSERT_TRUE(DBSaveUser("example.org", Account(kKindCases[1]), listID));
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(ReadRow(userID, read, domain, true));
  EXPECT_EQ(read.Get(UserFields::DomainAdminType), 2);
  EXPECT_TRUE(read.Get(UserFields::Admin));
  EXPECT_EQ(read.Get(UserFields::MailBox), "");
  // The row was saved with 3, so zero shows that the column was left out of the short read and not
  // that it was empty.
  EXPECT_EQ(read.Get(TUserSetting::BW), 0);
  EXPECT_EQ(read.Get(TUserSetting::Name), "Display user");
  ASSERT_TRUE(ReadRow(listID, read, domain, true));
  EXPECT_TRUE(read.Get(ListFields::ListServer));
  EXPECT_EQ(read.Get(ListFields::MailingListFile), "");
}

// Alias lists have two stored forms, chosen by whether the table Aliases exists. This test saves
// in the first form, drops the table and saves in the second.
TEST_P(AccountsRowsTest, BothAliasStorageForms) {
  TUserSetting s = Account(kKindCases[0]);
  s.Set(TUserSetting::Alias, "John;J.Doe");
  int32_t id = -1;
  ASSERT_TRUE(DBSaveUser("Example.ORG", s, id));
  // With the table present the column holds the lowered list without outer separators, and each
  // alias has a row of its own as well.
  EXPECT_EQ(Column(id, "U_Alias"), "john;j.doe");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases WHERE A_UserID = " + std::to_string(id) +
                   " AND A_Domain = 'example.org' AND A_Alias IN ('john', 'j.doe')"),
            "2");
  // An update replaces the alias rows as a whole.
  s.Set(TUserSetting::Alias, "john;;other");
  ASSERT_TRUE(DBSaveUser("example.org", s, id));
  // "john;;other" has an empty middle entry that gets no row. The old row for "j.doe" must be gone
  // too, or the count would be 3.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases WHERE A_UserID = " + std::to_string(id)), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases WHERE A_Alias = 'other'"), "1");

  // Without table Aliases the list is kept between two ";".
  Drop("Aliases");
  // Needed after the drop so that the next save looks for the table again and switches to the
  // other form.
  SetAliasesRecheck(true);
  s.Set(TUserSetting::Alias, "Mixed;Case");
  int32_t old = -1;
  ASSERT_TRUE(DBSaveUser("example.org", s, old));
  EXPECT_EQ(Column(old, "U_Alias"), ";mixed;case;");
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(ReadRow(old, read, domain));
  // The outer ";" belong to the stored form only: ";mixed;case;" reads back as "mixed;case".
  EXPECT_EQ(read.Get(TUserSetting::Alias), "mixed;case");
}

// Covers the length limit of the alias list, where cutting one character too many would damage the
// last entry.
TEST_P(AccountsRowsTest, AnAliasListOfExactly255CharactersKeepsItsLastAlias) {
  std::string list;
  // Each entry such as "alias100;" has 9 characters. After 26 entries the list has 234, still
  // below 240, so a 27th brings it to 243.
  for (int i = 0; list.size() < 240; ++i) list += "alias" + std::to_string(100 + i) + ";";
  // Fills the remaining 12 characters with one alias of "z" and no separator after it, so the last
  // alias ends exactly at character 255.
  list += std::string(255 - list.size(), 'z');
  ASSERT_EQ(list.size(), 255u);
  TUserSetting s = Account(kKindCases[0]);
  s.Set(TUserSetting::Alias, list);
  int32_t id = -1;
  ASSERT_TRUE(DBSaveUser("example.org", s, id));
  // The alias after the last ";", here twelve "z". A list cut to 254 characters would store
  // eleven, and the exact match below would count 0.
  const std::string last = list.substr(list.rfind(';') + 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases WHERE A_Alias = '" + last + "'"), "1");
}

TEST_P(AccountsRowsTest, FailedSavesWriteNothing) {
  // An update of a row that no longer exists fails.
  TUserSetting s = Account(kKindCases[0]);
  // An id that is set means update, and the table is empty, so no row matches. The save must
  // report this instead of inserting row 42.
  int32_t missing = 42;
  EXPECT_FALSE(DBSaveUser("example.org", s, missing));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases"), "0");
  EXPECT_EQ(missing, 42);

  // A row statement that fails leaves neither the row nor its aliases.
  Drop("UserAccess");
  // UserAccess has to go first, because its key refers to this table and would block the drop on a
  // server.
  Drop("Users");
  // The new table still has U_ID and U_Type, but lacks the other columns of an account row, so the
  // row statement itself fails.
  Exec("CREATE TABLE Users (U_ID INTEGER NOT NULL, U_Type INTEGER, PRIMARY KEY (U_ID))");
  int32_t id = -1;
  EXPECT_FALSE(DBSaveUser("example.org", s, id));
  // The id stays -1 after a failed insert, so the caller does not hold an id that has no row and
  // can try again as an insert.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases"), "0");
}

// Two threads insert 15 accounts each into the same table at the same time. Every save must
// succeed, and no two may end up with the same id.
TEST_P(AccountsRowsTest, ConcurrentInsertsGetDistinctIDs) {
  // SQLite writers of several processes are kept apart by the accounts lock
  // instead; the servers let two writers race for the same new id.
  if (!GetParam().Server) GTEST_SKIP() << "SQLite inserts are serialised by the accounts database lock";
  constexpr int kPerWriter = 15;
  // One vector per thread, so the threads share no container and need no lock.
  std::vector<int32_t> ids[2];
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // Each thread opens its own connection and query. Sharing the fixture's query would mix the
      // statements of two threads and would not create the race between connections.
      auto c = test::OpenConnection(Text("kind"));
      auto q = test::NewQuery(*c);
      for (int i = 0; i < kPerWriter; ++i) {
        TUserSetting s = Account(kKindCases[0]);
        // Thread 1 in its last pass uses "w1n14", so no alias occurs twice and a failed save
        // cannot be blamed on an alias clash.
        s.Set(TUserSetting::Alias, "w" + std::to_string(w) + "n" + std::to_string(i));
        int32_t id = -1;
        if (DBSaveUserOn(*q, "example.org", s, id))
          ids[w].push_back(id);
        else
          ADD_FAILURE() << LastDBError();
      }
    });
  // The vectors may only be read once both threads have ended.
  for (std::thread& t : writers) t.join();
  std::set<int32_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(ids[0].size() + ids[1].size(), 2u * kPerWriter);
  // The set drops duplicates. The check above shows that all 30 saves succeeded; this one shows
  // that their ids differ.
  EXPECT_EQ(all.size(), 2u * kPerWriter);
  // Each account has a single alias, so 30 rows mean that no alias insert was lost or repeated.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Aliases"), std::to_string(2 * kPerWriter));
}

TEST_P(AccountsRowsTest, PasswordsGoThroughTheAccountsCipherHook) {
  // Without the accounts subsystem the password is stored as it is.
  AccountsDBHooks().CryptAccountPassword = DefaultAccountsDBHooks().CryptAccountPassword;
  TUserSetting s = Account(kKindCases[0]);
  int32_t plainID = -1;
  ASSERT_TRUE(DBSaveUser("example.org", s, plainID));
  EXPECT_EQ(Column(plainID, "U_Password"), "pa'ss");

  // With it, the row holds the stored form and the record the plain text.
  AccountsDBHooks().CryptAccountPassword = [](std::string& p, bool encode) {
    if (encode)
      p = "~#1" + std::string(p.rbegin(), p.rend());
    else if (p.rfind("~#", 0) == 0)
      p = std::string(p.rbegin(), p.rend() - 3);
    return true;
  };
  int32_t id = -1;
  ASSERT_TRUE(DBSaveUser("example.org", s, id));
  EXPECT_EQ(Column(id, "U_Password"), "~#1ss'ap");
  // Saving must convert a copy. If the caller's record were changed, the next save would encode
  // the password a second time.
  EXPECT_EQ(s.Get(UserFields::Password), "pa'ss");
  TUserSetting read;
  std::string domain;
  ASSERT_TRUE(ReadRow(id, read, domain));
  EXPECT_EQ(read.Get(UserFields::Password), "pa'ss");
  // Only users' passwords are converted.
  TUserSetting list = Account(kKindCases[1]);
  int32_t listID = -1;
  ASSERT_TRUE(DBSaveUser("example.org", list, listID));
  // The hook is still installed here, so the unchanged text shows that the list's password did not
  // pass through it.
  EXPECT_EQ(Column(listID, "U_Password"), "modpw");
}

// ---- domains ---------------------------------------------------------------------------

class DomainsRowsTest : public AccountsRowsTest {
protected:
  // Inserts a domain row directly, since DBSaveDomain updates an existing row and does not create
  // one. With set as "0" the row exists but loads as absent.
  void AddDomain(int32_t id, const std::string& name, const std::string& ip = "", const char* set = "1") {
    TDBQueryBuilder b;
    b.Append("INSERT INTO Domains (D_ID, D_Domain, D_IP, D_Set) VALUES (%s, %s, %s, %s)",
             {id, name, ip, std::string(set)});
    std::string err;
    // A failed ASSERT leaves only this helper and the calling test continues, so the error text is
    // added to the message to explain later failures.
    ASSERT_TRUE(b.ProcessQuery(*query, err, false, nullptr, false, true)) << err;
  }
};

// Saves a filled configuration and loads it with three lengths of DomainTo, then checks the edit
// counter and what happens with rows that are absent or not yet set.
TEST_P(DomainsRowsTest, SaveLoadAndTouch) {
  AddDomain(1, "example.org");
  TDomainConfig c;
  c.Set(TDomainConfig::Description, "Main domain");
  c.Set(TDomainConfig::DiskQuota, 4000000000u);
  c.Set(TDomainConfig::OtherAccess, 0x81);
  c.Set(TDomainConfig::Flags, 5);
  c.Set(TDomainConfig::AccountNumber, 600);
  c.Set(TDomainConfig::DomainType, dtAlias);
  c.Set(TDomainConfig::PostMaster, "postmaster;abuse");
  c.Set(TDomainConfig::AdminEmail, "admin@example.org");
  c.Set(TDomainConfig::UnknownUsersForward, uutForward);
  c.Set(TDomainConfig::UnknownUsersForwardTo, "catch@example.org");
  c.Set(TDomainConfig::VerifyType, dvtRovlet);
  c.Set(TDomainConfig::IM, true);
  c.Set(TDomainConfig::GW, true);
  c.Set(TDomainConfig::DisableAllUsers, true);
  c.Set(TDomainConfig::UserMailbox, 100);
  c.Set(TDomainConfig::UserMB, 200);
  c.Set(TDomainConfig::UserNumber, 300);
  c.Set(TDomainConfig::UserMsg, 400);
  c.Set(TDomainConfig::InfoToAdmin, true);
  c.Set(TDomainConfig::Expires, true);
  c.Set(TDomainConfig::ExpiresOn, 46000.0);
  c.Set(TDomainConfig::NotifyExpire, true);
  c.Set(TDomainConfig::NotifyBeforeExpires, 7);
  c.Set(TDomainConfig::DeleteExpires, true);
  c.Set(TDomainConfig::HostName, "mail.example.org");
  c.Set(TDomainConfig::FolderPath, "/srv/mail");
  c.Set(TDomainConfig::VolumeLimit, 10);
  c.Set(TDomainConfig::NumberLimit, 20);
  c.Set(TDomainConfig::RovletPassword, "rv'pw");
  c.Set(TDomainConfig::ABQStatus, "Q");
  TAntiSpamTresholds t;
  t.Set(TAntiSpamTresholds::Enabled, true);
  // 5.5, -1.25 and 1e9 have exact binary forms, so the byte comparison below is not disturbed by
  // rounding.
  t.Set(TAntiSpamTresholds::SpamAssassinScoreValue, 5.5);
  t.Set(TAntiSpamTresholds::QuarantineScore, -1.25);
  t.Set(TAntiSpamTresholds::DeleteScore, 1e9);
  c.Set(TDomainConfig::AntiSpamTresholds, t);
  // DomainTo of 63 characters or more goes to the long store.
  for (const std::string& to : {std::string(62, 'a'), std::string(63, 'b'), std::string(1000, 'c')}) {
    SCOPED_TRACE(to.size());
    // A copy per pass, so the long text of one length cannot remain in the record for the next.
    TDomainConfig saved = c;
    SetDomainConfigDomainTo(saved, to);
    ASSERT_TRUE(DBSaveDomain("EXAMPLE.org", saved));
    TDomainConfig loaded;
    ASSERT_TRUE(DBLoadDomain("Example.Org", loaded));
    EXPECT_TRUE(loaded == saved);
    EXPECT_EQ(loaded.Get(TDomainConfig::AntiSpamTresholds).Bytes(), t.Bytes());
    EXPECT_EQ(DomainConfigDomainTo(loaded), to);
    // The long store is empty for 62 characters and in use for 63 and 1000. The check matters
    // because DomainTo reads back the same from either place.
    EXPECT_EQ(loaded.Get(TDomainConfig::Domainto_Long).empty(), to.size() <= 62);
  }
  // Touch counts up and stamps; a save leaves the counter alone.
  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(DBTouchDomain("Example.org"));
  ASSERT_TRUE(DBTouchDomain("example.org"));
  // Two touches give 2 in spite of the different spelling of the name. The three saves before them
  // must not have counted.
  EXPECT_EQ(Scalar("SELECT D_EditCounter FROM Domains WHERE D_ID = 1"), "2");
  const int64_t stamp = std::stoll(Scalar("SELECT D_LastChange FROM Domains WHERE D_ID = 1"));
  EXPECT_GE(stamp, before);
  // Together with the check above this brackets the stamp between two clock readings, so it must
  // be in seconds since the epoch.
  EXPECT_LE(stamp, std::time(nullptr));
  ASSERT_TRUE(DBSaveDomain("example.org", c));
  TDomainConfig loaded;
  ASSERT_TRUE(DBLoadDomain("example.org", loaded));
  // c was saved without a counter, so a save that wrote this field would have reset the stored 2.
  EXPECT_EQ(loaded.Get(TDomainConfig::EditCounter), 2);
  // An update of no row still succeeds; a missing or unsaved row loads as absent.
  EXPECT_TRUE(DBSaveDomain("nowhere.org", c));
  EXPECT_FALSE(DBLoadDomain("nowhere.org", loaded));
  AddDomain(2, "unset.org", "", "0");
  EXPECT_FALSE(DBLoadDomain("unset.org", loaded));
}

// Checks the list's order, its lowered names, the limit on its length and the address flag.
TEST_P(DomainsRowsTest, DomainListPutsThePrimaryDomainFirst) {
  std::vector<TDomainEntry> list;
  EXPECT_EQ(DBDomainCount(), 0);
  // An empty table is reported as false, so a caller can tell it from a loaded list.
  EXPECT_FALSE(DBLoadDomainList(&list, 10));
  EXPECT_TRUE(list.empty());

  AddDomain(5, "First.org", "10.0.0.1");
  AddDomain(7, "second.org");
  AddDomain(1, "primary.org");
  // A row without a name is counted by DBDomainCount but left out of the list, hence 4 there and 3
  // entries below.
  AddDomain(9, "");
  EXPECT_EQ(DBDomainCount(), 4);
  // Static, so the lambda can use it without a capture. It outlives one test run, and the test
  // runs once per database kind, so it is cleared before use.
  static std::vector<TDomainEntry> installed;
  installed.clear();
  AccountsDBHooks().InstallDomainList = [](const std::vector<TDomainEntry>& e) { installed = e; };
  ASSERT_TRUE(DBLoadDomainList(&list, 10));
  ASSERT_EQ(list.size(), 3u);
  // The hook must receive the final list, already sorted and flagged, and not the rows as they
  // were read.
  EXPECT_EQ(installed, list);
  // The D_ID 1 row first, whatever order the rows came in; the one has-IP
  // flag stays with the domain whose row had the address.
  EXPECT_EQ(DomainEntryName(list[0]), "primary.org");
  int flags = 0;
  for (const TDomainEntry& e : list) {
    EXPECT_NE(DomainEntryName(e), "First.org");
    // Only "First.org" was given an address, and its row is moved behind the primary one. The flag
    // has to move with the name and not stay at an index.
    EXPECT_EQ(DomainEntryHasIP(e), DomainEntryName(e) == "first.org") << DomainEntryName(e);
    flags += DomainEntryHasIP(e);
  }
  EXPECT_EQ(flags, 1);
  // The second argument limits the number of entries: three named domains with a limit of 2 give
  // two.
  ASSERT_TRUE(DBLoadDomainList(&list, 2));
  EXPECT_EQ(list.size(), 2u);
}

// TEST_P bodies run only for parameters supplied by an instantiation, and a derived fixture does
// not inherit its base's tests, so each suite needs its own line.
GS_ACCOUNTS_DB_SUITE(AccountsRowsTest);
GS_ACCOUNTS_DB_SUITE(DomainsRowsTest);

}  // namespace
}  // namespace gs
