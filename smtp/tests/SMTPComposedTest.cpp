// Messages the server composes: body lines (dot-stuffed, trimmed or only
// CR-cut, expanded), the one-line subject, the send kinds and the null
// sender.
#include <gtest/gtest.h>

#include "smtp/SMTPUnitComposed.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

// Sends composed messages through SendComposedMessage and checks both ways they can leave: as
// mail, caught when the delivery entry forwards the message file, and as instant messages, caught
// by a stub messaging service. ComposedTest's forward hook copies each mail's text into a list, so
// the tests compare headers and body without following file paths. Envelope details are read from
// the recorded forward calls instead. Both lists grow with each send, so a test has to clear them
// or count across sends.
class TIMSent final : public ISMTPMessaging {
public:
  bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Text) override {
    Sent.push_back(From + " -> " + To + "\n" + Text);
    return true;
  }
  std::vector<std::string> Sent;
};

class ComposedTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    // The file is read inside the hook, while the forward is under way, so the checks work on a
    // copy and don't depend on how long the file stays.
    Entries.OnForward = [this](TSMTPConnection& n) {
      Mail.push_back(test::TTestContentSecurity::LoadFileText(n.FileName));
    };
  }
  std::vector<std::string> Mail;
};

TEST_F(ComposedTest, BodyLinesAndSubject) {
  struct TCase {
    const char* Name;
    bool TrimCROnly;
    std::string Body;
  } cases[] = {
      {"trimmed", false, "Hello %%domain%%\r\n.hidden\n  indented  \r\n..two"},
      {"CR only", true, "Hello %%domain%%\r\n.hidden\n  indented  \r\n..two"},
  };
  // Both rows share one input: a bare LF becomes CRLF and a leading dot is doubled, so "..two"
  // gives "...two". Only the blanks around "indented" tell the two modes apart.
  const std::string expected[] = {"Hello example.org\r\n..hidden\r\nindented\r\n...two\r\n\r\n",
                                  "Hello example.org\r\n..hidden\r\n  indented  \r\n...two\r\n\r\n"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    Mail.clear();
    Entries.Calls.clear();
    TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>"});
    // The subject holds a line break followed by a Bcc header. Only the text before the break may
    // reach the mail, otherwise a subject could add headers of its own.
    SendComposedMessage(&c, "Server <server@%%domain%%>", "Pager <pager@remote.net>, other@remote.net",
                        "Alert for %%domain%%\r\nBcc: everyone@remote.net", cases[i].Body, false, sstEmail, false,
                        cases[i].TrimCROnly);
    ASSERT_EQ(Mail.size(), 1u);
    const std::string& text = Mail[0];
    EXPECT_NE(text.find("\r\nSubject: Alert for example.org\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bcc:"), std::string::npos);
    EXPECT_NE(text.find("From: Server <server@example.org>\r\n"), std::string::npos);
    // The first empty line ends the headers; adding 4 skips its CRLF CRLF, so the whole body is
    // compared, including the empty line at its end.
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), expected[i]);
    ASSERT_EQ(Entries.Only("forward").size(), 1u);
    EXPECT_NE(Entries.Only("forward")[0].find("<pager@remote.net>;<other@remote.net>;"), std::string::npos)
        << Entries.Only("forward")[0];
    EXPECT_NE(Entries.Only("forward")[0].find("from=Server <server@example.org>"), std::string::npos);
  }
}

TEST_F(ComposedTest, KindsAndNullSender) {
  TIMSent im;
  // Declared after im, so it is destroyed first and the stub outlives its registration.
  test::TServed<ISMTPMessaging> served(SetSMTPMessaging, &im);
  const std::string bodyFile = WriteFile("body.txt", "line one\r\n.dot\r\n");
  // Both: the instant message and the mail come from one file.
  SendComposedMessage(nullptr, "<server@example.org>", "ops@remote.net", "Report", bodyFile, true, sstEmailIM, true,
                      false);
  ASSERT_EQ(im.Sent.size(), 1u);
  // No e-mail gateway service: the server's domain sends it.
  EXPECT_EQ(im.Sent[0].rfind("<example.org> -> ops@remote.net\n", 0), 0u) << im.Sent[0];
  EXPECT_NE(im.Sent[0].find("Subject: Report\r\nFrom: <server@example.org>\r\n\r\nline one"), std::string::npos)
      << im.Sent[0];
  ASSERT_EQ(Mail.size(), 1u);
  EXPECT_NE(Mail[0].find("From: <server@example.org>\r\n"), std::string::npos);
  EXPECT_EQ(Mail[0].substr(Mail[0].find("\r\n\r\n") + 4), "line one\r\n..dot\r\n\r\n");
  // The null sender is the envelope's only.
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  EXPECT_NE(Entries.Only("forward")[0].find(" from=<> "), std::string::npos) << Entries.Only("forward")[0];
  // IM only: no mail; no temporary file is left behind.
  Mail.clear();
  SendComposedMessage(nullptr, "<server@example.org>", "xmpp:ops@im.example.org", "Again", "text", false, sstIM,
                      false, false);
  // The stub's list was not cleared, so 2 is one message from the first send plus one from this
  // send.
  EXPECT_EQ(im.Sent.size(), 2u);
  EXPECT_TRUE(Mail.empty());
}

}  // namespace
}  // namespace gs
