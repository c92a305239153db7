/*
 * Compares the query strings that hand SIP and XMPP account data to a client with exact expected
 * texts. SIP carries a digest hash in place of the password, XMPP carries the password only as the
 * installed cipher returns it.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/ConfigServices.h"
#include "config/ProvisioningQuery.h"

namespace gs {
namespace {

TEST(ProvisioningQuery, SIPCarriesTheDigestHashAndEncodesEveryText) {
  // An empty password still gives a hash: MD5 of "alice:example.org:".
  EXPECT_EQ(SIPProvisioningQuery("example.org", "alice", "alice", "", "example.org", 5060, 0),
            "hash=dab9e8c08aa8e2ee2f29f367fa0d2abe&username=alice&extension=alice&host=example.org"
            "&realm=example.org&port=5060&dtmf_type=0");
  const std::string query =
      SIPProvisioningQuery("sip.example.org", "john doe", "john+1", "s3cr%t", "sip.example.org", 65535, 1);
  EXPECT_EQ(query,
            "hash=f34a6da9a05db759251d79acab8e445a&username=john%20doe&extension=john%2B1&host=sip.example.org"
            "&realm=sip.example.org&port=65535&dtmf_type=1");
  // The password goes into the hash alone; no part of it may show up as text.
  EXPECT_EQ(query.find("s3cr"), std::string::npos);
}

// Its output already contains "%" and "=", which shows whether the result is encoded once more:
// "pw" becomes "%2Bpw==" and then "%252Bpw%3D%3D".
std::string TestCipher(const std::string& password) { return "%2B" + password + "=="; }

TEST(ProvisioningQuery, XMPPEncodesTheEncipheredPasswordAgain) {
  // Without a cipher no password travels at all.
  EXPECT_EQ(XMPPProvisioningQuery("", "alice", "example.org", "secret"),
            "encryptedpassword=&username=alice&domain=example.org&host=");
  const TProvisioningCipher saved = SetProvisioningCipher(TestCipher);
  EXPECT_EQ(XMPPProvisioningQuery("", "a b", "example.org", "pw"),
            "encryptedpassword=%252Bpw%3D%3D&username=a%20b&domain=example.org&host=");
  // The cipher is shared by the whole process, so the former one must return for later tests.
  SetProvisioningCipher(saved);
}

}  // namespace
}  // namespace gs
