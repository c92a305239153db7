// Message store items: the index line both ways, filling from message files
// and groupware items, flags carried in file names, keywords, and index
// lines that name no plain file of the folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/StructureUnit.h"
#include "imap/IMAPFileName.h"
#include "imap/IMAPStoreRecords.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreItem.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// A store that records what its items do to its indexes and mod-seqs.
class TRecordingStore : public IMessageStoreParent {
public:
  void AddNameKey(const std::string& Key, TMessageStoreItem* Item) override { Hash[Key] = Item; }
  void DeleteNameKey(const std::string& Key) override { Hash.erase(Key); }
  void AddFullKey(const std::string& Full, TMessageStoreItem* Item) override { FullHash[Full] = Item; }
  void DeleteFullKey(const std::string& Full) override { FullHash.erase(Full); }
  uint64_t NextModSeq() override { return ++ModSeq; }
  std::string FolderPath() const override { return Path; }
  bool GWMode() const override { return GW; }

  std::map<std::string, TMessageStoreItem*> Hash, FullHash;
  uint64_t ModSeq = 100;
  std::string Path;
  bool GW = false;
};

// The store settings for one test, with the error log in a folder of its own.
class MessageStoreItemTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedStore = IMAPStoreSettings();
    FLogs->LogTexts[lxLogPath] = FDir / "logs/";
    Store.Path = FDir.Path() + "/";
  }
  void TearDown() override { PublishIMAPStoreSettings(MailServer(), FSavedStore); }

  void FlagsInFileNames(bool on) {
    TIMAPStoreSettings settings;
    settings.FlagsInFileNames = on;
    PublishIMAPStoreSettings(MailServer(), settings);
  }
  std::string MakeFile(const std::string& name, const std::string& content = "x") {
    std::ofstream(FDir / name, std::ios::binary) << content;
    return name;
  }
  // The directory entry of a file of the folder.
  void Entry(const std::string& name, TSearchRecUTF8& rec) {
    ASSERT_EQ(FindFirstUtf8(FDir / name, faAnyFile, rec), 0u) << name;
  }
  std::vector<std::string> ErrorLog() {
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltError, stem, 1, false, false);
    std::vector<std::string> lines;
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (line.find("IMAP:") != std::string::npos) lines.push_back(line);
    return lines;
  }

  test::TempDir FDir;
  test::TScopedSettings FLogs;
  TIMAPStoreSettings FSavedStore;
  TRecordingStore Store;
};

struct TLineCase {
  const char* Line;
  bool Update;
  uint32_t FlagsBefore;
  uint32_t UID;
  uint32_t Flags;
  const char* Keywords;
  int64_t Size;
  int32_t Time;
  uint64_t ModSeq;
  int32_t ExtendedFlags;
  const char* Full;
};

TEST_F(MessageStoreItemTest, IndexLinesAreReadLeniently) {
  const TLineCase cases[] = {
      // Missing fields read as empty.
      {"abc,5", false, 0, 5, 0, "&", 0, 0, 0, 0, "abc.imap"},
      // Re-read: "\Seen" from the line, "\Recent" kept, "\Deleted" dropped.
      {"abc,5,2,,10,0,7,0", true, 33, 5, 3, "&", 10, 0, 7, 0, "abc.imap"},
      // A new item takes the flags as they stand.
      {"abc,5,2,,10,0,7,0", false, 33, 5, 2, "&", 10, 0, 7, 0, "abc.imap"},
      {"abc,5,0,&a&b,0,0,0,0", false, 0, 5, 0, "&a&b&", 0, 0, 0, 0, "abc.imap"},
      // Extra fields are not looked at; a trailing CR LF is no part of a field.
      {"m1,6,4,,1,2,3,4,more,fields", false, 0, 6, 4, "&", 1, 2, 3, 4, "m1.imap"},
      {"m1,6,4,,1,2,3,9\r\n", false, 0, 6, 4, "&", 1, 2, 3, 9, "m1.imap"},
      // Empty fields between separators; a last "," adds no field.
      {"m1,,,,,,,", false, 0, 0, 0, "&", 0, 0, 0, 0, "m1.imap"},
      // Numbers as far as they go, blanks and a sign before them.
      {"m1, 12x,+8,,-5,-1,33y,-2", false, 0, 12, 8, "&", -5, -1, 33, -2, "m1.imap"},
      // UIDs and mod-seqs are unsigned: the top of their range reads as itself.
      {"m1,4294967295,0,,0,0,18446744073709551615,0", false, 0, 4294967295u, 0, "&", 0, 0,
       18446744073709551615ull, 0, "m1.imap"},
      {"m1,2147483648,0,,8589934592,0,9223372036854775808,0", false, 0, 2147483648u, 0, "&", 8589934592, 0,
       9223372036854775808ull, 0, "m1.imap"},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TMessageStoreItem item(&Store, "key");
    item.FixTempSeqNum(1);
    if (c.FlagsBefore) {
      ASSERT_TRUE(item.ImportString("x,1," + std::to_string(c.FlagsBefore), false, 1, 0, false));
    }
    const uint64_t modSeqs = Store.ModSeq;
    ASSERT_TRUE(item.ImportString(c.Line, c.Update, 7, 3, false));
    EXPECT_EQ(item.UID(), c.UID);
    EXPECT_EQ(item.Flags(), c.Flags);
    EXPECT_EQ(item.RawKeyWords(), c.Keywords);
    EXPECT_EQ(item.Size(), c.Size);
    EXPECT_EQ(item.Time(), c.Time);
    EXPECT_EQ(item.ModSeq(), c.ModSeq);
    EXPECT_EQ(item.ExtendedFlags(), c.ExtendedFlags);
    EXPECT_EQ(item.Full(), c.Full);
    EXPECT_EQ(item.Counter(), 3);
    EXPECT_EQ(item.TempSeqNum(), c.Update ? 1 : 7);
    EXPECT_EQ(Store.ModSeq, modSeqs) << "an import takes no mod-seq";
    EXPECT_EQ(Store.FullHash[c.Full], &item);
  }
}

TEST_F(MessageStoreItemTest, IndexLinesAreWrittenAsTheyAreRead) {
  TMessageStoreItem item(&Store, "msg0017");
  const std::string line = "msg0017,17,2,&%24Work,2048,1209769984,42,0";
  ASSERT_TRUE(item.ImportString(line, false, 1, 1, false));
  EXPECT_EQ(item.ExportString(false, false), line);
  EXPECT_EQ(item.GetKeywords(), "$Work");

  // "\Recent" only when asked; no keywords as an empty field; unsigned UID.
  ASSERT_TRUE(item.ImportString("msg0017,3000000000,3,,1,-5,18446744073709551615,-1", false, 1, 1, false));
  EXPECT_EQ(item.ExportString(false, false), "msg0017,3000000000,2,,1,-5,18446744073709551615,-1");
  EXPECT_EQ(item.ExportString(true, false), "msg0017,3000000000,3,,1,-5,18446744073709551615,-1");

  // The name field: the file name without extension, or the key when names
  // carry flags or in groupware mode.
  item.SetFull("other.imap");
  EXPECT_EQ(item.ExportString(false, false).substr(0, 6), "other,");
  EXPECT_EQ(item.ExportString(false, true).substr(0, 8), "msg0017,");
  FlagsInFileNames(true);
  EXPECT_EQ(item.ExportString(false, false).substr(0, 8), "msg0017,");
}

TEST_F(MessageStoreItemTest, GroupwareLinesNameTheItemIdAndImportGWFillsTheItem) {
  TMessageStoreItem item(&Store, "7|abc");
  ASSERT_TRUE(item.ImportString("7|abc,5,2,,10,0,7,0", false, 1, 1, true));
  EXPECT_EQ(item.Full(), "abc");
  EXPECT_EQ(item.ExportString(false, true), "7|abc,5,2,,10,0,7,0");

  TGWFolderItem gw;
  gw.gw_uid = "abc";
  gw.imip_uid = "imip-1";
  gw.tk_flags = 9;
  gw.Title = "Meeting";
  gw.size = 4000000000u;
  TMessageStoreItem fresh(&Store, "8|abc");
  fresh.ImportGW(gw, false, 4, 12, 2, "&k&");
  EXPECT_EQ(fresh.Flags(), 2u) << "a new groupware item is seen";
  EXPECT_EQ(fresh.Size(), 4000000000);
  EXPECT_EQ(fresh.ModSeq(), Store.ModSeq);
  EXPECT_EQ(fresh.UID(), 12u);
  EXPECT_EQ(fresh.Full(), "abc");
  EXPECT_EQ(fresh.Title(), "Meeting");
  EXPECT_EQ(fresh.IMIPUID(), "imip-1");
  EXPECT_EQ(fresh.TKFlags(), 9u);

  // A refresh keeps UID, flags and size, takes the rest.
  gw.Title = "Moved";
  gw.size = 1;
  fresh.ImportGW(gw, true, 9, 99, 3, "&");
  EXPECT_EQ(fresh.UID(), 12u);
  EXPECT_EQ(fresh.Size(), 4000000000);
  EXPECT_EQ(fresh.Title(), "Moved");
  EXPECT_EQ(fresh.Counter(), 3);
}

TEST_F(MessageStoreItemTest, LinesThatNameNoPlainFileAreRefusedAndLogged) {
  const struct {
    std::string Key, Line;
    bool GWMode, FlagsInNames;
  } cases[] = {
      {"x", "../../etc/passwd,5", false, false},
      {"x", "a/b,5", false, false},
      {"x", "a\\b,5", false, false},
      {"x", "a..b,5", false, false},
      {"x", std::string("a\0b,5", 5), false, false},
      {"x", "a\tb,5", false, false},
      {"x", "   ", false, false},
      {"x", ",5", false, false},
      // The stored name has ".imap" added: "." and "a." would give "..".
      {"x", ".", false, false},
      {"x", "a.,5", false, false},
      {"7|../x", "7|../x,5", true, false},
      {"7|a/b", "7|a/b,5", true, false},
      {"7", "7,5", true, false},
      {"../x", "../x,5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    FlagsInFileNames(c.FlagsInNames);
    TMessageStoreItem item(&Store, c.Key);
    if (!c.FlagsInNames) {
      ASSERT_TRUE(item.ImportString("good,1,2", false, 1, 1, false));
    }
    const std::string full = item.Full();
    EXPECT_FALSE(item.ImportString(c.Line, false, 1, 1, c.GWMode));
    EXPECT_EQ(item.Full(), full);
    EXPECT_NE(item.UID(), 5u) << "a refused line changes nothing";
  }
  const std::vector<std::string> log = ErrorLog();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_NE(log[4].find("a?b,5"), std::string::npos) << "control characters are not logged as they are";
}

// The folder scan takes a message file only when the index line written for
// it reads back (trimmed, as the index reader reads lines) to the same name.
TEST_F(MessageStoreItemTest, MessageFilesAreTakenOnlyWhenTheirIndexLineReadsBack) {
  const struct {
    const char* Name;
    bool FlagsInNames, Taken;
  } cases[] = {
      {"ok.imap", false, true},     {"a.b.imap", false, true},   {"a-00000002.imap", false, true},
      {"trail .imap", false, true}, {"-x.imap", false, true},    {".imap", false, false},
      {" lead.imap", false, false}, {"a,b.imap", false, false},  {"dot..imap", false, false},
      {"UPPER.IMAP", false, false}, {"x.imap.txt", false, false}, {"a-b,c.imap", true, true},
      {"-x.imap", true, false},     {"a,b-00000002.imap", true, false}, {" a-1.imap", true, false},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FlagsInFileNames(c.FlagsInNames);
    EXPECT_EQ(AcceptIndexedFileName(Store.Path, c.Name), c.Taken);
    refused += c.Taken ? 0 : 1;
    if (!c.Taken || c.FlagsInNames) continue;
    TSearchRecUTF8 entry;
    entry.Name = c.Name;
    TMessageStoreItem item(nullptr, "k");
    item.ImportFile(entry, false, 1, 7, 1, 0, kNoKeywords);
    std::string line = item.ExportString(true, false);
    line = Trim(line);
    TMessageStoreItem back(nullptr, "k");
    ASSERT_TRUE(back.ImportString(line, false, 1, 1, false)) << line;
    EXPECT_EQ(back.Full(), c.Name);
  }
  EXPECT_EQ(ErrorLog().size(), refused);
}

TEST_F(MessageStoreItemTest, ImportFileTakesFlagsFromNewNamesAndReportsChanges) {
  TSearchRecUTF8 flagged, plain;
  Entry(MakeFile("x-00000022.imap"), flagged);
  Entry(MakeFile("y.imap", "12345"), plain);

  TMessageStoreItem a(&Store, "x");
  EXPECT_TRUE(a.ImportFile(flagged, false, 1, 10, 4, 5, "&"));
  EXPECT_EQ(a.Flags(), 34u) << "the name's flags replace those passed";
  EXPECT_EQ(a.ModSeq(), Store.ModSeq);
  EXPECT_EQ(a.UID(), 10u);

  TMessageStoreItem b(&Store, "y");
  EXPECT_TRUE(b.ImportFile(plain, false, 2, 11, 4, 0, "&"));
  EXPECT_EQ(b.Flags(), 1u) << "a new message without flags is recent";
  EXPECT_EQ(b.Size(), 5);
  EXPECT_EQ(b.Time(), SearchRecTime(plain));
  EXPECT_EQ(Store.FullHash["y.imap"], &b);

  // Nothing changed: False. Size or time changed: True, without a mod-seq.
  const uint64_t modSeq = b.ModSeq();
  EXPECT_FALSE(b.ImportFile(plain, true, 2, 0, 5, 0, "&"));
  EXPECT_EQ(b.Counter(), 5);
  MakeFile("y.imap", "123456");
  TSearchRecUTF8 grown;
  Entry("y.imap", grown);
  EXPECT_TRUE(b.ImportFile(grown, true, 2, 0, 6, 0, "&"));
  EXPECT_EQ(b.Size(), 6);
  // Eight seconds back, through a date-time: the packed form cannot borrow
  // from its minutes.
  const int32_t earlier = DateTimeToFileDate(FileDateToDateTimeDef(SearchRecTime(grown)) - 8.0 / 86400);
  ASSERT_TRUE(FileSetDateUtf8(FDir / "y.imap", earlier, true));
  TSearchRecUTF8 older;
  Entry("y.imap", older);
  EXPECT_TRUE(b.ImportFile(older, true, 2, 0, 6, 0, "&"));
  EXPECT_EQ(b.ModSeq(), modSeq);
  EXPECT_EQ(b.Flags(), 1u);

  // A new name alone is taken but is no change of the index.
  fs::rename(FDir / "y.imap", FDir / "y-00000000.imap");
  TSearchRecUTF8 renamed;
  Entry("y-00000000.imap", renamed);
  EXPECT_FALSE(b.ImportFile(renamed, true, 2, 0, 7, 0, "&"));
  EXPECT_EQ(b.Full(), "y-00000000.imap");
  EXPECT_EQ(Store.FullHash.count("y.imap"), 0u);
  EXPECT_EQ(Store.FullHash["y-00000000.imap"], &b);
}

TEST_F(MessageStoreItemTest, FlagsInFileNamesRenameTheFileWithTheFlags) {
  FlagsInFileNames(true);
  TSearchRecUTF8 rec;
  Entry(MakeFile("x.imap"), rec);
  TMessageStoreItem item(&Store, "x");
  ASSERT_TRUE(item.ImportFile(rec, false, 1, 1, 1, 0, "&"));
  // Imported with no flags: named for flags 0 (the new "\Recent" is no part of it).
  EXPECT_EQ(item.Full(), "x-00000000.imap");
  EXPECT_TRUE(fs::exists(FDir / "x-00000000.imap"));

  uint64_t modSeq = Store.ModSeq;
  item.SetFlags(2);
  EXPECT_EQ(item.Full(), "x-00000002.imap");
  EXPECT_TRUE(fs::exists(FDir / "x-00000002.imap"));
  EXPECT_FALSE(fs::exists(FDir / "x-00000000.imap"));
  EXPECT_EQ(Store.FullHash["x-00000002.imap"], &item);
  EXPECT_EQ(item.ModSeq(), ++modSeq);

  item.SetFlags(3);  // "\Recent": no rename, but a change
  EXPECT_EQ(item.Full(), "x-00000002.imap");
  EXPECT_EQ(item.ModSeq(), ++modSeq);
  item.SetFlags(3);
  EXPECT_EQ(item.ModSeq(), modSeq) << "the same value takes no mod-seq";

  // A rename that fails keeps the name on disk and is logged; the next
  // setting tries again.
  fs::create_directory(FDir / "x-00000022.imap");
  fs::create_directory(FDir / "x-00000022.imap/busy");
  item.SetFlags(34);
  EXPECT_EQ(item.Full(), "x-00000002.imap");
  EXPECT_TRUE(fs::exists(FDir / "x-00000002.imap"));
  EXPECT_EQ(ErrorLog().size(), 1u);
  fs::remove_all(FDir / "x-00000022.imap");
  item.SetFlags(35);
  EXPECT_EQ(item.Full(), "x-00000022.imap");
  EXPECT_TRUE(fs::is_regular_file(FDir / "x-00000022.imap"));
  // The form a new message file with these flags is given.
  EXPECT_EQ(FDir / item.Full(), MakeIMAPFileName(FDir / "x", true, 35 & ~1, false, true));

  // Only ".imap" files and no groupware folder take part.
  TSearchRecUTF8 eml;
  Entry(MakeFile("z.eml"), eml);
  TMessageStoreItem other(&Store, "z");
  ASSERT_TRUE(other.ImportFile(eml, false, 2, 2, 1, 0, "&"));
  other.SetFlags(2);
  EXPECT_EQ(other.Full(), "z.eml");
  Store.GW = true;
  item.SetFlags(2);
  EXPECT_EQ(item.Full(), "x-00000022.imap");
}

TEST_F(MessageStoreItemTest, WithoutFlagsInFileNamesNothingIsRenamed) {
  TSearchRecUTF8 rec;
  Entry(MakeFile("x.imap"), rec);
  TMessageStoreItem item(&Store, "x");
  ASSERT_TRUE(item.ImportFile(rec, false, 1, 1, 1, 0, "&"));
  item.SetFlags(2);
  EXPECT_EQ(item.Full(), "x.imap");
  EXPECT_TRUE(fs::exists(FDir / "x.imap"));
  ASSERT_TRUE(item.ImportString("x,1,34", true, 1, 1, false));
  EXPECT_EQ(item.Full(), "x.imap");
}

TEST_F(MessageStoreItemTest, KeywordsAreKeptUrlEncodedAndComparedWithCase) {
  TAnsiStringList keys;
  keys.Add("$Work");
  keys.Add("Project A");
  EXPECT_EQ(TMessageStoreItem::CreateRawKeywords(&keys), "&%24Work&Project%20A&");
  EXPECT_EQ(TMessageStoreItem::CreateRawKeywords(nullptr), "&");

  TMessageStoreItem item(&Store, "k");
  ASSERT_TRUE(item.ImportString("k,1,0,,0,0,5,0", false, 1, 1, false));
  item.AddKeywords(&keys, true);
  EXPECT_EQ(item.RawKeyWords(), "&%24Work&Project%20A&");
  EXPECT_EQ(item.GetKeywords(), "$Work Project A");
  const uint64_t modSeq = item.ModSeq();
  EXPECT_EQ(modSeq, Store.ModSeq);

  // Already there: no change, no mod-seq; a nil list changes nothing.
  item.AddKeywords(&keys, true);
  item.AddKeywords(nullptr, true);
  item.DeleteKeywords(nullptr, true);
  EXPECT_EQ(item.RawKeyWords(), "&%24Work&Project%20A&");
  EXPECT_EQ(item.ModSeq(), modSeq);

  // Case matters: "project a" is another keyword.
  TAnsiStringList lower;
  lower.Add("project a");
  item.DeleteKeywords(&lower, true);
  EXPECT_EQ(item.ModSeq(), modSeq);
  item.AddKeywords(&lower, false);
  EXPECT_EQ(item.RawKeyWords(), "&%24Work&Project%20A&project%20a&");
  EXPECT_EQ(item.ModSeq(), modSeq) << "without DoMod";

  TAnsiStringList one;
  one.Add("Project A");
  item.DeleteKeywords(&one, true);
  EXPECT_EQ(item.RawKeyWords(), "&%24Work&project%20a&");
  EXPECT_EQ(item.ModSeq(), modSeq + 1);
  item.SetKeywords(&one, true);
  EXPECT_EQ(item.RawKeyWords(), "&Project%20A&");
  EXPECT_EQ(item.ModSeq(), modSeq + 2);
  item.SetKeywords(nullptr, false);
  EXPECT_EQ(item.RawKeyWords(), "&");
  EXPECT_EQ(item.GetKeywords(), "");

  // A "+" reads as a blank, "%2B" as the plus sign.
  ASSERT_TRUE(item.ImportString("k,1,0,&a+b&c%2Bd", false, 1, 1, false));
  EXPECT_EQ(item.GetKeywords(), "a b c+d");

  ASSERT_TRUE(item.ImportString("k,1,0,&Work", false, 1, 1, false));
  EXPECT_TRUE(item.HasKeywordUrlEncoded("work"));
  EXPECT_FALSE(item.HasKeywordUrlEncoded("Work"));
  EXPECT_FALSE(item.HasKeywordUrlEncoded("wor"));
}

TEST_F(MessageStoreItemTest, ItemsKeepTheStoreIndexesUntilTheyAreOrphans) {
  {
    TMessageStoreItem item(&Store, std::string(300, 'n'));
    EXPECT_EQ(item.Name().size(), 255u);
    EXPECT_EQ(Store.Hash[item.Name()], &item);
    item.SetFull("a.imap");
    item.SetFull("b.imap");
    EXPECT_EQ(Store.FullHash.count("a.imap"), 0u);
    EXPECT_EQ(Store.FullHash["b.imap"], &item);
  }
  EXPECT_TRUE(Store.Hash.empty());
  EXPECT_TRUE(Store.FullHash.empty());

  auto orphan = std::make_unique<TMessageStoreItem>(&Store, "o");
  orphan->SetFull("o.imap");
  orphan->MakeOrphan();
  const uint64_t modSeq = Store.ModSeq;
  orphan->SetFlags(2);
  EXPECT_EQ(Store.ModSeq, modSeq);
  orphan.reset();
  EXPECT_EQ(Store.Hash.count("o"), 1u) << "an orphan leaves the indexes alone";
  EXPECT_EQ(Store.FullHash.count("o.imap"), 1u);
}

TEST_F(MessageStoreItemTest, TheLogModeGatesTheStoreDiagnostics) {
  const std::pair<uint8_t, bool> modes[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true}, {5, false}};
  TMailServer record;
  record.SetDefaults();
  for (const auto& [mode, on] : modes) {
    record.Set(TMailServer::IMAPLogMode, mode);
    PublishIMAPStoreSettings(record);
    EXPECT_EQ(IMAPStoreSettings().IMAPLogLevel, mode);
    EXPECT_EQ(IMAPStoreLogOn(), on) << int(mode);
  }
}

}  // namespace
}  // namespace gs
