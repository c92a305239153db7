// The SIP settings snapshot: its defaults, and a publication that cuts the
// short texts to what the settings file keeps.
#include <gtest/gtest.h>

#include <string>

#include "db/StructureUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

TEST(VoIPSettingsTest, DefaultsThenPublishedValues) {
  const TVoIPSettings saved = VoIPSettings();
  EXPECT_EQ(saved.SIPPort, 5060);
  EXPECT_EQ(saved.SIPTLSPort, 5061);
  EXPECT_EQ(saved.SIPLogLevel, 0);
  EXPECT_EQ(saved.ENUMDomain, "e164.arpa");

  TVoIPSettings changed;
  changed.SIPPort = 5070;
  changed.SIPPublicAddress = std::string(200, 'p');
  changed.SIPLocalNetworks = std::string(300, 'n');
  PublishVoIPSettings(MailServer(), changed);
  EXPECT_EQ(VoIPSettings().SIPPort, 5070);
  EXPECT_EQ(VoIPSettings().SIPPublicAddress.size(), 127u);
  EXPECT_EQ(VoIPSettings().SIPLocalNetworks.size(), 255u);
  PublishVoIPSettings(MailServer(), saved);
  EXPECT_EQ(VoIPSettings().SIPPort, 5060);
}

}  // namespace
}  // namespace gs
