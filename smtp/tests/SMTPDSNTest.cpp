// Delivery status notifications as written to the sender: the multipart
// layout, the envelope id, the recipients, the sender they go to and the
// returned part as RET asks, each read back by the MIME parser and by
// Python's email package.
#include <gtest/gtest.h>

#include <memory>

#include "Components/Lib/FileUnit.h"
#include "mime/MailParser.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeUnitHeaderWords.h"
#include "smtp/SMTPUnitDSN.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPMailCheck.h"

namespace gs {
namespace {

// Checks the notifications SendDSN builds for delivered, relayed, delayed and failed messages. A
// test writes an original message, calls SendDSN and reads the captured report, its envelope
// sender and the recorded forward call. The report is then examined as raw text, in one test
// through the program's own MIME parser, and through Python's email package where that is
// available. Captured reports pile up within a test, so loops note the count before each send.
TEST(DSNUnit, TheUnitServesTheDeliveryEntry) { EXPECT_NE(SMTPDeliveryEntries().SendDSN, nullptr); }

// Adds to the base fixture a two-recipient message to report on and a way to list the part types
// of a report.
class DSNTest : public test::TSentMailTest {
protected:
  // A message from ann@remote.net to two local recipients, with Body.
  TSMTPConnection Original(const std::string& body, const std::string& extraHeaders = std::string()) {
    TSMTPConnection c = Message("<ann@remote.net>", {"<bob@example.org>", "<carl@example.org>"});
    c.FileName = WriteFile("orig.eml", "From: ann@remote.net\r\nTo: bob@example.org\r\nSubject: hi\r\n" +
                                           extraHeaders + "Message-Id: <m1@remote.net>\r\n\r\n" + body);
    return c;
  }
  std::string Text(size_t index) { return SentText(index); }
  // The part tree of our parser: "type" of each part, depth first.
  static void Tree(TMailStructure* part, std::vector<std::string>& types) {
    TContentTypeHeader* type = part->ContentType(false);
    // A part without a Content-Type header yields a null pointer and is listed as "-".
    types.push_back(type ? type->MimeType() : std::string("-"));
    for (int32_t i = 0; i < part->PartCount(); ++i)
      Tree(static_cast<TMailStructure*>(part->GetPart(i)), types);
  }
  // Another name for the base class's list, not a copy, so reports captured there appear here at
  // once.
  std::vector<std::string>& Reports = Sent;
};

TEST_F(DSNTest, SuccessReportLayout) {
  TSMTPConnection c = Original("Hello\r\n", "Original-Envelope-Id: ENV42\r\n");
  c.ENVID = "ENV42";
  SendDSN(c, kDSNDelivered, "bob@example.org", "", "");
  ASSERT_EQ(Reports.size(), 1u);
  // Reports go out with the null sender, so by the SMTP rules a report that cannot be delivered
  // brings no further report back.
  EXPECT_EQ(Envelopes[0], "<>");
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  EXPECT_NE(Entries.Only("forward")[0].find("forward <ann@remote.net>;"), std::string::npos)
      << Entries.Only("forward")[0];

  std::unique_ptr<TMailParser> parsed(TMailParser::ParseFile(Reports[0], false));
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> types;
  // Depth first means a parent comes before its children: the returned message "-" follows the
  // message/rfc822 part that holds it.
  Tree(parsed.get(), types);
  // The returned message has no Content-Type of its own ("-").
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/report", "text/plain", "message/delivery-status",
                                             "message/rfc822", "-"}));
  EXPECT_EQ(parsed->GetHeaderFirstAnsiString("subject: "), "Delivery notification (success)");
  EXPECT_EQ(parsed->GetHeaderFirstAnsiString("in-reply-to: "), "<m1@remote.net>");
  EXPECT_EQ(parsed->GetHeaderFirstAnsiString("original-envelope-id: "), "ENV42");

  const std::string text = Text(0);
  // The header block in its order, the report's own subject after it.
  const std::vector<std::string> order = {"Received: ", "\r\nDate: ", "\r\nFrom: ", "\r\nTo: <ann@remote.net>",
                                          "\r\nMessage-Id: ", "\r\nSubject: ", "\r\nIn-Reply-To: ",
                                          "\r\nReferences: ", "\r\nOriginal-Envelope-Id: ENV42", "\r\nMIME-Version: 1.0"};
  size_t at = 0;
  for (const std::string& item : order) {
    // Each search starts where the previous header was found, so a header that is present but out
    // of order fails too.
    const size_t found = text.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << "\n" << text;
    at = found;
  }
  // The text must end with the closing delimiter, whose last characters are "--" and a line end.
  EXPECT_EQ(text.substr(text.size() - 4), "--\r\n");

  std::vector<std::string> py;
  // When this returns false the test ends here; the checks on the raw text and with our own parser
  // have already run.
  if (!test::EmailPackageReport(Reports[0], {"subject", "original-envelope-id"}, py)) return;
  const std::string all = testing::PrintToString(py);
  EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << all;
  // The number after "part" is the nesting depth: the three parts of the report are at 1 and the
  // returned message is at 2.
  for (const char* line : {"part 0 multipart/report", "part 1 text/plain", "part 1 message/delivery-status",
                           "part 1 message/rfc822", "part 2 text/plain", "original-envelope-id: ENV42",
                           "text Your message (id ENV42) was successfully delivered to:", "text bob@example.org",
                           "field Original-Envelope-ID: ENV42",
                           "field Original-Recipient: RFC822; bob@example.org",
                           "field Final-Recipient: RFC822; bob@example.org", "field Action: delivered", "text Hello"})
    EXPECT_TRUE(test::HasLine(py, line)) << line << "\n" << all;
  EXPECT_EQ(test::LinesStarting(py, "field Reporting-MTA: DNS; ").size(), 1u) << all;
  // The report is bob's alone: carl, who asked for none, is not named.
  EXPECT_EQ(test::LinesStarting(py, "field Action: ").size(), 1u) << all;
  EXPECT_EQ(text.find("carl@"), std::string::npos) << text;
}

TEST_F(DSNTest, KindsSubjectsAndSentences) {
  // These settings appear in the texts of the delay warning: 90 is written as minutes, 2880
  // minutes as 48 hours. They take effect through Apply.
  Settings.DelayWarningMinutes = 90;
  Settings.MaxQueueMinutes = 2880;
  Apply();
  struct TCase {
    int32_t Kind;
    std::string EnvId, Subject;
    std::vector<std::string> Lines;
  } cases[] = {
      {kDSNDelivered, "", "Delivery notification (success)", {"text Your message was successfully delivered to:"}},
      {kDSNRelayed,
       "E7",
       "Delivery notification (mail relayed)",
       {"text Your message (id E7) was successfully relayed to mx.remote.net. The message was addressed to:",
        "text Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the "
        "delivery fails, this will be the only delivery status notification sent.",
        "field Action: relayed"}},
      {kDSNDelayed,
       "",
       "Warning: could not send message for past 90 minutes",
       {"text     **      THIS IS A WARNING MESSAGE ONLY      **",
        "text Warning: message still undelivered after 90 minutes",
        "text Will keep trying until message is 48 hours old", "field Action: delayed"}},
      {kDSNFailed,
       "",
       "Returned mail: could not connect and send the mail to mx.remote.net",
       {"text 554 could not connect and send the mail to mx.remote.net", "field Action: failed",
        "field Status: 5.0.0"}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Subject);
    TSMTPConnection c = Original("Hello\r\n");
    c.ENVID = t.EnvId;
    const size_t before = Reports.size();
    // The semicolons split this into "+4912345", "second line", an empty item and "not shown"; the
    // list ends at the empty item. None of the items is an address of the message, so the report
    // falls back to both of its recipients.
    SendDSN(c, t.Kind, "+4912345;second line;;not shown", "mx.remote.net", "Extra words");
    ASSERT_EQ(Reports.size(), before + 1);
    std::vector<std::string> py;
    // The remaining checks need Python's output, so without it the loop goes on to the next kind.
    if (!test::EmailPackageReport(Reports.back(), {"subject"}, py)) continue;
    const std::string all = testing::PrintToString(py);
    EXPECT_TRUE(test::HasLine(py, "subject: " + t.Subject)) << all;
    EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << all;
    for (const std::string& line : t.Lines) EXPECT_TRUE(test::HasLine(py, line)) << line << "\n" << all;
    // The caller's lines up to the first empty one, and the extra text.
    EXPECT_TRUE(test::HasLine(py, "text +4912345")) << all;
    EXPECT_TRUE(test::HasLine(py, "text second line")) << all;
    EXPECT_FALSE(test::HasLine(py, "text not shown")) << all;
    EXPECT_TRUE(test::HasLine(py, "text Extra words")) << all;
    // Lines that name no recipient: a block for each of the message's.
    EXPECT_EQ(test::LinesStarting(py, "field Final-Recipient: "),
              (std::vector<std::string>{"field Final-Recipient: RFC822; bob@example.org",
                                        "field Final-Recipient: RFC822; carl@example.org"}))
        << all;
    EXPECT_EQ(test::LinesStarting(py, "field Action: ").size(), 2u) << all;
  }
  // A relayed report for both recipients: one block each.
  TSMTPConnection c = Original("Hello\r\n");
  // Here the caller names the recipients itself: the blocks follow its order and its upper and
  // lower case, without the angle brackets.
  SendDSN(c, kDSNRelayed, "<Carl@Example.org>;bob@example.org", "mx.remote.net", "");
  std::vector<std::string> py;
  if (!test::EmailPackageReport(Reports.back(), {}, py)) return;
  EXPECT_EQ(test::LinesStarting(py, "field Original-Recipient: "),
            (std::vector<std::string>{"field Original-Recipient: RFC822; Carl@Example.org",
                                      "field Original-Recipient: RFC822; bob@example.org"}))
      << testing::PrintToString(py);
}

TEST_F(DSNTest, ReportsGoToTheDecodedSenderAndNeverToTheNullSender) {
  TSMTPConnection c = Original("Hello\r\n");
  c.From = "<SRS0=key=ann@remote.net@example.org>";
  SendDSN(c, kDSNFailed, "bob@example.org", "mx", "");
  ASSERT_EQ(Entries.Only("forward").size(), 1u);
  EXPECT_NE(Entries.Only("forward")[0].find("forward <ann@remote.net>;"), std::string::npos)
      << Entries.Only("forward")[0];
  EXPECT_NE(Text(0).find("\r\nTo: <ann@remote.net>\r\n"), std::string::npos);
  // The returned message names the rewritten sender it came with.
  EXPECT_NE(Text(0).find("\r\nReturn-Path: <SRS0=key=ann@remote.net@example.org>\r\n"), std::string::npos);

  // There is nobody to report to for the null sender, and an answer could start a mail loop. Both
  // counts stay at 1 from the first call.
  c.From = "<>";
  SendDSN(c, kDSNFailed, "bob@example.org", "mx", "");
  EXPECT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Entries.Only("forward").size(), 1u);
}

TEST_F(DSNTest, AMissingMessageGivesAnEmptyReturnedPart) {
  TSMTPConnection c = Original("Hello\r\n");
  // Removed before the call, so SendDSN finds a file name in the record but no file behind it.
  DeleteFileUtf8(c.FileName, true);
  SendDSN(c, kDSNDelayed, "bob@example.org", "mx", "");
  ASSERT_EQ(Reports.size(), 1u);
  const std::string text = Text(0);
  // The arrival date falls back to now; the part is closed all the same.
  EXPECT_NE(text.find("\r\nArrival-Date: "), std::string::npos) << text;
  // The Return-Path line is still written, since the sender comes from the record and not from the
  // lost file.
  const size_t part = text.find("Content-Type: message/rfc822\r\n\r\nReturn-Path: <ann@remote.net>\r\n");
  ASSERT_NE(part, std::string::npos) << text;
  EXPECT_EQ(text.find("Subject: hi", part), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "--\r\n");
  // A strict reader must find no defects even though the returned part holds nothing but its
  // Return-Path.
  std::vector<std::string> py;
  if (!test::EmailPackageReport(Reports[0], {}, py)) return;
  EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << testing::PrintToString(py);
  EXPECT_TRUE(test::HasLine(py, "part 1 message/rfc822")) << testing::PrintToString(py);
}

TEST_F(DSNTest, ReturnedPartFollowsRET) {
  std::string body;
  // Each line has 9 + 60 characters and a CRLF, 71 bytes in all, so the body is 14200 bytes: well
  // over the 4096-byte cut and the limit of 1000, and well under the limit of 10 MB. The numbers
  // run from 1000 to 1199, so the first and the last line can be told apart.
  for (int i = 0; i < 200; ++i) body += "line " + std::to_string(1000 + i) + std::string(60, 'x') + "\r\n";
  // HasFirst and HasLast say whether the first and last body lines come back: both for the full
  // message, only the first for a cut one, neither for headers alone. RET "full" in lower case
  // counts as FULL.
  struct TCase {
    const char* Name;
    std::string RET;
    int64_t FullLimit;
    std::string PartType;
    bool HasFirst, HasLast;
  } cases[] = {
      {"none: cut after the line that passes 4096 bytes", "", 10 << 20, "message/rfc822", true, false},
      {"HDRS: the header block", "HDRS", 10 << 20, "text/rfc822-headers", false, false},
      {"FULL: all of it", "full", 10 << 20, "message/rfc822", true, true},
      {"FULL over the limit: the header block", "FULL", 1000, "text/rfc822-headers", false, false},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // The size limit can turn FULL into headers only, so it is set and applied anew for each case.
    Settings.DSNFullReturnLimit = t.FullLimit;
    Apply();
    TSMTPConnection c = Original(body);
    c.RET = t.RET;
    const size_t before = Reports.size();
    SendDSN(c, kDSNFailed, "bob@example.org", "mx", "");
    ASSERT_EQ(Reports.size(), before + 1);
    // The choice of what to return must not be written back to the record, even when the limit
    // overrides FULL.
    EXPECT_EQ(c.RET, t.RET);
    const std::string text = Text(before);
    const size_t part = text.find("Content-Type: " + t.PartType + "\r\n\r\nReturn-Path: <ann@remote.net>\r\n");
    ASSERT_NE(part, std::string::npos) << text;
    // The original headers are returned in each of the cases; only the amount of body differs.
    EXPECT_NE(text.find("Subject: hi\r\n", part), std::string::npos);
    EXPECT_EQ(text.find("line 1000", part) != std::string::npos, t.HasFirst);
    EXPECT_EQ(text.find("line 1199", part) != std::string::npos, t.HasLast);
    // A cut part ends on a line end, an empty line and the closing delimiter.
    const std::string boundary = text.substr(text.rfind("\r\n--", text.size() - 3) + 2);
    EXPECT_EQ(boundary.substr(boundary.size() - 4), "--\r\n") << boundary;
    if (t.RET.empty()) {
      const std::string returned = text.substr(part);
      // Finds the start of the last body line that was returned. The position counts from the
      // part's Content-Type line, so the added header lines are included; the margin of 200 on
      // each side leaves room for them and for one 71-byte line.
      const size_t lastLine = returned.rfind("line 1");
      ASSERT_NE(lastLine, std::string::npos);
      // Header lines plus whole body lines: a little over 4096 bytes.
      EXPECT_GT(lastLine, 4096u - 200);
      EXPECT_LT(lastLine, 4096u + 200);
      // Three line ends in a row: the first ends the last body line, the second is the empty line,
      // and the third belongs to the delimiter. This also shows that the last line was not cut in
      // the middle.
      EXPECT_EQ(returned.substr(returned.find("\r\n", lastLine)), "\r\n\r\n\r\n" + boundary);
    }
    std::vector<std::string> py;
    if (!test::EmailPackageReport(Reports.back(), {}, py)) continue;
    // Python must accept the cut and headers-only forms without defects, and see the part under
    // the type that was chosen.
    EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << testing::PrintToString(py);
    EXPECT_TRUE(test::HasLine(py, "part 1 " + t.PartType)) << testing::PrintToString(py);
  }
}

}  // namespace
}  // namespace gs
