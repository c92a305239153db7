// SMS submission requests: splitting texts into parts, the reply address
// element, the parts queued (read back by python3-gammu), the sender's
// phone outbox, refused gateways with their notices, who must authenticate
// and whom the server vouches for, and malformed parameter lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "accounts/tests/LoginTestSupport.h"
#include "im/IMForwardEntries.h"
#include "im/SMSClassUnit.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/SMSSubmitUnit.h"
#include "im/SMSUserUnit.h"
#include "im/tests/SMSOracle.h"
#include "im/tests/SMSTestDomain.h"
#include "mime/MimeUnitText.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "sync/ActiveSyncDatabase.h"
#include "testsupport/SMSTestHost.h"

namespace gs {
namespace {

using test::Get;
using test::Put;
using test::RunOracle;

std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

const std::string kCyrillic = "\xD0\x96";  // one UTF-16 unit

std::vector<size_t> Lengths(const TSMSSplit& split, bool ucs2) {
  std::vector<size_t> lengths;
  for (const std::string& part : split.Parts) lengths.push_back(ucs2 ? UTF8ToUTF16(part).size() : part.size());
  return lengths;
}

TEST(SMSSplit, PartsByEncodingHeaderAndLimit) {
  struct {
    const char* Name;
    std::string Text;
    std::string UDH;
    bool Binary;
    int32_t MaxMsgs;
    TSMSEncoding Encoding;
    std::vector<size_t> Lengths;
  } const cases[] = {
      {"160 fit", Repeat("a", 160), "", false, 0, TSMSEncoding::se7Bit, {160}},
      {"161 split", Repeat("a", 161), "", false, 0, TSMSEncoding::se7Bit, {153, 8}},
      {"exact multiple", Repeat("a", 306), "", false, 0, TSMSEncoding::se7Bit, {153, 153}},
      {"maxmsgs 1", Repeat("a", 161), "", false, 1, TSMSEncoding::se7Bit, {160}},
      {"maxmsgs 2", Repeat("a", 500), "", false, 2, TSMSEncoding::se7Bit, {153, 153}},
      {"gsm specials", "@$_" + Repeat("b", 10), "", false, 0, TSMSEncoding::se7Bit, {13}},
      {"70 cyrillic", Repeat(kCyrillic, 70), "", false, 0, TSMSEncoding::seUCS2, {70}},
      {"71 cyrillic", Repeat(kCyrillic, 71), "", false, 0, TSMSEncoding::seUCS2, {67, 4}},
      {"curly brace", "{", "", false, 0, TSMSEncoding::seUCS2, {1}},
      {"binary 140", Repeat("\xFF", 140), "", true, 0, TSMSEncoding::se8Bit, {140}},
      {"binary 141", Repeat("\x01", 141), "", true, 0, TSMSEncoding::se8Bit, {134, 7}},
      {"empty", "", "", false, 0, TSMSEncoding::se7Bit, {0}},
      // A 4-byte header (5 with its length byte) costs 6 septets; split,
      // 10 bytes cost 12.
      {"header", Repeat("a", 154), "\x22\x02\x03\x04", false, 0, TSMSEncoding::se7Bit, {154}},
      {"header split", Repeat("a", 155), "\x22\x02\x03\x04", false, 0, TSMSEncoding::se7Bit, {148, 7}},
      {"header fills all", "a", Repeat("\x01", 139), true, 0, TSMSEncoding::se8Bit, {}},
      {"more than 255 parts", Repeat("a", 153 * 255 + 1), "", false, 0, TSMSEncoding::se7Bit, {}},
  };
  for (const auto& c : cases) {
    const TSMSSplit split = SplitMessage(c.Text, c.UDH, c.Binary, c.MaxMsgs);
    EXPECT_EQ(split.Encoding, c.Encoding) << c.Name;
    EXPECT_EQ(Lengths(split, c.Encoding == TSMSEncoding::seUCS2), c.Lengths) << c.Name;
    std::string joined;
    for (const std::string& part : split.Parts) joined += part;
    if (!split.Parts.empty() && c.MaxMsgs == 0) EXPECT_EQ(joined, c.Text) << c.Name;
  }
}

// Texts the peer splits the same way (concatenated, no header of the
// caller's): its parts are ours, and a character outside the first plane is
// never cut in two.
TEST(SMSSplit, PartsAsThePeerSplitsThem) {
  GS_REQUIRE_GAMMU();
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::vector<std::string> ucs2 = {
      Repeat(kCyrillic, 66) + emoji + Repeat(kCyrillic, 5),  // the pair would straddle the first cut
      Repeat(kCyrillic, 69) + emoji,                          // 71 units: split, the pair last
      Repeat(kCyrillic, 68) + emoji,                          // 70 units: one part
      Repeat(kCyrillic, 133) + emoji + "x",                  // the pair at the second cut
      Repeat(emoji, 40),                                      // pairs only
      Repeat(kCyrillic, 71),
  };
  const std::vector<std::string> gsm = {Repeat("a", 161), Repeat("a", 306), Repeat("a", 160), "@$_ b"};
  for (const bool unicode : {true, false}) {
    const std::vector<std::string>& texts = unicode ? ucs2 : gsm;
    std::vector<std::string> args = {"split", unicode ? "1" : "0"};
    for (const std::string& text : texts) args.push_back(StrToHex(text));
    const auto rows = RunOracle(args);
    ASSERT_EQ(rows.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const TSMSSplit split = SplitMessage(texts[i], "", false, 0);
      EXPECT_EQ(split.Encoding, unicode ? TSMSEncoding::seUCS2 : TSMSEncoding::se7Bit) << i;
      std::vector<std::string> ours;
      for (const std::string& part : split.Parts) ours.push_back(StrToHex(part));
      EXPECT_EQ(ours, rows[i]) << (unicode ? "ucs2 " : "gsm ") << i;
      std::string joined;
      for (const std::string& part : split.Parts) joined += part;
      EXPECT_EQ(joined, texts[i]) << "nothing lost or replaced, " << i;
    }
  }
  // With a part limit the pair is still kept whole: it is dropped with the rest.
  const TSMSSplit limited = SplitMessage(Repeat(kCyrillic, 69) + emoji + "x", "", false, 1);
  ASSERT_EQ(limited.Parts.size(), 1u);
  EXPECT_EQ(limited.Parts[0], Repeat(kCyrillic, 69));
  const TSMSSplit two = SplitMessage(Repeat(kCyrillic, 66) + emoji + Repeat("x", 70), "", false, 1);
  EXPECT_EQ(two.Parts.at(0), Repeat(kCyrillic, 66) + emoji + Repeat("x", 2));
}

TEST(SMSSplit, ReplyAddressElement) {
  EXPECT_EQ(StrToHex(ReplyAddressElement("+420123456789")), "22080C91241032547698");
  EXPECT_EQ(StrToHex(ReplyAddressElement("00420123456789")), "22080C91241032547698");
  EXPECT_EQ(StrToHex(ReplyAddressElement("12345")), "220505812143F5");
  EXPECT_EQ(ReplyAddressElement(""), "");
  EXPECT_EQ(ReplyAddressElement(Repeat("1", 21)), "") << "longer than an address field holds";
}

// ---- submissions -------------------------------------------------------------------

std::mutex gLock;
std::vector<TSMSRequest> gOutbox;
std::vector<std::string> gSubmitMailed;

bool RecordOutbox(const TSMSRequest& request) {
  std::lock_guard guard(gLock);
  gOutbox.push_back(request);
  return true;
}

// Notices to local accounts, as the SMTP engine would file them.
bool RecordNotice(TSMTPConnection& c, const TUserSetting&, const std::string& address, uint16_t) {
  std::ifstream in(c.FileName, std::ios::binary);
  std::lock_guard guard(gLock);
  gSubmitMailed.push_back(address + "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

class SMSSubmitTest : public test::LoginTest {
protected:
  void SetUp() override {
    LoginTest::SetUp();
    Serve({"example.org"});
    PutDomainConfig("example.org", test::SMSDomainConfig());
    Store("example.org", User("peter", "Secret", "example.org"));
    Store("example.org", User("anna", "pw-anna", "example.org"));
    MailServer().Set(TMailServer::SMSLogMode, 1);
    PublishMailServerSettings();
    PublishSMSSettings(MailServer());
    gOutbox.clear();
    gSubmitMailed.clear();
    savedForward = SetIMForwardEntries({.StoreInOutbox = RecordOutbox});
    // The mobile-sync database that tells whether peter's phone sends SMS.
    scopedSettings->ActiveSyncDBConnection = "sqlite:" + (syncDB / "sync.db");
    TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
    entries.HandleUserMail = RecordNotice;
    savedDelivery = SetSMTPDeliveryEntries(entries);
    ASSERT_TRUE(host.Start({.QueueFolder = queue.Path() + "/q"})) << host.Error();
    // Configured but without threads, so the parts stay queued.
    SMSService()->Gateways = {{.ID = "gw1"}, {.ID = "gwoff", .Disabled = true}};
  }
  void TearDown() override {
    host.Stop();
    SetSMTPDeliveryEntries(savedDelivery);
    SetIMForwardEntries(savedForward);
    MailServer().Set(TMailServer::SMSRequireAuth, false);
    PublishSMSSettings(MailServer());
    LoginTest::TearDown();
  }
  void RequireAuth(bool on) {
    MailServer().Set(TMailServer::SMSRequireAuth, on);
    PublishSMSSettings(MailServer());
  }
  // The parts queued, in part order.
  std::vector<TSMSStruct> Queued() {
    std::vector<TSMSStruct> parts;
    for (const auto& entry : std::filesystem::directory_iterator(SMSService()->QueueFolder)) {
      if (!entry.is_regular_file()) continue;
      TSMSStruct part;
      EXPECT_TRUE(ReadQueueFile(entry.path().string(), part)) << entry.path();
      part._FileName = entry.path().filename().string();
      parts.push_back(part);
    }
    std::sort(parts.begin(), parts.end(), [](const TSMSStruct& a, const TSMSStruct& b) { return a.SeqNum < b.SeqNum; });
    return parts;
  }
  void ClearQueue() {
    for (const auto& entry : std::filesystem::directory_iterator(SMSService()->QueueFolder))
      if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  }
  std::string SMSLogText() { return LogText(ltSMS); }
  // peter's phone as an SMS gateway that synchronised its outbox just now,
  // sending or not.
  void PhoneSends(bool sends) {
    ASSERT_TRUE(TActiveSyncDatabase::ForceConsistenceEASTables());
    TActiveSyncQuery sync(TActiveSyncDatabase::ConfiguredConnectionString());
    ASSERT_TRUE(sync);
    ASSERT_TRUE(sync.Run("DELETE FROM devices") && sync.Run("DELETE FROM sms_gateways"));
    ASSERT_TRUE(sync.Run("INSERT INTO devices (device_id,user_id,uri,access_level,outbound_sms,outbox_sync) VALUES "
                         "(7,'peter@example.org','P1','A','" + std::string(sends ? "T" : "F") + "'," +
                         std::to_string(time(nullptr)) + ")"));
    ASSERT_TRUE(sync.Run("INSERT INTO sms_gateways (user_id,device_id) VALUES ('peter@example.org',7)"));
  }

  test::TempDir queue;
  test::TSMSTestHost host;
  TIMForwardEntries savedForward;
  test::TempDir syncDB;
  TSMTPDeliveryEntries savedDelivery;
};

TEST_F(SMSSubmitTest, PartsAreQueuedAndReadByThePeer) {
  GS_REQUIRE_GAMMU();
  struct {
    const char* Name;
    std::string Params;
    size_t Parts;
    std::string Text;    // the whole text as the peer reads it
    const char* Coding;  // the peer's name of the coding
  } const cases[] = {
      {"gsm", "number=%2B420123456789&data=" + Repeat("a", 161), 2, Repeat("a", 161), "Default"},
      {"ucs2", "number=%2B420123456789&data=" + URLEncode(Repeat(kCyrillic, 71)), 2, Repeat(kCyrillic, 71), "Unicode"},
      {"binary", "number=555&binary=1&data=" + URLEncode(Base64EncodeStr(Repeat("\x01\xFE", 70))), 1,
       Repeat("\x01\xFE", 70), "8bit"},
  };
  for (const auto& c : cases) {
    ClearQueue();
    ASSERT_TRUE(SubmitSMSRequest(c.Params + "&sender=peter%40example.org&name=Bob", true)) << c.Name;
    const std::vector<TSMSStruct> parts = Queued();
    ASSERT_EQ(parts.size(), c.Parts) << c.Name;
    std::vector<std::string> args = {"decode"};
    for (const TSMSStruct& part : parts) args.push_back(part.Data);
    const auto rows = RunOracle(args);
    ASSERT_EQ(rows.size(), c.Parts) << c.Name;
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      ASSERT_EQ(r.size(), 8u) << c.Name;
      text += HexToStr(r[1], 2);
      EXPECT_NE(r[3].find(c.Coding), std::string::npos) << c.Name << " " << r[3];
      const TSMSStruct& part = parts[i];
      EXPECT_EQ(part.Sender, "peter@example.org");
      EXPECT_EQ(part.Name, "Bob");
      EXPECT_FALSE(part.MsgID.empty());
      EXPECT_EQ(part.UID, parts[0].UID);
      if (c.Parts > 1) {
        EXPECT_EQ(std::stoi(r[5]), std::stoi(rows[0][5])) << "one reference for all parts";
        EXPECT_LE(std::stoi(r[5]), 126);
        EXPECT_EQ(std::stoi(r[6]), static_cast<int>(c.Parts));
        EXPECT_EQ(std::stoi(r[7]), static_cast<int>(i + 1));
        EXPECT_EQ(part.SeqNum, static_cast<int32_t>(i + 1));
        EXPECT_EQ(part.MultiData, c.Text);
      } else {
        EXPECT_EQ(r[4], "") << "a single part has no header";
        EXPECT_EQ(part.SeqNum, 0);
      }
    }
    EXPECT_EQ(text, c.Text) << c.Name;
  }

  // A reply number travels in the header of every part.
  ClearQueue();
  ASSERT_TRUE(SubmitSMSRequest("number=555&data=hi&reply=%2B420123456789", true));
  const auto rows = RunOracle({"decode", Queued().at(0).Data});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "0A22080C91241032547698");
}

// Whatever the text, the phone and our own reader get it back as given. ESC
// would escape to the extension table in 7-bit text, so a text holding it
// goes as UCS-2.
TEST_F(SMSSubmitTest, TextsComeBackAsSubmitted) {
  GS_REQUIRE_GAMMU();
  const std::string texts[] = {
      "$\x1B", "a\x1B" "b", "\x1B", "x\x1B\x1B(", "Euro \x1B\x65 @_", "plain $ @ _ text", Repeat("\x1B", 75),
  };
  for (const std::string& text : texts) {
    ClearQueue();
    ASSERT_TRUE(SubmitSMSRequest("number=555&data=" + URLEncode(text), true)) << StrToHex(text);
    std::vector<std::string> args = {"decode"};
    std::string ours;
    for (const TSMSStruct& part : Queued()) {
      args.push_back(part.Data);
      TGSMSMSClass sms;
      ASSERT_TRUE(sms.SetPDU(part.Data));
      ours += sms.Data;
    }
    EXPECT_EQ(StrToHex(ours), StrToHex(text)) << "our reader";
    std::string theirs;
    for (const auto& row : RunOracle(args)) theirs += row.at(1);
    EXPECT_EQ(theirs, StrToHex(text)) << "the phone";
  }
}

TEST_F(SMSSubmitTest, OutboxAndTheSendersPhone) {
  // "Outbox" files the text for the sender's phone; nothing is queued.
  ASSERT_TRUE(SubmitSMSRequest("id=Outbox&sender=peter%40example.org&number=555&data=hello", true));
  ASSERT_EQ(gOutbox.size(), 1u);
  EXPECT_EQ(gOutbox[0].Sender, "peter@example.org");
  EXPECT_EQ(gOutbox[0].Number, "555");
  EXPECT_EQ(gOutbox[0].Text, "hello");
  EXPECT_TRUE(Queued().empty());

  // A phone that sends SMS takes it without being asked; else it is queued.
  PhoneSends(true);
  ASSERT_TRUE(SubmitSMSRequest("sender=peter%40example.org&number=555&data=again", true));
  EXPECT_EQ(gOutbox.size(), 2u);
  PhoneSends(false);
  ASSERT_TRUE(SubmitSMSRequest("sender=peter%40example.org&number=555&data=queued", true));
  EXPECT_EQ(gOutbox.size(), 2u);
  EXPECT_EQ(Queued().size(), 1u);
  // A gateway named keeps it off the phone.
  PhoneSends(true);
  ASSERT_TRUE(SubmitSMSRequest("id=gw1&sender=peter%40example.org&number=555&data=gw", true));
  EXPECT_EQ(gOutbox.size(), 2u);
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(SMSSubmitTest, RefusedGatewaysAreLoggedAndTheSenderTold) {
  EXPECT_FALSE(SubmitSMSRequest("id=gwoff&sender=peter%40example.org&number=555&data=lost", true));
  EXPECT_FALSE(SubmitSMSRequest("id=nogw&number=555&data=lost", true));
  EXPECT_TRUE(Queued().empty());
  const std::string log = SMSLogText();
  EXPECT_NE(log.find("Disabled gateway id gwoff"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid gateway id nogw"), std::string::npos) << log;
  std::lock_guard guard(gLock);
  ASSERT_EQ(gSubmitMailed.size(), 1u) << "the request without a sender tells no one";
  EXPECT_NE(gSubmitMailed[0].find("for <peter@example.org>"), std::string::npos) << gSubmitMailed[0];
  EXPECT_NE(gSubmitMailed[0].find("Action: failed"), std::string::npos) << gSubmitMailed[0];
}

TEST_F(SMSSubmitTest, WhoMustAuthenticateAndWhomTheServerVouchesFor) {
  RequireAuth(true);
  EXPECT_FALSE(SubmitSMSRequest("number=555&data=x", false));
  EXPECT_TRUE(SubmitSMSRequest("number=555&data=x", true)) << "the server's own request";
  EXPECT_TRUE(SubmitSMSRequest("user=peter%40example.org&pass=Secret&number=555&data=x", false));
  RequireAuth(false);
  EXPECT_TRUE(SubmitSMSRequest("number=555&data=x", false));

  // "authenticated" from the web is ignored: the password is checked.
  EXPECT_FALSE(SubmitSMSRequest("authenticated=1&user=peter%40example.org&pass=wrong&number=555&data=x", false));
  EXPECT_FALSE(host.SubmitWebForm("authenticated=1&user=peter%40example.org&pass=wrong&number=555&data=x"));
  const std::string log = SMSLogText();
  EXPECT_NE(log.find("Checking authentication for peter@example.org"), std::string::npos) << log;
  EXPECT_NE(log.find("peter@example.org not authenticated or cannot send sms"), std::string::npos) << log;
  EXPECT_NE(log.find("pass=***"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "no password in the log";
  EXPECT_EQ(log.find("Secret"), std::string::npos) << "no password in the log";

  // The server's own SMSHTTP request vouches for its user, and the parts
  // count for that account.
  ClearQueue();
  ASSERT_TRUE(SendSMSOverHTTP("+420123456789?maxmsgs=0", Repeat("a", 161), "peter@example.org", "peter@example.org",
                              "<m1@example.org>", ""));
  const std::vector<TSMSStruct> parts = Queued();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].AuthID, "peter@example.org");
  EXPECT_EQ(parts[0].MsgID, "<m1@example.org>");
  // One part sent with his password above, two now.
  EXPECT_EQ(Get(Folder(User("peter", "", "example.org")) + kSMSStatsFile).substr(0, 2), "3;");
  EXPECT_NE(SMSLogText().find("peter@example.org authenticated"), std::string::npos);
}

// Requests of one user at the same moment never pass the monthly limit,
// for an account and for a stand-alone SMS user alike.
TEST_F(SMSSubmitTest, ConcurrentRequestsStopAtTheMonthlyLimit) {
  const std::string peter = Folder(User("peter", "", "example.org"));
  std::filesystem::create_directories(peter);
  test::Put(peter + kSMSSettingsFile, "::::4:0:0:0:0:0:");
  test::Put(ConfigPath() + kSMSUsersFile, "kiosk:pw-kiosk:::4:0:0:0:0:0:\r\n");
  const struct {
    const char* Name;
    std::string Params;
  } cases[] = {
      {"account", "user=peter%40example.org&pass=Secret&number=555&data=x"},
      {"stand-alone user", "user=kiosk&pass=pw-kiosk&number=555&data=x"},
  };
  constexpr int kThreads = 8;
  for (const auto& c : cases) {
    ClearQueue();
    std::atomic<int> ready{0}, passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (SubmitSMSRequest(c.Params, false)) ++passed;
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), 4) << c.Name;
    EXPECT_EQ(Queued().size(), 4u) << c.Name;
    EXPECT_FALSE(SubmitSMSRequest(c.Params, false)) << c.Name << ": the limit stays reached";
  }
  EXPECT_EQ(test::Get(peter + kSMSStatsFile).substr(0, 2), "4;");
  EXPECT_NE(SMSUserLines().at(0).find(":4:4:"), std::string::npos) << "limit and count of the stand-alone user";
}

// Run only as a child of the test below: counts single parts for the
// account folder it is given until its tries are used up, and prints how
// many were let through.
constexpr const char* kCounterChildFolder = "GS_SMS_COUNTER_FOLDER";
constexpr int kCounterChildTries = 30;

TEST(SMSCounterChild, DISABLED_Reserves) {
  const char* folder = std::getenv(kCounterChildFolder);
  ASSERT_NE(folder, nullptr);
  const std::string base = folder;
  SetRuntimeFolder(base + "/run");
  SetConfigPath(base + "/config/");
  SMSUserUnit::TSMSUserInfo account(base + "/mailbox/", "");
  account.FIndex = -1;
  account.FMaxSend = 40;
  int passed = 0;
  for (int i = 0; i < kCounterChildTries; ++i)
    if (account.ReserveSent(1)) ++passed;
  std::printf("passed %d\n", passed);
  SetRuntimeFolder(test::SuiteRuntimeFolder());
}

// Two processes counting for one account share its limit.
TEST(SMSCounter, TwoProcessesShareTheLimit) {
  test::TempDir dir;
  for (const char* sub : {"run", "config", "mailbox"}) std::filesystem::create_directories(dir / sub);
  test::TChildProcess children[2];
  for (test::TChildProcess& child : children) {
    TSpawnOptions options;
    options.CaptureOutput = true;
    options.Environment = {std::string(kCounterChildFolder) + "=" + dir.Path()};
    ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_filter=SMSCounterChild.DISABLED_Reserves",
                             "--gtest_also_run_disabled_tests"},
                            options))
        << child.LastError();
  }
  int passed = 0;
  for (test::TChildProcess& child : children) {
    std::string output;
    while (child.ReadSome(output, 1000)) {
    }
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(child.ExitCode(), 0) << output;
    const size_t at = output.find("passed ");
    ASSERT_NE(at, std::string::npos) << output;
    passed += std::atoi(output.c_str() + at + 7);
  }
  EXPECT_EQ(passed, 40) << "60 tries against a limit of 40";
  EXPECT_EQ(test::Get(dir.Path() + "/mailbox/" + kSMSStatsFile).substr(0, 3), "40;");
}

TEST_F(SMSSubmitTest, NoticesGoOnlyToTheSubmittersOwnAddress) {
  // Anna names Peter as sender: the text is sent, but Peter hears nothing
  // of it, now or from the gateway later.
  ASSERT_TRUE(
      SubmitSMSRequest("user=anna%40example.org&pass=pw-anna&sender=peter%40example.org&number=5&data=x", false));
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].Sender, "");
  EXPECT_FALSE(
      SubmitSMSRequest("id=gwoff&user=anna%40example.org&pass=pw-anna&sender=peter%40example.org&number=5"
                       "&data=x",
                       false));
  EXPECT_TRUE(SubmitSMSRequest("id=Outbox&sender=peter%40example.org&number=5&data=x", false));
  EXPECT_TRUE(gOutbox.empty()) << "nor does his phone send it";
  {
    std::lock_guard guard(gLock);
    EXPECT_TRUE(gSubmitMailed.empty());
  }
  // Her own address gets the notice.
  EXPECT_FALSE(
      SubmitSMSRequest("id=gwoff&user=anna%40example.org&pass=pw-anna&sender=anna%40example.org&number=5"
                       "&data=x",
                       false));
  std::lock_guard guard(gLock);
  ASSERT_EQ(gSubmitMailed.size(), 1u);
  EXPECT_NE(gSubmitMailed[0].find("for <anna@example.org>"), std::string::npos) << gSubmitMailed[0];
}

TEST_F(SMSSubmitTest, MalformedParameterLists) {
  struct {
    const char* Params;
    bool Accepted;
  } const cases[] = {
      {"", false},
      {"&&&===&", false},
      {"number=", false},
      {"data=x", false},
      {"number=%ZZ&data=%", true},
      {"number=555&udh=!!!notbase64&data=x", true},
      {"number=555&binary=1&data=%00%01", true},
      {"number=555&dcs=999999999999&pid=-7&maxmsgs=-3&data=x", true},
      {"number=555&maxmsgs=abc&data=x", true},
      // An alphabet in "dcs" gives way to the one the text needs.
      {"number=5&dcs=8&binary=1&data=AAEC", true},
      {"number=5&dcs=12&data="
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       true},
      {"number=5&udh="
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&data=x",
       false},  // the header leaves no room
      {"number=555&reply=%2B"
       "1111111111111111111111111&data=x",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(SubmitSMSRequest(c.Params, true), c.Accepted) << c.Params;
  // Every part queued is a PDU the codec reads back.
  for (const TSMSStruct& part : Queued()) {
    TGSMSMSClass sms;
    EXPECT_TRUE(sms.SetPDU(part.Data)) << part.Data;
    EXPECT_NE(sms.DCS & kSMSDCSAlphabetMask, kSMSDCSAlphabetMask) << part.Data;
  }
  // Without the running service nothing is accepted.
  host.Stop();
  EXPECT_FALSE(SubmitSMSRequest("number=555&data=x", true));
}

}  // namespace
}  // namespace gs
