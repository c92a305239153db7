// Target resolution against the SIP service's location table, with
// recorders in the forward entries for the call table, the dial plan, the
// trunk gateways and the extensions: every flag of AddTargets, the caller's
// own phone left out, forwarding loops, group references and extensions; a
// distributed domain's accounts found by asking a scripted peer of the
// remote address lookup on loopback; then the rewrite and match helpers of
// the dial plan.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"
#include "smtp/SMTPUnitVerify.h"
#include "testsupport/LookupServers.h"
#include "testsupport/TestCertificates.h"
#include "voip/DebugUnit.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitInfo.h"
#include "voip/tests/SIPRegistrarFixture.h"

namespace gs {
namespace {

using test::kBob;
using test::RegisterText;
using test::TReceived;

// What the forward entries were asked, and how they answer.
struct TWorld {
  // While false, WithCall returns false without running the callback, so AddTargets works on the
  // message alone. FlagsOfTheCallsBranches sets it.
  bool HasCall = false;
  TSIPCallBranches Call;
  // Kept apart from Call, so a test can replace Call with a fresh value and fill the branches on
  // their own; WithCall joins the two at each use.
  std::vector<TSIPCallTarget> Branches;
  std::vector<std::string> Asked;       // "rules <address>", "gateways <address>"
  std::string RulesTarget;              // added by the dial plan when set
  std::string GatewayTarget;            // added by the trunks when set
  // Empty unless a test fills it, so a number without a location finds no extension by default.
  // The entry hands out this same vector, so a change made in place shows at the next lookup.
  std::shared_ptr<std::vector<TSIPNumber>> Extensions = std::make_shared<std::vector<TSIPNumber>>();

  // The recorders are lambdas that capture nothing, so they reach the running test's world through
  // this pointer. They dereference it unchecked: it must be set before an entry runs and stay set
  // until the entries are put back.
  static TWorld*& Current() {
    static TWorld* world = nullptr;
    return world;
  }
  // Starts from the installed entries and replaces five of them. The others stay as they were,
  // among them RewriteRequestTarget, which DefaultDomainsAndRewrites compares with the unit's own
  // function.
  static TSIPEntries Entries() {
    TSIPEntries e = SIPEntries();
    e.WithCall = [](const std::string&, const std::function<void(TSIPCallBranches&)>& use) {
      TWorld& w = *Current();
      if (!w.HasCall) return false;
      // Set again at each use because a test that assigns a new TSIPCallBranches to Call drops the
      // pointer set before.
      w.Call.Targets = &w.Branches;
      use(w.Call);
      return true;
    };
    // Answers true whether or not it added a target, so the true alone does not end the
    // resolution: in the first row with flags 6 the trunks and then the location are still asked.
    e.ProcessRules = [](TSIPInfo& message, intptr_t, TDateTime) {
      TWorld& w = *Current();
      w.Asked.push_back("rules " + message.URIAddress);
      if (!w.RulesTarget.empty()) message.AddTarget(w.RulesTarget, std::string());
      return true;
    };
    // Adds its target with a route, unlike the dial plan above, so an expected entry shows by its
    // part after the bar which of the two it came from.
    e.RouteGatewayRequest = [](TSIPInfo& message) {
      TWorld& w = *Current();
      w.Asked.push_back("gateways " + message.URIAddress);
      if (!w.GatewayTarget.empty()) message.AddTarget(w.GatewayTarget, "sip:trunk.example.net;lr");
      return true;
    };
    // "[sales]" holds alice and bob.
    e.ExpandExtensionGroups = [](const std::string& text, bool, int32_t, int32_t) {
      // A text that contains the group reference is replaced as a whole by the two members, each
      // ended by a semicolon. Other text comes back unchanged, which lets plain names such as
      // "bob" pass through the same entry.
      std::string result;
      for (const std::string& item : {std::string("[sales]")})
        if (text.find(item) != std::string::npos) result += "alice@biloxi.example.com;bob@biloxi.example.com;";
      return result.empty() ? text : result;
    };
    e.Extensions = [] { return std::shared_ptr<const std::vector<TSIPNumber>>(Current()->Extensions); };
    return e;
  }
};

// Runs AddTargets against the table of the started service, not against the base class's Table,
// which is the one the base gives its stepped clock. World and the saved entries belong to the
// fixture object, so each test begins with empty recorders and the same three phones.
class SIPLocationTargetsTest : public test::RegistrarTest {
protected:
  // The order counts: the base creates the domains and settings the service starts with, the
  // service owns the table the phones go into, and World must be current before entries that
  // dereference it are installed.
  void SetUp() override {
    RegistrarTest::SetUp();
    ASSERT_NE(StartSIPService(), nullptr);
    Locations = SIPService()->LocationTable.get();
    TWorld::Current() = &World;
    FSavedEntries = SetSIPEntries(TWorld::Entries());
    // Bob has a desk phone and a mobile; alice one phone.
    Phone("c1", "bob", "<sip:bob@192.0.2.1>", "192.0.2.1");
    // Registered after the desk phone on purpose of order: targets come newest first, so kMobile
    // stands before kDesk in the expected lists.
    Phone("c2", "bob", "<sip:bob@192.0.2.2>", "192.0.2.2");
    Phone("c3", "alice", "<sip:alice@192.0.2.3>", "192.0.2.3");
  }
  // Undoes SetUp backwards. The recorders leave the entries before Current becomes null, and the
  // service stops before the base clears the domains and restores the settings.
  void TearDown() override {
    SetSIPEntries(FSavedEntries);
    TWorld::Current() = nullptr;
    StopSIPService();
    RegistrarTest::TearDown();
  }

  void Phone(const std::string& callID, const std::string& user, const std::string& contact, const std::string& ip,
             const TSIPDevice* device = nullptr) {
    // The empty third argument leaves the Expires header out. Source address, port 5060 and UDP
    // are what the expected routes of the phones name.
    TReceived message(RegisterText(callID, contact, "", user), ip, 5060, "UDP");
    Locations->RegisterLocation(message.Info(), callID, user + "@biloxi.example.com", user, test::kDomain, device,
                                false);
  }
  // An INVITE from carol's phone, as the request processing holds it.
  std::unique_ptr<TReceived> Invite(const std::string& from = "carol", const std::string& contact = "<sip:c@x>",
                                    const std::string& ip = "192.0.2.50") {
    // The Request-URI is bob whatever target a test passes to AddTargets, so the two can differ.
    // From, Contact and source address identify the caller, which matters for leaving out its own
    // phone. TReceived turns the line ends into CR LF.
    const std::string text = "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
                             "Via: SIP/2.0/UDP " + ip + ":5060;branch=z9hG4bKinv\n"
                             "From: <sip:" + from + "@biloxi.example.com>;tag=1\n"
                             "To: <sip:bob@biloxi.example.com>\n"
                             "Call-ID: call-1\n"
                             "CSeq: 1 INVITE\n"
                             "Contact: " + contact + "\n"
                             "Content-Length: 0\n\n";
    return std::make_unique<TReceived>(text, ip, 5060, "UDP");
  }
  // Keeps the order of the targets, so comparing the lists checks the order too. A target without
  // a route ends in " | " with nothing behind it.
  static std::vector<std::string> Targets(const TSIPInfo& info) {
    std::vector<std::string> list;
    for (const TSIPCallTarget& t : info.Targets) list.push_back(t.Contact + " | " + t.Route);
    return list;
  }

  // Owned by the service and valid until StopSIPService in TearDown.
  TSIPLocationTable* Locations = nullptr;
  TWorld World;

private:
  // What SetSIPEntries returned in SetUp. Reinstalling it also undoes entries a test has changed
  // itself, as GroupsAndExtensions does.
  TSIPEntries FSavedEntries;
};

// Contact, bar, route. The route leads to the address and port the phone registered from; its lr
// parameter marks a loose router, so the contact can stay in the Request-URI.
const std::string kDesk = "sip:bob@192.0.2.1 | sip:192.0.2.1:5060;lr;transport=UDP";
const std::string kMobile = "sip:bob@192.0.2.2 | sip:192.0.2.2:5060;lr;transport=UDP";
const std::string kAlice = "sip:alice@192.0.2.3 | sip:192.0.2.3:5060;lr;transport=UDP";

// Each flag of AddTargets as a row: what the message's targets become and
// what the dial plan and the trunks were asked.
TEST_F(SIPLocationTargetsTest, FlagsOfAddTargets) {
  // Flags is a sum of bits, so 6 is 4 and 2 together. Targets and Routes are arguments of
  // AddTargets; RulesTarget and GatewayTarget script the recorders. "BOB" finds the location
  // registered as bob, so case does not count. With 16 the targets are split at the bar and routes
  // are paired by position: the second target has none and gets an empty route.
  struct TCase {
    const char* Name;
    int32_t Flags;
    std::string Targets, Routes;
    std::string RulesTarget, GatewayTarget;
    std::vector<std::string> Expected;
    std::vector<std::string> Asked;
  } const kCases[] = {
      {"no flags: the registered phones, newest first", 0, "BOB", "", "", "", {kMobile, kDesk}, {}},
      {"a foreign address passes as it is", 0, "dave@elsewhere.example.net", "", "", "",
       {"sip:dave@elsewhere.example.net | "}, {}},
      {"2: the trunks when nothing else added a target", 2, "bob", "", "", "sip:out@trunk.example.net",
       {"sip:out@trunk.example.net | sip:trunk.example.net;lr"}, {"gateways bob@biloxi.example.com"}},
      {"4: the dial plan's target, no location", 4, "bob", "", "sip:voicemail@biloxi.example.com", "",
       {"sip:voicemail@biloxi.example.com | "}, {"rules bob@biloxi.example.com"}},
      {"6: rules and trunks add nothing, the location answers", 6, "bob", "", "", "", {kMobile, kDesk},
       {"rules bob@biloxi.example.com", "gateways bob@biloxi.example.com"}},
      {"6: the rules' target keeps the trunks out", 6, "bob", "", "sip:ivr@biloxi.example.com",
       "sip:out@trunk.example.net", {"sip:ivr@biloxi.example.com | "}, {"rules bob@biloxi.example.com"}},
      {"16: taken as given", 16, "sip:x@a.example|y@b.example", "sip:p1;lr", "", "",
       {"sip:x@a.example | sip:p1;lr", "sip:y@b.example | "}, {}},
      {"1024: a foreign address looked up as local", 1024, "dave@elsewhere.example.net", "", "", "",
       {"sip:dave@203.0.113.8 | sip:203.0.113.8:5060;lr;transport=UDP"}, {}},
      {"a bare name gets the first served domain", 0, "alice", "", "", "", {kAlice}, {}},
  };
  // A location of a domain not served here, such as a device login creates.
  TReceived dave(RegisterText("c4", "<sip:dave@203.0.113.8>", "", "dave"), "203.0.113.8", 5060, "UDP");
  // Present during all rows. Without 1024 dave's address still passes unchanged although this
  // location exists; with 1024 the contact and route come from it.
  Locations->RegisterLocation(dave.Info(), "c4", "dave@elsewhere.example.net", "dave", "elsewhere.example.net",
                              nullptr, false);
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    World.Asked.clear();
    World.RulesTarget = c.RulesTarget;
    World.GatewayTarget = c.GatewayTarget;
    // A new message for each row, since targets gather on the message.
    auto invite = Invite();
    EXPECT_TRUE(AddTargets(invite->Info(), c.Flags, c.Targets, c.Routes, nullptr, -1, 0));
    EXPECT_EQ(Targets(invite->Info()), c.Expected);
    EXPECT_EQ(World.Asked, c.Asked);
    // Resolving must leave the message's own state as it was: Recursive is back at 0 and
    // URIAddress still names bob, also in the rows that resolve dave or alice.
    EXPECT_EQ(invite->Info().Recursive, 0);
    EXPECT_EQ(invite->Info().URIAddress, "bob@biloxi.example.com");
  }
}

// dist.example.com as a distributed domain whose other server is a scripted
// peer of the remote address lookup: carol lives there, nobody else does.
// The route goes to that server's host on the SIP port, whatever port its
// lookup entry names.
TEST_F(SIPLocationTargetsTest, DistributedDomainTargets) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  test::TTestServer peer;
  GS_REQUIRE_SERVER(peer, test::LookupPeerConfig("dist-secret", R"({"udp": {"carol@dist.example.com": {"code": 5}}})",
                                                 certs.Good));
  // The verify type and the password have to agree with the peer's script above, and the domain's
  // target names the peer's loopback port, which is known once the peer runs.
  TDomainConfig dist;
  dist.Set(TDomainConfig::DomainType, dtDistributed);
  dist.Set(TDomainConfig::VerifyType, dvtRovlet);
  dist.Set(TDomainConfig::RovletPassword, "dist-secret");
  SetDomainConfigDomainTo(dist, "127.0.0.1:" + std::to_string(peer.Port()));
  // Index 2 is dist.example.com: the base fixture adds biloxi first, alias second and dist third.
  ASSERT_TRUE(SaveDomainConfig(dist, 2, false, ""));
  // Starts with an empty cache, so an answer remembered from before cannot take the place of a
  // query the counts below expect. The call at the end keeps this test's answers from later ones.
  FreeDistributedAccountCache();
  struct TCase {
    const char* Name;
    int32_t Flags;
    std::string Target;
    std::vector<std::string> Expected;
  } const kCases[] = {
      {"64: a distributed account on its remote server", 64, "carol@dist.example.com",
       {"sip:carol@dist.example.com | sip:127.0.0.1:5060;lr;transport=UDP"}},
      {"64: the remote server does not know it", 64, "nobody@dist.example.com", {}},
      {"no 64: the remote server is not asked", 0, "zed@dist.example.com", {}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    auto invite = Invite();
    AddTargets(invite->Info(), c.Flags, c.Target, "", nullptr, -1, 0);
    EXPECT_EQ(Targets(invite->Info()), c.Expected);
  }
  // The query's datagram went twice; zed was never asked.
  EXPECT_EQ(test::LookupPeerRequestCount(peer, "udp carol@dist.example.com ", 2), 2u);
  EXPECT_EQ(test::LookupPeerRequestCount(peer, "udp nobody@dist.example.com ", 2), 2u);
  // The name zed occurs in no other row, so a query for it could come from the row without 64
  // alone.
  EXPECT_EQ(test::LookupPeerRequestCount(peer, "udp zed@dist.example.com "), 0u);
  FreeDistributedAccountCache();
}

// With a call: the flags that shape its branches, and the branches whose
// last answer was a final failure left out.
TEST_F(SIPLocationTargetsTest, FlagsOfTheCallsBranches) {
  TSIPGateway* const trunk = reinterpret_cast<TSIPGateway*>(&World);  // only compared
  // An existing branch's record, its route included, is what the message
  // target gets.
  const std::string kDeskBranch = "sip:bob@192.0.2.1 | sip:old.example.net;lr";
  // The call is in round 3 and the existing desk branch starts with round 1, so DeskRounds tells
  // whether the branch was moved on. Status 180 with flag 128: the round stays 1, the status is
  // cleared to 0. With 512: the round becomes 3, the status stays 180. DeskRounds -1 marks the row
  // in which no branches are examined.
  struct TCase {
    const char* Name;
    int32_t Flags;
    int32_t DeskStatus;  // an existing branch to the desk phone with this status; -1: none
    bool Answered;
    std::vector<std::string> Expected;  // message targets
    int32_t DeskRounds, DeskLastStatus;
    bool MobileIgnore;
    bool MobileGateway;
  } const kCases[] = {
      {"new branches take the call's round", 0, -1, false, {kMobile, kDesk}, 3, 0, false, false},
      {"128 keeps an existing branch's round", 128, 180, false, {kMobile, kDeskBranch}, 1, 0, false, false},
      {"512 keeps its last status", 512, 180, false, {kMobile, kDeskBranch}, 3, 180, false, false},
      {"a branch that failed with 486 is left out", 0, 486, false, {kMobile}, 3, 486, false, false},
      {"one cancelled by a new round (495) is not", 0, 495, false, {kMobile, kDeskBranch}, 3, 0, false, false},
      {"256 marks new branches Ignore", 256, -1, false, {kMobile, kDesk}, 3, 0, true, false},
      {"32 stores the gateway in new branches", 32, -1, false, {kMobile, kDesk}, 3, 0, false, true},
      {"an answered call gets no targets", 0, -1, true, {}, -1, -1, false, false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    World.HasCall = true;
    // Resets everything a previous row left in the call. The branch list lives in World and is
    // cleared separately.
    World.Call = TSIPCallBranches();
    World.Call.TargetRounds = 3;
    World.Call.Answered = c.Answered;
    World.Branches.clear();
    // With -1 the list stays empty and both phones get new branches.
    if (c.DeskStatus >= 0) {
      TSIPCallTarget desk;
      desk.Contact = "sip:bob@192.0.2.1";
      desk.Rounds = 1;
      desk.LastStatus = c.DeskStatus;
      desk.Route = "sip:old.example.net;lr";
      World.Branches.push_back(desk);
    }
    auto invite = Invite();
    // The gateway is passed in every row, so the rows without 32 show that it is not stored unless
    // the flag asks for it.
    AddTargets(invite->Info(), c.Flags, "bob", "", trunk, -1, 0);
    EXPECT_EQ(Targets(invite->Info()), c.Expected);
    const TSIPCallTarget* desk = nullptr;
    const TSIPCallTarget* mobile = nullptr;
    // Looked up after AddTargets has returned, because adding to the vector can move its elements
    // and leave earlier pointers dangling.
    for (const TSIPCallTarget& branch : World.Branches) {
      if (branch.Contact == "sip:bob@192.0.2.1") desk = &branch;
      if (branch.Contact == "sip:bob@192.0.2.2") mobile = &branch;
    }
    // An answered call must gain no branch: the list still holds just what the row put there, and
    // there is nothing further to compare.
    if (c.DeskRounds < 0) {
      EXPECT_TRUE(World.Branches.size() == (c.DeskStatus >= 0 ? 1u : 0u));
      continue;
    }
    // The desk branch exists in the 486 row too. A failed branch stays in the call's list; it is
    // the message's targets it is missing from.
    ASSERT_NE(desk, nullptr);
    ASSERT_NE(mobile, nullptr);
    EXPECT_EQ(desk->Rounds, c.DeskRounds);
    EXPECT_EQ(desk->LastStatus, c.DeskLastStatus);
    EXPECT_EQ(mobile->Ignore, c.MobileIgnore);
    EXPECT_EQ(mobile->Gateway, c.MobileGateway ? trunk : nullptr);
    EXPECT_EQ(mobile->Route, "sip:192.0.2.2:5060;lr;transport=UDP");
    // The message's entry carries the call's branch record.
    for (const TSIPCallTarget& target : invite->Info().Targets)
      if (target.Contact == mobile->Contact) EXPECT_EQ(target.Ignore, mobile->Ignore);
  }
  World.HasCall = false;
}

// Bob's desk phone calling bob: the desk is left out (and logged at level
// 4), the mobile rings.
TEST_F(SIPLocationTargetsTest, CallerPhoneSkippedForItsOwnAccount) {
  TSIPService& service = *SIPService();
  service.SIPDebugLog.FileName = "sip.log";
  service.SIPDebugLog.Init = true;
  // A copy of the current settings with one field changed. The base's TearDown publishes the
  // settings anew, so the log level ends with this test.
  TVoIPSettings settings = VoIPSettings();
  settings.SIPLogLevel = 4;
  PublishVoIPSettings(MailServer(), settings);

  // From, Contact and source address all equal those of the desk phone.
  auto invite = Invite("bob", "<sip:bob@192.0.2.1>", "192.0.2.1");
  AddTargets(invite->Info(), 0, "bob", "", nullptr, -1, 0);
  EXPECT_EQ(Targets(invite->Info()), std::vector<std::string>{kMobile});
  // Binary mode keeps the CR LF that the expected log line ends with. The text before the comma is
  // the From value built by Invite, its tag included.
  std::ifstream in(ServerSettings().LogTexts[lxLogPath] + "sip.log", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(" Target: <sip:bob@biloxi.example.com>;tag=1, Omitting (Calling to self)\r\n"),
            std::string::npos)
      << log.str();

  // Another phone of the same account calling: both ring.
  auto other = Invite("bob", "<sip:bob@192.0.2.9>", "192.0.2.9");
  // The From account is the same as before, but Contact and source address belong to neither
  // registered phone. Sharing the account alone does not leave a phone out.
  AddTargets(other->Info(), 0, "bob", "", nullptr, -1, 0);
  EXPECT_EQ(Targets(other->Info()), (std::vector<std::string>{kMobile, kDesk}));
}

// Forwarding to itself stops after 31 levels; forwarding elsewhere rings
// there instead of the phones.
TEST_F(SIPLocationTargetsTest, ForwardingChains) {
  TSIPDevice loop;
  // The user's location forwards to the user itself, so each lookup starts the next one.
  loop._CallForwarding = "loop";
  Phone("c9", "loop", "<sip:loop@192.0.2.9>", "192.0.2.9", &loop);
  auto invite = Invite();
  // Flag 4 has the dial plan asked once at each level. It adds nothing here, so the location and
  // its forwarding follow, and the size of Asked counts the levels. The call returns true although
  // no target was found.
  EXPECT_TRUE(AddTargets(invite->Info(), 4, "loop", "", nullptr, -1, 0));
  EXPECT_TRUE(Targets(invite->Info()).empty());
  EXPECT_EQ(World.Asked.size(), 31u);
  EXPECT_EQ(invite->Info().Recursive, 0);

  TSIPDevice away;
  // Two destinations separated by a semicolon. "alice" gets the default domain and resolves to her
  // phone; dave has no location in this test, so his foreign address passes as it is, without a
  // route.
  away._CallForwarding = "alice;dave@elsewhere.example.net";
  {
    // FindLocation returns a pointer into the table, so the lock is held for as long as the
    // location is used. Bob's two phones remain registered; the forwarding alone keeps them out of
    // the targets.
    std::lock_guard guard(Locations->Lock);
    Locations->FindLocation(kBob)->SetDeviceInfo(&away);
  }
  auto forwarded = Invite();
  AddTargets(forwarded->Info(), 0, "bob", "", nullptr, -1, 0);
  EXPECT_EQ(Targets(forwarded->Info()),
            (std::vector<std::string>{kAlice, "sip:dave@elsewhere.example.net | "}));
}

// A group reference goes through the dial plan's expansion; a number
// without a location through the extensions: a user's to its account, a
// group's to its members.
TEST_F(SIPLocationTargetsTest, GroupsAndExtensions) {
  // Uses the expansion installed by SetUp, so it has to come before the entries are replaced
  // below. Members keep the order of the expansion: alice first, then bob's phones, newest first.
  auto group = Invite();
  AddTargets(group->Info(), 0, "[sales]", "", nullptr, -1, 0);
  EXPECT_EQ(Targets(group->Info()), (std::vector<std::string>{kAlice, kMobile, kDesk}));

  TSIPNumber desk;
  desk.Number = "200-209";
  desk.Email = "alice@biloxi.example.com";
  TSIPNumber team;
  team.Type_ = sntGroup;
  team.Number = "300";
  team.Members = "bob@biloxi.example.com";
  // Changes the shared vector in place. The order fixes the indexes FindExtension returns: 0 for
  // the range, 1 for the group.
  World.Extensions->assign({desk, team});
  TSIPEntries entries = SIPEntries();
  // Ranges expand into single numbers.
  entries.ExpandExtensionGroups = [](const std::string& text, bool interval, int32_t, int32_t) {
    // Expands when asked for an interval. Without that, the range text comes back unchanged, as
    // does "300".
    return interval && text == "200-209" ? std::string("200;201;202;203;204;205;206;207;208;209;") : text;
  };
  SetSIPEntries(entries);
  // The result is an index into the extensions, or -1. 205 lies in 200-209. The second argument
  // admits groups: 300 is found with true and not with false. 210 is just past the end of the
  // range.
  EXPECT_EQ(FindExtension("205", false), 0);
  EXPECT_EQ(FindExtension("300", false), -1);
  EXPECT_EQ(FindExtension("300", true), 1);
  EXPECT_EQ(FindExtension("210", true), -1);

  auto user = Invite();
  // "205" has no location, so it goes to extension 0, whose Email is alice's account, and from
  // there to her registered phone.
  AddTargets(user->Info(), 0, "205", "", nullptr, -1, 0);
  EXPECT_EQ(Targets(user->Info()), std::vector<std::string>{kAlice});
  auto team300 = Invite();
  // Called directly with the domain attached: the number is still recognised as 300, and the
  // member list resolves to bob's two phones.
  EXPECT_TRUE(ResolveExtension(team300->Info(), 0, "300@biloxi.example.com", nullptr, -1, 0));
  EXPECT_EQ(Targets(team300->Info()), (std::vector<std::string>{kMobile, kDesk}));
  auto none = Invite();
  // An unknown number gives false and leaves the message without targets.
  EXPECT_FALSE(ResolveExtension(none->Info(), 0, "999", nullptr, -1, 0));
  EXPECT_TRUE(none->Info().Targets.empty());
}

TEST_F(SIPLocationTargetsTest, DefaultDomainsAndRewrites) {
  auto invite = Invite();
  struct TDomainCase {
    const char* Target;
    bool WithMessage;
    const char* Expected;
  } const kDomains[] = {
      {"200", true, "200@biloxi.example.com"},
      {"200", false, "200@given.example"},
      {"a@b@c.example", false, "a@c.example"},
      {"x@y.example", true, "x@y.example"},
      {"", false, ""},
  };
  for (const TDomainCase& c : kDomains) {
    std::string target = c.Target;
    AppendDefaultDomain(target, c.WithMessage ? &invite->Info() : nullptr, "given.example");
    EXPECT_EQ(target, c.Expected) << c.Target;
  }

  // A rule target wins over stripping, as the first row shows with Strip set. Stripping "0" from
  // 0123 leaves 123; stripping "99" from 99 would leave no user part, so the address stays. In the
  // last row $1 captures 420123 from 00420123, which gives +420123.
  struct TRewriteCase {
    const char* Name;
    const char* Dialled;  // the Request-URI's address before
    const char* RuleTarget;
    const char* Pattern;
    TSIPRegex Kind;
    bool Strip;
    const char* Expected;
  } const kRewrites[] = {
      {"the rule's target", "0123@biloxi.example.com", "alice", "0", siprStarts, true,
       "alice@biloxi.example.com"},
      {"a prefix stripped", "0123@biloxi.example.com", "", "0", siprStarts, true, "123@biloxi.example.com"},
      {"a suffix stripped", "12399@biloxi.example.com", "", "99", siprEnds, true, "123@biloxi.example.com"},
      {"a suffix as long as the user part stays", "99@biloxi.example.com", "", "99", siprEnds, true,
       "99@biloxi.example.com"},
      {"references filled from the pattern", "00420123@biloxi.example.com", "+$1@gw.example.net",
       "^00([0-9]+)@.*$", siprMatches, false, "+420123@gw.example.net"},
  };
  for (const TRewriteCase& c : kRewrites) {
    SCOPED_TRACE(c.Name);
    auto message = Invite();
    // Puts the dialled address into the request line and the parsed fields. The user=phone
    // parameter is there to show that a rewrite changes the address and keeps what follows it.
    RewriteRequestURI(message->Info().Data, std::string("sip:") + c.Dialled + ";user=phone", false,
                      &message->Info());
    std::string target;
    EXPECT_EQ(RewriteRequestTarget(target, message->Info(), c.RuleTarget, c.Pattern, c.Kind, c.Strip), c.Expected);
    // The new address must agree everywhere it is held: return value, output argument, URIAddress,
    // request line and Host.
    EXPECT_EQ(target, c.Expected);
    EXPECT_EQ(message->Info().URIAddress, c.Expected);
    EXPECT_EQ(GetRequestURI(message->Info().Data), std::string("sip:") + c.Expected + ";user=phone");
    EXPECT_EQ(message->Info().Host, std::string(c.Expected).substr(std::string(c.Expected).find('@') + 1));
  }
  // The unit serves the entry the name resolution rewrites through.
  EXPECT_EQ(SIPEntries().RewriteRequestTarget, &RewriteRequestTarget);
}

TEST_F(SIPLocationTargetsTest, RuleNumberMatches) {
  // Patterns are separated by semicolons and one match is enough: 12003 contains 200 but not 9, so
  // "9;200" matches and "9;8" does not. An empty pattern matches nothing.
  struct TCase {
    const char* URI;
    const char* Patterns;
    // siprEquals takes a bare number against the user part or a full address against the whole.
    // siprMatches sees the URI with its scheme and heeds case, so "^sip:00" fits where "^SIP:00"
    // does not.
    TSIPRegex Kind;
    // When set, a number that fits still fails if it has a location. Bob's phones come from SetUp,
    // so he does not match; carol has none and does.
    bool OnlyIfNotRegistered;
    bool Matches;
  } const kCases[] = {
      {"sip:200@biloxi.example.com", "200", siprEquals, false, true},
      {"sip:2001@biloxi.example.com", "200", siprEquals, false, false},
      {"sip:2001@biloxi.example.com", "200", siprStarts, false, true},
      {"sip:1200@biloxi.example.com", "200", siprEnds, false, true},
      {"sip:12003@biloxi.example.com", "200", siprContains, false, true},
      {"sip:12003@biloxi.example.com", "9;200", siprContains, false, true},
      {"sip:12003@biloxi.example.com", "9;8", siprContains, false, false},
      {"bob@biloxi.example.com", "bob@biloxi.example.com", siprEquals, false, true},
      {"sip:0042@x", "^sip:00[0-9]+@", siprMatches, false, true},
      {"sip:0042@x", "^sip:01", siprMatches, false, false},
      {"sip:0042@x", "^SIP:00", siprMatches, false, false},
      {"sip:bob@biloxi.example.com", "bob", siprEquals, true, false},
      {"sip:carol@biloxi.example.com", "carol", siprEquals, true, true},
      {"sip:x@y", "", siprEquals, false, false},
  };
  for (const TCase& c : kCases)
    EXPECT_EQ(MatchRuleNumber(c.URI, c.Patterns, c.Kind, c.OnlyIfNotRegistered), c.Matches)
        << c.URI << " " << c.Patterns;
}

}  // namespace
}  // namespace gs
