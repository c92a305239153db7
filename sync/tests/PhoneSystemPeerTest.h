// The base of the suites that talk to the scripted phone-system stand-in
// (testsupport/PhoneSystemServers): one stand-in over HTTPS with the test
// certificate per suite, its replies and requests cleared per test, and the
// settings record put back afterwards. A suite that needs another fixture
// as well (a mailbox tree) puts the stand-in on top of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/SyncSettings.h"
#include "testsupport/PhoneSystemServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

template <typename TBase = ::testing::Test>
class PhoneSystemPeerTestOn : public TBase {
protected:
  static void SetUpTestSuite() {
    const TTestCertificates& certs = TTestCertificates::Get();
    if (!certs.Ok()) return;
    Peer() = std::make_unique<TTestServer>();
    if (!Peer()->Start(PhoneSystemPeerConfig(certs.Good))) StartError() = Peer()->Error();
  }
  static void TearDownTestSuite() { Peer().reset(); }
  static std::unique_ptr<TTestServer>& Peer() {
    static std::unique_ptr<TTestServer> peer;
    return peer;
  }
  static std::string& StartError() {
    static std::string error;
    return error;
  }

  void SetUp() override {
    TBase::SetUp();
    if (TBase::HasFatalFailure()) return;
    const TTestCertificates& certs = TTestCertificates::Get();
    GS_REQUIRE_CERTIFICATES(certs);
    if (!StartError().empty()) {
      if (UnderCI()) FAIL() << StartError();
      GTEST_SKIP() << StartError();
    }
    Host = "127.0.0.1:" + std::to_string(Peer()->Port());
    ClearPhoneSystemRequests(*Peer());
    FSavedRecord = MailServer();
  }
  void TearDown() override {
    if (!Host.empty()) {
      MailServer() = FSavedRecord;
      PublishMailServerSettings();
      PublishSyncSettings(MailServer());
    }
    TBase::TearDown();
  }

  // A client of the stand-in that trusts the test CA.
  std::unique_ptr<TCiscoClient> NewClient(const std::string& owner, const std::string& objectId,
                                          TCiscoClientType type) const {
    auto c = std::make_unique<TCiscoClient>(owner, Host, "axl", "pw:1", objectId, type);
    c->CAFile = TTestCertificates::Get().CA;
    return c;
  }
  static void Replies(const std::string& json) { ASSERT_TRUE(SetPhoneSystemReplies(*Peer(), json)); }
  static std::vector<TPhoneSystemRequest> Requests(size_t atLeast = 1) {
    return PhoneSystemRequests(*Peer(), atLeast);
  }
  // The one request the last call sent.
  static TPhoneSystemRequest Sent() {
    const std::vector<TPhoneSystemRequest> all = Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TPhoneSystemRequest() : all.back();
  }

  std::string Host;
  TMailServer FSavedRecord;
};

using PhoneSystemPeerTest = PhoneSystemPeerTestOn<>;

}  // namespace gs::test
