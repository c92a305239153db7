// The outgoing spool: envelopes written by HandleForwards (byte for byte
// against small golden files), one file per destination and recipient
// limit, source routes, NOTIFY suffixes, the ".tm$" to ".tmp" hand-over,
// signing once, statistics, refused line breaks; and the envelopes read
// back by LoadQueuedMessage, with the envelope length counted from the
// bytes really read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

// A file that cannot be opened reads as an empty string, not as an error, so an unexpected empty
// text in a failed comparison may mean a missing file.
std::string Load(const std::string& name) { return test::TTestContentSecurity::LoadFileText(name); }

// GS_TEST_DATA_DIR is a macro that has to be defined when the suite is compiled; the golden files
// and message.eml are read from its "spool" subfolder.
std::string Fixture(const std::string& name) { return std::string(GS_TEST_DATA_DIR) + "/spool/" + name; }

// The tests call HandleForwards and judge it by the files in SpoolFolder and by the lines recorded
// in Flow, Services, Security and Accounts. Spool numbers start at 1 in a test and rise by one per
// file, so a name such as "2.tmp" depends on the calls made before it.
class SpoolTest : public test::TDeliveryTest {
protected:
  // The base SetUp runs first because Settings is changed on top of what it prepares. A test that
  // changes Settings itself follows the change with Apply(), as here.
  void SetUp() override {
    TDeliveryTest::SetUp();
    Settings.GroupByDomain = true;
    Apply();
  }

  // A record of the fixture message from ann to the given recipients.
  TSMTPConnection Outgoing(const std::string& recipients) {
    TSMTPConnection c;
    c.FileName = WriteFile("out.eml", Load(Fixture("message.eml")));
    c.From = "<ann@example.org>";
    // Has to equal the byte length of message.eml: RoundTripKeepsTheEnvelope compares it with the
    // size counted from the spool file, and ForwardedCopiesCounted expects 2 x 354 = 708 bytes.
    c.Size = 354;
    c.RemoteAddress = "192.0.2.7";
    // Leaves Recipient as a list with ";" after the entry, so tests can hand c.Recipient straight
    // to HandleForwards.
    SetMessageRecipients(c, recipients, false, std::string(), false, false);
    // HandleForwards counts no copies for a record marked as forwarded; the record has to look
    // newly received for the statistics to be tested.
    c.Forwarded = false;
    return c;
  }

  // The spool files as the spool manager would find them, in name order.
  std::vector<std::string> SpoolFiles(const std::string& suffix = ".tmp") {
    std::vector<std::string> names;
    TSearchRecUTF8 rec;
    // A result of 0 means an entry was found. The pattern takes all names and the suffix is
    // compared by hand, so leftover ".tm$" files can be asked for in the same way.
    for (uint32_t r = FindFirstUtf8(SpoolFolder + "*", 0, rec); r == 0; r = FindNextUtf8(rec))
      if (rec.Name.size() >= suffix.size() && rec.Name.compare(rec.Name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(rec.Name);
    FindCloseUtf8(rec);
    // The order is that of text, not of numbers: "3.tmp" comes before "ip_given_1.tmp", but
    // "10.tmp" would come before "2.tmp". Tests that take back() as the newest file therefore have
    // to stay below ten files.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The envelope lines of a spool file (up to the message's first line).
  std::vector<std::string> Envelope(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(Load(SpoolFolder + name));
    for (std::string line; std::getline(in, line);) {
      // getline removes the line feed but leaves the carriage return, which would spoil the
      // comparison with plain text.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The fixture message starts with this header, so it marks the end of the envelope. A header
      // put in front of it, such as a signature, is returned as a further line.
      if (line.rfind("Received:", 0) == 0) break;
      lines.push_back(line);
    }
    return lines;
  }
};

// GoldenFilesReadBack expects these same values from full.ref, so a change to an option here also
// concerns that file and that test.
TEST_F(SpoolTest, EveryOptionWrittenByteForByte) {
  TSMTPConnection c = Outgoing("<bob@remote.net>;<carl@remote.net> NOTIFY=SUCCESS,FAILURE");
  c.IsRemoveList = true;
  c.RemoveAddressFile = "lists/news.rem";
  c.ENVID = "env-1";
  c.RET = "HDRS";
  c.MsgID = "<m1@example.org>";
  c.OriginalMsgID = "<o1@example.org>";
  c.ForwardToHost = true;
  c.DynamicHost = "relay.example.net";
  c.DontBounce = true;
  // A negative number shows that the sign is kept by the writer here and by the reader in the next
  // test.
  c.Flags = -5;
  c.IsLocalUser = true;
  c.LocalUserEmail = "<ann@example.org>";
  c.SenderMailbox = "<ann@example.org>";
  c.SenderMailboxForwardTo = "<fwd@example.org>";
  // The first recipient's DSN keywords come from the current recipient.
  SetRecipientAttribute(c, 0, aiNotify, "delay");
  ASSERT_TRUE(HandleForwards(c, "<bob@remote.net>;<carl@remote.net> NOTIFY=SUCCESS,FAILURE", std::string(), false,
                             false, false));
  // Both recipients are in remote.net, so grouping by domain puts them into one file.
  ASSERT_EQ(SpoolFiles(), std::vector<std::string>{"1.tmp"});
  EXPECT_EQ(Load(SpoolFolder + "1.tmp"), Load(Fixture("full.ref")));
  EXPECT_TRUE(SpoolFiles(".tm$").empty());

  TSMTPConnection plain = Outgoing("<dora@remote.net>");
  // "<>" is SMTP's null sender. It has to appear in the envelope as it is, not as a missing From
  // line.
  plain.From = "<>";
  ASSERT_TRUE(HandleForwards(plain, plain.Recipient, std::string(), false, false, false));
  EXPECT_EQ(Load(SpoolFolder + "2.tmp"), Load(Fixture("plain.ref")));
  // The SMTP service is told of new spool files once per call.
  EXPECT_EQ(Services.Posted, (std::vector<std::string>{"0:1536", "0:1536"}));
}

TEST_F(SpoolTest, GoldenFilesReadBack) {
  TSMTPConnection c;
  c.DedupeObject = new TDedupeObject();  // a record that is reused lets go of its old message
  ASSERT_TRUE(LoadQueuedMessage(c, Fixture("full.ref")));
  EXPECT_EQ(c.DedupeObject, nullptr);
  EXPECT_TRUE(c.IsRemoveList);
  EXPECT_EQ(c.RemoveAddressFile, "lists/news.rem");
  EXPECT_EQ(c.ENVID, "env-1");
  EXPECT_EQ(c.RET, "HDRS");
  EXPECT_EQ(c.MsgID, "<m1@example.org>");
  EXPECT_EQ(c.OriginalMsgID, "<o1@example.org>");
  EXPECT_TRUE(c.ForwardToHost);
  EXPECT_EQ(c.DynamicHost, "relay.example.net");
  EXPECT_TRUE(c.DontBounce);
  EXPECT_EQ(c.Flags, -5);
  EXPECT_TRUE(c.IsLocalUser);
  EXPECT_EQ(c.LocalUserEmail, "<ann@example.org>");
  EXPECT_EQ(c.SenderMailbox, "<ann@example.org>");
  EXPECT_EQ(c.SenderMailboxForwardTo, "<fwd@example.org>");
  EXPECT_EQ(c.From, "<ann@example.org>");
  // The reader puts ";" after each recipient and keeps the NOTIFY keywords out of the list; they
  // are fetched below by recipient index.
  EXPECT_EQ(c.Recipient, "<bob@remote.net>;<carl@remote.net>;");
  EXPECT_EQ(c.Recipients, 2);
  std::string notify;
  GetRecipientAttribute(c, 0, aiNotify, notify);
  EXPECT_EQ(notify, "DELAY");
  GetRecipientAttribute(c, 1, aiNotify, notify);
  EXPECT_EQ(notify, "SUCCESS,FAILURE");
  EXPECT_EQ(c.Hops, 3);  // header lines only, any letter case
  // full.ref has 725 bytes and the message takes the last 354, so the envelope has 371. DataLen is
  // thus the offset at which the message starts.
  EXPECT_EQ(c.DataLen, 725 - 354);
  EXPECT_EQ(c.Size, 354);
  EXPECT_TRUE(c.Forwarded);
  EXPECT_EQ(c.State, stEhlo);
  EXPECT_EQ(c.FileName, Fixture("full.ref"));

  // The record's opening state follows this setting: stEhlo after the first load, stHelo after the
  // next one.
  Settings.DisableESMTP = true;
  Apply();
  // Loads into the used record on purpose: the forced host and the ENVID taken from full.ref must
  // be gone afterwards, since plain.ref names neither.
  ASSERT_TRUE(LoadQueuedMessage(c, Fixture("plain.ref")));
  EXPECT_EQ(c.From, "<>");
  EXPECT_EQ(c.Recipient, "<dora@remote.net>;");
  EXPECT_EQ(c.DataLen, 387 - 354);
  EXPECT_FALSE(c.UseESMTP);
  EXPECT_EQ(c.State, stHelo);
  EXPECT_FALSE(c.ForwardToHost);
  EXPECT_TRUE(c.ENVID.empty());

  // A failed load also empties the recipients, so those of the message loaded before are not left
  // in the record.
  EXPECT_FALSE(LoadQueuedMessage(c, Dir / "missing.tmp"));
  EXPECT_TRUE(c.Recipient.empty());
}

TEST_F(SpoolTest, ReaderCases) {
  // 300 characters exceed the 255 that a Pascal short string can hold.
  const std::string longValue(300, 'x');
  // The sizes of Envelope and Message are the expected DataLen and Size, so a case needs no
  // numbers of its own. The one with bare line feeds has 14 + 16 + 14 = 44 envelope bytes;
  // counting two bytes per line end would give 47.
  struct TCase {
    const char* Name;
    std::string Envelope;  // before the message
    std::string Message;
    std::string From, Recipient, Notify;
    bool DontBounce;
  } cases[] = {
      {"notify keywords", "From: <a@x.org>\r\nTo: <b@y.org> NOTIFY=SUCCESS,DELAY\r\n", "Subject: s\r\n\r\nb\r\n",
       "<a@x.org>", "<b@y.org>;", "SUCCESS,DELAY", false},
      {"dont bounce other than 1", "DontBounce: yes\r\nFrom: <a@x.org>\r\nTo: <b@y.org>\r\n", "S: s\r\n\r\n",
       "<a@x.org>", "<b@y.org>;", "", false},
      {"unknown key is the sender", "EnvID: e\r\nX-Other: <c@z.org>\r\nTo: <b@y.org>\r\n", "S: s\r\n\r\n",
       "<c@z.org>", "<b@y.org>;", "", false},
      // Lines longer than a short string and a first line without ":" are
      // counted as the bytes they take.
      {"long envelope line", "EnvID: " + longValue + "\r\nFrom: <a@x.org>\r\nTo: <b@y.org>\r\n",
       "no colon here\r\n\r\nbody\r\n", "<a@x.org>", "<b@y.org>;", "", false},
      {"bare line feeds", "DontBounce: 1\nFrom: <a@x.org>\nTo: <b@y.org>\n", "first line\n", "<a@x.org>",
       "<b@y.org>;", "", true},
      {"recipients to the end", "From: <a@x.org>\r\nTo: <b@y.org>\r\n", "", "<a@x.org>", "<b@y.org>;", "", false},
      {"no envelope", "", "", "<>", "", "", false},
  };
  // The cases show that text after the "To:" lines is message even without a colon, and that an
  // empty file still loads, with "<>" as sender and no recipients.
  for (const TCase& t : cases) {
    const std::string file = WriteFile("case.tmp", t.Envelope + t.Message);
    TSMTPConnection c;
    ASSERT_TRUE(LoadQueuedMessage(c, file)) << t.Name;
    EXPECT_EQ(c.From, t.From) << t.Name;
    EXPECT_EQ(c.Recipient, t.Recipient) << t.Name;
    std::string notify;
    // The empty file has no recipient 0; notify is then expected to stay empty.
    GetRecipientAttribute(c, 0, aiNotify, notify);
    EXPECT_EQ(notify, t.Notify) << t.Name;
    EXPECT_EQ(c.DontBounce, t.DontBounce) << t.Name;
    EXPECT_EQ(c.DataLen, static_cast<int32_t>(t.Envelope.size())) << t.Name;
    EXPECT_EQ(c.Size, static_cast<int32_t>(t.Message.size())) << t.Name;
    ClearSMTPConnection(c, true, true);
  }
}

TEST_F(SpoolTest, RoundTripKeepsTheEnvelope) {
  TSMTPConnection c = Outgoing("<bob@remote.net>;<carl@remote.net>");
  c.ENVID = "id-7";
  c.SenderMailboxForwardTo = "<fwd@example.org>";
  // NOTIFY=NEVER stands in the list argument but not in c's own recipients, so finding it after
  // the reload shows that the entries are written from the argument.
  ASSERT_TRUE(
      HandleForwards(c, "<bob@remote.net> NOTIFY=NEVER;<carl@remote.net>", std::string(), false, false, false));
  TSMTPConnection back;
  ASSERT_TRUE(LoadQueuedMessage(back, SpoolFolder + "1.tmp"));
  EXPECT_EQ(back.From, c.From);
  EXPECT_EQ(back.Recipient, "<bob@remote.net>;<carl@remote.net>;");
  EXPECT_EQ(back.ENVID, "id-7");
  EXPECT_EQ(back.SenderMailboxForwardTo, "<fwd@example.org>");
  std::string notify;
  GetRecipientAttribute(back, 0, aiNotify, notify);
  EXPECT_EQ(notify, "NEVER");
  EXPECT_EQ(back.Size, c.Size);
  // Cutting the file at DataLen has to give the message byte for byte; one byte miscounted in the
  // envelope would show here.
  EXPECT_EQ(Load(SpoolFolder + "1.tmp").substr(static_cast<size_t>(back.DataLen)), Load(c.FileName));
  ClearSMTPConnection(back, true, true);
}

TEST_F(SpoolTest, ForcedHostSplitsAtTheRecipientLimit) {
  // Three recipients at two per file give one file with two and one with the last.
  Settings.RecipientsPerSpoolFile = 2;
  Apply();
  TSMTPConnection c = Outgoing("<a@remote.net>;<b@remote.net>;<c@remote.net>");
  // The forced host has to be repeated in both files, because the reader takes the destination
  // from the file it loads.
  c.ForwardToHost = true;
  c.DynamicHost = "relay.example.net";
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  ASSERT_EQ(SpoolFiles(), (std::vector<std::string>{"1.tmp", "2.tmp"}));
  EXPECT_EQ(Envelope("1.tmp"), (std::vector<std::string>{"Host: relay.example.net", "From: <ann@example.org>",
                                                          "To: <a@remote.net>", "To: <b@remote.net>"}));
  EXPECT_EQ(Envelope("2.tmp"), (std::vector<std::string>{"Host: relay.example.net", "From: <ann@example.org>",
                                                          "To: <c@remote.net>"}));
}

TEST_F(SpoolTest, GroupingByDomainAndTheDomainsLimit) {
  // Per-domain limits come from "smtplimitsexceptions.dat" (lower case).
  WriteFile("config/smtplimitsexceptions.dat", "remote.net: 1\r\n");
  // Files are numbered by the recipient that opens them: a opens 1, x opens 2, b finds remote.net
  // full at one recipient and opens 3, and y joins x in 2 because other.net has no limit listed.
  TSMTPConnection c = Outgoing("<a@remote.net>;<x@other.net>;<b@remote.net>;<y@other.net>");
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  ASSERT_EQ(SpoolFiles(), (std::vector<std::string>{"1.tmp", "2.tmp", "3.tmp"}));
  EXPECT_EQ(Envelope("1.tmp"), (std::vector<std::string>{"From: <ann@example.org>", "To: <a@remote.net>"}));
  EXPECT_EQ(Envelope("2.tmp"),
            (std::vector<std::string>{"From: <ann@example.org>", "To: <x@other.net>", "To: <y@other.net>"}));
  EXPECT_EQ(Envelope("3.tmp"), (std::vector<std::string>{"From: <ann@example.org>", "To: <b@remote.net>"}));
}

TEST_F(SpoolTest, SourceRoutesOnlyForTrustedSessions) {
  TSMTPConnection c = Outgoing("<@relay.example.net:bob@remote.net>");
  // Auth is what makes the route count here: its host becomes the Host line, the recipient loses
  // the route and the file name gets the "ip_given_" prefix.
  c.Auth = true;
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"ip_given_1.tmp"});
  EXPECT_EQ(Envelope("ip_given_1.tmp"), (std::vector<std::string>{"Host: relay.example.net",
                                                                   "From: <ann@example.org>", "To: <bob@remote.net>"}));

  // An untrusted session's route is dropped: the mail goes to the mailbox.
  const std::string routed = "<@relay.example.net,@[192.0.2.9]:carl@remote.net> NOTIFY=FAILURE";
  // Auth is not set on this record. Both hops of the route have to go, while the NOTIFY suffix
  // behind the address stays.
  TSMTPConnection stranger = Outgoing(routed);
  ASSERT_TRUE(HandleForwards(stranger, routed, std::string(), false, false, false));
  EXPECT_EQ(Envelope("2.tmp"),
            (std::vector<std::string>{"From: <ann@example.org>", "To: <carl@remote.net> NOTIFY=FAILURE"}));
  // A route that still reads as one once its first hop is gone names no
  // host either.
  const std::string twisted = "<@r.net,@[9]:c@d,@[7.net,@[1t>x: y";
  ASSERT_TRUE(HandleForwards(stranger, twisted, std::string(), false, false, false));
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"2.tmp", "3.tmp", "ip_given_1.tmp"}));
  for (const std::string& line : Envelope("3.tmp")) EXPECT_NE(line.rfind("Host:", 0), 0u) << line;
}

// Keywords in the entry win over those of the current recipient. Without them the recipient's are
// added in upper case, and with neither the line has no suffix.
TEST_F(SpoolTest, NotifySuffixOnce) {
  struct TCase {
    const char* Entry;
    const char* Notify;  // of the current recipient
    const char* Line;
  } cases[] = {
      {"<a@remote.net> NOTIFY=NEVER", "success", "To: <a@remote.net> NOTIFY=NEVER"},
      {"<a@remote.net>", "success,delay", "To: <a@remote.net> NOTIFY=SUCCESS,DELAY"},
      {"<a@remote.net>", "", "To: <a@remote.net>"},
  };
  for (const TCase& t : cases) {
    TSMTPConnection c = Outgoing("<a@remote.net>");
    SetRecipientAttribute(c, 0, aiNotify, t.Notify);
    ASSERT_TRUE(HandleForwards(c, t.Entry, std::string(), false, false, false)) << t.Entry;
    // The cases write files 1 to 3, so back() is the file just written, and the recipient is the
    // last line of its envelope.
    EXPECT_EQ(Envelope(SpoolFiles().back()).back(), t.Line) << t.Entry;
  }
}

TEST_F(SpoolTest, SignsOnceAndRewritesTheSender) {
  Settings.DKIMSign = true;
  Settings.SRS = true;
  Settings.SRSSecret = "k";
  Apply();
  TSMTPConnection c = Outgoing("<a@remote.net>;<b@other.net>");
  c.SenderMailbox = "<ann@example.org>";
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  // Two domains give two files but one signing call. The name is that of the file before signing,
  // since the double moves FileName on to the signed copy.
  EXPECT_EQ(test::Only(Security.Calls, "dkim"), std::vector<std::string>{"dkim out.eml"});
  for (const std::string& name : SpoolFiles()) {
    // The signature header stands before "Received:", so it comes back as the last line here; the
    // checks count from the front instead.
    const std::vector<std::string> envelope = Envelope(name);
    EXPECT_EQ(envelope[0], "SenderMailbox: <SRS0=k=ann@example.org@example.org>");
    EXPECT_EQ(envelope[1], "From: <SRS0=k=ann@example.org@example.org>");
    // Both files carry the message as signed once.
    EXPECT_NE(Load(SpoolFolder + name).find("\r\nDKIM-Signature: v=1\r\nReceived: "), std::string::npos);
  }
  // Listed in "srsbypass.dat", or asked so by the caller: no rewriting.
  TSMTPConnection bypass = Outgoing("<a@remote.net>");
  // The fourth argument turns rewriting off for this call. SenderMailbox is not set on this
  // record, so From is the first line.
  ASSERT_TRUE(HandleForwards(bypass, bypass.Recipient, std::string(), true, false, false));
  EXPECT_EQ(Envelope(SpoolFiles().back())[0], "From: <ann@example.org>");
  WriteFile("config/srsbypass.dat", "remote.net\r\n");
  ASSERT_TRUE(HandleForwards(bypass, bypass.Recipient, std::string(), false, false, false));
  EXPECT_EQ(Envelope(SpoolFiles().back())[0], "From: <ann@example.org>");
}

TEST_F(SpoolTest, SpamInRejectModeIsDropped) {
  Settings.SpamMode = 2;
  Apply();
  TSMTPConnection c = Outgoing("<a@remote.net>");
  SetMessageIsSpam(c, true);
  // Dropping the message is a success to the caller, although no file is written.
  EXPECT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(Flow.QueueLines, std::vector<std::string>{"HandleForwards - Spam Rejected (<a@remote.net>;)"});
}

TEST_F(SpoolTest, LineBreaksAreNeverWritten) {
  TSMTPConnection c = Outgoing("<a@remote.net>");
  // Written as it is, this value would put a "Host:" line of its own into the envelope, and the
  // reader would take it for the destination.
  c.ENVID = "x\r\nHost: evil.example";
  // A refused EnvID or recipient is left out and the rest is still written, so the call succeeds.
  ASSERT_TRUE(HandleForwards(c, "<a@remote.net>;<b@re\r\nmote.net>", std::string(), false, false, false));
  EXPECT_EQ(Envelope("1.tmp"), (std::vector<std::string>{"From: <ann@example.org>", "To: <a@remote.net>"}));
  EXPECT_TRUE(Logged("HandleForwards: EnvID refused, it holds a line break"));
  EXPECT_TRUE(Logged("HandleForwards: To refused, it holds a line break"));

  c.From = "<ann@example.org>\r\nTo: <c@remote.net>";
  // A refused sender fails the whole file: the call returns false, the file count stays at 1 and
  // no ".tm$" remains.
  EXPECT_FALSE(HandleForwards(c, "<a@remote.net>", std::string(), false, false, false));
  EXPECT_EQ(SpoolFiles().size(), 1u);
  EXPECT_TRUE(SpoolFiles(".tm$").empty());
}

TEST_F(SpoolTest, FailedWriteStopsAndReportsIt) {
  TSMTPConnection c = Outgoing("<a@remote.net>;<b@other.net>");
  // No spool to name files in.
  Flow.SpoolFolder.clear();
  EXPECT_FALSE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  // The message file cannot be read: nothing is left behind.
  Flow.SpoolFolder = SpoolFolder;
  // Now a spool name can be had but the message cannot be copied, so the file already claimed
  // under ".tm$" has to be removed again.
  c.FileName = Dir / "gone.eml";
  EXPECT_FALSE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(SpoolFiles(".tm$").empty());
  EXPECT_TRUE(Services.Posted.empty());
  // The closing log line is written on the failing path too.
  EXPECT_EQ(Flow.QueueLines.back(), "HandleForwards  End");
}

TEST_F(SpoolTest, ForwardedCopiesCounted) {
  Settings.UserStatistics = true;
  Settings.SendingLimit = true;
  Settings.GivenIPList = "192.0.2.1";
  Apply();
  // The third recipient is routed through the address in GivenIPList. It still gets a spool file,
  // so there are three files but two counted copies.
  TSMTPConnection c = Outgoing("<a@remote.net>;<b@other.net>;<@[192.0.2.1]:c@example.org>");
  c.Auth = true;
  c.IsLocalUser = true;
  c.LocalUserEmail = "<ann@example.org>";
  c.LocalUser = test::MakeAccount(aaUser, "ann@example.org");
  ASSERT_TRUE(HandleForwards(c, c.Recipient, "<stats@example.org>", false, false, false));
  EXPECT_EQ(SpoolFiles().size(), 3u);
  // The route through this server's own address is no copy.
  EXPECT_EQ(test::Only(Flow.Calls, "statistics"),
            std::vector<std::string>{"statistics stats@example.org received=0/0 sent=0/0 forwarded=2/708"});
  // The account's counters get the count and the size of one message, 2 and 354, while the
  // statistics line above carries the total, 708.
  EXPECT_EQ(test::Only(Accounts.Checks, "counters"), std::vector<std::string>{"counters ann@example.org example.org 2x354"});

  // A record loaded from the spool, or a caller that asks so, counts nothing.
  Flow.Calls.clear();
  c.Forwarded = true;
  ASSERT_TRUE(HandleForwards(c, "<a@remote.net>", std::string(), false, false, false));
  c.Forwarded = false;
  ASSERT_TRUE(HandleForwards(c, "<a@remote.net>", std::string(), false, true, true));
  EXPECT_TRUE(test::Only(Flow.Calls, "statistics").empty());
  EXPECT_TRUE(Logged("Forwarding (<ann@example.org> -> <a@remote.net>)"));
}

TEST_F(SpoolTest, DeferredDeliveryAndDialUp) {
  Settings.DeferredDelivery = true;
  Settings.DialAfterQueue = true;
  Settings.DialQueueLength = 2;
  Apply();
  TSMTPConnection c = Outgoing("<a@remote.net>");
  // With DeferredDelivery on, the time in this header reaches ConstructMailFilename, whose double
  // then adds "deferred" to its line. The prefix is empty, hence the two blanks in the expected
  // text.
  c.FileName = WriteFile("deferred.eml", "Deferred-Delivery: Mon, 5 Jan 2015 10:20:30\r\nSubject: s\r\n\r\nb\r\n");
  Flow.Waiting = 1;
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  EXPECT_EQ(test::Only(Flow.Calls, "spoolname"), std::vector<std::string>{"spoolname  deferred"});
  EXPECT_EQ(Services.Posted, std::vector<std::string>{"0:1536"});
  // The queue now reaches DialQueueLength, so a second service is told as well. With 1 waiting the
  // SMTP service alone was. Posted keeps growing, so the last check lists the posts of both calls.
  Flow.Waiting = 2;
  ASSERT_TRUE(HandleForwards(c, c.Recipient, std::string(), false, false, false));
  EXPECT_EQ(Services.Posted, (std::vector<std::string>{"0:1536", "0:1536", "2:1290"}));
}

}  // namespace
}  // namespace gs
