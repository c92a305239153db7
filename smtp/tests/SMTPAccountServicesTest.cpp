// The engine's account services as built in, with no double served: quotas,
// inbox limits, access times, sending counters, primary addresses, domain
// accounts by position and member lists answer from the accounts subsystem
// over the accounts stored in users.cfg and the mailboxes on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/AccountUnitQuotas.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserAccess.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// The folder's bytes and files as they are on disk, in place of the
// directory cache.
bool DiskStats(const std::string& folder, int64_t& bytes, int64_t& items) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    bytes += static_cast<int64_t>(entry.file_size(error));
    ++items;
  }
  return true;
}

class AccountServicesTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    // The fixture serves its double; these tests ask the built-in answers.
    SetSMTPAccountServices(nullptr);
    FSavedQuota = QuotaSettings();
    SetAccountFolderCalls(DiskStats, nullptr);
  }
  void TearDown() override {
    SetAccountFolderCalls(nullptr, nullptr);
    SetQuotaSettings(FSavedQuota);
    TDeliveryTest::TearDown();
  }

  // A user of example.org with its own mailbox folder; quota in kilobytes
  // (0: none).
  TUserSetting StoreUser(const std::string& alias, int32_t quotaKB = 0, uint16_t inboxLimit = 0) {
    TUserSetting account = MakeAccount(aaUser, alias + "@example.org");
    account.Set(UserFields::MailBoxPath, "example.org/" + alias + "/");
    account.Set(UserFields::MaxBox, quotaKB != 0);
    account.Set(UserFields::MaxBoxSize, quotaKB);
    account.Set(UserFields::InboxCountLimit, inboxLimit);
    Accounts.Add(account);
    TUserSetting stored;
    EXPECT_TRUE(GetAccountSetting(alias + "@example.org", stored)) << alias;
    return stored;
  }
  // Messages of the given kilobytes each in the account's inbox.
  void FillInbox(const TUserSetting& account, int32_t messages, int32_t kilobytes) {
    const std::string inbox = FullMailboxPath(account.Get(UserFields::MailBoxPath), true);
    ForceDirectory(inbox, true);
    for (int32_t n = 0; n < messages; ++n)
      std::ofstream(inbox + std::to_string(n) + ".imap", std::ios::binary)
          << std::string(static_cast<size_t>(kilobytes) * 1024, 'x');
  }

private:
  TQuotaSettings FSavedQuota;
};

// A 1000 KB quota against the message's size and what the mailbox holds,
// with the setting that lifts refusals honoured or not.
TEST_F(AccountServicesTest, QuotaOfTheAccount) {
  const TUserSetting bob = StoreUser("bob", 1000);
  struct TCase {
    const char* Name;
    int32_t HeldKB;
    int32_t MessageKB;
    bool IgnoreLimits;
    bool NoOverride;
    bool Fits;
  } const kCases[] = {
      {"a 1,100 KB message is refused", 0, 1100, false, false, false},
      {"a 100 KB message fits", 0, 100, false, false, true},
      {"900 KB held and 100 KB more is exactly the quota", 900, 100, false, false, true},
      {"1,100 KB held refuses even an empty message", 1100, 0, false, false, false},
      {"refusals lifted by the setting", 0, 1100, true, false, true},
      {"the lifting setting not honoured", 0, 1100, true, true, false},
  };
  ISMTPAccountServices& accounts = SMTPAccountServices();
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    DeleteDirRecUtf8(MailRoot + "example.org/bob/", "*", true, true, false, false, false, nullptr);
    if (c.HeldKB) FillInbox(bob, 1, c.HeldKB);
    TQuotaSettings quota = QuotaSettings();
    quota.IgnoreQuotaLimits = c.IgnoreLimits;
    SetQuotaSettings(quota);
    EXPECT_EQ(accounts.CheckMailboxQuota(bob, c.MessageKB * 1024, "bob@example.org", "example.org", true,
                                         c.NoOverride),
              c.Fits);
  }
}

// Recipients taken with the quota check: an account whose mailbox is over
// its quota or whose inbox is over its count limit is left out; one within
// its limits, one without limits and an address without an account stay.
TEST_F(AccountServicesTest, RecipientsOverTheirLimitsAreLeftOut) {
  FillInbox(StoreUser("full", 1000), 1, 1100);
  FillInbox(StoreUser("room", 1000), 1, 100);
  FillInbox(StoreUser("crowded", 0, 2), 3, 1);
  FillInbox(StoreUser("counted", 0, 2), 2, 1);
  FillInbox(StoreUser("free"), 4, 600);
  TSMTPConnection c;
  SetMessageRecipients(c,
                       "full@example.org;room@example.org;crowded@example.org;counted@example.org;"
                       "free@example.org;nobody@example.org",
                       false, std::string(), false, true);
  EXPECT_EQ(c.Recipient, "<room@example.org>;<counted@example.org>;<free@example.org>;<nobody@example.org>;");
}

// The access times reach the account's useraccess.dat; the sending
// counters its limits.dat and, with per-domain limits, the domain's.
TEST_F(AccountServicesTest, AccessTimesAndSendingCountersAreRecorded) {
  const TUserSetting bob = StoreUser("bob");
  TQuotaSettings quota = QuotaSettings();
  quota.DomainLimits = true;
  SetQuotaSettings(quota);
  ISMTPAccountServices& accounts = SMTPAccountServices();
  accounts.UpdateAccountAccess(bob, ISMTPAccountServices::akLastSent, "192.0.2.7");
  accounts.UpdateAccountAccess(bob, ISMTPAccountServices::akLastReceived, std::string());
  accounts.UpdateAccountSendCounters(bob, "example.org", 3, 2048);
  accounts.UpdateAccountSendCounters(bob, "example.org", 1, 4096);

  TUserAccess::GetInstance().Flush();
  TUserAccessFileData access;
  ASSERT_TRUE(TUserAccess::TFileSystemStorage::LoadUserAccessData(bob, access));
  EXPECT_GT(access.Get(TUserAccessFileData::LastSent), 0.0);
  EXPECT_GT(access.Get(TUserAccessFileData::LastReceived), 0.0);
  EXPECT_EQ(access.Get(TUserAccessFileData::LastLogin), 0.0);

  const TDateTime today = std::floor(LoginNow());
  for (const std::string& folder : {MailRoot + "example.org/bob/", MailRoot + "example.org/"}) {
    SCOPED_TRACE(folder);
    const TDailyCounters counters = ReadDailyCounters(folder, today);
    EXPECT_EQ(counters.Get(TDailyCounters::Messages), 4u);
    EXPECT_EQ(counters.Get(TDailyCounters::Kilobytes), 10u);
  }
}

// An account of an alias domain has its primary domain's address; the
// domain's accounts are read by position, the first being record 0.
TEST_F(AccountServicesTest, PrimaryAddressAndAccountsByPosition) {
  TUserSetting carl = MakeAccount(aaUser, "carl@other.org");
  Accounts.Add(carl);
  SetDomainAliasGroups({{GetDomainIndex("example.org"), GetDomainIndex("other.org")}});
  ASSERT_TRUE(GetAccountSetting("carl@other.org", carl));
  ISMTPAccountServices& accounts = SMTPAccountServices();
  EXPECT_EQ(accounts.AccountPrimaryAddress(carl), "carl@example.org");

  StoreUser("first");
  StoreUser("second");
  TUserSetting found;
  EXPECT_NE(accounts.GetDomainAccountByIndex("example.org", found, 0), 0);
  EXPECT_EQ(found.Get(TUserSetting::Alias), "first");
  EXPECT_NE(accounts.GetDomainAccountByIndex("example.org", found, 1), 0);
  EXPECT_EQ(found.Get(TUserSetting::Alias), "second");
  EXPECT_EQ(accounts.GetDomainAccountByIndex("example.org", found, 2), 0);
  EXPECT_EQ(accounts.GetDomainAccountByIndex("nowhere.test", found, 0), 0);
}

// Member lists expand group references and bare names into the groups'
// members.
TEST_F(AccountServicesTest, MemberListsExpandGroups) {
  TUserSetting team = MakeAccount(aaGroup, "team@example.org");
  team.Set(ListFields::MailingListFile, "team.txt");
  Accounts.Add(team);
  std::ofstream(ConfigFolder + "team.txt", std::ios::binary) << "zed@example.org;dev\r\n";
  struct TCase {
    const char* Address;
    const char* List;
    bool In;
  } const kCases[] = {
      {"zed@example.org", "boss@remote.net;[team@example.org]", true},
      {"<Zed@Example.org>", "[team@example.org]", true},
      {"boss@remote.net", "Boss@Remote.net;[team@example.org]", true},
      {"stranger@example.org", "boss@remote.net;[team@example.org]", false},
      // A bare name is a reference: here to a domain.
      {"anyone@other.org", "other.org", true},
      {"zed@example.org", "", false},
  };
  ISMTPAccountServices& accounts = SMTPAccountServices();
  for (const TCase& c : kCases)
    EXPECT_EQ(accounts.IsInMemberList(c.List, c.Address), c.In) << c.Address << " in " << c.List;
}

// The organizer-file search follows group and domain references in the
// file; a member's fields after the address do not count as members.
TEST_F(AccountServicesTest, MemberFileSearchFollowsGroups) {
  TUserSetting team = MakeAccount(aaGroup, "team@example.org");
  team.Set(ListFields::MailingListFile, "team.txt");
  Accounts.Add(team);
  std::ofstream(ConfigFolder + "team.txt", std::ios::binary) << "zed@example.org;dev\r\n";
  const std::string file = ConfigFolder + "organizers.txt";
  std::ofstream(file, std::ios::binary)
      << "Boss <boss@remote.net>;helper@remote.net\r\n[team@example.org]\r\n[other.org]\r\n";
  struct TCase {
    const char* Address;
    bool In;
  } const kCases[] = {
      {"boss@remote.net", true},
      {"<Zed@Example.org>", true},  // through the group
      {"anyone@other.org", true},   // through the domain reference
      {"helper@remote.net", false}, // a field of boss's line, not a member
      {"stranger@example.org", false},
      {"", false},
  };
  ISMTPAccountServices& accounts = SMTPAccountServices();
  for (const TCase& c : kCases) EXPECT_EQ(accounts.ExpandGroupMembers(file, c.Address, true), c.In) << c.Address;
  EXPECT_FALSE(accounts.ExpandGroupMembers(ConfigFolder + "missing.txt", "boss@remote.net", true));
}

}  // namespace
}  // namespace gs
