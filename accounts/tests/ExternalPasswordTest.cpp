// Passwords checked outside the stored password: the system logon, directory
// binds, salted digests, case-insensitive passwords and outside libraries;
// and the login-name separators.
#include <gtest/gtest.h>

#include "crypto/MD5.h"
#include "accounts/tests/LoginTestSupport.h"
#include "platform/LibraryLoader.h"
#include "testsupport/ScopedSettings.h"

// The test synchronisation library (accounts/CMakeLists.txt).
namespace gs::test {
extern const char* const kSyncLibrary;
}  // namespace gs::test

namespace gs {
namespace {

using test::Put;

// The system logon of the tests: accepts "nt-secret" and records who asked.
std::vector<std::string>& Logons() {
  static std::vector<std::string> logons;
  return logons;
}
bool TestLogon(const std::string& user, const std::string& domain, const std::string& password) {
  Logons().push_back(domain + "\\" + user);
  return password == "nt-secret";
}

class ExternalPasswordTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    LogsOn();
    Logons().clear();
    SetSystemLogon(TestLogon);
  }
  void TearDown() override {
    SetSystemLogon(nullptr);
    LoginTest::TearDown();
  }
  bool Check(TAuthMode mode, const std::string& value, const std::string& password,
             const std::string& stored = "stored", int32_t service = stPOP3) {
    TUserSetting a = User("peter", stored, "example.org", mode);
    a.Set(TUserSetting::TrueDomainIndex, 1);
    a.Set(UserFields::AuthModeValue, value);
    return ExternalPasswordCheck(a, password, "example.org", TAuthenticationContext("192.0.2.5", service));
  }
};

TEST_F(ExternalPasswordTest, AnEmptyPasswordAndTheLocalModesNeverPass) {
  directory.Servers["localhost:389"].Accounts["peter@example.org"] = "";
  for (uint8_t mode = amStandard; mode <= amDLL; ++mode)
    EXPECT_FALSE(Check(static_cast<TAuthMode>(mode), "", "")) << int(mode);
  EXPECT_TRUE(Logons().empty());
  EXPECT_TRUE(directory.Binds.empty());
  for (TAuthMode mode : {amStandard, amAny, amMigration}) EXPECT_FALSE(Check(mode, "", "stored")) << int(mode);
}

TEST_F(ExternalPasswordTest, SystemLogonAsTheEntrysUser) {
  EXPECT_TRUE(Check(amNT, "", "nt-secret"));
  EXPECT_TRUE(Check(amNT, "CORP;jdoe", "nt-secret"));
  EXPECT_FALSE(Check(amNT, "CORP;jdoe|OTHER;", "wrong"));
  EXPECT_EQ(Logons(), (std::vector<std::string>{"\\peter", "CORP\\jdoe", "CORP\\jdoe", "OTHER\\peter"}));
}

TEST_F(ExternalPasswordTest, DirectoryBindsByEntry) {
  directory.Servers["localhost:389"].Accounts["peter@example.org"] = "ad-secret";
  directory.Servers["dc.example.org:3269"].Accounts["CN=Peter"] = "ad-secret";
  directory.Servers["dc2.example.org:389"].Accounts["peter@example.org"] = "ad-secret";

  // No entry: the local machine, the first alias at the login domain, as is.
  EXPECT_TRUE(Check(amAD, "", "ad-secret"));
  // A server and port given, TLS from the start, a bind name given.
  EXPECT_TRUE(Check(amADTemporary, "ldaps://dc.example.org:3269;CN=Peter", "ad-secret"));
  // A server that cannot be reached, then one that refuses, then one that
  // takes it; a plain server elsewhere gets the password only after StartTLS.
  EXPECT_TRUE(Check(amAD, "ldap://down.example.org|ldaps://dc.example.org:3269|ldap://dc2.example.org", "ad-secret"));
  EXPECT_EQ(directory.Opened,
            (std::vector<std::string>{"localhost:389", "dc.example.org:3269 ssl", "down.example.org:389",
                                      "dc.example.org:3269 ssl", "dc2.example.org:389"}));
  EXPECT_EQ(directory.Binds,
            (std::vector<std::string>{"peter@example.org 128", "CN=Peter 128", "peter@example.org 128",
                                      "peter@example.org starttls 128"}));
  EXPECT_EQ(directory.Unbinds, 4);

  // Each bind is logged with user, server and result, never the password
  // or anything made of it.
  const std::string log = LogText(ltADsync);
  EXPECT_NE(log.find("AD auth on remote server performed (user=CN=Peter, server=dc.example.org:3269) result=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("AD auth on remote server performed (user=peter@example.org, server=dc.example.org:3269) "
                     "result=0[49, (49) Invalid credentials]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ad-secret"), std::string::npos);
  EXPECT_EQ(log.find(MD5String("ad-secret", true)), std::string::npos);

  // NTLM binds when both switches are on.
  ChangeLogin([](TLoginSettings& s) { s.ADNTLMBind = s.ADNTLMForAccounts = true; });
  directory.Binds.clear();
  EXPECT_TRUE(Check(amAD, "ldap://dc2.example.org", "ad-secret"));
  EXPECT_EQ(directory.Binds, std::vector<std::string>{"peter@example.org starttls ntlm"});

  // Without a directory driver nothing is asked.
  directory.DriverAvailable = false;
  directory.Opened.clear();
  EXPECT_FALSE(Check(amAD, "", "ad-secret"));
  EXPECT_TRUE(directory.Opened.empty());
}

TEST_F(ExternalPasswordTest, LoopbackServersAreTheOnlyOnesWithoutTLS) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"", "localhost.example.org", "128.0.0.1", "127.0.0.1.example.org", "::2", "10.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

TEST_F(ExternalPasswordTest, SaltedDigestOfTheWidePassword) {
  // MD5 of the UTF-16LE bytes of password and salt, upper case as stored.
  const auto digest = [](const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    std::string hex = MD5String(wide, true);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  const std::string stored = digest("s3cretNaCl");
  EXPECT_TRUE(Check(amStandardWideStringMD5, "NaCl", "s3cret", stored));
  EXPECT_TRUE(Check(amStandardWideStringMD5, "pepper|NaCl", "s3cret", stored));
  EXPECT_FALSE(Check(amStandardWideStringMD5, "pepper", "s3cret", stored));
  EXPECT_FALSE(Check(amStandardWideStringMD5, "NaCl", "S3cret", stored));
}

TEST_F(ExternalPasswordTest, CaseInsensitiveOnlyForASCIILetters) {
  EXPECT_TRUE(Check(amStandardCaseInsensitive, "", "SeCrEt", "secret"));
  EXPECT_FALSE(Check(amStandardCaseInsensitive, "", "Secret1", "secret"));
  // Latin-1 "\xC9" and "\xE9" (E acute) are not folded.
  EXPECT_FALSE(Check(amStandardCaseInsensitive, "", "caf\xC9", "caf\xE9"));
  EXPECT_TRUE(Check(amStandardCaseInsensitive, "", "CAF\xE9", "caf\xE9"));
}

TEST_F(ExternalPasswordTest, EntriesFromTheFileTheValueNames) {
  const std::string file = config / "ad-servers.txt";
  Put(file, "ldap://nowhere.example.org|ldaps://dc.example.org:3269;CN=Peter");
  directory.Servers["dc.example.org:3269"].Accounts["CN=Peter"] = "ad-secret";
  EXPECT_TRUE(Check(amAD, file, "ad-secret"));
  // A relative name is an entry, not a file.
  EXPECT_FALSE(Check(amAD, "ad-servers.txt", "ad-secret"));
}

TEST_F(ExternalPasswordTest, OutsideLibraryGetsTheLoginTheClientAndTheService) {
  TLoadedLibrary library;
  ASSERT_TRUE(library.Load({test::kSyncLibrary})) << library.LastError();
  unsigned char (*authenticate)(const char*, const char*, const char*, const char*) = nullptr;
  const char* (*calls)() = nullptr;
  ASSERT_TRUE(library.Bind(authenticate, "AuthenticateEx"));
  ASSERT_TRUE(library.Bind(calls, "TestLibraryCalls"));
  // Stands in for the synchronisation subsystem: the login after the first
  // ";" of the value (the account's address without one) goes to the library.
  accountCalls.Library = [&](const std::string& address, const std::string& value, const std::string& password,
                             const std::string& ip, const std::string& protocol) {
    const size_t semicolon = value.find(';');
    const std::string login = semicolon == std::string::npos ? address : value.substr(semicolon + 1);
    return authenticate(login.c_str(), password.c_str(), ip.c_str(), protocol.c_str()) != 0;
  };
  EXPECT_TRUE(Check(amDLL, "directory;uid=peter|x", "lib-secret", "stored", stSIP));
  // The process's own service (-1) is named by the process hosting it.
  {
    test::TScopedSettings settings;
    settings->CurrentServiceType = stSIP;
    EXPECT_FALSE(Check(amDLL, "directory", "wrong", "stored", -1));
  }
  // Asked once each, although the first value holds "|".
  EXPECT_EQ(std::string(calls()), "uid=peter|x|192.0.2.5|SIP\npeter@example.org|192.0.2.5|IM\n");
}

TEST(LoginSeparatorsTest, PercentFirstThenAmpersandAndSlash) {
  const struct {
    const char* In;
    const char* Out;
  } kCases[] = {
      {"peter%example.org", "peter@example.org"},   {"peter/example.org", "peter@example.org"},
      {"peter&example.org", "peter@example.org"},   {"a%b/c", "a@b/c"},
      {"a&b/c", "a@b@c"},                           {"peter@example.org%x", "peter@example.org%x"},
      {"peter", "peter"},                           {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeLoginSeparators(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace gs
