// The directory toolkit without a server: URL splitting, DN and filter
// escaping, the LDIF line reader behind LDAPApplyLDIF with its log list,
// the LDIF line writer and search results as LDIF (through a stand-in
// driver), the modification list, and loading the client library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "testsupport/TestSupport.h"
#include "versit/LDAPUnit.h"
#include "versit/LDIFUnit.h"
#include "versit/tests/StubLDAPDriver.h"

namespace gs {
namespace {

TEST(LDAPSplitURL, SchemeHostAndPort) {
  struct TCase {
    const char* URL;
    const char* Host;
    uint16_t Port;
    bool SSL;
  } cases[] = {
      {"ldaps://dc1.example.org:1636", "dc1.example.org:1636", 636, true},
      {"dc1.example.org", "dc1.example.org", 389, false},
      {"ldap://dc1.example.org", "dc1.example.org", 389, false},
      // The scheme is read in any letter case.
      {"LDAPS://DC1.example.org", "DC1.example.org", 636, true},
      {"Ldap://h/dc=example,dc=org?cn", "h/dc=example,dc=org?cn", 389, false},
      {"", "", 389, false},
  };
  for (const TCase& c : cases) {
    uint16_t port = 0;
    bool ssl = !c.SSL;
    EXPECT_EQ(LDAPSplitURL(c.URL, port, ssl), c.Host) << c.URL;
    EXPECT_EQ(port, c.Port) << c.URL;
    EXPECT_EQ(ssl, c.SSL) << c.URL;
  }
}

TEST(LDAPDNValues, EscapeFollowsRFC4514AndReadsBack) {
  struct TCase {
    std::string Value, Escaped;
  } cases[] = {
      {"Smith, John", "Smith\\, John"},
      {"a+b\"c\\d<e>f;g=h", "a\\+b\\\"c\\\\d\\<e\\>f\\;g\\=h"},
      {"#1 fan", "\\#1 fan"},
      {" both ends ", "\\ both ends\\ "},
      {" ", "\\ "},
      {"mid#dle", "mid#dle"},
      {std::string("nul\0byte", 8), "nul\\00byte"},
      {"M\xC3\xBCller", "M\xC3\xBCller"},
      {"", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(LDAPEscapeDNValue(c.Value), c.Escaped);
    EXPECT_EQ(LDAPUnescapeDNValue(c.Escaped), c.Value);
  }
  // Hex pairs as other directories write them, and a lone trailing backslash.
  EXPECT_EQ(LDAPUnescapeDNValue("Smith\\2C John\\2c"), "Smith, John,");
  EXPECT_EQ(LDAPUnescapeDNValue("end\\"), "end\\");
}

TEST(LDAPDNValues, GetDNValueStopsAtTheFirstUnescapedComma) {
  struct TCase {
    const char* DN;
    const char* Name;
    const char* Value;
  } cases[] = {
      {"CN=Smith\\, John,OU=Staff,DC=example,DC=org", "cn", "Smith, John"},
      {"cn=Jane,ou=people,dc=example,dc=org", "OU", "people"},
      {"uid=jr,dc=org", "dc", "org"},
      // An escaped backslash does not escape the comma after it.
      {"cn=back\\\\,ou=x", "cn", "back\\"},
      {"cn=Smith\\2C John,ou=x", "cn", "Smith, John"},
      {"ou=people,dc=org", "cn", ""},
      {"cn=", "cn", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(LDAPGetDNValue(c.DN, c.Name), c.Value) << c.DN;
}

TEST(LDAPFilterValues, EscapeFollowsRFC4515) {
  EXPECT_EQ(LDAPEscapeFilterValue(std::string("*)(uid=*)\\\0", 11)), "\\2a\\29\\28uid=\\2a\\29\\5c\\00");
  EXPECT_EQ(LDAPEscapeFilterValue("M\xC3\xBCller & Co"), "M\xC3\xBCller & Co");
}

TEST(LDAPAttributeNames, BinaryAndSecret) {
  for (const char* name : {"objectGUID", "thumbnailPhoto", "objectSid", "ms-DS-CreatorSID", "operatingSystem",
                           "logonHours", "JPEGPHOTO"})
    EXPECT_TRUE(LDAPIsBinaryAttribute(name)) << name;
  EXPECT_FALSE(LDAPIsBinaryAttribute("photo"));
  for (const char* name : {"userPassword", "unicodePwd", "UserPassword;binary", "sambaNTPassword"})
    EXPECT_TRUE(LDAPIsSecretAttribute(name)) << name;
  EXPECT_FALSE(LDAPIsSecretAttribute("passwordExpiry"));
}

// The values of attribute i, for short checks.
std::vector<std::string> Values(const TLDAPAttribs& a, size_t i) { return a.at(i).mod_strvals; }

TEST(LDAPReadLDIF, GroupsConsecutiveValuesAndLogsThem) {
  TLDAPAttribs attribs;
  std::string log;
  LDAPReadLDIFAttribs("cn: Jane Roe\r\nmail: jane@example.org\r\nmail: jr@example.org\r\n", false, false, attribs,
                      &log);
  ASSERT_EQ(attribs.size(), 2u);
  EXPECT_EQ(attribs[0].mod_type, "cn");
  EXPECT_EQ(attribs[0].mod_op, kLDAPModReplace);
  EXPECT_EQ(Values(attribs, 0), std::vector<std::string>{"Jane Roe"});
  EXPECT_EQ(attribs[1].mod_type, "mail");
  EXPECT_EQ(attribs[1].mod_op, kLDAPModReplace);
  EXPECT_EQ(Values(attribs, 1), (std::vector<std::string>{"jane@example.org", "jr@example.org"}));
  EXPECT_EQ(log, "cn: Jane Roe,mail: jane@example.org,mail: jr@example.org");

  // A name that returns after another starts a second modification.
  attribs.clear();
  log.clear();
  LDAPReadLDIFAttribs("mail: a\nsn: b\nmail: c\n", true, false, attribs, &log);
  ASSERT_EQ(attribs.size(), 3u);
  EXPECT_EQ(attribs[2].mod_type, "mail");
  EXPECT_EQ(attribs[2].mod_op, kLDAPModAdd);
  EXPECT_EQ(Values(attribs, 2), std::vector<std::string>{"c"});
}

TEST(LDAPReadLDIF, IgnoresDNShortAndNamelessLines) {
  TLDAPAttribs attribs;
  std::string log;
  LDAPReadLDIFAttribs("dn: cn=x,dc=org\r\nx\r\n\r\n:\r\n: orphan\r\nno colon here\r\nsn: Roe\r\n", true, false,
                      attribs, &log);
  ASSERT_EQ(attribs.size(), 1u);
  EXPECT_EQ(attribs[0].mod_type, "sn");
  EXPECT_EQ(log, "sn: Roe");
}

TEST(LDAPReadLDIF, ValueForms) {
  const std::string photo = test::Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01});
  struct TCase {
    std::string Line;
    std::string Value;
    bool Binary;
  } cases[] = {
      {"sn: Roe  \r\n", "Roe", false},
      {"sn:\r\n", "", false},
      // The byte after the colon is dropped whatever it is.
      {"sn:Roe\r\n", "oe", false},
      {"description:: " + Base64EncodeStr("two\r\nlines") + "\r\n", "two\r\nlines", false},
      {"description::: " + Base64EncodeStr("raw") + "\r\n", "raw", true},
      // Folded lines, with CR LF breaks: the continuation's CR is no text.
      {"description: first\r\n  second\r\n\tthird\r\n", "first secondthird", false},
      {"description:: " + Base64EncodeStr("folded base64").substr(0, 8) + "\r\n " +
           Base64EncodeStr("folded base64").substr(8) + "\r\n",
       "folded base64", false},
      // Binary attributes are decoded once, after one colon (our writer) or
      // two or three (other writers).
      {"thumbnailPhoto: " + Base64EncodeStr(photo) + "\r\n", photo, true},
      {"thumbnailPhoto:: " + Base64EncodeStr(photo) + "\r\n", photo, true},
      {"jpegphoto::: " + Base64EncodeStr(photo) + "\r\n", photo, true},
      {"objectGUID:: " + Base64EncodeStr(photo.substr(0, 8)) + "\r\n", photo.substr(0, 8), true},
  };
  for (const TCase& c : cases) {
    TLDAPAttribs attribs;
    std::string log;
    LDAPReadLDIFAttribs(c.Line, false, false, attribs, &log);
    ASSERT_EQ(attribs.size(), 1u) << c.Line;
    EXPECT_EQ(Values(attribs, 0), std::vector<std::string>{c.Value}) << c.Line;
    EXPECT_EQ(attribs[0].mod_op, kLDAPModReplace | (c.Binary ? kLDAPModBinary : 0)) << c.Line;
  }
}

// One rule for every LDIF writer: values that are no RFC 2849 safe string
// go as Base64 after "::", and read back as they were, blanks included.
TEST(LDAPWriteLDIF, ValuesThatAreNoSafeStringGoAsBase64) {
  const struct {
    std::string Value;
    bool Base64;
  } cases[] = {
      {"plain value", false}, {"", false},          {"a:b<c", false},     {" leading", true},
      {"trailing ", true},    {":colon", true},     {"<less", true},      {"caf\xC3\xA9", true},
      {"a\rb", true},         {"a\nb", true},       {std::string("a\0b", 3), true}, {"end\x01", true},
      {"tab\there", true},    {"del\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(LDIFNeedsBase64(c.Value), c.Base64);
    std::string line;
    LDAPAppendLDIFLine(line, "description", c.Value, false);
    EXPECT_EQ(line, c.Base64 ? "description:: " + Base64EncodeStr(c.Value) + "\r\n" : "description: " + c.Value + "\r\n");
    TLDAPAttribs attribs;
    LDAPReadLDIFAttribs(line, true, false, attribs);
    if (c.Value.empty()) continue;
    ASSERT_EQ(attribs.size(), 1u);
    EXPECT_EQ(attribs[0].mod_strvals, std::vector<std::string>{c.Value});
  }
  // Binary attributes keep their one colon; the card writer follows the rule.
  std::string line;
  LDAPAppendLDIFLine(line, "jpegPhoto", " \xFF", true);
  EXPECT_EQ(line, "jpegPhoto: " + Base64EncodeStr(" \xFF") + "\r\n");
  TvCard card;
  card.Note = " indented";
  EXPECT_NE(VCardToLDIF(card).find("description:: " + Base64EncodeStr(" indented")), std::string::npos);
}

// Search results through a stand-in for the server: the DN and text values
// that are no safe string go as Base64, binary values after one colon, and
// an attribute name no line can carry is left out, so the text holds
// exactly the entries' lines and reads back to their values.
TEST(LDAPResultLDIF, EveryEntryReadsBackAsSent) {
  const std::string photo("\xFF\xD8\0\n", 4);
  const std::string evil = "cn=Eve\r\ndescription: injected,dc=org";
  test::TStubLDAPDriver d({
      {"cn=Ann,dc=example,dc=org",
       {{"cn", {"Ann"}}, {"description", {" lead", "trail ", "caf\xC3\xA9"}}, {"jpegPhoto", {photo}}}},
      {evil, {{"bad name", {"x"}}, {"x:y", {"x"}}, {"mail\r\nuserPassword", {"x"}}, {"sn", {"E"}}}},
  });
  const std::string ldif = LDAPResultToLDIF(d, nullptr, d.Result(), 0);
  EXPECT_EQ(ldif, "dn: cn=Ann,dc=example,dc=org\r\ncn: Ann\r\ndescription:: " + Base64EncodeStr(" lead") +
                      "\r\ndescription:: " + Base64EncodeStr("trail ") + "\r\ndescription:: " +
                      Base64EncodeStr("caf\xC3\xA9") + "\r\njpegPhoto: " + Base64EncodeStr(photo) + "\r\n\r\n" +
                      "dn:: " + Base64EncodeStr(evil) + "\r\nsn: E\r\n\r\n");
  EXPECT_EQ(LDAPResultToLDIF(d, nullptr, d.Result(), 1), ldif.substr(0, ldif.find("\r\n\r\n") + 4));

  TLDAPAttribs attribs;
  LDAPReadLDIFAttribs(ldif.substr(0, ldif.find("\r\n\r\n")), true, false, attribs);
  ASSERT_EQ(attribs.size(), 3u);
  EXPECT_EQ(attribs[1].mod_strvals, (std::vector<std::string>{" lead", "trail ", "caf\xC3\xA9"}));
  EXPECT_EQ(attribs[2].mod_strvals, std::vector<std::string>{photo});
}

TEST(LDAPReadLDIF, SkipEmptyLeavesAnAttributeWithoutValues) {
  TLDAPAttribs attribs;
  std::string log;
  LDAPReadLDIFAttribs("description:\r\nmail: a\r\nmail:\r\n", false, true, attribs, &log);
  ASSERT_EQ(attribs.size(), 2u);
  EXPECT_TRUE(attribs[0].mod_strvals.empty());
  EXPECT_EQ(Values(attribs, 1), std::vector<std::string>{"a"});
  attribs.clear();
  LDAPReadLDIFAttribs("description:\r\n", false, false, attribs, &log);
  EXPECT_EQ(Values(attribs, 0), std::vector<std::string>{""});
}

TEST(LDAPReadLDIF, LogHidesSecretsAndBinaryBytes) {
  TLDAPAttribs attribs;
  std::string log;
  LDAPReadLDIFAttribs("cn: Jane\r\nuserPassword: hunter2\r\nunicodePwd:: " + Base64EncodeStr("\"pw\"") +
                          "\r\nthumbnailPhoto: " + Base64EncodeStr(std::string("\r\n\0x", 4)) + "\r\n",
                      false, false, attribs, &log);
  ASSERT_EQ(attribs.size(), 4u);
  EXPECT_EQ(Values(attribs, 1), std::vector<std::string>{"hunter2"});  // the value itself goes to the server
  EXPECT_EQ(log, "cn: Jane,userPassword: (hidden),unicodePwd: (hidden),thumbnailPhoto: (4 bytes)");
}

TEST(LDAPBuildMods, TextAndBinaryValues) {
  TLDAPAttribs attribs;
  std::string log;
  const std::string photo = test::Bytes({0xFF, 0x00, 0xD8, 0x00});
  LDAPReadLDIFAttribs("mail: a\r\nmail: b\r\nthumbnailPhoto: " + Base64EncodeStr(photo) + "\r\ndescription:\r\n",
                      false, true, attribs, &log);
  std::vector<TLDAPMod> mods;
  LDAPAttrs list;
  LDAPBuildMods(attribs, mods, list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back(), nullptr);

  EXPECT_STREQ(list[0]->mod_type, "mail");
  EXPECT_EQ(list[0]->mod_op, kLDAPModReplace);
  ASSERT_NE(list[0]->mod_values, nullptr);
  EXPECT_STREQ(list[0]->mod_values[0], "a");
  EXPECT_STREQ(list[0]->mod_values[1], "b");
  EXPECT_EQ(list[0]->mod_values[2], nullptr);

  EXPECT_EQ(list[1]->mod_op, kLDAPModReplace | kLDAPModBinary);
  ASSERT_NE(list[1]->mod_bvalues[0], nullptr);
  EXPECT_EQ(std::string(list[1]->mod_bvalues[0]->bv_val, list[1]->mod_bvalues[0]->bv_len), photo);
  EXPECT_EQ(list[1]->mod_bvalues[1], nullptr);

  // A replace without values removes the attribute's values.
  EXPECT_STREQ(list[2]->mod_type, "description");
  EXPECT_EQ(list[2]->mod_values[0], nullptr);
}

TEST(LDAPDriverLoading, ErrorsNameTheLibraryOrTheMissingFunctions) {
  struct TCase {
    std::vector<std::string> Names;
    std::string Message;
  } cases[] = {
      {{"libgs-no-such-ldap.so"}, "Cannot load library: libgs-no-such-ldap.so"},
      {{"libgs-no-such-ldap.so", "libgs-none.so.2"},
       "Cannot load one of libraries: libgs-no-such-ldap.so/libgs-none.so.2"},
      // A library that loads but is no LDAP client.
      {{"libz.so.1"}, "LDAP: failed to load all needed functions"},
  };
  for (const TCase& c : cases) {
    try {
      TOpenLDAPDriver driver(c.Names);
      ADD_FAILURE() << "no exception for " << c.Names[0];
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(LDAPDriverLoading, FeaturesOfTheOpenLDAPClient) {
  TOpenLDAPDriver driver;
  EXPECT_FALSE(driver.LibraryName().empty());
  EXPECT_TRUE(driver.IsSSLSupported());
  EXPECT_TRUE(driver.IsLDAPInitalizeSupported());
  EXPECT_TRUE(driver.IsPagingSupported());
  EXPECT_FALSE(driver.IsNTLMSupported());
  EXPECT_EQ(driver.bind_ntlm(nullptr, "user", "DOMAIN", "pw"), LDAP_AUTH_METHOD_NOT_SUPPORTED);
  EXPECT_EQ(driver.ldap_err2string(32), "No such object");

  // ldap_inititalize fills its handle only on success.
  PLDAP ld = nullptr;
  EXPECT_NE(driver.ldap_inititalize(ld, "nonsense://"), 0);
  EXPECT_EQ(ld, nullptr);
  ASSERT_EQ(driver.ldap_inititalize(ld, "ldap://127.0.0.1:1"), 0);
  ASSERT_NE(ld, nullptr);
  EXPECT_FALSE(driver.IsTLSActive(ld));
  driver.ldap_unbind_s(ld);

  // Hosts with and without ports become the session's URL list.
  struct TCase {
    const char* Hosts;
    int32_t Port;
    bool TLS;
    const char* URLs;
  } cases[] = {
      {"dc1.example.org", 389, false, "ldap://dc1.example.org:389"},
      {"dc1.example.org:1636", 636, true, "ldaps://dc1.example.org:1636"},
      {"dc1 dc2:3389", 389, false, "ldap://dc1:389 ldap://dc2:3389"},
      {"::1", 636, true, "ldaps://[::1]:636"},
  };
  for (const TCase& c : cases) {
    PLDAP h = c.TLS ? driver.ldap_sslinit(c.Hosts, c.Port, 1) : driver.ldap_init(c.Hosts, c.Port);
    ASSERT_NE(h, nullptr) << c.Hosts;
    char* uri = nullptr;
    ASSERT_EQ(driver.ldap_get_option(h, LDAP_OPT_URI, &uri), LDAP_OPT_SUCCESS);
    EXPECT_STREQ(uri, c.URLs);
    EXPECT_EQ(driver.IsTLSActive(h), c.TLS) << c.Hosts;
    std::free(uri);  // libldap allocates with malloc
    driver.ldap_unbind_s(h);
  }
}

TEST(LDAPScopeNames, Texts) {
  EXPECT_EQ(LDAPScopeName(0), "LDAP_SCOPE_BASE");
  EXPECT_EQ(LDAPScopeName(1), "LDAP_SCOPE_ONELEVEL");
  EXPECT_EQ(LDAPScopeName(2), "LDAP_SCOPE_SUBTREE");
  EXPECT_EQ(LDAPScopeName(7), "7");
}

}  // namespace
}  // namespace gs
