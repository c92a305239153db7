// Message identifiers and the Received trace header: its shapes without a
// socket, with a real loopback client, and with the client's name from a
// reverse lookup answered by dnsmasq.
#include <gtest/gtest.h>

#include <regex>

#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/TestServer.h"

namespace gs {
namespace {

constexpr char kHost[] = "mx.example.org";
constexpr char kBanner[] = "Gatesifter 1.0";
// The date line's tail: an RFC 822 date with the local offset.
constexpr char kDate[] = R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})";

// The settings, host name and banner are shared by the whole process, so they are saved before
// each test and put back after it.
class ReceivedTest : public ::testing::Test {
protected:
  void SetUp() override {
    savedSettings = SMTPEngineSettings();
    savedHost = MailServer().Get(TMailServer::ServerName);
    savedBanner = ProductBanner();
    MailServer().Set(TMailServer::ServerName, kHost);
    // Publishing follows the change of the name, here and in TearDown, so that the new value is
    // the one published.
    PublishMailServerSettings();
    SetProductBanner(kBanner);
  }
  void TearDown() override {
    SetSMTPEngineSettings(savedSettings);
    MailServer().Set(TMailServer::ServerName, savedHost);
    PublishMailServerSettings();
    SetProductBanner(savedBanner);
    // Overrides are emptied and not restored. Left in place, they would change the banner and host
    // name in later tests.
    SetGreetingOverrides({});
  }
  void Switches(bool hide, bool reverse, bool returnPath) {
    // Starts from default settings and not from the saved ones, so a switch not named here has its
    // default in every test.
    TSMTPEngineSettings s;
    s.HideClientInReceived = hide;
    s.ReverseLookupInReceived = reverse;
    s.ReturnPathInReceived = returnPath;
    SetSMTPEngineSettings(s);
  }
  // Checks the header against a pattern in which "ID" stands for the id and
  // "DATE" for the date; returns the id.
  static std::string Match(const std::string& header, std::string pattern) {
    // Escaping has to come first: done later, it would also escape the group and the date
    // expression put in below, and they would be matched as literal text.
    pattern = std::regex_replace(pattern, std::regex("([().\\[\\]+])"), "\\$1");
    // Replaces the upper-case letters wherever they stand, so a pattern may hold them just once;
    // the lower-case "id" before them is left alone.
    pattern = std::regex_replace(pattern, std::regex("ID"), "(\\S+)");
    pattern = std::regex_replace(pattern, std::regex("DATE"), kDate);
    std::smatch m;
    // The whole header must match, so a missing or an extra line end fails as well.
    if (!std::regex_match(header, m, std::regex(pattern))) {
      ADD_FAILURE() << "header:\n" << header << "\npattern:\n" << pattern;
      // The failure is recorded but the test goes on, so callers get an empty id.
      return std::string();
    }
    // The id is the only group: parentheses of the pattern are escaped and the date expression has
    // none.
    return m[1];
  }

  TSMTPEngineSettings savedSettings;
  std::string savedHost, savedBanner;
};

TEST_F(ReceivedTest, ShapesWithoutSocket) {
  // The reverse lookup is on but there is no socket to look up, and the greeting passed below is
  // not used either: "from" shows the server's own name.
  Switches(false, true, true);
  struct TCase {
    const char* Name;
    bool WithConnection;
    // Auth wins over ESMTP: with both set the protocol is ASMTP. SSL adds its mark to any of the
    // three names.
    bool Auth, ESMTP, SSL;
    // A single recipient gets a "for" clause, put in angle brackets and without its source route.
    // With none or several the clause is missing and the semicolon follows the id directly.
    std::string Recipient;
    // True leaves out the last CR LF, so the header ends with the date.
    bool NoFinalLineEnd;
    std::string Pattern;
  } cases[] = {
      {"bare", false, false, false, false, "", false,
       "Received: from mx.example.org\r\n        by mx.example.org (Gatesifter 1.0) with SMTP id ID;\r\n"
       "        DATE\r\n"},
      {"one recipient", false, false, false, false, "<bob@example.net>", true,
       "Received: from mx.example.org\r\n        by mx.example.org (Gatesifter 1.0) with SMTP id ID\r\n"
       "        for <bob@example.net>; DATE"},
      {"source route", true, false, true, false, "<@relay.example,@[192.0.2.1]:bob@example.net>", false,
       "Return-Path: <ann@example.org>\r\n"
       "Received: from mx.example.org\r\n        by mx.example.org (Gatesifter 1.0) with ESMTP id ID\r\n"
       "        for <bob@example.net>; DATE\r\n"},
      {"several recipients", true, true, true, true, "<a@example.net>;<b@example.net>", false,
       "Return-Path: <ann@example.org>\r\n"
       "Received: from mx.example.org\r\n        by mx.example.org (Gatesifter 1.0) with ASMTP (SSL) id ID;\r\n"
       "        DATE\r\n"},
      {"bare address", true, false, false, true, "bob@example.net", false,
       "Return-Path: <ann@example.org>\r\n"
       "Received: from mx.example.org\r\n        by mx.example.org (Gatesifter 1.0) with SMTP (SSL) id ID\r\n"
       "        for <bob@example.net>; DATE\r\n"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TSMTPConnection c;
    // The Return-Path line must hold the address alone, without the display name. It needs a
    // record to take the sender from, so the rows without one lack it despite the switch.
    c.From = "Ann <ann@example.org>";
    c.Auth = t.Auth;
    c.UseESMTP = t.ESMTP;
    c.SSL = t.SSL;
    const std::string header =
        BuildReceivedHeader(nullptr, "ignored.example", t.Recipient, t.WithConnection ? &c : nullptr, t.NoFinalLineEnd);
    const std::string id = Match(header, t.Pattern);
    EXPECT_FALSE(id.empty());
    if (t.WithConnection) {
      // The record keeps at most 31 characters of the id, the limit the next tests check for
      // NewUniqueID.
      EXPECT_EQ(c.MsgID, id.substr(0, 31));
    }
  }
}

TEST_F(ReceivedTest, ReturnPathOnlyWhenSwitchedOn) {
  Switches(false, false, false);
  TSMTPConnection c;
  c.From = "<ann@example.org>";
  const std::string header = BuildReceivedHeader(nullptr, "", "", &c, false);
  // A Return-Path would stand before Received, so finding Received at position 0 shows there is
  // none.
  EXPECT_EQ(header.rfind("Received: from ", 0), 0u) << header;
}

TEST_F(ReceivedTest, IdentifiersAreUnique) {
  const std::string a = NewUniqueID(), b = NewUniqueID();
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 31u);

  const std::string id = NewMessageID();
  std::smatch m;
  // The number after the dash is a packed file date held in a signed integer, hence the optional
  // minus.
  ASSERT_TRUE(std::regex_match(id, m, std::regex("<[0-9a-f]{32}-(-?[0-9]+)@mx\\.example\\.org>"))) << id;
  TDateTime when = 0;
  ASSERT_TRUE(TryFileDateToDateTime(std::stoi(m[1]), when));
  // Times are in days, so 4.0 / 86400 allows four seconds; a packed file date itself counts in
  // steps of two.
  EXPECT_NEAR(when, NowLocal(), 4.0 / 86400);
  EXPECT_NE(NewMessageID(), id);
}

TEST_F(ReceivedTest, ShapesWithALoopbackClient) {
  test::TLoopbackClient peer;
  ASSERT_TRUE(peer.Connect());
  TSMTPConnection c;
  c.ClientSocket = peer.Socket.get();
  // The address must come from the socket, even though the record holds another value.
  c.RemoteAddress = "ignored";
  EXPECT_EQ(GetRemoteIP(c), "127.0.0.2");
  EXPECT_EQ(GetLocalIP(c), "127.0.0.1");
  EXPECT_EQ(GetLocalPort(c), std::to_string(peer.ClientPort));
  EXPECT_FALSE(GetRemotePort(c).empty());

  // The two entries for the same local address differ in the flag: false replaces the banner, true
  // the host name. The expected headers show that the second is used after "from" and not after
  // "by".
  SetGreetingOverrides({{"127.0.0.1", "Local banner", false}, {"127.0.0.1", "mx-local.example", true}});
  // Hiding drops the address in brackets and leaves the greeting, or the local name if there was
  // none. Unhidden, the address is shown with or without a greeting.
  struct TCase {
    bool Hide;
    const char* Helo;
    const char* From;
  } cases[] = {
      {true, "", "mx-local.example"},  // hidden without greeting: the local name
      {true, "client.example", "client.example"},
      {false, "client.example", "client.example ([127.0.0.2])"},
      {false, "", "([127.0.0.2])"},
  };
  for (const TCase& t : cases) {
    Switches(t.Hide, false, false);
    const std::string header = BuildReceivedHeader(peer.Socket.get(), t.Helo, "", nullptr, false);
    // The id is not needed here; Match reports a mismatch by itself.
    Match(header, std::string("Received: from ") + t.From +
                      "\r\n        by mx.example.org (Local banner) with SMTP id ID;\r\n        DATE\r\n");
  }
}

TEST_F(ReceivedTest, ClientNameFromAReverseLookup) {
  test::TTestServer dnsmasq;
  // A reverse name holds the address backwards, so this record answers for 127.0.0.2. The local
  // line makes dnsmasq answer the zone itself instead of asking another server.
  GS_REQUIRE_SERVER(dnsmasq, test::DnsmasqConfig("local=/127.in-addr.arpa/\n"
                                                 "ptr-record=2.0.0.127.in-addr.arpa,relay.test\n"));
  // Declared after the server and so destroyed before it; it has to live until the last header is
  // built.
  test::TResolverAt resolver(dnsmasq.Port());

  test::TLoopbackClient peer;
  ASSERT_TRUE(peer.Connect());
  TSMTPConnection c;
  c.From = "<ann@example.org>";
  c.UseESMTP = true;
  c.SSL = true;
  Switches(false, true, false);
  // The looked-up name stands beside the greeting and does not replace it. The record has a
  // sender, but the third switch is off, so no Return-Path is expected.
  const std::string header = BuildReceivedHeader(peer.Socket.get(), "client.example", "<bob@example.net>", &c, false);
  const std::string id = Match(header,
                               "Received: from client.example (relay.test [127.0.0.2])\r\n"
                               "        by mx.example.org (Gatesifter 1.0) with ESMTP (SSL) id ID\r\n"
                               "        for <bob@example.net>; DATE\r\n");
  EXPECT_EQ(c.MsgID, id);

  // Without the switch no lookup is made.
  Switches(false, false, false);
  EXPECT_NE(BuildReceivedHeader(peer.Socket.get(), "client.example", "", nullptr, false)
                .find("from client.example ([127.0.0.2])\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace gs
