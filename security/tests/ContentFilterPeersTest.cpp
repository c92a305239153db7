// Content-filter conditions that reach outside the message: served domains
// and accounts (sender and recipient locality, folders, owners), a DNS
// blocklist and PTR records from dnsmasq, a URL filter answered by nginx
// and a filter library built by the suite.
#include "security/ContentFilterConditions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "net/DNSQueryUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentFilterActions.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/DNSServers.h"
#include "testsupport/TestServer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/WebServers.h"

namespace gs {
namespace {

// Swaps process-wide state (mail server settings, config path, SMTP engine settings) for values
// that point below a temporary folder. SetUp takes its copies before the first change and TearDown
// writes them back; a test that changes anything beyond these three must restore it itself.
class ContentFilterLocalTest : public ::testing::Test {
protected:
  ContentFilterLocalTest() : Domains{"example.org", "other.org"} {}

  void SetUp() override {
    FSavedServer = MailServer();
    FSavedConfig = ConfigPath();
    FSavedEngine = SMTPEngineSettings();
    // The folder has to exist first: the Owner test opens config/groups.dat with a plain ofstream,
    // which creates no directories.
    ForceDirectory(Dir / "config/", true);
    SetConfigPath(Dir / "config/");
    MailServer().Set(TMailServer::MailPath, Dir / "mail/");
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    test::WriteDomainConfig("example.org", test::MakeDomain(dtStandard));
    test::WriteDomainConfig("other.org", test::MakeDomain(dtStandard));
    TUserSetting ann = test::MakeAccount(aaUser, "ann@example.org");
    ann.Set(UserFields::MailBoxPath, Dir / "mail/example.org/ann/");
    Accounts.Add(ann);
    Accounts.Add(test::MakeAccount(aaUser, "bob@other.org"));
  }
  void TearDown() override {
    SetSMTPEngineSettings(FSavedEngine);
    MailServer() = FSavedServer;
    PublishMailServerSettings();
    SetConfigPath(FSavedConfig);
  }

  // Puts a ";" after each recipient, the last included, and adds one to Recipients for each: two
  // addresses give "<a>;<b>;" and a count of 2.
  static TSMTPConnection Message(const std::string& from, const std::vector<std::string>& to) {
    TSMTPConnection c;
    c.From = from;
    for (const std::string& r : to) {
      c.Recipient += r + ";";
      ++c.Recipients;
    }
    return c;
  }

  test::TempDir Dir;
  test::TServedDomains Domains;
  test::TTestAccounts Accounts;

private:
  TMailServer FSavedServer;
  std::string FSavedConfig;
  TSMTPEngineSettings FSavedEngine;
};

// Bits: 0x01 recipients (else the sender), 0x02 not local, 0x04 the
// membership test, 0x08 keep its answer (else inverted).
TEST_F(ContentFilterLocalTest, SenderRecipientBits) {
  struct Case {
    const char* Name;
    std::string From;
    std::vector<std::string> To;
    int32_t Bits;
    std::string List;
    bool Result;
  };
  const std::vector<Case> cases = {
      {"local sender", "<ann@example.org>", {"<x@remote.net>"}, 0, "", true},
      {"remote sender", "<x@remote.net>", {"<ann@example.org>"}, 0, "", false},
      {"remote sender, bit 2", "<x@remote.net>", {}, 0x02, "", true},
      {"sender without domain: primary", "<ann>", {}, 0, "", true},
      {"sender is an account, kept", "<ann@example.org>", {}, 0x04 | 0x08, "", true},
      {"sender no account, kept", "<nobody@example.org>", {}, 0x04 | 0x08, "", false},
      {"sender listed, inverted", "<ann@example.org>", {}, 0x04, "ann@example.org", false},
      {"some recipient local", "<x@remote.net>", {"<x@remote.net>", "<bob@other.org>"}, 0x01, "", true},
      {"not all recipients local", "<x@remote.net>", {"<ann@example.org>", "<x@remote.net>"}, 0x03, "", true},
      {"all recipients local", "<x@remote.net>", {"<ann@example.org>", "<bob@other.org>"}, 0x03, "", false},
      {"first recipient listed", "<x@remote.net>", {"<bob@other.org>"}, 0x01 | 0x04 | 0x08, "BOB@other.org", true},
      {"own source route dropped", "<x@remote.net>", {"<@example.org:bob@other.org>"}, 0x01, "", true},
  };
  for (const Case& k : cases) {
    TSMTPConnection c = Message(k.From, k.To);
    TContentFilterCondition cond;
    cond.Expression = sreSenderRecipient;
    // MessageSize carries the bits for this kind of condition and Contain the list. The header
    // form below packs both into one text, such as "12;" for 0x04 | 0x08 with an empty list.
    cond.MessageSize = k.Bits;
    cond.Contain = k.List;
    TContentFilterRecord record;
    EXPECT_EQ(MatchContentFilterCondition(c, cond, record, -1), k.Result) << k.Name;
    // The same test as a header kind: bits before ";", the list after.
    EXPECT_EQ(MatchHeaderCondition(c, htSenderRecipient, ctIs, std::to_string(k.Bits) + ";" + k.List, "", 0, -1),
              k.Result)
        << k.Name;
  }
}

TEST_F(ContentFilterLocalTest, FolderKinds) {
  struct Case {
    std::string Spec;
    // 2 is a folder of an existing account, 1 a path, 0 a bare folder name. GetFolderSpecKind also
    // rewrites its argument, which is why the loop hands it a copy: the account part is cut off,
    // and both Spam and spam become "~spam".
    int32_t Kind;
    std::string Rest;
  };
  const std::vector<Case> cases = {
      {"ann@example.org:Spam", 2, "~spam"}, {"ann@example.org:Work", 2, "Work"},
      {"nobody@example.org:Work", 1, "nobody@example.org:Work"},  // no account: a path with ":"
      {"/var/mail/x", 1, "/var/mail/x"}, {"spam", 0, "~spam"}, {"Archive", 0, "Archive"},
  };
  for (const Case& k : cases) {
    std::string spec = k.Spec;
    TUserSetting account;
    EXPECT_EQ(GetFolderSpecKind(spec, account), k.Kind) << k.Spec;
    EXPECT_EQ(spec, k.Rest) << k.Spec;
  }

  TUserSetting ann;
  ASSERT_TRUE(GetAccountSetting("ann@example.org", ann));
  const std::string work = AccountMailboxPath(ann, std::string()) + "Work/";
  TSMTPConnection c = Message("<x@remote.net>", {"<ann@example.org>"});
  c.FileName = work + "1.imap";
  c.LastRecipient = "ann@example.org";
  TContentFilterCondition folder;
  folder.Expression = sreFolder;
  // One folder is named in several ways: account and folder, path with the closing slash, path
  // without it. A bare account matches too, even in capitals, while another account does not.
  const std::vector<std::pair<std::string, bool>> values = {
      {"ann@example.org:Work", true}, {"ann@example.org:Other", false}, {work, true},
      {work.substr(0, work.size() - 1), true},  {"ANN@example.org", true}, {"bob@other.org", false}};
  for (const auto& [value, result] : values) {
    folder.Value = value;
    TContentFilterRecord record;
    EXPECT_EQ(MatchContentFilterCondition(c, folder, record, -1), result) << value;
    // The shared condition keeps its text: nothing resolved is written back.
    EXPECT_EQ(folder.Value, value);
  }
}

TEST_F(ContentFilterLocalTest, Owner) {
  std::ofstream(Dir / "config/groups.dat") << "[staff]\r\nann@example.org\r\n";
  // The recipient is remote and LastRecipient stays empty, so ann can only be found as the sender.
  TSMTPConnection c = Message("<ann@example.org>", {"<x@remote.net>"});
  TContentFilterCondition owner;
  owner.Expression = sreOwner;
  owner.Value = "ann@example.org";
  TContentFilterRecord record;
  EXPECT_TRUE(MatchContentFilterCondition(c, owner, record, -1));
  owner.Value = "Ann@example.org";  // exact
  EXPECT_FALSE(MatchContentFilterCondition(c, owner, record, -1));
}

constexpr char kZone[] =
    "local=/test/\n"
    "ptr-record=7.2.0.192.in-addr.arpa,client.example.test\n"
    "host-record=2.0.0.127.bl.test,127.0.0.2\n"
    "host-record=2.0.0.127.other.test,127.0.0.2\n";

class ContentFilterDNSTest : public ::testing::Test {
protected:
  void SetUp() override {
    GS_REQUIRE_SERVER(FServer, test::DnsmasqConfig(kZone));
    FResolver.emplace(FServer.Port());
    FSavedConfig = ConfigPath();
    SetConfigPath(Dir / "");
  }
  void TearDown() override {
    FResolver.reset();
    SetConfigPath(FSavedConfig);
  }

  test::TempDir Dir;
  test::TTestServer FServer;
  // Optional because it needs the port of FServer, which SetUp has to start first.
  std::optional<test::TResolverAt> FResolver;
  std::string FSavedConfig;
};

TEST_F(ContentFilterDNSTest, BlocklistAndPTR) {
  TSMTPConnection c;
  c.RemoteAddress = "127.0.0.2";
  TContentFilterRecord record;
  TContentFilterCondition rbl;
  rbl.Expression = sreRBL;
  rbl.Value = "bl.test";
  EXPECT_TRUE(MatchContentFilterCondition(c, rbl, record, -1));
  EXPECT_TRUE(MatchHeaderCondition(c, htRBL, ctIs, "bl.test;", "", 0, -1));
  EXPECT_FALSE(MatchHeaderCondition(c, htRBL, ctIs, "bl.test;^127\\.0\\.0\\.9$", "", 0, -1));  // the answer's pattern
  EXPECT_FALSE(MatchHeaderCondition(c, htRBL, ctIsNot, "bl.test", "", 0, -1));
  // No zone: the zones of "rbl.dat"; no such file, no zone.
  rbl.Value.clear();
  EXPECT_FALSE(MatchContentFilterCondition(c, rbl, record, -1));
  // Only the second zone lists the address, so True needs the search to go on after none.test has
  // given nothing.
  std::ofstream(Dir / "rbl.dat") << "# zones\r\nnone.test\r\nother.test\r\n";
  EXPECT_TRUE(MatchContentFilterCondition(c, rbl, record, -1));
  c.RemoteAddress = "127.0.0.9";
  EXPECT_FALSE(MatchContentFilterCondition(c, rbl, record, -1));
  c.RemoteAddress.clear();
  EXPECT_FALSE(MatchContentFilterCondition(c, rbl, record, -1));

  c.RemoteAddress = "192.0.2.7";
  EXPECT_TRUE(MatchHeaderCondition(c, htPTRRecord, ctEnd, ".example.test", "", 0, -1));
  c.RemoteAddress = "192.0.2.8";
  // An address without a PTR record yields an empty name, which equals the empty text, so the
  // condition is True.
  EXPECT_TRUE(MatchHeaderCondition(c, htPTRRecord, ctIs, "", "", 0, -1));
}

// The outside filter of each kind: a URL that answers, a library's verdict.
TEST(ContentFilterOutside, URLAndLibrary) {
  test::TTestServer web;
  const auto config = test::NginxServer([](test::TTestServer& s) {
    std::ostringstream servers;
    servers << "  server {\n    listen 127.0.0.1:" << s.Port() << ";\n"
            << "    location = /check { return 200 'listed'; }\n  }\n";
    return servers.str();
  });
  GS_REQUIRE_SERVER(web, config);
  TSMTPConnection c;
  // Put into the URL unencoded, the blank would break the request and the "&" would start another
  // parameter. nginx compares "location = /check" with the path alone, so the query does not
  // affect which answer is sent.
  c.From = "<a b&c@example.org>";
  const std::string base = "http://127.0.0.1:" + std::to_string(web.Port());
  EXPECT_TRUE(RunExternalFilter(c, eftURL, base + "/check?from=%%sender%%"));
  EXPECT_FALSE(RunExternalFilter(c, eftURL, "file:///etc/passwd"));

  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string library = (exe.parent_path() / "libgs_test_mail_filter.so").string();
  // Held open here so the script set below is the one the call finds.
  std::unique_ptr<void, int (*)(void*)> handle(dlopen(library.c_str(), RTLD_NOW), dlclose);
  // A unique_ptr skips its deleter for null, so a failed dlopen gets here without a dlclose and
  // dlerror can still tell the reason.
  ASSERT_TRUE(handle) << dlerror();
  // dlsym returns an untyped pointer: the signature written here has to be kept equal to that of
  // the exported function by hand, since nothing compares the two.
  auto script = reinterpret_cast<void (*)(const uint8_t*, int32_t, int32_t, bool, int32_t)>(
      dlsym(handle.get(), "FilterStandInScript"));
  ASSERT_TRUE(script);
  test::TempDir dir;
  c.FileName = dir / "m.eml";
  std::ofstream(c.FileName) << "Subject: x\r\n\r\nbody\r\n";
  // The script sets what the library will answer: 1 as the third argument gives True, 0 gives
  // False further down.
  script(nullptr, 0, 1, false, 0);
  EXPECT_TRUE(RunExternalFilter(c, eftStdCall, library));
  script(nullptr, 0, 0, false, 0);
  EXPECT_FALSE(RunExternalFilter(c, eftCdecl, library));
  EXPECT_FALSE(RunExternalFilter(c, eftStdCall, dir / "no-such-library.so"));
}

}  // namespace
}  // namespace gs
