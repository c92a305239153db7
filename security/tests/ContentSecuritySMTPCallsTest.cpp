// What the SMTP engine and the account checks get from content security
// once its units have started: rewritten senders that come back only with
// the engine's secret, the null sender left alone, and the NTLM check under
// the setting for LM-only responses.
#include <gtest/gtest.h>

#include <string>

#include "accounts/AccountUnitCalls.h"
#include "db/StructureUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/NTLMUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitMembersOnly.h"

namespace gs {
namespace {

class ContentSecuritySMTPCallsTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSaved = SMTPEngineSettings();
    TSMTPEngineSettings settings = FSaved;
    settings.SRSSecret = "engine secret";
    SetSMTPEngineSettings(settings);
  }
  void TearDown() override {
    SetSMTPEngineSettings(FSaved);
    PublishContentSecuritySettings(MailServer());
  }
  TSMTPEngineSettings FSaved;
};

TEST_F(ContentSecuritySMTPCallsTest, RewrittenSendersComeBackOnlyUnderTheEnginesSecret) {
  ISMTPContentSecurity& security = SMTPContentSecurity();
  const std::string ours = security.SRSEncodeAddress("engine secret", "<alice@example.com>", "fwd.example");
  ASSERT_EQ(ours.rfind("<SRS0+", 0), 0u) << ours;
  EXPECT_EQ(security.SRSReverseAddress(ours), "<alice@example.com>");
  EXPECT_EQ(SenderBehindRewriting(ours), "<alice@example.com>");

  const std::string forged = security.SRSEncodeAddress("a guess", "<alice@example.com>", "fwd.example");
  EXPECT_EQ(security.SRSReverseAddress(forged), "");
  // The engine then treats it as the plain address it is.
  EXPECT_EQ(SenderBehindRewriting(forged), forged);
  EXPECT_EQ(security.SRSReverseAddress("<alice@example.com>"), "");

  // Bounces keep their null sender.
  EXPECT_EQ(security.SRSEncodeAddress("engine secret", "<>", "fwd.example"), "<>");
  EXPECT_EQ(SenderBehindRewriting("prvs=0123456789=Bob@Example.com"), "<bob@example.com>");
}

TEST_F(ContentSecuritySMTPCallsTest, LMOnlyResponsesNeedTheirSetting) {
  std::string challenge = "\x01\x23\x45\x67\x89\xab\xcd\xef";
  const std::string lmOnly = NTLMResponseFromHash(NTLMLMHash("Password"), challenge);
  const std::string both = lmOnly + NTLMResponseFromHash(NTLMNTHash("Password"), challenge);
  EXPECT_TRUE(AccountCalls().NTLMResponseValid(both, challenge, "Password"));
  EXPECT_FALSE(AccountCalls().NTLMResponseValid(lmOnly, challenge, "Password"));
  TContentSecuritySettings settings;
  settings.NTLMAllowLMOnly = true;
  PublishContentSecuritySettings(MailServer(), settings);
  EXPECT_TRUE(AccountCalls().NTLMResponseValid(lmOnly, challenge, "Password"));
  EXPECT_TRUE(AccountCalls().NTLMResponseValid(lmOnly, challenge, "PASSWORD"));
}

}  // namespace
}  // namespace gs
