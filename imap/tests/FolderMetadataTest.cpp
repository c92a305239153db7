// Folder metadata in "metadata.dat" and the profile-file reader and writer
// under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "imap/FolderMetadata.h"
#include "imap/IniFile.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Checks the profile-file class TIniFile first, then ReadFolderMetadata and WriteFolderMetadata,
// whose entries are read back through it. ReadFile fetches a file in binary, so that line ends are
// compared byte for byte. The metadata tests start without a file, as the fixture only names one
// in its own temporary directory. They rest on a difference between two entries: a folder type
// that is not stored is answered with a default and not written, whereas a folder id is made by
// the first read and stored.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IniFileTest, RewriteKeepsWhatItDoesNotTouch) {
  test::TempDir dir;
  const std::string file = dir / "metadata.dat";
  // The content mixes CRLF and bare LF lines, blanks around "=" and an upper-case key, to show
  // which of these survive a rewrite.
  std::ofstream(file, std::ios::binary) << "; a comment\r\n"
                                           "[/private/comment]\r\n"
                                           "value=keep me\r\n"
                                           "other = 2\r\n"
                                           "\r\n"
                                           "[/public/vendor/kolab/folder-type/value.shared]\n"
                                           "Value = mail.drafts\n";
  TIniFile ini(file);
  // Section and key are found whatever their case, and the blanks around "=" are not part of key
  // or value.
  EXPECT_EQ(ini.ReadString("/PRIVATE/comment", "OTHER", "x"), "2");
  EXPECT_EQ(ini.ReadString("/public/vendor/kolab/folder-type/value.shared", "value", ""), "mail.drafts");
  EXPECT_EQ(ini.ReadString("/missing", "value", "def"), "def");

  // A new key goes below the last entry of its section, ahead of the blank line that closes it.
  ini.WriteString("/private/comment", "added", "3");
  ini.WriteString("/public/vendor/kolab/folder-type/value.shared", "value", "mail.sentitems");
  ini.WriteString("/new.section", "value", "a=b");
  // No flush or close comes before this, so each WriteString must have reached the disk by itself.
  // The untouched "other = 2" keeps its blanks, the replaced line takes the caller's key spelling,
  // and LF ends have become CRLF.
  EXPECT_EQ(ReadFile(file),
            "; a comment\r\n"
            "[/private/comment]\r\n"
            "value=keep me\r\n"
            "other = 2\r\n"
            "added=3\r\n"
            "\r\n"
            "[/public/vendor/kolab/folder-type/value.shared]\r\n"
            "value=mail.sentitems\r\n"
            "[/new.section]\r\n"
            "value=a=b\r\n");
  // A new object parses the file again; the value is split off at the first "=", so "a=b" comes
  // back whole.
  EXPECT_EQ(TIniFile(file).ReadString("/new.section", "value", ""), "a=b");
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().filename(), "metadata.dat") << "no temporary file is left";
}

TEST(IniFileTest, RefusesWhatWouldNotReadBackAndFilesBeyondItsBounds) {
  test::TempDir dir;
  TIniFile ini(dir / "a.dat");
  // Each row would change meaning when read again or breaks a limit. Key "k=x" with value "v"
  // would give the line "k=x=v", which reads as key "k" and value "x=v". The last value needs its
  // explicit length, or it would end at the NUL.
  const struct {
    std::string Section, Key, Value;
  } refused[] = {
      {"s", "k", "line\r\nvalue=forged"},
      {"s]x", "k", "v"},
      {"s\n[t", "k", "v"},
      {"", "k", "v"},
      {"s", "k=x", "v"},
      {"s", "", "v"},
      {"s", "[k", "v"},
      {std::string(kIniMaxSectionLength + 1, 's'), "k", "v"},
      {"s", "k", std::string(kIniMaxLineLength, 'v')},
      {"s", "k", std::string("a\0b", 3)},
  };
  for (const auto& c : refused)
    EXPECT_THROW(ini.WriteString(c.Section, c.Key, c.Value), EIniFileError) << c.Section << "/" << c.Key;
  // The refusal comes before any writing: the file is not even created.
  EXPECT_FALSE(fs::exists(dir / "a.dat"));

  // The value alone fills the limit, so "value=" takes the line six characters over it.
  std::ofstream(dir / "long.dat") << "[s]\nvalue=" << std::string(kIniMaxLineLength, 'v') << "\n";
  EXPECT_THROW(TIniFile(dir / "long.dat"), EIniFileError);
  std::ofstream(dir / "section.dat") << "[" << std::string(kIniMaxSectionLength + 1, 's') << "]\n";
  EXPECT_THROW(TIniFile(dir / "section.dat"), EIniFileError);
  fs::resize_file(dir / "section.dat", kIniMaxFileSize + 1);
  EXPECT_THROW(TIniFile(dir / "section.dat"), EIniFileError);
  fs::create_directory(dir / "folder.dat");
  EXPECT_THROW(TIniFile(dir / "folder.dat"), EIniFileError);
}

class FolderMetadataTest : public ::testing::Test {
protected:
  test::TempDir FDir;
  // Initialised from FDir, so it must stay declared after it.
  std::string FFile = FDir / "metadata.dat";
};

TEST_F(FolderMetadataTest, FolderTypeDefaults) {
  const struct {
    bool Inbox, Junk;
    std::string Value;
  } cases[] = {
      {false, false, ""}, {true, false, "mail.inbox"}, {false, true, "junkemail"}, {true, true, "mail.inbox"}};
  for (const auto& c : cases) {
    // The old text shows that the read sets value even when the answer is the empty type.
    std::string value = "stale";
    EXPECT_TRUE(ReadFolderMetadata(FFile, kFolderTypeEntry, value, c.Inbox, c.Junk));
    EXPECT_EQ(value, c.Value);
  }
  EXPECT_FALSE(fs::exists(FFile)) << "a read of the type writes nothing";
  ASSERT_TRUE(WriteFolderMetadata(FFile, kFolderTypeEntry, "mail.sentitems"));
  std::string value;
  // Both flags are set, yet the stored type wins over either default.
  EXPECT_TRUE(ReadFolderMetadata(FFile, kFolderTypeEntry, value, true, true));
  EXPECT_EQ(value, "mail.sentitems");
}

TEST_F(FolderMetadataTest, FolderIdIsMadeOnceAndKept) {
  // Stored first, so that the end of the test can show that adding the id kept the type.
  ASSERT_TRUE(WriteFolderMetadata(FFile, kFolderTypeEntry, "mail.trash"));
  std::string first, second;
  ASSERT_TRUE(ReadFolderMetadata(FFile, kFolderIdEntry, first, false, false));
  EXPECT_GE(first.size(), 18u) << first;  // a stamp of 14 digits and a counter
  ASSERT_TRUE(ReadFolderMetadata(FFile, kFolderIdEntry, second, false, false));
  EXPECT_EQ(second, first);
  TIniFile ini(FFile);
  EXPECT_EQ(ini.ReadString(kFolderIdEntry, "value", ""), first);
  EXPECT_EQ(ini.ReadString(kFolderTypeEntry, "value", ""), "mail.trash");
}

TEST_F(FolderMetadataTest, RacingReadersAllSeeTheOneIdThatSurvives) {
  constexpr int kReaders = 8;
  // Sized before the threads start: each writes only its own element and nothing is reallocated,
  // so no lock is needed.
  std::vector<std::string> ids(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { ReadFolderMetadata(FFile, kFolderIdEntry, ids[i], false, false); });
  for (std::thread& reader : readers) reader.join();
  const std::string stored = TIniFile(FFile).ReadString(kFolderIdEntry, "value", "");
  ASSERT_FALSE(stored.empty());
  // A reader that loses the race must return the stored id, not one it made itself.
  for (const std::string& id : ids) EXPECT_EQ(id, stored);
}

TEST_F(FolderMetadataTest, TheDirectoryCacheLearnsTheSizeChanges) {
  test::TDirCacheRecorder cache;
  ASSERT_TRUE(WriteFolderMetadata(FFile, kFolderTypeEntry, "mail.inbox"));
  const int64_t created = static_cast<int64_t>(fs::file_size(FFile));
  ASSERT_TRUE(WriteFolderMetadata(FFile, kFolderTypeEntry, "mail.sentitems"));
  const int64_t grown = static_cast<int64_t>(fs::file_size(FFile));
  // The first write reports the full size as new, the second only the difference as a replacement.
  EXPECT_EQ(cache.Calls(), (std::vector<std::string>{"AddFile " + FFile + " " + std::to_string(created) + " new",
                                                      "AddFile " + FFile + " " + std::to_string(grown - created) +
                                                          " replace"}));
  // "mail.inbox" has 10 characters and "mail.sentitems" 14; nothing else in the file changes.
  EXPECT_EQ(grown - created, 4);
}

TEST_F(FolderMetadataTest, FailuresReportFalse) {
  fs::create_directory(FFile);  // a folder where the file should be
  std::string value = "stale";
  EXPECT_FALSE(ReadFolderMetadata(FFile, kFolderTypeEntry, value, true, false));
  // A failed read empties value; it neither keeps the old text nor falls back to the inbox
  // default.
  EXPECT_EQ(value, "");
  EXPECT_FALSE(WriteFolderMetadata(FFile, kFolderTypeEntry, "mail.inbox"));
  // The line break that TIniFile refuses with an exception reaches the caller here as False.
  EXPECT_FALSE(WriteFolderMetadata(FDir / "other.dat", kFolderTypeEntry, "two\r\nlines"));
  // No folder, no id (and no wait for a lock that cannot be taken).
  EXPECT_TRUE(ReadFolderMetadata(FDir / "missing/metadata.dat", kFolderIdEntry, value, false, false));
  EXPECT_EQ(value, "");
  // A plain file stands where the path needs a folder, so the write cannot succeed.
  std::ofstream(FDir / "file") << "x";
  EXPECT_FALSE(WriteFolderMetadata(FDir / "file/metadata.dat", kFolderTypeEntry, "mail.inbox"));
}

}  // namespace
}  // namespace gs
