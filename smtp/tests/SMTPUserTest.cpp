// User-account delivery: the private copy per recipient (priority, header
// edits, X-Envelope-To, encryption) and the message flags the rules ask
// for; the spam folder and subject-tag decision; accounts that forward to a
// remote address or store nothing; forwards with a no-reply sender; queued
// pickup. Header edits on message-file copies. S/MIME storage read back by
// the openssl command-line tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/TestCertificates.h"

namespace gs {
namespace {

std::string Load(const std::string& name) { return test::TTestContentSecurity::LoadFileText(name); }

constexpr const char* kMessage =
    "From: Ann <ann@remote.net>\r\nTo: Bob <bob@example.org>\r\nSubject: hi\r\nX-Mailer: m1\r\n"
    "Received: from x\r\n\tby y\r\nX-Other: o\r\n\r\nbody\r\n..dot\r\n";

std::string Unstuffed() {
  std::string text = kMessage;
  return text.replace(text.find("..dot"), 2, ".");
}

class UserTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    // Temporary copies go to a folder of this test, so none is left over
    // unseen.
    const char* saved = std::getenv("TMPDIR");
    FSavedTmp = saved ? saved : "";
    FHadTmp = saved != nullptr;
    TempFolder = Dir / "tmp/";
    ForceDirectory(TempFolder, true);
    setenv("TMPDIR", TempFolder.c_str(), 1);
  }
  void TearDown() override {
    if (FHadTmp) setenv("TMPDIR", FSavedTmp.c_str(), 1);
    else unsetenv("TMPDIR");
    TDeliveryTest::TearDown();
  }

  TUserSetting User(const std::string& alias, TAccountType type = atIMAP) {
    TUserSetting a = test::MakeAccount(aaUser, alias + "@example.org");
    a.Set(UserFields::MailBoxPath, "example.org/" + alias + "/");
    a.Set(UserFields::AccountType, type);
    Accounts.Add(a);
    return a;
  }
  TSMTPConnection Mail(const std::vector<std::string>& recipients) {
    TSMTPConnection c = Message("<ann@remote.net>", recipients);
    WriteFile("msg.eml", kMessage);
    return c;
  }
  // The one file stored in a folder of alias's mailbox.
  std::string Stored(const std::string& alias, const std::string& folder = "inbox/") {
    const std::string path = MailRoot + "example.org/" + alias + "/" + folder;
    const std::vector<std::string> names = Files(path);
    EXPECT_EQ(names.size(), 1u) << path;
    return names.empty() ? std::string() : path + names[0];
  }

  std::string TempFolder;

private:
  std::string FSavedTmp;
  bool FHadTmp = false;
};

TEST_F(UserTest, EachRecipientGetsItsOwnCopy) {
  const TUserSetting bob = User("bob");
  TUserSetting carl = User("carl");
  carl.Set(UserFields::XEnvelopeTo, true);
  TSMTPConnection c = Mail({"<bob@example.org>", "<carl@example.org>"});
  // Bob's rules: priority 3 and message flags (rule bit 1, stored 0x8).
  SetRecipientAttribute(c, 0, aiFlags, 2 | (3 << 2) | 32 | (1 << 6));
  SetRecipientAttribute(c, 0, aiHeader, "X-Rule: 1");

  c.CurrentRecipient = 0;
  ASSERT_TRUE(HandleUserMail(c, bob, "<bob@example.org>", 0));
  c.CurrentRecipient = 1;
  ASSERT_TRUE(HandleUserMail(c, carl, "<carl@example.org>", 0));

  const std::string bobs = Stored("bob");
  EXPECT_NE(bobs.find("-00000008.imap"), std::string::npos) << bobs;
  EXPECT_NE(Load(bobs).find("X-Priority: 3\r\n"), std::string::npos);
  EXPECT_EQ(test::Only(Security.Calls, "edit"), std::vector<std::string>{"edit X-Rule: 1"});
  const std::string carls = Load(Stored("carl"));
  EXPECT_EQ(carls.find("X-Priority"), std::string::npos);
  EXPECT_NE(carls.find("X-Other: o\r\nX-Envelope-To: <carl@example.org>\r\n\r\nbody\r\n.dot\r\n"), std::string::npos);
  // The message itself is untouched and every private copy is gone.
  EXPECT_EQ(c.FileName, Dir / "msg.eml");
  EXPECT_EQ(Load(c.FileName), kMessage);
  EXPECT_TRUE(Files(TempFolder).empty());
}

TEST_F(UserTest, RuleFlagsToStoredFlags) {
  const struct {
    int32_t Rule, Stored;
  } cases[] = {{0, 0}, {1, 0x8}, {2, 0x2}, {4, 0x400}, {8, 0x200}, {16, 0x2000}, {32, 0x4000},
               {64, 0x8000}, {128, 0x10000}, {256, 0x20000}, {512, 0x40000}, {3, 0xA}, {1024, 0}};
  for (const auto& t : cases) EXPECT_EQ(RuleMessageFlags(t.Rule), t.Stored) << t.Rule;
}

TEST_F(UserTest, SpamTagComesOffWhereAntispamDoesNotApply) {
  Settings.Antispam = true;
  Settings.SpamSubjectTag = true;
  Settings.SpamSubjectTagText = "[SPAM]";
  Apply();
  TUserSetting bob = User("bob");
  bob.Set(UserFields::Respond, rAll);
  TUserSetting carl = User("carl");
  carl.Set(UserFields::SpamFolder, sfmFolder);
  carl.Set(UserFields::Respond, rAll);
  Security.AntispamFor.insert("carl@example.org");

  struct TCase {
    const char* Subject;
    const char* Stored;
  } cases[] = {{"[SPAM]   hello", "Subject: hello\r\n"}, {"Re: [SPAM] hello", "Subject: Re: [SPAM] hello\r\n"}};
  for (const TCase& t : cases) {
    TSMTPConnection c = Mail({"<bob@example.org>", "<carl@example.org>"});
    WriteFile("msg.eml", std::string("Subject: ") + t.Subject + "\r\n\r\nbody\r\n");
    SetMessageIsSpam(c, true);
    c.CurrentRecipient = 0;
    ASSERT_TRUE(HandleUserMail(c, bob, "<bob@example.org>", 0));
    c.CurrentRecipient = 1;
    ASSERT_TRUE(HandleUserMail(c, carl, "<carl@example.org>", 0));
    // Bob's copy lost the tag and sits in the inbox; carl's is spam.
    const std::string bobs = Stored("bob");
    EXPECT_NE(Load(bobs).find(t.Stored), std::string::npos) << t.Subject;
    DeleteFileUtf8(bobs, true);
    const std::string carls = Stored("carl", "~spam/");
    EXPECT_NE(Load(carls).find(std::string("Subject: ") + t.Subject), std::string::npos);
    DeleteFileUtf8(carls, true);
  }
  // Spam gets no automatic answer.
  EXPECT_EQ(Entries.Only("autorespond"),
            (std::vector<std::string>{"autorespond <bob@example.org>", "autorespond <bob@example.org>"}));
  EXPECT_TRUE(Files(TempFolder).empty());
}

TEST_F(UserTest, AccountsThatStoreNothing) {
  TUserSetting remote = User("far");
  remote.Set(UserFields::UseRemoteAddress, true);
  remote.Set(UserFields::RemoteAddress, " away@remote.net ");
  TUserSetting null = User("null");
  null.Set(UserFields::NULL_, true);
  null.Set(UserFields::ForwardTo, "on@remote.net");
  TSMTPConnection c = Mail({"<far@example.org>"});
  EXPECT_TRUE(HandleUserMail(c, remote, "<far@example.org>", 0));
  EXPECT_TRUE(HandleUserMail(c, null, "<null@example.org>", 0));
  EXPECT_FALSE(DirectoryExistsUtf8(MailRoot + "example.org/far/", true));
  EXPECT_FALSE(DirectoryExistsUtf8(MailRoot + "example.org/null/", true));
  const std::vector<std::string> forwards = Entries.Only("forward");
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(forwards[0].rfind("forward <away@remote.net> file=msg.eml from=<ann@remote.net>", 0), 0u) << forwards[0];
  // The account's own forward goes out from a no-reply sender.
  EXPECT_EQ(forwards[1].rfind("forward <on@remote.net> file=msg.eml from=no-reply=", 0), 0u) << forwards[1];
}

TEST_F(UserTest, FailedStoreSkipsForwardAndCopies) {
  TUserSetting bob = User("bob");
  bob.Set(UserFields::ForwardTo, "on@remote.net");
  TSMTPConnection c = Mail({"<bob@example.org>"});
  c.FileName = Dir / "gone.eml";
  EXPECT_FALSE(HandleUserMail(c, bob, "<bob@example.org>", 0));
  EXPECT_TRUE(Entries.Only("forward").empty());
}

TEST_F(UserTest, QueuedPickupKeepsTheEnvelope) {
  TUserSetting bob = User("bob");
  bob.Set(UserFields::ETRN, true);
  bob.Set(UserFields::ForwardTo, "on@remote.net");
  bob.Set(UserFields::MailIn, "copy@remote.net");
  TSMTPConnection c = Mail({"<bob@example.org>"});
  ASSERT_TRUE(HandleETRNMail(c, bob, "<bob@example.org>"));
  const std::string root = MailRoot + "example.org/bob/";
  const std::vector<std::string> files = Files(root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Load(root + files[0]), std::string("From: <ann@remote.net>\r\nTo: <bob@example.org>\r\n") + kMessage);
  EXPECT_EQ(Entries.Only("forward").size(), 2u);  // the forward and the copy

  // The null sender has no forward, but its copies still go.
  Entries.Calls.clear();
  c.From = "<>";
  ASSERT_TRUE(HandleETRNMail(c, bob, "<bob@example.org>"));
  const std::vector<std::string> forwards = Entries.Only("forward");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].rfind("forward <copy@remote.net> file=msg.eml from=<>", 0), 0u) << forwards[0];

  // A line break in the envelope is never written.
  c.From = "<ann@remote.net>\r\nTo: <x@example.org>";
  EXPECT_FALSE(HandleETRNMail(c, bob, "<bob@example.org>"));
  EXPECT_EQ(Files(root).size(), 2u);
}

TEST_F(UserTest, HeaderEditsWriteACopy) {
  const std::string original = WriteFile("h.eml",
                                         "Subject: old\r\nDKIM-Signature: v=1;\r\n\tb=abc;\r\n  c=d\r\nTo: x\r\n\r\n"
                                         "body\r\nSubject: not a header\r\n");
  std::string name = original;
  // A missing header, not to be added: the copy has the same header block.
  ASSERT_TRUE(ReplaceMessageFileHeader(name, "Reply-To: ", "r@x", false, false));
  EXPECT_NE(name, original);
  EXPECT_EQ(Load(name), Load(original));
  EXPECT_TRUE(Exists(original));

  std::string edited = original;
  ASSERT_TRUE(ReplaceMessageFileHeader(edited, "Subject: ", "new", false, false));
  ASSERT_TRUE(RemoveMessageFileHeader(edited, "DKIM-Signature: ", true, false));
  ASSERT_TRUE(AddMessageFileHeader(edited, "X-Added: ", "1", true));
  EXPECT_EQ(Load(edited), "Subject: new\r\nTo: x\r\nX-Added: 1\r\n\r\nbody\r\nSubject: not a header\r\n");
  EXPECT_EQ(Load(original).rfind("Subject: old\r\n", 0), 0u);
  // Only the copy before the last and the last one are left in the temporary
  // folder: the others went with DeleteOld.
  EXPECT_EQ(Files(TempFolder).size(), 2u);

  // A failed edit keeps the name and leaves no claim behind.
  std::string gone = Dir / "gone.eml";
  EXPECT_FALSE(AddMessageFileHeader(gone, "X-Added: ", "1", true));
  EXPECT_EQ(gone, Dir / "gone.eml");
  EXPECT_EQ(Files(TempFolder).size(), 2u);
}

// ---- one message, many mailboxes --------------------------------------------

// A received message over two copy blocks long, dot-stuffed lines on both
// sides of each block border; its lines are filled with d.
std::string BigReceived(char d) {
  std::string text = "Subject: big\r\nFrom: <ann@remote.net>\r\n\r\n";
  for (int n = 0; text.size() < 2 * kStoreCopyBlock + 300; ++n)
    text += std::string(n % 3 == 0 ? ".." : "") + "line " + std::to_string(n) + " " + std::string(40, d) + ".\r\n";
  return text;
}

// The user delivery step, which rewrites the message file in place (same
// name, same inode) once RewriteAfter has had its copy.
struct TRewritingDelivery {
  static inline std::string RewriteAfter, NewText;
  static bool Handle(TSMTPConnection& c, const TUserSetting& account, const std::string& address, uint16_t action) {
    const bool result = HandleUserMail(c, account, address, action);
    if (address == RewriteAfter) std::ofstream(c.FileName, std::ios::binary | std::ios::trunc) << NewText;
    return result;
  }
};

// Every mailbox copy FinishAll stores has the bytes of the message file as
// it is when that copy is made: unstuffed across the copy blocks, a private
// copy where the account asks for one, and the changed text once the file
// is rewritten under the same name.
TEST_F(UserTest, EveryMailboxCopyHasTheCurrentMessage) {
  for (const char* alias : {"m1", "m3", "m4"}) User(alias);
  TUserSetting m2 = User("m2");
  m2.Set(UserFields::XEnvelopeTo, true);
  Accounts.Add(m2);
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.HandleUserMail = TRewritingDelivery::Handle;
  SetSMTPDeliveryEntries(entries);
  const std::string first = BigReceived('a'), second = BigReceived('b').substr(0, first.size() - 1000);
  TRewritingDelivery::RewriteAfter = "<m3@example.org>";
  TRewritingDelivery::NewText = second;

  TSMTPConnection c =
      Message("<ann@remote.net>", {"<m1@example.org>", "<m2@example.org>", "<m3@example.org>", "<m4@example.org>"});
  WriteFile("msg.eml", first);
  ASSERT_TRUE(FinishAll(c, false, false, "", true, false, false));
  const std::string plain = test::ReferenceUnstuffed(first);
  const size_t headerEnd = plain.find("\r\n\r\n") + 2;
  // Compared whole; a message names the mailbox rather than the texts.
  const std::pair<const char*, std::string> expected[] = {
      {"m1", plain},
      {"m2", plain.substr(0, headerEnd) + "X-Envelope-To: <m2@example.org>\r\n" + plain.substr(headerEnd)},
      {"m3", plain},
      {"m4", test::ReferenceUnstuffed(second)}};
  for (const auto& [alias, text] : expected) EXPECT_TRUE(Load(Stored(alias)) == text) << alias;

  EXPECT_TRUE(Files(TempFolder).empty());
}

// ---- S/MIME ----------------------------------------------------------------

class SMIMETest : public UserTest {
protected:
  void SetUp() override {
    // Made before the temporary folder moves into this test's folder, so
    // they outlive the test.
    const test::TTestCertificates& certs = test::TTestCertificates::Get();
    UserTest::SetUp();
    if (!certs.Ok()) {
      if (test::UnderCI()) FAIL() << certs.Error;
      GTEST_SKIP() << certs.Error;
    }
    KeyAndCertificate = certs.Client;
    OpenSSL = test::FindTool("openssl");
  }
  // The content openssl decrypts from a stored file, with the header text
  // before the S/MIME part taken off; "" when it fails.
  std::string Decrypt(const std::string& stored, const char* command) {
    std::string text = Load(stored);
    const size_t mime = text.find("MIME-Version:");
    if (mime == std::string::npos) return std::string();
    const std::string part = WriteFile("part.p7m", text.substr(mime));
    const std::string out = Dir / "plain.out";
    DeleteFileUtf8(out, true);
    std::string output;
    if (RunProgram({OpenSSL, command, "-decrypt", "-in", part, "-recip", KeyAndCertificate, "-inkey",
                    KeyAndCertificate, "-out", out},
                   &output, 60000) != 0)
      return "failed: " + output;
    return Load(out);
  }
  std::string KeyAndCertificate, OpenSSL;
};

TEST_F(SMIMETest, StoredEncryptedForTheAccount) {
  TUserSetting bob = User("bob");
  ForceDirectory(MailRoot + "example.org/bob/", true);
  ASSERT_TRUE(CopyFileUtf8(KeyAndCertificate, MailRoot + "example.org/bob/cert.pem", false, true, false));
  TSMTPConnection c = Mail({"<bob@example.org>", "<carl@example.org>"});
  SetRecipientAttribute(c, 0, aiFlags, 1);
  ASSERT_TRUE(HandleUserMail(c, bob, "<bob@example.org>", 0));
  const std::string stored = Stored("bob");
  const std::string text = Load(stored);
  // The readable headers first, then the enveloped data.
  EXPECT_EQ(text.rfind("Subject: hi\r\nFrom: Ann <ann@remote.net>\r\nTo: Bob <bob@example.org>\r\n"
                       "X-Mailer: m1\r\nX-Other: o\r\nMIME-Version: 1.0\r\n",
                       0),
            0u)
      << text.substr(0, 600);
  EXPECT_NE(text.find("pkcs7-mime; smime-type=enveloped-data"), std::string::npos) << text.substr(0, 600);
  EXPECT_EQ(text.find("body"), std::string::npos);
  // The content is the message without its dot-stuffing, as a reader
  // expects it.
  EXPECT_EQ(Decrypt(stored, "cms"), Unstuffed());
  EXPECT_EQ(Decrypt(stored, "smime"), Unstuffed());
  EXPECT_TRUE(Files(TempFolder).empty());

  // Without a certificate the message is stored as it is.
  TUserSetting carl = User("carl");
  c.CurrentRecipient = 1;
  SetRecipientAttribute(c, 1, aiFlags, 1);
  ASSERT_TRUE(HandleUserMail(c, carl, "<carl@example.org>", 0));
  EXPECT_EQ(Load(Stored("carl")), Unstuffed());
}

TEST_F(SMIMETest, CipherSettingAndUnreadableInput) {
  const std::string in = WriteFile("in.eml", kMessage);
  const std::string out = Dir / "out.p7m";
  struct TCase {
    const char* Cipher;
    const char* Shown;  // as openssl prints the content encryption
  } cases[] = {{"AES-256-CBC", "aes-256-cbc"}, {"DES-EDE3-CBC", "des-ede3-cbc"}};
  for (const TCase& t : cases) {
    Settings.SMIMECipher = t.Cipher;
    Apply();
    ASSERT_TRUE(EncryptFileSMIME(in, out, {KeyAndCertificate}, "X-Top: 1\r\n")) << t.Cipher;
    EXPECT_EQ(Decrypt(out, "cms"), kMessage) << t.Cipher;
    std::string printed;
    const std::string part = WriteFile("p.p7m", Load(out).substr(Load(out).find("MIME-Version:")));
    ASSERT_EQ(RunProgram({OpenSSL, "cms", "-cmsout", "-print", "-in", part}, &printed, 60000), 0) << printed;
    EXPECT_NE(printed.find(t.Shown), std::string::npos) << t.Cipher;
  }

  // Nothing is written when a certificate, the input or the cipher is bad.
  Settings.SMIMECipher = "AES-256-CBC";
  Apply();
  const std::string none = Dir / "none.p7m";
  EXPECT_FALSE(EncryptFileSMIME(in, none, {KeyAndCertificate, Dir / "missing.pem"}, ""));
  EXPECT_FALSE(EncryptFileSMIME(in, none, {in}, ""));  // not a certificate
  EXPECT_FALSE(EncryptFileSMIME(Dir / "missing.eml", none, {KeyAndCertificate}, ""));
  EXPECT_FALSE(EncryptFileSMIME(in, none, {}, ""));
  Settings.SMIMECipher = "NO-SUCH-CIPHER";
  Apply();
  EXPECT_FALSE(EncryptFileSMIME(in, none, {KeyAndCertificate}, ""));
  EXPECT_FALSE(Exists(none));
}

}  // namespace
}  // namespace gs
