// The server's sender address, host name, web URLs, greeting texts and the
// SMS gateway request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "testsupport/TestSupport.h"
#include "runtime/tests/RuntimeTestSupport.h"

namespace gs {
namespace {

using test::TTestDomains;
using test::TTestSettings;

// Records what goes to the control service, while the object lives.
class TRequestRecorder final : public IServiceRequests {
public:
  // Installs itself as the process-wide receiver and remembers the one before. The destructor puts
  // that one back, so nested recorders must end in reverse order.
  TRequestRecorder() { FPrevious = SetServiceRequests(this); }
  ~TRequestRecorder() { SetServiceRequests(FPrevious); }
  // A copy would restore the previous receiver in its own destructor while the original is still
  // in use.
  TRequestRecorder(const TRequestRecorder&) = delete;
  TRequestRecorder& operator=(const TRequestRecorder&) = delete;

  // The call is recorded before the answer is given, so a test can check what was sent even when
  // it sets Answer to false.
  bool CallControlCommand(const std::string& command, const std::string& request) override {
    Commands.push_back(command);
    Requests.push_back(request);
    return Answer;
  }
  std::string CalendarPath() override { return Calendar; }
  bool NotifyService(int serviceType, uint32_t message, intptr_t wParam, intptr_t lParam) override {
    // The four numbers become one text, so a test compares a notice with a single string such as
    // "2 1280 0 0".
    Notices.push_back(std::to_string(serviceType) + " " + std::to_string(message) + " " + std::to_string(wParam) +
                      " " + std::to_string(lParam));
    return Answer;
  }

  std::vector<std::string> Commands, Requests, Notices;
  bool Answer = true;
  std::string Calendar = "/var/calendar/";

private:
  IServiceRequests* FPrevious = nullptr;
};

TEST(ServerIdentity, SenderAddress) {
  TTestSettings settings;
  TTestDomains domains;
  domains.Domains = {"primary.test", "other.test"};
  // A sender without "@" is only the local part. The domain comes from the argument or, when that
  // is empty, from the first domain in the list.
  settings->ServerSender = "postmaster";
  settings->ServerSenderName = "Mail Server";
  EXPECT_EQ(ServerSenderAddress("given.test"), "Mail Server <postmaster@given.test>");
  EXPECT_EQ(ServerSenderAddress(""), "Mail Server <postmaster@primary.test>");
  // A sender with "@" is a full address, and the given domain no longer matters.
  settings->ServerSender = "admin@fixed.test";
  EXPECT_EQ(ServerSenderAddress("given.test"), "Mail Server <admin@fixed.test>");
  // A name with non-ASCII letters is written as a MIME encoded word. The address must stay outside
  // it, which the second check below confirms.
  settings->ServerSenderName = "Poštovní server";
  const std::string encoded = ServerSenderAddress("x.test");
  EXPECT_EQ(encoded.rfind("=?utf-8?", 0), 0u) << encoded;
  EXPECT_NE(encoded.find("?= <admin@fixed.test>"), std::string::npos) << encoded;
}

TEST(ServerIdentity, HostName) {
  TTestSettings settings;
  // The setting is a list split at ";". Only the first entry counts, trimmed of spaces, tabs and
  // line ends. An empty first entry gives "localhost" even when a second entry follows.
  const struct {
    const char* Setting;
    const char* Expected;
  } cases[] = {{"", "localhost"}, {"mail.test", "mail.test"}, {" mail.test ;alt.test", "mail.test"},
               {";alt.test", "localhost"}, {"\tmx.test\r\n", "mx.test"}};
  for (const auto& c : cases) {
    settings->ServerHostSetting = c.Setting;
    EXPECT_EQ(ServerHostName(), c.Expected) << c.Setting;
  }
}

TEST(ServerIdentity, DefaultAndWebClientURLs) {
  TTestSettings settings;
  settings->ServerName = "mail.test";
  // The secure flag picks the scheme and which of the two ports applies. A port is left out when
  // it is the scheme's default (80 or 443) or 0. A port given with the host replaces the
  // configured one, and 443 is dropped there too under https. A user goes in front of the host
  // with "@".
  const struct {
    uint16_t HTTP, HTTPS;
    const char* Host;
    const char* User;
    bool Secure;
    const char* Expected;
  } cases[] = {
      {80, 443, "", "", false, "http://mail.test/webmail/"},
      {32000, 443, "", "", false, "http://mail.test:32000/webmail/"},
      {80, 443, "", "", true, "https://mail.test/webmail/"},
      {80, 8443, "", "", true, "https://mail.test:8443/webmail/"},
      {80, 443, "web.test:8080", "", false, "http://web.test:8080/webmail/"},
      {80, 443, "web.test:443", "", true, "https://web.test/webmail/"},
      {80, 443, "10.0.0.5", "bob", false, "http://bob@10.0.0.5/webmail/"},
      {0, 0, "", "", false, "http://mail.test/webmail/"},
  };
  for (const auto& c : cases) {
    settings->HTTPPort = c.HTTP;
    settings->HTTPSPort = c.HTTPS;
    EXPECT_EQ(DefaultServerURL("/webmail/", c.Secure, c.Host, c.User), c.Expected) << c.Host << " " << c.HTTP;
  }
  // The loop ended with both ports at 0, so a port that shows in the URL is set again.
  settings->HTTPPort = 32000;
  // The default URL gets no slash added; a configured one does.
  EXPECT_EQ(WebClientURL("", "/webmail", false, true), "http://mail.test:32000/webmail");
  // A configured URL wins, and the path argument is then unused. The last argument asks for a
  // closing slash, which is added only when missing.
  EXPECT_EQ(WebClientURL("https://web.test/mail", "/x", false, true), "https://web.test/mail/");
  EXPECT_EQ(WebClientURL("https://web.test/mail/", "/x", false, true), "https://web.test/mail/");
  EXPECT_EQ(WebClientURL("https://web.test/mail", "/x", false, false), "https://web.test/mail");
}

TEST(ServerIdentity, URLRootPart) {
  const struct {
    const char* URL;
    bool AddSlash, WithoutScheme;
    const char* Expected;
  } cases[] = {
      {"", true, false, ""},
      {"https://web.test:8443/mail/index.html", false, false, "https://web.test:8443"},
      {"https://web.test:8443/mail/index.html", false, true, "web.test:8443"},
      {"https://web.test", false, true, "web.test"},
      {"web.test/mail", false, false, "web.test/mail"},
      {"https://web.test/mail", true, false, "https://web.test/mail/"},
      {"https://web.test/mail/", true, true, "https://web.test/mail/"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLRootPart(c.URL, c.AddSlash, c.WithoutScheme), c.Expected) << c.URL;
}

TEST(ServerIdentity, GreetingOverrides) {
  TTestSettings settings;
  settings->ServerName = "mail.test";
  SetProductBanner("Banner 1.0");
  const std::string longText(200, 'b');
  // The last field tells a host name (true) from a banner (false). Names are matched with their
  // case, so "IN" does not serve "in", and that connection takes its banner from the first entry
  // and its host from the third.
  SetGreetingOverrides({{"in", "Inbound banner", false},
                        {"IN", "wrong case", true},
                        {"in", "mx-in.test", true},
                        {"in", "later banner", false},
                        {"long", longText, false}});
  // The same two strings go through the calls below, so a result left over from an earlier call
  // would show: after "in" the host must return to the server name.
  std::string banner, host;
  GreetingBannerAndHost("", banner, host);
  EXPECT_EQ(banner, "Banner 1.0");
  EXPECT_EQ(host, "mail.test");
  // Both kinds found: the walk stops before the later banner.
  GreetingBannerAndHost("in", banner, host);
  EXPECT_EQ(banner, "Inbound banner");
  EXPECT_EQ(host, "mx-in.test");
  GreetingBannerAndHost("long", banner, host);
  // The 200 characters are cut to the first 127. This entry sets no host, so the server name is
  // used.
  EXPECT_EQ(banner, longText.substr(0, 127));
  EXPECT_EQ(host, "mail.test");
  GreetingBannerAndHost("none", banner, host);
  EXPECT_EQ(banner, "Banner 1.0");
  // Overrides and banner are process-wide and would otherwise reach later tests.
  SetGreetingOverrides({});
  SetProductBanner("");
}

TEST(ServerIdentity, ActiveSyncDBConnection) {
  TTestSettings settings;
  TRequestRecorder requests;
  EXPECT_EQ(ActiveSyncDBConnectionString("C:\\data\\"), "sqlite:C:\\data\\activesync\\db\\sync.db");
  // Without a base folder the path starts at the calendar path, which the recorder supplies. That
  // is why the recorder must exist during the call.
  EXPECT_EQ(ActiveSyncDBConnectionString(""), "sqlite:/var/calendar/activesync\\db\\sync.db");
  // A configured connection is returned as it stands, whatever the folder.
  settings->ActiveSyncDBConnection = "mysql:host=db.test";
  EXPECT_EQ(ActiveSyncDBConnectionString("/x/"), "mysql:host=db.test");
}

TEST(SMSOverHTTP, RequestText) {
  TRequestRecorder requests;
  // Values are percent-encoded, so the "+" of the number becomes %2B, and the sender is reduced to
  // its bare address. A line break in the text turns into one space and the run of four spaces
  // into two. A user adds both authenticated=1 and user=. What follows "?" in the recipient
  // becomes extra fields: maxmsgs=3 replaces the default 1, and of two routes the last one stays.
  const struct {
    const char* Recipient;
    const char* Text;
    const char* User;
    const char* MsgId;
    const char* Name;
    const char* Expected;
  } cases[] = {
      {"+420123", "Hello", "", "", "", "data=Hello&number=%2B420123&sender=alice%40a.test&maxmsgs=1&"},
      {"+420123", "two\r\nlines    here", "", "", "",
       "data=two%20lines%20%20here&number=%2B420123&sender=alice%40a.test&maxmsgs=1&"},
      {"+420123?maxmsgs=3?route=a&route=b", "Hi", "", "", "",
       "data=Hi&number=%2B420123&sender=alice%40a.test&route=b&maxmsgs=3"},
      {"+420123", "Hi", "bob@a.test", "id 7", "Bob B",
       "data=Hi&number=%2B420123&sender=alice%40a.test&name=Bob%20B&msgid=id%207&authenticated=1&maxmsgs=1&user="
       "bob%40a.test&"},
      // Gateway parameters of the recipient may not claim the server's own.
      {"+420123?user=mallory&authenticated=1&msgid=9&Name=x&gw=1", "Hi", "", "", "",
       "data=Hi&number=%2B420123&sender=alice%40a.test&maxmsgs=1&gw=1"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that index 0 below is the request of this case.
    requests.Requests.clear();
    requests.Commands.clear();
    EXPECT_TRUE(SendSMSOverHTTP(c.Recipient, c.Text, "Alice <alice@a.test>", c.User, c.MsgId, c.Name));
    ASSERT_EQ(requests.Requests.size(), 1u) << c.Recipient;
    EXPECT_EQ(requests.Commands[0], "SMSHTTP");
    EXPECT_EQ(requests.Requests[0], c.Expected) << c.Recipient;
  }
  requests.Requests.clear();
  // An empty text is refused before anything is sent, as the empty list shows. With a text, the
  // result is the answer of the control service.
  EXPECT_FALSE(SendSMSOverHTTP("+420123", "", "alice@a.test", "", "", ""));
  EXPECT_TRUE(requests.Requests.empty());
  requests.Answer = false;
  EXPECT_FALSE(SendSMSOverHTTP("+420123", "x", "alice@a.test", "", "", ""));
}

TEST(AVUpdateNotice, OnlyTheTrustedSenderOnceAMinute) {
  test::TempDir folder;
  test::TTestSettings settings;
  settings->ServerName = "mail.test";
  test::TSettingsStoreRecorder store;
  TRequestRecorder requests;
  const std::string previousConfig = ConfigPath();
  SetConfigPath(folder.Path() + "/config/");
  SetAVUpdateTrustedSender("Updates <updates@vendor.test>");
  int n = 0;
  // Each call writes a new file, so a notice refused as already seen has to be the same path
  // passed twice. The From header stays fixed and differs from the trusted address: the sender
  // passed to the handler is what counts.
  auto message = [&](const std::string& subject) {
    const std::string path = folder / ("msg" + std::to_string(++n) + ".eml");
    EXPECT_TRUE(SaveStringToFile("From: x@y.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n", path, false, false,
                                 false, false));
    return path;
  };
  // The subject is matched without regard to case and may go on after the expected words. "Re:" in
  // front of them is refused below.
  const std::string notice = message("antivirus active update now");
  EXPECT_FALSE(HandleAVUpdateNotice(message("Antivirus Active Update"), "mallory@evil.test"));
  EXPECT_FALSE(HandleAVUpdateNotice(message("Re: Antivirus Active Update"), "updates@vendor.test"));
  EXPECT_TRUE(requests.Notices.empty());
  EXPECT_EQ(store.AVUpdateCounter, 0);

  // The trusted sender was set with a display name, and here the address comes in brackets and
  // capitals, so only the bare address is compared, ignoring case. The two refusals before did not
  // start the one-minute wait.
  EXPECT_TRUE(HandleAVUpdateNotice(notice, "<UPDATES@vendor.test>"));
  EXPECT_EQ(requests.Notices, std::vector<std::string>{"2 1280 0 0"});
  EXPECT_EQ(store.AVUpdateCounter, 1);
  EXPECT_EQ(store.Changes.back(), "System/ActiveUpgradeTrigger:");
  EXPECT_EQ(test::TSettingsStoreRecorder::Lines().back(), "Active Update activated");
  // The same file again, and a second notice within the minute, do nothing.
  EXPECT_FALSE(HandleAVUpdateNotice(notice, "updates@vendor.test"));
  // This is a new file from the right sender, so only the time since the last accepted notice can
  // refuse it.
  EXPECT_FALSE(HandleAVUpdateNotice(message("Antivirus Active Update"), "updates@vendor.test"));
  EXPECT_EQ(requests.Notices.size(), 1u);
  EXPECT_EQ(store.AVUpdateCounter, 1);

  // The trusted sender and the config path are process-wide, so both are put back.
  SetAVUpdateTrustedSender("");
  SetConfigPath(previousConfig);
}

}  // namespace
}  // namespace gs
