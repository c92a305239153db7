// The sender's business card for "%%vcard " against a scripted groupware
// service on the command pipe's socket, and link shortening against nginx
// over HTTPS with the test certificate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "Components/Lib/RuntimeHooks.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentSecuritySettings.h"
#include "security/SystemVariableUnit.h"
#include "security/VcardBufferUnit.h"
#include "security/tests/ShortenerTestServer.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/GroupwareStandIn.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestCertificates.h"
#include "testsupport/TestServer.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

constexpr char kCard[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice Smith\r\nTEL;TYPE=HOME:111\r\nTEL;TYPE=WORK,VOICE:222\r\n"
    "EMAIL;TYPE=INTERNET:alice@example.com\r\nEND:VCARD\r\n";

// The groupware records open the account's session (their own suite covers
// the command sequence over the pipe); here a recorder hands out "S1" and
// "G1", and the card itself comes over the pipe.
class TSessionOpener final : public ISMTPGroupware {
public:
  // Succeeds for any address and keeps it, so a test can check both which account was asked for
  // and how often.
  bool OpenGroupwareSession(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) override {
    Emails.push_back(Email);
    SessionID = "S1";
    GroupSessionID = "G1";
    return true;
  }
  std::vector<std::string> Emails;
};

class VcardBufferTest : public ::testing::Test {
protected:
  // Saves each global it replaces before changing it, because TearDown can restore only what was
  // saved here. The connection ends up authenticated as alice while the message's From header and
  // envelope sender name boss, so a card looked up by either of those would show up as a wrong
  // account.
  void SetUp() override {
    FOldGroupware = SetSMTPGroupware(&Opener);
    FOldFolder = RuntimeFolder();
    ForceDirectory(Dir / "run", true);
    SetRuntimeFolder(Dir / "run");
    FOldNames = RuntimeHooks().ServiceTypeName;
    // Only the calendar service resolves to the test pipe; every other service type gets an empty
    // name.
    RuntimeHooks().ServiceTypeName = [](uint8_t service, bool, bool) {
      return service == kServiceCalendar ? std::string(test::kCalendarPipe) : std::string();
    };
    FSaved = SMTPEngineSettings();
    TSMTPEngineSettings settings = FSaved;
    settings.GroupwareServiceToken = "svc-token";
    settings.GroupwareTimeout = 2000;
    SetSMTPEngineSettings(settings);
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    // The reply is captured by value because the returned function outlives this call; it ignores
    // the request's arguments.
    auto fixed = [](std::string reply) { return [reply](const std::vector<std::string>&) { return reply; }; };
    Groupware = std::make_unique<test::TGroupwareStandIn>(std::map<std::string, test::TGroupwareStandIn::TScript>{
        {"LoginUser", fixed("S1")},
        {"SubstituteUser", fixed("1")},
        {"OpenGroup", fixed("G1")},
        {"GetMyvCard", fixed(kCard)},
        {"LogoutUser", fixed("1")}});
    C.FileName = Dir / "message.eml";
    test::Put(C.FileName, "From: Boss <boss@example.com>\r\nSubject: x\r\n\r\nbody\r\n");
    C.From = "<boss@example.com>";
    C.Auth = true;
    C.LocalUserEmail = "<alice@example.com>";
  }
  void TearDown() override {
    SetSMTPGroupware(FOldGroupware);
    Groupware.reset();
    SetSMTPEngineSettings(FSaved);
    RuntimeHooks().ServiceTypeName = FOldNames;
    SetRuntimeFolder(FOldFolder);
  }

  test::TempDir Dir;
  TSessionOpener Opener;
  ISMTPGroupware* FOldGroupware = nullptr;
  std::unique_ptr<test::TGroupwareStandIn> Groupware;
  TSMTPConnection C;
  std::string FOldFolder;
  decltype(RuntimeHooks().ServiceTypeName) FOldNames;
  TSMTPEngineSettings FSaved;
};

// All cases share one connection, which is what makes the single fetch checkable. Property names
// and TYPE values match regardless of case, but the parameter name does not: "TYPE~work" finds 222
// while "type~work" finds nothing. VOICE matches as one entry of "WORK,VOICE".
TEST_F(VcardBufferTest, TheVerifiedSendersCardOncePerMessage) {
  const struct {
    const char* Text;
    const char* Expected;
  } cases[] = {
      {"%%vcard FN%%", "Alice Smith"},
      {"%%vcard email%%", "alice@example.com"},
      {"%%vcard TEL#TYPE~home%%", "111"},
      {"%%vcard TEL#TYPE~work%%", "222"},
      {"%%vcard TEL#TYPE~VOICE%%", "222"},
      {"[%%vcard TEL#TYPE~fax%%]", "[]"},
      {"[%%vcard TEL#type~work%%]", "[]"},
      {"[%%vcard NOTE%%]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVariables(C, c.Text, true, false), c.Expected) << c.Text;
  // The From header names another account: the session's own card counts,
  // fetched once and the session closed again.
  EXPECT_EQ(Opener.Emails, (std::vector<std::string>{"alice@example.com"}));
  // The names "G1" and "S1" come from the recorder, so the card request used its group session and
  // the logout its user session. No login commands appear because the recorder took over that
  // part.
  EXPECT_EQ(Groupware->Calls(), (std::vector<std::string>{"GetMyvCard G1", "LogoutUser S1"}));
}

TEST_F(VcardBufferTest, NoCardForAnUnverifiedSender) {
  C.Auth = false;
  EXPECT_EQ(ExpandVariables(C, "[%%vcard FN%%]", true, false), "[]");
  // A fresh connection drops the local user, so this case is authenticated but has no account to
  // look up.
  C = TSMTPConnection();
  C.Auth = true;
  EXPECT_EQ(ExpandVariables(C, "[%%vcard FN%%]", true, false), "[]");
  EXPECT_TRUE(Opener.Emails.empty());
  EXPECT_TRUE(Groupware->Calls().empty());
}

class ShortenURLTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::TShortenerSuite::Start(); }
  static void TearDownTestSuite() { test::TShortenerSuite::Stop(); }
  void SetUp() override { test::TShortenerSuite::Require(); }
  void TearDown() override { PublishContentSecuritySettings(MailServer()); }
  // Starts from default settings each time, so nothing carries over from an earlier step. Without
  // the CA, the test server's certificate has no known issuer.
  static void UseService(const std::string& url, bool withCA = true) {
    TContentSecuritySettings settings;
    settings.ShortenerURL = url;
    if (withCA) settings.ShortenerCAFile = test::TTestCertificates::Get().CA;
    PublishContentSecuritySettings(MailServer(), settings);
  }
  static std::string Service(const std::string& path = "") { return test::TShortenerSuite::URL(path); }
};

// The second argument decides what a failure gives: false hands back the original link, true does
// not.
TEST_F(ShortenURLTest, ReplyFailureAndUnreachableService) {
  const std::string link = "https://files.example/get?id=1&n=a b";
  UseService(Service());
  EXPECT_EQ(ShortenURL(link, false), test::kTestShortLink);
  // A trailing slash on the service address must not change the result.
  UseService(Service() + "/");
  EXPECT_EQ(ShortenURL(link, true), test::kTestShortLink);
  // A reply that is not JSON gives no short form.
  UseService(Service("/text"));
  EXPECT_EQ(ShortenURL(link, false), link);
  EXPECT_EQ(ShortenURL(link, true), "");
  // The certificate is checked: the system store does not know the test CA.
  UseService(Service(), false);
  EXPECT_EQ(ShortenURL(link, false), link);
  // The test CA is set again here, so the missing listener is what fails, not the certificate
  // check.
  UseService("https://localhost:" + std::to_string(test::FreeLoopbackPort()));
  EXPECT_EQ(ShortenURL(link, false), link);
  EXPECT_EQ(ShortenURL(link, true), "");
  UseService("");
  EXPECT_EQ(ShortenURL(link, false), link);
  // Slashes stay as they are, while the colon, "?", "=" and "&" are escaped and the blank becomes
  // %20 rather than a plus sign.
  EXPECT_EQ(VariableUrlEncode(link), "https%3A//files.example/get%3Fid%3D1%26n%3Da%20b");
}

}  // namespace
}  // namespace gs
