// User authentication: the methods with the RFCs' worked examples, the
// candidate search by mailbox name and by address, the master password, the
// login policy's counting and delays, domains bound to addresses, copies of
// outside passwords and the authentication log.
#include <gtest/gtest.h>

#include "Components/Lib/FileUnit.h"
#include "accounts/tests/LoginTestSupport.h"
#include "crypto/MD5.h"

namespace gs {
namespace {

using test::TLoginTestClock;

class AuthenticationTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org", "other.org", "alias.org"});
    Store("example.org", User("peter;pete", "Secret", "example.org"));
    Store("other.org", User("otto", "pw-otto", "other.org"));
  }
  struct TResult {
    bool Passed;
    std::string Who;  // first alias "@" domain out, or "-"
    bool Blocked;
    TUserSetting Account;
  };
  TResult Login(const std::string& login, const std::string& password, TAuthenticationType method = gmPASS,
                const std::string& challenge = "", bool fullAddress = false, const std::string& local = "",
                bool noDelay = false) {
    TResult r{};
    std::string domain = "unset";
    r.Passed = AuthenticateUser(method, login, password, challenge, r.Account, domain, local, noDelay, fullAddress,
                                true, &r.Blocked, stPOP3, "192.0.2.9", nullptr);
    r.Who = r.Passed ? CutAtSemicolon(r.Account.Get(TUserSetting::Alias)) + "@" + domain : "-";
    if (r.Passed) EXPECT_EQ(DomainByIndex(r.Account.Get(TUserSetting::TrueDomainIndex) - 1), domain);
    else EXPECT_TRUE(r.Account == TUserSetting()) << "a failed login leaves the account cleared";
    return r;
  }
  // Replaces the stored account of example.org's peter.
  void StorePeter(const TUserSetting& account) { ASSERT_EQ(WriteAccountRecord("example.org", account, 0), 0); }
};

// The answers of the RFCs' worked examples, each for the password of the
// example, given as peter's stored password.
TEST_F(AuthenticationTest, MethodsCheckTheRFCExamples) {
  const struct {
    TAuthenticationType Method;
    const char* Password;
    const char* Challenge;
    const char* Response;
  } kCases[] = {
      // RFC 1939 (APOP).
      {gmMD5, "tanstaaf", "<1896.697170952@dbc.mtview.ca.us>", "c4c9334bac560ecc979e58001b3e22fb"},
      // RFC 2195.
      {gmCRAMMD5, "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
       "b913a602c7eda7a495b4e6e7334d3890"},
      // RFC 2831 section 4.
      {gmDIGESTMD5, "secret",
       "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8",
       "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
       "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
       "response=d388dad90d4bbd760a152321f2143af7,qop=auth"},
      // FIPS 180 ("abc"), the challenge "a" followed by the password "bc".
      {gmSHA1, "bc", "a", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // RFC 2289 appendix C: seed "TeSt", count 0, as hex and as words.
      {gmOTP, "This is a test.", "TeSt 0", "9E876134D90499DD"},
      {gmOTP, "This is a test.", "TeSt 0", "INCH SEA ANNE LONG AHEM TOUR"},
  };
  for (const auto& c : kCases) {
    StorePeter(User("peter;pete", c.Password, "example.org"));
    EXPECT_TRUE(Login("peter", c.Response, c.Method, c.Challenge).Passed) << int(c.Method);
    std::string wrong = c.Response;
    wrong[wrong.size() / 2] = wrong[wrong.size() / 2] == '1' ? '2' : '1';
    EXPECT_FALSE(Login("peter", wrong, c.Method, c.Challenge, false, "", true).Passed) << int(c.Method);
  }
  EXPECT_TRUE(TLoginTestClock::Sleeps().size() == 0);

  // SyncML: the digest of the login's local part at its primary domain.
  StorePeter(User("peter;pete", "OhBehave", "example.org"));
  EXPECT_TRUE(Login("peter@example.org", SyncMLMD5Digest("peter@example.org", "Nonce", "OhBehave", true),
                    gmSYNCMLMD5, "Nonce")
                  .Passed);
  // NTLM goes to the content-security check.
  EXPECT_TRUE(Login("peter", "ntlm(challenge,OhBehave)", gmNTLM, "challenge").Passed);
  EXPECT_EQ(accountCalls.NTLMChecks, std::vector<std::string>{"ntlm(challenge,OhBehave)|challenge|OhBehave"});
}

TEST_F(AuthenticationTest, PlainComparesExactlyAndUncheckedMethodsNeverPass) {
  EXPECT_TRUE(Login("peter", "Secret").Passed);
  EXPECT_FALSE(Login("peter", "secret").Passed);
  EXPECT_FALSE(Login("peter", "Secret ").Passed);
  // Any password with every checked method, for an amAny account; none with
  // a method that has no check, or a number that is no method.
  StorePeter(User("peter;pete", "Secret", "example.org", amAny));
  for (TAuthenticationType method : {gmPASS, gmMD5, gmCRAMMD5, gmNTLM, gmDIGESTMD5, gmSHA1, gmOTP, gmSYNCMLMD5})
    EXPECT_TRUE(Login("peter", "anything", method, "x").Passed) << int(method);
  for (int method : {int{gmBCRYPT}, int{gmSCRYPT}, 11, 200})
    EXPECT_FALSE(Login("peter", "Secret", static_cast<TAuthenticationType>(method)).Passed) << method;
}

TEST_F(AuthenticationTest, AuthMethodNames) {
  const struct {
    const char* Name;
    int32_t Method;
  } kCases[] = {{"cram-md5", gmCRAMMD5}, {"MD5", gmMD5},   {"Sha1", gmSHA1},     {"DIGEST-md5", gmDIGESTMD5},
                {"SyncML-MD5", gmSYNCMLMD5}, {"PLAIN", gmPASS}, {"LOGIN", gmPASS}, {"", gmPASS}};
  for (const auto& c : kCases) EXPECT_EQ(AuthMethodByName(c.Name), c.Method) << c.Name;
}

TEST_F(AuthenticationTest, MailboxNamesSearchTheLoginsDomainThenEveryDomainThenTheAddress) {
  ServeCache();
  // A mailbox name is compared with the whole login: other.org's "oskar" has
  // the mailbox name "oskar@example.org", which example.org lacks.
  TUserSetting oskar = User("oskar", "pw-oskar", "other.org");
  oskar.Set(UserFields::MailBox, "Oskar@Example.org");
  Store("other.org", oskar);
  EXPECT_EQ(Login("oskar@example.org", "pw-oskar").Who, "oskar@other.org");
  // The pass over every domain starts at the first of the list, before the
  // login's own domain.
  TUserSetting olga = User("olga", "pw-olga", "example.org");
  olga.Set(UserFields::MailBox, "olga@other.org");
  Store("example.org", olga);
  EXPECT_EQ(Login("olga@other.org", "pw-olga").Who, "olga@example.org");
  // pete is an alias, not a mailbox name: found by the address at last.
  EXPECT_EQ(Login("pete@example.org", "Secret").Who, "peter@example.org");
  EXPECT_EQ(Login("PETER", "Secret").Who, "peter@example.org");
  cache.Calls.clear();
  // An unknown domain searches no domain by mailbox name.
  EXPECT_EQ(Login("otto@unknown.org", "pw-otto").Who, "-");
  for (const std::string& call : cache.Calls) EXPECT_EQ(call.find("mailboxes"), std::string::npos) << call;
  // A domain whose list the cache keeps is not read again; one it lacks the
  // mailbox in passes on to the next.
  cache.Lists["example.org"] = {User("peter;pete", "Cached", "example.org")};
  EXPECT_EQ(Login("peter", "Cached").Who, "peter@example.org");
  EXPECT_FALSE(Login("peter", "Secret", gmPASS, "", false, "", true).Passed);
  EXPECT_EQ(Login("otto", "pw-otto").Who, "otto@other.org");
  // Full-address logins take the address only.
  EXPECT_EQ(Login("otto@example.org", "pw-otto", gmPASS, "", true).Who, "-");
  EXPECT_EQ(Login("otto@other.org", "pw-otto", gmPASS, "", true).Who, "otto@other.org");
}

// Accounts that share a mailbox name are tried in list order: the first
// whose password passes is the account, the first of them or a later one;
// when none passes nothing of them is handed back.
TEST_F(AuthenticationTest, TheFirstAccountOfAMailboxNameThatPassesIsTheOne) {
  ServeCache();
  TUserSetting second = User("paula", "Two", "example.org");
  second.Set(UserFields::MailBox, "Peter");
  cache.Lists["example.org"] = {User("peter", "One", "example.org"), second};
  const struct {
    const char* Password;
    const char* Who;
  } kCases[] = {{"One", "peter@example.org"}, {"Two", "paula@example.org"}, {"Three", "-"}};
  for (const auto& c : kCases) {
    const TResult r = Login("peter", c.Password, gmPASS, "", false, "", true);
    EXPECT_EQ(r.Who, c.Who) << c.Password;
    if (r.Passed) EXPECT_EQ(r.Account.Get(UserFields::Password), c.Password);
  }
}

TEST_F(AuthenticationTest, NonFirstMembersOfAnAliasGroupFailAtOnce) {
  SetDomainAliasGroups({{1, 2}});
  const TResult r = Login("otto@alias.org", "pw-otto", gmPASS, "", true);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(TLoginTestClock::Sleeps().empty());
  // The group's first member looks in its alias domains.
  Store("alias.org", User("amy", "pw-amy", "alias.org"));
  EXPECT_EQ(Login("amy@other.org", "pw-amy", gmPASS, "", true).Who, "amy@alias.org");
  // A failure waits three seconds unless told not to.
  EXPECT_FALSE(Login("amy@other.org", "wrong", gmPASS, "", true).Passed);
  EXPECT_EQ(TLoginTestClock::Sleeps(), std::vector<uint32_t>{3000});
}

TEST_F(AuthenticationTest, MasterPasswordLogsInAsTheUser) {
  ChangeLogin([](TLoginSettings& s) { s.MasterPassword = "M4ster!"; });
  MailServer().Set(TMailServer::AuthLogMode, 1);
  PublishMailServerSettings();
  // Off by default.
  EXPECT_FALSE(Login("|peter@example.org", "M4ster!").Passed);
  ChangeLogin([](TLoginSettings& s) { s.MasterPasswordLogin = true; });
  const TResult r = Login("|peter@example.org", "M4ster!");
  EXPECT_EQ(r.Who, "peter@example.org");
  EXPECT_EQ(r.Account.Get(UserFields::Password), "Secret");
  EXPECT_FALSE(Login("|peter@example.org", "Secret").Passed);
  // An address is required ("|" makes the login a full address).
  EXPECT_FALSE(Login("|otto", "M4ster!").Passed);
  // An empty master password never logs in.
  ChangeLogin([](TLoginSettings& s) { s.MasterPassword = ""; });
  EXPECT_FALSE(Login("|peter@example.org", "").Passed);

  const std::string log = LogText(ltAuth);
  EXPECT_EQ(Count(log, "Master password login [POP3] - Result=1, Login=peter@example.org, Client=192.0.2.9"), 1u)
      << log;
  EXPECT_EQ(Count(log, "Master password login [POP3] - Result=0"), 3u) << log;
  EXPECT_EQ(log.find("M4ster!"), std::string::npos);
}

TEST_F(AuthenticationTest, RepeatedFailuresBlockAndDelay) {
  ChangeLogin([](TLoginSettings& s) {
    s.LoginPolicyEnabled = true;
    s.LoginPolicyAttempts = 3;
    s.LoginPolicyBlockMinutes = 30;
    s.TrustedIPList = "198.51.100.0/24";
  });
  EXPECT_FALSE(Login("peter", "wrong").Blocked);
  EXPECT_FALSE(Login("peter", "wrong").Blocked);
  EXPECT_EQ(TLoginTestClock::Sleeps(), (std::vector<uint32_t>{3000, 3000}));
  EXPECT_TRUE(Login("peter", "wrong").Blocked);
  EXPECT_EQ(TLoginTestClock::Sleeps().back(), 20000u);

  // Without locks the right password passes at the limit, after the delay,
  // and clears the count.
  TLoginTestClock::Sleeps().clear();
  const TResult r = Login("peter", "Secret");
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(TLoginTestClock::Sleeps(), std::vector<uint32_t>{20000});
  EXPECT_FALSE(FileExistsUtf8(Folder(r.Account) + kLoginPolicyFile, true));
}

TEST_F(AuthenticationTest, LockedAccountsRefuseTheRightPasswordUntilTheBlockEnds) {
  ChangeLogin([](TLoginSettings& s) {
    s.LoginPolicyEnabled = true;
    s.LoginPolicyLocks = true;
    s.LoginPolicyAttempts = 2;
    s.LoginPolicyBlockMinutes = 30;
  });
  Login("peter", "wrong");
  EXPECT_TRUE(Login("peter", "wrong").Blocked);
  // Locks do not delay.
  EXPECT_EQ(TLoginTestClock::Sleeps(), (std::vector<uint32_t>{3000, 3000}));
  // The right password, twice: the block holds (the count is not cleared).
  for (int i = 0; i < 2; ++i) {
    const TResult r = Login("peter", "Secret");
    EXPECT_FALSE(r.Passed);
    EXPECT_TRUE(r.Blocked);
  }
  TLoginTestClock::Now() += 31.0 / 1440;
  EXPECT_TRUE(Login("peter", "Secret").Passed);
}

TEST_F(AuthenticationTest, DomainsBoundToAddresses) {
  SetDomainHasIP(0, true);
  SetDomainHasIP(1, true);
  PutConfig("example.org/bind.dat", "192.0.2.80\r\n");
  PutConfig("other.org/bind.dat", "192.0.2.81;192.0.2.82\r\n");
  Store("example.org", User("otto", "pw-peter-otto", "example.org"));
  // The domain bound to the address the client reached is searched first.
  EXPECT_EQ(Login("otto", "pw-otto", gmPASS, "", false, "192.0.2.82").Who, "otto@other.org");
  EXPECT_EQ(Login("otto", "pw-peter-otto", gmPASS, "", false, "192.0.2.80").Who, "otto@example.org");
  // A domain's account is refused on another domain's address...
  EXPECT_FALSE(Login("otto", "pw-peter-otto", gmPASS, "", false, "192.0.2.81", true).Passed);
  // ...unless bindings are ignored, or the login is a full address.
  EXPECT_TRUE(Login("otto@example.org", "pw-peter-otto", gmPASS, "", true, "192.0.2.81").Passed);
  ChangeLogin([](TLoginSettings& s) { s.IgnoreIPBoundDomains = true; });
  EXPECT_TRUE(Login("otto", "pw-peter-otto", gmPASS, "", false, "192.0.2.81").Passed);
}

TEST_F(AuthenticationTest, OutsidePasswordsAreCopiedButNeverOverAHash) {
  const auto logon = [](const std::string&, const std::string&, const std::string& password) {
    return password == "nt-secret";
  };
  SetSystemLogon(logon);
  // A password without the prefix is one the outside authority took.
  TPasswordSettings p = PasswordSettings();
  p.PasswordPrefix = "sso:";
  SetPasswordSettings(p);
  const struct {
    TAuthMode Mode;
    const char* Stored;
    bool Saved;
    TAuthMode SavedMode;
  } kCases[] = {
      {amNT, "old-copy", true, amNT},
      {amStandardCaseInsensitive, "NT-SECRET", true, amStandard},
      {amStandardWideStringMD5, "", false, amStandard},
  };
  for (const auto& c : kCases) {
    accountCalls.Saves.clear();
    TUserSetting peter = User("peter;pete", c.Stored, "example.org", c.Mode);
    if (c.Mode == amStandardWideStringMD5) {
      // The hash of "nt-secret" with the salt "s".
      std::string wide;
      for (char ch : std::string("nt-secrets")) wide += std::string{ch, '\0'};
      peter.Set(UserFields::Password, MD5String(wide, true));
      peter.Set(UserFields::AuthModeValue, "s");
    }
    StorePeter(peter);
    ASSERT_TRUE(Login("peter", "nt-secret").Passed) << int(c.Mode);
    ASSERT_EQ(accountCalls.Saves.size(), c.Saved ? 1u : 0u) << int(c.Mode);
    if (!c.Saved) continue;
    const auto& save = accountCalls.Saves[0];
    EXPECT_EQ(save.Domain, "example.org");
    EXPECT_EQ(save.Number, 0);
    EXPECT_EQ(save.Author, "System/ADCache");
    EXPECT_TRUE(save.NoOutsidePassword);
    EXPECT_EQ(save.Account.Get(UserFields::Password), "nt-secret");
    EXPECT_EQ(save.Account.Get(UserFields::AuthMode), c.SavedMode);
  }
  // Nor after a master-password login: the master password would become
  // the account's own.
  accountCalls.Saves.clear();
  ChangeLogin([](TLoginSettings& s) {
    s.MasterPasswordLogin = true;
    s.MasterPassword = "M4ster!";
  });
  StorePeter(User("peter;pete", "NT-SECRET", "example.org", amStandardCaseInsensitive));
  ASSERT_TRUE(Login("|peter@example.org", "M4ster!").Passed);
  EXPECT_TRUE(accountCalls.Saves.empty());
  // Not with the switch off.
  accountCalls.Saves.clear();
  ChangeLogin([](TLoginSettings& s) { s.DontCacheExternalPasswords = true; });
  StorePeter(User("peter;pete", "old-copy", "example.org", amNT));
  ASSERT_TRUE(Login("peter", "nt-secret").Passed);
  EXPECT_TRUE(accountCalls.Saves.empty());
  SetSystemLogon(nullptr);
}

TEST_F(AuthenticationTest, DirectoryAccountsAndTheirCachedCopy) {
  ChangeLogin([](TLoginSettings& s) { s.DontCacheExternalPasswords = true; });
  directory.Servers["localhost:389"].Accounts["peter@example.org"] = "ad-secret";
  StorePeter(User("peter;pete", "copy", "example.org", amAD));
  // Without a prefix the copy never stands in: the directory is asked.
  EXPECT_FALSE(Login("peter", "copy").Passed);
  EXPECT_EQ(directory.Binds.size(), 1u);
  directory.Binds.clear();
  TPasswordSettings p = PasswordSettings();
  p.PasswordPrefix = "sso:";
  SetPasswordSettings(p);
  // The prefix and the cached copy need no directory.
  EXPECT_TRUE(Login("peter", "sso:copy").Passed);
  EXPECT_TRUE(directory.Binds.empty());
  EXPECT_TRUE(Login("peter", "ad-secret").Passed);
  EXPECT_EQ(directory.Binds.size(), 1u);
  // A challenge over the copy holds while the directory takes the copy.
  const std::string challenge = "<1.2@example.org>";
  bool external = false;
  TUserSetting a;
  std::string domain;
  EXPECT_FALSE(AuthenticateUser(gmMD5, "peter", MD5String(challenge + "copy", true), challenge, a, domain, "", true,
                                false, true, nullptr, stPOP3, "", &external));
  EXPECT_TRUE(external);
  directory.Servers["localhost:389"].Accounts["peter@example.org"] = "copy";
  EXPECT_TRUE(AuthenticateUser(gmMD5, "peter", MD5String(challenge + "copy", true), challenge, a, domain, "", true,
                               false, true, nullptr, stPOP3, "", nullptr));
}

TEST_F(AuthenticationTest, SuccessRecordsTheLoginAndTheActivity) {
  TUserSetting peter = User("peter;pete", "Secret", "example.org");
  peter.Set(UserFields::ValidityReportDays_InactiveFor, 30 << 16);
  StorePeter(peter);
  const TResult r = Login("peter", "Secret");
  ASSERT_TRUE(r.Passed);
  EXPECT_EQ(accountCalls.Accesses, std::vector<std::string>{"peter 2 192.0.2.9"});
  EXPECT_TRUE(FileExistsUtf8(Folder(r.Account) + kActiveFile, true));
}

TEST_F(AuthenticationTest, AuthenticationLogByMode) {
  MailServer().Set(TMailServer::POP3LogMode, 1);
  MailServer().Set(TMailServer::IMAPLogMode, 1);
  const struct {
    uint8_t Mode;
    size_t Lines;  // of one success and one failure
  } kCases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 2}, {4, 2}, {5, 0}};
  for (const auto& c : kCases) {
    MailServer().Set(TMailServer::AuthLogMode, c.Mode);
    PublishMailServerSettings();
    const size_t before = Count(LogText(ltAuth), "Authentication [POP3]");
    Login("peter", "Secret");
    Login("peter", "wrong", gmPASS, "", false, "", true);
    const std::string log = LogText(ltAuth);
    EXPECT_EQ(Count(log, "Authentication [POP3]") - before, c.Lines) << int(c.Mode);
  }
  const std::string log = LogText(ltAuth);
  EXPECT_NE(log.find("Authentication [POP3] - Result=1, User=peter@example.org, Method=0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Authentication [POP3] - Result=0, User=peter, Method=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("Secret"), std::string::npos);
  // A copy in the service's own log.
  EXPECT_NE(LogText(ServiceLogType(stPOP3)).find("Authentication [POP3] - Result=1"), std::string::npos);
}

}  // namespace
}  // namespace gs
