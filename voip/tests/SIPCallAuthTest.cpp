// Requests the call table trusts and authenticates: the challenges of 401
// and 407, digest answers computed outside (python3's hashlib, RFC 2617)
// taken once, nonces that are too old, from the future or not ours
// refused, Basic only over TLS, and the trust in answered dialogs and in
// phones registered after authenticating.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/tests/SIPCallFixture.h"

namespace gs::test {
namespace {

using TAnswerInput = TDigestInput;

// Group 1 is the nonce, group 2 the opaque value. It is used with regex_match, so the whole header
// value has to fit, with the fields in this order and nothing added.
const std::regex kChallenge(
    "Digest realm=\"example\\.org\",qop=\"auth\",nonce=\"([A-Za-z0-9+/=]+)\",opaque=\"([0-9a-f]{32})\",algorithm=MD5");

// Runs the real SIP service on the clock the tests control. Register builds a request,
// TCallMessage gives it a source and transport, Authenticate passes it to AuthenticateRequest, and
// TCallRecorder shows which challenges went out and what the device rules were asked. The
// recorder's lists grow over a test, so counts are totals unless Clear was called.
class SIPCallAuth : public SIPCallWorld {
protected:
  void SetUp() override {
    SIPCallWorld::SetUp();
    Service = StartSIPService();
    // Stops here on a failed start, before the tables are reached through a null pointer.
    ASSERT_NE(Service, nullptr);
    // Both tables have to run on the test's clock, because nonces are made and checked with
    // UnixNow(), which reads Clock().
    Service->CallTable->SetClock(StepClock);
    Service->LocationTable->SetClock(StepClock);
  }
  // The reverse of SetUp: the service stops while the base fixture's world is still there. Service
  // must not be used after this.
  void TearDown() override {
    StopSIPService();
    SIPCallWorld::TearDown();
  }
  int64_t UnixNow() const { return DateTimeToUnixTime(Clock()); }

  // The Authorization values an outside client sends, computed in one run.
  std::vector<std::string> Credentials(const std::vector<TAnswerInput>& inputs) {
    // The answers come back in the order of the inputs, and callers pair them by index. Gathering
    // all inputs of a test into one call spares a Python start for each.
    return DigestCredentials("bob@example.org", inputs);
  }
  // With empty credentials the header line is left out altogether rather than sent empty. The
  // header parameter lets the same credentials travel under another name, such as
  // Proxy-Authorization.
  static std::string Register(const std::string& credentials, const std::string& header = "Authorization: ") {
    return "REGISTER sip:example.org SIP/2.0\n"
           "Via: SIP/2.0/UDP 192.0.2.30:5060;branch=z9hG4bKreg\n"
           "From: <sip:bob@example.org>;tag=r1\n"
           "To: <sip:bob@example.org>\n"
           "Call-ID: reg-1\n"
           "CSeq: 1 REGISTER\n"
           "Contact: <sip:bob@192.0.2.30:5060>\n" +
           (credentials.empty() ? std::string() : header + credentials + "\n") + "Content-Length: 0\n\n";
  }
  // The method checked is the argument, not the one in the message text, so a REGISTER text can
  // stand in for an INVITE as long as its digest was computed for INVITE. User and Call-ID are
  // fixed to those Register writes.
  bool Authenticate(TCallMessage& message, bool proxy, const std::string& method, bool addToLocation = false) {
    return AuthenticateRequest(message.Info(), proxy, "bob@example.org", "reg-1", method, addToLocation);
  }
  // Looks at the newest answer only. The result is empty both when nothing was answered and when
  // the answer is not a well-formed digest challenge.
  std::string LastNonce() {
    auto& answers = TCallRecorder::Get().Answers;
    std::smatch match;
    if (answers.empty() || !std::regex_match(answers.back().Value, match, kChallenge)) return std::string();
    return match[1].str();
  }

  TSIPService* Service = nullptr;
};

// A request without credentials is refused with exactly one challenge: 407 with its proxy header
// for a proxy, 401 otherwise.
TEST_F(SIPCallAuth, ChallengeForms) {
  struct TCase {
    bool Proxy;
    const char* Status;
    const char* Header;
  };
  for (const TCase& c : {TCase{true, "407 Proxy Authentication Required", "Proxy-Authenticate: "},
                         TCase{false, "401 Unauthorized", "WWW-Authenticate: "}}) {
    // Drops the previous round's answer, so that the count of 1 below speaks for this case alone.
    TCallRecorder::Get().Clear();
    TCallMessage message(Register(""), "192.0.2.30", 5060);
    EXPECT_FALSE(Authenticate(message, c.Proxy, c.Proxy ? "INVITE" : "REGISTER"));
    auto& answers = TCallRecorder::Get().Answers;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, c.Status);
    EXPECT_EQ(answers[0].Header, c.Header);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(answers[0].Value, match, kChallenge)) << answers[0].Value;
    // The opaque value is derived from the nonce: it is the MD5 of the nonce's text just as it
    // appears in the challenge.
    EXPECT_EQ(match[2].str(), MD5String(match[1].str(), true));
    EXPECT_TRUE(CheckNonce(match[1].str(), UnixNow()));
  }
  // Two challenges never share a nonce.
  TCallMessage first(Register(""), "192.0.2.30", 5060);
  // The clock is not moved between the two requests, so the nonces have to differ by something
  // other than the time.
  Authenticate(first, false, "REGISTER");
  const std::string nonce = LastNonce();
  Authenticate(first, false, "REGISTER");
  EXPECT_NE(LastNonce(), nonce);
  // A message the server did not receive is not answered.
  TCallRecorder::Get().Clear();
  TCallMessage built(Register(""), "192.0.2.30", 5060);
  // A null Server marks the message as not received. It is still refused, but no challenge may be
  // recorded.
  built.Info().Server = nullptr;
  EXPECT_FALSE(Authenticate(built, false, "REGISTER"));
  EXPECT_TRUE(TCallRecorder::Get().Answers.empty());
}

// An answer computed outside is taken once per nonce count; a proxy
// request's credentials come from Proxy-Authorization.
TEST_F(SIPCallAuth, OutsideDigestTakenOnce) {
  GS_REQUIRE_TOOL("python3");
  const std::string nonce = MakeNonce("", UnixNow());
  // All five share one nonce and differ in count, so a refusal below cannot be blamed on the nonce
  // itself. The third is computed with a wrong password.
  const std::vector<std::string> answers = Credentials({{nonce, "00000001", "REGISTER"},
                                                        {nonce, "00000002", "REGISTER"},
                                                        {nonce, "00000003", "REGISTER", "guess"},
                                                        {nonce, "00000004", "INVITE"},
                                                        {nonce, "00000005", "REGISTER"}});
  TCallMessage first(Register(answers[0]), "192.0.2.30", 5060);
  EXPECT_TRUE(Authenticate(first, false, "REGISTER"));
  EXPECT_TRUE(TCallRecorder::Get().Answers.empty());
  // The text accepted a moment ago, unchanged. Its count 00000001 is used up, so it earns a
  // challenge, the first one recorded in this test.
  TCallMessage replay(Register(answers[0]), "192.0.2.30", 5060);
  EXPECT_FALSE(Authenticate(replay, false, "REGISTER"));
  EXPECT_EQ(TCallRecorder::Get().Answers.size(), 1u);
  // Thirty seconds keep the nonce within its sixty, so the next count on it is still taken.
  Clock() += 30 * kCallSecond;
  TCallMessage next(Register(answers[1]), "192.0.2.30", 5060);
  EXPECT_TRUE(Authenticate(next, false, "REGISTER"));
  TCallMessage wrong(Register(answers[2]), "192.0.2.30", 5060);
  EXPECT_FALSE(Authenticate(wrong, false, "REGISTER"));
  TCallMessage proxy(Register(answers[3], "Proxy-Authorization: "), "192.0.2.30", 5060);
  EXPECT_TRUE(Authenticate(proxy, true, "INVITE"));
  // The same header is not read for a REGISTER.
  TCallMessage notRead(Register(answers[4], "Proxy-Authorization: "), "192.0.2.30", 5060);
  // The digest is right for REGISTER and its count unused, which leaves the header's name as the
  // reason for the refusal.
  EXPECT_FALSE(Authenticate(notRead, false, "REGISTER"));
}

// An answer computed for another realm is refused, whatever else holds;
// credentials folded over several lines read as one value.
TEST_F(SIPCallAuth, RealmAndFoldedCredentials) {
  GS_REQUIRE_TOOL("python3");
  const std::string nonce = MakeNonce("", UnixNow());
  // The password is spelled out in the first entry because the realm follows it; nonce, count and
  // method are as good as in the others.
  const std::vector<std::string> answers = Credentials({{nonce, "00000001", "REGISTER", "secret", "elsewhere.example"},
                                                        {nonce, "00000002", "REGISTER"},
                                                        {nonce, "00000003", "INVITE"}});
  TCallMessage otherRealm(Register(answers[0]), "192.0.2.30", 5060);
  EXPECT_FALSE(Authenticate(otherRealm, false, "REGISTER"));
  EXPECT_EQ(TCallRecorder::Get().Answers.size(), 1u);  // challenged again

  std::string folded = answers[1];
  // Replaces just the comma by a comma, a line break and blanks, which makes the rest a
  // continuation line. The second fold uses a tab, the other permitted start of such a line.
  folded.replace(folded.find(",nonce="), 1, ",\n  ");
  folded.replace(folded.find(",response="), 1, ",\n\t");
  TCallMessage foldedRegister(Register(folded), "192.0.2.30", 5060);
  EXPECT_TRUE(Authenticate(foldedRegister, false, "REGISTER"));
  std::string proxyFolded = answers[2];
  proxyFolded.replace(proxyFolded.find(",uri="), 1, ",\n ");
  TCallMessage foldedInvite(Register(proxyFolded, "Proxy-Authorization: "), "192.0.2.30", 5060);
  EXPECT_TRUE(Authenticate(foldedInvite, true, "INVITE"));
  // Still the one challenge from the other realm: neither folded request caused a new one.
  EXPECT_EQ(TCallRecorder::Get().Answers.size(), 1u);
}

// Runs each nonce through CheckNonce and through a whole request, and both have to agree. The
// digest is correctly computed for every nonce, so the nonce alone decides.
TEST_F(SIPCallAuth, NoncesRefused) {
  GS_REQUIRE_TOOL("python3");
  // Read once, so that all ages in the table are counted from the same second.
  const int64_t now = UnixNow();
  const std::string ours = MakeNonce("", now);
  std::string forged = Base64DecodeStr(ours);
  // Changes the last character to one that is sure to differ: a '0' becomes '1', anything else
  // becomes '0'. The time in front stays as it was.
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct TCase {
    const char* Name;
    std::string Nonce;
    bool Taken;
  };
  // Sixty seconds is the last age accepted and sixty-one is refused. A nonce five seconds ahead is
  // refused too, so there is no allowance for clocks that run fast.
  const TCase cases[] = {
      {"Fresh", ours, true},
      {"SixtySecondsOld", MakeNonce("", now - 60), true},
      {"SixtyOneSecondsOld", MakeNonce("", now - 61), false},
      {"FromTheFuture", MakeNonce("", now + 5), false},
      {"BrokenMAC", Base64EncodeStr(forged), false},
      {"NoMAC", Base64EncodeStr(std::to_string(now) + ";00"), false},
      {"NotBase64", "%%%", false},
      {"Empty", "", false},
      {"Huge", std::string(4096, 'A'), false},
  };
  std::vector<TAnswerInput> inputs;
  // The same count can serve for all, since counts are used up per nonce and the nonces differ.
  for (const TCase& c : cases) inputs.push_back({c.Nonce, "00000001", "REGISTER"});
  const std::vector<std::string> answers = Credentials(inputs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    // CheckNonce does not use the nonce up: the request sent right after it with the same nonce is
    // still accepted.
    EXPECT_EQ(CheckNonce(c.Nonce, now), c.Taken) << c.Name;
    TCallMessage message(Register(answers[i]), "192.0.2.30", 5060);
    EXPECT_EQ(Authenticate(message, false, "REGISTER"), c.Taken) << c.Name;
  }
}

// Basic credentials are taken only over TLS, and only by the device rules.
TEST_F(SIPCallAuth, BasicOnlyOverTLS) {
  MailServer().Set(TMailServer::SIPBasicAuth, true);
  Publish();
  // The device rules would accept anything here, so the refusal over TCP shows that they were not
  // asked, which the empty Devices list confirms.
  TCallRecorder::Get().DeviceAccepts = true;
  const std::string basic = "Basic " + Base64EncodeStr("bob:secret");
  TCallMessage overTCP(Register(basic), "192.0.2.30", 5060, "TCP");
  EXPECT_FALSE(Authenticate(overTCP, false, "REGISTER"));
  EXPECT_TRUE(TCallRecorder::Get().Devices.empty());
  EXPECT_FALSE(LastNonce().empty());  // challenged with digest
  TCallMessage overTLS(Register(basic), "192.0.2.30", 5061, "TLS");
  EXPECT_TRUE(Authenticate(overTLS, false, "REGISTER"));
  EXPECT_EQ(TCallRecorder::Get().Devices, std::vector<std::string>{basic});

  // SIPBasicAuth stays on, the transport is TLS and the device rules still accept; the denial
  // outweighs all three.
  MailServer().Set(TMailServer::BasicAuthDenied, true);
  Publish();
  TCallMessage denied(Register(basic), "192.0.2.30", 5061, "TLS");
  EXPECT_FALSE(Authenticate(denied, false, "REGISTER"));
}

// The device rules see the digest credentials extended by algorithm and
// method (answers for the realm challenged only).
TEST_F(SIPCallAuth, DeviceRulesFirst) {
  TCallRecorder::Get().DeviceAccepts = true;
  // The response "0" is no valid digest, so an acceptance can come from the device rules alone.
  const std::string credentials = "Digest username=\"phone7\",realm=\"example.org\",nonce=\"" +
                                  MakeNonce("", UnixNow()) + "\",response=\"0\",nc=00000001";
  TCallMessage message("INVITE sip:bob@example.org SIP/2.0\nProxy-Authorization: " + credentials +
                           "\nCall-ID: d-1\nCSeq: 1 INVITE\n\n",
                       "192.0.2.31", 5060);
  EXPECT_TRUE(Authenticate(message, true, "INVITE"));
  EXPECT_EQ(TCallRecorder::Get().Devices,
            std::vector<std::string>{credentials + ",algorithm=md5,method=INVITE"});
  std::string otherRealm = credentials;
  // The 11 is the length of "example.org". Only the realm changes; the rest of the credentials
  // stays what was accepted above.
  otherRealm.replace(otherRealm.find("example.org"), 11, "elsewhere.example");
  TCallMessage other("INVITE sip:bob@example.org SIP/2.0\nProxy-Authorization: " + otherRealm +
                         "\nCall-ID: d-2\nCSeq: 1 INVITE\n\n",
                     "192.0.2.31", 5060);
  EXPECT_FALSE(Authenticate(other, true, "INVITE"));
  // The recorder was not cleared, so the 1 is the entry of the first request.
  EXPECT_EQ(TCallRecorder::Get().Devices.size(), 1u);  // the device rules were not asked
}

// In an answered call only the dialog's own requests from its parties are
// trusted; a phone only when it registered after authenticating, from the
// same source and transport.
TEST_F(SIPCallAuth, TrustedRequests) {
  GS_REQUIRE_TOOL("python3");
  TSIPCallTable& table = *Service->CallTable;
  TCallMessage invite(InviteText("trust-1"), "192.0.2.10", 5060);
  Receive(invite, &table);
  // Fork returns the Call-ID of each branch. The callee's side of the dialog is known by ids[0],
  // not by "trust-1", so its answer and its BYE use that id.
  const std::vector<std::string> ids = Fork("trust-1", {"sip:bob@192.0.2.21:5060"}, &table);
  TCallMessage answer(ResponseText(200, ids[0], "sip:bob@192.0.2.21:5060"), "192.0.2.21", 5060);
  Receive(answer, &table);

  struct TCase {
    const char* Name;
    std::string Text;
    const char* Source;
    uint16_t Port;
    bool Trusted;
  };
  std::string wrongTag = InDialogText("BYE", "trust-1", 2);
  // The 11 is the length of "tag=callee1". The BYE still comes from the caller's own address, so
  // the tag is what has to make it fail.
  wrongTag.replace(wrongTag.find("tag=callee1"), 11, "tag=other");
  // CallerBye and OtherSource send the same text and differ in source address alone. NewInvite has
  // the call's id and the caller's address, yet is not trusted. An ACK passes even for an unknown
  // call from an unrelated address.
  const TCase cases[] = {
      {"CallerBye", InDialogText("BYE", "trust-1", 2), "192.0.2.10", 5060, true},
      {"CalleeBye", InDialogText("BYE", ids[0], 2, true), "192.0.2.21", 5060, true},
      {"OtherSource", InDialogText("BYE", "trust-1", 2), "192.0.2.66", 5060, false},
      {"WrongTag", wrongTag, "192.0.2.10", 5060, false},
      {"NewInvite", InviteText("trust-1", "alice", "bob", 3), "192.0.2.10", 5060, false},
      {"Ack", InDialogText("ACK", "other", 1), "192.0.2.66", 5060, true},
      {"UnknownCall", InDialogText("BYE", "other", 2), "192.0.2.10", 5060, false},
  };
  for (const TCase& c : cases) {
    TCallMessage message(c.Text, c.Source, c.Port);
    EXPECT_EQ(IsTrustedRequest(message.Info(), false), c.Trusted) << c.Name;
  }

  // Bob's phone registers without authenticating: not trusted.
  const std::string bobInvite = InviteText("trust-2", "bob", "alice");
  TCallMessage plain(Register(""), "192.0.2.30", 5060);
  // Entered straight into the location table, without AuthenticateRequest, so the address is known
  // but no authentication stands behind it.
  Service->LocationTable->RegisterLocation(plain.Info(), "reg-1", "bob@example.org", "bob", "example.org", nullptr,
                                           false);
  TCallMessage early(bobInvite, "192.0.2.30", 5060);
  EXPECT_FALSE(IsTrustedRequest(early.Info(), false));
  // After authenticating from there it is, over the same transport only.
  TCallMessage authenticated(Register(Credentials({{MakeNonce("", UnixNow()), "00000001", "REGISTER"}})[0]),
                             "192.0.2.30", 5060);
  // The last argument makes a successful authentication also record the phone's location; the
  // trust checked next depends on it.
  ASSERT_TRUE(Authenticate(authenticated, false, "REGISTER", true));
  TCallMessage later(bobInvite, "192.0.2.30", 5060);
  EXPECT_TRUE(IsTrustedRequest(later.Info(), false));
  TCallMessage otherTransport(bobInvite, "192.0.2.30", 5060, "TCP");
  EXPECT_FALSE(IsTrustedRequest(otherTransport.Info(), false));
  // Address and transport are the registered ones and the port alone differs, 5099 instead of
  // 5060, so the port is part of the match.
  TCallMessage otherPort(bobInvite, "192.0.2.30", 5099);
  EXPECT_FALSE(IsTrustedRequest(otherPort.Info(), false));
  Unrecorded.TrustRegisteredDevices = false;
  Publish();
  // The same message was trusted before the setting was published, so trust is worked out anew at
  // each check. With true as second argument it is granted even while the setting is off.
  EXPECT_FALSE(IsTrustedRequest(later.Info(), false));
  EXPECT_TRUE(IsTrustedRequest(later.Info(), true));
}

}  // namespace
}  // namespace gs::test

namespace gs::test {
namespace {

// The unit's start-up serves the call entries: target resolution reaches
// the holder's calls, and injected messages the caller's side.
TEST_F(SIPCallAuth, EntriesServedAtStartUp) {
  // Port 5070 and TCP differ from what the other requests in these tests mostly use, so the values
  // found at the end can be told to come from this call.
  TCallMessage invite(InviteText("entry-1"), "192.0.2.10", 5070, "TCP");
  Receive(invite, Service->CallTable.get());
  // Starts as true so that the check for false proves the callback ran and wrote it.
  bool answered = true;
  EXPECT_TRUE(SIPEntries().WithCall("entry-1", [&](TSIPCallBranches& call) {
    answered = call.Answered;
    // Targets points at the list in the call itself, so the entry added here is found in the table
    // afterwards.
    call.Targets->emplace_back().Contact = "sip:bob@192.0.2.21";
  }));
  EXPECT_FALSE(answered);
  // For an unknown call the result is false.
  EXPECT_FALSE(SIPEntries().WithCall("entry-2", [](TSIPCallBranches&) {}));
  // Taken after the WithCall calls have returned, and held to the end because the pointer from
  // FindCall is used until then.
  std::lock_guard guard(Service->CallTable->Lock);
  TSIPCall* call = Service->CallTable->FindCall("entry-1");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Targets.size(), 1u);
  TSIPServer injected;
  // The call passed as last argument supplies address, port and transport, since this message came
  // in over no socket.
  injected.ParseData("OPTIONS sip:bob@example.org SIP/2.0\r\n\r\n", nullptr, call);
  EXPECT_EQ(injected.Info.RemoteAddress, "192.0.2.10");
  EXPECT_EQ(injected.Info.RemotePort, 5070);
  EXPECT_EQ(injected.Info.Transport, "TCP");
}

}  // namespace
}  // namespace gs::test
