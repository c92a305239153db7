// The call's building blocks: CSeq shifts of a gateway's re-sent INVITE,
// the server's default offer, the voicemail recipients of a call and the
// voicemail services that count as local echo targets.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "voip/SIPCallBlocks.h"
#include "voip/SIPUnitInfo.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

// Checks four small parts of call handling, each in isolation and without a SIP host or network
// traffic. The sequence tests fix how CSeq numbers shift in both directions and that each
// gateway's mapping is stored by value. The offer test matches the whole generated SDP text. The
// voicemail test needs the fixture's accounts, since entries are checked against them, while the
// echo test takes its targets solely from an XML tree it parses itself.
TEST(SIPSequenceMapping, RequestsAndResponses) {
  TSequenceMapping mapping;
  mapping.Source = 2;
  mapping.Target = 1;
  // The shift is Source minus Target, here 1. Numbers below Target, such as 0 and -5, pass
  // unchanged, while 3 becomes 4.
  const std::pair<int32_t, int32_t> requests[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {-5, -5}};
  for (const auto& [in, out] : requests) EXPECT_EQ(mapping.MapRequestSequence(in), out) << in;
  // Numbers below Source stay as they are, so 1 and 2 both come back as 1; from 2 up the shift is
  // taken off, as in 10 to 9.
  const std::pair<int32_t, int32_t> responses[] = {{1, 1}, {2, 1}, {3, 2}, {10, 9}};
  for (const auto& [in, out] : responses) EXPECT_EQ(mapping.MapResponseSequence(in), out) << in;
  // A request mapped there comes back as itself.
  for (int32_t seq = 1; seq < 6; ++seq) EXPECT_EQ(mapping.MapResponseSequence(mapping.MapRequestSequence(seq)), seq);
}

// Each gateway keeps its own mapping; callers get copies and keep theirs.
TEST(SIPSequenceMapping, PerGatewayCopies) {
  TGatewaySequenceMapping mappings;
  // These addresses point to no object, so the mapping may use them only as keys and must not
  // dereference them.
  const auto* first = reinterpret_cast<const TSIPGateway*>(0x10);
  const auto* second = reinterpret_cast<const TSIPGateway*>(0x20);
  EXPECT_EQ(mappings.GetMapping(first), nullptr);
  TSequenceMapping given;
  given.Source = 5;
  given.Target = 3;
  mappings.SetMapping(first, given);
  // Changing the local after storing it must leave the stored Source at 5; the changed value
  // counts only once SetMapping runs again below.
  given.Source = 9;
  EXPECT_EQ(mappings.GetMapping(first)->Source, 5);
  EXPECT_EQ(mappings.GetMapping(second), nullptr);
  auto copy = mappings.GetMapping(first);
  copy->Target = 100;
  EXPECT_EQ(mappings.GetMapping(first)->Target, 3);
  mappings.SetMapping(first, given);
  EXPECT_EQ(mappings.GetMapping(first)->Source, 9);
}

TEST(SIPDefaultOffer, NineLines) {
  TSIPSDPClass sdp;
  const std::string text = sdp.Get_();
  // Only the two numbers of the o= line may vary, and they are captured for the check that the
  // second is the first plus 8.
  const std::regex form(
      "v=0\r\no=- ([0-9]+) ([0-9]+) IN IP4 0\\.0\\.0\\.0\r\ns=Tarnvek SIP 11\\.5\\.0\\.0 \\(2016-01-28\\)\r\n"
      "c=IN IP4 0\\.0\\.0\\.0\r\nt=0 0\r\nm=audio 8000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(std::stoull(match[2].str()), std::stoull(match[1].str()) + 8);
  // Setting text has no effect: the next read gives the same offer, session numbers included.
  sdp.Set_("v=1\r\n");
  EXPECT_EQ(sdp.Get_(), text);
}

class SIPVoicemail : public SIPCallWorld {};

TEST_F(SIPVoicemail, EntriesOnceAndOnlyAccounts) {
  TVoicemailInfo info;
  // Entries are split at semicolons and trimmed, and blank ones dropped. Duplicates are found
  // regardless of case and keep the first spelling, also across calls.
  info.AddEntry("bob@example.org; ;BOB@example.org;nobody@example.org;");
  // The fixture has a carol, but at example.org, so this address is no account.
  info.AddEntry(" alice@example.org ;carol@elsewhere.example;bob@EXAMPLE.org");
  EXPECT_EQ(info.ListValidEntries(), (std::vector<std::string>{"bob@example.org", "alice@example.org"}));
}

TEST(SIPEchoTargets, ActiveVoicemailAccounts) {
  TVOIPServicesSettings settings;
  auto xml = std::make_unique<TXMLObject>();
  // The first two accounts qualify; each later entry breaks one condition: active flag, exact
  // upper-case type, voicemail type or the account element.
  ASSERT_TRUE(xml->ParseXML(
      "<settings>"
      "<account><active>1</active><type>VOICEMAIL</type><user>vm</user><server>192.0.2.50:5070</server></account>"
      "<account><active>1</active><type>VOICEMAIL</type><user>echo</user><server>example.org</server></account>"
      "<account><active>0</active><type>VOICEMAIL</type><user>off</user><server>example.org</server></account>"
      "<account><active>1</active><type>voicemail</type><user>lower</user><server>example.org</server></account>"
      "<account><active>1</active><type>IVR</type><user>ivr</user><server>example.org</server></account>"
      "<service><active>1</active><type>VOICEMAIL</type><user>svc</user><server>example.org</server></service>"
      "</settings>"));
  settings.AddSettings(std::move(xml));
  struct TCase {
    const char* Contact;
    bool Echo;
  };
  // User case, sips, angle brackets and URI parameters don't affect the match, but the port must
  // agree literally, even the default 5060.
  const TCase cases[] = {
      {"sip:vm@192.0.2.50:5070;transport=udp", true},
      {"<sips:VM@192.0.2.50:5070>", true},
      {"sip:vm@192.0.2.50", false},          // the key has a port, the contact none
      {"sip:echo@example.org", true},
      {"sip:echo@example.org:5060", false},  // the contact has a port, the key none
      {"sip:off@example.org", false},
      {"sip:lower@example.org", false},
      {"sip:ivr@example.org", false},
      {"sip:svc@example.org", false},
  };
  for (const TCase& c : cases) {
    TSIPCallTarget target;
    target.Contact = c.Contact;
    EXPECT_EQ(settings.IsLocalEchoTarget(target), c.Echo) << c.Contact;
  }
  // A new tree replaces the old one's targets.
  auto empty = std::make_unique<TXMLObject>();
  ASSERT_TRUE(empty->ParseXML("<settings/>"));
  settings.AddSettings(std::move(empty));
  TSIPCallTarget target;
  target.Contact = "sip:echo@example.org";
  // This contact matched in the cases above, so a miss now shows that the old targets are gone.
  EXPECT_FALSE(settings.IsLocalEchoTarget(target));
}

}  // namespace
}  // namespace gs::test
