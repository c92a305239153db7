// The account records with the accounts in the database, on SQLite and on a
// real PostgreSQL server: single records by id and by position, the alias
// and mailbox searches, and walks with filter, skip and limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "crypto/Cipher.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/AccountsDBFixture.h"

namespace gs {
namespace {

class AccountStoreDatabaseTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    savedPasswords = PasswordSettings();
    ClearDomainList();
    ASSERT_TRUE(AddDomain("example.org", 1));
    CreateAccountsSchema();
  }
  void TearDown() override {
    ClearDomainList();
    SetPasswordSettings(savedPasswords);
    AccountsDBTest::TearDown();
  }
  // Saves an account of example.org; its id.
  int32_t Save(TAliasAttribute kind, const std::string& alias, const std::string& mailbox = "") {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, kind);
    a.Set(TUserSetting::Alias, alias);
    if (kind == aaUser) {
      a.Set(UserFields::MailBox, mailbox);
      a.Set(UserFields::Password, "pw-" + mailbox);
    }
    int32_t id = -1;
    EXPECT_TRUE(DBSaveUser("example.org", a, id)) << alias;
    return id;
  }
  std::vector<std::string> Walk(const std::string& filter, int32_t skip, int32_t limit, bool* opened = nullptr) {
    TAccountEnumeration e;
    std::vector<std::string> seen;
    const bool ok = OpenAccountEnumeration("example.org", e, filter, skip, false, limit, true);
    if (opened) *opened = ok;
    while (ok && !NextAccountRecord(e)) {
      EXPECT_EQ(e.Account.Get(TUserSetting::TrueDomainIndex), 1);
      seen.push_back(CutAtSemicolon(e.Account.Get(TUserSetting::Alias)));
    }
    CloseAccountEnumeration(e);
    return seen;
  }

  static std::vector<std::string> Sorted(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  }

  TPasswordSettings savedPasswords;
};

TEST_P(AccountStoreDatabaseTest, RecordsByIdPositionAndAlias) {
  const int32_t list = Save(aaMailingList, "list");
  const int32_t peter = Save(aaUser, "Peter;pete", "peter");
  const int32_t anna = Save(aaUser, "anna", "anna");
  TUserSetting read;
  EXPECT_EQ(ReadAccountRecord("example.org", read, peter), 3);
  EXPECT_EQ(read.Get(UserFields::MailBox), "peter");
  EXPECT_EQ(read.Get(UserFields::Password), "pw-peter");
  EXPECT_EQ(read.Get(TUserSetting::TrueDomainIndex), 1);
  // An id without its row reads nothing and leaves the record alone.
  const TUserSetting before = read;
  EXPECT_EQ(ReadAccountRecord("example.org", read, anna + 100), 0);
  EXPECT_EQ(ReadAccountRecord("example.org", read, 0), 0);
  EXPECT_TRUE(read == before);

  // Positions follow the database's own order.
  std::set<int32_t> ids;
  for (int32_t n = 0; n < 3; ++n) {
    const int32_t id = AccountByPosition("example.org", read, n);
    EXPECT_EQ(FindAccountRecordIndex("example.org", CutAtSemicolon(read.Get(TUserSetting::Alias))), id);
    ids.insert(id);
  }
  EXPECT_EQ(ids, (std::set<int32_t>{list, peter, anna}));
  EXPECT_EQ(AccountByPosition("example.org", read, 3), -1);

  EXPECT_EQ(FindAccountRecordIndex("example.org", "PETE"), peter);
  EXPECT_EQ(FindAccountRecordIndex("example.org", "list"), list);
  EXPECT_EQ(FindAccountRecordIndex("example.org", "nobody"), -1);
  EXPECT_EQ(FindAccountRecordIndex("other.org", "anna"), -1);

  TUserSetting found;
  ASSERT_TRUE(FindUserByMailbox("anna", "example.org", found));
  EXPECT_EQ(found.Get(TUserSetting::Alias), "anna");
  EXPECT_FALSE(FindUserByMailbox("list", "example.org", found));
}

TEST_P(AccountStoreDatabaseTest, WalksWithFilterSkipAndLimit) {
  std::vector<std::string> all, users;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "a" + std::to_string(i);
    Save(i % 5 == 4 ? aaGroup : aaUser, name, name);
    all.push_back(name);
    if (i % 5 != 4) users.push_back(name);
  }
  // Rows come in the database's own order: the first 20 and the last 5
  // make up the whole.
  const std::vector<std::string> first = Walk("", 0, 20);
  const std::vector<std::string> rest = Walk("", 20, 0);
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(Walk("", 0, 10), std::vector<std::string>(first.begin(), first.begin() + 10));
  EXPECT_EQ(Sorted(first, rest), Sorted(all, {}));
  EXPECT_TRUE(Walk("", 25, 0).empty());
  EXPECT_TRUE(Walk("", 30, 0).empty());
  EXPECT_EQ(Sorted(Walk("U_Type = 0", 0, 0), {}), Sorted(users, {}));
  EXPECT_EQ(Sorted(Walk("u_type = 7 AND U_Alias LIKE 'a1%'", 0, 0), {}), (std::vector<std::string>{"a14", "a19"}));
  // A refused filter opens nothing, and no text of it reaches the database.
  bool opened = true;
  EXPECT_TRUE(Walk("U_Type = 0) OR (1 = 1", 0, 0, &opened).empty());
  EXPECT_FALSE(opened);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), "25");
}

TEST_P(AccountStoreDatabaseTest, APasswordTheStoredFormCannotHoldIsNotSaved) {
  TPasswordSettings s = savedPasswords;
  s.EncryptPasswords = true;
  SetPasswordSettings(s);
  TUserSetting user;
  user.Set(TUserSetting::Alias, "long");
  user.Set(UserFields::Password, std::string(94, 'p'));
  int32_t id = -1;
  EXPECT_FALSE(DBSaveUser("example.org", user, id));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Users"), "0");
  EXPECT_NE(ErrorLog().find(kPasswordNotStorable), std::string::npos);
  EXPECT_EQ(ErrorLog().find(std::string(94, 'p')), std::string::npos);
}

// A row whose stored form deciphers to more than an account password holds
// (written by another writer, or into a column widened by hand) is not read:
// every road passes it over and logs it, and its cipher text never stands in
// for the password. Up to the limit the value reads as the plain password.
TEST_P(AccountStoreDatabaseTest, AStoredPasswordThatCannotBeDecipheredIsNotRead) {
  // The servers' column holds 63 characters, too few for these stored forms.
  if (Kind() == dbtPostgre) Exec("ALTER TABLE Users ALTER COLUMN U_Password TYPE VARCHAR(400)");
  const struct {
    size_t PlainLength;
    bool Read;
  } kCases[] = {{kStoredPasswordPlainMax, true},
                {kAccountPasswordMax, true},
                {kAccountPasswordMax + 1, false},
                {255, false}};
  TCipher_Blowfish cipher;
  cipher.InitKey(PasswordSettings().PasswordCipherKey, nullptr);
  std::vector<std::string> readable;
  for (const auto& c : kCases) {
    const std::string mailbox = "u" + std::to_string(c.PlainLength);
    const int32_t id = Save(aaUser, mailbox, mailbox);
    std::string plain;
    for (size_t i = 0; i < c.PlainLength; ++i) plain += static_cast<char>('!' + i % 90);
    const std::string stored = kStoredPasswordPrefix + Base64EncodeStr(cipher.EncodeString(plain));
    cipher.Done();
    Exec("UPDATE Users SET U_Password='" + stored + "' WHERE U_ID=" + std::to_string(id));
    ASSERT_EQ(Scalar("SELECT U_Password FROM Users WHERE U_ID=" + std::to_string(id)), stored);

    TUserSetting read;
    read.Set(TUserSetting::Alias, "untouched");
    EXPECT_EQ(ReadAccountRecord("example.org", read, id) > 0, c.Read) << c.PlainLength;
    TUserSetting found;
    EXPECT_EQ(FindUserByMailbox(mailbox, "example.org", found), c.Read) << c.PlainLength;
    if (c.Read) {
      EXPECT_EQ(read.Get(UserFields::Password), plain);
      EXPECT_EQ(found.Get(UserFields::Password), plain);
      readable.push_back(mailbox);
    } else {
      EXPECT_EQ(read.Get(TUserSetting::Alias), "untouched") << c.PlainLength;
    }
    const std::string log = ErrorLog();
    EXPECT_EQ(log.find(kPasswordUndecipherable) != std::string::npos, !c.Read) << c.PlainLength;
    EXPECT_EQ(log.find(stored.substr(3)), std::string::npos) << c.PlainLength;
  }
  EXPECT_EQ(Sorted(Walk("", 0, 0), {}), Sorted(readable, {}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountStoreDatabaseTest, ::testing::Values(kSQLite, kPostgreSQL),
                         [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; });

}  // namespace
}  // namespace gs
