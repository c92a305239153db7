// Mailbox copies: POP3 and IMAP storage with their names and dot-stuffing,
// "%%folder%%" address details, the spam folder and its notice; the archive
// layout, date folders, one copy per address and direction, "_outgoing",
// new folders in "subscribed.dat", refused address parts; storage
// conversion both ways and its write-out; dot-unstuffing across copy blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

std::string Load(const std::string& name) { return test::TTestContentSecurity::LoadFileText(name); }

// A received message with a dot-stuffed line, and as the store keeps it.
constexpr const char* kReceived = "Subject: hi\r\n\r\n..dot line\r\nplain\r\n";
constexpr const char* kUnstuffed = "Subject: hi\r\n\r\n.dot line\r\nplain\r\n";

class MailboxTest : public test::TDeliveryTest {
protected:
  TUserSetting User(const std::string& alias, TAccountType type) {
    TUserSetting a = test::MakeAccount(aaUser, alias + "@example.org");
    a.Set(UserFields::MailBoxPath, "example.org/" + alias + "/");
    a.Set(UserFields::AccountType, type);
    Accounts.Add(a);
    return a;
  }
  TSMTPConnection Received(const std::string& recipient) {
    TSMTPConnection c = Message("<ann@remote.net>", {recipient});
    WriteFile("msg.eml", kReceived);
    return c;
  }
  static bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  std::string Only(const std::string& folder) {
    const std::vector<std::string> names = Files(folder);
    EXPECT_EQ(names.size(), 1u) << folder;
    return names.empty() ? std::string() : folder + names[0];
  }
};

TEST_F(MailboxTest, POP3KeepsStuffingAndIMAPLosesIt) {
  const TUserSetting pop = User("pop", atPOP3);
  TSMTPConnection c = Received("<pop@example.org>");
  // "inbox" means the mailbox root for POP3 storage.
  SetRecipientAttribute(c, 0, aiFolder, "inbox");
  ASSERT_TRUE(CopyMessageToMailboxFolder(c, "pop@example.org", pop, false, "", 0, false, false));
  const std::string stored = Only(MailRoot + "example.org/pop/");
  EXPECT_TRUE(EndsWith(stored, ".tmp")) << stored;
  EXPECT_EQ(Load(stored), kReceived);

  const TUserSetting imap = User("imap", atIMAP);
  TSMTPConnection d = Received("<imap@example.org>");
  ASSERT_TRUE(CopyMessageToMailboxFolder(d, "imap@example.org", imap, false, "", 0x8, false, false));
  const std::string file = Only(MailRoot + "example.org/imap/inbox/");
  EXPECT_TRUE(EndsWith(file, "-00000008.imap")) << file;
  EXPECT_EQ(Load(file), kUnstuffed);
  // The message file itself is left as it was.
  EXPECT_EQ(Load(d.FileName), kReceived);
}

TEST_F(MailboxTest, FolderDetailNamesAFolderOfTheAccountOnly) {
  ForceDirectory(MailRoot + "example.org/bob/Work/", true);
  ForceDirectory(MailRoot + "shared/", true);
  Store.Folders["Work"] = {MailRoot + "example.org/bob/Work/", TSharingType::NoSharing, "lrsi"};
  Store.Folders["ReadOnly"] = {MailRoot + "example.org/bob/Work/", TSharingType::NoSharing, "lrs"};
  Store.Folders["Team"] = {MailRoot + "shared/", TSharingType::Shared, "lrsi"};
  struct TCase {
    const char* Address;
    const char* Folder;  // below the mailbox, where the copy lands
  } cases[] = {
      {"bob+%%Work%%@example.org", "Work/"},
      {"bob+%%ReadOnly%%@example.org", "inbox/"},      // no insert right
      {"bob+%%Team%%@example.org", "inbox/"},          // not the account's own folder
      {"bob+%%../../etc%%@example.org", "inbox/"},     // not a folder name
      {"bob+%%/etc%%@example.org", "inbox/"},
      {"bob+%%%%@example.org", "inbox/"},              // too short to name one
      {"bob+news@example.org", "inbox/"},
  };
  const TUserSetting bob = User("bob", atIMAP);
  for (const TCase& t : cases) {
    TSMTPConnection c = Received(std::string("<") + t.Address + ">");
    ASSERT_TRUE(CopyMessageToMailboxFolder(c, t.Address, bob, false, "", 0, false, false)) << t.Address;
    const std::string folder = MailRoot + "example.org/bob/" + t.Folder;
    const std::vector<std::string> names = Files(folder);
    ASSERT_EQ(names.size(), 1u) << t.Address;
    DeleteFileUtf8(folder + names[0], true);
    EXPECT_TRUE(Files(MailRoot + "shared/").empty()) << t.Address;
  }
  EXPECT_TRUE(Logged("Message File Copy: folder ../../etc of bob+%%../../etc%%@example.org refused"));
  // The store is never asked about a name with "..".
  for (const std::string& call : Store.Calls) EXPECT_EQ(call.find(".."), std::string::npos) << call;
}

TEST_F(MailboxTest, CopyToFolderActions) {
  const TUserSetting bob = User("bob", atIMAP);
  ForceDirectory(MailRoot + "example.org/bob/Work/", true);
  Store.Folders["Work"] = {MailRoot + "example.org/bob/Work/", TSharingType::NoSharing, "lrsi"};
  Security.FolderOwners["bob@example.org"] = bob;
  TSMTPConnection c = Received("<bob@example.org>");
  c.Recipient = "<bob@example.org>;<nobody@example.org>;";
  c.Recipients = 2;
  // A folder of every recipient: one without an account fails the action,
  // the others still get their copy.
  EXPECT_FALSE(CopyMessageToFolderSpec(c, "Work", 0x2));
  EXPECT_EQ(Load(Only(MailRoot + "example.org/bob/Work/")), kUnstuffed);
  // "address:folder" of one account.
  ASSERT_TRUE(CopyMessageToFolderSpec(c, "bob@example.org:Work", 0));
  EXPECT_EQ(Files(MailRoot + "example.org/bob/Work/").size(), 2u);
  // An absolute folder only where mail may be written.
  ASSERT_TRUE(CopyMessageToFolderSpec(c, MailRoot + "public/", 0x2));
  EXPECT_TRUE(EndsWith(Only(MailRoot + "public/"), "-00000002.imap"));
  EXPECT_FALSE(CopyMessageToFolderSpec(c, "/etc/", 0));
}

TEST_F(MailboxTest, SpamFolderAndTheNewMessageNotice) {
  Settings.NewMessageNotice = 1;
  Apply();
  const TUserSetting bob = User("bob", atIMAP);
  TSMTPConnection c = Received("<bob@example.org>");
  ASSERT_TRUE(CopyMessageToMailboxFolder(c, "bob@example.org", bob, true, "", 0, true, false));
  const std::string file = Only(MailRoot + "example.org/bob/~spam/");
  EXPECT_EQ(Groupware.Notices, std::vector<std::string>{"0;bob@example.org;0;0;" + file + ";Spam"});
  EXPECT_TRUE(Logged("Message File Copy(<ann@remote.net> -> " + MailRoot + "example.org/bob/~spam/ )"));
}

TEST_F(MailboxTest, FailedStoreLeavesNothingAndSkipsTheArchive) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  const TUserSetting bob = User("bob", atIMAP);
  TSMTPConnection c = Received("<bob@example.org>");
  c.FileName = Dir / "gone.eml";
  EXPECT_FALSE(CopyMessageToMailboxFolder(c, "bob@example.org", bob, false, "", 0, false, false));
  EXPECT_TRUE(Files(MailRoot + "example.org/bob/inbox/").empty());
  EXPECT_FALSE(DirectoryExistsUtf8(ArchiveRoot, true));
}

// A stored message gets its incoming archive copy while the published
// settings have the archive on; the settings record alone does not count
// until it is published.
TEST_F(MailboxTest, StoredMessageIsArchivedWhileTheArchiveIsOn) {
  Settings.ArchiveNoSpam = true;
  Apply();
  const TUserSetting bob = User("bob", atIMAP);
  const struct {
    const char* Name;
    bool Record, Published, SkipArchive, Spam, Archived;
  } cases[] = {
      {"on", true, true, false, false, true},
      {"off", false, false, false, false, false},
      {"on in the record only", true, false, false, false, false},
      {"off in the record only", false, true, false, false, true},
      {"skipped by the message", true, true, true, false, false},
      {"spam not archived", true, true, false, true, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    MailServer().Set(TMailServer::ArchiveEnabled, t.Published);
    PublishMailServerSettings();
    MailServer().Set(TMailServer::ArchiveEnabled, t.Record);
    DeleteDirRecUtf8(ArchiveRoot, "*", true, true, false, false, false, nullptr);
    TSMTPConnection c = Received("<bob@example.org>");
    c.SkipArchive = t.SkipArchive;
    ASSERT_TRUE(CopyMessageToMailboxFolder(c, "bob@example.org", bob, t.Spam, "", 0, t.Spam, false));
    EXPECT_EQ(Files(ArchiveRoot + "example.org/bob/").size(), t.Archived ? 1u : 0u);
  }
}

TEST_F(MailboxTest, ArchiveLayoutDateFolderAndOneCopyEach) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  Settings.ArchiveMode = 0;
  Settings.ArchiveIncomingFolder = "in";
  Settings.ArchiveOutgoingFolder = "out";
  Settings.ArchiveDateFolder = "\"yyyy-mm\"";
  Apply();
  const TUserSetting bob = User("bob", atIMAP);
  TSMTPConnection c = Received("<bob@example.org>");
  TDedupeObject dedupe;
  c.DedupeObject = &dedupe;
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDate(2025, 3, 9, when));

  ASSERT_TRUE(ArchiveMessage(&c, c.FileName, kArchiveIncoming, &bob, "bob@example.org", when, true));
  EXPECT_FALSE(ArchiveMessage(&c, c.FileName, kArchiveIncoming, &bob, "bob@example.org", when, true));
  ASSERT_TRUE(ArchiveMessage(&c, c.FileName, kArchiveOutgoing, &bob, "bob@example.org", when, false));
  const std::string in = Only(ArchiveRoot + "example.org/bob/in/2025-03/");
  EXPECT_TRUE(EndsWith(in, "-00000002.imap")) << in;
  EXPECT_EQ(Load(in), kUnstuffed);
  EXPECT_EQ(Load(Only(ArchiveRoot + "example.org/bob/out/2025-03/")), kReceived);

  // Without an address: "_outgoing", and no direction folder.
  ASSERT_TRUE(ArchiveMessage(nullptr, c.FileName, kArchiveOutgoing, nullptr, "", when, false));
  Only(ArchiveRoot + "_outgoing/2025-03/");

  // Modes above 1 use no direction folders.
  Settings.ArchiveMode = 2;
  Apply();
  ASSERT_TRUE(ArchiveMessage(nullptr, c.FileName, kArchiveIncoming, nullptr, "carl@remote.net", when, false));
  Only(ArchiveRoot + "remote.net/carl/2025-03/");
  c.DedupeObject = nullptr;
}

TEST_F(MailboxTest, ArchiveRefusesAddressesThatAreNoFolderNames) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  for (const char* address : {"../x@remote.net", "x@..", "a/b@remote.net", "x@re\\mote.net", "x\x01y@remote.net"}) {
    EXPECT_FALSE(ArchiveMessage(nullptr, WriteFile("m.eml", kReceived), kArchiveIncoming, nullptr, address, 0, false))
        << address;
  }
  // Nothing was written anywhere, inside the archive or beside it.
  for (const std::string& folder : {ArchiveRoot, Dir / "", ArchiveRoot + "remote.net/"})
    for (const std::string& name : Files(folder)) EXPECT_TRUE(name == "m.eml") << folder << name;
  EXPECT_FALSE(DirectoryExistsUtf8(ArchiveRoot + "x", true));
  EXPECT_TRUE(Logged("Archive: no folder for ../x@remote.net"));

  // A closed archive service writes nothing either.
  Accounts.Closed.insert("remote.net");
  EXPECT_FALSE(ArchiveMessage(nullptr, Dir / "m.eml", kArchiveIncoming, nullptr, "carl@remote.net", 0, false));
  EXPECT_FALSE(DirectoryExistsUtf8(ArchiveRoot + "remote.net/carl/", true));
}

TEST_F(MailboxTest, NewMonthFolderIsSubscribedOnce) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  Settings.ArchiveDateFolder = "\"yyyy-mm\"";
  Apply();
  const TUserSetting bob = User("bob", atIMAP);
  const std::string subscribed = MailRoot + "example.org/bob/subscribed.dat";
  ForceDirectory(MailRoot + "example.org/carl/", true);
  ForceDirectory(MailRoot + "example.org/bob/", true);
  WriteFile("mail/example.org/bob/subscribed.dat", "INBOX\r\nArchive\r\n");
  TDateTime march = 0, april = 0;
  ASSERT_TRUE(TryEncodeDate(2025, 3, 9, march));
  ASSERT_TRUE(TryEncodeDate(2025, 4, 1, april));
  const std::string file = WriteFile("m.eml", kReceived);
  ASSERT_TRUE(ArchiveMessage(nullptr, file, kArchiveIncoming, &bob, "bob@example.org", march, false));
  ASSERT_TRUE(ArchiveMessage(nullptr, file, kArchiveIncoming, &bob, "bob@example.org", march, false));
  ASSERT_TRUE(ArchiveMessage(nullptr, file, kArchiveIncoming, &bob, "bob@example.org", april, false));
  EXPECT_EQ(Load(subscribed), "INBOX\r\nArchive\r\nArchive/2025-03\r\nArchive/2025-04\r\n");

  // An account that did not subscribe the archive is left alone.
  const TUserSetting carl = User("carl", atIMAP);
  WriteFile("mail/example.org/carl/subscribed.dat", "INBOX\r\n");
  ASSERT_TRUE(ArchiveMessage(nullptr, file, kArchiveIncoming, &carl, "carl@example.org", march, false));
  EXPECT_EQ(Load(MailRoot + "example.org/carl/subscribed.dat"), "INBOX\r\n");
}

TEST_F(MailboxTest, StorageConversionBothWays) {
  const std::string root = MailRoot + "example.org/bob/";
  ForceDirectory(root, true);
  WriteFile("mail/example.org/bob/1.tmp", kReceived);
  ForceDirectory(root + "Work/", true);
  ForceDirectory(root + "~spam/", true);
  ForceDirectory(root + ".hidden/", true);
  WriteFile("mail/example.org/bob/Work/2.tmp", kReceived);
  WriteFile("mail/example.org/bob/~spam/3.tmp", kReceived);
  WriteFile("mail/example.org/bob/.hidden/4.tmp", kReceived);

  EXPECT_TRUE(ConvertMailboxStorage("example.org/bob/", false, true, true));
  EXPECT_EQ(Files(root), std::vector<std::string>{"1.tmp"});  // a check changes nothing

  EXPECT_TRUE(ConvertMailboxStorage("example.org/bob/", false, false, true));
  EXPECT_TRUE(Files(root).empty());
  EXPECT_EQ(Files(root + "inbox/"), std::vector<std::string>{"1.imap"});
  EXPECT_EQ(Load(root + "inbox/1.imap"), kUnstuffed);
  EXPECT_EQ(Files(root + "Work/"), std::vector<std::string>{"2.imap"});
  EXPECT_EQ(Files(root + "~spam/"), std::vector<std::string>{"3.imap"});
  EXPECT_EQ(Files(root + ".hidden/"), std::vector<std::string>{"4.tmp"});
  EXPECT_FALSE(ConvertMailboxStorage("example.org/bob/", false, true, true));

  // Back to POP3: the inbox returns to the root, stuffed again.
  EXPECT_TRUE(ConvertMailboxStorage("example.org/bob/", true, false, true));
  EXPECT_EQ(Files(root), std::vector<std::string>{"1.tmp"});
  EXPECT_EQ(Load(root + "1.tmp"), kReceived);
  EXPECT_EQ(Files(root + "Work/"), std::vector<std::string>{"2.tmp"});
  EXPECT_TRUE(Files(root + "inbox/").empty());
}

// Whether part of the file's data still waits for its blocks (delayed
// allocation, as ext4 and XFS do it); nothing where the file system cannot
// tell.
std::optional<bool> AwaitsBlocks(const std::string& name) {
  constexpr unsigned kExtents = 32;
  alignas(fiemap) char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kExtents;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool mapped = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  close(fd);
  if (!mapped) return std::nullopt;
  for (unsigned n = 0; n < map->fm_mapped_extents && n < kExtents; ++n)
    if (map->fm_extents[n].fe_flags & FIEMAP_EXTENT_DELALLOC) return true;
  return false;
}

// A converted file replaces its source, which is deleted at once: its data
// must be on the way to the disk by then, in both directions, or a power
// loss soon after could leave the mailbox with empty files only.
TEST_F(MailboxTest, ConvertedFilesAreWrittenOutBeforeTheirSourcesGo) {
  std::string text;
  while (text.size() < 256 * 1024) text += kReceived;
  if (AwaitsBlocks(WriteFile("control.eml", text)) != true)
    GTEST_SKIP() << "this file system shows no delayed allocation";

  const std::string root = MailRoot + "example.org/bob/";
  ForceDirectory(root, true);
  WriteFile("mail/example.org/bob/1.tmp", text);
  ASSERT_TRUE(ConvertMailboxStorage("example.org/bob/", false, false, true));
  EXPECT_EQ(AwaitsBlocks(root + "inbox/1.imap"), false);

  ASSERT_TRUE(ConvertMailboxStorage("example.org/bob/", true, false, true));
  EXPECT_EQ(Load(root + "1.tmp"), text);
  EXPECT_EQ(AwaitsBlocks(root + "1.tmp"), false);
}

// The store copy's date: the source's when kept, a given date in any case,
// else the time of writing.
TEST_F(MailboxTest, StoreCopyDates) {
  TDateTime old = 0, given = 0;
  ASSERT_TRUE(TryEncodeDate(2019, 6, 3, old));
  ASSERT_TRUE(TryEncodeDate(2021, 11, 20, given));
  TSMTPConnection c;
  c.FileName = WriteFile("dated.eml", "Subject: x\r\n\r\n..body\r\n");
  ASSERT_TRUE(FileSetDateUtf8(c.FileName, DateTimeToFileDate(old), true));
  struct TCase {
    bool KeepDate;
    TDateTime Date;
    int32_t Expected;  // -1: neither of the two dates
  } cases[] = {
      {false, 0, -1},
      {true, 0, DateTimeToFileDate(old)},
      {true, given, DateTimeToFileDate(given)},
      {false, given, DateTimeToFileDate(given)},
  };
  for (const TCase& t : cases) {
    const std::string target = Dir / "dated.imap";
    ASSERT_TRUE(ConvertPOPToIMAP(target, c, t.KeepDate, t.Date));
    EXPECT_EQ(Load(target), "Subject: x\r\n\r\n.body\r\n");
    const int32_t date = FileDateByName(target, true);
    if (t.Expected == -1) {
      EXPECT_NE(date, DateTimeToFileDate(old)) << t.KeepDate;
      EXPECT_NE(date, DateTimeToFileDate(given)) << t.KeepDate;
      EXPECT_NE(date, -1);
    } else {
      EXPECT_EQ(date, t.Expected) << t.KeepDate << " " << t.Date;
    }
  }
}

TEST_F(MailboxTest, DotUnstuffingAcrossCopyBlocks) {
  // Lines ending exactly at the block border, the next block beginning
  // with ".." and with a single ".".
  for (const size_t lineEnd : {kStoreCopyBlock, 2 * kStoreCopyBlock}) {
    std::string text(lineEnd - 2, 'a');
    text += "\r\n..stuffed\r\n.\r\n";
    std::string expected(lineEnd - 2, 'a');
    expected += "\r\n.stuffed\r\n\r\n";
    TSMTPConnection c;
    c.FileName = WriteFile("big.eml", text);
    const std::string target = Dir / "big.imap";
    ASSERT_TRUE(ConvertPOPToIMAP(target, c, false, 0));
    EXPECT_EQ(Load(target), expected) << lineEnd;
    EXPECT_FALSE(Exists(target + ".cpy"));
  }
  TSMTPConnection c;
  c.FileName = WriteFile("big.eml", std::string(kStoreCopyBlock - 1, 'a') + "\n.x\n");
  ASSERT_TRUE(ConvertPOPToIMAP(Dir / "big.imap", c, false, 0));
  EXPECT_EQ(Load(Dir / "big.imap"), std::string(kStoreCopyBlock - 1, 'a') + "\nx\n");

  // An unreadable source leaves no ".cpy" behind.
  c.FileName = Dir / "gone.eml";
  EXPECT_FALSE(ConvertPOPToIMAP(Dir / "x.imap", c, false, 0));
  EXPECT_FALSE(Exists(Dir / "x.imap.cpy"));
  EXPECT_FALSE(Exists(Dir / "x.imap"));
}

// The unstuffing looks at 32 bytes a step, then 16: a stuffed line at every
// place within and across such steps, runs of them, and ones at the very
// start and end, each against a byte-by-byte reference, read block by block
// and through the copy a scope keeps.
TEST_F(MailboxTest, DotUnstuffingAtEveryOffset) {
  const char* const kStuffings[] = {"\n.", "\n..", "\n.\n.", "\n.\r\n", "\r\n..x\r\n..y"};
  std::vector<std::string> texts = {".", "..", ".\n", "\n.", "a.b\n.c\n..", std::string(40, '.')};
  for (const char* stuffing : kStuffings)
    for (size_t at = 0; at < 40; ++at)
      for (const size_t tail : {size_t{0}, size_t{1}, size_t{9}})
        texts.push_back(std::string(at, 'a') + stuffing + std::string(tail, 'b'));
  const std::string target = Dir / "offsets.imap";
  for (const bool kept : {false, true}) {
    std::optional<TStoreCopyScope> scope;
    if (kept) scope.emplace();
    for (size_t n = 0; n < texts.size(); ++n) {
      const std::string& text = texts[n];
      // A name of its own each: a rewrite of the same size within one
      // clock tick would pass for the file kept before.
      TSMTPConnection c;
      c.FileName = WriteFile("offsets" + std::to_string(n) + ".eml", text);
      ASSERT_TRUE(ConvertPOPToIMAP(target, c, false, 0));
      EXPECT_EQ(Load(target), test::ReferenceUnstuffed(text)) << kept << " [" << text << "]";
    }
  }
}

// The descriptors the process has open, and of them those whose file has
// no name any more.
struct TDescriptors {
  size_t Open = 0, Unlinked = 0;
};
TDescriptors Descriptors() {
  TDescriptors d;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++d.Open;
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) ++d.Unlinked;
  }
  return d;
}

// Copies over claimed (empty) names in a scope write what copies without
// one write; the claims they replace stay open, a bounded number at a time,
// each a replaced claim (never a delivered copy), until the scope ends. A
// target with content, or none, is not held.
TEST_F(MailboxTest, StoreCopyScopeHoldsReplacedClaims) {
  TSMTPConnection c;
  c.FileName = WriteFile("many.eml", kReceived);
  const TDescriptors before = Descriptors();
  {
    TStoreCopyScope scope;
    const size_t copies = 2 * kStoreClaimsHeldMax + 3;
    for (size_t n = 0; n < copies; ++n) {
      const std::string target = WriteFile("claim" + std::to_string(n) + ".imap", "");
      ASSERT_TRUE(ConvertPOPToIMAP(target, c, false, 0));
      EXPECT_EQ(Load(target), kUnstuffed);
      EXPECT_FALSE(Exists(target + ".cpy"));
      const TDescriptors now = Descriptors();
      const size_t held = n % kStoreClaimsHeldMax + 1;
      EXPECT_EQ(now.Open, before.Open + held) << n;
      EXPECT_EQ(now.Unlinked, before.Unlinked + held) << n;
    }
    const TDescriptors full = Descriptors();
    const std::string kept = WriteFile("kept.imap", "older text");
    ASSERT_TRUE(ConvertPOPToIMAP(kept, c, false, 0));
    ASSERT_TRUE(ConvertPOPToIMAP(Dir / "new.imap", c, false, 0));
    EXPECT_EQ(Load(kept), kUnstuffed);
    EXPECT_EQ(Load(Dir / "new.imap"), kUnstuffed);
    EXPECT_EQ(Descriptors().Open, full.Open);
  }
  const TDescriptors after = Descriptors();
  EXPECT_EQ(after.Open, before.Open);
  EXPECT_EQ(after.Unlinked, before.Unlinked);

  // Without a scope nothing stays open.
  const std::string target = WriteFile("alone.imap", "");
  ASSERT_TRUE(ConvertPOPToIMAP(target, c, false, 0));
  EXPECT_EQ(Load(target), kUnstuffed);
  EXPECT_EQ(Descriptors().Open, before.Open);
}

// In a scope, a copy is made from the text kept of the source only while
// the source is the file that was read: a source rewritten (same size, new
// date), replaced under its name, or gone is read again or fails as
// without a scope. The directory cache is told each copy's size, less what
// the target held before.
TEST_F(MailboxTest, StoreCopyScopeRereadsAChangedSource) {
  const std::string other = "Subject: ho\r\n\r\n..dot line\r\nPLAIN\r\n";
  const std::string otherUnstuffed = "Subject: ho\r\n\r\n.dot line\r\nPLAIN\r\n";
  TDateTime past = 0;
  ASSERT_TRUE(TryEncodeDate(2020, 1, 2, past));
  struct TCase {
    const char* Change;
    std::function<void(const std::string&)> Apply;
    const char* Expected;  // nullptr: the copy fails
  };
  const std::vector<TCase> cases = {
      {"none", [](const std::string&) {}, kUnstuffed},
      {"rewritten",
       [&](const std::string& source) {
         WriteFile("scoped.eml", other);
         FileSetDateUtf8(source, DateTimeToFileDate(past), true);
       },
       otherUnstuffed.c_str()},
      {"replaced",
       [&](const std::string& source) { ASSERT_EQ(rename(WriteFile("next.eml", other).c_str(), source.c_str()), 0); },
       otherUnstuffed.c_str()},
      {"removed", [](const std::string& source) { ASSERT_EQ(unlink(source.c_str()), 0); }, nullptr},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Change);
    TSMTPConnection c;
    c.FileName = WriteFile("scoped.eml", kReceived);
    TStoreCopyScope scope;
    ASSERT_TRUE(ConvertPOPToIMAP(Dir / "first.imap", c, false, 0));
    t.Apply(c.FileName);
    const std::string claim = WriteFile("second.imap", "");
    test::TDirCacheRecorder cache;
    EXPECT_EQ(ConvertPOPToIMAP(claim, c, false, 0), t.Expected != nullptr);
    EXPECT_FALSE(Exists(claim + ".cpy"));
    if (t.Expected) {
      EXPECT_EQ(Load(claim), t.Expected);
      EXPECT_EQ(cache.Calls(), (std::vector<std::string>{"AddFile " + claim + " " +
                                                             std::to_string(std::string(t.Expected).size()) + " replace",
                                                         "IMAP " + claim}));
    } else {
      EXPECT_EQ(Load(claim), "");
    }
    EXPECT_EQ(Load(Dir / "first.imap"), kUnstuffed);
  }

  // A target with text is counted as replaced, by the difference in size.
  TSMTPConnection c;
  c.FileName = WriteFile("scoped.eml", kReceived);
  const std::string kept = WriteFile("kept.imap", "older text");
  test::TDirCacheRecorder cache;
  ASSERT_TRUE(ConvertPOPToIMAP(kept, c, false, 0));
  EXPECT_EQ(cache.Calls(), (std::vector<std::string>{
                               "AddFile " + kept + " " + std::to_string(std::string(kUnstuffed).size() - 10) + " replace",
                               "IMAP " + kept}));
}

}  // namespace
}  // namespace gs
