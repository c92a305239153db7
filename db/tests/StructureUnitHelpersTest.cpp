// The queue file writer and the small record and text helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "testsupport/FileTestHelpers.h"
#include "db/StructureUnit.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Runs the queue file writer against real files in a temporary folder, and the record and text
// helpers against fixed tables and random input. The queue tests write a message, call
// AppendToQueueFile and read the result back, so content, mode and leftovers are judged from the
// disk and failures from the captured error log. The identifier test looks at the record's raw
// bytes, so it pins the stored layout as well as the round trip. The host test changes the mail
// server record shared by the process and has to put the saved copy back.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool Exists(const std::string& path) {
  // A failed stat for whatever reason reads as absent, and since stat follows links, a link whose
  // target is gone counts as absent too.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(QueueFileTest, HeaderThenMessageInANewFolder) {
  test::TempDir temp;
  std::string message;
  // The message runs past three copy blocks, so one read cannot carry it, and the numbered lines
  // make a lost, repeated or swapped block show up in the comparison.
  for (int i = 0; message.size() < 3 * kQueueCopyBlock + 17; ++i) message += "line " + std::to_string(i) + "\r\n";
  WriteFile(temp / "msg.eml", message);
  // The queue folder does not exist yet; "\" separates like "/".
  const std::string queue = temp.Path() + "\\queue\\retry/0001.tmp";
  // Reading the result at queue/retry/0001.tmp shows that both folder levels were made and that
  // the backslashes did not end up inside a file name.
  ASSERT_TRUE(AppendToQueueFile(queue, temp / "msg.eml", "$$ From <a@b>\r\n"));
  EXPECT_EQ(test::Get(temp / "queue/retry/0001.tmp"), "$$ From <a@b>\r\n" + message);

  // An existing queue file is written anew; an empty message leaves only the header.
  WriteFile(temp / "empty.eml", "");
  ASSERT_TRUE(AppendToQueueFile(queue, temp / "empty.eml", "H\r\n"));
  EXPECT_EQ(test::Get(temp / "queue/retry/0001.tmp"), "H\r\n");
  // An empty header adds no bytes of its own, and the "H" line of the previous call must be gone.
  ASSERT_TRUE(AppendToQueueFile(queue, temp / "msg.eml", ""));
  EXPECT_EQ(test::Get(temp / "queue/retry/0001.tmp"), message);
}

TEST(QueueFileTest, PrivateAndNeverWrittenThroughALink) {
  test::TempDir temp;
  WriteFile(temp / "msg.eml", "body\r\n");
  WriteFile(temp / "victim", "keep me");
  const std::string queue = temp / "q/0002.tmp";
  std::filesystem::create_directories(temp / "q");
  // The link stands where the queue file is to go. A writer that simply opened this path would
  // follow it and overwrite "victim".
  ASSERT_EQ(symlink((temp / "victim").c_str(), queue.c_str()), 0);
  ASSERT_TRUE(AppendToQueueFile(queue, temp / "msg.eml", "H\r\n"));
  EXPECT_EQ(test::Get(temp / "victim"), "keep me");
  struct stat st {};
  // lstat looks at the name itself and not at what it points to, so a regular file here proves
  // that the link was replaced. With stat, a surviving link to "victim" would pass as well.
  ASSERT_EQ(lstat(queue.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the nine permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::Get(queue), "H\r\nbody\r\n");
  // Nothing but the queue file is left in its folder.
  size_t files = 0;
  // Adds one for each entry other than the queue file, so a working file left behind by the writer
  // would be counted.
  for (const auto& entry : std::filesystem::directory_iterator(temp / "q")) files += entry.path() == queue ? 0 : 1;
  EXPECT_EQ(files, 0u);
}

TEST(QueueFileTest, FailuresLeaveNoQueueFileAndSayWhichStep) {
  test::TempDir temp;
  test::TErrorLogCapture log;
  const std::string queue = temp / "q.tmp";
  EXPECT_FALSE(AppendToQueueFile(queue, temp / "missing.eml", "header"));
  EXPECT_FALSE(Exists(queue)) << "the half-written queue file is deleted";
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "Message was not placed into outgoing queue Can not open file " + (temp / "missing.eml") +
                              " for reading");

  // A folder cannot be read as a message: the copy fails.
  log.Clear();
  // On Linux a folder can be opened for reading but its bytes cannot be read, so this gets past
  // the open step and fails in the copy, which has its own error text.
  EXPECT_FALSE(AppendToQueueFile(queue, temp.Path(), "header"));
  EXPECT_FALSE(Exists(queue));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], kQueueJoinError);

  // A queue path under a plain file can be neither opened nor made.
  log.Clear();
  WriteFile(temp / "plain", "x");
  WriteFile(temp / "msg.eml", "body");
  // The message exists and is readable here, so the queue path is the one thing that can fail.
  EXPECT_FALSE(AppendToQueueFile(temp / "plain/q.tmp", temp / "msg.eml", "header"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "Message was not placed into outgoing queue Can not open file " + (temp / "plain/q.tmp") +
                              " for writing");
}

TEST(StructureHelpersTest, CutAndNormalize) {
  EXPECT_EQ(CutAtSemicolon("a.example;b.example"), "a.example");
  EXPECT_EQ(CutAtSemicolon("plain"), "plain");
  EXPECT_EQ(CutAtSemicolon(";first empty"), "");
  EXPECT_EQ(CutAtSemicolon(""), "");
  // The outer blanks are trimmed, both quotes go, even the one before the "@", the blank between
  // the names becomes "_" and the capitals are lowered.
  EXPECT_EQ(NormalizeLoginName("  \"John Smith\"@Example.COM \t"), "john_smith@example.com");
  // Each blank gives its own underscore; a run of them is not joined into one.
  EXPECT_EQ(NormalizeLoginName("A  B"), "a__b");
  EXPECT_EQ(NormalizeLoginName("\xC4x"), "\xC4x") << "only A to Z are lowered";
  // The trim takes every byte up to 32 at either end but none inside, and a
  // quote at an end is dropped after the trim, so the blank it hid stays.
  const struct {
    // These are strings and not char pointers because one input starts with a NUL byte and is
    // built with an explicit length of 5; a pointer would end at that NUL.
    std::string In, Out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\x01 ", ""},
      {std::string("\0Ann\0", 5), "ann"},
      {"\"", ""},
      {"\" ann \"", "_ann_"},
      {"a\tb", "a\tb"},
      {"\x7F", "\x7F"},
      {" \x80Z ", "\x80z"},
      {"USER12345", "user12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLoginName(c.In), c.Out) << c.In;
}

// The login's in-place form must give what the copying one gives on the cut
// name, whatever the bytes and wherever the cut falls (inside a trimmed tail,
// on a quote, past the end).
TEST(StructureHelpersTest, InPlaceNormalizeMatchesCopy) {
  // The fixed seed gives the same names in each run, so a round number from a failure can be run
  // again.
  std::mt19937 random(173);
  // The bytes sit on both sides of the rules: 31 and 32 are trimmed while 127 is not, and 0x80 and
  // 0xC4 are negative where char is signed, which a careless comparison with 32 would trim.
  const char alphabet[] = {' ', '\t', '\0', '"', 'A', 'z', 'Q', '@', '.', '\x7F', '\x80', '\xC4', '_', '\x1F'};
  for (int round = 0; round < 20000; ++round) {
    std::string name(random() % 48, '\0');
    for (char& c : name) c = alphabet[random() % sizeof(alphabet)];
    // Every third round has no limit. The others take 0 to 49, and as names have at most 47 bytes,
    // some cuts lie past the end.
    const size_t limit = round % 3 == 0 ? std::string::npos : random() % 50;
    // The cut comes before the trim, so blanks that the cut leaves at the end are trimmed too.
    // Here substr accepts a limit past the end.
    const std::string expected = NormalizeLoginName(std::string_view(name).substr(0, limit));
    std::string inPlace = name;
    NormalizeLoginNameInPlace(inPlace, limit);
    ASSERT_EQ(inPlace, expected) << "round " << round << " limit " << limit;
  }
  std::string longName(300, 'X');
  // The string has to shrink as well as change: 300 letters cut at 255 leave 255.
  NormalizeLoginNameInPlace(longName, 255);
  EXPECT_EQ(longName, std::string(255, 'x'));
}

TEST(StructureHelpersTest, IdentifierStorageByKind) {
  TUserSetting user;
  // The kind decides where the identifier is stored, so it has to be set before the identifier is
  // written or read.
  user.Set(TUserSetting::Attribute, aaUser);
  // 16909060 is 0x01020304, so the four bytes differ. For a user the highest byte lies apart at
  // 657 and the other three follow from 2321 on, highest first.
  SetUserSettingID(user, 16909060);
  EXPECT_EQ(user.Data()[657], 1);
  EXPECT_EQ(user.Data()[2321], 2);
  EXPECT_EQ(user.Data()[2322], 3);
  EXPECT_EQ(user.Data()[2323], 4);
  EXPECT_EQ(UserSettingID(user), 16909060);
  // A negative number shows that the sign survives being taken apart into single bytes.
  SetUserSettingID(user, -2);
  EXPECT_EQ(UserSettingID(user), -2);

  struct TCase {
    TAliasAttribute Kind;
    size_t Offset;
  };
  // These kinds keep the number in one piece with the lowest byte first: 0x0D at the offset and
  // 0x0A three bytes on, the reverse of the user's order.
  for (const TCase& c : {TCase{aaMailingList, 2610}, TCase{aaListServer, 2610}, TCase{aaGroup, 2610},
                         TCase{aaExecutable, 1541}, TCase{aaNotification, 2585}, TCase{aaStaticRoute, 1544},
                         TCase{aaCatalog, 905}, TCase{aaResource, 1032}}) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, c.Kind);
    SetUserSettingID(account, 0x0A0B0C0D);
    EXPECT_EQ(account.Data()[c.Offset], 0x0D) << int(c.Kind);
    EXPECT_EQ(account.Data()[c.Offset + 3], 0x0A) << int(c.Kind);
    EXPECT_EQ(UserSettingID(account), 0x0A0B0C0D) << int(c.Kind);
  }

  TUserSetting unknown;
  unknown.Data()[0] = 9;
  // The inner try checks the text and throws the exception on, so that EXPECT_THROW can still
  // check its type.
  EXPECT_THROW(
      {
        try {
          UserSettingID(unknown);
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), "Unknown user type");
          throw;
        }
      },
      Exception);
  EXPECT_THROW(SetUserSettingID(unknown, 1), Exception);
}

TEST(StructureHelpersTest, NumberLimitSplitsIntoTwoWords) {
  TUserSetting user;
  // 0x00012345 splits into 1 for the high word and 0x2345 for the low one. The last argument
  // chooses between storing and reading.
  EXPECT_EQ(UserNumberLimit(user, 0x00012345, true), 0);
  EXPECT_EQ(user.Get(TUserSetting::NumberLimitHi), 1);
  EXPECT_EQ(user.Get(TUserSetting::NumberLimitLo), 0x2345);
  // When reading, the number passed in is not stored: 0 goes in and 0x00012345 comes back.
  EXPECT_EQ(UserNumberLimit(user, 0, false), 0x00012345);
  UserNumberLimit(user, 500, true);
  // 500 fits the low word, so the high word must go back to 0; a leftover 1 there would read as
  // 65536 + 500 = 66036.
  EXPECT_EQ(UserNumberLimit(user, 0, false), 500);
}

TEST(StructureHelpersTest, SubjectAndBody) {
  struct TCase {
    const char* Template;
    const char* Subject;
    const char* Body;
  };
  // With the exact marker "Subject:" the first line is taken out of the body. Without it, or in
  // lower case, the first line serves as the subject and also stays in the body. Line ends at the
  // end of the body are dropped.
  const TCase cases[] = {
      {"Subject: Quota warning\r\n\r\nYour mailbox is full.\r\n", "Quota warning", "Your mailbox is full."},
      {"Subject:  Spaced  \nBody", "Spaced", "Body"},
      {"Subject: only a subject", "only a subject", ""},
      {"Welcome aboard\nHello there\n", "Welcome aboard", "Welcome aboard\nHello there"},
      {"subject: lower case\nx", "subject: lower case", "subject: lower case\nx"},
      {"", "", ""},
  };
  for (const TCase& c : cases) {
    std::string subject, body;
    EXPECT_TRUE(SplitSubjectAndBody(c.Template, subject, body));
    EXPECT_EQ(subject, c.Subject) << c.Template;
    EXPECT_EQ(body, c.Body) << c.Template;
  }
}

TEST(StructureHelpersTest, HostSettings) {
  TMailServer& settings = MailServer();
  // The record is shared by the process, so a full copy is kept and written back at the end of the
  // test.
  const TMailServer saved = settings;
  settings.Set(TMailServer::HostName, "mail.example.com;mx");
  settings.Set(TMailServer::HostNameExtra, ".example.com;other");
  // The two settings are joined with nothing in between, so a name may be split across them: "mx"
  // and ".example.com" become "mx.example.com".
  EXPECT_EQ(ServerHostSetting(), "mail.example.com;mx.example.com;other");
  settings.Set(TMailServer::HostNameExtra, "");
  EXPECT_EQ(ServerHostSetting(), "mail.example.com;mx");

  for (const auto& [url, host] : std::initializer_list<std::pair<const char*, const char*>>{
           {"https://meet.example.com/room/1", "meet.example.com"},
           {"ftp://user@host:8080/x", "user@host:8080"},
           {"host/x", "host"},
           {"https://bare.example", "bare.example"},
           {"", ""}}) {
    settings.Set(TMailServer::MeetingHostURL, url);
    EXPECT_EQ(ConfiguredURLHost(), host) << url;
  }
  settings = saved;
}

}  // namespace
}  // namespace gs
