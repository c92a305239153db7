// SMS submission requests: splitting texts into parts, the reply address
// element, the parts queued (read back by python3-gammu), the sender's
// phone outbox, refused gateways with their notices, who must authenticate
// and whom the server vouches for, and malformed parameter lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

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
