// The directory toolkit against a real slapd on loopback (ldap:// with
// StartTLS and ldaps:// with the test certificate): binds over TLS only,
// certificate checks, add, search, modify, rename and delete, LDIF of
// results, the creation of missing domain components, paging and the log
// lines; contact cards written to the directory and read back as cards.
// What we wrote is read back with ldapsearch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"
#include "versit/LDAPUnit.h"
#include "versit/LDIFUnit.h"

namespace gs {
namespace {

// Runs toolkit sessions against one slapd that the fixture starts once and shares between its
// tests, and compares return codes, log lines and stored entries with exact expectations. Open
// makes a session and Admin binds it, while Read asks ldapsearch instead of the toolkit, so an
// error shared by the toolkit's reader and writer still shows. The log procedure is installed once
// for the suite but the lines belong to one test, so this pointer leads from CaptureLog to the
// running fixture's FLog and is null between tests. Directory contents outlive a test, unlike FLog
// and FSessions, so an entry left behind is there for the tests that follow.
std::vector<std::string>* gLog = nullptr;
void CaptureLog(const std::string& msg) {
  if (gLog) gLog->push_back(msg);
}
// Must differ from CaptureLog: ResultToLDIFByEntryAndLimit offers it to a second LDAPInitDriver
// call and then checks that lines still reach FLog.
void OtherLog(const std::string&) {}

// "name" to its values, from ldapsearch's LDIF of one entry.
using TEntry = std::multimap<std::string, std::string>;

// A multimap keeps equal keys in insertion order, so the values come out in the order ldapsearch
// printed them. The name is matched with its letter case, unlike in LDAP itself.
std::vector<std::string> ValuesOf(const TEntry& entry, const std::string& name) {
  std::vector<std::string> values;
  for (auto [it, end] = entry.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The part must not be empty, or every position would count.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

constexpr const char* kPeople = "ou=people,dc=example,dc=org";

class LDAPServer : public ::testing::Test {
protected:
  // The steps depend on each other: the base entries need a running server, and the settings are
  // made once the driver has loaded. A server that did not start leaves through the early return
  // with its own error kept in FPeer, while later failures go to FError. SetUp looks at both,
  // because nothing here fails a test directly.
  static void SetUpTestSuite() {
    FPeer = new test::TSlapdPeer({"dc=org", "dc=net"});
    if (!FPeer->Error().empty()) return;
    std::string out;
    if (test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapadd",
                          {"-f", std::string(GS_TEST_DATA_DIR) + "/ldap-base.ldif"}, &out) != 0) {
      FError = new std::string("ldapadd: " + out);
    } else if (!LDAPInitDriver(CaptureLog)) {
      FError = new std::string("the OpenLDAP client library is not installed");
    } else {
      LDAPSetSettings({true, test::TTestCertificates::Get().CA});
    }
  }

  // The settings go back to their defaults for whatever suite runs next in the same process. Both
  // pointers may be null or unset by a failed start, which delete accepts.
  static void TearDownTestSuite() {
    LDAPSetSettings({});
    delete FPeer;
    delete FError;
    FPeer = nullptr;
    FError = nullptr;
  }

  void SetUp() override {
    GS_REQUIRE_SLAPD(*FPeer);
    // FAIL and GTEST_SKIP both return from SetUp, and the test body is then not run. A missing
    // client library or a failed ldapadd therefore breaks a CI run but only skips the tests on a
    // developer's machine.
    if (FError) {
      if (test::UnderCI()) FAIL() << *FError;
      GTEST_SKIP() << *FError;
    }
    gLog = &FLog;
  }

  // Also runs after a skipped or failed SetUp, when FSessions is still empty. The log pointer is
  // cleared first because FLog dies with this fixture object, and the settings are restored
  // because CertificateIsVerifiedUnlessTurnedOff changes them for the whole process.
  void TearDown() override {
    gLog = nullptr;
    for (PLDAP ld : FSessions) LDAPUnbind(ld);
    LDAPSetSettings({true, test::TTestCertificates::Get().CA});
  }

  // Valid only after a successful LDAPInitDriver; SetUp keeps test bodies from running otherwise.
  TLDAPDriver& Driver() { return *LDAPGlobalDriver(); }

  // Gives an unbound session, or null. Sessions that were opened are noted in FSessions, so a test
  // must not unbind them itself or TearDown would do it a second time.
  PLDAP Open(bool tls) {
    uint16_t port = 0;
    bool ssl = false;
    const std::string url = tls ? "LDAPS://127.0.0.1:" + std::to_string(FPeer->Setup().TLSPort)
                                : "ldap://127.0.0.1:" + std::to_string(FPeer->Server().Port());
    // The host keeps its ":port" suffix, while port receives the default of the scheme, 636 for
    // ldaps and 389 for ldap. The test server's own port thus travels inside the host text.
    const std::string host = LDAPSplitURL(url, port, ssl);
    PLDAP ld = LDAPOpen(host, port, ssl);
    if (ld) FSessions.push_back(ld);
    return ld;
  }

  // A session bound as the administrator of suffix 0 (dc=org) or 1 (dc=net).
  PLDAP Admin(size_t suffix = 0) {
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and the
    // session is returned even if null or not bound. Callers assert on the pointer before using
    // it.
    PLDAP ld = Open(false);
    EXPECT_NE(ld, nullptr);
    if (ld) {
      EXPECT_EQ(LDAPBind(ld, FPeer->Setup().AdminDN(suffix), FPeer->Setup().Password, kLDAPAuthSimple), 0);
    }
    return ld;
  }

  // The entry as ldapsearch reads it; empty when it does not exist.
  TEntry Read(const std::string& dn, size_t suffix = 0) {
    std::string out;
    TEntry entry;
    // Without wrapping, each value stays on one line, which is what the simple line parser below
    // needs; -LLL drops comments and the version line. Base scope limits the answer to the entry
    // itself.
    if (test::RunLDAPTool(FPeer->Server(), FPeer->Setup(), "ldapsearch",
                          {"-LLL", "-o", "ldif-wrap=no", "-b", dn, "-s", "base", "(objectClass=*)", "*"}, &out,
                          suffix) != 0)
      return entry;
    TAnsiStringArray lines;
    SplitToArray(out, '\n', lines, false);
    for (const std::string& line : lines) {
      // The first colon ends the attribute name, so colons within the value do no harm. The dn
      // line is stored like an attribute, which means an entry that exists never gives an empty
      // map.
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Two colons mark Base64, which ldapsearch uses for values that are not plain text. Decoding
      // here lets tests compare the raw bytes, including zeros and line breaks.
      if (line.compare(colon, 3, ":: ") == 0) entry.emplace(line.substr(0, colon), Base64DecodeStr(line.substr(colon + 3)));
      else entry.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return entry;
  }

  static test::TSlapdPeer* FPeer;
  static std::string* FError;  // what failed after the server started
  std::vector<std::string> FLog;
  std::vector<PLDAP> FSessions;
};

test::TSlapdPeer* LDAPServer::FPeer = nullptr;
std::string* LDAPServer::FError = nullptr;

TEST_F(LDAPServer, PasswordBindsGoOverTLS) {
  // Plain ldap:// is upgraded with StartTLS before the password goes out.
  PLDAP plain = Open(false);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(Driver().IsTLSActive(plain));
  EXPECT_EQ(LDAPBind(plain, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);
  EXPECT_TRUE(Driver().IsTLSActive(plain));

  // ldaps:// from an URL with a capital scheme and its own port.
  PLDAP tls = Open(true);
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(Driver().IsTLSActive(tls));
  EXPECT_EQ(LDAPBind(tls, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);
  // A bind may be repeated on the same session. The exact code matters: it shows that the server
  // was reached over TLS and refused the password, not that the connection failed.
  EXPECT_EQ(LDAPBind(tls, FPeer->Setup().AdminDN(), "wrong", kLDAPAuthSimple), LDAP_INVALID_CREDENTIALS);

  // Without a password there is nothing to protect.
  PLDAP anonymous = Open(false);
  ASSERT_NE(anonymous, nullptr);
  // An empty name and password make an anonymous bind, which must not trigger StartTLS.
  EXPECT_EQ(LDAPBind(anonymous, "", "", kLDAPAuthSimple), 0);
  EXPECT_FALSE(Driver().IsTLSActive(anonymous));

  EXPECT_FALSE(LDAPIsNTLMSupported());
  EXPECT_EQ(LDAPBindNTLM(anonymous, "user", "DOMAIN", "pw"), LDAP_AUTH_METHOD_NOT_SUPPORTED);
  EXPECT_EQ(LDAPErrorText(32), "(32) No such object");
}

TEST_F(LDAPServer, CertificateIsVerifiedUnlessTurnedOff) {
  // Trust anchors that did not sign the server's certificate.
  LDAPSetSettings({true, test::TTestCertificates::Get().SelfSigned});
  PLDAP plain = Open(false);
  PLDAP tls = Open(true);
  // Both sessions open despite the wrong trust anchors. The certificate is judged only when the
  // bind needs the connection, so the failures are expected there and not from Open.
  ASSERT_TRUE(plain && tls);
  // A failed StartTLS has to fail the bind as well; falling back to plain text would send the
  // password unprotected. Only a nonzero result is required, not a particular code.
  EXPECT_NE(LDAPBind(plain, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);
  EXPECT_FALSE(Driver().IsTLSActive(plain));
  EXPECT_NE(LDAPBind(tls, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);

  // The trust file is still the wrong one, so success can only come from verification being off.
  // Fresh sessions are opened after the change instead of reusing those made under the old
  // settings.
  LDAPSetSettings({false, test::TTestCertificates::Get().SelfSigned});
  plain = Open(false);
  tls = Open(true);
  ASSERT_TRUE(plain && tls);
  EXPECT_EQ(LDAPBind(plain, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);
  EXPECT_EQ(LDAPBind(tls, FPeer->Setup().AdminDN(), FPeer->Setup().Password, kLDAPAuthSimple), 0);

  // A trust file that cannot be read gives no session at all.
  LDAPSetSettings({true, "/nonexistent/ca.pem"});
  uint16_t port = 0;
  bool ssl = false;
  EXPECT_EQ(LDAPOpen(LDAPSplitURL("ldaps://127.0.0.1:1", port, ssl), port, ssl), nullptr);
}

TEST_F(LDAPServer, AddSearchModifyRenameDelete) {
  PLDAP ld = Admin();
  ASSERT_NE(ld, nullptr);
  const std::string dn = std::string("cn=Jane Roe,") + kPeople;
  // The zero bytes would cut a C string short and the final CR LF would end an LDIF line, so the
  // photo survives only if its length is carried along and it travels as Base64.
  const std::string photo = test::Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x0D, 0x0A});
  const std::string jpeg = test::Bytes({0xFF, 0xD8, 0x00, 0x00, 0x7F, 0x80});
  const std::string given = "Jane \xF0\x9F\x98\x80";  // outside the BMP
  const std::string note = "line one\nline two";
  // Drops whatever opening and binding logged, so that the indexes below count from the add.
  FLog.clear();
  // The first flag selects add instead of modify. The two photos differ in form on purpose:
  // thumbnailPhoto has Base64 after one colon, the toolkit's own form for binary attributes, and
  // jpegPhoto after two, the standard one. Both must be decoded exactly once.
  ASSERT_EQ(LDAPApplyLDIF(ld, dn,
                          "objectClass: inetOrgPerson\r\nobjectClass: gsDirectoryExtras\r\ncn: Jane Roe\r\n"
                          "sn: Roe\r\ngivenName: " + given + "\r\nmail: jane@example.org\r\nmail: jr@example.org\r\n"
                          "description:: " + Base64EncodeStr(note) + "\r\nthumbnailPhoto: " + Base64EncodeStr(photo) +
                          "\r\njpegPhoto:: " + Base64EncodeStr(jpeg) + "\r\nuserPassword: s3cret-value\r\n",
                          true, false, false),
            0);
  ASSERT_EQ(FLog.size(), 2u);
  EXPECT_EQ(FLog[0], "ldap_add_s: (0) Success, DN='" + dn + "'");
  // Binary values appear by size, here 13 and 6 bytes, and the password is masked, while text is
  // logged decoded. A log line can therefore contain the line break from the note.
  EXPECT_EQ(FLog[1],
            "attributes: objectClass: inetOrgPerson,objectClass: gsDirectoryExtras,cn: Jane Roe,sn: Roe,givenName: " +
                given + ",mail: jane@example.org,mail: jr@example.org,description: " + note +
                ",thumbnailPhoto: (13 bytes),jpegPhoto: (6 bytes),userPassword: (hidden)");

  TEntry stored = Read(dn);
  EXPECT_EQ(ValuesOf(stored, "thumbnailPhoto"), std::vector<std::string>{photo});
  EXPECT_EQ(ValuesOf(stored, "jpegPhoto"), std::vector<std::string>{jpeg});
  EXPECT_EQ(ValuesOf(stored, "givenName"), std::vector<std::string>{given});
  EXPECT_EQ(ValuesOf(stored, "description"), std::vector<std::string>{note});
  // Compares the order as well, so it relies on slapd returning the addresses as they were added.
  EXPECT_EQ(ValuesOf(stored, "mail"), (std::vector<std::string>{"jane@example.org", "jr@example.org"}));

  // Reading it back: our LDIF, and the log's copy without the password.
  FLog.clear();
  PLDAPMessage res = nullptr;
  // The empty attribute list asks for all user attributes. A result message comes back in res and
  // belongs to the caller until LDAPMsgFree.
  ASSERT_EQ(LDAPSearch(ld, kPeople, kLDAPScopeSubtree, "(cn=Jane Roe)", {}, 0, res), 0);
  const std::string ldif = LDAPResultToLDIF(ld, res, 0);
  EXPECT_EQ(ldif.rfind("dn: " + dn + "\r\n", 0), 0u) << ldif;
  EXPECT_NE(ldif.find("\r\ndescription:: " + Base64EncodeStr(note) + "\r\n"), std::string::npos) << ldif;
  EXPECT_NE(ldif.find("\r\nthumbnailPhoto: " + Base64EncodeStr(photo) + "\r\n"), std::string::npos) << ldif;
  // Sent with two colons but written with one: the writer goes by the attribute, not by the form
  // in which the value arrived.
  EXPECT_NE(ldif.find("\r\njpegPhoto: " + Base64EncodeStr(jpeg) + "\r\n"), std::string::npos) << ldif;
  EXPECT_NE(ldif.find("\r\ngivenName:: " + Base64EncodeStr(given) + "\r\n"), std::string::npos) << ldif;
  // The returned LDIF holds the real password; masking applies to the log's copy alone, as the
  // checks on FLog below show.
  EXPECT_NE(ldif.find("\r\nuserPassword: s3cret-value\r\n"), std::string::npos) << ldif;
  EXPECT_EQ(ldif.substr(ldif.size() - 4), "\r\n\r\n");
  ASSERT_EQ(FLog.size(), 1u);
  const std::string head = "ldap_dosearch_s: (0) Success, base='" + std::string(kPeople) +
                           "', scope=LDAP_SCOPE_SUBTREE, filter='(cn=Jane Roe)'\r\nldif='dn: " + dn;
  EXPECT_EQ(FLog[0].rfind(head, 0), 0u) << FLog[0];
  EXPECT_NE(FLog[0].find("\r\nuserPassword: (hidden)\r\n"), std::string::npos);
  EXPECT_EQ(FLog[0].find("s3cret"), std::string::npos);

  // An absent attribute gives no values.
  PLDAPMessage entry = Driver().ldap_first_entry(ld, res);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(Driver().ldap_get_values(ld, entry, "telephoneNumber").empty());
  EXPECT_EQ(Driver().ldap_get_values_len(ld, entry, "telephoneNumber"), nullptr);
  // The entry pointer refers into this result, so it must not be used after this call.
  LDAPMsgFree(res);

  // Replace: the new mail only, and an empty description removes it.
  FLog.clear();
  EXPECT_EQ(LDAPApplyLDIF(ld, dn, "mail: new@example.org\r\ndescription:\r\n", false, false, true), 0);
  EXPECT_EQ(FLog.at(0), "ldap_modify_s: (0) Success, DN='" + dn + "'");
  // Read again through ldapsearch, since the return code alone would not show that the old
  // addresses are gone. A replace with no values left is how LDAP deletes the description.
  stored = Read(dn);
  EXPECT_EQ(ValuesOf(stored, "mail"), std::vector<std::string>{"new@example.org"});
  EXPECT_TRUE(ValuesOf(stored, "description").empty());

  FLog.clear();
  const std::string renamed = std::string("cn=Jane Doe,") + kPeople;
  // Takes the full old DN but only the new first component; the entry stays under the same parent.
  EXPECT_TRUE(LDAPRename(ld, dn, "cn=Jane Doe"));
  EXPECT_EQ(FLog.at(0), "ldap_dorename: (0) Success, OrigDN='" + dn + "', NewDN='cn=Jane Doe' ");
  EXPECT_TRUE(Read(dn).empty());
  EXPECT_EQ(ValuesOf(Read(renamed), "cn"), std::vector<std::string>{"Jane Doe"});  // the old RDN value is gone
  EXPECT_FALSE(LDAPRename(ld, dn, "cn=Nobody"));

  FLog.clear();
  EXPECT_EQ(LDAPDelete(ld, renamed), 0);
  EXPECT_EQ(FLog.at(0), "ldap_delete_s: (0) Success, DN='" + renamed + "'");
  // The second delete must report the missing entry instead of passing as success. The first one
  // also leaves the shared directory as it was before the test.
  EXPECT_EQ(LDAPDelete(ld, renamed), kLDAPNoSuchObject);
  EXPECT_TRUE(Read(renamed).empty());
}

TEST_F(LDAPServer, ResultToLDIFByEntryAndLimit) {
  PLDAP ld = Admin();
  ASSERT_NE(ld, nullptr);
  FLog.clear();
  PLDAPMessage res = nullptr;
  // This variant logs under another name than LDAPSearch, with DN= where that one writes base= and
  // no scope.
  ASSERT_EQ(LDAPSearchSubtree(ld, kPeople, "(objectClass=inetOrgPerson)", res), 0);
  ASSERT_EQ(FLog.size(), 1u);
  EXPECT_EQ(FLog[0].rfind("ldap_dosearch: (0) Success, DN='" + std::string(kPeople) +
                              "', filter='(objectClass=inetOrgPerson)'\r\nldif='dn: ",
                          0),
            0u)
      << FLog[0];
  // A limit of 0 means no limit, and 1 stops after the first entry.
  const std::string all = LDAPResultToLDIF(ld, res, 0);
  const std::string first = LDAPResultToLDIF(ld, res, 1);
  EXPECT_GE(CountOf(all, "dn: "), 2);
  EXPECT_EQ(CountOf(first, "dn: "), 1);
  EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n");
  // A limited result must be an exact prefix of the full one, blank line included. The next check
  // depends on it when it joins the two parts.
  EXPECT_EQ(all.rfind(first, 0), 0u);
  // From a given entry on.
  PLDAPMessage second = Driver().ldap_next_entry(ld, Driver().ldap_first_entry(ld, res));
  // The optional last argument is where writing starts, so the first entry plus everything from
  // the second on must give the full text, with nothing doubled or lost.
  EXPECT_EQ(first + LDAPResultToLDIF(ld, res, 0, second), all);
  LDAPMsgFree(res);

  // Entries without attributes ("1.1" asks for none).
  ASSERT_EQ(LDAPSearch(ld, std::string("cn=Ann Lee,") + kPeople, kLDAPScopeBase, "(objectClass=*)", {"1.1"}, 0, res),
            0);
  EXPECT_EQ(LDAPResultToLDIF(ld, res, 0), std::string("dn: cn=Ann Lee,") + kPeople + "\r\n\r\n");
  PBerElement ber = nullptr;
  EXPECT_EQ(Driver().ldap_first_attribute(ld, Driver().ldap_first_entry(ld, res), ber), "");
  // The cursor may be null when there are no attributes. The 0 leaves the underlying buffer alone,
  // because it belongs to the result message freed next.
  if (ber) Driver().ber_free(ber, 0);
  LDAPMsgFree(res);

  // A failed search still hands back its result message.
  EXPECT_EQ(LDAPSearch(ld, "ou=none,dc=example,dc=org", kLDAPScopeSubtree, "(cn=*)", {}, 0, res), kLDAPNoSuchObject);
  EXPECT_EQ(LDAPResultToLDIF(ld, res, 0), "");
  if (res) LDAPMsgFree(res);

  // The log procedure of the first successful LDAPInitDriver stays.
  EXPECT_TRUE(LDAPInitDriver(OtherLog));
  FLog.clear();
  EXPECT_EQ(LDAPDelete(ld, "cn=none,dc=example,dc=org"), kLDAPNoSuchObject);
  // One line in FLog proves that CaptureLog is still installed; OtherLog would have swallowed it.
  EXPECT_EQ(FLog.size(), 1u);
}

// Needs a server on which dc=net has no entry yet. What it creates stays there, so it cannot pass
// twice against the same server.
TEST_F(LDAPServer, CreateRootAddsMissingDomainComponentsTopDown) {
  PLDAP ld = Admin(1);
  ASSERT_NE(ld, nullptr);
  FLog.clear();
  EXPECT_EQ(LDAPApplyLDIF(ld, "cn=Max,dc=sub,dc=net", "objectClass: inetOrgPerson\r\ncn: Max\r\nsn: Mustermann", true,
                          true, false),
            0);
  // The whole sequence is fixed: the failed add logs one line, then dc=net, dc=sub and the
  // repeated add log two each, seven in all. Parents come first because a server refuses an entry
  // whose parent is missing.
  const std::vector<std::string> expected = {
      "ldap_add_s: (32) No such object, DN='cn=Max,dc=sub,dc=net'",
      "ldap_add_s: (0) Success, DN='dc=net'",
      "attributes: objectClass: dcObject,objectClass: organization,dc: net,description: root,o: Organization",
      "ldap_add_s: (0) Success, DN='dc=sub,dc=net'",
      "attributes: objectClass: dcObject,objectClass: organization,dc: sub,description: root,o: Organization",
      "ldap_add_s: (0) Success, DN='cn=Max,dc=sub,dc=net'",
      "attributes: objectClass: inetOrgPerson,cn: Max,sn: Mustermann",
  };
  EXPECT_EQ(FLog, expected);
  const TEntry sub = Read("dc=sub,dc=net", 1);
  EXPECT_EQ(ValuesOf(sub, "o"), std::vector<std::string>{"Organization"});
  EXPECT_EQ(ValuesOf(sub, "description"), std::vector<std::string>{"root"});
  EXPECT_EQ(ValuesOf(Read("cn=Max,dc=sub,dc=net", 1), "sn"), std::vector<std::string>{"Mustermann"});

  // Organisational units are not made: the retry fails like the first try,
  // and without CreateRoot there is no retry at all.
  FLog.clear();
  EXPECT_EQ(LDAPApplyLDIF(ld, "cn=Eve,ou=staff,dc=sub,dc=net", "objectClass: inetOrgPerson\r\ncn: Eve\r\nsn: E", true,
                          true, false),
            kLDAPNoSuchObject);
  // Counts two failures for the same entry, the first try and the retry. The missing ou=staff is
  // the parent here, and creating domain components cannot supply it.
  EXPECT_EQ(CountOf(JoinArray(FLog, "\n", false), "ldap_add_s: (32) No such object, DN='cn=Eve"), 2);
  FLog.clear();
  EXPECT_EQ(LDAPApplyLDIF(ld, "cn=Eve,dc=other,dc=net", "objectClass: inetOrgPerson\r\ncn: Eve\r\nsn: E", true, false,
                          false),
            kLDAPNoSuchObject);
  // Two lines leave no room for a created domain and a retry, which would take at least five: one
  // for the first failure, two for dc=other and two for the second add.
  EXPECT_EQ(FLog.size(), 2u);
}

TEST_F(LDAPServer, CardsTravelThroughTheDirectory) {
  PLDAP ld = Admin();
  ASSERT_NE(ld, nullptr);
  TvCard card;
  // The comma is deliberate: unescaped it would end the cn value within the DN.
  card.FN = "J\xC3\xB6rg \xC3\x84hre, Jr.";
  card.Name.GivenName = "J\xC3\xB6rg";
  card.Name.FamilyName = "\xC3\x84hre";
  card.Note = "Met at the fair.\nCall back in May.";
  card.Org.OrgName = "Example";
  card.Org.OrgUnit = "Sales";
  card.Org.Title = " Lead ";  // blanks at both ends survive the search
  for (const char* mail : {"joerg@example.org", "jae@example.org"}) card.Email.emplace_back().Email = mail;
  // The flags are indexes into Types, so {2, 4} sets two of them on one number.
  auto phone = [&](const char* number, std::initializer_list<size_t> flags) {
    TvCardPhone& p = card.Phone.emplace_back();
    for (size_t f : flags) p.Types[f] = true;
    p.Phone = number;
  };
  phone("+49 30 100", {2, 4});  // WORK VOICE
  phone("+49 30 200", {3, 4});  // HOME VOICE
  phone("+49 170 300", {7});    // CELL
  TvCardAddress& home = card.Address.emplace_back();
  home.Types[5] = true;
  // The literal is split because a hex escape takes in every hex digit that follows; joined, the
  // "e" would become part of \x9F.
  home.Street = "Hauptstra\xC3\x9F" "e 1";
  home.Locality = "Berlin";
  home.Country = "Germany";
  TvCardURL& url = card.URL.emplace_back();
  url.Types[2] = true;
  url.URL = "https://example.org/joerg";

  // Only the DN carries the escaped name, "Jörg Ähre\, Jr."; the cn value checked below has no
  // backslash.
  const std::string dn = "cn=" + LDAPEscapeDNValue(card.FN) + "," + kPeople;
  ASSERT_EQ(LDAPApplyLDIF(ld, dn, "objectClass: inetOrgPerson\r\n" + VCardToLDIF(card), true, false, false), 0);
  const TEntry stored = Read(dn);
  EXPECT_EQ(ValuesOf(stored, "cn"), std::vector<std::string>{card.FN});
  EXPECT_EQ(ValuesOf(stored, "description"), std::vector<std::string>{card.Note});
  // The two empty fields between Berlin and Germany keep their places, so that the reader finds
  // the country in fifth position.
  EXPECT_EQ(ValuesOf(stored, "homePostalAddress"),
            std::vector<std::string>{"Hauptstra\xC3\x9F" "e 1$Berlin$$$Germany"});

  PLDAPMessage res = nullptr;
  ASSERT_EQ(LDAPSearch(ld, dn, kLDAPScopeBase, "(objectClass=*)", {}, 0, res), 0);
  std::unique_ptr<TvCard> back;
  LDIFToVCard(LDAPResultToLDIF(ld, res, 0), nullptr, &back, false);
  LDAPMsgFree(res);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->FN, card.FN);
  EXPECT_EQ(back->Name.GivenName, card.Name.GivenName);
  EXPECT_EQ(back->Name.FamilyName, card.Name.FamilyName);
  EXPECT_EQ(back->Note, card.Note);
  EXPECT_EQ(back->Org.OrgName, "Example");
  EXPECT_EQ(back->Org.OrgUnit, "Sales");
  EXPECT_EQ(back->Org.Title, " Lead ");
  std::vector<std::string> mails, numbers;
  for (const TvCardEmail& e : back->Email) mails.push_back(e.Email);
  for (const TvCardPhone& p : back->Phone) numbers.push_back(p.Phone);
  // Sorted because values are regrouped by attribute on the way through the directory, and the
  // card's original order is not promised.
  std::sort(mails.begin(), mails.end());
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(mails, (std::vector<std::string>{"jae@example.org", "joerg@example.org"}));
  EXPECT_EQ(numbers, (std::vector<std::string>{"+49 170 300", "+49 30 100", "+49 30 200"}));
  ASSERT_EQ(back->Address.size(), 1u);
  EXPECT_TRUE(back->Address[0].Types[5]);
  EXPECT_EQ(back->Address[0].Street, home.Street);
  EXPECT_EQ(back->Address[0].Country, "Germany");
  // One address went in, but the card read back has three URL slots, with this one at index 1.
  ASSERT_EQ(back->URL.size(), 3u);
  EXPECT_EQ(back->URL[1].URL, url.URL);
  EXPECT_EQ(LDAPDelete(ld, dn), 0);
}

TEST_F(LDAPServer, PagedSearchWalksAllEntries) {
  PLDAP ld = Admin();
  ASSERT_NE(ld, nullptr);
  TLDAPDriver& d = Driver();
  ASSERT_TRUE(d.IsPagingSupported());
  PLDAPMessage res = nullptr;
  // An unpaged search gives the total that the pages must add up to.
  ASSERT_EQ(d.ldap_search_s(ld, kPeople, kLDAPScopeSubtree, "(objectClass=inetOrgPerson)", {"cn"}, 0, res), 0);
  const int32_t total = d.ldap_count_entries(ld, res);
  d.ldap_msgfree(res);

  PBerVal cookie = nullptr;
  int32_t seen = 0, pages = 0;
  do {
    PLDAPControl page = nullptr;
    // Page size 1, marked critical, so a server that cannot page has to refuse instead of sending
    // everything. The null cookie of the first round asks for the first page.
    ASSERT_EQ(d.ldap_create_page_control(ld, 1, cookie, 1, &page), 0);
    PLDAPControl controls[] = {page, nullptr};
    ASSERT_EQ(d.ldap_search_ext_s(ld, kPeople, kLDAPScopeSubtree, "(objectClass=inetOrgPerson)", {"cn"}, 0, controls,
                                  nullptr, nullptr, 0, res),
              0);
    d.ldap_control_free(page);
    // Must come before the result is parsed, because the final 1 passed to the parse call frees
    // res.
    seen += d.ldap_count_entries(ld, res);
    int32_t code = -1;
    PPLDAPControl returned = nullptr;
    ASSERT_EQ(d.ldap_parse_result_nodns_noerr_noref(ld, res, &code, &returned, 1), 0);
    EXPECT_EQ(code, 0);
    // The old cookie was needed for the request just made. It is released before the parse below
    // stores the next one in the same variable.
    if (cookie) d.ber_bvfree(cookie);
    cookie = nullptr;
    ASSERT_EQ(d.ldap_parse_page_control(ld, returned, nullptr, cookie), 0);
    d.ldap_controls_free(returned);
    // An empty cookie ends the walk. The page limit stops a server that never sends one: with a
    // total of 2, the loop gives up after the third page.
    ++pages;
  } while (cookie && cookie->bv_len > 0 && pages <= total);
  // The last cookie can be empty and still be allocated, so it is released here.
  if (cookie) d.ber_bvfree(cookie);
  EXPECT_GE(total, 2);
  EXPECT_EQ(seen, total);
  EXPECT_GE(pages, total);  // one entry a page, and maybe an empty last one
}

}  // namespace
}  // namespace gs
