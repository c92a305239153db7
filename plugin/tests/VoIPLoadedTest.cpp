// The SIP units in the started library: the SIP settings published at
// start-up, the runtime's address cache behind the own-address test, and a
// message parsed and edited with the toolkit.
#include <gtest/gtest.h>

#include <string>

#include "db/StructureUnit.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"
#include "voip/VoIPSettings.h"

namespace gs {
namespace {

TEST(VoIPLoadedTest, SettingsAddressesAndMessages) {
  const TVoIPSettings saved = VoIPSettings();
  EXPECT_EQ(GetSIPPortText("TLS"), "5061");
  EXPECT_TRUE(IsOwnAddress("127.0.0.1", 5060));

  TVoIPSettings settings = saved;
  settings.SIPPort = 5070;
  settings.SIPLocalHostDomain = "pbx.example.com";
  PublishVoIPSettings(MailServer(), settings);
  EXPECT_TRUE(IsOwnAddress("pbx.example.com", 5070));
  EXPECT_FALSE(IsOwnAddress("pbx.example.com", 5060));

  TSIPServer server;
  server.ParseData("INVITE sip:alice@pbx.example.com:5070 SIP/2.0\r\nv: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n",
                   nullptr, nullptr);
  EXPECT_EQ(server.Info.Host, "pbx.example.com");
  ReplaceHeader(server.Info.Data, "Via: ", "SIP/2.0/UDP me;branch=z9hG4bK2");
  EXPECT_EQ(GetBranch(server.Info.Data), "z9hG4bK2");
  PublishVoIPSettings(MailServer(), saved);
}

// Target resolution serves the rewrite the name resolution calls.
TEST(VoIPLoadedTest, TargetResolutionIsServed) {
  EXPECT_EQ(SIPEntries().RewriteRequestTarget, &RewriteRequestTarget);
}

// The relay's recorders are served by the recordings' unit.
TEST(VoIPLoadedTest, RecordersAreServed) {
  EXPECT_NE(SIPEntries().RTPDumpStart, nullptr);
  EXPECT_NE(SIPEntries().RTPDumpWrite, nullptr);
  EXPECT_NE(SIPEntries().RTPDumpQueue, nullptr);
}

// The dial plan serves target resolution and the relay's in-band keys.
TEST(VoIPLoadedTest, DialPlanEntriesAreServed) {
  EXPECT_NE(SIPEntries().ProcessRules, nullptr);
  EXPECT_NE(SIPEntries().RTPDTMFRelay, nullptr);
}

}  // namespace
}  // namespace gs
