// Texts as mail: the mail image of a text, the From of a received one, the
// reply pair files, received texts routed to an address in the text, to the
// sender the number answers, through "smsrules.dat" or to the
// administrator (delivered into the accounts' folders and read back with
// our MIME parser), a text sent on as an instant message, the outgoing
// filter, archive and delivery log of submitted texts, and the phone's
// outbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "im/IMRoomUnit.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSMailUnit.h"
#include "im/SMSReplyPairs.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/SMSSubmitUnit.h"
#include "im/tests/FakeModem.h"
#include "im/tests/IMAccountsFixture.h"
#include "im/tests/SMSOracle.h"
#include "im/tests/SMSTestDomain.h"
#include "platform/DateTimeCore.h"
#include "platform/RuntimeFolder.h"
#include "security/ContentFilterUnitFiles.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/tests/SMTPMailReadBack.h"
#include "smtp/tests/SMTPTestServices.h"
#include "sync/ActiveSyncDatabase.h"
#include "testsupport/IMTestHost.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/SMSTestHost.h"

namespace gs {
namespace {

// TDateTime counts in days, so 300 * kSecond moves the clock by five minutes.
constexpr TDateTime kSecond = 1.0 / 86400.0;
constexpr const char* kRewrite = "%s@sms.example.org";
constexpr uint8_t kDomainAllowsArchive = 0x80;

// The SMS clock the tests step by hand. It is atomic so that a thread reading the time while a
// test moves it gets either the old or the new value.
std::atomic<TDateTime> gClock{0};
TDateTime SteppedClock() { return gClock.load(); }

// Binary mode keeps the CR LF pairs the header checks look for. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the image and the From of a text ------------------------------------------------

TEST(SMSMailImage, SubjectFromPrefixAndFirstLine) {
  // The subject is the prefix, one space and the trimmed first line; with either side empty the
  // space goes too. Only LF ends the first line. Other control characters are dropped rather than
  // turned into blanks, so "x\rBcc: ..." stays one line as "xBcc: ...", and a prefix with CR LF
  // inside is joined in the same way.
  const struct {
    const char* Prefix;
    const char* Body;
    const char* Subject;
  } cases[] = {
      {"SMS:", "  hello there \nsecond line", "SMS: hello there"},
      {"", "  only the first\r\nline", "only the first"},
      {"SMS", "", "SMS"},
      {"", "no break at all", "no break at all"},
      // A text cannot start a header of its own.
      {"", "x\rBcc: evil@example.net", "xBcc: evil@example.net"},
      {"pre\r\nX-Evil: 1", "body", "preX-Evil: 1 body"},
      {"", "tab\tand\x7F del", "taband del"},
  };
  for (const auto& c : cases) EXPECT_EQ(SMSMailSubject(c.Prefix, c.Body), c.Subject) << c.Body;
}

TEST(SMSMailImage, FromOfAReceivedText) {
  const struct {
    const char* Rewrite;
    const char* Number;
    const char* Name;
    const char* From;
  } cases[] = {
      {kRewrite, "+420777", "", "+420777 <+420777@sms.example.org>"},
      {kRewrite, "+420777", "Bob Jones", "Bob Jones <+420777@sms.example.org>"},
      {kRewrite, "+420777@gw", "", "\"+420777@gw\" <+420777@sms.example.org>"},
      {"%s", "+420777", "", "+420777 <+420777>"},
      {"", "+420777", "", "+420777 <+420777>"},
      // A name or an alphanumeric sender cannot add an address or a header.
      {kRewrite, "Shop 24", "a;b@evil.net", "\"a;b@evil.net\" <Shop_24@sms.example.org>"},
      {kRewrite, "<x>", "Ann\r\nBcc: e@x", "\"AnnBcc: e@x\" <_x_@sms.example.org>"},
      {kRewrite, "1", "say \"hi\"", "\"say \\\"hi\\\"\" <1@sms.example.org>"},
  };
  for (const auto& c : cases) {
    TSMSGatewayStruct gateway{.ID = "gsm", .FromRewrite = c.Rewrite};
    EXPECT_EQ(FormatSMSFrom(gateway, c.Number, c.Name), c.From) << c.Number << " " << c.Name;
  }
}

// ---- reply pair files ---------------------------------------------------------------

TEST(SMSReplyPairFiles, MalformedFilesAndLinesThatCannotBeWritten) {
  // The parser is called with a lifetime of 60 seconds. Measured from this moment, fresh is 10
  // seconds old and passes, while old is 100 seconds old and is left out.
  const TDateTime now = 46000.5;
  const int32_t fresh = DateTimeToFileDate(now - 10 * kSecond);
  const int32_t old = DateTimeToFileDate(now - 100 * kSecond);
  const std::string f = std::to_string(fresh);
  // A line is sender;file date;number;name. The date decides whether it counts: text, a negative
  // value or one too large for a file date drops the line. Missing number and name fields do not,
  // nor do blanks around a field, a broken escape such as "%ZZ" or surplus fields at the end.
  const struct {
    std::string Text;
    std::vector<std::string> Senders;
  } cases[] = {
      {"", {}},
      {"\n\r\n;;;\n", {}},
      {"a@x;" + f + ";+1;Ann%20B\r\nb@x;" + std::to_string(old) + ";+1;\r\n", {"a@x"}},
      {"a@x;" + f, {"a@x"}},
      {"a@x;notanumber;+1;n\nb@x;-1;+1;n\nc@x;99999999999999;+1;\n", {}},
      {"  a@x  ;" + f + ";  +1 ;%ZZ;extra;fields\n", {"a@x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> senders;
    for (const TPairRecord& pair : ParsePairRecords(c.Text, now, 60)) senders.push_back(pair.Sender);
    EXPECT_EQ(senders, c.Senders) << c.Text;
  }
  // Escapes are decoded after the line has been split, so "%3B" comes back as a ";" inside the
  // name without starting a new field.
  const TPairRecords parsed = ParsePairRecords("a@x;" + f + ";+1;Ann%20B%3Bc\n", now, 60);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].Name, "Ann B;c");
  EXPECT_EQ(parsed[0].Number, "+1");
  // A line break or ";" in a sender or number would shift the file: such a
  // pair is never written; a name is encoded.
  const TPairRecords pairs = {{"ok@x", fresh, "+1", "A;\r\nB"},
                              {"bad\r\n@x", fresh, "+1", ""},
                              {"bad@x", fresh, "+1\n2", ""},
                              {"semi;@x", fresh, "+1", ""}};
  // One of the four pairs is written. The others hold a line break or ";" in the sender or number,
  // which are stored unencoded, so leaving them out is the only way to keep the fields in place.
  EXPECT_EQ(PairRecordsText(pairs), "ok@x;" + f + ";+1;A%3B%0D%0AB\r\n");
  EXPECT_EQ(ParsePairRecords(PairRecordsText(pairs), now, 60)[0].Name, "A;\r\nB");
}

TEST(SMSReplyPairFiles, NamesStayInsideTheFolder) {
  // The name is the folder, the encoded gateway ID, "#" and the number's digits. A leading "+"
  // becomes "00" and blanks and dashes fall away, so "+420 777-123" ends as 00420777123.
  EXPECT_EQ(ReplyPairFileName("/q/_reply/", "gsm", "+420 777-123"), "/q/_reply/gsm#00420777123.tmp");
  EXPECT_EQ(ReplyPairFileName("/q/_reply/", "g w", "1"), "/q/_reply/g%20w#1.tmp");
  // An ID with a slash is refused with an empty name instead of being encoded, since a path built
  // from it could lead out of the reply folder. An empty folder gives an empty name as well.
  for (const char* id : {"../x", "a/b", "/abs"}) EXPECT_EQ(ReplyPairFileName("/q/_reply/", id, "1"), "") << id;
  EXPECT_EQ(ReplyPairFileName("", "gsm", "1"), "");
}

// ---- received texts -------------------------------------------------------------------

// example.org with alice, bob and carol (IM on), bob its administrator, the
// SMS service with its queue, the IM service, and the SMS clock stepped.
class SMSMailTest : public IMFiles {
protected:
  // The runtime folder, the SMTP engine settings and the SMS clock are shared by the whole
  // process, so each is saved before it is replaced and put back in TearDown. Domain file, clock
  // and settings are in place before the SMS host starts, so it runs with them from its first
  // moment.
  void SetUp() override {
    IMFiles::SetUp();
    TDomainConfig config = test::SMSDomainConfig();
    config.Set(TDomainConfig::IM, true);
    config.Set(TDomainConfig::OtherAccess, test::kDomainAllowsSMS | kDomainAllowsArchive);
    // Mail for the administrator is looked for in bob's folder throughout the tests.
    config.Set(TDomainConfig::AdminEmail, "bob@example.org;postmaster@example.org");
    test::Put(DomainConfigFileName("example.org"), DomainConfigFileImage(config));
    FSavedRuntime = RuntimeFolder();
    SetRuntimeFolder(Dir / "run");
    ASSERT_TRUE(EnsureRuntimeFolder());
    FSavedEngine = SMTPEngineSettings();
    gClock = 46000.5;
    FSavedClock = SetSMSClock(SteppedClock);
    Settings([](TMailServer& m) {
      m.Set(TMailServer::SMSReplyMessage, true);
      // Seconds: an answer after 300 still finds its sender, one after 601 does not.
      m.Set(TMailServer::SMSSenderReplyExpiration, 600);
      m.Set(TMailServer::SMSLogMode, 1);
    });
    ASSERT_TRUE(SMS.Start({.QueueFolder = Dir / "queue"})) << SMS.Error();
    SMSService()->Gateways = {{.ID = "gsm", .FromRewrite = kRewrite}, {.ID = "other"}};
  }
  // Both hosts stop first, while the clock, settings and folders they work with are still in
  // place. IM is stopped even in tests that did not start it. The SMS settings are published last,
  // so that they follow the server settings as the base class leaves them.
  void TearDown() override {
    SMS.Stop();
    IM.Stop();
    SetSMSClock(FSavedClock);
    SetSMTPEngineSettings(FSavedEngine);
    SetRuntimeFolder(FSavedRuntime);
    FinalizeIMRoomUnit();
    IMFiles::TearDown();
    PublishSMSSettings(MailServer());
  }
  // Changes the live server settings and publishes them twice, because the SMS code works from a
  // published set of its own. A change without the second call would not reach it. Takes a plain
  // function pointer, so the lambdas passed in cannot capture anything.
  static void Settings(void (*change)(TMailServer&)) {
    change(MailServer());
    PublishMailServerSettings();
    PublishSMSSettings(MailServer());
  }
  // The engine settings are replaced as a whole: copy, change, set. TearDown brings back the saved
  // ones, so a test need not undo its change.
  static void Engine(void (*change)(TSMTPEngineSettings&)) {
    TSMTPEngineSettings s = SMTPEngineSettings();
    change(s);
    SetSMTPEngineSettings(s);
  }
  // A text from number through the gateway (its thread not running).
  static void Receive(const std::string& text, const std::string& number, const std::string& gateway = "gsm") {
    // ProcessMessage runs in the test's own thread, so the folders can be read as soon as this
    // returns.
    TSMSGateway thread({.ID = gateway, .Type_ = smsgtHTTP, .FromRewrite = kRewrite}, false);
    thread.ProcessMessage(text, number);
  }
  // Leaves the trace of a text sent to number without queuing one. Mind the order: RecordReplyPair
  // takes the name before the sender, this helper the sender before the name.
  static void Sent(const std::string& number, const std::string& sender, const std::string& name = "") {
    SMSEntries().RecordReplyPair("gsm", number, name, sender);
  }
  // The messages in user's folders (its IM folder aside), read back, and
  // taken away.
  std::vector<test::TReadBack> Mail(const std::string& user, std::vector<std::string>* raw = nullptr) {
    std::vector<test::TReadBack> mails;
    const std::string folder = MailRoot + "example.org/" + user;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With the error code, a user whose folder does not exist yet yields no files instead of an
    // exception. Paths containing "/~" are passed over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
      if (entry.is_regular_file() && entry.path().string().find("/~") == std::string::npos)
        files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the result repeatable, and the entries of raw
    // match those of mails by index.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      mails.push_back(test::ReadBackOurs(file.string()));
      // Each raw entry starts with the file's path below the user's folder, then a line feed, then
      // the message as stored. Tests use the path to see which folder a mail landed in.
      if (raw) raw->push_back(file.string().substr(folder.size()) + "\n" + ReadFile(file.string()));
      // Removing what was read lets a later call return only the mail that has arrived since.
      std::filesystem::remove(file);
    }
    return mails;
  }
  std::string ReplyFolder() const { return SMSService()->QueueFolder + kSMSReplyFolder; }
  // The parts queued, taken away.
  static std::vector<TSMSStruct> QueuedParts() {
    std::vector<TSMSStruct> parts;
    for (const auto& entry : std::filesystem::directory_iterator(SMSService()->QueueFolder)) {
      // The reply pairs live in a folder below the queue; skipping anything but regular files
      // keeps them out of the parts.
      if (!entry.is_regular_file()) continue;
      TSMSStruct part;
      EXPECT_TRUE(ReadQueueFile(entry.path().string(), part));
      // The gateway is read from the file's name by QueueFileGatewayID, so the path is kept
      // although the file itself is removed just below.
      part._FileName = entry.path().string();
      parts.push_back(part);
      std::filesystem::remove(entry.path());
    }
    return parts;
  }

  test::TSMSTestHost SMS;
  test::TIMTestHost IM;

private:
  std::string FSavedRuntime;
  TSMTPEngineSettings FSavedEngine;
  TSMSClock FSavedClock = nullptr;
};

TEST_F(SMSMailTest, AnswerWithinTheExpirationGoesToTheSender) {
  Sent("+420777123", "alice@example.org", "Bob Jones");
  gClock = gClock.load() + 300 * kSecond;
  Receive("Thanks!\nsee you", "+420777123");
  std::vector<std::string> raw;
  const auto alice = Mail("alice", &raw);
  ASSERT_EQ(alice.size(), 1u);
  // The name recorded with the pair becomes the display name. FormatSMSFrom writes "Bob Jones"
  // without quotes; the address as read back has them.
  EXPECT_EQ(alice[0].From, "\"Bob Jones\" <+420777123@sms.example.org>");
  EXPECT_EQ(alice[0].To, "<alice@example.org>");
  EXPECT_EQ(alice[0].Subject, "Thanks!");
  // The bare line feed of the text has become CR LF in the mail.
  EXPECT_EQ(alice[0].Parts, std::vector<std::string>{"text/plain: Thanks!\r\nsee you"});
  EXPECT_NE(raw[0].find("\r\nX-Tarnvek-SMS: 1\r\n"), std::string::npos) << raw[0];
  EXPECT_EQ(raw[0].find("X-SMS-Collision"), std::string::npos) << raw[0];
  EXPECT_TRUE(Mail("bob").empty());

  // The answer renewed the pair; once it has lapsed the administrator gets
  // the next one, under the number's own From, and the file goes.
  gClock = gClock.load() + 601 * kSecond;
  Receive("late", "+420777123");
  EXPECT_TRUE(Mail("alice").empty());
  const auto bob = Mail("bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].From, "+420777123 <+420777123@sms.example.org>");
  EXPECT_TRUE(std::filesystem::is_empty(ReplyFolder()));
}

TEST_F(SMSMailTest, TwoUnrelatedSendersCollide) {
  // Two pairs for one number, both still valid and from unrelated senders: neither sender can be
  // picked, so the text goes to neither of them and the mail carries a collision header.
  Sent("+420777123", "alice@example.org");
  Sent("+420777123", "carol@example.org");
  Receive("who is this?", "+420777123");
  std::vector<std::string> raw;
  const auto bob = Mail("bob", &raw);
  ASSERT_EQ(bob.size(), 1u) << "the administrator";
  EXPECT_NE(raw[0].find("\r\nX-SMS-Collision: 1\r\n"), std::string::npos) << raw[0];
  EXPECT_TRUE(Mail("alice").empty());
  EXPECT_TRUE(Mail("carol").empty());
  EXPECT_TRUE(QueuedParts().empty()) << "no conflict text configured";

  // With the conflict reply on, the number is told; with rules, they route.
  Settings([](TMailServer& m) {
    m.Set(TMailServer::SMSSenderReplyConflict, true);
    m.Set(TMailServer::SMSSenderReplyConflictText, "Please write by mail");
  });
  TContentFilterItem rule;
  rule.Active = true;
  rule.Title = "collisions to carol";
  rule.Conditions.resize(1);
  // The condition compares a custom header with the whole "name: value" text, so the rule fires on
  // the mark a collision leaves in the mail.
  rule.Conditions[0].Expression = sreHeader;
  rule.Conditions[0].HeaderType = htCustom;
  rule.Conditions[0].ContainType = ctIs;
  rule.Conditions[0].Contain = "X-SMS-Collision: 1";
  rule.Action.CopyMessage = true;
  rule.Action.CopyMessageTo = "carol@example.org";
  ASSERT_TRUE(SaveContentFiltersFile(ConfigFolder + kSMSRulesFile, {rule}));
  Receive("again?", "+420777123");
  // Once there is a rules file, it decides in place of the administrator, who gets no copy of this
  // text.
  EXPECT_TRUE(Mail("bob").empty());
  ASSERT_EQ(Mail("carol").size(), 1u);
  const std::vector<TSMSStruct> parts = QueuedParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Number, "+420777123");
  // The conflict reply waits in the queue as a PDU, so it has to be decoded before its text can be
  // compared.
  TGSMSMSClass sms;
  ASSERT_TRUE(sms.SetPDU(parts[0].Data));
  EXPECT_EQ(sms.Data, "Please write by mail");

  // A text no rule takes is dropped, and the SMS log says so once.
  rule.Conditions[0].Contain = "X-SMS-Collision: 2";
  ASSERT_TRUE(SaveContentFiltersFile(ConfigFolder + kSMSRulesFile, {rule}));
  Settings([](TMailServer& m) { m.Set(TMailServer::SMSSenderReplyConflict, false); });
  Receive("third", "+420777123");
  EXPECT_TRUE(Mail("bob").empty() && Mail("carol").empty());
  // Log lines may still be held in memory; without the flush the files could lack the one looked
  // for.
  FlushLogBuffers();
  std::string log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(LogFolder))
    if (entry.is_regular_file()) log += ReadFile(entry.path().string());
  EXPECT_NE(log.find("Received text from +420777123 on gateway gsm matched no rule of smsrules.dat, dropped"),
            std::string::npos)
      << log;
}

// "alice%example.org@<IM e-mail service>" is alice's IM address: it and
// alice's own begin alike, so they never collide; the last used wins.
TEST_F(SMSMailTest, AnIMFormOfTheSameSenderDoesNotCollide) {
  // Makes mail.im.example.org the e-mail service, the domain under which an IM address writes the
  // "@" of a mail address as "%".
  test::Put(ConfigFolder + "imservices.dat", "[mail.im.example.org]\r\ntype=email\r\n");
  LoadIMServices("", true);
  ASSERT_EQ(GetEmailServiceName(), "mail.im.example.org");
  ASSERT_TRUE(IM.Start()) << IM.Error();
  test::Put(Alice + kLastFile, "<data><handle>7</handle></data>");
  Sent("+420777123", "alice@example.org");
  // File dates count in steps of two seconds.
  gClock = gClock.load() + 10 * kSecond;
  Sent("+420777123", "alice%example.org@mail.im.example.org");
  Receive("ping", "+420777123");
  EXPECT_TRUE(Mail("alice").empty());
  EXPECT_TRUE(Mail("bob").empty());
  const std::vector<test::TIMHostCommand> commands = IM.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Args[1], "alice@example.org");
  EXPECT_NE(commands[0].Args[3].find("ping"), std::string::npos) << commands[0].Args[3];

  gClock = gClock.load() + 10 * kSecond;
  Sent("+420777123", "alice@example.org");
  Receive("pong", "+420777123");
  EXPECT_EQ(Mail("alice").size(), 1u);
  // Commands still holds the one for "ping"; a count of one therefore means that "pong" went by
  // mail alone.
  EXPECT_EQ(IM.Commands().size(), 1u);
}

TEST_F(SMSMailTest, AnAddressInTheTextWhenAllowed) {
  Settings([](TMailServer& m) { m.Set(TMailServer::SMSSubjectPrefix, "SMS from"); });
  Receive("for #carol@example.org# please", "+1");
  ASSERT_EQ(Mail("bob").size(), 1u) << "off: the signs mean nothing";
  EXPECT_TRUE(Mail("carol").empty());

  Settings([](TMailServer& m) { m.Set(TMailServer::SMSDeliverContent, true); });
  Receive("for #carol@example.org# please", "+1");
  const auto carol = Mail("carol");
  ASSERT_EQ(carol.size(), 1u);
  // The address between the "#" signs chooses the recipient but is not cut from the text, so it
  // shows in the subject after the prefix.
  EXPECT_EQ(carol[0].Subject, "SMS from for #carol@example.org# please");
  // No account of that name: on to the administrator.
  Receive("for # nobody@example.org # please", "+1");
  EXPECT_EQ(Mail("bob").size(), 1u);
}

TEST_F(SMSMailTest, AnAccountIsServedOnceWithDeduplication) {
  // The two spellings of alice's address name one account. With deduplication the second delivery
  // still reports success but stores nothing, leaving one mail; without it there are two.
  for (const bool dedupe : {true, false}) {
    Engine(dedupe ? [](TSMTPEngineSettings& s) { s.Dedupe = true; } : [](TSMTPEngineSettings& s) { s.Dedupe = false; });
    TSMTPConnection c;
    ASSERT_TRUE(CreateSMSMailFile(c, "+1 <+1@sms.example.org>", "", "hi", "", "", ""));
    // One object serves all deliveries of this message, as it has to remember which accounts were
    // served. The test owns it and the mail file, and gives up both at the end of each round.
    c.DedupeObject = new TDedupeObject();
    EXPECT_TRUE(DeliverToAddress(c, "+1", "alice@example.org"));
    EXPECT_TRUE(DeliverToAddress(c, "+1", "ALICE@example.org"));
    EXPECT_FALSE(DeliverToAddress(c, "+1", "nobody@example.org"));
    EXPECT_FALSE(DeliverToAddress(c, "+1", ""));
    EXPECT_EQ(Mail("alice").size(), dedupe ? 1u : 2u);
    DeleteFileUtf8(c.FileName, true);
    TDedupeObject::Release(c.DedupeObject);
  }
}

// A text as the modem stores it, made by the second opinion, read through
// the fake modem and delivered to the administrator.
TEST_F(SMSMailTest, ATextFromTheModemBecomesMail) {
  GS_REQUIRE_GAMMU();
  const auto rows = test::RunOracle({"deliver", "+420777123", StrToHex("Grüße\nzweite Zeile")});
  ASSERT_EQ(rows.size(), 1u);
  test::TChildProcess modem;
  std::string error;
  const std::string device = test::StartFakeModem(modem, Dir / "modem.log", {"--pdu", rows[0][0]}, error);
  ASSERT_FALSE(device.empty()) << error;
  // The gateway's thread stays off; Check is called by hand, reads the stored text from the fake
  // modem and hands it on before the folders are looked at.
  TSMSGateway gateway({.ID = "gsm", .COMURL = device, .FromRewrite = kRewrite}, false);
  gateway.SMS->ReadTimeout = 2000;
  ASSERT_TRUE(gateway.Check());
  std::vector<std::string> raw;
  const auto bob = Mail("bob", &raw);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].Subject, "Grüße");
  EXPECT_EQ(bob[0].From, "+420777123 <+420777123@sms.example.org>");
  EXPECT_EQ(bob[0].Parts, std::vector<std::string>{"text/plain: Grüße\r\nzweite Zeile"});
  // Headers as stored are plain ASCII, so the umlauts travel as an encoded word; the subject
  // compared above is the decoded form.
  EXPECT_NE(raw[0].find("Subject: =?utf-8?"), std::string::npos) << raw[0];
}

// ---- submitted texts ------------------------------------------------------------------

class SMSOutgoingTest : public SMSMailTest {
protected:
  void SetUp() override {
    SMSMailTest::SetUp();
    // The target of the rerouting test must be a gateway the service knows.
    SMSService()->Gateways.push_back({.ID = "gw2"});
  }
  // An active filter that matches when the text contains word. It has no action yet; each test
  // adds its own.
  static TContentFilterItem ToFilter(const std::string& word) {
    TContentFilterItem f;
    f.Active = true;
    f.Title = word;
    f.Conditions.resize(1);
    f.Conditions[0].Expression = sreHeader;
    f.Conditions[0].HeaderType = htBody;
    f.Conditions[0].ContainType = ctContain;
    f.Conditions[0].Contain = word;
    return f;
  }
};

TEST_F(SMSOutgoingTest, TheOutgoingFilterStopsOrReroutes) {
  TContentFilterItem reject = ToFilter("forbidden");
  reject.Action.Reject = true;
  TContentFilterItem reroute = ToFilter("reroute");
  reroute.Action.EditHeader = true;
  // The edited To is read as number@gateway, so the part is queued for 555 on gw2 instead of the
  // +1 asked for.
  reroute.Action.EditHeaders = "0To: 555@gw2";
  ASSERT_TRUE(SaveContentFiltersFile(ConfigFolder + kSMSOutgoingFilterFile, {reject, reroute}));

  // The request is URL-encoded: "%2B1" stands for +1 and each "+" for a blank. A rejected text
  // makes the call return false and leaves nothing in the queue.
  EXPECT_FALSE(SubmitSMSRequest("number=%2B1&data=a+forbidden+word&sender=alice%40example.org", true));
  EXPECT_TRUE(QueuedParts().empty());

  ASSERT_TRUE(SubmitSMSRequest("number=%2B1&data=please+reroute&sender=alice%40example.org", true));
  auto parts = QueuedParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Number, "555");
  EXPECT_EQ(QueueFileGatewayID(parts[0]._FileName), "gw2");

  // A filter that matches but leaves "To: " alone keeps number and gateway.
  TContentFilterItem keep = ToFilter("plain");
  keep.Action.NextFilter = true;
  ASSERT_TRUE(SaveContentFiltersFile(ConfigFolder + kSMSOutgoingFilterFile, {keep}));
  ASSERT_TRUE(SubmitSMSRequest("number=%2B1&id=other&data=plain+text", true));
  parts = QueuedParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Number, "+1");
  EXPECT_EQ(QueueFileGatewayID(parts[0]._FileName), "other");
}

TEST_F(SMSOutgoingTest, ArchiveAndDeliveryLogOnlyForAUser) {
  Settings([](TMailServer& m) { m.Set(TMailServer::ArchiveEnabled, true); });
  Engine([](TSMTPEngineSettings& s) {
    s.DeliveryLog = true;
    s.ArchiveMode = 0;
  });
  SetArchivePath(Dir / "archive/");
  // The full address belongs to an account; the bare "alice" has no domain and names none. Both
  // calls succeed, but only the first leaves an archive copy and a log line, hence the counts of
  // one below.
  for (const char* user : {"alice%40example.org", "alice"}) {
    TSMSRequest request{"+420777", "", "archived text", user, "<m1@example.org>", ""};
    request.AuthID = URLDecode(user);
    EXPECT_TRUE(ProcessOutgoingCopies(request));
  }
  std::vector<std::string> archived;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir / "archive", ec))
    if (entry.is_regular_file()) archived.push_back(ReadFile(entry.path().string()));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(archived[0].find("archived text"), std::string::npos);
  EXPECT_NE(archived[0].find("To: <+420777>"), std::string::npos) << archived[0];
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(MailRoot + "example.org/alice", ec))
    if (entry.is_regular_file() && entry.path().string().find("~delivery") != std::string::npos)
      logs.push_back(ReadFile(entry.path().string()));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(";<m1@example.org>;0;"), std::string::npos) << logs[0];
}

TEST_F(SMSOutgoingTest, TheSendersPhoneFindsItInTheOutbox) {
  test::TScopedSettings settings;
  settings->ActiveSyncDBConnection = "sqlite:" + (Dir / "sync.db");
  // The tables have to exist before the device rows are inserted.
  ASSERT_TRUE(TActiveSyncDatabase::ForceConsistenceEASTables());
  TActiveSyncQuery sync(TActiveSyncDatabase::ConfiguredConnectionString());
  ASSERT_TRUE(sync);
  // The sync time comes from the real clock, not the stepped one. Device and gateway rows must
  // agree on user and device number for the phone to be taken as alice's gateway.
  ASSERT_TRUE(sync.Run("INSERT INTO devices (device_id,user_id,uri,access_level,outbound_sms,outbox_sync) VALUES "
                       "(7,'alice@example.org','P1','A','T'," + std::to_string(time(nullptr)) + ")"));
  ASSERT_TRUE(sync.Run("INSERT INTO sms_gateways (user_id,device_id) VALUES ('alice@example.org',7)"));
  // The IMAP store knows alice's "Outbox" as her own folder.
  test::TTestIMAPStore store;
  store.Folders["Outbox"] = {MailRoot + "example.org/alice/Outbox/", TSharingType::NoSharing, "i"};
  ISMTPIMAPStore* const previous = SetSMTPIMAPStore(&store);
  // The result is kept and checked only after the previous store is back: a failed ASSERT leaves
  // the function at once, and the global pointer would then outlive the local store.
  const bool submitted = SubmitSMSRequest("number=%2B420777&data=from+my+phone&sender=alice%40example.org", true);
  SetSMTPIMAPStore(previous);
  ASSERT_TRUE(submitted);
  // The text waits in the Outbox for the phone to send it, so no part goes to the server's own
  // gateways.
  EXPECT_TRUE(QueuedParts().empty());
  std::vector<std::string> raw;
  const auto alice = Mail("alice", &raw);
  ASSERT_EQ(alice.size(), 1u);
  // Finding the text at position 0 means the path begins with it: the mail lies in alice's Outbox
  // and not in another folder.
  EXPECT_EQ(raw[0].rfind("/Outbox/", 0), 0u) << raw[0];
  EXPECT_EQ(alice[0].To, "<+420777>");
  EXPECT_EQ(alice[0].Parts, std::vector<std::string>{"text/plain: from my phone"});
}

}  // namespace
}  // namespace gs
