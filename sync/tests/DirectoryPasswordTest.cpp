// Password changes written into an outside directory, against a real slapd:
// the "unicodePwd" bytes of the directory that uses them (a small schema
// here allows the attribute) and "userPassword" of other servers, the entry
// found by its escaped address (exactly one), the address's domain replaced,
// bind failures and the log lines; the base DN rule and the password bytes.
#include <gtest/gtest.h>

#include "sync/LDAPSyncPassword.h"
#include "sync/SyncAccountSaveCalls.h"
#include "sync/tests/DirectoryPeer.h"

namespace gs {
namespace {

TEST(DirectoryBaseDN, DerivedOnlyForTheDirectoryWithoutDN) {
  struct TCase {
    TLdapServerType Type;
    std::string DN, Domain, Base;
  };
  const TCase cases[] = {
      {tstActiveDirectory, "", "example.com", "cn=Users,dc=example,dc=com"},
      {tstActiveDirectory, "", "a.b.example.com", "cn=Users,dc=a,dc=b,dc=example,dc=com"},
      {tstActiveDirectory, "", "local", "cn=Users,dc=local"},
      {tstActiveDirectory, "OU=Staff,DC=x", "example.com", "OU=Staff,DC=x"},
      {tstGenericLdap, "", "example.com", ""},
      {tstGenericLdap, "ou=people,dc=x", "example.com", "ou=people,dc=x"},
  };
  for (const TCase& c : cases) {
    TADDomain d;
    d.LdapServerType = c.Type;
    d.DN = c.DN;
    EXPECT_EQ(GetADBaseDN(d, c.Domain), c.Base) << c.Domain << " " << c.DN;
  }
}

TEST(DirectoryPasswordValue, QuotedUTF16LowByteFirst) {
  TLDAPAttribs attribs;
  ASSERT_TRUE(BuildPasswordAttrib(tstActiveDirectory, "p\xC3\xA4\"s", attribs));
  ASSERT_EQ(attribs.size(), 1u);
  EXPECT_EQ(attribs[0].mod_type, "unicodePwd");
  EXPECT_EQ(attribs[0].mod_op, kLDAPModReplace | kLDAPModBinary);
  const std::string expected("\"\0p\0\xE4\0\"\0s\0\"\0", 12);
  ASSERT_EQ(attribs[0].mod_strvals.size(), 1u);
  EXPECT_EQ(attribs[0].mod_strvals[0], expected);

  attribs.clear();
  ASSERT_TRUE(BuildPasswordAttrib(tstGenericLdap, "a\r\nb: c", attribs));
  EXPECT_EQ(attribs[0].mod_type, "userPassword");
  EXPECT_EQ(attribs[0].mod_op, kLDAPModReplace);
  EXPECT_EQ(attribs[0].mod_strvals, TAnsiStringArray{"a\r\nb: c"});

  attribs.clear();
  EXPECT_FALSE(BuildPasswordAttrib(static_cast<TLdapServerType>(7), "x", attribs));
  EXPECT_TRUE(attribs.empty());
}

constexpr const char* kUsers = "cn=Users,dc=example,dc=com";
constexpr const char* kPeople = "ou=people,dc=generic,dc=org";

class DirectoryPasswordTest : public test::DirectoryPeerTest {
protected:
  void SetUp() override {
    test::DirectoryPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Add("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\no: example\ndc: example\n\n"
        "dn: cn=Users,dc=example,dc=com\nobjectClass: organizationalRole\ncn: Users\n\n" +
        Person("cn=Ann,cn=Users,dc=example,dc=com", "ann@example.com") +
        Person("cn=Bob,cn=Users,dc=example,dc=com", "bob@example.local") +
        Person("cn=Twin 1,cn=Users,dc=example,dc=com", "twin@example.com") +
        Person("cn=Twin 2,cn=Users,dc=example,dc=com", "twin@example.com"));
    Add("dn: dc=generic,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: generic\ndc: generic\n\n"
        "dn: ou=people,dc=generic,dc=org\nobjectClass: organizationalUnit\nou: people\n\n" +
            Person("cn=Gil,ou=people,dc=generic,dc=org", "gil@generic.org"),
        1);
  }

  static std::string Person(const std::string& dn, const std::string& mail) {
    return "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: gsDirectoryExtras\nsn: x\nmail: " + mail +
           "\n\n";
  }

  // "syncad.dat" with the two domains; the first bound as the administrator
  // with the given password, at the given host.
  // requireTLS: the first domain's "REQUIRETLS" element, none when empty.
  void WriteDomains(const std::string& host, const std::string& password, const std::string& hostDomain = "",
                    const std::string& requireTLS = "") {
    const std::string admin0 = FPeer->Setup().AdminDN(0), admin1 = FPeer->Setup().AdminDN(1);
    const std::string tls = requireTLS.empty() ? "" : "<REQUIRETLS>" + requireTLS + "</REQUIRETLS>";
    test::Put(FConfig / "syncad.dat",
              "<DOMAINS><ITEM><DOMAIN>example.com</DOMAIN>" + tls + "<HOST>" + host + "</HOST><USER>" + admin0 +
                  "</USER><PASS>" + password + "</PASS><HOSTDOMAINACTIVE>" + (hostDomain.empty() ? "0" : "1") +
                  "</HOSTDOMAINACTIVE><HOSTDOMAIN>" + hostDomain +
                  "</HOSTDOMAIN></ITEM>"
                  "<ITEM><DOMAIN>generic.org</DOMAIN><HOST>" +
                  TLSURL() + "</HOST><USER>" + admin1 + "</USER><PASS>" + FPeer->Setup().Password + "</PASS><DN>" + kPeople +
                  "</DN><LDAPSERVERTYPE>1</LDAPSERVERTYPE></ITEM></DOMAINS>");
  }

  std::string UnicodePwd(const std::string& dn) {
    const std::vector<std::string> v = test::ValuesOf(Read(dn), "unicodePwd");
    return v.empty() ? "(none)" : v[0];
  }
};

TEST_F(DirectoryPasswordTest, DirectoryGetsTheQuotedUTF16Password) {
  WriteDomains(PlainURL(), FPeer->Setup().Password);
  const std::string password = "Zq\xC3\xA9\"9";
  EXPECT_TRUE(ChangeADPassword("example.com", "ann@example.com", password));
  EXPECT_EQ(UnicodePwd("cn=Ann,cn=Users,dc=example,dc=com"), std::string("\"\0Z\0q\0\xE9\0\"\0009\0\"\0", 14));
  EXPECT_TRUE(Logged(ltADsync, "Connection and authentication success"));
  EXPECT_TRUE(Logged(ltADsync, "ldap_ldifaction (cn=Ann,cn=Users,dc=example,dc=com) = 0"));
  // The whole password: its first letters alone turn up by chance in the
  // random names of the test's folders, which the log quotes.
  EXPECT_FALSE(Logged(ltADsync, password));

  // Through the account save calls served at the unit's start-up.
  InitializeSyncAccountSaveCalls();
  const bool served = AccountSaveCalls().ChangeDirectoryPassword("example.com", "ann@example.com", "second");
  FinalizeSyncAccountSaveCalls();
  EXPECT_TRUE(served);
  EXPECT_EQ(UnicodePwd("cn=Ann,cn=Users,dc=example,dc=com"), std::string("\"\0s\0e\0c\0o\0n\0d\0\"\0", 16));
}

TEST_F(DirectoryPasswordTest, GenericServerGetsUserPasswordOverLDAPS) {
  WriteDomains(PlainURL(), FPeer->Setup().Password);
  EXPECT_TRUE(ChangeADPassword("generic.org", "gil@generic.org", "gil-secret"));
  EXPECT_EQ(test::ValuesOf(Read("cn=Gil,ou=people,dc=generic,dc=org", 1), "userPassword"),
            std::vector<std::string>{"gil-secret"});
}

TEST_F(DirectoryPasswordTest, OnlyOneMatchingEntryGetsThePassword) {
  WriteDomains(PlainURL(), FPeer->Setup().Password);
  struct TCase {
    const char* Domain;
    const char* Address;
  };
  // No entry, two entries, filter characters that must not match others,
  // a domain without directory settings.
  const TCase cases[] = {{"example.com", "nobody@example.com"},
                         {"example.com", "twin@example.com"},
                         {"example.com", "*@example.com"},
                         {"example.com", "ann@example.com)(mail=*"},
                         {"other.net", "ann@example.com"}};
  for (const TCase& c : cases) EXPECT_FALSE(ChangeADPassword(c.Domain, c.Address, "x")) << c.Address;
  for (const char* dn : {"cn=Twin 1,cn=Users,dc=example,dc=com", "cn=Twin 2,cn=Users,dc=example,dc=com",
                         "cn=Ann,cn=Users,dc=example,dc=com"})
    EXPECT_EQ(UnicodePwd(dn), "(none)") << dn;
  EXPECT_FALSE(Logged(ltADsync, "ldap_ldifaction"));
}

TEST_F(DirectoryPasswordTest, AddressDomainReplacedByTheHostDomain) {
  WriteDomains(TLSURL(), FPeer->Setup().Password, "EXAMPLE; example.local ");
  EXPECT_TRUE(ChangeADPassword("example.com", "bob@example.com", "b"));
  EXPECT_EQ(UnicodePwd("cn=Bob,cn=Users,dc=example,dc=com"), std::string("\"\0b\0\"\0", 6));
  // The second field empty: the address is searched as it is.
  WriteDomains(TLSURL(), FPeer->Setup().Password, "EXAMPLE;");
  FinalizeLDAPSyncUnit();
  InitializeLDAPSyncUnit();
  EXPECT_FALSE(ChangeADPassword("example.com", "bob@example.com", "c"));
  EXPECT_TRUE(ChangeADPassword("example.com", "ann@example.com", "c"));
}

TEST_F(DirectoryPasswordTest, BindFailureLogsWhereAndWhoButNoPassword) {
  WriteDomains(PlainURL(), "wrong-bind-secret");
  EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "new-secret"));
  EXPECT_TRUE(Logged(ltADsync, "Could not connect/authenticate, 127.0.0.1:" + std::to_string(FPeer->Server().Port()) +
                                   " as " + FPeer->Setup().AdminDN(0)));
  EXPECT_FALSE(Logged(ltADsync, "secret"));
  EXPECT_EQ(UnicodePwd("cn=Ann,cn=Users,dc=example,dc=com"), "(none)");

  // A certificate the client does not trust: no bind, no password sent.
  WriteDomains(TLSURL(), FPeer->Setup().Password);
  FinalizeLDAPSyncUnit();
  InitializeLDAPSyncUnit();
  LDAPSetSettings({true, std::string()});
  EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "new-secret"));
  EXPECT_EQ(UnicodePwd("cn=Ann,cn=Users,dc=example,dc=com"), "(none)");
}

TEST_F(DirectoryPasswordTest, DomainSwitchLetsThePasswordGoWithoutTLS) {
  // The client trusts no certificate here, so StartTLS fails on ldap://.
  LDAPSetSettings({true, std::string()});
  const std::string ann = "cn=Ann,cn=Users,dc=example,dc=com";
  struct TCase {
    const char* Switch;
    bool Written;
  };
  const TCase cases[] = {{"", false}, {"1", false}, {"yes", false}, {" 0 ", true}};
  for (const TCase& c : cases) {
    WriteDomains(PlainURL(), FPeer->Setup().Password, "", c.Switch);
    FinalizeLDAPSyncUnit();
    InitializeLDAPSyncUnit();
    EXPECT_EQ(ChangeADPassword("example.com", "ann@example.com", "plain"), c.Written) << c.Switch;
    EXPECT_EQ(UnicodePwd(ann) != "(none)", c.Written) << c.Switch;
  }
}

TEST_F(DirectoryPasswordTest, PasswordWriteAfterAnAnonymousBindStillNeedsTLS) {
  test::Put(FConfig / "syncad.dat",
            "<DOMAINS><ITEM><DOMAIN>example.com</DOMAIN><HOST>" + PlainURL() + "</HOST></ITEM></DOMAINS>");
  // The anonymous bind and the search need no TLS; the write does, and the
  // untrusted certificate stops it before it is sent.
  LDAPSetSettings({true, std::string()});
  EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "anon-secret"));
  EXPECT_TRUE(Logged(ltADsync, "Connection and authentication success"));
  EXPECT_FALSE(Logged(ltADsync, "ldap_ldifaction"));
  // Trusted, the write goes over StartTLS, and the directory refuses an
  // anonymous one.
  LDAPSetSettings({true, test::TTestCertificates::Get().CA});
  EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "anon-secret"));
  EXPECT_TRUE(Logged(ltADsync, "ldap_ldifaction (cn=Ann,cn=Users,dc=example,dc=com) = "));
}

TEST_F(DirectoryPasswordTest, NTLMBindUserGivenAsAddress) {
  ASSERT_TRUE(LDAPInitDriver(LDAPSyncLog));
  // The client library speaks no NTLM: the bind fails with its code logged.
  PLDAP ld = LDAPOpen("127.0.0.1", FPeer->Server().Port(), false);
  ASSERT_NE(ld, nullptr);
  EXPECT_FALSE(BindNTLM(ld, "Bob@EXAMPLE.Com", "ntlm-secret", "IGNORED", true));
  EXPECT_TRUE(Logged(ltADsync, "ldap_dobind_ntlm(username=Bob, domain=example.com) ->7"));
  ld = LDAPOpen("127.0.0.1", FPeer->Server().Port(), false);
  ASSERT_NE(ld, nullptr);
  EXPECT_FALSE(BindNTLM(ld, "carl", "ntlm-secret", "CORP", true));
  EXPECT_TRUE(Logged(ltADsync, "ldap_dobind_ntlm(username=carl, domain=CORP) ->7"));
  EXPECT_FALSE(Logged(ltADsync, "ntlm-secret"));
}

}  // namespace
}  // namespace gs
