// The SIP side of the conference service against the test SIP host: the
// conference application is a UDP socket on 127.0.0.2 registered as the
// conference account (its source marked as authenticated, as a digest
// REGISTER would leave it); its INFO commands go through the library's
// message processing and its answers are read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/RTPConference.h"
#include "voip/SIPCalls.h"
#include "voip/SIPConference.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"
#include "voip/tests/SIPCallFixture.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs {
namespace {

using test::CRLF;
using test::TPeer;

// An address literal as the domain: no name lookup on the way.
constexpr const char* kAccount = "conf@127.0.0.1";

// Each test runs against its own started UDP host, with its own log folder and a settings record
// that tests alter and publish again. Peers are put in the location table by Register, commands go
// through real sockets by Info, and effects are read from the answers, the conference table or the
// debug log.
class SIPConferenceTest : public ::testing::Test {
protected:
  // The order matters: the log path is set before the host starts, and the port is known only once
  // Start has returned, so the settings are filled in and published last. The conference key given
  // to the host is the one the merge test hashes.
  void SetUp() override {
    FSettings->LogTexts[lxLogPath] = FLogs.Path() + "/";
    test::TSIPHostOptions options;
    options.TCP = false;
    options.IPv6 = false;
    options.ConferenceKey = "k3y";
    ASSERT_TRUE(Host.Start(options)) << Host.Error();
    Host.Service().SIPDebugLog.FileName = "sip.log";
    Host.Service().SIPDebugLog.Init = true;
    // Port() has to be read after Start, so the published record names the port the socket really
    // has.
    Settings.SIPPort = Host.Port();
    Settings.SIPLogLevel = 1;
    Settings.ConferenceEnabled = true;
    Settings.ConferenceAddress = kAccount;
    Settings.SIPLocalAddress = "127.0.0.1";
    PublishVoIPSettings(MailServer(), Settings);
  }
  // gtest runs this after a failed SetUp too, so Stop can meet a host that never started. The host
  // goes down before the settings are published again without this fixture's record.
  void TearDown() override {
    Host.Stop();
    PublishVoIPSettings(MailServer());
  }
  // The file is read afresh at each call, so a test sees what was logged up to that moment. A
  // missing file gives an empty string, which makes a search fail rather than the test stop.
  std::string DebugLogText() {
    std::ifstream in(FLogs.Path() + "/sip.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The phone registers Address from its socket; with Trusted its source is
  // known to have authenticated.
  void Register(const TPeer& phone, const std::string& address, bool trusted = true) {
    TSIPServer registration;
    registration.ParseData(CRLF("REGISTER sip:example.org SIP/2.0\nVia: SIP/2.0/UDP " + phone.HostPort() +
                                ";branch=z9hG4bKr\nFrom: <sip:" + address + ">;tag=1\nTo: <sip:" + address +
                                ">\nCall-ID: reg-" + phone.HostPort() + "\nCSeq: 1 REGISTER\nContact: <sip:" +
                                GetAddressUser(address) + "@" + phone.HostPort() +
                                ">\nExpires: 600\nContent-Length: 0\n\n"),
                           nullptr, nullptr);
    // Parsing text alone gives no network source, so address, port and transport are filled in by
    // hand, as they would be for a received packet. They must agree with the peer's socket,
    // because InfoCommands relies on the exact address and port.
    registration.Info.RemoteAddress = phone.Address;
    registration.Info.RemotePort = phone.Port;
    registration.Info.Transport = "UDP";
    // The address must contain an "@". Without one, both substr calls below would return the whole
    // text as user and as domain.
    const size_t at = address.find('@');
    // A failed ASSERT leaves only this helper, not the test that called it: the source is then not
    // noted and the test runs on without a registration.
    ASSERT_TRUE(Host.Service().LocationTable->RegisterLocation(registration.Info, "reg-" + phone.HostPort(), address,
                                                               address.substr(0, at), address.substr(at + 1),
                                                               nullptr, false));
    if (trusted) Host.Service().CallTable->NoteAuthenticatedSource(phone.HostPort() + "/UDP");
  }
  static std::string GetAddressUser(const std::string& address) { return address.substr(0, address.find('@')); }
  // An INFO from the phone to the server, as the application sends it.
  std::string Info(TPeer& phone, const std::string& conference, const std::string& from = kAccount,
                   const std::string& extra = "") {
    // A new number for each request keeps branch and Call-ID distinct, so a second command is not
    // taken for a retransmission of the first.
    const std::string n = std::to_string(++FSequence);
    const std::string text =
        CRLF("INFO sip:127.0.0.1:" + std::to_string(Host.Port()) + " SIP/2.0\nVia: SIP/2.0/UDP " + phone.HostPort() +
             ";branch=z9hG4bKi" + n + "\nMax-Forwards: 70\nFrom: <sip:" + from +
             ">;tag=c1\nTo: <sip:127.0.0.1>\nCall-ID: info-" + n + "\nCSeq: 1 INFO\n" +
             (conference.empty() ? "" : "X-Tarnvek-Conference: " + conference + "\n") + extra +
             "Content-Length: 0\n\n");
    // The command travels wholly in the header, hence the zero Content-Length. An empty conference
    // argument leaves that header out, and extra must consist of complete lines, each with its
    // newline, since Content-Length follows directly.
    phone.SendTo(text, Host.Port());
    return phone.Receive();
  }
  // If there is no line end, find returns npos and the whole text comes back, so an empty answer
  // simply compares unequal to the expected status.
  static std::string Status(const std::string& response) { return response.substr(0, response.find("\r\n")); }

  // Members are destroyed in reverse order, so the log folder outlives the host that writes into
  // it.
  test::TempDir FLogs;
  test::TScopedSettings FSettings;
  test::TSIPTestHost Host;
  TVoIPSettings Settings;
  int FSequence = 0;
};

// The built-in rule sends "conf*<number>" at the conference domain, and
// nothing else, to the account; a "." of the address matches only itself.
TEST_F(SIPConferenceTest, BuiltInRule) {
  // The fixture's numeric domain is replaced by one with letters, so that the test can swap the
  // dot for another character.
  Settings.ConferenceAddress = "conf@example.org";
  PublishVoIPSettings(MailServer(), Settings);
  EXPECT_TRUE(IsConferenceConfigured());
  struct TCase {
    const char* Dialled;
    bool Matches;
  };
  // The star is required but the number after it may be empty. The xconf and .evil rows show that
  // the pattern is tied to both ends of the address, and exampleXorg that the dot is literal.
  const TCase cases[] = {
      {"conf*1234@example.org", true},   {"conf*@example.org", true},      {"conf1234@example.org", false},
      {"conf*1234@example.com", false},  {"conf*1234@exampleXorg", false}, {"xconf*1234@example.org", false},
      {"conf*1234@example.org.evil", false},
  };
  const std::string pattern = ConferenceRulePattern();
  for (const TCase& c : cases) EXPECT_EQ(RegExMatch(pattern, c.Dialled, 0), c.Matches) << c.Dialled;

  // GetConferenceRule accepts a type declared inside this function, so it works on any rule type
  // with these fields. The starting values all differ from the expected ones, which proves that
  // each field is written.
  enum TTestRuleType : uint8_t { srdSequential, srdSimultaneous };
  struct TTestRule {
    bool Active = false;
    TTestRuleType Type_ = srdSequential;
    TSIPRegex Regex = siprEquals;
    std::string Number, Target, Title = "old";
  } rule;
  GetConferenceRule(rule);
  EXPECT_TRUE(rule.Active);
  EXPECT_EQ(rule.Type_, srdSimultaneous);
  EXPECT_EQ(rule.Regex, siprMatches);
  EXPECT_EQ(rule.Number, pattern);
  EXPECT_EQ(rule.Target, "conf@example.org");
  EXPECT_EQ(rule.Title, "built in conference");

  // The address stays set, so the switch alone decides here.
  Settings.ConferenceEnabled = false;
  PublishVoIPSettings(MailServer(), Settings);
  EXPECT_FALSE(IsConferenceConfigured());
  MailServer().Set(TMailServer::ConferenceEnabled, true);  // the settings record switches it on too
  PublishVoIPSettings(MailServer(), Settings);
  EXPECT_TRUE(IsConferenceConfigured());
  // This flag sits in the mail server's settings, apart from the fixture's record, so it is put
  // back by hand.
  MailServer().Set(TMailServer::ConferenceEnabled, false);
}

// Names match in any case but only as a whole, so id skips xid. The list is split at commas before
// escapes are decoded, which lets a%2Cb come back as "a,b"; a cut-off escape stays as written. A
// missing name, a name without "=" and an empty value all give an empty string, so callers cannot
// tell them apart.
TEST_F(SIPConferenceTest, GetSIPXParam) {
  struct TCase {
    const char* Name;
    const char* List;
    const char* Value;
  };
  const TCase cases[] = {
      {"ACTION", "id=5,action=merge", "merge"},
      {"action", "Action=merge,id=5", "merge"},
      {"id", "id=a%2Cb,action=x", "a,b"},
      {"id", "xid=1,id=2", "2"},
      {"id", "action=merge", ""},
      {"id", "id", ""},
      {"id", "id=", ""},
      {"data", "data=%41%", "A%"},
      {"id", "", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(TSIPServer::GetSIPXParam(c.Name, c.List), c.Value) << c.List;
}

// A request to the conference account gets the participant id the server
// gave its call, once; a header the caller wrote is dropped. Requests to
// other targets keep what they carry.
TEST_F(SIPConferenceTest, ParticipantHeaders) {
  TSIPServer server;
  server.ParseData(CRLF("INVITE sip:conf*55@example.org SIP/2.0\nFrom: <sip:a@example.org>;tag=1\nCall-ID: p1\n"
                        "X-Tarnvek-Participant: forged\nX-Tarnvek-ParticipantData: data=hello%20there,x=1\n"
                        "Content-Length: 0\n\n"),
                   nullptr, nullptr);
  server.Info.AddTarget("sip:conf@127.0.0.1:5070;transport=udp", std::string());
  EXPECT_TRUE(IsConferenceTarget(server.Info));
  TSIPCall call;
  std::string first = server.Info.Data;
  // Work goes on in a copy, so the second pass below starts again from the message with the
  // caller's own header in it.
  TSIPInfo firstInfo = server.Info;
  AddParticipantHeaders(firstInfo, call);
  ASSERT_FALSE(call.ParticipantId.empty());
  EXPECT_EQ(call.ParticipantData, "hello there");
  std::vector<std::string> values;
  // All values of the header are collected: a single one shows that the caller's line was removed
  // and not just joined by a second.
  ASSERT_TRUE(GetHeaderValues(firstInfo.Data, "X-Tarnvek-Participant: ", values));
  EXPECT_EQ(values, std::vector<std::string>{call.ParticipantId});

  const std::string given = call.ParticipantId;
  // The same call object is passed again, as when an INVITE is repeated, and the id already stored
  // in it is reused.
  TSIPInfo second = server.Info;
  AddParticipantHeaders(second, call);
  EXPECT_EQ(call.ParticipantId, given);
  EXPECT_EQ(GetHeader(second.Data, "X-Tarnvek-Participant: "), given);

  TSIPInfo elsewhere = server.Info;
  // The copy brought the conference target along, so it has to be cleared before bob is added.
  elsewhere.Targets.clear();
  elsewhere.AddTarget("sip:bob@example.org", std::string());
  EXPECT_FALSE(IsConferenceTarget(elsewhere));
  AddParticipantHeaders(elsewhere, call);
  EXPECT_EQ(GetHeader(elsewhere.Data, "X-Tarnvek-Participant: "), "forged");
  elsewhere.AddTarget(std::string("sip:") + kAccount, std::string());
  EXPECT_FALSE(IsConferenceTarget(elsewhere));  // two targets
}

// The commands reach every registered phone of the account as one INFO
// with the conference header; without a registration nothing is sent.
TEST_F(SIPConferenceTest, CommandsToTheApplication) {
  // This server object has parsed no message; it finds the application through the registration in
  // the running host's location table.
  TSIPServer server;
  EXPECT_FALSE(server.NotifyMeetingConfigurationChange());
  EXPECT_FALSE(server.CheckMeetingConfiguration());
  TPeer app("127.0.0.2");
  Register(app, kAccount);
  // The check itself sends nothing: if it did, the first Receive in the loop below would read that
  // packet instead of the speaker report.
  EXPECT_TRUE(server.CheckMeetingConfiguration());

  struct TCase {
    const char* Name;
    std::function<bool()> Send;
    const char* Header;
  };
  // Speakers are joined by ";" and each is escaped, so "P 2" becomes P%202. Recording data is
  // escaped too, turning evn_id=7&x into evn_id%3D7%26x, so its own "=" cannot be mistaken for one
  // of the list's.
  const TCase cases[] = {
      {"speakers", [&] { return server.ReportMeetingSpeakers("m 1", {"P-1", "P 2"}); },
       "id=m 1,action=setspeakers,speakers=P-1;P%202"},
      {"record", [&] { return server.ManageMeetingRecording("m1", true, "evn_id=7&x"); },
       "id=m1,action=record,recordingdata=evn_id%3D7%26x"},
      {"stop", [&] { return server.ManageMeetingRecording("m1", false, ""); }, "id=m1,action=stoprecord"},
      {"reload", [&] { return server.NotifyMeetingConfigurationChange(); }, "action=reloadconfig"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(c.Send());
    // One packet is read for each command sent, which keeps rows and packets in step.
    const std::string info = app.Receive();
    EXPECT_EQ(info.substr(0, info.find("\r\n")), "INFO sip:conf@127.0.0.1 SIP/2.0");
    EXPECT_EQ(GetHeader(info, "X-Tarnvek-Conference: "), c.Header);
    EXPECT_EQ(GetHeader(info, "From: "), "<sip:127.0.0.1>");
    EXPECT_EQ(GetHeader(info, "To: "), "<sip:conf@127.0.0.1>");
    EXPECT_EQ(GetHeader(info, "Max-Forwards: "), "69");
    const std::string via = GetHeader(info, "Via: ");
    EXPECT_EQ(via.rfind("SIP/2.0/UDP ", 0), 0u) << via;
    EXPECT_NE(via.find(";rport;branch=z9hG4bK"), std::string::npos) << via;
    EXPECT_EQ(info.find("Via: "), info.find("\r\n") + 2);  // the first header
  }
  // Two commands never share a Call-ID.
  EXPECT_NE(GetHeader(BuildConferenceCommand("a"), "Call-ID: "), GetHeader(BuildConferenceCommand("a"), "Call-ID: "));
}

// INFO commands of the application: refused from anywhere but the
// account's phone at its registered address and port; unknown actions are
// acknowledged and logged; merge joins the named call to the conference.
TEST_F(SIPConferenceTest, InfoCommands) {
  // Each refused peer fails in one respect: the right address with another port, a registration
  // for another account, or a registration for the account from a source not noted as
  // authenticated.
  TPeer app("127.0.0.2"), samePhoneOtherPort("127.0.0.2"), stranger("127.0.0.3"), untrusted("127.0.0.4");
  Register(app, kAccount);
  Register(stranger, "eve@example.org");
  Register(untrusted, kAccount, false);
  // Merge looks up a tracked call by its Call-ID, so dan-call is put into the call table first.
  ASSERT_TRUE(Host.Service().CallTable->TrackMessage(
      CRLF("INVITE sip:conf@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bKc\n"
           "From: \"Dan\" <sip:dan@example.org>;tag=d\nTo: <sip:conf@example.org>\nCall-ID: dan-call\n"
           "CSeq: 1 INVITE\nContact: <sip:dan@127.0.0.5>\nContent-Length: 0\n\n"),
      nullptr));

  EXPECT_EQ(Status(Info(app, "")), "SIP/2.0 501 Not Implemented");
  EXPECT_EQ(Status(Info(app, "id=m1,action=dance")), "SIP/2.0 200 OK");
  EXPECT_NE(DebugLogText().find("[WARNING] X-Tarnvek-Conference: unknown action dance"), std::string::npos);

  // The hash is taken over the Call-ID, a colon and the conference key that SetUp gave the host.
  const std::string merge = "id=m1,action=merge,callid=dan-call,hash=" + MD5String("dan-call:k3y", true);
  EXPECT_EQ(Status(Info(samePhoneOtherPort, "id=m1,action=background,callid=dan-call")),
            "SIP/2.0 403 Forbidden");
  EXPECT_EQ(Status(Info(stranger, merge)), "SIP/2.0 403 Forbidden");
  // Here From matches the sender's own registration and its source is noted, yet it is refused,
  // because the account is not the conference's.
  EXPECT_EQ(Status(Info(stranger, merge, "eve@example.org")), "SIP/2.0 403 Forbidden");
  EXPECT_EQ(Status(Info(untrusted, merge)), "SIP/2.0 403 Forbidden");
  // This has to be checked before the accepted merge, which creates m1; an empty result shows that
  // none of the refused commands did.
  EXPECT_EQ(RTPConferences()->GetExtendedInfo("m1", "", ""), "");

  EXPECT_EQ(Status(Info(app, merge)), "SIP/2.0 200 OK");
  EXPECT_EQ(RTPConferences()->GetExtendedInfo("m1", "", ""), "recordingdata=&participants=&mutestatus=0");
  // The 200 only acknowledges the command: no call named nobody is tracked, and m2 does not come
  // into being.
  EXPECT_EQ(Status(Info(app, "id=m2,action=merge,callid=nobody")), "SIP/2.0 200 OK");
  EXPECT_EQ(RTPConferences()->GetExtendedInfo("m2", "", ""), "");

  // Without an organizer the groupware is not asked and reports failure.
  EXPECT_EQ(Status(Info(app, "id=m1,action=finishrecord,recordingdata=evn_id%3D9,audiopath=%2Frec%2Fm1.wav")),
            "SIP/2.0 200 OK");
  EXPECT_NE(DebugLogText().find("[WARNING] X-Tarnvek-Conference: Finish recording error (MeetindID = m1, "
                                "RecordingData = evn_id=9, AudioPath = /rec/m1.wav, Response = result=0)"),
            std::string::npos)
      << DebugLogText();
}

}  // namespace
}  // namespace gs

namespace gs::test {
namespace {

// sipp as the conference application: it registers as the conference
// account with its digest, takes a speaker report and sends its commands.
class SIPConferenceSipp : public SIPCallWorld {
protected:
  // The base set-up is replaced by its variant with real entries, not run in addition.
  void SetUp() override {
    SetUpWithRealEntries();
    StartLoopbackHost(Host, UDPOverIPv4());
    // A fatal failure inside StartLoopbackHost returns only from that helper, so without this test
    // the lines below would use a host that is not running.
    if (HasFatalFailure()) return;
    Host.Service().SIPDebugLog.FileName = "sip.log";
    Host.Service().SIPDebugLog.Init = true;
    Unrecorded.SIPLogLevel = 1;
    Unrecorded.ConferenceEnabled = true;
    Unrecorded.ConferenceAddress = "bob@example.org";
    Publish();
  }
  // The host stops first, so that it is no longer running when the base class takes its world
  // down.
  void TearDown() override {
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Host.Port()); }

  TSIPTestHost Host;
};

// Two sipp runs follow each other on the same address and port: the first registers and exits, the
// second plays the application. They must share the port, since the server accepts commands only
// from the registered source.
TEST_F(SIPConferenceSipp, ApplicationRegistersTakesCommandsAndSendsItsOwn) {
  GS_REQUIRE_TOOL("sipp");
  // Both calls have to be tracked before sipp starts, as its merge commands can only join calls
  // the table knows.
  for (const char* call : {"dan-call", "erin-call"})
    ASSERT_TRUE(Host.Service().CallTable->TrackMessage(
        CRLF(std::string("INVITE sip:bob@example.org SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK") + call +
             "\nFrom: <sip:carol@example.org>;tag=d\nTo: <sip:bob@example.org>\nCall-ID: " + call +
             "\nCSeq: 1 INVITE\nContact: <sip:carol@127.0.0.5>\nContent-Length: 0\n\n"),
        nullptr));
  TempDir work;
  TSpawnOptions inWork;
  inWork.WorkDir = work.Path();
  const std::string data = std::string(GS_TEST_DATA_DIR) + "/sipp/";
  const std::string port = std::to_string(FreeLoopbackPort());
  std::string out;
  // This waits until the registration is done. The 60 second limit lies above sipp's own 20, so
  // sipp normally gives up first and its output explains the failure.
  ASSERT_EQ(RunProgram({FindTool("sipp"), HostPort(), "-sf", data + "register-auth.xml", "-i", "127.0.0.3", "-p", port,
                        "-m", "1", "-timeout", "20s", "-nostdin"},
                       &out, 60000, inWork),
            0)
      << out;
  TChildProcess app;
  // Start returns while sipp is still running. The server's address is handed to the scenario as a
  // keyword, and error traces land in the work folder that is read below.
  ASSERT_TRUE(app.Start({FindTool("sipp"), "-sf", data + "conference-app.xml", "-i", "127.0.0.3", "-p", port, "-key",
                         "server", HostPort(), "-m", "1", "-timeout", "30s", "-nostdin", "-trace_err"},
                        inWork));
  // Over UDP a report sent before sipp has bound its port would be lost, so it gets half a second
  // to come up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  TSIPServer server;
  EXPECT_TRUE(server.ReportMeetingSpeakers("m1", {"P-1", "P 2"}));
  ASSERT_TRUE(app.Wait(40000));
  std::string errors;
  for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
    std::ifstream in(entry.path());
    errors += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  {
    // The server's log is appended to the same text. It is more than failure output: the search
    // for the recording error below depends on it.
    std::ifstream in(ConfigFolder + "../log/sip.log");
    errors += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(app.ExitCode(), 0) << errors;
  EXPECT_NE(errors.find("Finish recording error (MeetindID = m1, RecordingData = evn_id=9, AudioPath = /rec/m1.wav"),
            std::string::npos)
      << errors;
  // Both named calls joined the conference, announced (not yet listed).
  EXPECT_EQ(RTPConferences()->GetExtendedInfo("m1", "", ""), "recordingdata=&participants=&mutestatus=0");
  // The kill request with an empty participant collects the Call-IDs of those who joined. They are
  // sorted because the test should not depend on the order in which the two merges were stored.
  std::vector<std::string> kill;
  RTPConferences()->ManageMeetingParticipant("m1", "", mppKill, true, kill);
  std::sort(kill.begin(), kill.end());
  EXPECT_EQ(kill, (std::vector<std::string>{"dan-call", "erin-call"}));
}

}  // namespace
}  // namespace gs::test
