// The connection record: its stored public block (byte layout, secrets,
// short blocks, a third-party inflate of the stored text), the end of a
// message's life in a record, and the accessors without a socket.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Tests the connection record on its own, without a server. FilledRecord gives the public fields
// distinct values; PackPublicBlock turns them into a fixed block, StorePublicBlock into one line
// of Base64 text, and LoadPublicBlock reads that text back into a record. The block tests check
// offsets, cut texts, wiped passwords and damaged input. The ClearTest fixture then follows what
// ClearSMTPConnection drops or keeps, both in the record and on disk, and the last tests read the
// accessors.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A record whose every public field holds a value of its own, texts longer
// than their capacity.
TSMTPConnection FilledRecord() {
  TSMTPConnection c;
  c.Host = Repeat('h', 100);
  // 302 characters with the brackets. The stored field takes 255, so the closing bracket is lost
  // and "<" plus 254 letters remain.
  c.From = "<" + Repeat('f', 300) + ">";
  c.Auth = true;
  c.SSL = true;
  c.IsLocalUser = true;
  c.IsLocal = true;
  c.IsLocalIP = true;
  c.IsNonUserRecipient = true;
  c.LocalUser.Set(TUserSetting::Attribute, aaUser);
  c.LocalUser.Set(TUserSetting::Alias, "ann;anna");
  c.LocalUser.Set(UserFields::Password, "s3cret!");
  c.LocalUser.Set(UserFields::MailBoxPath, "example.org/ann/");
  c.LocalUser.Set(UserFields::MBLimit, 77);
  c.Size = 0x01020304;
  c.ESMTPSize = 0xA0B0C0D0;
  c.UseESMTP = true;
  c.Trash = true;
  c.ForwardToHost = true;
  // Negative values here and in SpamBody show that the block keeps the full 32-bit pattern: -2 is
  // expected as 0xFFFFFFFE.
  c.Flags = -2;
  c.TimeStamp = "stamp";
  c.MsgID = Repeat('m', 50);
  c.WhiteListed = true;
  c.IsSpam = true;
  c.BayesianProb = 9900;
  c.SpamHits = 17;
  c.SpamBody = -3;
  c.SpamReason = 0x1234;
  c.SpamBypass = 0x0040;
  c.SpamAction = 3;
  c.IsRemoveList = true;
  c.RemoveAddressFile = Repeat('r', 200);
  c.Recipients = 0x0102;
  c.RecurseCount = 5;
  c.OriginalMsgID = "orig";
  c.LocalUserEmail = "ann@example.org";
  c.Dummy = "dummy";
  c.SAScore = 42;
  c.OtherScore = -42;
  c.NotCommonSpamActionSet = true;
  c.NotCommonSpamReasonSet = true;
  c.NotCommonSpamBypassSet = true;
  c.NotCommonIsSpamSet = true;
  c.NotCommonWHitelistedSet = true;
  c.NotCommonTrashSet = true;
  c.MIMEFrom = "Ann <ann@example.org>";
  c.MatchingFilter = "filter";
  c.FileChangesDone = true;
  c.OriginalRecipients = 7;
  c.StatisticsFlags = 0x55;
  c.SkipBypassLocalUntrusted = true;
  c.FailedLoginCount = 2;
  c.RoutingProcessed = true;
  c.LocalAddress = "192.0.2.10";
  c.DateTime = 46000.75;
  c.SkipArchiveSent = true;
  c.Forwarded = true;
  c.SenderMailbox = "<sender@example.org>";
  c.SenderMailboxForwardTo = "<target@example.org>";
  c.DontBounce = true;
  c.PriorityModifiers = pmDistributedDomain;
  return c;
}

// Lays out a number with its lowest byte first, whatever the byte order of the machine: LE(0x1234,
// 2) gives 34 12. Negative fields are passed as their unsigned pattern of the field's width.
std::string LE(uint64_t value, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s.push_back(static_cast<char>(value >> (8 * i)));
  return s;
}
// A text as the block stores it: one length byte, then the characters, without the padding up to
// the field's capacity. The single length byte limits it to 255 characters.
std::string Short(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

TEST(SMTPPublicBlock, FieldsLieAtTheirOffsetsAndTextsAreCut) {
  const TSMTPConnection c = FilledRecord();
  const std::string block(PackPublicBlock(c).Bytes());
  // The last field, PriorityModifiers, is the byte at 4789, so the block ends right after it.
  // Stored texts depend on these offsets, so a field that moves makes older texts load wrongly.
  ASSERT_EQ(block.size(), 4790u);
  // Offsets follow from capacities: Host at 1 takes a length byte and 63 characters, which puts
  // From at 65; From takes 1 + 255 bytes, which puts Auth at 321.
  struct TCase {
    size_t Offset;
    std::string Bytes;
  } cases[] = {
      {0, std::string(1, '\0')},                         // start marker
      {1, Short(Repeat('h', 63))},                        // Host, cut at 63
      {65, Short("<" + Repeat('f', 254))},                // From, cut at 255
      {321, "\x01\x01\x01\x01\x01\x01"},                  // Auth .. IsNonUserRecipient
      {3175, LE(0x01020304, 4)},                          // Size
      {3179, LE(0xA0B0C0D0, 4)},                          // ESMTPSize
      {3183, "\x01\x01\x01"},                             // UseESMTP, Trash, ForwardToHost
      {3186, LE(0xFFFFFFFE, 4)},                          // Flags -2
      {3254, Short(Repeat('m', 31))},                     // MsgID, cut at 31
      {3288, LE(9900, 4) + LE(17, 4) + LE(0xFFFFFFFD, 4)},  // BayesianProb, SpamHits, SpamBody
      {3300, LE(0x1234, 2) + LE(0x40, 2) + LE(3, 2)},     // SpamReason, SpamBypass, SpamAction
      {3307, Short(Repeat('r', 127))},                    // RemoveAddressFile, cut at 127
      {3435, LE(0x0102, 2) + LE(5, 2) + Short("orig")},   // Recipients, RecurseCount, OriginalMsgID
      {3471, Short("ann@example.org")},                   // LocalUserEmail
      {3727, Short("dummy")},
      {3791, LE(42, 4) + LE(0xFFFFFFD6, 4) + "\x01\x01\x01\x01\x01\x01"},  // scores, NotCommon flags
      {3805, Short("Ann <ann@example.org>")},             // MIMEFrom
      {4061, Short("filter")},
      {4125, "\x01" + LE(7, 2) + LE(0x55, 4) + "\x01" + LE(2, 4) + "\x01"},
      {4138, Short("192.0.2.10")},                        // LocalAddress
      {4266, LE(std::bit_cast<uint64_t>(46000.75), 8) + "\x01\x01"},  // DateTime, SkipArchiveSent, Forwarded
      {4276, Short("<sender@example.org>")},
      {4532, Short("<target@example.org>")},
      {4788, "\x01\x03"},                                 // DontBounce, PriorityModifiers
  };
  for (const TCase& t : cases) {
    // Compares only as many bytes as the case lists, so whatever follows a short text inside its
    // field is not looked at.
    EXPECT_EQ(block.substr(t.Offset, t.Bytes.size()), t.Bytes) << "offset " << t.Offset;
  }
  // The account record, its password zeroed.
  TUserSetting stored;
  // The account record is embedded in the block at 327, right after the six flags that start at
  // 321. Offsets inside the account are therefore added to 327.
  ASSERT_TRUE(stored.Assign(std::string_view(block).substr(327, TUserSetting::kSize)));
  EXPECT_EQ(stored.Get(TUserSetting::Alias), "ann;anna");
  EXPECT_EQ(stored.Get(UserFields::MBLimit), 77);
  EXPECT_EQ(block.substr(327 + 772, 128), std::string(128, '\0'));
  EXPECT_EQ(c.LocalUser.Get(UserFields::Password), "s3cret!");  // the record keeps it
}

// The password sits at a different place for each kind of account, and for aaExecutable it is 256
// bytes long instead of 128. Packing has to choose the range by the Attribute field; using the
// range of aaUser for a mailing list would leave the list's password in the block.
TEST(SMTPPublicBlock, EveryKindOfAccountLosesItsPassword) {
  struct TCase {
    TAliasAttribute Kind;
    size_t Offset;
    size_t Size;
  } cases[] = {{aaUser, 772, 128}, {aaMailingList, 1802, 128}, {aaGroup, 1802, 128},
               {aaExecutable, 1285, 256}, {aaCatalog, 776, 128}};
  for (const TCase& t : cases) {
    TSMTPConnection c;
    c.LocalUser.Set(TUserSetting::Attribute, t.Kind);
    c.LocalUser.Set(TUserSetting::Alias, "list");
    // Writes the raw field: a length byte of 9, then 'p' up to the end of the field. Since bytes
    // beyond the stated length are filled too, the check for zeros proves that the whole field is
    // wiped and not just the 9 counted characters.
    for (size_t i = 0; i < t.Size; ++i) c.LocalUser.Data()[t.Offset + i] = static_cast<uint8_t>(i == 0 ? 9 : 'p');
    const std::string block(PackPublicBlock(c).Bytes());
    EXPECT_EQ(block.substr(327 + t.Offset, t.Size), std::string(t.Size, '\0')) << int(t.Kind);
    // The alias, at 260 in the account, must still be there, so wiping does not reach the rest of
    // the record.
    EXPECT_EQ(block.substr(327 + 260, 5), Short("list")) << int(t.Kind);
    EXPECT_EQ(Base64DecodeStr(StorePublicBlock(c)).find("ppppppppp"), std::string::npos);
  }
}

TEST(SMTPPublicBlock, StoredTextRestoresThePublicPartOnly) {
  const TSMTPConnection source = FilledRecord();
  const std::string text = StorePublicBlock(source);
  // The stored text has to stay on one line, so the Base64 must come without line breaks.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

  TSMTPConnection target;
  TDedupeObject dedupe;
  // These fields are not part of the block. They get values before the load so that the checks
  // below can show that loading leaves them alone.
  target.FileName = "/queue/keep.tmp";
  target.Recipient = "<x@example.net>;";
  target.Attributes.resize(2);
  target.DedupeObject = &dedupe;
  target.State = stEhlo;
  LoadPublicBlock(target, text);

  // Compares packed blocks, not records: the source still has its uncut texts and its password,
  // while the target has the cut texts and no password. Packing brings both to the same bytes.
  EXPECT_EQ(PackPublicBlock(target).Bytes(), PackPublicBlock(source).Bytes());
  EXPECT_EQ(target.From.size(), 255u);
  EXPECT_EQ(target.MsgID, Repeat('m', 31));
  EXPECT_EQ(target.Recipients, 0x0102);
  EXPECT_EQ(target.DateTime, 46000.75);
  EXPECT_EQ(target.PriorityModifiers, pmDistributedDomain);
  EXPECT_EQ(target.LocalUser.Get(UserFields::MailBoxPath), "example.org/ann/");
  EXPECT_EQ(target.LocalUser.Get(UserFields::Password), "");
  EXPECT_EQ(target.FileName, "/queue/keep.tmp");
  EXPECT_EQ(target.Recipient, "<x@example.net>;");
  EXPECT_EQ(target.Attributes.size(), 2u);
  EXPECT_EQ(target.DedupeObject, &dedupe);
  EXPECT_EQ(target.State, stEhlo);
}

TEST(SMTPPublicBlock, ShortAndMalformedStoredTexts) {
  // A record whose texts fit their fields, as one read from the queue.
  TSMTPConnection filled;
  // Going through a block once cuts the texts to their capacity, and the cases below compare
  // against these cut values.
  UnpackPublicBlock(filled, PackPublicBlock(FilledRecord()).Bytes());
  // Start marker and Host only: the fields after them stay.
  const std::string hostOnly = std::string(1, '\0') + Short("relay");
  // Input without usable bytes must leave the record as it was; input that holds only the
  // beginning of a block replaces only the fields it reaches.
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Host;  // expected Host afterwards
  } cases[] = {
      {"empty", "", filled.Host},
      {"no Base64 at all", "!!!! ::::", filled.Host},
      {"short block", PackBufferToText(hostOnly.data(), hostOnly.size()), "relay"},
      // Not deflate data: the decoded bytes are taken as they are.
      {"raw bytes", Base64EncodeStr(hostOnly), "relay"},
  };
  for (const TCase& t : cases) {
    TSMTPConnection c = filled;
    LoadPublicBlock(c, t.Text);
    EXPECT_EQ(c.From, filled.From) << t.Name;
    EXPECT_EQ(c.Host, t.Host) << t.Name;
  }
  // A stream cut short reaches no further than its bytes.
  TSMTPConnection cut = filled;
  // Eight Base64 characters decode to 6 bytes, too few for the complete stream. Only From is
  // checked, so the test leaves open how much of Host comes through.
  LoadPublicBlock(cut, PackBufferToText(hostOnly.data(), hostOnly.size()).substr(0, 8));
  EXPECT_EQ(cut.From, filled.From);
  // A block that inflates far past its size fills the block and no more.
  const std::string zeros(1 << 20, '\0');
  TSMTPConnection c = filled;
  LoadPublicBlock(c, PackBufferToText(zeros.data(), zeros.size()));
  EXPECT_EQ(c.From, "");
  EXPECT_EQ(c.PriorityModifiers, pmDefault);
  EXPECT_EQ(c.LocalUser, TUserSetting());
}

// Runs python3 with a program and arguments; its exit code, stdout in out.
int Python(const std::string& program, const std::vector<std::string>& args, std::string& out) {
  test::TChildProcess child;
  std::vector<std::string> argv = {"python3", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  TSpawnOptions options;
  options.CaptureOutput = true;
  // Error output is kept apart, so a Python warning cannot mix with the hex text that the caller
  // compares.
  options.MergeStderr = false;
  if (!child.Start(argv, options)) return -1;
  // Output is read before waiting for the exit: a child that fills its pipe would block until
  // someone reads, and waiting first could then hang.
  child.ReadOutput(out, 60000);
  return child.Wait(60000) ? child.ExitCode() : -1;
}

// Decodes the stored text with an independent zlib, so a mistake made alike in packing and
// unpacking cannot go unnoticed.
TEST(SMTPPublicBlock, PythonZlibInflatesTheStoredText) {
  if (test::FindTool("python3").empty()) {
    // FAIL returns from the test, so under CI a missing python3 is an error and the skip below is
    // reached only elsewhere.
    if (test::UnderCI()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  const TSMTPConnection c = FilledRecord();
  const std::string text = StorePublicBlock(c);
  std::string out;
  // Prints the second byte of the zlib header, a blank and the inflated block, all in hex. With
  // validate=True, b64decode rejects characters outside the Base64 alphabet instead of skipping
  // them.
  ASSERT_EQ(Python("import base64, sys, zlib\n"
                   "raw = base64.b64decode(sys.argv[1], validate=True)\n"
                   "sys.stdout.write('%02x %s' % (raw[1], zlib.decompress(raw).hex()))\n",
                   {text}, out),
            0)
      << out;
  // 0x5E: a zlib header for the fast levels (2 to 5).
  EXPECT_EQ(out.substr(0, 3), "5e ");
  std::ostringstream hex;
  const TSMTPPublicBlock block = PackPublicBlock(c);
  // Two lower-case digits per byte, high half first, as Python's hex() writes them. The comparison
  // starts at 3 to pass over "5e ".
  for (uint8_t b : block.Bytes()) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  EXPECT_EQ(out.substr(3), hex.str());
}

// ---- ClearSMTPConnection --------------------------------------------------------------

class TCountedBuffer final : public TVCardBuffer {
public:
  explicit TCountedBuffer(int& freed) : FFreed(freed) {}
  ~TCountedBuffer() override { ++FFreed; }

private:
  int& FFreed;
};

// Starts each test with a record in the middle of receiving a message: a real file on disk, two
// recipients, shared objects and session data. The tests differ in the state, the TRANSID and the
// two flags they pass to ClearSMTPConnection.
class ClearTest : public ::testing::Test {
protected:
  void SetUp() override {
    file = tmp / "msg.tmp";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test looks at it.
    std::ofstream(file) << "Subject: hi\r\n\r\nbody\r\n";
    c = FilledRecord();
    c.FileName = file;
    c.State = stData;
    c.Recipient = "<a@example.org>;<b@example.net>;";
    c.Recipients = 2;
    c.Attributes.resize(2);
    c.OriginalRecipient = "<o@example.org>;";
    c.ForwardingSource = "fwd@example.org";
    c.DynamicHost = "relay.example.net";
    c.Temp = "scratch";
    c.VCardBuffer = std::make_shared<TCountedBuffer>(freed);
    c.RealRecipientsCounter = std::make_shared<TRealRecipientCounter>(c.LocalUser, &counter);
    c.RealRecipientsCounter->AddRecipient("example.net");
    c.RemoteAddress = "198.51.100.7";
    c.CurrentRecipient = 1;
    c.Hops = 3;
    c.VirusName = "EICAR";
    c.CHECKPOINT = 9;
    c.OtherScore = 4;
  }

  test::TempDir tmp;
  std::string file;
  // Members are destroyed in reverse order. freed, the account services and counter come before c,
  // so they still exist when c releases the objects that refer to them.
  int freed = 0;
  test::TTestAccounts fakeAccounts;
  test::TServed<ISMTPAccountServices> accounts{SetSMTPAccountServices, &fakeAccounts};
  TParalelRecipientsCounter counter;
  TSMTPConnection c;
};

TEST_F(ClearTest, KeepMessageDropsOnlyTheRecipientsAndObjects) {
  // With true as the second argument the message stays: state, file, sender and recipient count
  // are kept, while the recipient texts and the shared objects go.
  ClearSMTPConnection(c, true, false);
  EXPECT_EQ(c.State, stData);
  EXPECT_EQ(c.FileName, file);
  EXPECT_EQ(c.From, FilledRecord().From);
  EXPECT_EQ(c.Recipients, 2);  // the count is a message field
  EXPECT_EQ(c.Recipient, "");
  EXPECT_TRUE(c.Attributes.empty());
  EXPECT_EQ(c.OriginalRecipient, "");
  EXPECT_EQ(c.ForwardingSource, "");
  EXPECT_EQ(c.Temp, "");
  // MIMEFrom is emptied even though the message is kept, unlike From.
  EXPECT_EQ(c.MIMEFrom, "");
  // Kept by this call; the call with false and true in the next test empties it.
  EXPECT_EQ(c.DynamicHost, "relay.example.net");
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(c.VCardBuffer, nullptr);
  EXPECT_EQ(c.RealRecipientsCounter, nullptr);
  EXPECT_EQ(counter.GetCount("ann@example.org"), 0);  // the domain was given back
  EXPECT_TRUE(FileExistsUtf8(file, true));
  EXPECT_FALSE(FileExistsUtf8(file + ".dat", true));
}

TEST_F(ClearTest, CutOffTransferWithoutTransferIdLosesItsFile) {
  // The state is stData and TRANSID is empty, so nothing could resume this transfer: the partial
  // file is deleted and no .dat file is written.
  ClearSMTPConnection(c, false, true);
  EXPECT_FALSE(FileExistsUtf8(file, true));
  EXPECT_FALSE(FileExistsUtf8(file + ".dat", true));
  EXPECT_EQ(c.DynamicHost, "");
  // Message fields reset.
  EXPECT_EQ(c.State, stInitial);
  EXPECT_EQ(c.FileName, "");
  EXPECT_EQ(c.From, "");
  EXPECT_EQ(c.Recipients, 0);
  EXPECT_EQ(c.MsgID, "");
  EXPECT_EQ(c.Size, 0);
  EXPECT_FALSE(c.IsLocalUser);
  EXPECT_EQ(c.LocalUserEmail, "");
  EXPECT_FALSE(c.IsSpam);
  EXPECT_EQ(c.SpamReason, 0);
  EXPECT_FALSE(c.NotCommonTrashSet);
  EXPECT_EQ(c.DateTime, 0);
  EXPECT_FALSE(c.SkipBypassLocalUntrusted);
  // Session fields survive.
  EXPECT_EQ(c.RemoteAddress, "198.51.100.7");
  EXPECT_EQ(c.Host, FilledRecord().Host);
  EXPECT_TRUE(c.Auth);
  // The account stays with the session although IsLocalUser was reset with the message, so the two
  // must not be taken as always agreeing.
  EXPECT_EQ(c.LocalUser.Get(TUserSetting::Alias), "ann;anna");
  EXPECT_EQ(c.LocalAddress, "192.0.2.10");
  EXPECT_EQ(c.CurrentRecipient, 1);
  EXPECT_EQ(c.Hops, 3);
  EXPECT_EQ(c.VirusName, "EICAR");
  EXPECT_EQ(c.CHECKPOINT, 9u);
  EXPECT_EQ(c.OtherScore, 4);
  EXPECT_EQ(c.TimeStamp, "stamp");
  EXPECT_EQ(c.MatchingFilter, "filter");
  EXPECT_TRUE(c.Forwarded);
  EXPECT_EQ(c.SenderMailbox, "<sender@example.org>");
  EXPECT_TRUE(c.DontBounce);
  EXPECT_EQ(c.PriorityModifiers, pmDistributedDomain);
}

TEST_F(ClearTest, CutOffTransferWithTransferIdKeepsItsFileAndRecipients) {
  // The transfer id is what saves the partial file; everything else is as in the test before.
  c.TRANSID = "T-1";
  ClearSMTPConnection(c, false, true);
  EXPECT_TRUE(FileExistsUtf8(file, true));
  // The .dat file holds the recipient count on one line and the recipient list on the next. It has
  // to be written before the clearing empties Recipient, or the list would be lost.
  EXPECT_EQ(LoadFileToString(file + ".dat", false, true, false), "2\r\n<a@example.org>;<b@example.net>;\r\n");
  EXPECT_EQ(c.TRANSID, "");
  EXPECT_EQ(c.Recipient, "");
}

TEST_F(ClearTest, OnlyACutOffTransferTouchesTheFile) {
  c.State = stDataDone;
  // The id is set on purpose: the .dat file must be missing because the transfer was not cut off,
  // not because there was no id.
  c.TRANSID = "T-1";
  ClearSMTPConnection(c, false, false);
  EXPECT_TRUE(FileExistsUtf8(file, true));
  EXPECT_FALSE(FileExistsUtf8(file + ".dat", true));
  EXPECT_EQ(c.State, stInitial);
}

TEST_F(ClearTest, ACopySharesTheObjectsUntilBothLetGo) {
  // Copying a record duplicates its texts but shares the objects held by shared_ptr. The recipient
  // added to the copy therefore does not show in c, while the buffer and the counted domain stay
  // alive until both records are cleared.
  TSMTPConnection copy = c;
  copy.Recipient += "<c@example.com>;";
  EXPECT_EQ(c.Recipient, "<a@example.org>;<b@example.net>;");
  ClearSMTPConnection(copy, true, false);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(counter.GetCount("ann@example.org"), 1);
  ClearSMTPConnection(c, true, false);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(counter.GetCount("ann@example.org"), 0);
}

// ---- accessors ------------------------------------------------------------------------

TEST(SMTPConnectionAccessors, WithoutSocketTheRecordAnswers) {
  TSMTPConnection c;
  c.RemoteAddress = "198.51.100.7";
  c.LocalAddress = "192.0.2.10";
  EXPECT_EQ(GetRemoteIP(c), "198.51.100.7");
  EXPECT_EQ(GetLocalIP(c), "192.0.2.10");
  EXPECT_EQ(GetRemotePort(c), "");
  EXPECT_EQ(GetLocalPort(c), "");
}

TEST(SMTPConnectionAccessors, FilterHeaderValues) {
  test::TempDir tmp;
  TSMTPConnection c;
  c.FileName = tmp / "m.eml";
  // Three things are planted here: a lower-case "to:" that differs from the recipient, blanks
  // around the subject, and a "From:" in the body that a search limited to the headers must not
  // find.
  std::ofstream(c.FileName) << "to: <header-to@example.org>\r\nSubject:  Hello  \r\n\r\nFrom: body\r\n";
  c.From = "<sender@example.org>";
  c.Recipient = "<a@example.org>; <b@example.org>;";
  c.CurrentRecipient = 1;
  // The exact names "From: " and "To: " are answered from the record's envelope; other spellings
  // are looked up in the file's headers.
  struct TCase {
    const char* Name;
    const char* Value;
  } cases[] = {
      {"From: ", "<sender@example.org>"},
      {"To: ", "<b@example.org>"},
      {"to: ", "<header-to@example.org>"},  // not the exact name: read from the file
      {"Subject: ", "Hello"},
      {"From:", ""},                         // without the blank: no such header in the file
  };
  for (const TCase& t : cases) EXPECT_EQ(GetFilterHeaderValue(c, t.Name), t.Value) << t.Name;
  // An index past the last recipient gives an empty text.
  c.CurrentRecipient = 5;
  EXPECT_EQ(GetFilterHeaderValue(c, "To: "), "");
}

}  // namespace
}  // namespace gs
