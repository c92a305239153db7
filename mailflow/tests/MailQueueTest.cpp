// The MDA queue: envelopes written and read back (and read by python3's
// zlib as an outside check), the file pair, the hand-on limit, the queued
// copy of a record, the SMTP service's wake-up on its socket, and the
// delivery log.
#include <gtest/gtest.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitStore.h"
#include "db/AccountRecords.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "mime/MimeUnitText.h"
#include "net/ServiceCommand.h"
#include "platform/ProcessSpawn.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/AccountsDBFixture.h"
#include "testsupport/ServiceSocketRecorder.h"

namespace gs {
namespace {

using test::ReadAll;

// A record with every envelope line and a good part of the public block
// set; its account carries a password, which the envelope never holds.
TSMTPConnection FullRecord(const std::string& file) {
  TSMTPConnection c;
  c.FileName = file;
  c.State = stDataDone;
  c.Host = "client.example.net";
  c.From = "<alice@example.org>";
  c.IsLocalUser = true;
  c.LocalUser.Set(TUserSetting::Attribute, aaUser);
  c.LocalUser.Set(TUserSetting::Alias, "alice");
  c.LocalUser.Set(UserFields::Password, "s3cret");
  c.LocalUserEmail = "alice@example.org";
  c.Size = 1234;
  c.MsgID = "<id1@example.org>";
  c.SpamHits = 250;
  c.PriorityModifiers = pmMailingList;
  c.RemoteAddress = "192.0.2.7";
  // Every recipient ends in a semicolon, the last one included, so two semicolons stand for two
  // recipients. Recipients and the size of Attributes have to agree with that, since attributes
  // belong to recipients by position.
  c.Recipient = "<bob@example.org>;<carol@example.net>;";
  c.Recipients = 2;
  c.Attributes.resize(2);
  c.Attributes[0].Notify = "SUCCESS,FAILURE";
  // The semicolon, comma and blanks here, and the percent sign in the next folder, are characters
  // the envelope's attribute line uses itself. They show that values are encoded before they are
  // joined.
  c.Attributes[0].Folder = "Lists; old, kept";
  c.Attributes[0].Action = 3;
  c.Attributes[0].Distributivity = 1;
  c.Attributes[1].Folder = "a b%c";
  c.DedupeObject = new TDedupeObject();
  // Called for its side effect: asking about an address also records it, so a later AlreadySent
  // for dave answers true. That is how the tests tell a restored object from a fresh one.
  c.DedupeObject->AlreadySent("dave@example.org");
  c.DedupeObject->AlreadyArchived("dave@example.org;in");
  c.DynamicHost = "mx.example.net";
  c.ForwardingSource = "list@example.org";
  return c;
}

// Lets go of a record's dedupe object.
void Drop(TSMTPConnection& c) {
  if (c.DedupeObject) TDedupeObject::Release(c.DedupeObject);
}

// Splits at CR LF only. "a\r\n\r\n" gives "a" and an empty line, while a lone CR or LF stays
// inside its line, where the line break test looks for it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    // A tail without CR LF is dropped, so a count of seven lines also proves that the seventh was
    // ended properly.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class MailQueueTest : public test::TMailFlowTest {
protected:
  // Writes the file anew on each call and returns its path, so a test that moved or changed the
  // message gets a fresh one. The Message-Id is the one the delivery log tests expect in their
  // lines.
  std::string Message(const std::string& name = "msg.eml") {
    const std::string path = Dir / name;
    test::WriteAll(path, "From: alice@example.org\r\nMessage-Id: <id1@example.org>\r\nSubject: hi\r\n\r\nbody\r\n");
    return path;
  }
  std::string Envelope() { return Dir / "env.dat"; }
  // Tests append file names to this directly, so the configured path has to end in a separator.
  std::string MDA() { return MailFlowSettings().MDAQueuePath; }
};

TEST_F(MailQueueTest, EnvelopeIsWrittenAndReadBack) {
  TSMTPConnection c = FullRecord(Message());
  // One function serves both directions: false as the last argument writes the record to the file,
  // true fills the record from it.
  ASSERT_TRUE(SerializeQueueEnvelope(c, Envelope(), false));
  const std::string text = ReadAll(Envelope());
  const std::vector<std::string> lines = Lines(text);
  // Lines are known by position alone. The first holds the packed public block and the other six
  // one value each, so an empty value still needs its line.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line ends in CR LF too";
  EXPECT_EQ(lines[1], "192.0.2.7");
  EXPECT_EQ(lines[2], c.Recipient);
  // Each recipient gives Notify, Folder, Action and Distributivity, encoded and joined by commas,
  // then a semicolon. The second has no Notify and both numbers at 0, so its part starts with a
  // comma: ",a%20b%25c,0,0;".
  EXPECT_EQ(lines[3], "SUCCESS%2CFAILURE,Lists%3B%20old%2C%20kept,3,1;,a%20b%25c,0,0;");
  EXPECT_EQ(lines[4], c.DedupeObject->Export());
  EXPECT_EQ(lines[5], "mx.example.net");
  EXPECT_EQ(lines[6], "list@example.org");

  TSMTPConnection r;
  r.DedupeObject = new TDedupeObject();  // let go when the record is read over
  ASSERT_TRUE(SerializeQueueEnvelope(r, Envelope(), true));
  // Compares all packed fields at once. The bytes match although r has neither the file name nor
  // the password, so neither belongs to the block.
  EXPECT_EQ(PackPublicBlock(r).Bytes(), PackPublicBlock(c).Bytes());
  EXPECT_EQ(r.From, c.From);
  EXPECT_EQ(r.PriorityModifiers, pmMailingList);
  EXPECT_EQ(r.LocalUser.Get(UserFields::Password), "") << "the password stays out of the queue";
  EXPECT_EQ(r.RemoteAddress, c.RemoteAddress);
  EXPECT_EQ(r.Recipient, c.Recipient);
  ASSERT_EQ(r.Attributes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.Attributes[i].Notify, c.Attributes[i].Notify);
    EXPECT_EQ(r.Attributes[i].Folder, c.Attributes[i].Folder);
    EXPECT_EQ(r.Attributes[i].Action, c.Attributes[i].Action);
    EXPECT_EQ(r.Attributes[i].Distributivity, c.Attributes[i].Distributivity);
  }
  ASSERT_NE(r.DedupeObject, nullptr);
  EXPECT_EQ(r.DedupeObject->Export(), c.DedupeObject->Export());
  EXPECT_TRUE(r.DedupeObject->AlreadySent("dave@example.org"));
  EXPECT_EQ(r.DynamicHost, c.DynamicHost);
  EXPECT_EQ(r.ForwardingSource, c.ForwardingSource);
  EXPECT_EQ(r.FileName, "") << "the record was emptied before reading";
  // Reading made a second dedupe object for r, separate from the one in c, so each record has to
  // release its own.
  Drop(c);
  Drop(r);
}

TEST_F(MailQueueTest, EmptyOptionalLinesReadBack) {
  TSMTPConnection c;
  c.Host = "helo.example.net";
  // The empty reverse path of SMTP, as used by bounces. It is a valid sender and must not be taken
  // for a missing one.
  c.From = "<>";
  // With no recipients, attributes or dedupe object the writer still puts out all seven lines,
  // because the reader finds values by their line number.
  ASSERT_TRUE(SerializeQueueEnvelope(c, Envelope(), false));
  EXPECT_EQ(Lines(ReadAll(Envelope())).size(), 7u);
  TSMTPConnection r;
  ASSERT_TRUE(SerializeQueueEnvelope(r, Envelope(), true));
  EXPECT_EQ(r.DynamicHost, "helo.example.net") << "an empty line 6 reads as the record's Host";
  EXPECT_TRUE(r.Recipient.empty());
  EXPECT_TRUE(r.Attributes.empty());
  ASSERT_NE(r.DedupeObject, nullptr) << "a dedupe object is made even from an empty line";
  EXPECT_FALSE(r.DedupeObject->AlreadySent("x@example.org"));
  Drop(r);

  TSMTPConnection missing;
  EXPECT_FALSE(SerializeQueueEnvelope(missing, Dir / "none.dat", true));
  test::WriteAll(Dir / "empty.dat", "");
  EXPECT_FALSE(SerializeQueueEnvelope(missing, Dir / "empty.dat", true));
}

// Blanks and control bytes at either end of a value are kept: only the
// line end is taken off each line.
TEST_F(MailQueueTest, ValuesKeepTheirOuterBlanks) {
  TSMTPConnection c;
  c.From = "<>";
  c.RemoteAddress = " 192.0.2.1";
  // The hex escape ends before "<", which is no hex digit. A letter from a to f in that place
  // would become part of the escape.
  c.Recipient = "\x01<a@example.org>; ";
  c.DynamicHost = "\thost.example.org ";
  c.ForwardingSource = "list@example.org\x7f ";
  ASSERT_TRUE(SerializeQueueEnvelope(c, Envelope(), false));
  TSMTPConnection r;
  ASSERT_TRUE(SerializeQueueEnvelope(r, Envelope(), true));
  EXPECT_EQ(r.RemoteAddress, c.RemoteAddress);
  EXPECT_EQ(r.Recipient, c.Recipient);
  EXPECT_EQ(r.DynamicHost, c.DynamicHost);
  EXPECT_EQ(r.ForwardingSource, c.ForwardingSource);
  Drop(r);
}

// A CR or LF inside a value would shift the lines after it. A bad sender or forced host refuses
// the whole envelope, a bad recipient is left out with its attributes, and the other values are
// written as empty lines.
TEST_F(MailQueueTest, ValuesWithLineBreaksAreNeverWritten) {
  struct TCase {
    const char* Name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*Change)(TSMTPConnection&);
    bool Written;
    int Line;  // 1-based line to compare, 0: none
    const char* Expected;
  };
  const TCase cases[] = {
      {"recipient", [](TSMTPConnection& c) { c.Recipient = "<bob@example.org>;<x\r\nRCPT TO:<y@evil>>;<z@example.org>;"; },
       true, 3, "<bob@example.org>;<z@example.org>;"},
      {"its attributes go with it", [](TSMTPConnection& c) { c.Recipient = "<bob@example.org>;<x\n>;"; }, true, 4,
       "SUCCESS%2CFAILURE,Lists%3B%20old%2C%20kept,3,1;"},
      {"sender", [](TSMTPConnection& c) { c.From = "<a@example.org>\r\nRCPT TO:<b@evil>"; }, false, 0, ""},
      {"forced host", [](TSMTPConnection& c) {
         c.ForwardToHost = true;
         c.DynamicHost = "mx\r\n";
       },
       false, 0, ""},
      {"client host", [](TSMTPConnection& c) { c.DynamicHost = "helo\rname"; }, true, 6, ""},
      {"forwarding source", [](TSMTPConnection& c) { c.ForwardingSource = "a\nb"; }, true, 7, ""},
      {"client address", [](TSMTPConnection& c) { c.RemoteAddress = "1.2.3.4\r\n"; }, true, 2, ""},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TSMTPConnection c = FullRecord(Message());
    k.Change(c);
    // Takes away the envelope of the case before. Otherwise a refused write would still find a
    // file and the check for its absence would fail.
    DeleteFileUtf8(Envelope(), true);
    EXPECT_EQ(SerializeQueueEnvelope(c, Envelope(), false), k.Written);
    if (k.Written) {
      const std::vector<std::string> lines = Lines(ReadAll(Envelope()));
      ASSERT_EQ(lines.size(), 7u);
      if (k.Line) EXPECT_EQ(lines[k.Line - 1], k.Expected);
      // Catches a lone CR or LF, which Lines does not split at and the line count would therefore
      // miss.
      for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
      TSMTPConnection r;
      ASSERT_TRUE(SerializeQueueEnvelope(r, Envelope(), true));
      // The stored count follows the recipients written.
      EXPECT_EQ(r.Recipients, std::count(r.Recipient.begin(), r.Recipient.end(), ';'));
      Drop(r);
    } else {
      EXPECT_FALSE(FileExistsUtf8(Envelope(), true));
    }
    Drop(c);
  }
}

TEST_F(MailQueueTest, Python3InflatesThePublicBlock) {
  const std::string python = TSpawnedProcess::FindProgram("python3");
  if (python.empty()) {
    // On a CI machine a missing python3 is a failure, so the outside check cannot drop out
    // unnoticed. Elsewhere the test is skipped.
    if (test::UnderCI()) FAIL() << "python3 is missing";
    GTEST_SKIP() << "python3 is missing";
  }
  TSMTPConnection c = FullRecord(Message());
  ASSERT_TRUE(SerializeQueueEnvelope(c, Envelope(), false));
  const std::string out = Dir / "block.bin";
  const std::string script =
      "import base64, sys, zlib\n"
      "line = open(sys.argv[1], 'rb').read().split(b'\\r\\n')[0]\n"
      "open(sys.argv[2], 'wb').write(zlib.decompress(base64.b64decode(line)))\n";
  std::string output;
  // With -c, Python puts "-c" in argv[0], so the envelope is argv[1] and the output file argv[2].
  // The captured output shows a Python traceback if the run fails.
  ASSERT_EQ(RunProgram({python, "-c", script, Envelope(), out}, &output), 0) << output;
  EXPECT_EQ(ReadAll(out), std::string(PackPublicBlock(c).Bytes()));
  Drop(c);
}

TEST_F(MailQueueTest, QueuesTheFilePairAndCreatesTheFolder) {
  ASSERT_FALSE(DirectoryExistsUtf8(MDA(), true));
  TSMTPConnection c = FullRecord(Message());
  ASSERT_TRUE(QueueMessageForDelivery(c, false, nullptr, false, false, "", false, false));
  EXPECT_TRUE(c.MDAHandled);
  EXPECT_EQ(c.RecurseCount, 0) << "raised for the write, lowered again";
  const std::vector<std::string> files = test::Entries(MDA());
  ASSERT_EQ(files.size(), 2u);
  // Both extensions are four characters long, so cutting four leaves the shared base name that
  // ties envelope and message together. The checks rely on the .dat entry being listed first.
  const std::string base = files[0].substr(0, files[0].size() - 4);
  EXPECT_EQ(files[0], base + ".dat");
  EXPECT_EQ(files[1], base + ".tmp");
  EXPECT_EQ(base.find_first_of("-."), std::string::npos);
  EXPECT_EQ(ReadAll(MDA() + files[1]), ReadAll(c.FileName));
  EXPECT_TRUE(FileExistsUtf8(c.FileName, true)) << "copied, not moved";
  TSMTPConnection r;
  ASSERT_TRUE(SerializeQueueEnvelope(r, MDA() + files[0], true));
  EXPECT_EQ(r.Recipient, c.Recipient);
  EXPECT_EQ(r.RecurseCount, 1) << "the queued copy counts the hand-on";
  Drop(r);

  // Moved, and the record cleared after.
  const std::string moved = c.FileName;
  ASSERT_TRUE(QueueMessageForDelivery(c, true, nullptr, true, false, "", false, false));
  EXPECT_FALSE(FileExistsUtf8(moved, true));
  EXPECT_TRUE(c.Recipient.empty());
  EXPECT_TRUE(c.FileName.empty());
  // The first pair is still there, so four entries mean the second call chose a new base name and
  // did not overwrite it.
  EXPECT_EQ(test::Entries(MDA()).size(), 4u);
  Drop(c);
}

TEST_F(MailQueueTest, NothingToQueue) {
  TSMTPConnection c = FullRecord(Message());
  c.Recipient.clear();
  // Without recipients the call gives up before it touches anything: the message stays and the
  // queue folder is not even created.
  EXPECT_FALSE(QueueMessageForDelivery(c, false, nullptr, true, false, "", false, false));
  EXPECT_TRUE(FileExistsUtf8(c.FileName, true));
  EXPECT_FALSE(DirectoryExistsUtf8(MDA(), true));
  // A message file that cannot be read: the envelope goes again.
  c.Recipient = "<bob@example.org>;";
  c.FileName = Dir / "missing.eml";
  EXPECT_FALSE(QueueMessageForDelivery(c, false, nullptr, false, false, "", false, false));
  EXPECT_TRUE(test::Entries(MDA()).empty());
  Drop(c);
}

TEST_F(MailQueueTest, HandOnLimitRefusesAndDeletesTheMovedMessage) {
  TSMTPConnection c = FullRecord(Message());
  c.RecurseCount = kQueueRecurseLimit - 1;  // the queueing raises it to the limit
  EXPECT_FALSE(QueueMessageForDelivery(c, false, nullptr, false, false, "", false, false));
  EXPECT_TRUE(FileExistsUtf8(c.FileName, true)) << "a copy would have left the file";
  // The raise is taken back on refusal too, so the next call starts from the same count and is
  // refused again.
  EXPECT_EQ(c.RecurseCount, kQueueRecurseLimit - 1);
  EXPECT_FALSE(QueueMessageForDelivery(c, true, nullptr, true, false, "", false, false));
  // The path is spelled out because the record's FileName has been cleared by now.
  EXPECT_FALSE(FileExistsUtf8(Dir / "msg.eml", true));
  EXPECT_TRUE(c.Recipient.empty()) << "cleared as asked";
  EXPECT_FALSE(DirectoryExistsUtf8(MDA(), true));
  // Each refusal is one line of the error log.
  FlushLogBuffers();
  const std::string log = test::ReadErrorLog(Dir / "log");
  const std::string line = FormatAnsi(kRecurseLimitText, {Dir / "msg.eml", int32_t{kQueueRecurseLimit}});
  size_t lines = 0;
  // Counts the occurrences of the full text. Two refused calls came before, so two are expected.
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  Drop(c);
}

TEST_F(MailQueueTest, RecipientListQueuesACopyThatHoldsItsOwnDedupeReference) {
  TSMTPConnection c = FullRecord(Message());
  const std::string recipients = "<erin@example.net>;<frank@example.net>;";
  ASSERT_TRUE(QueueMessageForDelivery(c, true, &recipients, false, false, "", false, false));
  // The caller's record is untouched, and its dedupe object lives on with
  // one reference: the copy took and gave back its own.
  EXPECT_EQ(c.Recipient, "<bob@example.org>;<carol@example.net>;");
  EXPECT_FALSE(c.MDAHandled);
  ASSERT_NE(c.DedupeObject, nullptr);
  EXPECT_EQ(c.DedupeObject->RefCount(), 1);
  EXPECT_TRUE(c.DedupeObject->AlreadySent("dave@example.org"));
  const std::vector<std::string> files = test::Entries(MDA());
  ASSERT_EQ(files.size(), 2u);
  TSMTPConnection r;
  ASSERT_TRUE(SerializeQueueEnvelope(r, MDA() + files[0], true));
  EXPECT_EQ(r.Recipient, recipients);
  EXPECT_EQ(r.DedupeObject->Export(), c.DedupeObject->Export());
  Drop(r);
  Drop(c);
}

TEST_F(MailQueueTest, WakesTheSMTPServiceOnItsSocket) {
  // The runtime folder and RunAsServices are global to the process. Both are restored at the end
  // so that later tests do not run with this test's values.
  const std::string savedFolder = RuntimeFolder();
  const bool savedServices = RunAsServices;
  RunAsServices = false;
  SetRuntimeFolder(Dir.Path());
  {
    // The listener has to be up before the message is queued, or the notice would find nobody. Its
    // path is built after the folder change above, and the block closes it before the folder is
    // put back.
    test::TServiceSocket smtp(ServiceSocketPath(ServiceTypeName(stSMTP, false, false)));
    ASSERT_TRUE(smtp.Listening());
    TSMTPConnection c = FullRecord(Message());
    ASSERT_TRUE(QueueMessageForDelivery(c, false, nullptr, false, false, "", false, false));
    const std::vector<std::string> frames = smtp.Frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], NoticeFrame(false, kMDAQueueNotice, 0, 0));
    Drop(c);
  }
  SetRuntimeFolder(savedFolder);
  RunAsServices = savedServices;
}

class DeliveryLogTest : public MailQueueTest {
protected:
  void SetUp() override {
    MailQueueTest::SetUp();
    // The settings are replaced as a whole, so they are read first and only the switch is changed.
    TSMTPEngineSettings engine = SMTPEngineSettings();
    engine.DeliveryLog = true;
    SetSMTPEngineSettings(engine);
    Mailbox = MailRoot + "example.org/alice/";
    TUserSetting account = test::MakeAccount(aaUser, "alice@example.org");
    account.Set(UserFields::MailBoxPath, Mailbox);
    ASSERT_GE(WriteAccountRecord("example.org", account, FindAccountRecordIndex("example.org", "alice")), 0);
  }
  // The record of a message alice sent; her account is looked up.
  TSMTPConnection Sent() {
    TSMTPConnection c;
    c.FileName = Message();
    c.From = "<alice@example.org>";
    // The blank in the second address makes the encoding of the log fields visible.
    c.Recipient = "<bob@example.org>;<c d@example.net>;";
    // LocalUser stays empty on purpose: WriteDeliveryLog has to load the account by
    // LocalUserEmail.
    c.IsLocalUser = true;
    c.LocalUserEmail = "alice@example.org";
    return c;
  }
  // The name is year and month of the test clock, here January 2016.
  std::string LogFile() { return Mailbox + "~delivery/201601.log"; }

  test::TServedDomains Domains{"example.org"};
  std::string Mailbox;
};

TEST_F(DeliveryLogTest, LinesForALocalDeliveryAndOtherStatuses) {
  const std::string stamp = std::to_string(DateTimeToUnixTime(Now()));
  TSMTPConnection c = Sent();
  ASSERT_TRUE(WriteDeliveryLog(c, 0, "bob@example.org;c d@example.net", ""));
  EXPECT_EQ(c.LocalUser.Get(TUserSetting::Alias), "alice") << "the account was loaded into the record";
  ASSERT_TRUE(WriteDeliveryLog(c, 3, "550 no such user", "remote host"));
  // Both lines hold time, message id, status, host and text, each followed by a semicolon. Only
  // the line with status 0 goes on with the sender and the recipients; the one with status 3 ends
  // after the text.
  EXPECT_EQ(ReadAll(LogFile()),
            stamp + ";<id1@example.org>;0;;" + URLEncode("bob@example.org;c d@example.net") + ";" +
                URLEncode("<alice@example.org>") + ";" + URLEncode(c.Recipient) + ";\r\n" + stamp +
                ";<id1@example.org>;3;remote%20host;550%20no%20such%20user;\r\n");

  // The month's file is named by the clock.
  Now() = test::LocalTime(2016, 2, 1, 0, 0, 1);
  ASSERT_TRUE(WriteDeliveryLog(c, 1, "x", ""));
  EXPECT_TRUE(FileExistsUtf8(Mailbox + "~delivery/201602.log", true));
}

TEST_F(DeliveryLogTest, NoLineWithoutTheSwitchAUserAccountOrAMessageId) {
  TSMTPEngineSettings engine = SMTPEngineSettings();
  engine.DeliveryLog = false;
  SetSMTPEngineSettings(engine);
  TSMTPConnection c = Sent();
  EXPECT_FALSE(WriteDeliveryLog(c, 0, "", ""));
  engine.DeliveryLog = true;
  SetSMTPEngineSettings(engine);

  c.IsLocalUser = false;
  EXPECT_FALSE(WriteDeliveryLog(c, 0, "", ""));
  // Each case starts from a new record, so only the one condition it changes can be the reason for
  // the refusal.
  c = Sent();
  c.LocalUserEmail = "nobody@example.org";
  EXPECT_FALSE(WriteDeliveryLog(c, 0, "", "")) << "no account";
  c = Sent();
  // The account already in the record decides, although LocalUserEmail still names alice, who has
  // a user account.
  c.LocalUser = test::MakeAccount(aaMailingList, "list@example.org");
  EXPECT_FALSE(WriteDeliveryLog(c, 0, "", "")) << "not a user account";
  c = Sent();
  // The record carries no MsgID, so the id has to come from the message file, which now lacks one.
  test::WriteAll(c.FileName, "Subject: no id\r\n\r\nbody\r\n");
  EXPECT_FALSE(WriteDeliveryLog(c, 0, "", ""));
  // Checked once for all five refusals: none of them may have created the log.
  EXPECT_FALSE(FileExistsUtf8(LogFile(), true));
}

}  // namespace
}  // namespace gs
