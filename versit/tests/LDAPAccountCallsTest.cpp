// The password check of directory accounts against a real slapd on
// loopback, through the directory calls the LDAP unit installs: binds over
// ldap:// and ldaps:// (certificate checked), a wrong password, a first
// server that does not answer before one that does, an account removed from
// the directory, and StartTLS where the password must not go in the clear.
#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnit.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"
#include "versit/LDAPUnit.h"

namespace gs {
namespace {

constexpr const char* kPeter = "cn=peter,dc=org";
constexpr const char* kAnn = "cn=ann,dc=org";

class LDAPAccountCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FSetup = new test::TSlapdSetup;
    FServer = new test::TTestServer;
    FDir = new test::TempDir;
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) {
      FError = new std::string(certs.Error);
      return;
    }
    FSetup->CertificateFile = certs.Good;
    FSetup->CAFile = certs.CA;
    const std::string ldif = *FDir / "people.ldif";
    SaveStringToFile(
        "dn: dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: org\no: Org\n\n"
        "dn: cn=peter,dc=org\nobjectClass: person\ncn: peter\nsn: Peter\nuserPassword: dir-secret\n\n"
        "dn: cn=ann,dc=org\nobjectClass: person\ncn: ann\nsn: Ann\nuserPassword: ann-secret\n",
        ldif, false, false, false, false);
    std::string out;
    if (!FServer->Start(test::SlapdServer(*FSetup))) {
      FError = new std::string(FServer->Error());
    } else if (test::RunLDAPTool(*FServer, *FSetup, "ldapadd", {"-f", ldif}, &out) != 0) {
      FError = new std::string("ldapadd: " + out);
    } else if (!LDAPInitDriver(nullptr)) {
      FError = new std::string("the OpenLDAP client library is not installed");
    }
  }

  static void TearDownTestSuite() {
    // The driver made here has no log procedure; the suites after this one
    // make their own.
    FinalizeLDAPUnit();
    InitializeLDAPUnit();
    delete FServer;
    delete FSetup;
    delete FDir;
    delete FError;
    FServer = nullptr;
    FSetup = nullptr;
    FDir = nullptr;
    FError = nullptr;
  }

  void SetUp() override {
    if (FError) {
      if (test::UnderCI()) FAIL() << *FError;
      GTEST_SKIP() << *FError;
    }
    LDAPSetSettings({true, test::TTestCertificates::Get().CA});
  }

  static std::string Plain(const std::string& dn) {
    return "ldap://127.0.0.1:" + std::to_string(FServer->Port()) + ";" + dn;
  }
  static std::string Secure(const std::string& dn) {
    return "ldaps://127.0.0.1:" + std::to_string(FSetup->TLSPort) + ";" + dn;
  }

  // Whether a directory account whose mode value is the entries takes the password.
  static bool Check(const std::string& entries, const std::string& password) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, aaUser);
    account.Set(TUserSetting::Alias, "peter");
    account.Set(UserFields::MailBox, "peter");
    account.Set(UserFields::AuthMode, amAD);
    account.Set(UserFields::AuthModeValue, entries);
    EXPECT_EQ(account.Get(UserFields::AuthModeValue), entries) << "the value does not fit the field";
    const TAuthenticationContext context("192.0.2.9", -1);
    return ExternalPasswordCheck(account, password, "example.org", context);
  }

  static test::TSlapdSetup* FSetup;
  static test::TTestServer* FServer;
  static test::TempDir* FDir;
  static std::string* FError;
};

test::TSlapdSetup* LDAPAccountCalls::FSetup = nullptr;
test::TTestServer* LDAPAccountCalls::FServer = nullptr;
test::TempDir* LDAPAccountCalls::FDir = nullptr;
std::string* LDAPAccountCalls::FError = nullptr;

TEST_F(LDAPAccountCalls, BindsOverLdapAndLdapsWithFailover) {
  // Nothing listens there.
  const std::string dead = "ldap://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + ";" + kPeter;
  const struct {
    std::string Entries;
    const char* Password;
    bool Accepted;
  } kCases[] = {
      {Plain(kPeter), "dir-secret", true},
      {Plain(kPeter), "Dir-secret", false},
      {Secure(kPeter), "dir-secret", true},
      {Secure(kPeter), "wrong", false},
      {dead + "|" + Secure(kPeter), "dir-secret", true},
      {dead, "dir-secret", false},
      // No such entry in the directory.
      {Plain("cn=nobody,dc=org"), "dir-secret", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(Check(c.Entries, c.Password), c.Accepted) << c.Entries << " " << c.Password;

  // A server certificate the trusted CAs did not sign takes no password.
  LDAPSetSettings({true, test::TTestCertificates::Get().SelfSigned});
  EXPECT_FALSE(Check(Secure(kPeter), "dir-secret"));
}

TEST_F(LDAPAccountCalls, AnAccountRemovedFromTheDirectoryIsRefused) {
  ASSERT_TRUE(Check(Plain(kAnn), "ann-secret"));
  std::string out;
  ASSERT_EQ(test::RunLDAPTool(*FServer, *FSetup, "ldapdelete", {kAnn}, &out), 0) << out;
  EXPECT_FALSE(Check(Plain(kAnn), "ann-secret"));
  EXPECT_FALSE(Check(Secure(kAnn), "ann-secret"));
}

// Where the check asks for TLS (a server not on this machine), a plain
// session is upgraded before the bind, and a failed upgrade sends nothing.
TEST_F(LDAPAccountCalls, RequiredTLSUpgradesThePlainSession) {
  IDirectoryCalls& calls = DirectoryCalls();
  ASSERT_TRUE(calls.LDAPInitDriver());
  for (const bool required : {false, true}) {
    TDirectoryHandle handle = calls.LDAPOpen("127.0.0.1", FServer->Port(), false);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(calls.LDAPBind(handle, kPeter, "dir-secret", kDirectorySimpleBind, required), 0) << required;
    EXPECT_EQ(LDAPGlobalDriver()->IsTLSActive(static_cast<PLDAP>(handle)), required);
    calls.LDAPUnbind(handle);
  }
  LDAPSetSettings({true, test::TTestCertificates::Get().SelfSigned});
  TDirectoryHandle handle = calls.LDAPOpen("127.0.0.1", FServer->Port(), false);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(calls.LDAPBind(handle, kPeter, "dir-secret", kDirectorySimpleBind, true), 0);
  EXPECT_FALSE(LDAPGlobalDriver()->IsTLSActive(static_cast<PLDAP>(handle)));
  calls.LDAPUnbind(handle);
}

}  // namespace
}  // namespace gs
