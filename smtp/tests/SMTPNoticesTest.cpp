// The header block of composed messages and the notices built on it, read
// back by the MIME parser and by Python's email package.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "Components/Lib/StringUnitText.h"
#include "db/StructureUnitTexts.h"
#include "mime/MailParser.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "smtp/SMTPUnitNotices.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPMailCheck.h"

namespace gs {
namespace {

// The names of the header lines of a block (continuation lines skipped).
std::vector<std::string> HeaderNames(const std::string& block) {
  std::vector<std::string> names;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    // getline removes the LF but leaves the CR, so a blank CR LF line arrives as "\r", is not
    // skipped here and would turn up as an extra name in the comparison.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

TEST(MessageHeaders, OrderAndOptions) {
  using Names = std::vector<std::string>;
  struct TCase {
    const char* Name;
    bool OmitSubject, OmitMessageId, PlainText;
    std::string Extra;
    Names Expected;
  } cases[] = {
      {"all", false, false, true, "",
       {"Received", "Date", "From", "To", "Subject", "Message-Id", "Content-Type", "Content-Transfer-Encoding"}},
      {"extra text trimmed, before the date", false, false, false, "  X-Loop: yes\r\nX-Two: 2\r\n\r\n",
       {"Received", "X-Loop", "X-Two", "Date", "From", "To", "Subject", "Message-Id"}},
      {"a date in the extra text replaces ours", true, true, false, "X-A: 1\r\ndate: Mon, 1 Jan 2024 00:00:00 +0000",
       {"Received", "X-A", "date", "From", "To"}},
      {"a date inside a value does not", true, false, false, "X-Note: Date: later",
       {"Received", "X-Note", "Date", "From", "To", "Message-Id"}},
  };
  for (const TCase& t : cases) {
    std::ostringstream out;
    // Sender, recipient and subject are the same for every row, so a difference in the block can
    // come only from the three flags and the extra text.
    WriteMessageHeaders(out, "Server <postmaster@example.org>", "ann@example.org", "Hello", nullptr, t.OmitSubject,
                        t.OmitMessageId, t.PlainText, std::string(), t.Extra);
    const std::string block = out.str();
    // The names are compared in order and with their case: in the third row the caller's
    // lower-case "date" has to stand after X-A, and an added "Date" would fail the row.
    EXPECT_EQ(HeaderNames(block), t.Expected) << t.Name << "\n" << block;
    // Every line ends with CR LF and no empty line ends the block.
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n") << t.Name;
    // The caller has to add the separating empty line itself, as the next test does before its
    // body.
    EXPECT_EQ(block.find("\r\n\r\n"), std::string::npos) << t.Name;
    for (size_t lf = block.find('\n'); lf != std::string::npos; lf = block.find('\n', lf + 1))
      EXPECT_EQ(block[lf - 1], '\r') << t.Name;
  }
}

TEST(MessageHeaders, AddressesAndSubjectAreEncoded) {
  // Row one is plain ASCII; row two has UTF-8 in the name and subject and two recipients parted by
  // a semicolon, which must come out joined by a comma. Its FromLine is just a prefix, so the
  // exact encoded bytes stay open and the name is checked after decoding. The last letter of that
  // subject is written \x65 because a plain e after \x9f would be read as one more hex digit.
  struct TCase {
    std::string From, To, Subject, FromLine, ToLine, FromDecoded;
  } cases[] = {
      {"ann@example.org", "bob@example.org", "plain", "From: <ann@example.org>", "To: <bob@example.org>",
       "ann@example.org"},
      {"J\xc3\xbcrgen M\xc3\xbcller <jm@example.org>", "ann@example.org;bob@example.org", "Gr\xc3\xbc\xc3\x9f\x65",
       "From: =?utf-8?", "To: <ann@example.org>, <bob@example.org>", "J\xc3\xbcrgen M\xc3\xbcller <jm@example.org>"},
  };
  test::TempDir dir;
  for (const TCase& t : cases) {
    std::ostringstream out;
    WriteMessageHeaders(out, t.From, t.To, t.Subject, nullptr, false, true, true, std::string(), std::string());
    const std::string block = out.str();
    // The leading CR LF ties the match to the start of a line. It can be required because the
    // Received header comes before From and To.
    EXPECT_NE(block.find("\r\n" + t.FromLine), std::string::npos) << block;
    EXPECT_NE(block.find("\r\n" + t.ToLine), std::string::npos) << block;
    // Nothing 8-bit reaches the header.
    for (const char c : block) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << block;
    // 11 is the length of CR LF plus "Subject: ". The value is cut at the next CR LF, so a subject
    // folded over two lines would fail the comparison.
    const size_t s = block.find("\r\nSubject: ") + 11;
    EXPECT_EQ(DecodeHeaderText(block.substr(s, block.find("\r\n", s) - s)), t.Subject);
    // Python's email package decodes the same names and subject.
    const std::string file = dir.Path() + "/headers.eml";
    // The block lacks its closing empty line, so the first CR LF here supplies it. The stream is a
    // temporary: it is flushed and closed at the end of the statement, before Python opens the
    // file.
    std::ofstream(file, std::ios::binary) << block << "\r\nbody\r\n";
    std::vector<std::string> py;
    // Without a report the row ends here, with the checks by our own decoder already made.
    if (!test::EmailPackageReport(file, {"from", "subject"}, py)) continue;
    EXPECT_TRUE(test::HasLine(py, "from: " + t.FromDecoded)) << testing::PrintToString(py);
    EXPECT_TRUE(test::HasLine(py, "subject: " + t.Subject)) << testing::PrintToString(py);
    EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << testing::PrintToString(py);
  }
}

// One sent mail has the same index in Files, Envelopes, Recipients and Depths, so a test notes the
// size of Files before sending and uses it as the index of the new mail.
class NoticeTest : public test::TSentMailTest {
protected:
  // The notice as both parsers read it: subject, From, To and body text.
  void ExpectNotice(size_t index, const std::string& subject, const std::string& fromDomain, const std::string& to,
                    const std::string& bodyStart) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // statement.
    ASSERT_LT(index, Files.size());
    const std::string& file = Files[index];
    std::unique_ptr<TMailParser> parsed(TMailParser::ParseFile(file, false));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(DecodeHeaderText(parsed->GetHeaderFirstAnsiString("subject: ")), subject);
    // Only the domain of the sender is fixed, not its local part. The "@" and ">" around it keep a
    // longer domain with the same ending or beginning from matching.
    EXPECT_NE(parsed->GetHeaderFirstAnsiString("from: ").find("@" + fromDomain + ">"), std::string::npos);
    EXPECT_EQ(parsed->GetHeaderFirstAnsiString("to: "), to);
    // Compared as a prefix, so callers may give just the start of the text.
    EXPECT_EQ(parsed->BodyText(false).substr(0, bodyStart.size()), bodyStart);
    // Notices travel with the null sender, so a failed delivery has no address to send a bounce
    // to.
    EXPECT_EQ(Envelopes[index], "<>");
    std::vector<std::string> py;
    if (!test::EmailPackageReport(file, {"subject", "to"}, py)) return;
    EXPECT_TRUE(test::HasLine(py, "subject: " + subject)) << testing::PrintToString(py);
    EXPECT_TRUE(test::HasLine(py, "to: " + ExtractAddress(to, true))) << testing::PrintToString(py);
    EXPECT_TRUE(test::HasLine(py, "part 0 text/plain")) << testing::PrintToString(py);
    EXPECT_TRUE(test::LinesStarting(py, "defect").empty()) << testing::PrintToString(py);
  }
  // A reference, not a copy: mails sent later in a test appear here at once.
  std::vector<std::string>& Files = Sent;
};

TEST_F(NoticeTest, ServerNoticeIsPlainUtf8TextFromTheDomainsSender) {
  // The body mixes a bare LF, a CR LF and a last line without an end; the file must hold CR LF
  // after all three lines.
  SendServerNotice("ann@remote.net", "Caf\xc3\xa9 closed", "first line\n.\r\nlast", "other.org");
  ASSERT_EQ(Files.size(), 1u);
  ExpectNotice(0, "Caf\xc3\xa9 closed", "other.org", "<ann@remote.net>", "first line\r\n");
  // The lone "." is stuffed in the file, so delivery cannot end the message there.
  const std::string text = SentText(0);
  EXPECT_NE(text.find("\r\n\r\nfirst line\r\n..\r\nlast\r\n"), std::string::npos) << text;
}

// A recipient or subject holding CR, LF or NUL adds no header line of its
// own (the Received header's "for" clause included) and reaches no
// envelope.
TEST_F(NoticeTest, LineBreaksInValuesAddNoHeaderLines) {
  // The length is needed: built from the literal alone the string would be empty, and searching
  // for it would succeed at position 0.
  const std::string nul("\0", 1);
  const struct {
    std::string To, Subject;
  } cases[] = {
      {"ann@remote.net\r\nX-Injected: 1", "Hello"},
      {"<ann@remote.net>\nX-Injected: 1", "Hello"},
      {"ann@remote.net", "Hello\r\nX-Injected: 1"},
      {"ann@remote.net" + nul + "X-Injected: 1", "Hello" + nul + "\rX-Injected: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.To + " / " + c.Subject));
    const size_t before = Files.size();
    SendServerNotice(c.To, c.Subject, "body", "other.org");
    // The number of notices is left open. A value that is refused produces none, and the loop then
    // has nothing to check.
    for (size_t i = before; i < Files.size(); ++i) {
      const std::string text = SentText(i);
      // The 2 keeps the CR LF of the last header line, so the checks below see a complete pair at
      // the end too.
      const std::string header = text.substr(0, text.find("\r\n\r\n") + 2);
      EXPECT_EQ(header.find(nul), std::string::npos) << header;
      // Every CR ends a line, every line start is a header or its
      // continuation, and none is the injected one.
      for (size_t at = 0; at < header.size(); at = header.find('\n', at) + 1) {
        // Here at is the position after an LF, so at - 2 is the byte before that LF. The first
        // line has none and is skipped; after the last LF, at equals the size and the loop ends.
        if (at > 0) {
          EXPECT_EQ(header[at - 2], '\r') << header;
        }
        EXPECT_NE(header.compare(at, 11, "X-Injected:"), 0) << header;
      }
      for (size_t cr = header.find('\r'); cr != std::string::npos; cr = header.find('\r', cr + 1))
        EXPECT_EQ(header[cr + 1], '\n') << header;
      EXPECT_FALSE(HoldsLineBreakOrNul(Recipients[i])) << Recipients[i];
    }
  }
}

TEST_F(NoticeTest, QuotaWarnings) {
  TSMTPConnection previous;
  // The depth of the earlier mail is handed on unchanged: 5 stays 5 in the "domain" row, and
  // without an earlier mail it is 0.
  previous.RecurseCount = 5;
  struct TCase {
    const char* Name;
    const TSMTPConnection* Previous;
    // Domain picks the kind of warning: empty, or holding an address, gives the mailbox text; a
    // plain domain gives the domain text with its name filled in.
    std::string Domain, Subject, Body;
    int32_t Depth;
  } cases[] = {
      {"mailbox", nullptr, "", kMsgMailboxQuotaSubject, kMsgMailboxQuotaText, 0},
      {"domain", &previous, "other.org", kMsgDomainQuotaSubject,
       "Domain other.org is close to its quota. Please empty some mailboxes", 5},
      {"an address is no domain", nullptr, "ann@other.org", kMsgMailboxQuotaSubject, kMsgMailboxQuotaText, 0},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    const size_t before = Files.size();
    SendQuotaWarning(t.Previous, "ann@remote.net", t.Domain);
    ASSERT_EQ(Files.size(), before + 1);
    // The sender is the server's sender of the recipient's domain.
    ExpectNotice(before, t.Subject, "remote.net", "<ann@remote.net>", t.Body);
    EXPECT_EQ(Depths[before], t.Depth);
  }
}

}  // namespace
}  // namespace gs
