// Routines on message files: returned messages quoted in reports (the
// 4096-character limit, the whole message, the envelope skipped), the
// per-domain recipient limit, "Deferred-Delivery: " dates, the dial-up
// header list, recipient grouping with no room left, the recipient
// checkpoint, and the archive forward.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DateTimeCore.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

std::string Load(const std::string& name) { return test::TTestContentSecurity::LoadFileText(name); }

class MessageFilesTest : public test::TDeliveryTest {};

TEST_F(MessageFilesTest, ReturnedMessageLimits) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += std::string(49, 'a') + char('0' + i % 10) + "\r\n";
  const std::string message = "Subject: s\r\n\r\n" + body + ".\r\nafter\r\n";
  TSMTPConnection c;
  c.FileName = WriteFile("m.eml", message);
  // Up to the line that reaches 4096 characters (line ends not counted).
  std::string limited = "Subject: s\r\n\r\n";
  size_t total = 10;
  for (size_t at = 0; total < kReturnedMessageLimit; at += 52) {
    limited += body.substr(at, 52);
    total += 50;
  }

  struct TCase {
    const char* Name;
    bool Setting, Whole;
    std::string Quoted;
  } cases[] = {
      {"limited", true, false, limited + "\r\n\r\n"},
      {"whole asked, not allowed", false, true, limited + "\r\n\r\n"},
      {"whole", true, true, "Subject: s\r\n\r\n" + body},  // stops before the lone "."
  };
  for (const TCase& t : cases) {
    Settings.ReturnWholeMessage = t.Setting;
    Apply();
    const std::string report = WriteFile("report.txt", "head\r\n");
    ASSERT_TRUE(AppendReturnedMessage(report, c, "--b", t.Whole, false)) << t.Name;
    EXPECT_EQ(Load(report), "head\r\n" + t.Quoted + "--b--\r\n") << t.Name;
  }

  // A spool file: quoting starts after its "To: " lines.
  c.FileName = WriteFile("q.tmp", "From: <a@x.org>\r\nTo: <b@y.org>\r\nTo: <c@y.org>\r\nSubject: s\r\n\r\nb\r\n");
  const std::string report = WriteFile("report.txt", "");
  ASSERT_TRUE(AppendReturnedMessage(report, c, "--b", true, true));
  EXPECT_EQ(Load(report), "Subject: s\r\n\r\nb\r\n--b--\r\n");

  // No report: nothing at all; no message: the boundary alone, and False.
  EXPECT_FALSE(AppendReturnedMessage(Dir / "none.txt", c, "--b", true, false));
  EXPECT_FALSE(Exists(Dir / "none.txt"));
  c.FileName = Dir / "gone.eml";
  EXPECT_FALSE(AppendReturnedMessage(report, c, "--x", true, false));
  EXPECT_EQ(Load(report), "Subject: s\r\n\r\nb\r\n--b--\r\n--x--\r\n");
}

TEST_F(MessageFilesTest, RecipientLimitPerDomain) {
  Settings.RecipientsPerSpoolFile = 50;
  Apply();
  WriteFile("config/smtplimitsexceptions.dat",
            "Upper.net: 5\r\nzero.net: 0\r\n seven.net :7 \r\nfirst.net: 3\r\nfirst.net: 9\r\nbad.net: x\r\n");
  const struct {
    const char* Domain;
    int32_t Limit;
  } cases[] = {{"upper.net", 50}, {"zero.net", 50}, {"seven.net", 7}, {"first.net", 3},
               {"bad.net", 50},   {"other.net", 50}};
  for (const auto& t : cases) EXPECT_EQ(GetDomainSMTPLimit(t.Domain), t.Limit) << t.Domain;
}

TEST_F(MessageFilesTest, DeferredDeliveryDates) {
  TDateTime day = 0, time = 0;
  ASSERT_TRUE(TryEncodeDate(2015, 1, 5, day));
  ASSERT_TRUE(TryEncodeTime(10, 20, 30, 0, time));
  const TDateTime expected = ComposeDateTime(day, time);
  const struct {
    const char* Header;  // "" for none
    bool Dated;
  } cases[] = {
      {"Deferred-Delivery: Mon, 5 Jan 15 10:20:30\r\n", true},
      {"Deferred-Delivery: 5 Jan 2015 10:20:30 +0100\r\n", true},  // no zone conversion
      {"Deferred-Delivery:   Mon, 5 January 2015 10:20:30\r\n", true},
      {"", false},
      {"Deferred-Delivery: \r\n", false},
      {"Deferred-Delivery: soon\r\n", false},
      {"Deferred-Delivery: 31 Feb 2015 10:20:30\r\n", false},
      {"Deferred-Delivery: 5 Jan 2015 99:20:30\r\n", false},
  };
  for (const auto& t : cases) {
    const std::string file = WriteFile("d.eml", std::string(t.Header) + "Subject: s\r\n\r\nb\r\n");
    const TDateTime got = ParseDeferredDelivery(file);
    if (t.Dated) EXPECT_NEAR(got, expected, 1e-6) << t.Header;
    else EXPECT_EQ(got, 0) << t.Header;
  }
  EXPECT_EQ(ParseDeferredDelivery(Dir / "gone.eml"), 0);
}

TEST_F(MessageFilesTest, DialUpOnListedHeaders) {
  Settings.DialOnHeader = true;
  Apply();
  const std::string listed = WriteFile("a.eml", "Subject: s\r\n  x-dial: Now  \r\n\r\nb\r\n");
  const std::string body = WriteFile("b.eml", "Subject: s\r\n\r\nX-Dial: now\r\n");
  EXPECT_FALSE(HasDialHeader(listed));  // no list file
  WriteFile("config/dialheader.dat", "# the dial trigger\r\nX-Dial: now // comment\r\n\r\n");
  EXPECT_TRUE(HasDialHeader(listed));
  EXPECT_FALSE(HasDialHeader(body));
  EXPECT_TRUE(TriggerDialUp(listed, false));
  EXPECT_FALSE(TriggerDialUp(body, false));
  EXPECT_TRUE(TriggerDialUp("", true));
  EXPECT_EQ(Services.Posted, (std::vector<std::string>{"2:1290", "2:1290"}));
}

TEST_F(MessageFilesTest, GroupingWithoutRoomPutsEverythingBack) {
  TSMTPConnection c;
  std::vector<std::string> lines;
  std::string remaining = "<a@remote.net>;<b@other.net>;<c@remote.net>";
  SelectRecipientsForHost(c, remaining, "remote.net", "", false, lines, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(remaining, "<a@remote.net>;<b@other.net>;<c@remote.net>;");
  // A domain that only starts the same is another domain.
  remaining = "<a@remote.net.evil>;<b@REMOTE.NET>";
  SelectRecipientsForHost(c, remaining, "remote.net", "", false, lines, 5);
  EXPECT_EQ(lines, std::vector<std::string>{"To: <b@REMOTE.NET>"});
  EXPECT_EQ(remaining, "<a@remote.net.evil>;");
  // By host: an entry routed to the host loses its first hop (routes are
  // read for trusted sessions only).
  c.Auth = true;
  lines.clear();
  remaining = "<@relay.net:a@remote.net>;<b@remote.net>";
  SelectRecipientsForHost(c, remaining, "remote.net", "relay.net", true, lines, 5);
  EXPECT_EQ(lines, std::vector<std::string>{"To: <a@remote.net>"});
  EXPECT_EQ(remaining, "<b@remote.net>;");
}

TEST_F(MessageFilesTest, CheckpointAndArchiveForward) {
  TSMTPConnection c;
  c.FileName = Dir / "msg.tmp";
  c.Recipient = "<a@remote.net>;<b@remote.net>;";
  c.Recipients = 2;
  SaveCheckpointRecipients(c);
  EXPECT_EQ(Load(Dir / "msg.tmp.dat"), "2\r\n<a@remote.net>;<b@remote.net>;\r\n");
  // A checkpoint that cannot be written is left out.
  ForceDirectory(Dir / "blocked.tmp.dat", true);
  c.FileName = Dir / "blocked.tmp";
  SaveCheckpointRecipients(c);
  EXPECT_TRUE(DirectoryExistsUtf8(Dir / "blocked.tmp.dat", true));

  // Every archive copy also goes to the forward address, from the null
  // sender, as a received (dot-stuffed) file.
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  Settings.ArchiveForwardTo = "keep@remote.net";
  Apply();
  const std::string file = WriteFile("a.imap", "Subject: s\r\n\r\n.dot\r\n");
  ASSERT_TRUE(ArchiveMessage(nullptr, file, kArchiveOutgoing, nullptr, "", 0, false));
  ASSERT_EQ(Files(SpoolFolder), std::vector<std::string>{"1.tmp"});
  EXPECT_EQ(Load(SpoolFolder + "1.tmp"), "From: <>\r\nTo: <keep@remote.net>\r\nSubject: s\r\n\r\n..dot\r\n");
  EXPECT_TRUE(Exists(file));
}

}  // namespace
}  // namespace gs
