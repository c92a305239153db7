// Login policy per service and service access: the refusals with their log
// reasons, the service table with its account, domain and access-group sides.
#include <gtest/gtest.h>

#include "Components/Lib/FileUnit.h"
#include "accounts/tests/LoginTestSupport.h"

namespace gs {
namespace {

// Serves two domains, example.org with the optional services on and other.org with default
// settings, and keeps one user account in memory. The tests hand that account straight to the
// checks, so changing its fields is enough to set up a case and nothing has to be stored.
class ServiceAccessTest : public test::LoginTest {
protected:
  // The base SetUp has to run first: it saves the settings that TearDown puts back and points the
  // log path at the test's own folder before LogsOn publishes the log modes.
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.org"});
    LogsOn();
    // example.org allows every optional service.
    TDomainConfig all;
    all.Set(TDomainConfig::IM, true);
    all.Set(TDomainConfig::GW, true);
    // IM and GW have fields of their own; the other services switched on here are single bits of
    // this mask.
    all.Set(TDomainConfig::OtherAccess, 0xFF);
    PutDomainConfig("example.org", all);
    // Settings that exist but turn nothing on, unlike a domain that has no settings at all.
    PutDomainConfig("other.org", TDomainConfig());
    peter = User("peter", "pw", "example.org");
    // Index 1 makes example.org the account's own domain; other.org is index 2.
    peter.Set(TUserSetting::TrueDomainIndex, 1);
    peter.Set(UserFields::AccountType, atIMAPPOP3);
    peter.Set(TUserSetting::OtherAccess, 0x01);  // antivirus on
  }
  bool Allowed(TCheckAccountType service, const std::string& domain = "example.org") {
    return CheckLoginAllowed(peter, service, domain, "192.0.2.9", false);
  }
  // Returns the whole file of the day, which grows through a test. Checks of a single step
  // therefore compare against the earlier text or count the matches.
  std::string Log() { return LogText(ltMaintenance); }

  TUserSetting peter;
};

// A group account gets through for an unserved domain and an empty client address, which shows
// that the user checks are not reached. The loop needs the enumerators between its two ends to be
// contiguous.
TEST_F(ServiceAccessTest, OtherKindsPassWithoutAnyCheck) {
  TUserSetting group;
  group.Set(TUserSetting::Attribute, aaGroup);
  group.Set(TUserSetting::Alias, "staff");
  for (int service = catSMTP; service <= catChallengeResponse; ++service)
    EXPECT_TRUE(CheckLoginAllowed(group, static_cast<TCheckAccountType>(service), "nowhere.org", "", false));
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(accountCalls.Accesses.empty());
}

TEST_F(ServiceAccessTest, RefusalsByAccountStateAndType) {
  // Change edits the account before the login, and Reason is the log text that follows the
  // address, with its leading space. In ServicesAccess a set bit takes the service away: 0x04
  // refuses IMAP, 0x02 SMTP.
  const struct {
    const char* Name;
    std::function<void(TUserSetting&)> Change;
    TCheckAccountType Service;
    const char* Reason;  // "" = allowed
  } kCases[] = {
      {"plain", [](TUserSetting&) {}, catPOP3, ""},
      {"IMAP both", [](TUserSetting&) {}, catIMAP, ""},
      {"IMAP only", [](TUserSetting& a) { a.Set(UserFields::AccountType, atIMAP); }, catPOP3,
       " could not login because account is IMAP only"},
      {"POP3 only", [](TUserSetting& a) { a.Set(UserFields::AccountType, atPOP3); }, catIMAP,
       " could not login because account is POP3 only"},
      {"POP/IMAP bit", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x04); }, catIMAP,
       " could not login because of POP/IMAP access mode"},
      {"SMTP bit", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x02); }, catSMTP,
       " could not login because of SMTP access mode"},
      {"webmail bit", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x10); }, catWebClient,
       " could not login because account has not access rights to Webclient"},
      {"IM bit", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x08); }, catIM,
       " could not login to IM because of access mode"},
      {"disabled", [](TUserSetting& a) { a.Set(UserFields::AccountDisabled, usDisabledPickup); }, catSMTP,
       " could not login because account is disabled"},
      // Services outside the table are not checked here.
      {"other", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0xFF); }, catOther, ""},
      {"control", [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0); }, catControl, ""},
  };
  for (const auto& c : kCases) {
    // Restored at the end of the round, so that one case's denial cannot cause the refusal in the
    // next.
    TUserSetting saved = peter;
    c.Change(peter);
    const std::string before = Log();
    EXPECT_EQ(Allowed(c.Service), *c.Reason == '\0') << c.Name;
    // Only the text added by this login counts, as the log still holds the lines of earlier cases.
    const std::string added = Log().substr(before.size());
    if (*c.Reason) {
      // Exactly one line per refusal: a second one, or a different reason, fails the case. An
      // allowed login must write nothing.
      EXPECT_EQ(Count(added, std::string("peter@example.org") + c.Reason), 1u) << c.Name << "\n" << added;
      EXPECT_NE(added.find("192.0.2.9"), std::string::npos) << c.Name;
    } else {
      EXPECT_EQ(added, "") << c.Name;
    }
    peter = saved;
  }
}

// Goes through the causes one after another and lifts each before the next, so that every refusal
// can only come from the cause being tested.
TEST_F(ServiceAccessTest, RefusalsByClientValidityAndDomain) {
  ChangeLogin([](TLoginSettings& s) {
    s.IPLoginRestriction = true;
    s.DomainLimits = true;
    s.CheckDomainExpiry = true;
  });
  // Ties the account to one client address. The fixture's usual address is refused, and the login
  // from the listed one passes.
  PutConfig("iplogin.dat", "peter@example.org=10.0.0.1\r\n");
  EXPECT_FALSE(Allowed(catPOP3));
  EXPECT_TRUE(CheckLoginAllowed(peter, catPOP3, "example.org", "10.0.0.1", false));
  EXPECT_NE(Log().find("peter@example.org could not login because of IP Restriction"), std::string::npos);
  PutConfig("iplogin.dat", "");

  peter.Set(UserFields::AccountValid, true);
  // Dates count in days, so floor drops the time of day and minus 1 gives yesterday: 45000.6
  // becomes 45000, then 44999.
  peter.Set(UserFields::AccountValidTill, std::floor(test::TLoginTestClock::Now()) - 1);
  EXPECT_FALSE(Allowed(catPOP3));
  EXPECT_NE(Log().find("peter@example.org could not login because account expired (account expired on "),
            std::string::npos);
  // Clearing the flag is enough; the past date stays in the account but no longer matters.
  peter.Set(UserFields::AccountValid, false);

  // A domain whose users are disabled; an account disabled there gives its
  // own reason.
  TDomainConfig off;
  off.Set(TDomainConfig::DisableAllUsers, true);
  PutDomainConfig("other.org", off);
  EXPECT_FALSE(Allowed(catPOP3, "other.org"));
  EXPECT_EQ(Count(Log(), "could not login because login to this domain is disabled"), 1u);
  // With both causes present the account's own state is the one reported. The count for the domain
  // reason stays at 1, left over from the login before.
  peter.Set(UserFields::AccountDisabled, usDisabledPickup);
  EXPECT_FALSE(Allowed(catPOP3, "other.org"));
  EXPECT_EQ(Count(Log(), "could not login because login to this domain is disabled"), 1u);
  EXPECT_EQ(Count(Log(), "could not login because account is disabled"), 1u);
  peter.Set(UserFields::AccountDisabled, usNone);

  // A fresh configuration, so the disabled-users switch of the previous step is gone and expiry
  // alone refuses.
  TDomainConfig expired;
  expired.Set(TDomainConfig::Expires, true);
  expired.Set(TDomainConfig::ExpiresOn, std::floor(test::TLoginTestClock::Now()) - 10);
  PutDomainConfig("other.org", expired);
  EXPECT_FALSE(Allowed(catPOP3, "other.org"));
  EXPECT_NE(Log().find("peter@example.org could not login because domain expired"), std::string::npos);
}

// The mailbox folder is made on the first allowed login, while the access is recorded only once
// AccountStatistics is on.
TEST_F(ServiceAccessTest, AllowedLoginsMakeTheMailboxAndRecordTheAccess) {
  EXPECT_TRUE(Allowed(catPOP3));
  EXPECT_TRUE(DirectoryExistsUtf8(Folder(peter), true));
  EXPECT_TRUE(accountCalls.Accesses.empty());
  ChangeLogin([](TLoginSettings& s) { s.AccountStatistics = true; });
  EXPECT_TRUE(Allowed(catIMAP));
  EXPECT_TRUE(Allowed(catSMTP));
  EXPECT_TRUE(CheckLoginAllowed(peter, catWebClient, "example.org", "192.0.2.9", true));
  // The number is the kind of access, not the service: IMAP gives 3, SMTP and the web client both
  // give 2. The last argument of the login check arrives as the skip mark.
  EXPECT_EQ(accountCalls.Accesses, (std::vector<std::string>{"peter 3 192.0.2.9", "peter 2 192.0.2.9",
                                                             "peter 2 192.0.2.9 skip"}));
}

// Account and domain must both agree. Every row is tried with both sides willing, with the domain
// unwilling, with no account at all, and with the account unwilling.
TEST_F(ServiceAccessTest, ServiceTableAccountAndDomainSides) {
  // Each row: how the account denies it, how the domain allows it.
  const struct {
    TCheckAccountType Service;
    std::function<void(TUserSetting&)> AccountDenies;
    std::function<void(TDomainConfig&)> DomainAllows;
  } kRows[] = {
      {catIM, [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x08); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::IM, true); }},
      {catGW, [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x40); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::GW, true); }},
      {catFTP, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x20); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x20); }},
      {catSIP, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x02); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x02); }},
      {catSyncML, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x04); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x04); }},
      // Antivirus: the account's bit allows.
      {catAV, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x00); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x01); }},
      {catActiveSync, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x08); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x08); }},
      {catWebDAV, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x40); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x40); }},
      {catSMS, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x10); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x10); }},
      {catArchive, [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x80); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::OtherAccess, 0x80); }},
      // POP3-only accounts are denied these two.
      {catOutlookConnector, [](TUserSetting& a) { a.Set(UserFields::AccountType, atPOP3); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::Flags, 0xFFFE); }},
      {catDesktop, [](TUserSetting& a) { a.Set(UserFields::AccountType, atPOP3); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::Flags, 0xFFFD); }},
      {catMeeting, [](TUserSetting& a) { a.Set(UserFields::UserFlags, 0x0004); },
       [](TDomainConfig& d) { d.Set(TDomainConfig::Flags, 0xFFFB); }},
  };
  for (const auto& row : kRows) {
    // A copy for each row, because AccountDenies changes it and the next row needs an account that
    // denies nothing.
    TUserSetting user = peter;
    // The antivirus bit works the other way round from its neighbours: set, it allows. The other
    // rows start from 0, where no denial bit is set.
    user.Set(TUserSetting::OtherAccess, row.Service == catAV ? 0x01 : 0x00);
    TDomainConfig allows, denies;
    // For these three a set bit in Flags denies, so an empty configuration would allow them. The
    // rows clear one bit each: 0xFFFE bit 0, 0xFFFD bit 1, 0xFFFB bit 2.
    if (row.Service == catOutlookConnector || row.Service == catDesktop || row.Service == catMeeting)
      denies.Set(TDomainConfig::Flags, 0xFFFF);
    row.DomainAllows(allows);
    EXPECT_TRUE(CheckServiceAccess(&user, "example.org", row.Service, &allows)) << int(row.Service);
    // The configuration handed in decides, not the one stored for example.org, which has the
    // optional services on.
    EXPECT_FALSE(CheckServiceAccess(&user, "example.org", row.Service, &denies)) << int(row.Service);
    // Without an account only the domain's side is asked.
    EXPECT_TRUE(CheckServiceAccess(nullptr, "example.org", row.Service, &allows)) << int(row.Service);
    row.AccountDenies(user);
    EXPECT_FALSE(CheckServiceAccess(&user, "example.org", row.Service, &allows)) << int(row.Service);
  }
  // POP3-only accounts lose SyncML and ActiveSync too.
  peter.Set(UserFields::AccountType, atPOP3);
  // With no configuration handed in, the domain's stored settings are used. They allow both
  // services, so the refusal comes from the account type.
  EXPECT_FALSE(CheckServiceAccess(&peter, "example.org", catSyncML, nullptr));
  EXPECT_FALSE(CheckServiceAccess(&peter, "example.org", catActiveSync, nullptr));
  EXPECT_TRUE(CheckServiceAccess(&peter, "example.org", catSMS, nullptr));
  // Services outside the table are never allowed.
  EXPECT_FALSE(CheckServiceAccess(&peter, "example.org", catOther, nullptr));
  EXPECT_FALSE(CheckServiceAccess(&peter, "example.org", catQuarantine, nullptr));
  // The phone system is on where its integration is.
  EXPECT_FALSE(CheckServiceAccess(&peter, "example.org", catCISCO, nullptr));
  // The recorder answers from this set, so adding the domain is the only change between the
  // refusal and the approval.
  accountCalls.CiscoDomains.insert("example.org");
  EXPECT_TRUE(CheckServiceAccess(&peter, "example.org", catCISCO, nullptr));
}

// Membership replaces the domain's permission, one group per service. The recorder's last entry
// shows which address was looked up and in which list.
TEST_F(ServiceAccessTest, AccessGroupsLetMembersIn) {
  // other.org allows no FTP; a member of the FTP access group gets it all
  // the same, with the domain argument naming the member.
  EXPECT_FALSE(CheckServiceAccess(&peter, "other.org", catFTP, nullptr));
  ChangeLogin([](TLoginSettings& s) { s.FTPAccessGroup = "anna@example.org;Peter@Other.org"; });
  EXPECT_TRUE(CheckServiceAccess(&peter, "other.org", catFTP, nullptr));
  // The address is built from the alias and the domain argument, not from the account's own
  // domain, and it matches the list entry despite the different case.
  EXPECT_EQ(accountCalls.MembershipTests.back(), "peter@other.org in anna@example.org;Peter@Other.org");
  EXPECT_FALSE(CheckServiceAccess(&peter, "other.org", catSMS, nullptr)) << "another service's group";
  // Without a domain argument the account's own domain names the member.
  TUserSetting inOther = peter;
  // Moves the copy to other.org, so the empty domain argument below leads to the same address as
  // before.
  inOther.Set(TUserSetting::TrueDomainIndex, 2);
  EXPECT_TRUE(CheckServiceAccess(&inOther, "", catFTP, nullptr));
  EXPECT_EQ(accountCalls.MembershipTests.back(), "peter@other.org in anna@example.org;Peter@Other.org");
}

TEST_F(ServiceAccessTest, AccessGroupsNeverLiftTheAccountsOwnDenial) {
  // Members of every group; each account denies the service itself.
  ChangeLogin([](TLoginSettings& s) {
    // Both addresses are listed because the domain argument decides under which of them the
    // account is looked up.
    s.FTPAccessGroup = s.IMAccessGroup = s.AntiVirusAccessGroup = s.SyncMLAccessGroup = s.MeetingAccessGroup =
        "peter@example.org;peter@other.org";
  });
  const struct {
    const char* Name;
    std::function<void(TUserSetting&)> Deny;
    TCheckAccountType Service;
  } kCases[] = {
      {"FTP bit", [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0x21); }, catFTP},
      {"IM bit", [](TUserSetting& a) { a.Set(UserFields::ServicesAccess, 0x08); }, catIM},
      {"antivirus not allowed", [](TUserSetting& a) { a.Set(TUserSetting::OtherAccess, 0); }, catAV},
      {"POP3 only", [](TUserSetting& a) { a.Set(UserFields::AccountType, atPOP3); }, catSyncML},
      {"meeting bit", [](TUserSetting& a) { a.Set(UserFields::UserFlags, 0x0004); }, catMeeting},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TUserSetting denied = peter;
    c.Deny(denied);
    for (const char* domain : {"example.org", "other.org"}) {
      // The unchanged account passes first, which proves that the refusal on the next line is due
      // to the account's denial. At other.org FTP is open through the group alone.
      EXPECT_TRUE(CheckServiceAccess(&peter, domain, c.Service, nullptr)) << domain;
      EXPECT_FALSE(CheckServiceAccess(&denied, domain, c.Service, nullptr)) << domain;
    }
  }
  // The login of a member whose account denies FTP is refused.
  peter.Set(TUserSetting::OtherAccess, 0x21);
  // Changes the shared account itself, so this has to follow the loop, which needs it without
  // denials. The full login check must reach the same answer as the service check and log it.
  EXPECT_FALSE(Allowed(catFTP));
  EXPECT_NE(Log().find("peter@example.org could not login to FTP because of access mode"), std::string::npos);
}

TEST_F(ServiceAccessTest, WithoutTheDomainsSettingsNothingIsAllowed) {
  // A domain without domain.cfg, and neither domain nor account.
  Serve({"bare.org"});
  TUserSetting user = peter;
  // The third index belongs to the domain just added, so the call with an empty name ends at the
  // same missing settings.
  user.Set(TUserSetting::TrueDomainIndex, 3);
  EXPECT_FALSE(CheckServiceAccess(&user, "bare.org", catSMS, nullptr));
  EXPECT_FALSE(CheckServiceAccess(&user, "", catSMS, nullptr));
  // With neither a name nor an account there is no domain whose settings could allow anything.
  EXPECT_FALSE(CheckServiceAccess(nullptr, "", catSMS, nullptr));
  // The account's own domain when none is named.
  EXPECT_TRUE(CheckServiceAccess(&peter, "", catSMS, nullptr));
}

}  // namespace
}  // namespace gs
