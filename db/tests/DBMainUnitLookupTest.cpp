// Account lookups, the login protocol and enumeration on every database kind,
// with and without table Aliases, and outside text that tries to widen them.
#include "db/DBMainUnitLookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "db/tests/AccountsTestSupport.h"
#include "runtime/CommandUnit.h"
#include "Components/Lib/RuntimeHooks.h"

namespace gs {
namespace {

// Checks how an address, a login name or a filter is turned into account ids, on the database
// kinds the suite is instantiated for. Populate saves the same four accounts and keeps their ids
// in the fixture, so it has to run before the ids are compared. Lookup and LoginIDs fold the calls
// under test into plain values: -1 for no account, {-99} for a login query that could not be
// opened. A login query has a fixed order of calls: open, step through the candidates, then one
// load call that ends it.
class AccountLookupTest : public test::AccountsKindTest {
protected:
  // ann (1), bob (2), the list "staff" (3) in example.com, carl (4) in
  // other.org; without aliasesTable the older U_Alias form.
  void Populate(bool aliasesTable) {
    if (!aliasesTable) {
      Drop("Aliases");
      // Raised after the drop and before the first save, so that the presence of the table is
      // looked up again instead of being remembered.
      SetAliasesRecheck(true);
    }
    ann = SaveUser("example.com", "ann", "Ann;Anna");
    // The domain is saved in mixed case on purpose: bob must still be found in example.com and be
    // counted among its three accounts.
    bob = SaveUser("Example.COM", "bob", "bob");
    staff = SaveUser("example.com", "staff", "staff", "", aaMailingList);
    carl = SaveUser("other.org", "carl", "carl");
  }
  // A miss gives -1 whatever the call may have left in id, because the result hangs on the
  // returned flag.
  int32_t Lookup(const std::string& address) {
    TUserSetting setting;
    int32_t id = -1;
    return DBGetAccountSetting(address, setting, id) ? id : -1;
  }
  // The ids of the login candidates.
  std::vector<int32_t> LoginIDs(const std::string& login, bool byAddress) {
    std::vector<int32_t> ids;
    TDBQuery* q = DBOpenLoginQuery(login, byAddress);
    // A refused query is kept apart from an empty candidate list: {-99} means nothing was opened,
    // {} means the query ran and matched nobody.
    if (!q) return {-99};
    TUserSetting setting;
    int32_t id = 0;
    std::string domain;
    // The opened query already stands on its first row, so the first call must not advance. With
    // one candidate the calls are false, which gives the id, then true, which ends the loop.
    for (bool advance = false; DBNextLoginRow(q, advance, setting, id, domain); advance = true) ids.push_back(id);
    // Passing false asks for no account. The call is made only to end the query, which would
    // otherwise stay taken.
    DBLoadLoginAccount(q, false, 0, "", setting);
    return ids;
  }
  // Every line of the error log files written so far.
  std::string ErrorLog() {
    // Log lines may still sit in buffers, so they are flushed before the files are read. LogPath
    // must already point to tmp / "logs", as the directory walk throws if that folder is missing.
    FlushLogBuffers();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs"))
      all += LoadFileToString(entry.path().string(), false, true, false);
    return all;
  }

  int32_t ann = 0, bob = 0, staff = 0, carl = 0;
};

TEST_P(AccountLookupTest, AddressesFindTheirAccountInBothAliasForms) {
  for (bool aliasesTable : {true, false}) {
    SCOPED_TRACE(aliasesTable ? "Aliases table" : "U_Alias only");
    // The first round has already saved the same four accounts, so the second one starts from new
    // tables.
    if (!aliasesTable) CreateTables();
    Populate(aliasesTable);
    EXPECT_EQ(Lookup("Anna@Example.com"), ann);
    // The local part counts only up to the semicolon: "ann;extension" is looked up as "ann".
    EXPECT_EQ(Lookup("ann;extension@example.com"), ann);
    EXPECT_EQ(Lookup("bob@example.com"), bob);
    EXPECT_EQ(Lookup("staff@example.com"), staff);
    // carl exists, but in other.org. A name must not match across domains.
    EXPECT_EQ(Lookup("carl@example.com"), -1);
    // Cutting at the semicolon leaves an empty name here, which must find nobody.
    EXPECT_EQ(Lookup(";x@example.com"), -1);
    TUserSetting setting;
    ASSERT_TRUE(DBGetAccount("carl@other.org", setting));
    EXPECT_EQ(setting.Get(UserFields::MailBox), "carl");
    EXPECT_EQ(setting.Get(TUserSetting::Alias), "carl");
    // The same rules hold for a name and domain passed separately: case is ignored and "Anna;junk"
    // becomes the alias anna.
    EXPECT_EQ(DBFindUserID("EXAMPLE.com", "Anna;junk"), ann);
    EXPECT_EQ(DBFindUserID("other.org", "ann"), -1);
  }
}

TEST_P(AccountLookupTest, DomainLiteralsGoThroughTheAccountsResolver) {
  Populate(true);
  // The resolver answers 0 after replacing the literal in place with a domain name. On -1 the text
  // stays as it was and the lookup fails.
  SetDomainLiteralResolver([](std::string& domain) {
    if (domain != "[192.0.2.1]") return -1;
    domain = "example.com";
    return 0;
  });
  EXPECT_EQ(Lookup("bob@[192.0.2.1]"), -1);  // literals are off
  MailServer().Set(TMailServer::DomainLiterals, true);
  EXPECT_EQ(Lookup("bob@[192.0.2.1]"), bob);
  // Literals are switched on by now, so this miss comes from the resolver's own refusal.
  EXPECT_EQ(Lookup("bob@[192.0.2.2]"), -1);
  // The resolver is set for the whole process and would otherwise stay in force for later tests.
  SetDomainLiteralResolver(nullptr);
}

TEST_P(AccountLookupTest, HostileTextMatchesOnlyItself) {
  for (bool aliasesTable : {true, false}) {
    SCOPED_TRACE(aliasesTable ? "Aliases table" : "U_Alias only");
    if (!aliasesTable) CreateTables();
    Populate(aliasesTable);
    // The first three would match ann if the text were used as a LIKE pattern: "_nn" and "an%"
    // both fit it. The others hold a quote that would end a literal early if the text were pasted
    // into the statement.
    const std::string hostile[] = {"%",
                                   "_nn",
                                   "an%",
                                   "' OR '1'='1",
                                   "ann' --",
                                   "ann'/*",
                                   "ann\\' OR 1=1 #",
                                   "x' UNION SELECT * FROM Users --",
                                   "') OR ('a'='a"};
    for (const std::string& text : hostile) {
      SCOPED_TRACE(text);
      EXPECT_EQ(Lookup(text + "@example.com"), -1);
      EXPECT_EQ(Lookup("ann@" + text), -1);
      EXPECT_EQ(DBFindUserID("example.com", text), -1);
      EXPECT_EQ(DBFindUserID(text, "ann"), -1);
      // An empty list, not {-99}, is expected: the text is a valid value, so the query opens and
      // simply finds no row.
      EXPECT_EQ(LoginIDs(text, false), std::vector<int32_t>{});
      EXPECT_EQ(LoginIDs(text + "@example.com", true), std::vector<int32_t>{});
      TUserSetting setting;
      EXPECT_EQ(DBDomainUserCount(text, setting, 0), 0);
      EXPECT_EQ(DBUserByIndex(text, setting, 0), -1);
      TAccountSearchRec search;
      // An unknown domain is no error for the enumeration. It opens with a total of 0 and still
      // has to be closed.
      ASSERT_TRUE(DBOpenAccountEnum(text, search, -1, 0));
      EXPECT_EQ(search.Total, 0);
      DBCloseAccountEnum(search);
      // The record carries state of the enumeration just closed, so it is reset before the filter
      // is set.
      search = TAccountSearchRec();
      search.Filter = {{"U_Mailbox", "=", text}};
      ASSERT_TRUE(DBOpenAccountEnum("example.com", search, -1, 0));
      EXPECT_EQ(search.Total, 0);
      DBCloseAccountEnum(search);
    }
  }
}

// Text with a zero byte is refused at binding: it never reaches a server cut
// down to a name that exists ("ann\0evil" as ann), so nothing matches and the
// queries that hand back rows fail instead.
TEST_P(AccountLookupTest, TextWithAZeroByteMatchesNothing) {
  Populate(true);
  // The lengths are given because a string built from the bare literal would stop at the zero
  // byte: 3 + 1 + 4 makes 8, 11 + 1 + 9 makes 21.
  const std::string name("ann\0evil", 8), domain("example.com\0.evil.org", 21);
  EXPECT_EQ(Lookup(name + "@example.com"), -1);
  EXPECT_EQ(Lookup("ann@" + domain), -1);
  EXPECT_EQ(DBFindUserID("example.com", name), -1);
  EXPECT_EQ(DBFindUserID(domain, "ann"), -1);
  TUserSetting setting;
  // Calls that return a number report this as their usual no-match value, so a caller cannot tell
  // it from an unknown domain.
  EXPECT_EQ(DBDomainUserCount(domain, setting, 0), 0);
  EXPECT_EQ(DBUserByIndex(domain, setting, 0), -1);
  EXPECT_EQ(LoginIDs(name, false), std::vector<int32_t>{-99});
  EXPECT_EQ(LoginIDs(name + "@example.com", true), std::vector<int32_t>{-99});
  TAccountSearchRec search;
  EXPECT_FALSE(DBOpenAccountEnum(domain, search, -1, 0));
  // Closing is accepted after a failed open too, so callers need not tell the two cases apart.
  DBCloseAccountEnum(search);
  // The pool's queries stay usable.
  EXPECT_EQ(Lookup("ann@example.com"), ann);
}

TEST_P(AccountLookupTest, ASecondMatchIsLoggedAndTheFirstKept) {
  MailServer().Set(TMailServer::LogPath, tmp / "logs/");
  Populate(true);
  // The alias "anna" now belongs to two accounts of one domain, ann and ann2.
  const int32_t second = SaveUser("example.com", "ann2", "anna");
  // The check on the ids makes sure that the account expected below is the one saved earlier.
  ASSERT_GT(second, ann);
  EXPECT_EQ(Lookup("anna@example.com"), ann);
  EXPECT_NE(ErrorLog().find("Ambiguity in account selection -A_Alias = 'anna'"), std::string::npos) << ErrorLog();
}

TEST_P(AccountLookupTest, GroupMembersFindTheGroupsAccount) {
  test::TScopedSettings settings;
  // The path ends in a slash, as a directory setting to which file names are appended. It must be
  // set before the lookup needs groups.dat.
  settings->ConfigPath = tmp.Path() + "/";
  ASSERT_TRUE(SaveStringToFile("[Team]\ndave\n", tmp / "groups.dat", false, false, true, false));
  Populate(true);
  // The bracketed alias names a section of groups.dat, matched without regard to case: "[team]"
  // stands for "[Team]". dave has no account of his own and is found through this one.
  const int32_t team = SaveUser("example.com", "team", "[team]");
  EXPECT_EQ(Lookup("dave@example.com"), team);
  EXPECT_EQ(Lookup("dave@other.org"), -1);
}

TEST_P(AccountLookupTest, LoginProtocol) {
  // MySQL runs this test on the U_Alias form and the other kinds on the table, so both forms go
  // through the login protocol.
  Populate(GetParam().Kind != dbtMySQL);
  TDBQuery* q = DBOpenLoginQuery("ANN", false);
  ASSERT_NE(q, nullptr);
  TUserSetting setting;
  int32_t id = 0;
  std::string domain;
  ASSERT_TRUE(DBNextLoginRow(q, false, setting, id, domain));
  EXPECT_EQ(id, ann);
  EXPECT_EQ(domain, "example.com");
  // Aliases come back in lower case although they were saved as "Ann;Anna".
  EXPECT_EQ(setting.Get(TUserSetting::Alias), "ann;anna");
  EXPECT_EQ(setting.Get(UserFields::MailBoxPath), "ann/");
  EXPECT_FALSE(DBNextLoginRow(q, true, setting, id, domain));
  TUserSetting full;
  // The candidate's id and domain choose the account to load into a separate record. This call
  // also ends the query.
  EXPECT_TRUE(DBLoadLoginAccount(q, true, id, domain, full));
  EXPECT_EQ(full.Get(UserFields::MailBox), "ann");
  EXPECT_EQ(full.Get(UserFields::Password), "secret");
  // An account gone between the candidates and the load is not found.
  q = DBOpenLoginQuery("bob", false);
  ASSERT_NE(q, nullptr);
  // No saved account has the id 999, which stands in for one deleted after the candidates were
  // read.
  EXPECT_FALSE(DBLoadLoginAccount(q, true, 999, "example.com", full));
  // The pointer is cleared even when the load fails, so the caller must neither use nor release
  // the query again.
  EXPECT_EQ(q, nullptr);

  // A mailing list never logs in; a login longer than the column is refused.
  EXPECT_EQ(LoginIDs("staff", false), std::vector<int32_t>{});
  // One character over the width is enough for a refusal: the query is not opened at all, unlike
  // for the list above, where it runs and finds nothing.
  EXPECT_EQ(LoginIDs(std::string(kMailboxColumnWidth + 1, 'a'), false), std::vector<int32_t>{-99});
  EXPECT_EQ(LoginIDs("anna@" + std::string(kDomainColumnWidth + 1, 'd'), true), std::vector<int32_t>{-99});
  // Address logins: by alias and domain; without "@" nothing is asked.
  EXPECT_EQ(LoginIDs("Anna@Example.com", true), std::vector<int32_t>{ann});
  // With this setting on, a login is treated as an address even if the caller passes false, so a
  // bare "ann" is refused.
  MailServer().Set(TMailServer::LoginByAddress, true);
  EXPECT_EQ(LoginIDs("ann", false), std::vector<int32_t>{-99});
  EXPECT_EQ(LoginIDs("carl@other.org", false), std::vector<int32_t>{carl});
}

TEST_P(AccountLookupTest, CountsIndexesAndIDs) {
  Populate(true);
  TUserSetting setting;
  // The mailing list is counted as well, hence 3. The id passed last chooses the account whose
  // record is filled in.
  EXPECT_EQ(DBDomainUserCount("Example.com", setting, bob), 3);
  EXPECT_EQ(setting.Get(UserFields::MailBox), "bob");
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 3; ++i) ids.push_back(DBUserByIndex("example.com", setting, i));
  // The order behind the indexes is not promised, so only the set of ids is compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{ann, bob, staff}));
  // A marker: an index outside 0 to 2 must return -1 and leave the caller's record as it was.
  setting.Set(TUserSetting::Name, "untouched");
  EXPECT_EQ(DBUserByIndex("example.com", setting, 3), -1);
  EXPECT_EQ(DBUserByIndex("example.com", setting, -1), -1);
  EXPECT_EQ(setting.Get(TUserSetting::Name), "untouched");
}

TEST_P(AccountLookupTest, EnumerationSkipsCountsAndFilters) {
  Populate(true);
  // Runs a whole enumeration and returns sorted "name@domain" texts, as the row order is not
  // fixed. A maxCount of 0 sets no limit.
  auto walk = [&](const std::string& domain, int32_t kind, int32_t skip, int32_t maxCount,
                  std::vector<TAccountFilterTerm> filter = {}) {
    TAccountSearchRec search;
    search.ShortRead = true;
    search.MaxCount = maxCount;
    search.Filter = std::move(filter);
    std::vector<std::string> names;
    // The single word "refused" keeps a failed open apart from an empty result. In the loop below,
    // DBNextAccountEnum returns true at the end, not while there are rows.
    if (!DBOpenAccountEnum(domain, search, kind, skip)) return std::vector<std::string>{"refused"};
    while (!DBNextAccountEnum(search)) names.push_back(search.Setting.Get(TUserSetting::Name) + "@" + search.Domain);
    DBCloseAccountEnum(search);
    EXPECT_EQ(search.Query, nullptr);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(walk("example.com", -1, 0, 0),
            (std::vector<std::string>{"ann@example.com", "bob@example.com", "staff@example.com"}));
  // An empty domain spans all domains: ann, bob and carl are users, while staff is left out as a
  // list.
  EXPECT_EQ(walk("", aaUser, 0, 0).size(), 3u);
  EXPECT_EQ(walk("example.com", aaMailingList, 0, 0), std::vector<std::string>{"staff@example.com"});
  EXPECT_EQ(walk("example.com", -1, 2, 0).size(), 1u);
  // A skip that would leave nothing is not made.
  EXPECT_EQ(walk("example.com", -1, 3, 0).size(), 3u);
  EXPECT_EQ(walk("example.com", -1, 0, 2).size(), 2u);
  EXPECT_EQ(walk("nowhere.test", -1, 0, 0), std::vector<std::string>{});
  // Column names are taken in any case, and the wildcard works here because the caller chose LIKE.
  EXPECT_EQ(walk("", -1, 0, 0, {{"u_name", "LIKE", "b%"}}), std::vector<std::string>{"bob@example.com"});
  // The terms are joined with AND: example.com without ann leaves bob and staff. Joined with OR
  // they would also let ann and carl in, giving 4.
  EXPECT_EQ(walk("", -1, 0, 0, {{"U_Name", "<>", "ann"}, {"U_Domain", "=", "example.com"}}).size(), 2u);
  // Only columns of Users and the known operators are taken.
  EXPECT_EQ(walk("", -1, 0, 0, {{"U_Name) OR (1=1", "=", "x"}}), std::vector<std::string>{"refused"});
  // An operator cannot be bound as a value and becomes part of the statement, so unknown text has
  // to be refused rather than quoted.
  EXPECT_EQ(walk("", -1, 0, 0, {{"U_Name", "OR 1=1 OR U_Name =", "x"}}), std::vector<std::string>{"refused"});
}

// Without this instantiation the TEST_P bodies have no parameter and do not run.
GS_ACCOUNTS_KINDS(AccountLookupTest);

}  // namespace
}  // namespace gs
