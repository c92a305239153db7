// The mail the accounts subsystem has the server write, as the engine
// composes it (to outside addresses, so that it is forwarded and recorded): the send-out limit notice and the quota
// warning, read back with the MIME parser.
#include <gtest/gtest.h>

#include <memory>

#include "accounts/AccountUnitCalls.h"
#include "db/StructureUnitTexts.h"
#include "mime/MailParser.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

class ServerMailTest : public test::TDeliveryTest {
protected:
  struct TMail {
    std::string From, To, Subject, Body, Envelope;
  };
  void SetUp() override {
    TDeliveryTest::SetUp();
    Entries.OnForward = [this](TSMTPConnection& n) {
      std::unique_ptr<TMailParser> parsed(TMailParser::ParseFile(n.FileName, false));
      ASSERT_NE(parsed, nullptr);
      Mail.push_back({parsed->GetHeaderFirstAnsiString("from: "), parsed->GetHeaderFirstAnsiString("to: "),
                      parsed->GetHeaderFirstAnsiString("subject: "), parsed->BodyText(false), n.From});
    };
  }
  std::vector<TMail> Mail;
};

TEST_F(ServerMailTest, TheSMTPUnitServesTheServerMail) {
  IServerMailCalls& calls = ServerMailCalls();
  const std::string body =
      "User ann@example.org has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: 1.00 MB\r\n"
      "messages: unlimited";
  ASSERT_TRUE(calls.SendServerMessage("boss@remote.net", "User ann@example.org has exceeded the Send out limit", body,
                                      "example.org"));
  ASSERT_EQ(Mail.size(), 1u);
  EXPECT_EQ(Mail[0].Subject, "User ann@example.org has exceeded the Send out limit");
  // Header mailboxes go in angle brackets.
  EXPECT_EQ(Mail[0].To, "<boss@remote.net>");
  EXPECT_NE(Mail[0].From.find("@example.org"), std::string::npos) << Mail[0].From;
  EXPECT_EQ(Mail[0].Body.substr(0, body.size()), body);
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  EXPECT_NE(Entries.Only("forward")[0].find("<boss@remote.net>"), std::string::npos) << Entries.Only("forward")[0];

  // The quota warning goes to both addresses of the ";"-list.
  ASSERT_TRUE(calls.SendQuotaWarning("ann@remote.net;ann@home.test", "ann@example.org"));
  ASSERT_EQ(Mail.size(), 2u);
  EXPECT_EQ(Mail[1].Subject, kMsgMailboxQuotaSubject);
  EXPECT_NE(Mail[1].Body.find(kMsgMailboxQuotaText), std::string::npos) << Mail[1].Body;
  EXPECT_EQ(Mail[1].To, "<ann@remote.net>, <ann@home.test>");
  EXPECT_NE(Mail[1].From.find("@example.org"), std::string::npos) << Mail[1].From;
  const std::string forward = Entries.Only("forward")[1];
  EXPECT_NE(forward.find("<ann@remote.net>;<ann@home.test>;"), std::string::npos) << forward;
  // No address, nothing sent.
  EXPECT_FALSE(calls.SendServerMessage("", "s", "b", "example.org"));
  EXPECT_EQ(Mail.size(), 2u);
}

}  // namespace
}  // namespace gs
