// The phone-system client against a scripted stand-in of the phone system's
// web interfaces on loopback (testsupport/PhoneSystemServers): the shape of
// its requests, the AXL envelope of each operation with its values escaped
// (lxml reads every body back), the answers read, the new extension, the
// account list, the certificate check and the debug log.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitLists.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"
#include "sync/SyncSettings.h"
#include "sync/tests/CiscoAnswers.h"
#include "sync/tests/PhoneSystemPeerTest.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/PhoneSystemServers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::AXLAnswer;
using test::JSONText;
using test::TPhoneSystemRequest;

// Values with every character XML escapes.
constexpr char kAwkward[] = "a<b>&c'\"d";

// Each test scripts the server's answers with Replies, runs one or more client calls, then reads
// what arrived with Sent or Requests. Replies has to come before the call it serves. The requests
// are looked at call by call, so an added client call needs its own Sent or Requests before the
// next check.
class CiscoClientTest : public test::PhoneSystemPeerTest {
protected:
  // A client of the call manager over the loopback stand-in.
  std::unique_ptr<TCiscoClient> Client(const std::string& objectId = "") {
    // An objectId that is given ends up in the query as userobjectid; RequestShape covers both
    // forms.
    return NewClient("example.com", objectId, ccCUCM);
  }
  // The reply entry of an AXL operation.
  static std::string AXLReply(const std::string& operation, const std::string& inner, int status = 200) {
    // Yields one member of the reply object, such as "axl addLine": {"status": 200, "body":
    // "..."}, without outer braces or commas, so callers join several and wrap them. The envelope
    // is full of quotes and must pass through JSONText to stay a valid JSON string.
    return JSONText("axl " + operation) + ": {\"status\": " + std::to_string(status) +
           ", \"body\": " + JSONText(AXLAnswer(operation, inner)) + "}";
  }
};

TEST_F(CiscoClientTest, RequestShape) {
  // The keys are a method and path for plain requests and "axl" plus the operation for SOAP ones.
  // A request that matches no key is answered with 404, which the loop below relies on.
  Replies("{\"GET /vmrest/users\": {\"status\": 200, \"body\": \"<Users/>\"},"
          " \"PUT /vmrest/messages/1\": {\"status\": 204},"
          " \"axl listLine\": {\"status\": 500, \"body\": \"<fault/>\"},"
          " \"POST /vmrest/x\": {\"status\": 200, \"body\": \"file body\"}}");
  // A bare host is reached over HTTPS; one trailing "/" goes.
  auto c = Client("a b/{c}");
  // If the slash stayed, joining it with "/vmrest/users" would give a target that starts with
  // "//".
  c->BaseUrl = Host + "/";
  // The flag starts with the opposite of the expected value here and in the calls below, so a call
  // that never wrote it would be noticed.
  bool ok = false;
  EXPECT_EQ(c->SendRequest("/vmrest/users", true, "GET", "", "", &ok), "<Users/>");
  EXPECT_TRUE(ok);
  TPhoneSystemRequest r = Sent();
  EXPECT_EQ(r.Method, "GET");
  // The id "a b/{c}" is percent-encoded for a query: the blank becomes %20 and the braces %7B and
  // %7D, while "/" may stay as it is.
  EXPECT_EQ(r.Target, "/vmrest/users?userobjectid=a%20b/%7Bc%7D");
  // The first six characters are the scheme name and its blank; the rest is the Base64 text. Basic
  // authentication splits the decoded text at its first colon, so a password may itself contain
  // one.
  EXPECT_EQ(Base64DecodeStr(r.Header("Authorization").substr(6)), "axl:pw:1");
  EXPECT_EQ(r.Header("Authorization").substr(0, 6), "Basic ");
  EXPECT_NE(r.Head.find("\r\nconnection:close\r\n"), std::string::npos);
  EXPECT_EQ(r.Head.find("Content-Length"), std::string::npos);  // no body, no body headers
  EXPECT_EQ(r.Head.find("Content-Type"), std::string::npos);

  // A SOAPAction loses its surrounding blanks and control characters; a blank
  // one still makes a SOAP request with an empty action.
  struct TCase {
    const char* Action;
    const char* ContentType;
    // Null means that the header must be missing, while "" means that it must be present with no
    // value. The two differ because a blank action still selects text/xml, but an empty one gives
    // application/xml.
    const char* SentAction;
  } const kCases[] = {
      {" \t\"CUCM:DB ver=9.0 listLine\"\r\n", "text/xml", "\"CUCM:DB ver=9.0 listLine\""},
      {" ", "text/xml", ""},
      {"", "application/xml", nullptr},
  };
  // A new client without an object id, so the targets below carry no query.
  c = Client();
  for (const TCase& k : kCases) {
    ok = true;
    // The scripted 500 has the body "<fault/>", yet the result is "": the text of a failed answer
    // is not passed on to the caller.
    EXPECT_EQ(c->SendRequest("/axl/api/9.0/", true, "POST", "<x>\xc3\xa9</x>", k.Action, &ok), "") << k.Action;
    EXPECT_FALSE(ok);  // 500 or 404
    r = Sent();
    EXPECT_EQ(r.Target, "/axl/api/9.0/");
    // "<x>" is 3 bytes, the accented letter 2 in UTF-8 and "</x>" 4, which makes 9; counting
    // characters would give 8 and cut off the body.
    EXPECT_EQ(r.Header("Content-Length"), "9");  // bytes, not characters
    EXPECT_EQ(r.Header("Content-Type"), k.ContentType);
    if (k.SentAction) {
      // The line breaks on both sides are part of the search, so leftover blanks or control
      // characters around the value would make it fail.
      EXPECT_NE(r.Head.find(std::string("\r\nSOAPAction: ") + k.SentAction + "\r\n"), std::string::npos) << r.Head;
    } else {
      EXPECT_EQ(r.Head.find("SOAPAction"), std::string::npos);
    }
    EXPECT_EQ(r.Body, "<x>\xc3\xa9</x>");
  }

  // Success is the status alone: 204 with nothing, an empty answer.
  c = Client("7");
  ok = false;
  EXPECT_EQ(c->SendRequest("/vmrest/messages/1", true, "PUT", "<Message/>", "", &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Sent().Target, "/vmrest/messages/1?userobjectid=7");

  // Not in memory: a temporary file holds the body.
  const std::string file = c->SendRequest("/vmrest/x", false, "POST", "", "", &ok);
  // With false as the second argument the result is a file name instead of the body, so an empty
  // name has to stop the test before the file is opened.
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::Get(file), "file body");
  // The file outlives the call and its reader has to delete it.
  std::remove(file.c_str());
}

TEST_F(CiscoClientTest, CertificateChecks) {
  Replies("{\"GET /p\": {\"status\": 200, \"body\": \"ok\"}}");
  // The test CA is not in the system store.
  auto c = Client();
  c->CAFile.clear();
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "");
  // A new client brings back the CA file that was cleared above.
  c = Client();
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "ok");
  // localhost is one of the certificate's names, so a scheme-less name works too.
  c->BaseUrl = "localhost:" + std::to_string(Peer()->Port());
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "ok");

  // A server whose certificate names another host is refused unless the
  // check is off.
  test::TTestServer wrong;
  GS_REQUIRE_SERVER(wrong, test::PhoneSystemPeerConfig(test::TTestCertificates::Get().WrongHost));
  ASSERT_TRUE(test::SetPhoneSystemReplies(wrong, "{\"GET /p\": {\"status\": 200, \"body\": \"ok\"}}"));
  c->BaseUrl = "https://127.0.0.1:" + std::to_string(wrong.Port());
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "");
  // The refusal comes during the TLS handshake, before any HTTP is sent, so the credentials in the
  // request header never reach the wrong host.
  EXPECT_TRUE(test::PhoneSystemRequests(wrong, 0, 0).empty());
  // The client was made before this change and still has to follow it, so the setting must not be
  // fixed when a client is constructed.
  MailServer().Set(TMailServer::CiscoNoCertificateCheck, true);
  PublishSyncSettings(MailServer());
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "ok");

  // "http://" keeps plain HTTP.
  test::TTestServer plain;
  GS_REQUIRE_SERVER(plain, test::PhoneSystemPeerConfig(""));
  ASSERT_TRUE(test::SetPhoneSystemReplies(plain, "{\"GET /p\": {\"status\": 200, \"body\": \"plain\"}}"));
  c->BaseUrl = "http://127.0.0.1:" + std::to_string(plain.Port());
  EXPECT_EQ(c->SendRequest("/p", true, "GET", "", ""), "plain");
}

// Every operation's envelope and SOAPAction, the escaped values lxml reads
// back, and the answer read under the operation's "return".
TEST_F(CiscoClientTest, AXLOperations) {
  // One reply for each operation is enough: updateUser is called twice below and gets the same
  // answer both times.
  Replies("{" + AXLReply("listUser", "<user uuid=\"{U1}\"><userid>ann</userid></user>") + ", " +
          AXLReply("getUser", "<user><associatedDevices><device>SEP1</device></associatedDevices></user>") + ", " +
          AXLReply("updateUser", "{U1}") + ", " +
          AXLReply("doAuthenticateUser", "<userAuthenticated>true</userAuthenticated>") + ", " +
          AXLReply("executeSQLQuery", "<row><passwordreverse>ENC</passwordreverse></row>") + ", " +
          AXLReply("listPhone", "<phone><name>SEP1</name><model>Cisco 7841</model></phone>") + ", " +
          AXLReply("getPhone", "<phone><lines><line><dirn><pattern>1001</pattern></dirn></line></lines></phone>") +
          ", " + AXLReply("addPhone", "{P1}") + ", " + AXLReply("addLine", "{L1}") + ", " +
          AXLReply("getPhoneSecurityProfile", "<phoneSecurityProfile><name>x</name></phoneSecurityProfile>") + ", " +
          AXLReply("addPhoneSecurityProfile", "{S1}") + "}");
  auto c = Client();
  // What lxml must find in the request element, in order, per operation.
  const auto check = [&](const char* operation, std::vector<std::pair<std::string, std::string>> values) {
    const TPhoneSystemRequest r = Sent();
    EXPECT_EQ(r.Target, "/axl/api/9.0/") << operation;
    EXPECT_EQ(r.Header("SOAPAction"), std::string("\"CUCM:DB ver=9.0 ") + operation + "\"");
    EXPECT_EQ(r.Header("Content-Type"), "text/xml");
    EXPECT_TRUE(r.Parsed) << r.Body;
    EXPECT_EQ(r.Body.find('\n'), std::string::npos) << operation;
    // Guards the four fixed indexes and the begin() + 4 below. An ASSERT inside a lambda leaves
    // only the lambda, so the remaining operations are still run.
    ASSERT_GE(r.Values.size(), 4u) << operation;
    EXPECT_EQ(r.Values[0].first, "Envelope");
    EXPECT_EQ(r.Values[1].first, "Header");
    EXPECT_EQ(r.Values[2].first, "Body");
    EXPECT_EQ(r.Values[3].first, operation);
    EXPECT_NE(r.Body.find("xmlns:ns=\"http://www.cisco.com/AXL/API/9.0\""), std::string::npos);
    // The first four entries are the envelope, its header, its body and the operation element;
    // what remains are the operation's own values.
    const std::vector<std::pair<std::string, std::string>> got(r.Values.begin() + 4, r.Values.end());
    EXPECT_EQ(got, values) << operation;
  };

  auto users = c->GetUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0]->ObjectId, "{U1}");
  // The first userid is the search criterion, where "%" matches every user; the second, empty one
  // is among the tags asked for in the answer. A field that GetUsers is to read from the answer
  // has to be requested here too.
  check("listUser", {{"searchCriteria", ""}, {"userid", "%"}, {"returnedTags", ""}, {"firstName", ""},
                     {"middleName", ""}, {"lastName", ""}, {"userid", ""}, {"telephoneNumber", ""}, {"mailid", ""},
                     {"department", ""}, {"manager", ""}, {"userLocale", ""}, {"primaryExtension", ""},
                     {"pattern", ""}, {"routePartitionName", ""}, {"associatedPc", ""}, {"enableCti", ""},
                     {"status", ""}, {"enableEmcc", ""}});

  const auto devices = c->GetCUCMUserDevices(kAwkward);
  ASSERT_TRUE(devices && devices->Devices);
  EXPECT_EQ(devices->Devices->Get(0), "SEP1");
  check("getUser", {{"userid", kAwkward}, {"returnedTags", ""}, {"associatedDevices", ""}});

  TAnsiStringList names;
  names.Add("SEP<1>");
  names.Add("CSF&2");
  EXPECT_TRUE(c->UpdateCUCMuserDevices(kAwkward, names));
  // Each name becomes a device element of its own, in list order, and markup inside a name must
  // arrive as text.
  check("updateUser", {{"userid", kAwkward}, {"associatedDevices", ""}, {"device", "SEP<1>"}, {"device", "CSF&2"}});

  EXPECT_TRUE(c->SetDigestCredentials("ann", kAwkward));
  check("updateUser", {{"userid", "ann"}, {"digestCredentials", kAwkward}});

  // The domain in the first argument does not appear in the envelope; only the user id and the
  // password are sent.
  EXPECT_TRUE(c->AuthenticateEndUser("example.com", "ann", kAwkward));
  check("doAuthenticateUser", {{"userid", "ann"}, {"password", kAwkward}});

  EXPECT_EQ(c->GetEncryptedDigestCredentials("o'brien@x"), "ENC");
  // A quote alone does not rule out an id: it is doubled for the SQL literal, so o'brien@x becomes
  // o''brien@x.
  check("executeSQLQuery", {{"sql", "select passwordreverse from enduser where userid='o''brien@x'"}});
  // A user id the statement cannot carry is not sent at all.
  EXPECT_EQ(c->GetEncryptedDigestCredentials("ann' or 1=1 --"), "");
  EXPECT_TRUE(Requests(0).empty());

  const auto phones = c->GetPhones();
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 1u);
  EXPECT_EQ((*phones)[0]->Model, cpmOther);
  check("listPhone", {{"searchCriteria", ""}, {"name", "%"}, {"returnedTags", ""}, {"ownerUserName", ""},
                      {"digestUser", ""}, {"securityProfileName", ""}, {"protocol", ""}, {"class", ""},
                      {"product", ""}, {"name", ""}, {"model", ""}});

  const auto info = c->GetCUCMPhoneAdvancedInfo(kAwkward);
  ASSERT_TRUE(info);
  // The scripted answer contains no phone name, so this one comes from the argument, while the
  // extension is read from the pattern inside lines, line and dirn.
  EXPECT_EQ(info->PhoneName, kAwkward);
  EXPECT_EQ(info->Extension, "1001");
  check("getPhone", {{"name", kAwkward}});

  EXPECT_TRUE(c->AddCUCMPhone("SEP&1", kAwkward, "1001", "ann<"));
  const std::string basic = "Third-party SIP Device (Basic)";
  // The user id fills both ownerUserName and digestUser, and the device type text serves as
  // product, model and button template. The security profile is referred to by name, the same name
  // that is given to AddCUCMSecurityProfile further down.
  check("addPhone", {{"phone", ""}, {"name", "SEP&1"}, {"description", kAwkward}, {"product", basic},
                     {"model", basic}, {"class", "Phone"}, {"protocol", "SIP"}, {"protocolSide", "User"},
                     {"devicePoolName", "Default"}, {"securityProfileName", "Tarnvek Security Profile"},
                     {"sipProfileName", "Standard SIP Profile"}, {"lines", ""}, {"line", ""}, {"index", "1"},
                     {"label", ""}, {"asciiLabel", ""}, {"display", ""}, {"dirn", ""}, {"pattern", "1001"},
                     {"routePartitionName", ""}, {"numberOfButtons", "1"}, {"ownerUserName", "ann<"},
                     {"phoneTemplateName", basic}, {"digestUser", "ann<"}});

  EXPECT_TRUE(c->AddCUCMLine("1&2"));
  check("addLine", {{"line", ""}, {"pattern", "1&2"}});

  const auto profile = c->GetCUCMsecurityProfile(kAwkward);
  ASSERT_TRUE(profile);
  // The answer names the profile "x", but the result keeps the name that was asked for.
  EXPECT_EQ(profile->Name, kAwkward);
  check("getPhoneSecurityProfile", {{"name", kAwkward}});

  EXPECT_TRUE(c->AddCUCMSecurityProfile("Tarnvek Security Profile", kAwkward));
  check("addPhoneSecurityProfile",
        {{"phoneSecurityProfile", ""}, {"phoneType", basic}, {"protocol", "SIP"},
         {"name", "Tarnvek Security Profile"}, {"description", kAwkward}, {"deviceSecurityMode", "Non Secure"},
         {"authenticationMode", "By Null String"}, {"keySize", "1024"}, {"tftpEncryptedConfig", "false"},
         {"nonceValidityTime", "600"}, {"transportType", "TCP+UDP"}, {"sipPhonePort", "5060"},
         {"enableDigestAuthentication", "true"}, {"excludeDigestCredentials", "false"}});
}

// Faults, failures and unreachable servers give each operation's failure result.
TEST_F(CiscoClientTest, FailedOperations) {
  // Four kinds of failure are scripted: a fault with status 500, status 200 with an empty return,
  // a well-formed answer that says false, and a body that is not XML. Operations without an entry
  // get 404.
  Replies("{" + JSONText("axl updateUser") + ": {\"status\": 500, \"body\": " +
          JSONText(test::AXLFault("User not found")) + "}, " + AXLReply("addLine", "") + ", " +
          AXLReply("doAuthenticateUser", "<userAuthenticated>false</userAuthenticated>") + ", " +
          JSONText("axl listPhone") + ": {\"status\": 200, \"body\": \"not xml\"}}");
  auto c = Client();
  EXPECT_FALSE(c->SetDigestCredentials("ann", "pw"));
  // Status 200 is not enough for an operation that adds something: the empty return counts as
  // failure, whereas "{L1}" in AXLOperations counts as success.
  EXPECT_FALSE(c->AddCUCMLine("1"));
  EXPECT_FALSE(c->AuthenticateEndUser("", "ann", "pw"));
  EXPECT_FALSE(c->GetPhones());
  EXPECT_FALSE(c->GetCUCMsecurityProfile("P"));  // no reply: 404
  EXPECT_FALSE(c->GetUsers());
  // Six calls were made above, and each sends its request once even though it fails.
  Requests(6);

  // Nothing is expected to listen on this port, so no HTTP answer arrives at all; the results must
  // be the same null or empty values as for a bad answer.
  c->BaseUrl = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  EXPECT_FALSE(c->GetUsers());
  EXPECT_FALSE(c->GetCUCMUserDevices("ann"));
  EXPECT_FALSE(c->GetCUCMPhoneAdvancedInfo("SEP1"));
  EXPECT_EQ(c->GetEncryptedDigestCredentials("ann"), "");
}

// Without a preference the result is the highest numeric pattern plus one: of 100, abc and 205 the
// text is skipped and 206 follows. An existing preferred number is returned without addLine. If
// the lines cannot be read, no number is made up, but a preferred one is still tried.
TEST_F(CiscoClientTest, NewExtensions) {
  struct TCase {
    const char* Name;
    const char* Lines;  // the listLine return, or null for a failed read
    const char* Preferred;
    // False scripts an empty addLine return, which the client takes as a failure; the number is
    // then not returned although the request was sent.
    bool AddLineWorks;
    const char* Result;
    const char* Added;  // the pattern of the addLine request, or null for none
  } const kCases[] = {
      {"one above the highest number", "<line><pattern>100</pattern></line><line><pattern>abc</pattern></line>"
                                       "<line><pattern>205</pattern></line>",
       "", true, "206", "206"},
      {"no lines", "", "", true, "1", "1"},
      {"preferred exists", "<line><pattern>300</pattern></line>", "300", true, "300", nullptr},
      {"preferred is new", "<line><pattern>300</pattern></line>", "301", true, "301", "301"},
      {"adding fails", "", "", false, "", "1"},
      {"lines unread, no preference", nullptr, "", true, "", nullptr},
      {"lines unread, a preference", nullptr, "42", true, "42", "42"},
  };
  for (const TCase& k : kCases) {
    std::string replies = "{" + AXLReply("addLine", k.AddLineWorks ? "{L}" : "");
    // An empty string is still a successful read that found no lines, and numbering then starts at
    // 1. Only null leaves the entry out, so that listLine gets 404.
    if (k.Lines) replies += ", " + AXLReply("listLine", k.Lines);
    Replies(replies + "}");
    EXPECT_EQ(Client()->CreateNewExtension(k.Preferred), k.Result) << k.Name;
    const std::vector<TPhoneSystemRequest> sent = Requests(k.Added ? 2 : 1);
    ASSERT_FALSE(sent.empty()) << k.Name;
    EXPECT_EQ(sent[0].Header("SOAPAction"), "\"CUCM:DB ver=9.0 listLine\"") << k.Name;
    if (k.Added) {
      ASSERT_EQ(sent.size(), 2u) << k.Name;
      // Comparing the whole list also proves that the request holds exactly one pattern.
      EXPECT_EQ(sent[1].ValuesOf("pattern"), std::vector<std::string>{k.Added}) << k.Name;
    } else {
      EXPECT_EQ(sent.size(), 1u) << k.Name;
    }
  }
}

TEST_F(CiscoClientTest, AccountList) {
  const std::string users =
      // Same local part for user id and address: one alias.
      "<user uuid=\"{A}\"><userid>ann</userid><mailid>ann@example.com</mailid><firstName>Ann</firstName>"
      "<lastName>Lee</lastName><primaryExtension><pattern>1001</pattern></primaryExtension>"
      "<telephoneNumber>555</telephoneNumber></user>"
      // Only a telephone number: no alias candidate among the first three.
      "<user uuid=\"{B}\"><userid></userid><telephoneNumber>777</telephoneNumber></user>"
      "<user uuid=\"{C}\"><userid>cy@corp</userid><lastName>Cy</lastName></user>";
  Replies("{" + AXLReply("listUser", users) + "}");
  auto c = Client();
  TCiscoDomainSyncSettings settings;
  bool full = false;
  std::string xml;
  ASSERT_TRUE(c->ListAccounts("example.com", settings, 10, 3, full, xml));
  // Three users were read but only two become accounts, so full does not depend on the number of
  // accounts written.
  EXPECT_TRUE(full);
  // For {A} the user id and the local part of the address are both "ann" and give one alias,
  // followed by the extension and the telephone number. {B} has only a telephone number and is
  // left out. {C} keeps cy@corp as user name while its alias loses the domain, and its missing
  // first name leaves no blank before "Cy".
  EXPECT_EQ(xml,
            "<accounts>\r\n"
            "  <account>\r\n    <id>{A}</id>\r\n    <accounttype>user</accounttype>\r\n"
            "    <username>ann</username>\r\n    <aliases>\r\n      <alias>ann</alias>\r\n"
            "      <alias>1001</alias>\r\n      <alias>555</alias>\r\n    </aliases>\r\n"
            "    <name>Ann Lee</name>\r\n    <desc/>\r\n    <whenchanged>unknown</whenchanged>\r\n"
            "    <authstring>example.com;ann</authstring>\r\n  </account>\r\n"
            "  <account>\r\n    <id>{C}</id>\r\n    <accounttype>user</accounttype>\r\n"
            "    <username>cy@corp</username>\r\n    <aliases>\r\n      <alias>cy</alias>\r\n    </aliases>\r\n"
            "    <name>Cy</name>\r\n    <desc/>\r\n    <whenchanged>unknown</whenchanged>\r\n"
            "    <authstring>example.com;cy@corp</authstring>\r\n  </account>\r\n"
            "</accounts>\r\n");

  // The user name by the phone-system key: a user without extension drops out.
  settings.TKSource = tuiUserName;
  // With the extension as source, {A} is now called 1001 instead of ann.
  settings.CiscoSource = cuiExtension;
  ASSERT_TRUE(c->ListAccounts("example.com", settings, 0, 4, full, xml));
  EXPECT_FALSE(full);
  EXPECT_NE(xml.find("<username>1001</username>"), std::string::npos);
  EXPECT_EQ(xml.find("{C}"), std::string::npos);

  Replies("{}");
  EXPECT_FALSE(c->ListAccounts("example.com", settings, 0, 0, full, xml));
  // The string still held the previous list, so a failed call has to clear it; otherwise a caller
  // could take old accounts for current ones.
  EXPECT_EQ(xml, "");
}

TEST_F(CiscoClientTest, VoicemailUserList) {
  Replies("{\"GET /vmrest/users\": {\"status\": 200, \"body\": "
          "\"<Users><User><Alias>ann</Alias><ObjectId>o-1</ObjectId></User></Users>\"}}");
  auto c = Client();
  // The type decides which interface GetUsers talks to: here a GET of /vmrest/users instead of the
  // AXL listUser operation, with the id taken from an ObjectId element instead of the uuid
  // attribute.
  c->Type_ = ccCUC;
  const auto users = c->GetUsers();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0]->ObjectId, "o-1");
  const TPhoneSystemRequest r = Sent();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Target, "/vmrest/users");
}

TEST_F(CiscoClientTest, DebugLogHidesSecrets) {
  test::TempDir logs;
  MailServer().Set(TMailServer::LogPath, logs.Path() + "/");
  MailServer().Set(TMailServer::CiscoSyncLogMode, 4);
  // The log path and mode must be published before the client call below, which is the one to be
  // logged.
  PublishMailServerSettings();
  // The answer carries a password element as well, so masking is checked in both directions and
  // not just for what the client sends.
  Replies("{" + AXLReply("doAuthenticateUser", "<userAuthenticated>true</userAuthenticated><password>echo</password>") +
          "}");
  EXPECT_TRUE(Client()->AuthenticateEndUser("", "ann", "T0pSecret"));
  Requests();
  // Log lines are buffered; without the flush the file could still lack them when it is read.
  FlushLogBuffers();
  std::string stem;
  LogFileStem(ltCiscoSync, stem, 1, false, false);
  // The whole part of the date-time value is the day, which selects the daily log file.
  const std::string log = test::Get(DailyLogFileName(stem, std::floor(NowLocal())));
  EXPECT_NE(log.find("UNITY - >>https://" + Host + "/axl/api/9.0/"), std::string::npos) << log;
  EXPECT_NE(log.find("<password>***</password>"), std::string::npos) << log;
  EXPECT_NE(log.find("UNITY - <<"), std::string::npos);
  EXPECT_NE(log.find("  <soapenv:Body>"), std::string::npos);  // the answer indented
  EXPECT_EQ(log.find("T0pSecret"), std::string::npos);
  EXPECT_EQ(log.find("echo"), std::string::npos);
  // The credentials could also leak in the encoded form that the Authorization header uses, so
  // that form is searched for too.
  EXPECT_EQ(log.find(Base64EncodeStr("axl:pw:1")), std::string::npos);
}

}  // namespace
}  // namespace gs
