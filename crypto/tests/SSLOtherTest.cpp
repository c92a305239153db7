// Certificate bindings: which server context a connection gets.
#include "crypto/SSLOther.h"

#include <gtest/gtest.h>

#include "crypto/SSLUnit.h"

namespace gs {
namespace {

class SSLOtherTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
  void TearDown() override { FinalizeSSLOther(); }  // frees the items, their contexts and the default

  // A binding with its own server context, added to list (made on demand).
  SSL_CTX* Add(TSSLItemList*& list, const std::string& ip, uint16_t port, const std::string& service,
               bool withContext = true) {
    if (!list) list = new TSSLItemList;
    auto* item = new TSSLItemObj;
    item->IP = ip;
    item->Port = port;
    item->Service = service;
    if (withContext) item->ctx = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_server_method());
    list->Add(item);
    return item->ctx;
  }
};

TEST_F(SSLOtherTest, FirstListThenSecondThenTheDefault) {
  EXPECT_EQ(SSLItemLookup("10.0.0.1", 5061, "SIPSSL"), nullptr) << "no lists, no default";
  SSL_CTX* sip5061 = Add(SSLItemsFirst, "", 5061, "SIPSSL");
  SSL_CTX* onAddress = Add(SSLItemsFirst, "10.0.0.1", 0, "");
  SSL_CTX* anything = Add(SSLItemsSecond, "", 0, "");
  SSLDefaultContext = OpenSSLApi.SSL_CTX_new(OpenSSLApi.SSLv23_server_method());
  struct {
    const char* IP;
    uint16_t Port;
    const char* Service;
    SSL_CTX* Expected;
  } const cases[] = {
      {"10.0.0.2", 5061, "SIPSSL", sip5061},
      {"10.0.0.2", 5060, "SIPSSL", anything},  // port differs: the second list
      {"10.0.0.1", 5060, "SIPSSL", onAddress},
      {"10.0.0.2", 993, "IMAPSSL", anything},  // bound to another local address
      {"10.0.0.1", 993, "sipssl", onAddress},  // services compare case-sensitively
  };
  for (const auto& c : cases) EXPECT_EQ(SSLItemLookup(c.IP, c.Port, c.Service), c.Expected) << c.IP << " " << c.Port;
  SSLItemsSecond->ClearAndFree();
  EXPECT_EQ(SSLItemLookup("10.0.0.2", 993, "IMAPSSL"), SSLDefaultContext);
}

TEST_F(SSLOtherTest, TheFirstMatchDecidesItsListEvenWithoutAContext) {
  Add(SSLItemsFirst, "", 0, "SIPSSL", false);
  Add(SSLItemsFirst, "", 0, "");
  SSL_CTX* second = Add(SSLItemsSecond, "", 0, "");
  EXPECT_EQ(SSLItemLookup("10.0.0.1", 5061, "SIPSSL"), second);
}

TEST_F(SSLOtherTest, NamesOfTheCertificate) {
  TSSLItemObj item;
  EXPECT_FALSE(item.IsFilterContext());
  item.Service = "SIPSSL";
  EXPECT_TRUE(item.IsFilterContext());
  item.AddDNS("Mail.Example.com");
  item.AddDNS("mail.example.COM");
  item.AddDNS("b.example.com");
  EXPECT_EQ(item.DNSSubjectAltName->Count(), 2);
  EXPECT_TRUE(item.MatchDNS("MAIL.example.com"));
  EXPECT_FALSE(item.MatchDNS("x.example.com"));
  EXPECT_FALSE(item.MatchDNS("*.example.com")) << "no wildcard logic";
}

}  // namespace
}  // namespace gs
