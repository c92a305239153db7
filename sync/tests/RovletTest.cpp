// The remote address lookup client: its tokens and reply readers, then
// address and GAL queries against scripted peers of the protocol on
// loopback (testsupport/LookupServers), and the distributed-domain checks
// over served domains of the test's own.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/StopWatch.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitVerify.h"
#include "sync/RovletUnit.h"
#include "sync/SyncSettings.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/LookupServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// One secret serves the whole suite: the peers are started with it, Domain() stores it as the
// domain's password, and Query() sends it by default. The expected tokens in DigestAndSlotTokens
// were worked out from it, so a change here needs new tokens there.
constexpr char kSecret[] = "s3cret";
constexpr char kDomain[] = "dist.example.com";

TEST(RovletTokensTest, DigestAndSlotTokens) {
  // This digest takes no time argument, so one address and secret give one value for good. The
  // slot token below changes every 300 seconds.
  EXPECT_EQ(RovletDToken("bob@dist.example.com", kSecret), "IvoV5n0b4jlnWPvZgoWm2u==");
  // The slot is the time divided by 300, fraction dropped: 1700000099 / 300 gives 5666666 and
  // 1700000100 / 300 gives 5666667. For the last row the slot is 5886031, whose square is
  // 34645360932961. Its low 32 bits are 2154723425, which is above 2^31 and so reads as
  // -2140243871. An unsigned or 64-bit reading of the square would give another token there.
  struct TCase {
    int64_t Time;
    const char* Token;
  } const kCases[] = {
      // Slot 5666666 from its first second to its last, then the next slot.
      {1700000000 - 1700000000 % 300, "3bf460d7b26825fdba8a76f6009ab72afed1ac79"},
      {1700000099, "3bf460d7b26825fdba8a76f6009ab72afed1ac79"},
      {1700000100, "c29518d28270606f264e39be6a15a5f11b76c235"},
      // The square's low 32 bits read as a negative number (-2140243871).
      {1765809300, "e84c183b3db826ca8fc43c66d2a1cbf2ae97ea33"},
  };
  for (const TCase& c : kCases) EXPECT_EQ(RovletDextToken("bob@dist.example.com", kSecret, c.Time), c.Token) << c.Time;

  // The angle brackets must be gone before the digests are taken, because the tokens expected here
  // are the ones the bare address gave above. An address request carries both tokens, a GAL
  // request just the slot token.
  EXPECT_EQ(RovletAddressRequest("<bob@dist.example.com>", kSecret, 1700000100),
            "bob@dist.example.com d=IvoV5n0b4jlnWPvZgoWm2u== dext=c29518d28270606f264e39be6a15a5f11b76c235");
  const std::string gal = RovletGALRequest("bob@dist.example.com", kSecret, 1700000100);
  EXPECT_EQ(gal, "bob@dist.example.com dext=c29518d28270606f264e39be6a15a5f11b76c235 getgal=1 getadvancedgal=1");
  EXPECT_EQ(MaskRovletTokens(gal), "bob@dist.example.com dext=*** getgal=1 getadvancedgal=1");
  EXPECT_EQ(MaskRovletTokens(RovletAddressRequest("bob@x", kSecret, 0)), "bob@x d=*** dext=***");
}

TEST(RovletTokensTest, ShortenForLog) {
  EXPECT_EQ(ShortenForLog("bob@x 3"), "bob@x 3");
  // The explicit length 14 covers 10 octets that are kept and 4 that are cut, from \x01 on. The
  // cut falls at the first control character and drops the printable "zz" behind it too, while
  // \x9c, being above the control range, stays.
  EXPECT_EQ(ShortenForLog(std::string("bob@x 5 x\x9c\x01\x02zz", 14)), "bob@x 5 x\x9c (+ 4 octets)");
  EXPECT_EQ(ShortenForLog("\n"), " (+ 1 octets)");
}

// Answers of address queries, well formed or not.
TEST(RovletReplyTest, AddressAnswers) {
  // ForAddress tells whether the text before the first space is exactly the address asked about;
  // Code is the number after it. A matching name with an unusable code still counts as an answer
  // for the address, with code 0: a missing number, trailing letters, a second space or a value
  // too large for the type. The row with an embedded NUL needs its length of 8, as the string
  // would otherwise end at the NUL and match.
  struct TCase {
    std::string Datagram;
    bool ForAddress;
    int32_t Code;
  } const kCases[] = {
      {"bob@x 5", true, 5},
      {"bob@x 3 more fields", true, 3},
      {"Bob@x 5", false, 0},  // letter case counts
      {"bob@xy 5", false, 0},
      {"bob@x", true, 0},
      {"bob@x five", true, 0},
      {"bob@x 5x", true, 0},
      {"bob@x  5", true, 0},
      {"", false, 0},
      {" 5", false, 0},
      {std::string("bob@x\0 5", 8), false, 0},
      {"bob@x 99999999999999999999", true, 0},
  };
  for (const TCase& c : kCases) {
    // Starting from -1 shows that the reader sets the code to 0 even when it returns false, so a
    // caller can't carry over the code of an earlier datagram.
    int32_t code = -1;
    EXPECT_EQ(ReadRovletAnswer(c.Datagram, "bob@x", code), c.ForAddress) << c.Datagram;
    EXPECT_EQ(code, c.Code) << c.Datagram;
  }
}

TEST(RovletReplyTest, GALReplies) {
  const std::string gal = "BEGIN:VCARD\r\nFN:Team\r\nEND:VCARD\r\n";
  const std::string packed = ZCompressString(gal);
  // Packed, this is far smaller than the 1000 octets allowed below, but it unpacks to 5000. The
  // row that uses it shows that the limit holds for the unpacked text.
  const std::string large = ZCompressString(std::string(5000, 'x'));
  // Code 5 means found and 3 unknown; another code, no code or another address is a failure. Once
  // the code is 5, a stream that can't be unpacked is still Found, with empty text, and just the
  // limit turns it into a failure.
  struct TCase {
    const char* Name;
    std::string Reply;
    TRovletGALReply Outcome;
    std::string Text;
  } const kCases[] = {
      {"found", "t@x 5 " + packed, TRovletGALReply::Found, gal},
      {"found, nothing packed", "t@x 5", TRovletGALReply::Found, ""},
      {"broken stream", "t@x 5 \x01\x02\x03", TRovletGALReply::Found, ""},
      {"cut stream", "t@x 5 " + packed.substr(0, packed.size() / 2), TRovletGALReply::Found, ""},
      {"beyond the limit", "t@x 5 " + large, TRovletGALReply::Failure, ""},
      {"unknown", "t@x 3", TRovletGALReply::Unknown, ""},
      {"unknown with data", "t@x 3 " + packed, TRovletGALReply::Unknown, ""},
      {"other code", "t@x 2", TRovletGALReply::Failure, ""},
      {"no code", "t@x", TRovletGALReply::Failure, ""},
      {"another address", "u@x 5 " + packed, TRovletGALReply::Failure, ""},
      {"empty", "", TRovletGALReply::Failure, ""},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The old text must be replaced whatever the outcome, so a failed reply never leaves the GAL
    // of an earlier one behind.
    std::string text = "old";
    EXPECT_EQ(ReadRovletGALReply(c.Reply, "t@x", 1000, text), c.Outcome);
    EXPECT_EQ(text, c.Text);
  }
}

// Two peers of dist.example.com (A and B), a third with a certificate for
// another name, and a port where nothing listens; the domain served here
// with its accounts; the lookup log at level 4 in the test's folder.
class RovletPeersTest : public ::testing::Test {
protected:
  // The peers live from SetUpTestSuite to TearDownTestSuite, and SetUp doesn't clear their
  // recorded requests. Counts therefore carry over from test to test: compare before and after, or
  // use an address no earlier test has asked for.
  static std::unique_ptr<test::TTestServer>& Peer(int i) {
    static std::unique_ptr<test::TTestServer> peers[3];
    return peers[i];
  }
  // Carries a failure from the suite's set-up to each test's SetUp, which fails under CI and skips
  // elsewhere. While it is empty, all three peers are running.
  static std::string& StartError() {
    static std::string error;
    return error;
  }

  static void SetUpTestSuite() {
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    if (!certs.Ok()) {
      StartError() = certs.Error;
      return;
    }
    // Rules are kept by kind of query and then by address, so an address can be known to one kind
    // and not to the other: "team" has a GAL but no "udp" entry. An address without an entry is
    // answered as unknown, code 3; the tests rely on this for B with "none" and for both peers
    // with "gone". The raw string is broken off once to put in 300000 octets, which is above the
    // GAL limit of 100000 set in SetUp.
    const std::string rulesA = R"({"udp": {
        "here@dist.example.com": {"code": 5, "extra": " more"},
        "late@dist.example.com": {"code": 5, "delay": 1.0},
        "none@dist.example.com": {"code": 3},
        "half@dist.example.com": {"code": 3},
        "spoof@dist.example.com": {"code": 5, "spoof": true},
        "misnamed@dist.example.com": {"code": 5, "name": "other@dist.example.com"},
        "empty@dist.example.com": {"empty": true}},
      "gal": {
        "team@dist.example.com": {"code": 5, "text": "BEGIN:VCARD\r\nFN:Team\r\nEND:VCARD\r\n"},
        "crew@dist.example.com": {"code": 5, "text": "BEGIN:VCARD\r\nFN:Crew\r\nEND:VCARD\r\n"},
        "broken@dist.example.com": {"code": 5, "hex": "0102030405"},
        "misnamed@dist.example.com": {"code": 5, "name": "other@dist.example.com", "text": "x"},
        "huge@dist.example.com": {"code": 5, "text": ")" + std::string(300000, 'x') + R"("},
        "hangup@dist.example.com": {"close": true}}})";
    // B answers "late" at once while A holds its answer back, so B must win. The empty rule for
    // "half" makes B stay silent, which differs from having no entry at all.
    const std::string rulesB = R"({"udp": {
        "late@dist.example.com": {"code": 5},
        "half@dist.example.com": {}},
      "gal": {"later@dist.example.com": {"code": 5, "text": "B"}}})";
    const std::string rulesC = R"({"gal": {"team@dist.example.com": {"code": 5, "text": "C"}}})";
    const std::string* rules[] = {&rulesA, &rulesB, &rulesC};
    for (int i = 0; i < 3; ++i) {
      Peer(i) = std::make_unique<test::TTestServer>();
      // After a failed start the later peers stay null. That does no harm, because SetUp stops on
      // StartError before it asks a peer for its port.
      if (!Peer(i)->Start(test::LookupPeerConfig(kSecret, *rules[i], i == 2 ? certs.WrongHost : certs.Good))) {
        StartError() = Peer(i)->Error();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 3; ++i) Peer(i).reset();
  }

  void SetUp() override {
    // Must come before the first use of Peer(), whose entries may be null when the suite's set-up
    // gave up.
    if (!StartError().empty()) {
      if (test::UnderCI()) FAIL() << StartError();
      GTEST_SKIP() << StartError();
    }
    A = "127.0.0.1:" + std::to_string(Peer(0)->Port());
    B = "127.0.0.1:" + std::to_string(Peer(1)->Port());
    C = "localhost:" + std::to_string(Peer(2)->Port());
    Silent = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
    // The settings and the config path are saved before the first change, as TearDown puts back
    // exactly these copies.
    FSavedRecord = MailServer();
    FSavedConfig = ConfigPath();
    SetConfigPath(FConfig.Path() + "/");
    MailServer().Set(TMailServer::MailPath, FMail.Path() + "/");
    MailServer().Set(TMailServer::AccountStorage, 0);
    MailServer().Set(TMailServer::LogPath, FMail.Path() + "/logs/");
    MailServer().Set(TMailServer::RovletLogMode, 4);
    // In seconds. AddressQueries tells an early end from a full wait by comparing with 1900 ms, so
    // its bounds have to move along with this value.
    MailServer().Set(TMailServer::RovletReplyWait, 2);
    MailServer().Set(TMailServer::RovletCAFile, test::TTestCertificates::Get().CA);
    MailServer().Set(TMailServer::RovletGALLimit, 100000);
    // The changed record takes effect for the code under test through these two calls, so they
    // follow the last Set and come before the domains and accounts are written.
    PublishMailServerSettings();
    PublishSyncSettings(MailServer());
    ClearDomainList();
    // The order fixes the indexes used below: 0 is the plain local domain, 1 is dist.example.com
    // and 2 is rcpt.example.com.
    for (const char* name : {"local.example.com", kDomain, "rcpt.example.com"}) ASSERT_TRUE(AddDomain(name, 1));
    ASSERT_TRUE(SaveDomainConfig(TDomainConfig(), 0, false, ""));
    Domain(1, dvtRovlet, A + ";" + B);
    Domain(2, dvtRCPT, Silent);
    Account(kDomain, "alice", aaUser, "");
    // staff holds alice and two remote groups; mixed one that fails first.
    Account(kDomain, "staff", aaGroup, "staff.txt");
    // An entry in brackets is a remote group, a plain one an ordinary member. Team stands before
    // crew here on purpose: RemoteGroupsOfAGroup expects crew first, which shows that the entries
    // are sorted.
    test::Put(FConfig.Path() + "/staff.txt",
              "alice@dist.example.com\r\n[team@dist.example.com]\r\n[crew@dist.example.com]\r\n");
    Account(kDomain, "mixed", aaGroup, "mixed.txt");
    test::Put(FConfig.Path() + "/mixed.txt", "[team@dist.example.com]\r\n[gone@dist.example.com]\r\n");
    // Answers cached by an earlier test would otherwise be given without a request to the peers.
    FreeDistributedAccountCache();
  }
  void TearDown() override {
    FreeDistributedAccountCache();
    // Flushed while the log path still points into the test's folder, that is, before the saved
    // record returns and the folder is deleted with its member.
    FlushLogBuffers();
    ClearDomainList();
    MailServer() = FSavedRecord;
    PublishMailServerSettings();
    PublishSyncSettings(MailServer());
    SetConfigPath(FSavedConfig);
  }

  // Makes the domain at this index distributed, with the hosts as a list separated by semicolons.
  // A failed assertion leaves just this helper, not SetUp, which then goes on to its next line.
  void Domain(int32_t index, TDomainVerifyType verify, const std::string& hosts) {
    TDomainConfig config;
    config.Set(TDomainConfig::DomainType, dtDistributed);
    config.Set(TDomainConfig::VerifyType, verify);
    config.Set(TDomainConfig::RovletPassword, kSecret);
    SetDomainConfigDomainTo(config, hosts);
    ASSERT_TRUE(SaveDomainConfig(config, index, false, ""));
  }
  // The list file is given by name alone; SetUp writes it into the config folder. Without a file
  // the field is left unset, as for a plain user.
  void Account(const std::string& domain, const std::string& alias, TAliasAttribute kind, const std::string& file) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, kind);
    account.Set(TUserSetting::Alias, alias);
    if (!file.empty()) account.Set(ListFields::MailingListFile, file);
    ASSERT_GE(WriteAccountRecord(domain, account, -1), 0);
  }

  // The lookup log's lines so far.
  std::vector<std::string> LogLines() {
    // Lines may still be in the buffer, so they are written out before the file is read. The floor
    // drops the time of day, leaving the date that the daily file name is built from.
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltRovlet, stem, 1, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& text) {
    const std::vector<std::string> lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  // How many requests of the kind the peer read for the address (waiting
  // for atLeast of them).
  static size_t Asked(int peer, const std::string& kind, const std::string& address, size_t atLeast = 0) {
    // The space after the address ends the match there, so a longer address that starts the same
    // isn't counted.
    return test::LookupPeerRequestCount(*Peer(peer), kind + " " + address + " ", atLeast);
  }

  struct TQuery {
    std::string Result;
    bool All = false;
    int32_t Code = -1;
    uint32_t Ms = 0;
  };
  // All and Code start at values that a completed query should replace. The unsigned difference of
  // the ticks stays right even if the counter wraps during the query.
  static TQuery Query(const std::string& hosts, const std::string& address, const std::string& secret = kSecret) {
    TQuery q;
    const uint32_t start = TickCount();
    q.Result = TRovletClient::QueryMultiple(hosts, address, secret, q.All, q.Code);
    q.Ms = TickCount() - start;
    return q;
  }

  std::string A, B, C, Silent;

private:
  test::TempDir FConfig, FMail;
  TMailServer FSavedRecord;
  std::string FSavedConfig;
};

// A query ends early in two ways: a host answers 5, or every host has answered. With "half", A
// answers 3 and B nothing, so the code is 3 but All stays false, and the full wait passes because
// B might still have the address. An ignored datagram leaves its host unanswered in the same way.
// The result is the host's entry as listed, less any credentials.
TEST_F(RovletPeersTest, AddressQueries) {
  const std::string withCredentials = "user:pw@" + A;
  const std::string v6 = "[::1]:" + std::to_string(Peer(0)->Port());
  const std::string v6B = "[::1]:" + std::to_string(Peer(1)->Port());
  struct TCase {
    const char* Name;
    std::string Hosts, Address, Result;
    bool All;
    int32_t Code;
    bool WaitsOut;  // ends at the reply wait (2 s), not before
  } const kCases[] = {
      {"the host that has it", B + ";" + A, "here@dist.example.com", A, false, 5, false},
      {"the second host's answer wins over the first's late one", A + ";" + B, "late@dist.example.com", B, false, 5,
       false},
      {"every host unknown", A + ";" + B, "none@dist.example.com", "", true, 3, false},
      {"one host silent", A + ";" + B, "half@dist.example.com", "", false, 3, true},
      {"an answer from another port is ignored", A, "spoof@dist.example.com", "", false, 0, true},
      {"an answer for another address is ignored", A, "misnamed@dist.example.com", "", false, 0, true},
      {"nor does it count as the host's answer", A + ";" + B, "misnamed@dist.example.com", "", false, 3, true},
      {"an empty datagram", A, "empty@dist.example.com", "", false, 0, true},
      {"credentials and a port in the entry", withCredentials, "<here@dist.example.com>", A, false, 5, false},
      {"IPv6 in brackets", v6, "here@dist.example.com", v6, false, 5, false},
      {"IPv4 and IPv6 hosts waited for together", A + ";" + v6B, "late@dist.example.com", v6B, false, 5, false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TQuery q = Query(c.Hosts, c.Address);
    EXPECT_EQ(q.Result, c.Result);
    EXPECT_EQ(q.All, c.All);
    EXPECT_EQ(q.Code, c.Code);
    if (c.WaitsOut) {
      EXPECT_GE(q.Ms, 1900u);
    } else {
      EXPECT_LT(q.Ms, 1900u);
    }
  }
  // Every datagram went twice to each host asked.
  EXPECT_EQ(Asked(0, "udp", "none@dist.example.com", 2), 2u);
  // The last argument waits for the second copy, which may reach the peer after the query has
  // already returned.
  EXPECT_EQ(Asked(1, "udp", "none@dist.example.com", 2), 2u);
  EXPECT_TRUE(Logged("Client Session none@dist.example.com ->(3)"));
  EXPECT_TRUE(Logged("Client Session empty@dist.example.com ->(responseerror)"));
  EXPECT_TRUE(Logged("RemoteCheck here@dist.example.com ->(" + A + "), "));
  // The silent host listed after the stars of the elapsed seconds; no
  // secret or token in the log.
  EXPECT_TRUE(Logged("** RemoteCheck half@dist.example.com ->(), "));
  EXPECT_TRUE(Logged(" ms (Timeouted: " + B + "(127.0.0.1),)"));
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(kSecret), line.npos) << line;
    EXPECT_EQ(line.find(RovletDToken("here@dist.example.com", kSecret)), line.npos) << line;
  }
}

TEST_F(RovletPeersTest, BadCredentialsAreReportedOncePerProcess) {
  // Both hosts answer, so the query ends with their answers; the longer wait
  // only keeps a slow machine from turning an answer into a timeout.
  MailServer().Set(TMailServer::RovletReplyWait, 20);
  PublishSyncSettings(MailServer());
  // The report is made once per process, so the unit is restarted to forget any report an earlier
  // test caused. The capture begins afterwards and sees just what the two queries below log.
  FinalizeRovletUnit();
  InitializeRovletUnit();
  test::TErrorLogCapture errors;
  // Two queries to two hosts bring four refusals with code 2, yet a single line may be logged.
  // Both peers share the address 127.0.0.1.
  for (int i = 0; i < 2; ++i) {
    const TQuery q = Query(A + ";" + B, "none@dist.example.com", "wrong");
    EXPECT_EQ(q.Result, "");
    EXPECT_TRUE(q.All);
    EXPECT_EQ(q.Code, 2);
  }
  ASSERT_EQ(errors.Lines().size(), 1u);
  EXPECT_NE(errors.Lines()[0].find("Rovlet (127.0.0.1): bad or missing credentials"), std::string::npos);
}

TEST_F(RovletPeersTest, GALQueries) {
  const std::string team = "BEGIN:VCARD\r\nFN:Team\r\nEND:VCARD\r\n";
  // Hosts are tried in order until one has the GAL. A permanent error needs every host to say
  // unknown; if even one fails, the result is temporary, since that host may be the one that has
  // the group. This is why "misnamed" is temporary although B doesn't know it.
  struct TCase {
    const char* Name;
    std::string Hosts, Address;
    TRovletResultType Result;
    std::string Text;
  } const kCases[] = {
      {"the first host has it", A + ";" + B, "team@dist.example.com", mNoError, team},
      {"the second host has it", A + ";" + B, "later@dist.example.com", mNoError, "B"},
      {"every host unknown", A + ";" + B, "gone@dist.example.com", mPermError, ""},
      {"one unknown, one unreachable", Silent + ";" + A, "gone@dist.example.com", mTempError, ""},
      {"a broken stream is an empty GAL", A, "broken@dist.example.com", mNoError, ""},
      {"an answer for another address", A + ";" + B, "misnamed@dist.example.com", mTempError, ""},
      {"a GAL beyond the limit", A, "huge@dist.example.com", mTempError, ""},
      {"the stream closed unanswered", A, "hangup@dist.example.com", mTempError, ""},
      {"a certificate for another name", C, "team@dist.example.com", mTempError, ""},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::string text = "old";
    EXPECT_EQ(TRovletClient::QueryGALMembers(c.Hosts, c.Address, kSecret, text), c.Result);
    EXPECT_EQ(text, c.Text);
  }
  // The framed request as the peer read it, its token valid now.
  EXPECT_EQ(Asked(0, "gal", "team@dist.example.com"), 1u);
  // Peer C read no request: its certificate was refused first, so the address and token were never
  // sent to it.
  EXPECT_EQ(Asked(2, "gal", "team@dist.example.com"), 0u);
  EXPECT_TRUE(Logged("Client Session RemoteList >> team@dist.example.com dext=*** getgal=1 getadvancedgal=1"));
  EXPECT_TRUE(Logged("Client Session RemoteList  team@dist.example.com-> 0"));
  EXPECT_TRUE(Logged("Client Session RemoteList  team@dist.example.com-> BEGIN:VCARD"));
  EXPECT_TRUE(Logged("Client Session RemoteList (gone@dist.example.com)- Could not connect to " + Silent));
  EXPECT_TRUE(Logged("Client Session RemoteList (team@dist.example.com) - Could not perform SSL negotiation"));
  // The reply up to its first control character.
  EXPECT_TRUE(Logged("Client Session RemoteList << other@dist.example.com 5 x\x9c\xab (+ 6 octets)"));

  // With the check switched off the other name is taken.
  MailServer().Set(TMailServer::RovletNoCertificateCheck, true);
  PublishSyncSettings(MailServer());
  std::string text;
  EXPECT_EQ(TRovletClient::QueryGALMembers(C, "team@dist.example.com", kSecret, text), mNoError);
  EXPECT_EQ(text, "C");
}

TEST_F(RovletPeersTest, DistributedDomainChecks) {
  // Verified is 0 for a domain that isn't distributed, 1 for a local account, 2 when a host has
  // the address (Reply names it), 3 when every host says unknown and 4 when the question stays
  // open. Group is 0 when no GAL query applies, 1 for a local account, 2 when a GAL came and 3
  // when none did. The two are independent: "team" is unknown as an address, 3, but found as a
  // group, 2.
  struct TCase {
    std::string Address;
    bool Local;
    int32_t Verified;
    std::string Reply;
    int32_t Group;
    std::string Text;
  } const kCases[] = {
      {"alice@local.example.com", true, 0, "", 0, ""},  // not distributed
      {"x@elsewhere.example.net", false, 0, "", 0, ""},
      {"alice@dist.example.com", true, 1, "", 1, ""},   // local account
      {"here@dist.example.com", false, 2, A, 3, ""},
      {"none@dist.example.com", false, 3, "", 3, ""},
      {"half@dist.example.com", false, 4, "", 3, ""},
      {"team@dist.example.com", false, 3, "", 2, "BEGIN:VCARD\r\nFN:Team\r\nEND:VCARD\r\n"},
      {"spoof@dist.example.com", false, 4, "", 3, ""},  // A's answer from another port is no answer
      // Distributed, but verified by RCPT: no GAL query; the host is silent.
      {"x@rcpt.example.com", false, 4, "", 0, ""},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Address);
    // Makes the answers of each row come from the peers and not from the cache.
    FreeDistributedAccountCache();
    EXPECT_EQ(IsLocalAddress(c.Address), c.Local);
    std::string reply = "old";
    EXPECT_EQ(VerifyDistributedRecipient(c.Address, reply), c.Verified);
    EXPECT_EQ(reply, c.Reply);
    std::string text = "old";
    EXPECT_EQ(QueryRemoteGroupGAL(c.Address, text), c.Group);
    EXPECT_EQ(text, c.Text);
  }
  // A bare domain is accepted as well. It counts as local when it is served here, even though a
  // remote address in it, such as "here", does not.
  EXPECT_TRUE(IsLocalAddress(kDomain));
  EXPECT_FALSE(IsLocalAddress("elsewhere.example.net"));
  // The SMTP engine reaches the client through its seam.
  bool all = false;
  int32_t code = 0;
  EXPECT_EQ(SMTPSynchronisation().RovletQueryMultiple(A, "here@dist.example.com", kSecret, all, code), A);
}

TEST_F(RovletPeersTest, RemoteGroupsOfAGroup) {
  std::string text;
  EXPECT_TRUE(QueryRemoteGALMembers("staff@dist.example.com", text));
  // The texts of the remote groups are joined in sorted order, and the local member alice adds
  // nothing.
  EXPECT_EQ(text, "BEGIN:VCARD\r\nFN:Crew\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Team\r\nEND:VCARD\r\n");

  // "[gone@...]" sorts first and fails: team is not asked for this group.
  const size_t teamBefore = Asked(0, "gal", "team@dist.example.com");
  const size_t goneBefore = Asked(0, "gal", "gone@dist.example.com");
  EXPECT_FALSE(QueryRemoteGALMembers("mixed@dist.example.com", text));
  // One failed group discards the whole result: text still held the crew and team cards from the
  // staff query and must come back empty, not partly filled.
  EXPECT_EQ(text, "");
  EXPECT_EQ(Asked(0, "gal", "team@dist.example.com"), teamBefore);
  EXPECT_EQ(Asked(0, "gal", "gone@dist.example.com"), goneBefore + 1);

  // Groups of other domains are not looked at.
  EXPECT_TRUE(QueryRemoteGALMembers("staff@local.example.com", text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace gs
