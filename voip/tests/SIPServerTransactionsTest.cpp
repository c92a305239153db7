// The server's own calls through the test host: the phone is a socket of
// the test on 127.0.0.2; what the library sends arrives there, and the
// phone's answers and reports go to the host as a phone's would.
#include "voip/SIPServerTransactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ThreadLocks.h"
#include "crypto/MD5.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/tests/SIPCallFixture.h"
#include "voip/tests/SIPTestPeer.h"

namespace gs::test {
namespace {

// Without a CRLF, find gives npos and the whole text comes back, so an empty Receive after a
// timeout yields "" and fails the comparison instead of throwing.
std::string StartLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

class SIPServerTransactionWorld : public SIPCallWorld {
protected:
  void SetUp() override {
    SetUpWithRealEntries();
    TSIPHostOptions options;
    options.IPv6 = false;
    // The user the phone's reports are addressed to.
    options.SIPServerUser = "sipserver";
    StartLoopbackHost(Host, options);
    // A fatal assertion inside a helper leaves only that helper, so SetUp has to look for it
    // before it goes on with a host that did not start.
    if (HasFatalFailure()) return;
    Publish();
  }
  void TearDown() override {
    // The host stops first, while the state that the base fixture takes down is still there for
    // it.
    Host.Stop();
    SIPCallWorld::TearDown();
  }
  // A transaction as the service fills it, in the holder's list.
  TSIPServerTransaction& Add(const std::string& callID, bool credentials) {
    // The pointer needs this deleter type to be movable into the service's list, which owns the
    // transaction from then on.
    auto transaction =
        std::unique_ptr<TSIPServerTransaction, TSIPServerTransactionDeleter>(new TSIPServerTransaction);
    transaction->CallID = callID;
    transaction->Target = "sip:alice@" + Phone.HostPort();
    transaction->ReferTo = "sip:bob@example.org";
    transaction->Host = Phone.HostPort();
    transaction->LocalURI = "sipserver@example.org";
    transaction->DisplayName = "\"Server\" ";
    transaction->CSeq = 1;
    // Left empty, these two make a challenge unanswerable, which is how a test chooses between a
    // repeated INVITE and a failed one.
    if (credentials) {
      transaction->UserName = "sipserver";
      transaction->Password = "tx-secret";
    }
    // The reference is taken before the move. Moving the pointer leaves the object where it is, so
    // the reference holds as long as the list keeps the transaction.
    TSIPServerTransaction& added = *transaction;
    // The running host works with the same list, so it is extended under the lock.
    TThreadLockGuard guard(0, "test");
    Host.Service().ServerTransactions.push_back(std::move(transaction));
    return added;
  }
  // Starts the exchange (the INVITE) as the starter does.
  std::string Start(TSIPServerTransaction& transaction) {
    {
      // SendNextRequest is called with the transaction's CS held. The block ends before the wait
      // for the phone, so the host can take CS meanwhile.
      std::lock_guard guard(transaction.CS);
      SendNextRequest(transaction, false);
    }
    return Phone.Receive();
  }
  // The host changes State while it handles the phone's messages, hence the lock. The tests see 1
  // with the INVITE out, 4 after a refused INVITE was acknowledged, 6 after the REFER's 202, and 7
  // once the final transfer result is in.
  uint8_t State(TSIPServerTransaction& transaction) {
    std::lock_guard guard(transaction.CS);
    return transaction.State;
  }
  // The phone's answer to a request it got.
  std::string Answer(const std::string& request, const std::string& status, const std::string& extra = "") {
    std::string answer = "SIP/2.0 " + status + "\r\n";
    // These headers go back as they came, since they tie an answer to its request. The tag added
    // to To below is the phone's half of the dialog, and the ACK must repeat it. Lines in extra
    // need their own CRLF, as Content-Length follows directly.
    for (const char* name : {"Via: ", "From: ", "Call-ID: ", "CSeq: "})
      answer += std::string(name) + GetHeader(request, name) + "\r\n";
    return answer + "To: " + GetHeader(request, "To: ") + ";tag=phone1\r\n" + extra + "Content-Length: 0\r\n\r\n";
  }
  std::string Notify(const std::string& callID, const std::string& fragment) {
    // The three characters at offset 8 are the status code: "SIP/2.0 486 Busy Here" gives 486 and
    // the branch z9hG4bKn486, so reports with different codes are different transactions. A
    // fragment shorter than 8 characters would throw. Content-Length adds 2 because CRLF turns the
    // final line feed into two bytes: "SIP/2.0 100 Trying" has 18 characters and is sent as 20.
    return CRLF("NOTIFY sip:sipserver@127.0.0.1:" + std::to_string(Host.Port()) +
                " SIP/2.0\nVia: SIP/2.0/UDP " + Phone.HostPort() + ";branch=z9hG4bKn" + fragment.substr(8, 3) +
                "\nFrom: <sip:alice@" + Phone.HostPort() + ">;tag=phone1\nTo: \"Server\" <sip:sipserver@example.org>;tag=s"
                "\nCall-ID: " + callID + "\nCSeq: 7 NOTIFY\nEvent: refer\nSubscription-State: active\n"
                "Contact: <sip:alice@" + Phone.HostPort() + ">\nContent-Type: message/sipfrag\n"
                "Content-Length: " + std::to_string(fragment.size() + 2) + "\n\n" + fragment + "\n");
  }

  TSIPTestHost Host;
  // Bound when the fixture is constructed, so its port is known before a transaction is filled
  // with it.
  TPeer Phone{"127.0.0.2"};
};

// INVITE, 200, ACK and REFER, every header in its order; the REFER's 202
// leaves the exchange waiting; NOTIFY reports 100 (nothing), then 486 (BYE).
TEST_F(SIPServerTransactionWorld, InviteAnswerReferAndFailedTransfer) {
  TSIPServerTransaction& t = Add("srv-1", false);
  const std::string invite = Start(t);
  ASSERT_EQ(StartLine(invite), "INVITE sip:alice@" + Phone.HostPort() + " SIP/2.0");
  // Comparing the vectors checks the order as well as the presence, so a header added, dropped or
  // moved in the sender fails here.
  EXPECT_EQ(HeaderNames(invite),
            (std::vector<std::string>{"Via", "Record-Route", "From", "To", "Contact", "Call-ID", "CSeq",
                                      "Content-Length", "Content-Type", "User-Agent", "Max-Forwards"}));
  EXPECT_EQ(GetHeader(invite, "To: "), "<sip:alice@" + Phone.HostPort() + ">");
  EXPECT_EQ(GetHeader(invite, "From: "), "\"Server\" <sip:sipserver@example.org>;tag=" + t.FromTag);
  EXPECT_EQ(GetHeader(invite, "CSeq: "), "1 INVITE");
  EXPECT_EQ(GetHeader(invite, "Max-Forwards: "), "20");
  EXPECT_NE(invite.find("\r\n\r\nv=0\r\n"), std::string::npos) << "default offer";
  EXPECT_EQ(State(t), 1);

  // This Contact is the same URI as the transaction's Target, so the start lines of the ACK and
  // the REFER do not show which of the two was used.
  ASSERT_TRUE(Phone.SendTo(Answer(invite, "200 OK", "Contact: <sip:alice@" + Phone.HostPort() + ">\r\n"),
                           Host.Port()));
  const std::string ack = Phone.Receive();
  ASSERT_EQ(StartLine(ack), "ACK sip:alice@" + Phone.HostPort() + " SIP/2.0");
  EXPECT_EQ(HeaderNames(ack), (std::vector<std::string>{"Via", "From", "To", "Contact", "Call-ID", "CSeq",
                                                        "Content-Length", "User-Agent", "Max-Forwards"}));
  // An ACK repeats the number of its INVITE. Only new requests count up: INVITE 1, REFER 2, BYE 3.
  EXPECT_EQ(GetHeader(ack, "CSeq: "), "1 ACK");
  EXPECT_EQ(GetHeader(ack, "To: "), "<sip:alice@" + Phone.HostPort() + ">;tag=phone1");
  const std::string refer = Phone.Receive();
  ASSERT_EQ(StartLine(refer), "REFER sip:alice@" + Phone.HostPort() + " SIP/2.0");
  EXPECT_EQ(HeaderNames(refer),
            (std::vector<std::string>{"Via", "Record-Route", "From", "To", "Contact", "Refer-To", "Call-ID", "CSeq",
                                      "Content-Length", "User-Agent", "Max-Forwards", "Referred-By"}));
  EXPECT_EQ(GetHeader(refer, "CSeq: "), "2 REFER");
  EXPECT_EQ(GetHeader(refer, "Refer-To: "), "<sip:bob@example.org>");
  EXPECT_EQ(GetHeader(refer, "Referred-By: "), "<sip:sipserver@example.org>");

  ASSERT_TRUE(Phone.SendTo(Answer(refer, "202 Accepted"), Host.Port()));
  // The 202 makes the host send nothing the test could wait for, so the state is polled.
  ASSERT_TRUE(Eventually([&] { return State(t) == 6; }));

  ASSERT_TRUE(Phone.SendTo(Notify("srv-1", "SIP/2.0 100 Trying"), Host.Port()));
  const std::string ok = Phone.Receive();
  EXPECT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(GetHeader(ok, "Event: "), "");
  EXPECT_EQ(Phone.Receive(300), "") << "a report of 100 sends nothing";
  // Still 6, so the exchange keeps waiting and the final report below can end it.
  EXPECT_EQ(State(t), 6);

  ASSERT_TRUE(Phone.SendTo(Notify("srv-1", "SIP/2.0 486 Busy Here"), Host.Port()));
  // The NOTIFY is answered before the BYE leaves, and the two receives rely on that order.
  EXPECT_EQ(StartLine(Phone.Receive()), "SIP/2.0 200 OK");
  const std::string bye = Phone.Receive();
  ASSERT_EQ(StartLine(bye), "BYE sip:alice@" + Phone.HostPort() + " SIP/2.0");
  EXPECT_EQ(HeaderNames(bye), (std::vector<std::string>{"Via", "From", "To", "Contact", "Call-ID", "CSeq",
                                                        "Content-Length", "User-Agent", "Max-Forwards"}));
  EXPECT_EQ(GetHeader(bye, "CSeq: "), "3 BYE");
  EXPECT_EQ(State(t), 7);
}

// A challenge to the INVITE: sent again with the same Call-ID, CSeq one
// higher, credentials with nonce count 1 and qop only when offered.
TEST_F(SIPServerTransactionWorld, ChallengedInviteSentAgainWithCredentials) {
  struct TCase {
    const char* Name;
    std::string Status, Challenge, Credentials;
    bool Qop;
  };
  // Header names keep their colon and space, the form GetHeader looks for and Answer writes out.
  const TCase cases[] = {
      {"407 with qop", "407 Proxy Authentication Required", "Proxy-Authenticate: ", "Proxy-Authorization: ", true},
      {"407 without qop", "407 Proxy Authentication Required", "Proxy-Authenticate: ", "Proxy-Authorization: ",
       false},
      {"401 with qop", "401 Unauthorized", "WWW-Authenticate: ", "Authorization: ", true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Transactions of earlier cases stay in the list and a lookup returns the first match, so a
    // shared Call-ID would lead the answer to the wrong one.
    const std::string callID = "srv-auth-" + std::to_string(++n);
    TSIPServerTransaction& t = Add(callID, true);
    const std::string invite = Start(t);
    // The joined values are empty only if neither header carries anything.
    ASSERT_EQ(GetHeader(invite, "Authorization: ") + GetHeader(invite, "Proxy-Authorization: "), "");
    ASSERT_TRUE(Phone.SendTo(Answer(invite, c.Status,
                                    c.Challenge + "Digest realm=\"phones\",nonce=\"ph-n\",opaque=\"o\"" +
                                        (c.Qop ? ",qop=\"auth\"" : "") + "\r\n"),
                             Host.Port()));
    const std::string again = Phone.Receive();
    ASSERT_EQ(StartLine(again), "INVITE sip:alice@" + Phone.HostPort() + " SIP/2.0");
    EXPECT_EQ(GetHeader(again, "Call-ID: "), callID);
    EXPECT_EQ(GetHeader(again, "CSeq: "), "2 INVITE");
    EXPECT_FALSE(GetHeaderParam(GetHeader(again, "From: "), "tag").empty());
    // HeaderNames gives bare names, so the colon and space are cut: "Authorization: " becomes
    // "Authorization". The credentials have to be the last header.
    EXPECT_EQ(HeaderNames(again).back(), c.Credentials.substr(0, c.Credentials.size() - 2));
    const std::string credentials = GetHeader(again, c.Credentials);
    // Digest parameters are separated by commas, so the separator is passed explicitly.
    const auto param = [&](const char* name) { return GetHeaderParam(credentials, name, ','); };
    EXPECT_EQ(param("username"), "sipserver");
    EXPECT_EQ(param("uri"), "sip:sipserver@example.org");
    // The expected digest is computed from the cnonce, nc, qop and uri that were actually sent, so
    // the test need not know the client's nonce beforehand.
    EXPECT_EQ(param("response"), DigestAuthResponse("tx-secret", "sipserver", "phones", "ph-n", param("cnonce"),
                                                     param("nc"), param("qop"), param("uri"), "MD5", "INVITE", "", 0));
    if (c.Qop) {
      EXPECT_EQ(param("nc"), "00000001");
      EXPECT_EQ(param("qop"), "auth");
    } else {
      // The whole value is searched, because an empty param result could also mean that qop was
      // sent without a value.
      EXPECT_EQ(credentials.find("qop"), std::string::npos) << credentials;
    }
  }
}

// Answers and reports from anywhere but the phone the exchange talks to
// change nothing; a challenge without credentials configured is a failure
// (ACK, then the REFER is next).
TEST_F(SIPServerTransactionWorld, ForeignAnswersIgnoredAndUnanswerableChallengeFails) {
  TSIPServerTransaction& t = Add("srv-2", false);
  const std::string invite = Start(t);
  TPeer forger("127.0.0.9");
  // The copied headers match the INVITE in full; only the source address differs from the phone's.
  ASSERT_TRUE(forger.SendTo(Answer(invite, "200 OK"), Host.Port()));
  ASSERT_TRUE(forger.SendTo(Notify("srv-2", "SIP/2.0 486 Busy Here"), Host.Port()));
  // Just one reply comes back here, the one to the NOTIFY, since a 200 to an INVITE is itself an
  // answer. The phone must see neither an ACK nor a BYE.
  EXPECT_EQ(StartLine(forger.Receive()), "SIP/2.0 200 OK") << "answered as any NOTIFY";
  EXPECT_EQ(Phone.Receive(300), "");
  EXPECT_EQ(State(t), 1);

  ASSERT_TRUE(Phone.SendTo(Answer(invite, "407 Proxy Authentication Required",
                                  "Proxy-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n"),
                           Host.Port()));
  EXPECT_EQ(StartLine(Phone.Receive()), "ACK sip:alice@" + Phone.HostPort() + " SIP/2.0");
  // The ACK can reach the phone before the host has moved on to the next step, so the state is
  // polled.
  ASSERT_TRUE(Eventually([&] { return State(t) == 4; }));
}

TEST_F(SIPServerTransactionWorld, LookupByCallID) {
  TSIPServerTransaction& first = Add("same", false);
  Add("same", false);
  TSIPServerTransaction& other = Add("other", false);
  // With a duplicate Call-ID the transaction added first is found; an unknown one gives null.
  EXPECT_EQ(FindServerTransaction(Host.Service().ServerTransactions, "same"), &first);
  EXPECT_EQ(FindServerTransaction(Host.Service().ServerTransactions, "other"), &other);
  EXPECT_EQ(FindServerTransaction(Host.Service().ServerTransactions, "none"), nullptr);
}

// sipp as the phone: it answers the INVITE, accepts the REFER and reports
// 100 and then the transfer's result; a failed transfer is hung up by the
// server, a successful one left to the phone.
TEST_F(SIPServerTransactionWorld, SippPhoneTakesTheTransfer) {
  GS_REQUIRE_TOOL("sipp");
  struct TCase {
    const char* Result;
    bool Bye;
  };
  int n = 0;
  for (const TCase& c : {TCase{"486 Busy Here", true}, TCase{"200 OK", false}}) {
    SCOPED_TRACE(c.Result);
    // A new folder for each case keeps the BYE search below from finding the other case's
    // messages.
    TempDir work;
    TSpawnOptions inWork;
    inWork.WorkDir = work.Path();
    const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
    TChildProcess phone;
    // -trace_msg makes sipp write the messages to files in the work folder, which the BYE check
    // reads. The two keys hand the host's port and the result to report to the scenario.
    ASSERT_TRUE(phone.Start({FindTool("sipp"), "-sf", std::string(GS_TEST_DATA_DIR) + "/sipp/transfer-phone.xml", "-i",
                             "127.0.0.5", "-p", std::to_string(port), "-m", "1", "-timeout", "20s", "-nostdin",
                             "-trace_err", "-trace_msg", "-key", "hostport", std::to_string(Host.Port()), "-key",
                             "result", c.Result},
                            inWork));
    // sipp needs time to open its socket. The test starts the exchange just once, and a datagram
    // to a closed port is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Filled by hand because Add aims at the fixture's own Phone, while this exchange goes to
    // sipp's address.
    auto transaction =
        std::unique_ptr<TSIPServerTransaction, TSIPServerTransactionDeleter>(new TSIPServerTransaction);
    TSIPServerTransaction& t = *transaction;
    t.CallID = "sipp-transfer-" + std::to_string(++n);
    t.Target = "sip:alice@127.0.0.5:" + std::to_string(port);
    t.ReferTo = "sip:bob@example.org";
    t.Host = "127.0.0.5:" + std::to_string(port);
    t.LocalURI = "sipserver@example.org";
    t.CSeq = 1;
    {
      // The list lock is released before CS is taken, so the test does not hold both at once.
      TThreadLockGuard guard(0, "test");
      Host.Service().ServerTransactions.push_back(std::move(transaction));
    }
    {
      std::lock_guard guard(t.CS);
      SendNextRequest(t, false);
    }
    // Longer than sipp's own 20 s limit, so a stuck scenario ends by itself and leaves its files
    // for the failure text.
    ASSERT_TRUE(phone.Wait(40000));
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(work.Path())) {
      std::ifstream in(entry.path());
      files += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(phone.ExitCode(), 0) << files;
    // Both results end in the same state; only the BYE tells them apart.
    EXPECT_EQ(State(t), 7);
    EXPECT_EQ(files.find("BYE sip:alice@") != std::string::npos, c.Bye) << files;
  }
}

}  // namespace
}  // namespace gs::test
