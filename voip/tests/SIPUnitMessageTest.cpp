// The SIP message record: ParseData over the record's own cases and over the
// valid and invalid messages of RFC 4475 (tests/data/torture), AddTarget,
// and libosip2 reading the valid ones as an outside check.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/SocketsUnit.h"
#include "testsupport/TestSupport.h"
#include "voip/SIPCalls.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"

#ifdef GS_HAVE_OSIP2
#include <osipparser2/osip_parser.h>
#endif

namespace gs {
namespace {

// Expected fields; nullptr: not checked.
struct TParseCase {
  // Also printed with each failed check and, for the fixtures, used as the file name without its
  // ".dat" ending.
  const char* Name;  // a torture file, or the text itself when Text is set
  // When this is nullptr, the tests load the message from the fixture called Name instead.
  const char* Text;
  // The first word of the start line, so a response has "SIP/2.0" here and not a method.
  const char* Command;
  const char* URI;
  const char* URIAddress;
  const char* Host;
  // The third word of the start line, whatever it is: a blank inside the URI of "lwsruri" pushes
  // "lr" into this place.
  const char* Version;
  // Zero is a response too, one whose status is not a usable number.
  int32_t ResponseCode;  // -1: a request
  // The bare address out of the From header, without display name, scheme, port or parameters.
  const char* FromFilter;
  const char* Contact;
  // The scheme as it stood in front of the address, with a leading bracket if there was one:
  // "sip:", "sips:" or "<sip:".
  const char* SIPReceived;
};

// Binary mode keeps the CRLF line ends and control bytes as they are in the fixture. A file that
// cannot be opened gives an empty string and no error, so the caller has to tell a missing fixture
// from the one that is meant to be empty.
std::string TortureMessage(const std::string& name) {
  std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/torture/" + name + ".dat", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// In a row, "" demands an empty field while nullptr leaves it unchecked. Two tests walk this
// table, so a new row must also pass ToolkitReadersOverTorture, not just ParseData.
const TParseCase kCases[] = {
    // The record's own cases.
    {"request", "INVITE sip:alice@192.0.2.10:5070;transport=tcp SIP/2.0\r\nFrom: <sip:b@c>\r\n\r\n", "INVITE",
     "sip:alice@192.0.2.10:5070;transport=tcp", "alice@192.0.2.10", "192.0.2.10", "SIP/2.0", -1, "b@c", "", "sip:"},
    {"no user part", "OPTIONS sip:192.0.2.10;lr SIP/2.0\r\n\r\n", "OPTIONS", nullptr, "192.0.2.10", "192.0.2.10",
     "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"response", "SIP/2.0 180 Ringing\r\nContact: <sip:x@y>\r\n\r\n", "SIP/2.0", "", "", "", "", 180, nullptr,
     "<sip:x@y>", nullptr},
    {"extra blanks", "INVITE    sip:a@b     SIP/2.0  \r\n\r\n", "INVITE", "sip:a@b", "a@b", "b", "SIP/2.0", -1,
     nullptr, nullptr, nullptr},
    {"sips URI with port and user parameter, compact From",
     "INVITE sips:x@h SIP/2.0\r\nf: \"Al, B\" <sips:al@example.com:5061;user=phone>;tag=9\r\n\r\n", "INVITE",
     nullptr, nullptr, nullptr, nullptr, -1, "al@example.com", nullptr, "sips:"},
    {"non-numeric status", "SIP/2.0 abc Odd\r\n\r\n", "SIP/2.0", nullptr, nullptr, nullptr, nullptr, 0, nullptr,
     nullptr, nullptr},
    // The valid torture messages.
    {"wsinv", nullptr, "INVITE", "sip:vivekg@chair-dnrc.example.com;unknownparam", "vivekg@chair-dnrc.example.com",
     "chair-dnrc.example.com", "SIP/2.0", -1,
     // "from   :" and "TO :" carry a blank before the colon: not found. The
     // Contact is folded over two lines and reads unfolded.
     "", "\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam = newvalue ; secondparam ; q = 0.33",
     "sip:"},
    {"intmeth", nullptr, "!interesting-Method0123456789_*+`.%indeed'~", nullptr,
     "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/", nullptr, "SIP/2.0", -1, "mundane@example.com", "", "sip:"},
    {"esc01", nullptr, "INVITE", "sip:sips%3Auser%40example.com@example.net", "sips%3Auser%40example.com@example.net",
     "example.net", "SIP/2.0", -1, "I%20have%20spaces@example.net",
     "<sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>", nullptr},
    {"escnull", nullptr, "REGISTER", "sip:example.com", "example.com", "example.com", "SIP/2.0", -1,
     "null-%00-null@example.com", "<sip:%00@host5.example.com>", nullptr},
    {"longreq", nullptr, "INVITE", "sip:user@example.com", "user@example.com", "example.com", "SIP/2.0", -1,
     "caller@example.net", nullptr, nullptr},
    {"multibody01", nullptr, "MESSAGE", "sip:kumiko@example.org", "kumiko@example.org", "example.org", "SIP/2.0", -1,
     "fluffy@example.com", "<sip:fluffy@127.0.0.1:5070>", nullptr},
    // The invalid ones: parsing is shallow and never fails; request
    // processing refuses what these fields show.
    {"badinv01", nullptr, "INVITE", nullptr, "user@example.com", nullptr, "SIP/2.0", -1, "caller@example.net",
     "\"Joe\" <sip:joe@example.org>;;;;", nullptr},
    {"clerr", nullptr, "INVITE", nullptr, "user@example.com", nullptr, "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"ncl", nullptr, "INVITE", nullptr, "user@example.com", nullptr, "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"insuf", nullptr, "INVITE", nullptr, "user@example.com", nullptr, "SIP/2.0", -1, "", "", nullptr},
    {"scalar02", nullptr, "REGISTER", nullptr, "example.com", nullptr, "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"scalarlg", nullptr, "SIP/2.0", "", nullptr, nullptr, nullptr, 503, "other@example.net", nullptr, nullptr},
    {"quotbal", nullptr, "INVITE", nullptr, nullptr, nullptr, nullptr, -1, "j.user@example.com", nullptr, nullptr},
    {"ltgtruri", nullptr, "INVITE", "<sip:user@example.com>", "user@example.com>", nullptr, "SIP/2.0", -1, nullptr,
     nullptr, "<sip:"},
    {"lwsruri", nullptr, "INVITE", "sip:user@example.com;", "user@example.com", nullptr, "lr", -1, nullptr, nullptr,
     nullptr},
    {"lwsstart", nullptr, "INVITE", "sip:user@example.com", nullptr, nullptr, "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"trws", nullptr, "OPTIONS", nullptr, "remote-target@example.com", nullptr, "SIP/2.0", -1, nullptr, nullptr,
     nullptr},
    {"escruri", nullptr, "INVITE", nullptr, "user@example.com?Route=%3Csip", "example.com?Route=%3Csip", nullptr, -1,
     nullptr, nullptr, nullptr},
    {"badvers", nullptr, "OPTIONS", nullptr, nullptr, nullptr, "SIP/7.0", -1, nullptr, nullptr, nullptr},
    // Beyond 32 bits: no valid status, as a non-numeric one.
    {"bigcode", nullptr, "SIP/2.0", nullptr, nullptr, nullptr, nullptr, 0, "user@example.com", nullptr, nullptr},
    {"baddn", nullptr, "OPTIONS", nullptr, nullptr, nullptr, nullptr, -1, "a.g.bell@example.com", nullptr, nullptr},
    {"badaddr", nullptr, "OPTIONS", nullptr, nullptr, nullptr, nullptr, -1, "caller@example.net ", nullptr, nullptr},
    {"mismatch01", nullptr, "OPTIONS", nullptr, "user@example.com", nullptr, "SIP/2.0", -1, nullptr, nullptr, nullptr},
    {"empty", nullptr, "", "", "", "", "", -1, "", "", nullptr},
    {"startonly", nullptr, "INVITE", "", "", "", "", -1, "", "", nullptr},
    {"noline", nullptr, "", "", "", "", "", -1, nullptr, nullptr, nullptr},
};

// A nullptr expectation returns without a check. The field and row names go into the message
// because the call sits in a loop, where the line alone would not tell which row failed.
void ExpectField(const char* expected, const std::string& actual, const char* field, const char* name) {
  if (expected) EXPECT_EQ(actual, expected) << name << ": " << field;
}

TEST(SIPUnitMessageTest, ParseData) {
  for (const TParseCase& c : kCases) {
    const std::string text = c.Text ? std::string(c.Text) : TortureMessage(c.Name);
    // Only "empty" may load as nothing. Without this check a lost fixture would be parsed as an
    // empty message and fail later with misleading field differences, or pass where few fields are
    // checked.
    ASSERT_TRUE(c.Text || !text.empty() || std::string(c.Name) == "empty") << c.Name << ": fixture missing";
    // A fresh server for each row keeps fields of the previous message from hiding one that the
    // parser failed to set.
    TSIPServer server;
    server.ParseData(text, nullptr, nullptr);
    const TSIPInfo& info = server.Info;
    // The text is kept byte for byte, malformed input included.
    EXPECT_EQ(info.Data, text);
    EXPECT_EQ(info.Server, &server);
    // This field stays "sip:" even for rows whose request came with "sips:" or "<sip:"; what was
    // received is in SIPReceived.
    EXPECT_EQ(info.SIP, "sip:");
    EXPECT_EQ(info.ResponseCallTarget, -1);
    ExpectField(c.Command, info.Command, "Command", c.Name);
    ExpectField(c.URI, info.URI, "URI", c.Name);
    ExpectField(c.URIAddress, info.URIAddress, "URIAddress", c.Name);
    ExpectField(c.Host, info.Host, "Host", c.Name);
    ExpectField(c.Version, info.Version, "Version", c.Name);
    ExpectField(c.FromFilter, info.FromFilter, "FromFilter", c.Name);
    ExpectField(c.Contact, info.Contact, "Contact", c.Name);
    ExpectField(c.SIPReceived, info.SIPReceived, "SIPReceived", c.Name);
    // Three cases meet here: 180 expects true and 180, a bad status given as 0 expects true and 0,
    // and a request given as -1 expects false and 0. Response is therefore what separates a
    // request from a response with an unreadable status.
    EXPECT_EQ(info.Response, c.ResponseCode >= 0) << c.Name;
    EXPECT_EQ(info.ResponseCode, c.ResponseCode >= 0 ? c.ResponseCode : 0) << c.Name;
    // No transport context without a socket or a call.
    EXPECT_EQ(info.RemoteAddress, "");
    EXPECT_EQ(info.Transport, "");
  }
}

// The one letter header names "f" and "t" must fill the same fields as From and To.
TEST(SIPUnitMessageTest, FromAndToOfACompactMessage) {
  TSIPServer server;
  server.ParseData("BYE sip:a@b SIP/2.0\r\nf: <sip:al@example.com;user=phone>;tag=1\r\nt: Bob <sip:bob@h>\r\n\r\n",
                   nullptr, nullptr);
  // The raw header value keeps its brackets, parameter and tag; only FromFilter is reduced to the
  // address, ending before ";user=phone".
  EXPECT_EQ(server.Info.From, "<sip:al@example.com;user=phone>;tag=1");
  EXPECT_EQ(server.Info.FromFilter, "al@example.com");
  EXPECT_EQ(server.Info.To_, "Bob <sip:bob@h>");
}

// AddTarget returns the index of the target in Targets, whether it was just added or already
// there.
TEST(SIPUnitMessageTest, AddTarget) {
  TSIPInfo info;
  // No message is parsed here, so the scheme that ParseData would leave in the record is set by
  // hand.
  info.SIP = kSIPScheme;
  EXPECT_EQ(info.AddTarget("bob@example.com", "<sip:proxy;lr>"), 0);
  // The same contact gives the same index again, and the route of the first call stays: "other" is
  // dropped, as the checks below show.
  EXPECT_EQ(info.AddTarget("bob@example.com", "other"), 0);
  // The size is asserted because the next lines index into the list.
  ASSERT_EQ(info.Targets.size(), 1u);
  EXPECT_EQ(info.Targets[0].Contact, "sip:bob@example.com");
  EXPECT_EQ(info.Targets[0].Route, "<sip:proxy;lr>");
  EXPECT_EQ(info.Targets[0].LastStatus, 0);
  EXPECT_EQ(info.Targets[0].Gateway, nullptr);
  // Any letter case of the scheme counts; the lookup is exact.
  EXPECT_EQ(info.AddTarget("SIPS:bob@example.com", ""), 1);
  // An address that differs only in letter case is a new target, so this call gets index 2 and not
  // 0.
  EXPECT_EQ(info.AddTarget("sip:BOB@example.com", ""), 2);
  // An empty contact is added as well, and it stays empty instead of turning into a bare scheme.
  EXPECT_EQ(info.AddTarget("", ""), 3);
  EXPECT_EQ(info.Targets[3].Contact, "");
}

TEST(SIPUnitMessageTest, TransportContext) {
  const std::string text = "OPTIONS sip:a@b SIP/2.0\r\n\r\n";
  // The handle -1 stands for no open connection; ParseData only has to read the properties of the
  // socket object.
  TCustomWinSocket udp(-1);
  udp.SetSocketType(stUDP);
  TSIPServer server;
  server.ParseData(text, &udp, nullptr);
  EXPECT_EQ(server.Info.ClientSocket, &udp);
  EXPECT_EQ(server.Info.Transport, "UDP");
  // The socket type is left at its default, which has to read as TCP. The same server is used
  // again, so this also shows that the transport of the previous parse is replaced.
  TCustomWinSocket tcp(-1);
  server.ParseData(text, &tcp, nullptr);
  EXPECT_EQ(server.Info.Transport, "TCP");  // no TLS on it

  // A message injected for a call takes the caller's side from the call
  // (the call table serves the entry); without the entry nothing is filled.
  TSIPCall call;
  // The expected RemoteAddress is the part before the colon; the port is expected as a number of
  // its own.
  call.CallerIPPort = "192.0.2.9:5062";
  call.CallerPort = 5062;
  call.Caller.Transport = "TCP";
  server.ParseData(text, nullptr, &call);
  EXPECT_EQ(server.Info.RemoteAddress, "192.0.2.9");
  EXPECT_EQ(server.Info.RemotePort, 5062);
  EXPECT_EQ(server.Info.Transport, "TCP");
  // SetSIPEntries swaps the table for the whole process and returns the former one. It is put back
  // straight after the parse, before the checks, so that later tests find their entries again.
  const TSIPEntries saved = SetSIPEntries(TSIPEntries());
  server.ParseData(text, nullptr, &call);
  SetSIPEntries(saved);
  // The values the previous parse took from the call must be gone, not left over.
  EXPECT_EQ(server.Info.RemoteAddress, "");
  EXPECT_EQ(server.Info.ClientSocket, nullptr);
}

// The message's toolkit readers run over every fixture without failing.
TEST(SIPUnitMessageTest, ToolkitReadersOverTorture) {
  // The text is a copy of its own, since RewriteRequestURI below changes it in place.
  for (const TParseCase& c : kCases) {
    std::string text = c.Text ? std::string(c.Text) : TortureMessage(c.Name);
    std::vector<std::string> values;
    GetHeaderValues(text, "Via: ", values);
    const std::string branch = GetBranch(text);
    // A message with no Via must still yield a branch with the "z9hG4bK" prefix; the "request" row
    // is such a case. With a Via present, a branch without that prefix is accepted, as old or
    // broken messages may carry one.
    EXPECT_TRUE(branch.starts_with("z9hG4bK") || !values.empty()) << c.Name;
    // A missing Contact passes too, as an empty result holds no bracket.
    EXPECT_EQ(ExtractSIPAddress(GetHeader(text, "Contact: "), true, false, true).find('<'), std::string::npos);
    RewriteRequestURI(text, "x@y", true);
    // After the rewrite the message must still begin with its own command, so the new URI did not
    // damage the start line. For an empty message the command is empty, and that is a prefix of
    // anything.
    EXPECT_TRUE(text.starts_with(GetCommand(text))) << c.Name;
  }
}

#ifdef GS_HAVE_OSIP2
// libosip2 reads the valid messages: the fields the record takes from the
// start line and the From address agree where both read the same thing.
TEST(SIPUnitMessageTest, AgreesWithLibosip2) {
  // The library's parser tables have to be set up before the first message is parsed.
  parser_init();
  // intmeth is left out: its To holds a NUL byte, which ends libosip2's
  // strings.
  for (const char* name : {"wsinv", "esc01", "escnull", "longreq", "multibody01"}) {
    const std::string text = TortureMessage(name);
    osip_message_t* raw = nullptr;
    ASSERT_EQ(osip_message_init(&raw), 0);
    // Ownership passes to the pointer before the first assertion that can leave the loop, so a
    // failed parse still frees the message. The raw pointer stays usable beside it for the C
    // calls.
    const std::unique_ptr<osip_message_t, void (*)(osip_message_t*)> message(raw, osip_message_free);
    ASSERT_EQ(osip_message_parse(raw, text.data(), text.size()), 0) << name;
    TSIPServer server;
    server.ParseData(text, nullptr, nullptr);
    const TSIPInfo& info = server.Info;
    // A null pointer must not reach the comparison with a std::string below, hence an assertion
    // and not an expectation.
    ASSERT_NE(message->sip_method, nullptr) << name;
    EXPECT_EQ(info.Command, message->sip_method) << name;
    EXPECT_EQ(info.Version, message->sip_version) << name;
    ASSERT_NE(message->req_uri, nullptr) << name;
    EXPECT_EQ(info.Host, message->req_uri->host) << name;
    // The header belongs to the message and must not be freed here.
    osip_from_t* from = osip_message_get_from(raw);
    // In "wsinv" the record finds no From because of the blank before the colon, while libosip2
    // accepts it; such a message is left out of the comparison.
    if (!info.From.empty() && from && from->url && from->url->host) {
      const std::string host = info.FromFilter.substr(info.FromFilter.find('@') + 1);
      EXPECT_EQ(host, from->url->host) << name;
    }
  }
}
#else
// It keeps the name of the real test, so reports show it as failed or skipped and it does not
// silently vanish from the list.
TEST(SIPUnitMessageTest, AgreesWithLibosip2) {
  // FAIL returns from the test, so the skip below is reached only outside CI.
  if (test::UnderCI()) FAIL() << "libosip2 is missing (scripts/install-deps sip-peers)";
  GTEST_SKIP() << "libosip2 is missing";
}
#endif

}  // namespace
}  // namespace gs
