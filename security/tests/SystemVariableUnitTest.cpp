// The variable and directive language over one message file and record:
// every variable and function as a table, then the pieces whose values move
// (dates, programs, files), the "$$" directives of composed mail and what
// the SMTP engine and the welcome messages now get through their seams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/WelcomeMessages.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mime/MimeUnitDates.h"
#include "runtime/CommandUnitHooks.h"
#include "db/StructureUnit.h"
#include "security/AntiSpamUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The message behind most of the expansions. The fixture writes it to a file and fills a
// connection record next to it; Expand then takes header and body values such as %%subject%% from
// the file and envelope, login and score values from the record. Tests that need other headers
// overwrite the file through UseMessage, and the directive tests hand their "$$" texts to the
// header functions directly. The mixed case, the encoded words and the attachment each serve a row
// of the big table.
const std::string kMessage =
    "Received: from relay.example.com\r\n"
    "From: \"Alice Smith\" <Alice@Example.COM>\r\n"
    "To: Bob <bob@d1.test>, carol+lists@other.test\r\n"
    "Cc: dave@d1.test\r\n"
    "Subject: =?utf-8?B?UmU6IG5ld3M=?=\r\n"
    "Message-Id: <id-1@example.com>\r\n"
    "X-Spam: =?iso-8859-1?Q?caf=E9?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello body\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--b1--\r\n";

class SystemVariableUnitTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The mailbox settings are shared by the process, so the old ones are kept here and put back
    // in TearDown.
    FSavedMailbox = MailboxSettings();
    TMailboxSettings mailbox = FSavedMailbox;
    // Makes "+" the detail separator, which lets %%extension%% find "+lists" in carol+lists.
    mailbox.AddressDetailSeparator = '+';
    SetMailboxSettings(mailbox);
    C.FileName = Dir / "message.eml";
    test::Put(C.FileName, kMessage);
    C.From = "<sender@example.com>";
    C.Recipient = "<bob@d1.test>;<carol+lists@other.test>;<hidden@d1.test>;";
    C.Recipients = 3;
    C.CurrentRecipient = 1;
    C.Auth = true;
    C.SSL = true;
    C.LocalUserEmail = "<alice@example.com>";
    // The name ends at the semicolon: %%localuser_name%% gives "Alice Smith" without "Sales".
    C.LocalUser.Set(TUserSetting::Name, "Alice Smith;Sales");
    C.LocalUser.Set(UserFields::MailBox, "alice");
    // %%size%% is in units of 1024 bytes: 2560 / 1024 = 2.50.
    C.Size = 2560;
    // Hundredths of a percent: 4567 reads as 45.67 in %%spampercentage%% and, rounded, as 0.46 in
    // %%spamprobability%%. The scores below are in hundredths too, so 520 is 5.20.
    C.BayesianProb = 4567;
    C.SpamHits = 520;
    C.SAScore = 520;
    // Bit 0x1 reports the SpamAssassin score and 0x200 the bypass, whose letter comes from
    // SpamBypass: 0x80 is M.
    C.SpamReason = 0x201;
    C.SpamBypass = 0x80;
    C.RemoteAddress = "192.0.2.7";
    C.LocalAddress = "192.0.2.1";
    C.VirusName = "EICAR";
    C.Temp = "tempval";
  }
  void TearDown() override {
    SetMailboxSettings(FSavedMailbox);
    // Publishes the server record again for the tests that changed its limits; they reset the
    // record themselves, since this line only passes on what it holds.
    PublishContentSecuritySettings(MailServer());
  }
  // With noExternal the functions that reach files or programs stay in the text as written, and so
  // does %%installpath%%. With urlEncode the inserted values are percent-encoded, but not the text
  // around them.
  std::string Expand(const std::string& text, bool noExternal = false, bool urlEncode = false) {
    return ExpandVariables(C, text, noExternal, urlEncode);
  }
  // A message of the given headers and body in the fixture's folder.
  void UseMessage(const std::string& headers, const std::string& body = "text\r\n") {
    // The headers must end with their own line break; the one added here then forms the blank line
    // before the body.
    test::Put(C.FileName, headers + "\r\n" + body);
  }

  test::TempDir Dir;
  TSMTPConnection C;
  TMailboxSettings FSavedMailbox;
};

// Names match in any case, and a name that isn't known stays in the text with its marks. A
// backslash after the opening marks keeps a variable from being expanded and is itself dropped.
TEST_F(SystemVariableUnitTest, EveryVariableAndFunction) {
  struct TCase {
    const char* Text;
    // A std::string, not a pointer, because the last row takes its value from InstallPath() at run
    // time.
    std::string Expected;
  };
  // Positions count from 0 and are forgiving: on "Re: news", delete 0 4 leaves "news", copy 4 100
  // stops at the end, and copy -1 2 returns the whole text. The last argument of strreplace asks
  // for a case-sensitive match, so "r" finds the "R" with 0 but not with 1. A decoded header keeps
  // the bytes of its own charset, which is why X-Spam gives a single \xE9 and not UTF-8.
  const std::vector<TCase> cases = {
      {"%%from%%", "\"Alice Smith\" <Alice@Example.COM>"},
      {"%%to%%", "Bob <bob@d1.test>, carol+lists@other.test"},
      {"%%SUBJECT%%|%%Subject%%|%%subject%%", "Re: news|Re: news|Re: news"},
      {"%%message-id%%", "<id-1@example.com>"},
      {"%%from_email%% %%from_alias%% %%from_domain%% %%from_name%%", "Alice@Example.COM Alice example.com Alice Smith"},
      {"%%to_alias%% %%to_domain%% %%to_name%%", "bob d1.test Bob"},
      // Re-formatted as a list: display name (none), a blank, the address.
      {"%%to_email%%", " <bob@d1.test>"},
      {"%%sender%% %%sender_email%% %%sender_alias%% %%sender_domain%%",
       "<sender@example.com> sender@example.com sender example.com"},
      {"%%recipient%%", "<bob@d1.test>;<carol+lists@other.test>;<hidden@d1.test>;"},
      {"%%recipient_email%% %%recipient_alias%% %%recipient_domain%%", "bob@d1.test bob d1.test"},
      {"%%current_recipient%%", "carol+lists@other.test"},
      {"%%bcc_recipient%%", "<hidden@d1.test>;"},
      {"[%%extension%%][%%extensionnosep%%]", "[+lists][lists]"},
      {"%%auth_email%% %%auth_username%% %%localuser_name%%", "alice@example.com alice Alice Smith"},
      {"%%secure_connection%% %%ip%% %%local_ip%% [%%port%%][%%local_port%%]", "1 192.0.2.7 192.0.2.1 [][]"},
      {"%%temp%% %%size%% %%virusname%%", "tempval 2.50 EICAR"},
      // No antivirus engine reports a database date here.
      {"%%virusdbdate%%", "%%virusdbdate%%"},
      {"%%spamprobability%% %%spampercentage%% %%spamhits%% %%spamscore%%", "0.46 45.67 5.20 5.20"},
      {"%%spamreason%%", "SpamAssassin=5.20,Bypass=M"},
      {"%%body%%", "Hello body"},
      {"[%%body_html%%]", "[]"},
      {"%%attachmentnames%%", "report.pdf"},
      {"%%nosuch%% 100%", "%%nosuch%% 100%"},
      {"%%\\subject%%", "%%subject%%"},
      {"%%forward_recipients relay%%", "@relay:bob@d1.test;@relay:carol+lists@other.test;@relay:hidden@d1.test"},
      {"%%forward_domain_recipients relay;d1.test%%", "@relay:bob@d1.test;@relay:hidden@d1.test"},
      {"%%body 5%%", "Hello"},
      {"%%header X-Spam%%|%%header x-spam:%%", "caf\xE9|caf\xE9"},
      {"%%delete Subject 0 4%%|%%copy Subject 4 100%%|%%copy Subject -1 2%%", "news|news|Re: news"},
      {"%%strreplace subject r X 0%%", "Xe: news"},
      {"%%strreplace subject R X 1%%", "Xe: news"},
      {"%%strreplace subject r X 1%%", "Re: news"},
      {"%%strreplace nothing o 0 0%%", "n0thing"},
      {"%%charescape from_email \\ .@%%", "Alice\\@Example\\.COM"},
      // Each byte is escaped once, whatever the order of the list and
      // whether the escape holds listed bytes itself.
      {"%%charescape from_email \\ @\\%%", "Alice\\@Example.COM"},
      {"%%charescape from_email e ee%%", "Alicee@Examplee.COM"},
      // A function without its closing mark stays, as does every later one.
      {"%%header Subject", "%%header Subject"},
      {"%%installpath%%", InstallPath()},
  };
  for (const TCase& c : cases) EXPECT_EQ(Expand(c.Text), c.Expected) << c.Text;
  // Without a name, %%header%% gives the whole top header block and stops before the first MIME
  // part.
  const std::string header = Expand("%%header%%");
  EXPECT_EQ(header.rfind("Received: from relay.example.com\r\nFrom: ", 0), 0u) << header;
  EXPECT_NE(header.find("boundary=\"b1\"\r\n"), std::string::npos);
  EXPECT_EQ(header.find("--b1"), std::string::npos);
  EXPECT_EQ(Expand("%%messagefile%%"), C.FileName);
  EXPECT_EQ(Expand("%%formatdatetime yyyy%%"), FormatDateTimeAnsi("yyyy", NowLocal()));
}

TEST_F(SystemVariableUnitTest, RecipientListsAndScoresAtTheirEdges) {
  // The original list wins for the blind copies when it is not empty.
  C.OriginalRecipient = "<dave@d1.test>;<secret@d1.test>;";
  EXPECT_EQ(Expand("%%bcc_recipient%%"), "<secret@d1.test>;");
  // A score above the limit counts as the limit, a negative one as 0.
  C.SpamHits = 20000;
  EXPECT_EQ(Expand("%%spamscore%%"), "100.00");
  C.SpamHits = -5;
  EXPECT_EQ(Expand("%%spamhits%%"), "0.00");
  // Without a socket or an authenticated session those values are empty.
  C.Auth = false;
  // LocalUserEmail and the mailbox are still filled in, so Auth alone decides here.
  EXPECT_EQ(Expand("[%%auth_email%%][%%auth_username%%]"), "[][]");
  // A display name needs a "<" after the first byte.
  UseMessage("From: <a@x.test>\r\nTo:    <b@y.test>\r\n");
  EXPECT_EQ(Expand("[%%from_name%%][%%to_name%%]"), "[][]");
}

TEST_F(SystemVariableUnitTest, InsertedValuesAreDataNotTemplates) {
  UseMessage("Subject: see %%sender%% and %%exec /bin/echo hi%% %%include /etc/hostname%%\r\n");
  // A later variable that the caller's text also names replaces its marker
  // inside an earlier value; a function inside a value never runs.
  EXPECT_EQ(Expand("%%subject%% %%sender%%"),
            "see <sender@example.com> and %%exec /bin/echo hi%% %%include /etc/hostname%% <sender@example.com>");
  // The same subject as above, but now the caller's text doesn't name %%sender%%, so the marker
  // inside the value stays as it is.
  EXPECT_EQ(Expand("%%subject%%"), "see %%sender%% and %%exec /bin/echo hi%% %%include /etc/hostname%%");
  UseMessage("Subject: a b/c\r\n");
  EXPECT_EQ(Expand("u=%%subject%%&x", false, true), "u=a%20b/c&x");
  // Letters, "-", "_", "." and "/" stay. Other bytes are encoded one by one, so the two-byte UTF-8
  // character becomes %C3%A9.
  EXPECT_EQ(VariableUrlEncode("a-b_c.d/e f&\xC3\xA9"), "a-b_c.d/e%20f%26%C3%A9");
}

TEST_F(SystemVariableUnitTest, DirectiveMarksWithoutVariables) {
  // Only the first "$$set" directive goes whole; the others lose "$$set".
  EXPECT_EQ(Expand("a $$setsubject x$$ b $$SETfrom y$$ $$note$$"), "a  b from y$$ $$note$$");
  // The last argument limits the call to removing the directive: %%subject%% stays unexpanded.
  EXPECT_EQ(ExpandVariablesEx(C, "%%subject%% $$setsubject x$$!", false, false, true), "%%subject%% !");
  // Plain expansion neither runs nor removes a "$$exec"; that happens when composed headers are
  // written.
  EXPECT_EQ(Expand("$$exec nothing$$"), "$$exec nothing$$");
}

TEST_F(SystemVariableUnitTest, DatesAnHourApart) {
  const std::string text = Expand("%%rfc822_date 3600%%|%%rfc822_date%%");
  const size_t bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << text;
  // Both dates are parsed back to numbers, because the two texts can differ in day or even year
  // when the hour crosses midnight.
  const TDateTime later = ParseRFC822Date(text.substr(0, bar), true, false);
  const TDateTime now = ParseRFC822Date(text.substr(bar + 1), true, false);
  ASSERT_GT(now, 0) << text;
  // TDateTime counts in days, so the difference times 86400 is in seconds. The 2 seconds of slack
  // cover the whole-second texts and the moment between the two expansions.
  EXPECT_NEAR((later - now) * 86400.0, 3600.0, 2.0) << text;
  // These values change with the clock, so the test settles for both markers being replaced.
  const std::string date = Expand("%%date%% %%time%%");
  EXPECT_EQ(date.find("%%"), std::string::npos) << date;
  const std::string a = Expand("%%uniqueid%%"), b = Expand("%%uniqueid%%");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST_F(SystemVariableUnitTest, FilesOnlyWithoutNoExternal) {
  const std::string file = Dir / "part.txt";
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  test::Put(file, content);
  EXPECT_EQ(Expand("[%%include " + file + "%%]"), "[" + content + "]");
  const std::string encoded = Expand("%%include_base64 " + file + "%%");
  // 100 bytes make 34 groups of 4, or 136 characters, plus one line break of 2. The break comes
  // after 72 characters, the second line holds the other 64, and no break follows it.
  ASSERT_EQ(encoded.size(), 136u + 2u) << encoded;
  EXPECT_EQ(encoded.find("\r\n"), 72u);
  // A file that can't be found gives an empty value, unlike a forbidden include, whose text stays.
  EXPECT_EQ(Expand("[%%include " + Dir / "missing" + "%%]"), "[]");
  for (const std::string& text : {"%%include " + file + "%%", "%%include_base64 " + file + "%%",
                                 std::string("%%exec /bin/echo x%%"), std::string("%%installpath%%")})
    EXPECT_EQ(Expand(text, true), text);
}

TEST_F(SystemVariableUnitTest, ProgramsGetOneArgumentPerValue) {
  const std::string script = Dir / "args.sh";
  // The brackets show where each argument starts and ends. The line sent to the error stream shows
  // that both streams end up in the value.
  test::Put(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho err >&2\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  UseMessage("Subject: x; rm -rf / \"q\" $(id)\r\n");
  // The subject has blanks, quotes, ";" and "$(id)", yet arrives as one argument with nothing
  // interpreted: no shell reads the line. Of the four percent signs at the end, the first two
  // close %%sender_alias%% and the last two close %%exec.
  EXPECT_EQ(Expand("%%exec " + script + " one \"two words\" %%subject%% --s=%%sender_alias%%%%"),
            "[one][two words][x; rm -rf / \"q\" $(id)][--s=sender]err\n");
  // A control character in any argument refuses the run.
  UseMessage("Subject: =?utf-8?B?YQpi?=\r\n");
  EXPECT_EQ(Expand("[%%exec " + script + " %%subject%%%%]"), "[]");
  // A logon that fails starts nothing.
  EXPECT_EQ(Expand("[%%exec " + script + " a|nobody;.;wrong%%]"), "[]");
}

TEST_F(SystemVariableUnitTest, LimitsFromTheSettingsRecord) {
  const std::string script = Dir / "slow.sh";
  // "exec" lets sleep take over the shell's process, so the time limit acts on the process that
  // was started and leaves no sleeping child behind.
  test::Put(script, "#!/bin/sh\necho started\nexec sleep 30\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  MailServer().Set(TMailServer::MaxSpamScore, 500);
  MailServer().Set(TMailServer::ExecTimeoutSeconds, 1);
  // A Set changes the record; publishing hands the new limits to the expansion. With the limit at
  // 500, a score of 600 then reads 5.00.
  PublishContentSecuritySettings(MailServer());
  C.SpamHits = 600;
  EXPECT_EQ(Expand("%%spamscore%%"), "5.00");
  const auto start = std::chrono::steady_clock::now();
  // What the program wrote before the limit ended it is kept.
  EXPECT_EQ(Expand("%%exec " + script + "%%"), "started\n");
  // Far above the 1 second limit to allow for a slow machine, and far below the 30 seconds of the
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // 0 stands for the built-in limit: 600 shows as 6.00 again. It also clears the record for the
  // tests that follow.
  MailServer().Set(TMailServer::MaxSpamScore, 0);
  MailServer().Set(TMailServer::ExecTimeoutSeconds, 0);
  PublishContentSecuritySettings(MailServer());
  EXPECT_EQ(Expand("%%spamscore%%"), "6.00");
}

TEST_F(SystemVariableUnitTest, HeaderDirectivesSetTheirLines) {
  // The directives stand in the body but act on the header. The old Content-Type is there to show
  // that a new boundary replaces the whole line, charset included.
  const std::string message =
      "Received: x\r\ns: old\r\nt: someone\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "body $$setsubject new %%sender_alias%%$$ $$setactualto <t@x.test>$$ $$setreplyto r@x.test$$ "
      "$$setmessageid <m@x.test>$$ $$setpartboundary zz$$";
  const std::string out = ApplyHeaderDirectives(message, C);
  // A header that is not there goes in after the first line, so the last
  // one set comes first; the compact "s: " and "t: " lines are replaced.
  EXPECT_EQ(out.substr(0, out.find("\r\n\r\n") + 4),
            "Received: x\r\nContent-Type: text/plain; boundary=\"zz\"\r\nMessage-Id: <m@x.test>\r\n"
            "Reply-To: r@x.test\r\nSubject: new sender\r\nTo: <t@x.test>\r\n\r\n")
      << out;
  // The body comes back byte for byte, directives included; removing them is a separate step.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), message.substr(message.find("\r\n\r\n") + 4));
  std::string value;
  // Matches are collected in order whatever their case, each ending in a line break, so the value
  // can go into a header as it is.
  EXPECT_TRUE(ExtractDirective("$$setheader A: 1$$ $$SetHeader B: %%sender_alias%%$$", &C, "$$setheader", true,
                               value));
  EXPECT_EQ(value, "A: 1\r\nB: sender\r\n");
  // A directive without its closing "$$" doesn't count.
  EXPECT_FALSE(ExtractDirective("$$setheader open", nullptr, "$$setheader", false, value));
}

TEST_F(SystemVariableUnitTest, ComposedHeaders) {
  struct TCase {
    const char* Body;
    bool FromNameOnly;
    const char* Expect;    // lines the block must hold
    const char* Absent;    // a text it must not hold
  };
  // Exactly one character after a directive's name is skipped, whatever it is: ":Hello" gives
  // "Hello", but "Hello" gives "ello". With FromNameOnly a bare name keeps the sender's address,
  // while a full address replaces it; without it the text is taken as an address and loses its
  // blanks. A content type of the caller's own brings MIME-Version and drops the default 8bit
  // line.
  const TCase cases[] = {
      {"$$setheader X-A: 1$$\r\n$$setmessageid <m@x.test>$$\r\nHello", false, "X-A: 1\r\nMessage-Id: <m@x.test>\r\n",
       "@localhost>"},
      {"$$setsubject:Hello$$", false, "Subject: Hello\r\n", "Subject: Orig"},
      {"$$setsubjectHello$$", false, "Subject: ello\r\n", "Subject: Orig"},
      {"$$setactualfrom Alice Q$$", true, "From: \"Alice Q\" <alice@example.com>\r\n", "From: Alice Q"},
      {"$$setactualfrom other@x.test$$", true, "From: <other@x.test>\r\n", "alice@"},
      {"$$setactualfrom Alice Q$$", false, "From: <AliceQ>\r\n", "alice@"},
      {"$$setcontenttype text/html$$", false, "MIME-Version: 1.0\r\nContent-Type: text/html\r\n",
       "Content-Transfer-Encoding: 8bit"},
      {"$$setcontenttype multipart/alternative; x=1$$ $$setpartboundary b2$$", false,
       "Content-Type: multipart/alternative; boundary=\"b2\"\r\n", "x=1"},
      {"plain", false, "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n",
       "MIME-Version"},
  };
  for (const TCase& c : cases) {
    // New objects for each case, because the call writes into both and a directive of one case
    // would carry over to the next.
    TSMTPConnection n;
    TComposedMessage m;
    m.From = "<alice@example.com>";
    m.To = "<bob@d1.test>";
    m.Subject = "Orig";
    m.FromNameOnly = c.FromNameOnly;
    const std::string block = WriteComposedHeaders(n, c.Body, false, &C, m);
    EXPECT_NE(block.find(c.Expect), std::string::npos) << c.Body << "\n" << block;
    EXPECT_EQ(block.find(c.Absent), std::string::npos) << c.Body << "\n" << block;
    EXPECT_EQ(block.rfind("Received: ", 0), 0u) << block;
    // The block has no closing blank line, so more header lines can follow it.
    EXPECT_EQ(block.find("\r\n\r\n"), std::string::npos) << block;
  }
  // Order: Received, Date, From, To, Subject, Message-Id, content, extras.
  TSMTPConnection n;
  TComposedMessage m;
  m.From = "<alice@example.com>";
  m.To = "<bob@d1.test>";
  m.Subject = "S";
  m.Recipient = "<bob@d1.test>";
  const std::string block =
      WriteComposedHeaders(n, "$$setreplyto r@x.test$$ $$setsender <%%sender_alias%%@x.test>$$ "
                              "$$setrecipient <new@x.test>$$", false, &C, m);
  size_t last = 0;
  for (const char* name : {"Date: ", "From: ", "To: ", "Subject: ", "Message-Id: ", "Content-Type: ", "Reply-To: "}) {
    // The line break in front ties the match to the start of a line; otherwise "To: " could be
    // found inside "Reply-To: ".
    const size_t at = block.find(std::string("\r\n") + name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << block;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // $$setsender and $$setrecipient change the envelope, not the header lines: one writes to the
  // connection, the other to the message record.
  EXPECT_EQ(n.From, "<sender@x.test>");
  EXPECT_EQ(m.Recipient, "<new@x.test>");
}

TEST_F(SystemVariableUnitTest, ComposedExecRunsUnlessForbidden) {
  // The script leaves this file behind, so its existence tells whether the program ran.
  const std::string mark = Dir / "ran";
  const std::string script = Dir / "touch.sh";
  test::Put(script, "#!/bin/sh\necho \"$1\" > \"" + mark + "\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  const std::string body = "$$exec " + script + " %%sender_alias%%$$";
  TSMTPConnection n;
  TComposedMessage m;
  // The forbidden run has to come first; after a permitted one the file would already be there.
  m.NoExec = true;
  WriteComposedHeaders(n, body, false, &C, m);
  EXPECT_FALSE(test::Exists(mark));
  m.NoExec = false;
  WriteComposedHeaders(n, body, false, &C, m);
  EXPECT_EQ(test::Get(mark), "sender\n");
}

TEST_F(SystemVariableUnitTest, MessageFileExpandedInPlace) {
  UseMessage("From: <alice@example.com>\r\nTo: <bob@d1.test>\r\nSubject: for %%sender_alias%%\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n",
             "Hi %%from_email%% %%exec /bin/echo no%%\r\n$$setsubject gone$$\r\n");
  const std::string backup = Dir / "backup.eml";
  // The backup gets the text as it was before the expansion, and the message file is then
  // rewritten under its own name.
  ASSERT_TRUE(ExpandMessageFileVariables(C, backup, false));
  const std::string text = test::Get(C.FileName);
  EXPECT_NE(text.find("Subject: for sender"), std::string::npos) << text;
  EXPECT_NE(text.find("Hi alice@example.com %%exec /bin/echo no%%"), std::string::npos) << text;
  EXPECT_EQ(text.find("$$setsubject"), std::string::npos) << text;
  EXPECT_NE(test::Get(backup).find("%%sender_alias%%"), std::string::npos);
  // Nothing to expand: the file stays.
  UseMessage("Subject: plain\r\n");
  // False means that the file was not rewritten, which a caller can't tell apart by the text
  // alone.
  EXPECT_FALSE(ExpandMessageFileVariables(C, std::string(), false));
  EXPECT_EQ(test::Get(C.FileName), "Subject: plain\r\n\r\ntext\r\n");
}

TEST_F(SystemVariableUnitTest, TheEnginesAndTheWelcomeMessagesSeams) {
  ISMTPContentSecurity& security = SMTPContentSecurity();
  EXPECT_EQ(security.ExpandVariables(C, "%%subject%% %%exec /bin/echo x%%", true, false),
            "Re: news %%exec /bin/echo x%%");
  EXPECT_EQ(security.ExpandURLVariable(C, "%%sender_alias%%", 1), "sender");
  TUserSetting account;
  // The parts between the semicolons are separate aliases: %%ALIAS%% takes the first and
  // %%phonealias%% the second.
  account.Set(TUserSetting::Alias, "bob;12345;b2");
  account.Set(UserFields::MailBox, "bob");
  // Account variables come from the account that is passed in, and the rest from the connection.
  EXPECT_EQ(security.ExpandAccountVariables(C, account, "%%mailbox%%/%%ALIAS%%/%%phonealias%%/%%sender_alias%%"),
            "bob/bob/12345/sender");
  TSMTPConnection n;
  const std::string block =
      security.WriteComposedHeaders(n, "$$setsubject Hi %%sender_alias%%$$", false, &C, "<a@x.test>", "<b@x.test>",
                                    "old");
  EXPECT_NE(block.find("Subject: Hi sender\r\n"), std::string::npos) << block;
  // Unlike the direct call in the tests above, the block that comes through this seam has no
  // Received line.
  EXPECT_EQ(block.find("Received: "), std::string::npos) << block;

  // The mail flow's texts keep the caller's NoExternal; a posted message file
  // never reaches outside, whatever the caller asks.
  IMailFlowContentSecurity& flow = MailFlowContentSecurity();
  EXPECT_EQ(flow.ExpandVariables(C, "%%subject%% %%exec /bin/echo x%%", true), "Re: news %%exec /bin/echo x%%");
  UseMessage("Subject: for %%sender_alias%%\r\n", "%%exec /bin/echo no%%\r\n");
  ASSERT_TRUE(flow.ExpandMessageFileVariables(C, std::string(), false, false));
  EXPECT_NE(test::Get(C.FileName).find("Subject: for sender\r\n"), std::string::npos);
  EXPECT_NE(test::Get(C.FileName).find("%%exec /bin/echo no%%"), std::string::npos);

  TUserSetting user;
  user.Set(TUserSetting::Alias, "carol");
  // The processor reads %%subject%% from the message text it is given, so no message file is
  // needed.
  TResponseStringProcessor processor(user, true, "Subject: welcome carol\r\n");
  EXPECT_EQ(processor.DoIt("%%subject%%! %%include /etc/hostname%%"), "welcome carol! %%include /etc/hostname%%");
}

TEST(AntiSpamUnitTest, BreakdownTexts) {
  TSMTPConnection c;
  c.SAScore = 520;
  c.BayesianProb = 9050;
  // One field feeds three reasons: its bits appear as P and R under Body, M under Charset and H
  // under Live.
  c.SpamBody = 0x1 | 0x20 | 0x400 | 0x1000;
  c.MatchingFilter = "Phish";
  c.Attributes.resize(2);
  c.Attributes[0].MatchingRule = "R1";
  c.Attributes[1].MatchingRule = "R1";
  struct TCase {
    uint16_t Reason, Bypass;
    int32_t Other, Recipient;
    const char* Expected;
  };
  // Other appears whenever its score isn't 0, even with no reason bit set. When scores and named
  // checks meet, a colon parts them, as in "Other=-2.00:ContentFilter=Phish". The last row sets
  // all 16 bypass bits and so spells out their letters from the lowest bit up; M is the eighth,
  // 0x80.
  const TCase cases[] = {
      {0x201, 0x80, 0, -1, "SpamAssassin=5.20,Bypass=M"},
      {0, 0, 150, -1, "Other=1.50"},
      {0x4, 0, 0, -1, "Body=PR"},
      {0x8 | 0x4000, 0, 0, -1, "Charset=M,Live=H"},
      {0x2 | 0x20 | 0x80, 0, -200, -1, "Bayes=90.50%,Other=-2.00:ContentFilter=Phish,Rules=R1"},
      {0x10 | 0x40 | 0x100 | 0x8000 | 0x400 | 0x800 | 0x1000 | 0x2000, 0, 0, -1,
       "StaticFilter,AntiSpam,AntiVirus,Dedupe,Hash,Quarantine,Sender,Blacklist"},
      {0x200, 0xFFFF, 0, -1, "Bypass=LWTQOSBMJGKUHRZX"},
  };
  std::string text;
  for (const TCase& k : cases) {
    c.OtherScore = k.Other;
    // A recipient of -1 stands for the whole message, and from 0 on it picks one entry of
    // Attributes.
    SpamReasonText(text, k.Reason, c, k.Bypass, k.Recipient);
    EXPECT_EQ(text, k.Expected);
  }
  c.OtherScore = 0;
  c.SpamBody = 0;
  SpamReasonText(text, 0x4, c, 0, -1);
  // The reason still shows when it has no letters to list.
  EXPECT_EQ(text, "Body=");
  // Recipients with different rules share none.
  c.Attributes[1].MatchingRule = "R2";
  SpamReasonText(text, 0x80, c, 0, -1);
  // With R1 and R2 there is no common rule to name, so the bare word remains; asking for recipient
  // 1 names R2.
  EXPECT_EQ(text, "Rules");
  SpamReasonText(text, 0x80, c, 0, 1);
  EXPECT_EQ(text, "Rules=R2");
  c.MatchingFilter = std::string(300, 'f');
  SpamReasonText(text, 0x20, c, 0, -1);
  // "ContentFilter=" and 300 characters make 314, and the text is cut at its maximum length.
  EXPECT_EQ(text.size(), kSpamReasonTextMax);

  EXPECT_EQ(ClampSpamScore(-1), 0);
  EXPECT_EQ(ClampSpamScore(500), 500);
  // One above the limit comes back as the limit itself.
  EXPECT_EQ(ClampSpamScore(kDefaultMaxSpamScore + 1), kDefaultMaxSpamScore);
}

}  // namespace
}  // namespace gs
