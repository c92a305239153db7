// The autoresponder: which messages get no answer (bulk and automatic mail,
// "norespond.dat", once and period modes, validity dates, mail not
// addressed to the account), where answers go (the envelope return path
// only), the reply, the return receipt and the size notice as written and
// read back by our parser and by Python's email package, "respond.dat"
// rewrites under the account's lock, and answers into members-only lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPMailCheck.h"
#include "smtp/tests/SMTPMailReadBack.h"

namespace gs {
namespace {

using test::TTestContentSecurity;

// The local date as a whole number of days, the form in which "respond.dat" keeps the day of an
// answer.
int64_t TodayNumber() { return static_cast<int64_t>(std::floor(NowLocal())); }

// Runs Autorespond on messages to one account and captures what it forwards. Tests change Bob in
// place and pass him directly to the responder, so a changed setting counts from the next call.
class AutorespondTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    Bob = test::MakeAccount(aaUser, "bob@example.org");
    Bob.Set(TUserSetting::Name, "Bob Example");
    Bob.Set(UserFields::MailBoxPath, MailRoot + "example.org/bob/");
    // Answering every message is the starting mode; tests of other modes overwrite it.
    Bob.Set(UserFields::Respond, rAll);
    Folder = MailRoot + "example.org/bob/";
    ForceDirectory(Folder, true);
    // The text holds a placeholder and a line that starts with a dot, so one answer checks both
    // expansion and dot stuffing.
    Write(Folder + "responder.dat", "I am away, %%from%%.\r\n.dotted line\r\n");
    // Each forwarded answer is captured while the entry runs: its text, a numbered copy of its
    // file and its envelope sender. The number is the size of SentFiles before the push, so the
    // first copy is sent0.eml and clearing the list restarts the count.
    Entries.OnForward = [this](TSMTPConnection& n) {
      Sent.push_back(TTestContentSecurity::LoadFileText(n.FileName));
      SentFiles.push_back(Dir / ("sent" + std::to_string(SentFiles.size()) + ".eml"));
      CopyFileUtf8(n.FileName, SentFiles.back(), false, true, false);
      Envelopes.push_back(n.From);
    };
  }
  // Binary mode keeps the CRLF line ends as given. An existing file is replaced, which the tests
  // use to swap a message's content after Incoming has made it.
  static void Write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // A message from ann to bob with extra header lines.
  TSMTPConnection Incoming(const std::string& headers = "", const std::string& from = "<ann@remote.net>") {
    // The from argument sets the envelope sender only; the From header stays Ann's. Every line in
    // headers must end with CRLF, because the blank line that closes the header follows directly.
    TSMTPConnection c = Message(from, {"<bob@example.org>"});
    Write(c.FileName,
          "From: Ann <ann@remote.net>\r\nTo: Bob <bob@example.org>\r\nSubject: hello\r\n"
          "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-Id: <m1@remote.net>\r\n" +
              headers + "\r\nbody\r\n");
    return c;
  }
  // Runs the responder mode; the number of answers sent.
  size_t Respond(TSMTPConnection c, const TUserSetting& account) {
    // Counts the forwards added by this one call, so earlier answers in Sent do not matter. An
    // answer that goes to a mailing list is recorded under another entry and is not counted here.
    const size_t before = Sent.size();
    Autorespond(c, account, kRespondReply, "<bob@example.org>");
    return Sent.size() - before;
  }
  size_t Respond(const std::string& headers = "") { return Respond(Incoming(headers), Bob); }
  // The answer's header value (first occurrence).
  static std::string HeaderOf(const std::string& mail, const std::string& name) {
    // The name must include the colon and blank, and is matched with case after a line break. A
    // header on the very first line is therefore not found, and a folded value is returned only up
    // to its first line end.
    const size_t at = mail.find("\r\n" + name);
    if (at == std::string::npos) return std::string();
    const size_t start = at + 2 + name.size();
    return mail.substr(start, mail.find("\r\n", start) - start);
  }
  // The mail must contain the blank line that ends its header.
  static std::string BodyOf(const std::string& mail) { return mail.substr(mail.find("\r\n\r\n") + 4); }

  TUserSetting Bob;
  std::string Folder;
  std::vector<std::string> Sent, SentFiles, Envelopes;
};

// The "plain" case is the control: it shows that the file itself does not silence everyone.
TEST_F(AutorespondTest, BulkAutomaticAndListedSendersGetNoAnswer) {
  Write(Folder + "norespond.dat",
        "# senders we never answer\r\n"
        "boss@partner.org; @lists.example.net\r\n"
        "*.spam.test\r\n"
        "news?@remote.net // the newsletters\r\n");
  struct TCase {
    const char* Name;
    std::string Headers, From;
    bool Answered;
  } const cases[] = {
      {"plain", "", "<ann@remote.net>", true},
      {"bulk in any case", "Precedence: BuLk\r\n", "<ann@remote.net>", false},
      {"list precedence", "Precedence: list\r\n", "<ann@remote.net>", true},
      {"auto-generated", "Auto-Submitted: auto-generated\r\n", "<ann@remote.net>", false},
      {"auto-replied", "Auto-Submitted: auto-replied\r\n", "<ann@remote.net>", false},
      {"auto-submitted no", "Auto-Submitted: No\r\n", "<ann@remote.net>", true},
      {"null sender", "", "<>", false},
      {"second pattern of a line", "", "<x@lists.example.net>", false},
      {"domain pattern", "", "<y@mx.spam.test>", false},
      {"wildcard address", "", "<news1@remote.net>", false},
      {"comment is no pattern", "", "<newsletters@remote.net>", true},
      {"first pattern, other case", "", "<Boss@Partner.org>", false},
  };
  for (const TCase& c : cases) {
    Sent.clear();
    EXPECT_EQ(Respond(Incoming(c.Headers, c.From), Bob), c.Answered ? 1u : 0u) << c.Name;
  }
  // Spam gets no answer either.
  TSMTPConnection spam = Incoming();
  // The spam flag is set on the message itself, with headers and sender that would otherwise get
  // an answer.
  SetMessageIsSpam(spam, true);
  EXPECT_EQ(Respond(spam, Bob), 0u);
}

// The setting holds a text name, then ";" and a date range of which either end may be left open.
// Both ends are inclusive: a range from today to today still answers. No away.txt is written here,
// as only the decision to answer is checked.
TEST_F(AutorespondTest, ValidityDates) {
  const TDateTime today = std::floor(NowLocal());
  const std::string yesterday = DateToSlashText(today - 1, false), tomorrow = DateToSlashText(today + 1, false);
  // Gives the range's second accepted spelling by dropping the slashes, so 2026/12/07 becomes
  // 20261207.
  const auto eight = [](TDateTime d) {
    std::string s = DateToSlashText(d, false);
    std::string digits;
    for (char ch : s)
      if (ch != '/') digits += ch;
    return digits;
  };
  struct TCase {
    std::string Validity;
    bool Answered;
  } const cases[] = {
      {"", true},
      {"away.txt", true},
      {"away.txt;" + yesterday + "-" + tomorrow, true},
      {"away.txt;" + tomorrow + "-", false},
      {";-" + yesterday, false},
      {";" + DateToSlashText(today, false) + "-" + DateToSlashText(today, false), true},
      {";" + eight(today - 3) + "-" + eight(today + 3), true},
      {";" + eight(today + 1) + "-" + eight(today + 3), false},
  };
  for (const TCase& c : cases) {
    // Replacing the setting on the same account is enough, because the range is judged anew on
    // each call.
    Bob.Set(UserFields::RespondWithValidity, c.Validity);
    EXPECT_EQ(Respond(), c.Answered ? 1u : 0u) << c.Validity;
  }
}

// Both modes rely on "respond.dat" in the mailbox folder, which has one line per sender with the
// day of the last answer.
TEST_F(AutorespondTest, OnceAndPeriodModes) {
  const int64_t today = TodayNumber();
  Bob.Set(UserFields::Respond, rOnce);
  EXPECT_EQ(Respond(), 1u);
  // The first answer left a record, and in this mode any record silences the next one.
  EXPECT_EQ(Respond(), 0u);
  EXPECT_EQ(test::TTestContentSecurity::LoadFileText(Folder + "respond.dat"),
            "<ann@remote.net>;" + std::to_string(today) + "\r\n");
  // Another sender is answered once too, and the first line stays.
  EXPECT_EQ(Respond(Incoming("", "<Zoe@Remote.net>"), Bob), 1u);
  EXPECT_EQ(test::TTestContentSecurity::LoadFileText(Folder + "respond.dat"),
            "<ann@remote.net>;" + std::to_string(today) + "\r\n<zoe@remote.net>;" + std::to_string(today) + "\r\n");

  // Period 7: answered again from day D + 7 on.
  Bob.Set(UserFields::Respond, static_cast<uint8_t>(rPeriod | (7 << 2)));
  struct TCase {
    int64_t Day;
    bool Answered;
  } const cases[] = {{today - 7, true}, {today - 6, false}, {today, false}, {0, false}, {today - 30, true}};
  // With a period of 7, a record from today - 7 allows an answer and one from today - 6 does not.
  // A day of 0 is no usable date and counts as already answered.
  for (const TCase& c : cases) {
    Write(Folder + "respond.dat", "<other@x.org>;5\r\n<ann@remote.net>;" + std::to_string(c.Day) + "\r\n");
    EXPECT_EQ(Respond(), c.Answered ? 1u : 0u) << c.Day;
    // An answer puts today's number in the sender's line; without one the file stays as it was.
    // The other sender's line must survive in both cases.
    const std::string expected =
        "<other@x.org>;5\r\n<ann@remote.net>;" + std::to_string(c.Answered ? today : c.Day) + "\r\n";
    EXPECT_EQ(test::TTestContentSecurity::LoadFileText(Folder + "respond.dat"), expected) << c.Day;
  }
}

// Checks the file's text functions alone, without a mailbox or messages.
TEST(RespondFile, FindAndRewrite) {
  // The sample mixes a duplicate sender, an empty day, an unreadable day and a line ended by a
  // bare LF.
  const std::string text = "<a@x.org>;100\r\n<b@x.org>;\r\n<a@x.org>;50\n<c@x.org>;junk\r\n";
  // Starting at -1 shows that the search itself sets the day to 0 for an empty or unreadable
  // number.
  int64_t day = -1;
  EXPECT_TRUE(FindRespondLine(text, "<a@x.org>", day));
  EXPECT_EQ(day, 100);  // the first line decides
  EXPECT_TRUE(FindRespondLine(text, "<b@x.org>", day));
  EXPECT_EQ(day, 0);
  EXPECT_TRUE(FindRespondLine(text, "<c@x.org>", day));
  EXPECT_EQ(day, 0);
  EXPECT_FALSE(FindRespondLine(text, "<d@x.org>", day));
  EXPECT_FALSE(FindRespondLine("", "<a@x.org>", day));
  // The new day goes into the sender's first line and the later duplicate is dropped. Lines of
  // other senders are kept as they are, even the unreadable one.
  EXPECT_EQ(RespondFileWithAnswer(text, "<a@x.org>", 200), "<a@x.org>;200\r\n<b@x.org>;\r\n<c@x.org>;junk\r\n");
  EXPECT_EQ(RespondFileWithAnswer("", "<d@x.org>", 7), "<d@x.org>;7\r\n");
  // A last line without a line end gets one before the new record is added; otherwise the two
  // would run together.
  EXPECT_EQ(RespondFileWithAnswer("<a@x.org>;1", "<d@x.org>", 7), "<a@x.org>;1\r\n<d@x.org>;7\r\n");
  // rOnce: any line; rPeriod: a positive day at least Period days ago.
  EXPECT_TRUE(WasRespondedRecently(text, "<b@x.org>", rOnce, 0, 1000));
  // The record for a is from day 100, and 1000 - 100 = 900 days have passed. A period of 900 is
  // therefore over, while one of 901 is not.
  EXPECT_FALSE(WasRespondedRecently(text, "<a@x.org>", rPeriod, 900, 1000));
  EXPECT_TRUE(WasRespondedRecently(text, "<a@x.org>", rPeriod, 901, 1000));
  // The line has no day, which reads as 0, so even a period of one day never runs out for this
  // sender.
  EXPECT_TRUE(WasRespondedRecently(text, "<b@x.org>", rPeriod, 1, 1000));
}

// The answer's recipient comes from the envelope, so a forged Reply-To cannot direct mail at a
// third party.
TEST_F(AutorespondTest, TheReplyGoesToTheReturnPath) {
  Bob.Set(UserFields::Respond, rAll);
  struct TCase {
    const char* Name;
    std::string Headers;
    std::string Subject;
  } const cases[] = {
      {"re added", "", "Re: hello"},
      // A Reply-To naming someone else never redirects the answer.
      {"reply-to elsewhere", "Reply-To: victim@elsewhere.test\r\n", "Re: hello"},
  };
  for (const TCase& c : cases) {
    Sent.clear();
    Entries.Calls.clear();
    ASSERT_EQ(Respond(c.Headers), 1u) << c.Name;
    const std::string forward = Entries.Only("forward")[0];
    // A result of 0 from this search means the record starts with the given text, which puts the
    // return path first in the recipient list.
    EXPECT_EQ(forward.rfind("forward <ann@remote.net>;", 0), 0u) << forward;
    EXPECT_EQ(Sent[0].find("elsewhere"), std::string::npos) << c.Name;
  }
  // This refers into Sent, so it may be used only until the next Respond call: adding an answer
  // can move the stored strings.
  const std::string& mail = Sent[0];
  EXPECT_EQ(HeaderOf(mail, "Subject: "), "Re: hello");
  EXPECT_EQ(HeaderOf(mail, "From: "), "\"Bob Example\" <bob@example.org>");
  EXPECT_EQ(HeaderOf(mail, "To: "), "<ann@remote.net>");
  EXPECT_EQ(HeaderOf(mail, "Auto-Submitted: "), "auto-replied");
  EXPECT_EQ(HeaderOf(mail, "Precedence: "), "bulk");
  // The responder text, expanded and dot-stuffed.
  EXPECT_EQ(BodyOf(mail), "I am away, <ann@remote.net>.\r\n..dotted line\r\n");
  // From a no-reply envelope sender, so bounces of the answer are not answered.
  EXPECT_EQ(Envelopes[0].rfind("<no-reply=", 0), 0u) << Envelopes[0];
  EXPECT_TRUE(Logged("Reply to <ann@remote.net>"));

  // A subject that is already a reply is not prefixed again.
  TSMTPConnection c = Incoming();
  // The reply prefix is recognised in any case, so "RE: hello" is kept as it stands.
  Write(c.FileName, "From: ann@remote.net\r\nTo: bob@example.org\r\nSubject: RE: hello\r\n\r\nx\r\n");
  ASSERT_EQ(Respond(c, Bob), 1u);
  EXPECT_EQ(HeaderOf(Sent.back(), "Subject: "), "RE: hello");

  // ReplyFrom replaces the header sender.
  Bob.Set(UserFields::ReplyFrom, "  Desk <desk@example.org> ");
  ASSERT_EQ(Respond(), 1u);
  EXPECT_EQ(HeaderOf(Sent.back(), "From: "), "Desk <desk@example.org>");

  // Both parsers read the answer back.
  const test::TReadBack ours = test::ReadBackOurs(ConvertDotStuffing(SentFiles.back(), 1, false, Dir / "u.eml"));
  EXPECT_EQ(ours.Subject, "Re: hello");
  ASSERT_EQ(ours.Parts.size(), 1u);
  EXPECT_EQ(ours.Parts[0], "text/plain: I am away, <ann@remote.net>.\r\n.dotted line");
  std::vector<std::string> python;
  // The checks with Python run only if the report could be produced, so the test does not depend
  // on it.
  if (test::EmailPackageReport(Dir / "u.eml", {"Subject", "Auto-Submitted", "To"}, python)) {
    EXPECT_EQ(test::LinesStarting(python, "defect"), std::vector<std::string>{});
    EXPECT_TRUE(test::HasLine(python, "Subject: Re: hello"));
    EXPECT_TRUE(test::HasLine(python, "Auto-Submitted: auto-replied"));
    EXPECT_TRUE(test::HasLine(python, "To: ann@remote.net")) << python.size();
    EXPECT_TRUE(test::HasLine(python, "text .dotted line"));
  }
}

// The setting may select a text only by its bare name; a name with a path in it falls back to the
// mailbox's own responder.dat.
TEST_F(AutorespondTest, NamedResponderTextsStayInTheDomainFolder) {
  ForceDirectory(ConfigFolder + "example.org/autoresp", true);
  Write(ConfigFolder + "example.org/autoresp/vacation.txt", "On vacation.\r\n");
  // This file really exists at the place that "../../secret.txt" leads to from
  // example.org/autoresp, so following the path would show its text in the answer.
  Write(ConfigFolder + "secret.txt", "SECRET\r\n");
  struct TCase {
    const char* Name;
    const char* Body;
  } const cases[] = {
      {"vacation.txt", "On vacation.\r\n"},
      {"vacation.txt;2000/01/01-", "On vacation.\r\n"},
      // Not a bare name: the mailbox's own text.
      {"../../secret.txt", "I am away, <ann@remote.net>.\r\n..dotted line\r\n"},
      {"/etc/hostname", "I am away, <ann@remote.net>.\r\n..dotted line\r\n"},
      {"sub\\x.txt", "I am away, <ann@remote.net>.\r\n..dotted line\r\n"},
  };
  for (const TCase& c : cases) {
    Bob.Set(UserFields::RespondWithValidity, c.Name);
    ASSERT_EQ(Respond(), 1u) << c.Name;
    EXPECT_EQ(BodyOf(Sent.back()), c.Body) << c.Name;
  }
  // A missing named text of an alias domain is taken from its target.
  TDomainConfig alias = test::MakeDomain(dtAlias);
  SetDomainConfigDomainTo(alias, "other.org");
  test::WriteDomainConfig("example.org", alias);
  ForceDirectory(ConfigFolder + "other.org/autoresp", true);
  Write(ConfigFolder + "other.org/autoresp/summer.txt", "Summer break.\r\n");
  Bob.Set(UserFields::RespondWithValidity, "summer.txt");
  EXPECT_EQ(FindResponderFile(Bob, "<bob@example.org>", "example.org"), ConfigFolder + "other.org/autoresp/summer.txt");
}

TEST_F(AutorespondTest, OnlyIfAddressedToTheAccount) {
  Bob.Set(UserFields::RespondOnlyIfToMe, true);
  Bob.Set(TUserSetting::Alias, "bob;robert");
  struct TCase {
    const char* To;
    bool Answered;
  } const cases[] = {
      {"Bob <bob@example.org>", true},
      {"someone@remote.net, =?utf-8?Q?Robert?= <Robert@Example.org>", true},
      {"list@example.org", false},  // through a list or Bcc
      {"bob@other.org", false},     // the mailbox at another domain
      {"", false},
  };
  for (const TCase& c : cases) {
    // The envelope recipient is Bob in every case. Only the To header changes, which shows that
    // the decision rests on the header and compares addresses without regard to case or display
    // name.
    TSMTPConnection m = Incoming();
    Write(m.FileName, std::string("From: ann@remote.net\r\nTo: ") + c.To + "\r\nSubject: s\r\n\r\nx\r\n");
    EXPECT_EQ(Respond(m, Bob), c.Answered ? 1u : 0u) << c.To;
  }
}

TEST_F(AutorespondTest, ReturnReceipts) {
  // With replies switched off, anything sent in this test must be a receipt.
  Bob.Set(UserFields::Respond, rNone);
  struct TCase {
    const char* Name;
    std::string Headers;
    bool Sent;
  } const cases[] = {
      {"asked", "Return-Receipt-To: Ann <ann@remote.net>\r\n", true},
      {"not asked", "", false},
      // Asked for elsewhere: the receipt still goes to the return path only.
      {"asked elsewhere", "Return-Receipt-To: victim@elsewhere.test\r\n", true},
  };
  for (const TCase& c : cases) {
    // Clearing the recorded calls makes entry 0 belong to the current case.
    Entries.Calls.clear();
    const size_t sent = Respond(c.Headers);
    EXPECT_EQ(sent, c.Sent ? 1u : 0u) << c.Name;
    if (!sent) continue;
    EXPECT_EQ(Entries.Only("forward")[0].rfind("forward <ann@remote.net>;", 0), 0u) << c.Name;
  }
  // This is the receipt of the last case, whose request named another address. The reference holds
  // only until the next Respond call.
  const std::string& mail = Sent.back();
  EXPECT_EQ(HeaderOf(mail, "Subject: "), "Return Receipt: hello");
  EXPECT_EQ(HeaderOf(mail, "From: "), "\"Bob Example\" <bob@example.org>");
  const std::string body = BodyOf(mail);
  EXPECT_EQ(body.rfind("A message which requested delivery confirmation recently arrived at this server.\r\n\r\n"
                       "Note: This Return Receipt only acknowledges",
                       0),
            0u)
      << body;
  // The receipt quotes identifying headers of the original and names the recipient, so the sender
  // can tell which message arrived.
  for (const char* line : {"\r\nMessage-Id: <m1@remote.net>\r\n", "\r\nFrom: Ann <ann@remote.net>\r\n",
                           "\r\nSubject: hello\r\n", "\r\n\r\nMessage Recipient: <bob@example.org>\r\n"})
    EXPECT_NE(body.find(line), std::string::npos) << line << body;
  std::vector<std::string> python;
  if (test::EmailPackageReport(SentFiles.back(), {"Subject"}, python)) {
    EXPECT_EQ(test::LinesStarting(python, "defect"), std::vector<std::string>{});
    EXPECT_TRUE(test::HasLine(python, "Subject: Return Receipt: hello"));
    EXPECT_TRUE(test::HasLine(python, "text Message Recipient: <bob@example.org>"));
  }
  // A subject that already is a receipt is not prefixed again.
  TSMTPConnection m = Incoming();
  // The receipt prefix is also recognised in lower case, and the subject is then copied without a
  // second one.
  Write(m.FileName, "From: ann@remote.net\r\nReturn-Receipt-To: ann@remote.net\r\nSubject: return receipt: x\r\n\r\n.");
  ASSERT_EQ(Respond(m, Bob), 1u);
  EXPECT_EQ(HeaderOf(Sent.back(), "Subject: "), "return receipt: x");
}

// The kind of account selects the wording: a user's notice blames the full mailbox, a mailing
// list's the size of the message.
TEST_F(AutorespondTest, SizeNotices) {
  TUserSetting list = test::MakeAccount(aaMailingList, "list@example.org");
  struct TCase {
    const TUserSetting* Account;
    const char* Recipient;
    const char* Subject;
    const char* Reason;
    const char* Address;
  } const cases[] = {
      {&Bob, "<bob@example.org>", "Delivery unsuccessful: Mailbox has exceeded the limit",
       "The size of this mailbox has exceeded the mailbox limit", "<bob@example.org>"},
      {&list, "<list@example.org>", "Delivery unsuccessful: The message is too long",
       "The size of the message exceeded the message size limit", "<list@example.org>"},
  };
  for (const TCase& c : cases) {
    // All three lists are cleared together so that index 0 means the same answer in each of them.
    Sent.clear();
    SentFiles.clear();
    Envelopes.clear();
    TSMTPConnection m = Incoming("Precedence: list\r\n");
    Autorespond(m, *c.Account, kRespondSizeNotice, c.Recipient);
    ASSERT_EQ(Sent.size(), 1u) << c.Subject;
    // The notice leaves with the null sender, so a failure to deliver it cannot cause another
    // notice.
    EXPECT_EQ(Envelopes[0], "<>");
    const std::string& mail = Sent[0];
    EXPECT_EQ(HeaderOf(mail, "Subject: "), c.Subject);
    EXPECT_EQ(HeaderOf(mail, "In-Reply-To: "), "<m1@remote.net>");
    // The whole body is compared: the subject again, the failed address, the reason, and then just
    // the Subject and Date of the original.
    EXPECT_EQ(BodyOf(mail), std::string(c.Subject) +
                                "\r\n\r\n  ----- The following addresses had permanent fatal errors -----\r\n" +
                                c.Address + "\r\n\r\n" + c.Reason +
                                "\r\n\r\nSubject: hello\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n");
    EXPECT_TRUE(Logged(std::string("Mailbox size exceeded ") + c.Address));
    std::vector<std::string> python;
    if (test::EmailPackageReport(SentFiles[0], {"Subject", "In-Reply-To"}, python)) {
      EXPECT_EQ(test::LinesStarting(python, "defect"), std::vector<std::string>{});
      EXPECT_TRUE(test::HasLine(python, std::string("Subject: ") + c.Subject));
      EXPECT_TRUE(test::HasLine(python, std::string("text ") + c.Address));
    }
    EXPECT_EQ(test::ReadBackOurs(SentFiles[0]).Subject, c.Subject);
  }
  // Never to the null sender.
  TSMTPConnection m = Incoming("", "<>");
  Autorespond(m, Bob, kRespondSizeNotice, "<bob@example.org>");
  EXPECT_EQ(Sent.size(), 1u);
}

TEST_F(AutorespondTest, AnswersIntoMembersOnlyListsOnlyWhenTheAccountMayPost) {
  TUserSetting list = test::MakeAccount(aaMailingList, "team@example.org");
  list.Set(ListFields::MembersOnly, true);
  list.Set(ListFields::MailingListFile, "team.txt");
  // The list must be among the stored accounts for the return path to be recognised as a
  // members-only list.
  Accounts.Add(list);
  Write(ConfigFolder + "team.txt", "ann@remote.net\r\n");
  TSMTPConnection m = Incoming("", "<team@example.org>");
  // Only Ann is a member so far. Bob's answer would be a post by an outsider, so it is dropped
  // before it reaches the list's entry.
  Autorespond(m, Bob, kRespondReply, "<bob@example.org>");
  EXPECT_TRUE(Entries.Only("mailinglist").empty());
  // Bob's line carries an extra field after the address and must still count as membership. The
  // second call uses the rewritten file, so membership is read again for each answer.
  Write(ConfigFolder + "team.txt", "ann@remote.net\r\nbob@example.org;2\r\n");
  Autorespond(m, Bob, kRespondReply, "<bob@example.org>");
  EXPECT_EQ(Entries.Only("mailinglist").size(), 1u);
}

// Answers for many senders at once: every one is recorded (no rewrite is
// lost) and each sender is answered once.
TEST_F(AutorespondTest, ConcurrentAnswersKeepEveryRecord) {
  // In this mode a sender may be answered once only, so a second answer or a missing record would
  // reveal threads overlapping between reading and rewriting the file.
  Bob.Set(UserFields::Respond, rOnce);
  TSMTPDeliveryEntries table;
  // Being static, the counter can be used in the lambda without a capture. It is set to 0
  // explicitly because it keeps its value when the test is repeated in one process.
  static std::atomic<int> answers{0};
  answers = 0;
  table.HandleForwards = [](TSMTPConnection&, const std::string&, const std::string&, bool, bool, bool) {
    ++answers;
    return true;
  };
  const TSMTPDeliveryEntries previous = SetSMTPDeliveryEntries(table);
  // The recorders are not for several threads: the built-in answers serve.
  test::TServed<ISMTPContentSecurity> security(SetSMTPContentSecurity, nullptr);
  test::TServed<ISMTPMailFlow> flow(SetSMTPMailFlow, nullptr);
  constexpr int kThreads = 4, kSenders = 12;
  std::vector<TSMTPConnection> messages;
  // The messages and their files are made before any thread starts, so the threads share no
  // fixture code that writes.
  for (int i = 0; i < kSenders; ++i) messages.push_back(Incoming("", "<s" + std::to_string(i) + "@remote.net>"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSenders; ++i) {
        // Each thread works on its own copy and starts at a different sender: thread 1 begins with
        // sender 1 and ends with (11 + 1) % 12 = 0. All senders are tried by all threads, giving
        // 48 calls that may produce just 12 answers.
        TSMTPConnection c = messages[(i + t) % kSenders];
        Autorespond(c, Bob, kRespondReply, "<bob@example.org>");
      }
    });
  // The previous entries go back only after the threads have ended, since a running one could
  // still call the table.
  for (std::thread& th : threads) th.join();
  SetSMTPDeliveryEntries(previous);
  EXPECT_EQ(answers.load(), kSenders);
  const std::string text = test::TTestContentSecurity::LoadFileText(Folder + "respond.dat");
  // A rewrite based on an outdated copy of the file would drop another sender's line, so every
  // sender must be found in the final text.
  for (int i = 0; i < kSenders; ++i) {
    int64_t day = 0;
    EXPECT_TRUE(FindRespondLine(text, "<s" + std::to_string(i) + "@remote.net>", day)) << i;
  }
}

}  // namespace
}  // namespace gs
