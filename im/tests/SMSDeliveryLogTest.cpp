// The SMS gateway's lines in the sender's delivery log: written through the
// mail flow's log writer for a sender of a local domain while the switch is
// on, and nothing otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/AccountUnitStore.h"
#include "db/AccountRecords.h"
#include "im/SMSGatewayUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "smtp/tests/SMTPTestServices.h"

namespace gs {
namespace {

class SMSDeliveryLogTest : public test::TMailFlowTest {
protected:
  // The base class goes first because MailRoot is used here. Alice's record must point at Mailbox,
  // since LogFile looks for the log there.
  void SetUp() override {
    TMailFlowTest::SetUp();
    SetDeliveryLog(true);
    Mailbox = MailRoot + "example.org/alice/";
    TUserSetting account = test::MakeAccount(aaUser, "alice@example.org");
    account.Set(UserFields::MailBoxPath, Mailbox);
    ASSERT_GE(WriteAccountRecord("example.org", account, FindAccountRecordIndex("example.org", "alice")), 0);
  }
  // Copies the current settings and changes one switch, so the rest of the engine settings stay as
  // they were.
  static void SetDeliveryLog(bool on) {
    TSMTPEngineSettings engine = SMTPEngineSettings();
    engine.DeliveryLog = on;
    SetSMTPEngineSettings(engine);
  }
  static TSMSStruct Sent(const std::string& authID) {
    TSMSStruct part;
    part.Number = "+420123456789";
    part.Sender = authID;
    part.AuthID = authID;
    part.MsgID = "<m1@example.org>";
    return part;
  }
  std::string LogFile() const { return Mailbox + "~delivery/201601.log"; }

  // Makes example.org a local domain for the life of the fixture; example.net stays foreign.
  test::TServedDomains Domains{"example.org"};
  std::string Mailbox;
};

TEST_F(SMSDeliveryLogTest, SentAndFailedPartsOfALocalSenderAreLogged) {
  ASSERT_TRUE(LogSMSDelivery(nullptr, Sent("alice@example.org"), 2));
  ASSERT_TRUE(LogSMSDelivery(nullptr, Sent("alice@example.org"), 1));
  const std::string text = test::ReadAll(LogFile());
  std::vector<std::string> lines;
  // Only text ended by CRLF counts as a line, so an unfinished last line would show up as a wrong
  // count.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << text;
  // The last argument of LogSMSDelivery appears as the field right after the message id.
  EXPECT_NE(lines[0].find(";<m1@example.org>;2;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("420123456789"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(";<m1@example.org>;1;"), std::string::npos) << lines[1];
}

TEST_F(SMSDeliveryLogTest, NothingWithoutTheSwitchOrALocalSender) {
  EXPECT_FALSE(LogSMSDelivery(nullptr, Sent("bob@example.net"), 2)) << "not a local domain";
  EXPECT_FALSE(LogSMSDelivery(nullptr, Sent("alice"), 2)) << "no domain at all";
  // The same sender is logged while the switch is on, so this refusal can only come from the
  // switch.
  SetDeliveryLog(false);
  EXPECT_FALSE(LogSMSDelivery(nullptr, Sent("alice@example.org"), 2));
  // Checked after all three calls, so none of them may have created the file in Alice's mailbox.
  EXPECT_FALSE(FileExistsUtf8(LogFile(), true));
}

}  // namespace
}  // namespace gs
