// Outgoing server-to-server streams against a scripted loopback peer: the
// header we send, STARTTLS and the certificate check, dialback, batching and
// keep-alive; the stream reader on partial and broken input; the dialback
// key against its published vector and an outside HMAC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "Components/Lib/ThreadLocks.h"
#include "accounts/DomainUnitCore.h"
#include "crypto/SSLUnit.h"
#include "im/IMServerStreams.h"
#include "im/IMSettings.h"
#include "im/tests/IMAccountsFixture.h"
#include "net/DNSQueryUnit.h"
#include "net/tests/ResolverAt.h"
#include "net/tests/TlsServerContext.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DNSServers.h"
#include "testsupport/IMTestHost.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

constexpr uint32_t kWaitMs = 10000;

// ---- the stream reader --------------------------------------------------------------------

TEST(IMStreamReader, TakesCompleteElementsOnly) {
  // The name "stream:" matches as a prefix and takes the start tag alone, because the stream
  // element stays open for as long as the stream lasts. The other names need the whole element up
  // to its end tag.
  struct TCase {
    const char* Buffer;
    const char* Name;
    const char* Element;  // null: not complete yet (buffer unchanged)
    const char* Rest;
  };
  // What stands before the match is dropped with it, as the XML declaration and "<db:resultx/>"
  // show; the latter also shows that a name has to match in full. Nested elements of the same name
  // are counted: in the first "<a>" row the depth goes 1, 2, 1, 0, and the self-closing "<a/>"
  // leaves it unchanged.
  const TCase cases[] = {
      {"<?xml version='1.0'?><stream:stream id='a' version='1.0'><stream:features>", "stream:",
       "<stream:stream id='a' version='1.0'>", "<stream:features>"},
      {"<stream:stream id='a>b'", "stream:", nullptr, nullptr},  // ">" inside quotes
      {"<stream:stream id='a'", "stream:", nullptr, nullptr},
      {"junk>", "stream:", nullptr, nullptr},
      {"<db:result type='valid'/>more", "db:result", "<db:result type='valid'/>", "more"},
      {"<db:result type='valid'>x</db:result>", "db:result", "<db:result type='valid'>x</db:result>", ""},
      {"<db:resultx/><db:result type='invalid'/>", "db:result", "<db:result type='invalid'/>", ""},
      {"<db:result type='valid'>x</db:res", "db:result", nullptr, nullptr},
      {"<a><a/><a>b</a></a><c/>", "a", "<a><a/><a>b</a></a>", "<c/>"},
      {"<a><a>b</a>", "a", nullptr, nullptr},
      {"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", "proceed",
       "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", ""},
      {"", "proceed", nullptr, nullptr},
      {"<<<>>>", "a", nullptr, nullptr},
      {"</a>", "a", nullptr, nullptr},
      {"<a", "a", nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    std::string buffer = c.Buffer;
    std::string element;
    const bool found = TakeStreamElement(buffer, c.Name, element);
    EXPECT_EQ(found, c.Element != nullptr) << c.Buffer;
    if (c.Element) {
      EXPECT_EQ(element, c.Element) << c.Buffer;
      EXPECT_EQ(buffer, c.Rest) << c.Buffer;
    } else {
      // Bytes must not be lost on a failed take: the rest of the element may come with the next
      // read.
      EXPECT_EQ(buffer, c.Buffer);
    }
  }
}

TEST(IMStreamReader, CommentsInstructionsAndDTDsAreRestricted) {
  // DeclarationFirst says whether an XML declaration may open the data, as it may ahead of a
  // stream header. The data can be a partial read, so a beginning such as "<?xm" or "<![CDA" is
  // not condemned until the bytes settle what it is.
  const struct {
    const char* Data;
    bool DeclarationFirst;
    bool Restricted;
  } cases[] = {
      {"<stream:features><!--<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>--></stream:features>", false, true},
      {"<stream:features><?php echo 1; ?></stream:features>", false, true},
      {"<!DOCTYPE x [<!ENTITY a 'b'>]><stream:stream>", true, true},
      {"<?xml version='1.0'?><stream:stream version='1.0'>", true, false},
      {"  <?xml version='1.0'?><stream:stream version='1.0'><!-- x -->", true, true},
      {"<?xml version='1.0'?><stream:stream>", false, true},  // only before the header
      {"<stream:stream><?xml version='1.0'?>", true, true},
      {"<?xm", true, false},  // may still be the declaration
      {"<?xml version=", true, false},
      {"<message><body><![CDATA[<!-- kept as text -->]]></body></message>", false, false},
      {"<message><body><![CDA", false, false},
      {"<message><body><![CDATA[ <", false, false},
      {"<message>a &lt;!-- b</message>", false, false},
      {"<message><", false, false},
      {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HoldsRestrictedXML(c.Data, c.DeclarationFirst), c.Restricted) << c.Data;
}

TEST(IMStreamReader, HeadersFeaturesAndAnswers) {
  EXPECT_TRUE(StreamHeaderVersion1("<stream:stream version='1.0' id='x'>"));
  EXPECT_FALSE(StreamHeaderVersion1("<stream:stream id='x'>"));
  EXPECT_FALSE(StreamHeaderVersion1("<stream:stream version='0.9'>"));
  // The namespace value decides, not the mere presence of the db prefix.
  EXPECT_TRUE(StreamHeaderDialback("<stream:stream xmlns:db='jabber:server:dialback'>"));
  EXPECT_FALSE(StreamHeaderDialback("<stream:stream xmlns:db='jabber:server'>"));

  const std::string required =
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>";
  const std::string optional = "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                               "<dialback xmlns='urn:xmpp:features:dialback'/></stream:features>";
  // The second argument is our own setting. A required offer is taken up regardless of it, an
  // optional one follows it, and without an offer the setting alone starts nothing.
  EXPECT_TRUE(StreamFeaturesWantTLS(required, false));
  EXPECT_FALSE(StreamFeaturesWantTLS(optional, false));
  EXPECT_TRUE(StreamFeaturesWantTLS(optional, true));
  EXPECT_FALSE(StreamFeaturesWantTLS("<stream:features/>", true));
  EXPECT_FALSE(StreamFeaturesWantTLS("", true));

  EXPECT_TRUE(DialbackAnswerValid("<db:result type='valid' from='a' to='b'/>"));
  EXPECT_TRUE(DialbackAnswerValid("<db:result from='a' type=\"valid\"></db:result>"));
  // A verdict counts on a complete db:result element itself, not on another element, on a child or
  // on an unfinished tag.
  for (const char* refused : {"<db:result type='invalid'/>", "", "<db:result/>", "<db:verify type='valid'/>",
                              "<db:result type='valid'", "<db:result><x type='valid'/></db:result>"})
    EXPECT_FALSE(DialbackAnswerValid(refused)) << refused;
}

// ---- dialback keys ------------------------------------------------------------------------

// The key as python3's hmac and hashlib compute it: HMAC-SHA256 keyed with
// the hexadecimal SHA-256 of the secret.
std::string PythonKey(const std::string& Secret, const std::string& Receiving, const std::string& Originating,
                      const std::string& StreamID) {
  const std::string python = test::FindTool("python3");
  if (python.empty()) return std::string();
  // The names are joined by single spaces, as in "example.net example.com D60000229F", and the
  // HMAC key is the hexadecimal text of the digest, not its 32 raw bytes.
  const std::string script =
      "import hmac,hashlib,sys\n"
      "k=hashlib.sha256(sys.argv[1].encode()).hexdigest().encode()\n"
      "print(hmac.new(k,' '.join(sys.argv[2:5]).encode(),hashlib.sha256).hexdigest())\n";
  std::string out;
  // The word "failed" cannot equal a key of 64 digits, so a broken run shows as a mismatch.
  if (RunProgram({python, "-c", script, Secret, Receiving, Originating, StreamID}, &out, 30000) != 0) return "failed";
  return Trim(out);
}

class IMDialbackKeys : public IMFiles {};

TEST_F(IMDialbackKeys, KeysMatchPythonHMAC) {
  if (test::FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  // The inputs of the published example, then our own secret: the seed in
  // upper-case hexadecimal followed by the salt.
  EXPECT_EQ(DialbackKeyFromSecret("s3ut6oc5ee48wt2sn", "example.net", "example.com", "D60000229F"),
            PythonKey("s3ut6oc5ee48wt2sn", "example.net", "example.com", "D60000229F"));
  test::TIMTestHost host;
  // The value has its top bit set, so it is negative as an int32_t; the secret must still spell it
  // as the eight digits 8A0B0C0D, without a sign.
  ASSERT_TRUE(host.Start({.DialbackSeed = int32_t(0x8a0b0c0d)})) << host.Error();
  const std::string key = DialbackKey("peer.test", "alice@elsewhere.test", "id9");
  EXPECT_EQ(key, PythonKey(std::string("8A0B0C0D") + kDefaultDialbackSalt, "peer.test", "alice@elsewhere.test", "id9"));
  EXPECT_EQ(MaskDialbackKey(key), key.substr(0, 8));
  // A changed salt setting changes every key.
  MailServer().Set(TMailServer::IMDialbackSalt, "other salt");
  PublishIMSettings(MailServer());
  EXPECT_EQ(DialbackKey("peer.test", "alice@elsewhere.test", "id9"),
            PythonKey("8A0B0C0Dother salt", "peer.test", "alice@elsewhere.test", "id9"));
}

TEST_F(IMDialbackKeys, DistributedDomainUsesItsSharedPasswordForABareJID) {
  test::TIMTestHost host;
  ASSERT_TRUE(host.Start({.DialbackSeed = 7})) << host.Error();
  // Taken before the domain is changed, with the same three inputs, so a difference later can come
  // from the configuration alone.
  const std::string seedKey = DialbackKey("peer.test", "alice@example.org", "id1");
  TDomainConfig config;
  config.Set(TDomainConfig::IM, true);
  config.Set(TDomainConfig::DomainType, dtDistributed);
  config.Set(TDomainConfig::VerifyType, dvtRovlet);
  config.Set(TDomainConfig::RovletPassword, "shared-pw");
  test::Put(DomainConfigFileName("example.org"), DomainConfigFileImage(config));
  const std::string key = DialbackKey("peer.test", "alice@example.org", "id1");
  // The secret is now the shared password plus the salt. The host's seed has no part in it, so
  // another server with the same password and salt arrives at the same key.
  EXPECT_EQ(key, DialbackKeyFromSecret(std::string("shared-pw") + kDefaultDialbackSalt, "peer.test",
                                       "alice@example.org", "id1"));
  EXPECT_NE(key, seedKey);
  EXPECT_EQ(key.size(), 64u);
}

// ---- the scripted peer ----------------------------------------------------------------------

struct TPeerScript {
  // The defaults describe a peer that speaks version 1.0, offers no TLS and accepts our dialback
  // key.
  bool Version1 = true;
  bool Dialback = true;
  std::string StartTLS;  // "", "optional" or "required"
  std::string Certificate;  // the PEM served on STARTTLS
  std::string Answer = "valid";
  std::string Features;  // sent as they stand in place of the script's own
};

// One XMPP server end on a loopback port: answers a single stream as the
// script says and keeps everything the stream sent it.
class TScriptedPeer {
public:
  // Listens before the thread starts, so Port is known to the caller and a stream can connect
  // before Run gets to Accept. Port 0 leaves the choice to the system.
  explicit TScriptedPeer(TPeerScript Script) : FScript(std::move(Script)) {
    FListener.Listen("", "127.0.0.1", 0, 4);
    Port = uint16_t(FListener.GetLocalPort());
    FThread = std::thread([this] { Run(); });
  }
  // The thread makes and uses FContext, so it is joined before the context is freed. The loops
  // look at FStop between waits of 100 ms.
  ~TScriptedPeer() {
    FStop = true;
    FThread.join();
    if (FContext) OpenSSLApi.SSL_CTX_free(FContext);
  }

  // Everything received so far, and the sizes of the reads after dialback.
  std::string Received() {
    std::lock_guard guard(FLock);
    return FReceived;
  }
  std::vector<std::string> Chunks() {
    std::lock_guard guard(FLock);
    return FChunks;
  }
  bool Handshaken() const { return FHandshaken.load(); }
  // Waits until the received text holds Text.
  bool WaitFor(const std::string& Text, uint32_t MS = kWaitMs) {
    // Searches the whole text from the beginning, unlike ReadUntil, and looks again every 20 ms
    // until about MS have passed.
    for (uint32_t waited = 0; waited < MS; waited += 20) {
      if (Received().find(Text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  uint16_t Port = 0;

private:
  // Reads until the received text holds Text (or the stream ends).
  bool ReadUntil(TCustomWinSocket& conn, const std::string& Text, bool AfterDialback = false,
                 const std::string& Or = "\x01never") {
    // The search starts at FMark, so a text that came in an earlier phase does not satisfy a later
    // one.
    while (!FStop) {
      const std::string received = Received();
      // Or ends the wait as well but gives false, which lets Run tell the two outcomes apart. Its
      // default begins with a character that XML does not allow, so it does not turn up in a
      // well-formed stream.
      if (received.find(Text, FMark) != std::string::npos || received.find(Or, FMark) != std::string::npos)
        return received.find(Text, FMark) != std::string::npos;
      char buf[4096];
      const int32_t got = conn.ReadDataWithin(buf, sizeof buf, 100);
      // 0 ends the reading; a negative result is taken as nothing within the 100 ms, and the loop
      // looks at FStop before it tries again.
      if (got == 0) return false;
      if (got < 0) continue;
      // Held for the appends alone: Received takes the same lock at the top of the next round, and
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard guard(FLock);
      FReceived.append(buf, size_t(got));
      if (AfterDialback) FChunks.emplace_back(buf, size_t(got));
    }
    return false;
  }
  void Send(TCustomWinSocket& conn, const std::string& Text) { conn.WriteAll(Text.data(), Text.size(), 65536, kWaitMs); }
  // The id is fixed because it goes into the dialback key, so a test can work out the key it
  // expects. The two options leave out the very attributes whose absence is tested.
  std::string Header() const {
    return std::string("<?xml version='1.0'?><stream:stream xmlns='jabber:server' "
                       "xmlns:stream='http://etherx.jabber.org/streams' id='peer-id-1' from='localhost'") +
           (FScript.Dialback ? " xmlns:db='jabber:server:dialback'" : "") +
           (FScript.Version1 ? " version='1.0'" : "") + ">";
  }

  void Run() {
    int ready = 0;
    // Waits in short steps so that the destructor is not held up when nothing connects.
    while (!FStop && (ready = FListener.SockWait(100)) <= 0) {
    }
    if (FStop) return;
    TCustomWinSocket conn(FListener.Accept(FListener.SocketHandle(), nullptr));
    if (!ReadUntil(conn, "version='1.0'>")) return;
    Send(conn, Header());
    if (FScript.Version1) {
      if (!FScript.Features.empty()) {
        Send(conn, FScript.Features);
      } else if (FScript.StartTLS.empty()) {
        Send(conn, "<stream:features><dialback xmlns='urn:xmpp:features:dialback'/></stream:features>");
      } else {
        Send(conn, std::string("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>") +
                       (FScript.StartTLS == "required" ? "<required/>" : "") + "</starttls></stream:features>");
        FMark = Received().size();
        // An optional offer may be passed over for dialback at once.
        if (ReadUntil(conn, "<starttls", false, "</db:result>")) {
          Send(conn, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
          FContext = test::TlsServerContext(FScript.Certificate);
          // A handshake the other side breaks off, as over a wrong name, ends the script here with
          // FHandshaken still false.
          if (!FContext || conn.AcceptSSL(FContext, nullptr) <= 0) return;
          FHandshaken = true;
          // Inside TLS the stream starts over with a new header. The mark moves past the first
          // one, which would otherwise be matched again.
          FMark = Received().size();
          if (!ReadUntil(conn, "version='1.0'>")) return;
          Send(conn, Header());
        }
      }
    }
    if (FScript.Dialback) {
      // If the TLS offer was passed over, the key already lies after FMark and is found without
      // another read.
      if (!ReadUntil(conn, "</db:result>")) return;
      Send(conn, "<db:result from='localhost' to='example.org' type='" + FScript.Answer + "'/>");
    }
    FMark = Received().size();
    // Nothing matches here, so the peer goes on reading until the stream ends or the test does,
    // now keeping the reads apart as well.
    ReadUntil(conn, "\x01never", true);
  }

  TPeerScript FScript;
  TCustomWinSocket FListener;
  SSL_CTX* FContext = nullptr;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FHandshaken{false};
  std::mutex FLock;
  std::string FReceived;
  std::vector<std::string> FChunks;
  // Used by the peer's thread alone, so it needs no lock.
  size_t FMark = 0;
};

// Tests move this clock by hand, so waits of a minute take little real time. Atomic because the
// stream threads read it meanwhile; it is not set back between tests, which therefore add to it
// and do not assume a value.
std::atomic<uint32_t> gSteppedClock{1000};
uint32_t SteppedClock() { return gSteppedClock.load(); }

constexpr char kStanza[] = "<message from='alice@example.org' to='bob@localhost'><body>hi</body></message>";
constexpr char kSecond[] = "<message from='alice@example.org' to='bob@localhost'><body>again</body></message>";

class IMServerStreams : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(FHost.Start({.DialbackSeed = 42})) << FHost.Error();
    FPreviousClock = SetStreamClock(SteppedClock);
  }
  void TearDown() override {
    // The stream threads read the stepped clock, so they are stopped before the former clock is
    // put back and the host goes.
    StopServerNodes();
    SetStreamClock(FPreviousClock);
    FHost.Stop();
    IMFiles::TearDown();
  }
  // "localhost" is reached at the peer's port; TLS checked against the test CA.
  void RouteTo(uint16_t Port, const std::string& Options = std::string()) {
    test::Put(ConfigFolder + "imhosts.dat", "localhost=127.0.0.1:" + std::to_string(Port) + Options + "\r\n");
    MailServer().Set(TMailServer::IMServerCAFile, test::TTestCertificates::Get().CA);
    PublishIMSettings(MailServer());
  }

  test::TIMTestHost FHost;
  TStreamClock FPreviousClock = nullptr;
};

TEST_F(IMServerStreams, HeaderDialbackThenBothQueuedStanzasInOneWrite) {
  TScriptedPeer peer({});
  RouteTo(peer.Port);
  {
    // Both stanzas wait in the queue before the thread may take it. The
    // recipient check looks the domain up under the registry lock here, so
    // the domain index lock goes first, in the order a domain reload takes.
    TThreadLockGuard domains(kDomainIndexThreadLock, "IMServerStreamsTest_1");
    TThreadLockGuard guard(kIMRegistryLock, "IMServerStreamsTest_1");
    ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost/home", "alice@example.org", nullptr));
    ASSERT_TRUE(SendToRemoteServer(kSecond, "Bob@localhost", "alice@example.org", nullptr));
  }
  ASSERT_TRUE(peer.WaitFor("again</body></message>")) << peer.Received();
  const std::string received = peer.Received();
  EXPECT_NE(received.find("<stream:stream xmlns='jabber:server' from='alice@example.org' to='localhost' "
                          "xmlns:stream='http://etherx.jabber.org/streams' xmlns:db='jabber:server:dialback' "
                          "version='1.0'>"),
            std::string::npos)
      << received;
  // Worked out from the id in the peer's header, which shows that the stream used the id it was
  // sent.
  const std::string key = DialbackKey("localhost", "alice@example.org", "peer-id-1");
  EXPECT_NE(received.find("<db:result from='alice@example.org' to='localhost' id='peer-id-1'>" + key +
                          "</db:result>"),
            std::string::npos)
      << received;
  const std::vector<std::string> chunks = peer.Chunks();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front(), std::string(kStanza) + kSecond);
  // One queue and one thread for the pair, whatever the letter case.
  TThreadLockGuard guard(kIMRegistryLock, "IMServerStreamsTest_2");
  EXPECT_EQ(ServerNodes()->size(), 1u);
  // The result is an index, so 0 is a hit on the first entry, found in spite of the capitals and
  // the resource.
  EXPECT_EQ(FindServerNode("LOCALHOST", "alice@example.org/res", false, ""), 0);
}

TEST_F(IMServerStreams, KeepAliveAfterFiftySecondsOfSilence) {
  TScriptedPeer peer({});
  RouteTo(peer.Port);
  ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr));
  ASSERT_TRUE(peer.WaitFor("</message>"));
  // Moved after the stanza has arrived, so the silence counts from that write. 49999 ms is one
  // short of the limit.
  gSteppedClock += kStreamKeepAliveWait - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(peer.Chunks().size(), 1u) << "no space before 50000 ms";
  gSteppedClock += 1;
  ASSERT_TRUE(peer.WaitFor("</message> "));
  const std::vector<std::string> chunks = peer.Chunks();
  EXPECT_EQ(chunks.back(), " ");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The clock stands still, so a second space would mean that the wait was not started over after
  // the first.
  EXPECT_EQ(peer.Received().substr(peer.Received().find("</message>")), "</message> ") << "a single space";
}

TEST_F(IMServerStreams, AnIdleStreamEndsAndItsEntryGoes) {
  MailServer().Set(TMailServer::IMServerIdleMinutes, 1);
  PublishIMSettings(MailServer());
  TScriptedPeer peer({});
  RouteTo(peer.Port);
  ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr));
  ASSERT_TRUE(peer.WaitFor("</message>"));
  // The stream's thread takes its entry out by itself, so the list is read under the registry
  // lock.
  auto entries = [] {
    TThreadLockGuard guard(kIMRegistryLock, "IMServerStreamsTest_5");
    return ServerNodes()->size();
  };
  // One minute is 60000 ms, so 59000 must not end the stream. It is past the keep-alive wait of
  // 50000, and a space sent on that account must not start the idle count over, or the step of
  // 1000 below would not suffice.
  gSteppedClock += 59000;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(entries(), 1u);
  gSteppedClock += 1000;
  for (int i = 0; i < 100 && entries() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(entries(), 0u);
  // The next stanza for the pair starts a new entry and thread.
  TScriptedPeer second({});
  // A fresh peer is needed because a scripted one accepts a single connection.
  RouteTo(second.Port);
  ASSERT_TRUE(SendToRemoteServer(kSecond, "bob@localhost", "alice@example.org", nullptr));
  EXPECT_TRUE(second.WaitFor("again</body>"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(IMServerStreams, WhatThePeerHeaderAndAnswerAllow) {
  struct TCase {
    const char* Name;
    TPeerScript Script;
    bool Delivered;
  };
  const TCase cases[] = {
      {"no version: no features, dialback at once", {.Version1 = false}, true},
      {"no dialback namespace: no key, nothing sent", {.Dialback = false}, false},
      {"dialback refused", {.Answer = "invalid"}, false},
  };
  for (const TCase& c : cases) {
    TScriptedPeer peer(c.Script);
    RouteTo(peer.Port);
    // Drops the entry left from the case before; otherwise the stanza could join a stream that
    // belongs to an earlier peer.
    StopServerNodes();
    ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr)) << c.Name;
    if (c.Delivered) {
      EXPECT_TRUE(peer.WaitFor("</message>")) << c.Name << ": " << peer.Received();
    } else {
      // To show that nothing follows, the test first makes sure that our header arrived, then
      // allows time for a stanza to slip through.
      ASSERT_TRUE(peer.WaitFor("version='1.0'>")) << c.Name;
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(peer.Received().find("<message"), std::string::npos) << c.Name;
    }
    // A refused key was still sent, so this follows the namespace in the peer's header and not the
    // delivery.
    EXPECT_EQ(peer.Received().find("<db:result") != std::string::npos, c.Script.Dialback) << c.Name;
    EXPECT_EQ(peer.Received().find("<stream:features"), std::string::npos);
  }
}

// Markup that no stream may carry ends the stream with "restricted-xml": a
// commented-out STARTTLS offer is no offer, and nothing else is sent.
TEST_F(IMServerStreams, RestrictedMarkupEndsTheStream) {
  const std::string offer = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
  const std::string dialback = "<dialback xmlns='urn:xmpp:features:dialback'/>";
  // Each variant also carries a usable dialback offer, so a stream that overlooked the markup
  // would go on to send its key.
  for (const std::string& features :
       {"<stream:features><!--" + offer + "-->" + dialback + "</stream:features>",
        "<stream:features><?tls offer?>" + dialback + "</stream:features>",
        "<!DOCTYPE features><stream:features>" + dialback + "</stream:features>"}) {
    TScriptedPeer peer({.Features = features});
    RouteTo(peer.Port);
    StopServerNodes();
    ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr)) << features;
    ASSERT_TRUE(peer.WaitFor("<restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"))
        << features << ": " << peer.Received();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string received = peer.Received();
    for (const char* never : {"<starttls", "<db:result", "<message"})
      EXPECT_EQ(received.find(never), std::string::npos) << features << ": " << received;
  }
}

TEST_F(IMServerStreams, StartTLSRequiredOrAskedForAndTheCertificateChecked) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  struct TCase {
    const char* Name;
    TPeerScript Script;
    bool ServerTLS;
    bool Handshake;
    bool Delivered;
  };
  // The first row needs TLS though our setting is off; the two optional rows differ in that
  // setting alone; the last has the peer insist while its certificate names another host.
  const TCase cases[] = {
      {"required", {.StartTLS = "required", .Certificate = certs.Good}, false, true, true},
      {"optional, not asked for", {.StartTLS = "optional", .Certificate = certs.Good}, false, false, true},
      {"optional, asked for", {.StartTLS = "optional", .Certificate = certs.Good}, true, true, true},
      {"another name", {.StartTLS = "required", .Certificate = certs.WrongHost}, false, false, false},
  };
  for (const TCase& c : cases) {
    TScriptedPeer peer(c.Script);
    RouteTo(peer.Port);
    MailServer().Set(TMailServer::IMServerTLS, c.ServerTLS);
    PublishIMSettings(MailServer());
    StopServerNodes();
    ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr)) << c.Name;
    if (c.Delivered) {
      EXPECT_TRUE(peer.WaitFor("</message>")) << c.Name;
    } else {
      // The request for TLS goes out before the certificate is seen, so it marks that the attempt
      // got that far.
      ASSERT_TRUE(peer.WaitFor("<starttls")) << c.Name;
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    EXPECT_EQ(peer.Handshaken(), c.Handshake) << c.Name;
    // A refused certificate ends the attempt: no key, no stanza, no retry.
    const std::string received = peer.Received();
    EXPECT_EQ(received.find("<db:result") != std::string::npos, c.Delivered) << c.Name;
    EXPECT_EQ(received.find("<message") != std::string::npos, c.Delivered) << c.Name << ": " << received;
    // First and last position are equal when the text occurs once or not at all, so a second
    // attempt would show.
    EXPECT_EQ(received.find("<starttls"), received.rfind("<starttls")) << c.Name;
  }
}

TEST_F(IMServerStreams, TLSFromTheStartOnTheGivenPort) {
  const test::TTestCertificates& certs = test::TTestCertificates::Get();
  GS_REQUIRE_CERTIFICATES(certs);
  // A peer that expects TLS at once: our handshake must come before any XML.
  TCustomWinSocket listener;
  // TScriptedPeer would wait for a header in clear, so a plain listener takes its place.
  listener.Listen("", "127.0.0.1", 0, 4);
  RouteTo(uint16_t(listener.GetLocalPort()), ";ssl");
  SSL_CTX* context = test::TlsServerContext(certs.Good);
  ASSERT_NE(context, nullptr);
  std::string received;
  // The thread works on the locals by reference: context may be freed and received read after the
  // join below, not before.
  std::thread peer([&] {
    if (listener.SockWait(int32_t(kWaitMs)) <= 0) return;
    TCustomWinSocket conn(listener.Accept(listener.SocketHandle(), nullptr));
    if (conn.AcceptSSL(context, nullptr) <= 0) return;
    char buf[4096];
    const int32_t got = conn.ReadDataWithin(buf, sizeof buf, int32_t(kWaitMs));
    if (got > 0) received.assign(buf, size_t(got));
  });
  ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@localhost", "alice@example.org", nullptr));
  peer.join();
  OpenSSLApi.SSL_CTX_free(context);
  EXPECT_EQ(received.rfind("<stream:stream xmlns='jabber:server'", 0), 0u) << received;
}

TEST_F(IMServerStreams, RefusedOnBothPortsDropsTheQueue) {
  // Nothing listens on the default ports 5269 and 5222 here.
  test::Put(ConfigFolder + "imhosts.dat", "nowhere.test=127.0.0.1\r\n");
  ASSERT_TRUE(SendToRemoteServer(kStanza, "bob@nowhere.test", "alice@example.org", nullptr));
  // The thread tried both ports and dropped the data; the entry stays,
  // empty, for the next stanza.
  for (int i = 0; i < 200; ++i) {
    {
      TThreadLockGuard guard(kIMRegistryLock, "IMServerStreamsTest_3");
      if (ServerNodes()->size() == 1 && (*ServerNodes())[0].Buffer.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An empty queue may be seen while the thread is still busy, so the entry is checked again after
  // a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TThreadLockGuard guard(kIMRegistryLock, "IMServerStreamsTest_4");
  ASSERT_EQ(ServerNodes()->size(), 1u);
  EXPECT_TRUE((*ServerNodes())[0].Buffer.empty());
  EXPECT_EQ((*ServerNodes())[0].ToNode, "nowhere.test");
}

TEST_F(IMServerStreams, QueueingRules) {
  EXPECT_FALSE(SendToRemoteServer(kStanza, "", "alice@example.org", nullptr));
  EXPECT_FALSE(SendToRemoteServer(kStanza, "/res", "alice@example.org", nullptr));
  // Allowed servers: local domains, "imhosts.dat" lines, or any with the switch.
  test::Put(ConfigFolder + "imhosts.dat", "listed.test=127.0.0.1\r\n");
  EXPECT_TRUE(IsIMServerAllowed("example.org"));
  EXPECT_TRUE(IsIMServerAllowed("bob@listed.test"));
  EXPECT_FALSE(IsIMServerAllowed("bob@other.test"));
  // The third argument is the switch for any server: other.test, refused just above, is now
  // allowed.
  SetIM(false, false, true);
  EXPECT_TRUE(IsIMServerAllowed("bob@other.test"));
}

// ---- targets ------------------------------------------------------------------------------

class IMStreamTargets : public IMFiles {
protected:
  void SetUp() override {
    IMFiles::SetUp();
    if (HasFatalFailure()) return;
    // The "local" line has dnsmasq answer for .test from its own records, so none.test gets a
    // plain no. The SRV record with priority 20 is listed ahead of the one with 10, so the
    // expected order cannot come from the order of the lines.
    GS_REQUIRE_SERVER(FServer, test::DnsmasqConfig("local=/test/\n"
                                                    "srv-host=_xmpp-server._tcp.srv.test,second.srv.test,5270,20,1\n"
                                                    "srv-host=_xmpp-server._tcp.srv.test,first.srv.test,5280,10,1\n"));
    FResolver.emplace(FServer.Port());
  }
  void TearDown() override {
    // The resolver points at the server, so it goes first.
    FResolver.reset();
    IMFiles::TearDown();
  }
  test::TTestServer FServer;
  std::optional<test::TResolverAt> FResolver;
};

TEST_F(IMStreamTargets, HostsFileThenSRVByPriorityThenTheDomain) {
  // The second line gives no address, just the option: the domain keeps its own name and TLS
  // starts at once.
  test::Put(ConfigFolder + "imhosts.dat", "srv.test=10.0.0.5:5300\r\nsecure.test=;ssl\r\n");
  struct TCase {
    const char* Domain;
    const char* Target;
    bool SSL;
  };
  const TCase cases[] = {
      {"srv.test", "10.0.0.5:5300", false},  // the hosts file suppresses SRV
      {"secure.test", "secure.test", true},
      {"none.test", "none.test", false},
  };
  for (const TCase& c : cases) {
    std::string target;
    bool ssl = false;
    ResolveStreamTarget(c.Domain, target, ssl);
    EXPECT_EQ(target, c.Target) << c.Domain;
    EXPECT_EQ(ssl, c.SSL) << c.Domain;
  }
  test::Put(ConfigFolder + "imhosts.dat", "");
  std::string target;
  // Starts as true, so the check below shows that the call sets it.
  bool ssl = true;
  ResolveStreamTarget("srv.test", target, ssl);
  EXPECT_EQ(target, "first.srv.test:5280");
  EXPECT_FALSE(ssl);
}

}  // namespace
}  // namespace gs
