// A folder's store files: the counters file read from good and bad texts,
// loading an empty folder, short counters and UIDs out of order, the tests
// of whether a loaded copy is current, saves through the small-files cache
// and on disk with moves that fail, contents held by the lock database,
// and the per-user copies of groupware folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "Components/Lib/SmallFilesCache.h"
#include "imap/MailboxIndexFiles.h"
#include "imap/tests/MailboxStoreTestFixture.h"
#include "platform/DateTimeCore.h"

namespace gs {
namespace {

using test::IndexLine;
using test::TTestStore;

// Tests how a folder's index, counters, time stamp and expunged list are read, repaired and
// written together. Most tests write raw file texts, load them through a TTestStore and compare
// both its memory and the files left on disk. The fixture puts CountingMover in place of the
// store's file move, so a test can count moves or make them fail through two global counters,
// which are reset before each test. A load may itself write files, since missing or contradictory
// numbers are repaired and saved at once.
std::string Hex8(uint32_t Value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", Value);
  return text;
}

// ---- the counters text ----

TEST(MailboxCountersTest, TextsGoodAndBadReadAsTheLayoutSays) {
  // The first line packs two eight-digit hexadecimal numbers: 0000000A is the flag word 10 and
  // 0000001F the UID 31. The validity is stored one lower than it is used, so 5F000000 reads as
  // 5F000001.
  const struct {
    const char* Text;
    uint32_t Flags, UID, Validity;
    int64_t NextSyncMs, SaveCounter, ModSeq;
  } cases[] = {
      {"0000000A0000001F\r\n5F000000\r\n86400000\r\n7\r\n42", 10, 31, 0x5F000001, 86400000, 7, 42},
      // Lower case, blanks around lines, empty lines and a bare LF.
      {"  0000000a0000001f \n\n5f000000\r\n\r\n86400000\n7\n42\n", 10, 31, 0x5F000001, 86400000, 7, 42},
      // Fewer than two lines: the four counters are 0.
      {"0000000100000005", 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
      // Missing lines 3 to 5 read as 0.
      {"0000000100000005\r\n00000009", 1, 5, 10, 0, 0, 0},
      // Other characters in a hexadecimal field count as 0.
      {"0000000G000000Z1\r\nXYZ", 0, 1, 1, 0, 0, 0},
      // A short first line gives what it holds.
      {"1F\r\n0", 0x1F, 0, 1, 0, 0, 0},
      // Decimals end at the first character that is no digit; none gives 0.
      {"00000000000000000\r\n00000000\r\n12abc\r\nx\r\n-3", 0, 0, 1, 12, 0, -3},
      // Validity FFFFFFFF read plus one wraps to 0; a huge decimal is 0.
      {"0000000000000000\r\nFFFFFFFF\r\n99999999999999999999\r\n+5\r\n1", 0, 0, 0, 0, 5, 1},
  };
  for (const auto& c : cases) {
    const TMailboxCounters counters = ParseMailboxCounters(c.Text);
    EXPECT_EQ(counters.MailboxFlags, c.Flags) << c.Text;
    EXPECT_EQ(counters.MailboxUID, c.UID) << c.Text;
    EXPECT_EQ(counters.MailboxUIDValidity, c.Validity) << c.Text;
    // The file holds milliseconds but the field holds days, so 86400000 reads as 1.0. Values such
    // as 12 ms have no exact fraction of a day, hence the rounding back to whole milliseconds.
    EXPECT_EQ(std::llround(counters.MailboxNextFileSync * 86400000.0), c.NextSyncMs) << c.Text;
    EXPECT_EQ(counters.MailboxSaveCounter, c.SaveCounter) << c.Text;
    EXPECT_EQ(counters.MailboxModSeq, c.ModSeq) << c.Text;
  }
}

TEST(MailboxCountersTest, WrittenTextHasFiveLinesAndReadsBack) {
  TMailboxCounters counters;
  counters.MailboxFlags = 0xAB;
  counters.MailboxUID = 0x1234;
  counters.MailboxUIDValidity = 0x5F000001;
  // 45000.5 days times 86400000 is the 3888043200000 expected in the third line. The half day is
  // exact in binary, so the value read back can be compared without a tolerance.
  counters.MailboxNextFileSync = 45000.5;
  counters.MailboxSaveCounter = 9;
  counters.MailboxModSeq = 77;
  const std::string text = MailboxCountersText(counters);
  EXPECT_EQ(text, "000000AB00001234\r\n5F000000\r\n3888043200000\r\n9\r\n77");
  const TMailboxCounters back = ParseMailboxCounters(text);
  EXPECT_EQ(back.MailboxUIDValidity, counters.MailboxUIDValidity);
  EXPECT_EQ(back.MailboxNextFileSync, counters.MailboxNextFileSync);
  EXPECT_EQ(MailboxSaveCounterLine(text), "9");
  // The parser skips empty lines. Counted that way "c" is only the third line, so there is no save
  // counter line to return.
  EXPECT_EQ(MailboxSaveCounterLine("a\r\nb\r\n\r\nc"), "");
}

// ---- loading and saving a folder ----

std::atomic<int> gMoves{0};
std::atomic<int> gFailingMoves{0};

// Fails the first gFailingMoves moves (-1: all), then moves.
bool CountingMover(const std::string& Source, const std::string& Target) {
  ++gMoves;
  const int failing = gFailingMoves.load();
  // fetch_sub returns the value before the subtraction. Starting from 3, the calls see 3, 2 and 1
  // and fail; the fourth loads 0, skips the subtraction and moves the file. A negative value is
  // never counted down, so it fails each move until a test resets it.
  if (failing < 0 || (failing > 0 && gFailingMoves.fetch_sub(1) > 0)) return false;
  return MoveFileWriteThrough(Source, Target, true);
}

class MailboxIndexFilesTest : public test::MailboxStoreTest {
protected:
  void SetUp() override {
    MailboxStoreTest::SetUp();
    // The counters are cleared before the mover is installed, so moves made by the base set-up do
    // not count and no failure left by an earlier test applies.
    gMoves = 0;
    gFailingMoves = 0;
    SetIMAPStoreFileMover(CountingMover);
  }
  void TearDown() override {
    SetIMAPStoreFileMover(nullptr);
    // A test's cache is a local of its body, so the global pointer to it must not outlive the
    // test.
    SetIMAPStoreFilesCache(nullptr);
    MailboxStoreTest::TearDown();
  }
  std::vector<std::string> FlagsLines() {
    std::vector<std::string> lines;
    std::string text = Read(Folder + "flags.dat");
    // Empty lines are kept, and a text ending in a line break yields one more empty entry at the
    // end. A count of exactly five therefore also shows that the counters file has no line break
    // after its last line. An empty or missing text is expected to give a single empty entry.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  bool AnyTemporaryFile() const {
    for (const std::string& name : FolderFiles())
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return true;
    return false;
  }
};

TEST_F(MailboxIndexFilesTest, AnEmptyFolderLoadsEmptyWithANewValidity) {
  TTestStore store(Folder);
  // A new validity is taken from the local time as a DOS time stamp, so stamps taken just before
  // and after the load enclose it. Such stamps advance in steps of two seconds, which is why
  // equality is allowed at both ends.
  const int32_t before = DateTimeToFileDate(NowLocal());
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  const int32_t after = DateTimeToFileDate(NowLocal());
  EXPECT_TRUE(store.Loaded);
  EXPECT_TRUE(store.FullResyncNeeded);
  EXPECT_FALSE(store.UIDViolation) << "the violation is fixed during the load";
  EXPECT_EQ(store.GetItemCount(), 0);
  EXPECT_GE(static_cast<int32_t>(store.MailboxUIDValidity), before);
  EXPECT_LE(static_cast<int32_t>(store.MailboxUIDValidity), after);
  const std::vector<std::string> lines = FlagsLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], Hex8(store.MailboxUIDValidity - 1));
  EXPECT_EQ(Read(Folder + "imapindex.dat"), "");
  EXPECT_TRUE(Exists(Folder + "imapindex.dat.timestamp"));
  // The expunged list starts at a mod-sequence of its own.
  EXPECT_EQ(store.ExpungedDB.Count(), 1u);
  EXPECT_TRUE(store.ExpungedDB.ContainsUID(0));
  EXPECT_FALSE(AnyTemporaryFile());
  // Without a small-files cache the files are written under a temporary name and then moved into
  // place, so the load's own saves must show up here.
  EXPECT_GT(gMoves.load(), 0);
}

// A folder removed and made again within the two seconds of one time stamp
// must not get its old validity (its UIDs start at 1 again); nor may the
// renumbering of a folder whose validity was just given.
TEST_F(MailboxIndexFilesTest, AFolderMadeAgainGetsAGreaterValidity) {
  uint32_t last = 0;
  // The rounds normally finish within one two-second step, so the clock alone would give the same
  // validity again. Each new one must be pushed above the last.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    TTestStore store(Folder);
    ASSERT_TRUE(store.LoadBox(false, nullptr));
    EXPECT_GT(store.MailboxUIDValidity, last);
    last = store.MailboxUIDValidity;
    // Still a DOS time stamp, and not far from now.
    TDateTime stamp = 0;
    // Adding one to a stamp does not always give a valid time. The seconds field counts in twos,
    // so after 29 (58 seconds) comes 30, which would mean second 60 and fail to convert.
    ASSERT_TRUE(TryFileDateToDateTime(static_cast<int32_t>(last), stamp));
    // The difference is in days, and times 86400 it is in seconds. Being pushed ahead by a few
    // two-second steps stays well within the limit of 30.
    EXPECT_LT(std::abs(stamp - NowLocal()) * 86400.0, 30.0);
    EXPECT_EQ(FlagsLines()[1], Hex8(last - 1));
  }
  // The repeated UID 5 forces a renumbering. The counters left by the last round still have a
  // folder UID of 0, so the items become 1 and 2 and need yet another validity.
  Write(Folder + "imapindex.dat", IndexLine("a", 5, 1) + "\r\n" + IndexLine("b", 5, 2) + "\r\n");
  TTestStore renumbered(Folder);
  ASSERT_TRUE(renumbered.LoadBox(false, nullptr));
  EXPECT_EQ(renumbered.UIDs(), (std::vector<uint32_t>{1, 2}));
  EXPECT_GT(renumbered.MailboxUIDValidity, last);
}

TEST_F(MailboxIndexFilesTest, AOneLineCountersFileGetsANewValidityAndIsSaved) {
  Write(Folder + "flags.dat", "0000000100000005");
  TTestStore store(Folder);
  // The second argument asks for a read-only load: the validity stays 0 and nothing is repaired.
  // The same call with false then assigns one and saves.
  ASSERT_TRUE(store.LoadFlags(nullptr, true));
  EXPECT_EQ(store.MailboxUID, 0u);
  EXPECT_EQ(store.MailboxUIDValidity, 0u);
  EXPECT_EQ(Read(Folder + "flags.dat"), "0000000100000005") << "read-only leaves the file alone";
  ASSERT_TRUE(store.LoadFlags(nullptr, false));
  EXPECT_NE(store.MailboxUIDValidity, 0u);
  const std::vector<std::string> lines = FlagsLines();
  ASSERT_EQ(lines.size(), 5u);
  // A text of fewer than two lines is not used at all, so the flag word 1 and the UID 5 it held
  // are written back as zeros.
  EXPECT_EQ(lines[0], "0000000000000000");
  EXPECT_EQ(lines[1], Hex8(store.MailboxUIDValidity - 1));
}

TEST_F(MailboxIndexFilesTest, UIDsOutOfOrderAreRenumberedAfterTheFolderUID) {
  Write(Folder + "imapindex.dat", IndexLine("a", 5, 9) + "\r\n" + IndexLine("b", 5, 9) + "\r\n" +
                                      IndexLine("c", 7, 0) + "\r\n");
  // The folder UID is hexadecimal 10, that is 16, so the three items get 17, 18 and 19, above any
  // number the folder has recorded. Their mod-sequences are restarted as well, from 2, whatever
  // they were.
  Write(Folder + "flags.dat", "0000000000000010\r\n00001000\r\n0\r\n3\r\n9");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  EXPECT_EQ(store.UIDs(), (std::vector<uint32_t>{17, 18, 19}));
  EXPECT_EQ(store.ModSeqs(), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(store.MailboxUID, 19u);
  EXPECT_NE(store.MailboxUIDValidity, 0x1001u);
  EXPECT_FALSE(store.UIDViolation);
  EXPECT_EQ(LogLines(ltError, "IMAP: UID violation by an Item (5<=5), fixing " + Folder + "imapindex.dat").size(), 1u);
  // The index on disk carries the new numbers.
  TTestStore again(Folder);
  ASSERT_TRUE(again.LoadBox(false, nullptr));
  EXPECT_EQ(again.UIDs(), (std::vector<uint32_t>{17, 18, 19}));
  // Equal validities show that the repair was saved completely: a second load finds nothing to fix
  // and so keeps the number.
  EXPECT_EQ(again.MailboxUIDValidity, store.MailboxUIDValidity);
}

TEST_F(MailboxIndexFilesTest, AFolderUIDBelowTheLastItemIsAViolationToo) {
  Write(Folder + "imapindex.dat", IndexLine("a", 5, 1) + "\r\n" + IndexLine("b", 6, 0) + "\r\n");
  // The items are in order among themselves, but the last one has UID 6 while the folder claims 3
  // as its highest. Numbering goes on from the folder's value and gives 4 and 5, so UID 5 now
  // names "b" instead of "a".
  Write(Folder + "flags.dat", "0000000000000003\r\n00001000\r\n0\r\n1\r\n1");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  EXPECT_EQ(store.UIDs(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(LogLines(ltError, "IMAP: UID violation detected (3<6), fixing").size(), 1u);
  EXPECT_EQ(LogLines(ltError, "IMAP: UID violation fixing (3<6), fixing").size(), 1u);
}

TEST_F(MailboxIndexFilesTest, IndexLinesWithoutModSeqGetNewOnes) {
  Write(Folder + "imapindex.dat", IndexLine("a", 1, 4) + "\r\n" + IndexLine("b", 2, 0) + "\r\n");
  Write(Folder + "flags.dat", "0000000000000002\r\n00001000\r\n0\r\n1\r\n4");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  // Item "b" has no mod-sequence and gets the folder's 4 plus one. The expunged list then takes 6
  // for its first entry, which leaves the folder at 6. No UID changes, so the validity stays.
  EXPECT_EQ(store.ModSeqs(), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(store.MailboxModSeq, 6) << "then the expunged list's start";
  EXPECT_EQ(store.MailboxUIDValidity, 0x1001u);
}

TEST_F(MailboxIndexFilesTest, ALoadedCopyStaysCurrentUntilAnotherStoreSaves) {
  TTestStore writer(Folder), reader(Folder);
  ASSERT_TRUE(writer.LoadBox(false, nullptr));
  ASSERT_TRUE(reader.LoadBox(false, nullptr));
  // FCounter changes when the index is really read, so an unchanged value shows that the second
  // LoadBox returned early.
  const int32_t counter = reader.FCounter;
  EXPECT_TRUE(reader.IndexIsActual(false, nullptr));
  ASSERT_TRUE(reader.LoadBox(false, nullptr));
  EXPECT_EQ(reader.FCounter, counter) << "a current copy is not read again";

  // The time stamp and the load fall into one two-second step: the save
  // counter in the fourth line decides.
  const std::string stamp = Folder + "imapindex.dat.timestamp";
  const int32_t step = DateTimeToFileDate(reader.LastActualTime);
  ASSERT_TRUE(FileSetDateUtf8(stamp, step, true));
  EXPECT_TRUE(reader.IndexIsActual(false, nullptr));
  ASSERT_TRUE(writer.SaveBox(nullptr));
  // The save has renewed the time stamp. Setting it back to the same step leaves only the raised
  // save counter to reveal the other store's change.
  ASSERT_TRUE(FileSetDateUtf8(stamp, step, true));
  EXPECT_FALSE(reader.IndexIsActual(false, nullptr));
  reader.LastActualTime = 0;  // forced reload
  EXPECT_FALSE(reader.IndexIsActual(true, nullptr));

  // Earlier and later stamps need no counters.
  TIMAPFilesContents files;
  reader.LastActualTime = NowLocal();
  // Times are in days, so the stamps lie one day before and one day after the load, far outside
  // the two-second step in which the counters would be needed.
  files.SetIMAPIndexTime(DateTimeToFileDate(reader.LastActualTime - 1));
  EXPECT_TRUE(reader.IndexIsActual(true, &files));
  files.SetIMAPIndexTime(DateTimeToFileDate(reader.LastActualTime + 1));
  EXPECT_FALSE(reader.IndexIsActual(true, &files));
}

TEST_F(MailboxIndexFilesTest, PendingChangesMakeTheDiskNotCurrent) {
  TTestStore store(Folder);
  EXPECT_TRUE(store.DiskIsActual(nullptr));
  Write(Folder + "flagsext.dat", "");
  EXPECT_TRUE(store.DiskIsActual(nullptr)) << "an empty list is no change";
  Write(Folder + "flagsext.dat", "1.imap\r\n");
  TIMAPFilesContents files;
  // The answer found on disk is also recorded in the contents object, so later callers holding the
  // same lock data can use it.
  EXPECT_FALSE(store.DiskIsActual(&files));
  EXPECT_TRUE(files.IMAPFlagsExtExistsIsSet() && files.IMAPFlagsExtExists());
  // What the lock database knows wins over the disk.
  files.SetIMAPFlagsExtExists(false);
  EXPECT_TRUE(store.DiskIsActual(&files));

  // Groupware folders ask their link.
  store.GWMode = true;
  // The flagsext.dat with its one entry is still in the folder, yet the groupware store counts as
  // current. From here on only the link's change number matters: 4 against the store's 3 means
  // there is something to fetch.
  EXPECT_TRUE(store.DiskIsActual(nullptr)) << "no link";
  store.HasLink = true;
  store.LinkChangeID = 4;
  store.GWChangeID = 3;
  EXPECT_FALSE(store.DiskIsActual(nullptr));
  store.GWChangeID = 4;
  EXPECT_TRUE(store.DiskIsActual(nullptr));
}

TEST_F(MailboxIndexFilesTest, SavesWriteOnlyItemsSeenInThisPassAndKeepTheFlagsThroughAReload) {
  Write(Folder + "imapindex.dat", IndexLine("a", 1, 1, 1 | 2) + "\r\n" + IndexLine("b", 2, 2) + "\r\n");
  Write(Folder + "flags.dat", "0000000000000002\r\n00001000\r\n0\r\n1\r\n2");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  // Importing the line again with these arguments marks "b" as not seen, although its values are
  // the same. The save then drops it from the index, so an item must be confirmed in the current
  // pass to survive.
  store.GetItem(1)->ImportString(IndexLine("b", 2, 2), true, 0, 0, false);  // not seen in this pass
  ASSERT_TRUE(store.SaveBox(nullptr));
  EXPECT_EQ(Read(Folder + "imapindex.dat"), IndexLine("a", 1, 1, 1 | 2) + "\r\n");
  EXPECT_EQ(store.MailboxSaveCounter, 2);
  EXPECT_EQ(FlagsLines()[3], "2");

  // A selected store keeps "\Recent" (1) in memory only.
  TTestStore selected(Folder, true);
  ASSERT_TRUE(selected.LoadBox(false, nullptr));
  // Both bits are still in memory after the load. The save below writes only 2, while the store
  // that was not selected wrote 1 and 2 unchanged.
  EXPECT_EQ(selected.GetItem(0)->Flags(), 1u | 2u);
  ASSERT_TRUE(selected.SaveIndex(nullptr));
  EXPECT_EQ(Read(Folder + "imapindex.dat"), IndexLine("a", 1, 1, 2) + "\r\n");

  TTestStore unloaded(Folder);
  // Refusing to save an unloaded store keeps its empty item list from overwriting a good index.
  EXPECT_FALSE(unloaded.SaveBox(nullptr));
  EXPECT_EQ(LogLines(ltError, "IMAP: Error during saving of mailbox, not loaded: " + Folder).size(), 1u);
}

TEST_F(MailboxIndexFilesTest, AMoveThatFailsIsRetriedAndAtLastKeepsTheOldFile) {
  PublishStore(1);
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  const std::string old = Read(Folder + "imapindex.dat");
  store.ForgetItems();
  ASSERT_TRUE(store.AddIndexLine(false, IndexLine("n", 1, 1)));

  gMoves = 0;
  // Three failures and one success make four moves, with one retry message for each failure.
  gFailingMoves = 3;
  EXPECT_TRUE(store.SaveIndex(nullptr));
  EXPECT_EQ(gMoves.load(), 4);
  EXPECT_EQ(LogLines(ltIMAP, "Could not move saved index " + Folder + "imapindex.dat, retrying").size(), 3u);
  const std::string saved = Read(Folder + "imapindex.dat");
  EXPECT_EQ(saved, IndexLine("n", 1, 1) + "\r\n");

  gMoves = 0;
  gFailingMoves = -1;
  // The UID is changed so that the text to be saved differs from the file. Otherwise the check
  // that the old file is kept would pass even if it had been overwritten.
  store.GetItem(0)->FixUID(2);
  EXPECT_FALSE(store.SaveIndex(nullptr));
  // One first try and sixteen retries, after which the save gives up, logs one error and removes
  // its temporary file.
  EXPECT_EQ(gMoves.load(), 17);
  EXPECT_EQ(Read(Folder + "imapindex.dat"), saved) << "the old file stays whole";
  EXPECT_FALSE(AnyTemporaryFile());
  EXPECT_EQ(LogLines(ltError, "IMAP: Error during move of saved index " + Folder + "imapindex.dat").size(), 1u);
  EXPECT_FALSE(store.SaveFlags(nullptr));
  EXPECT_EQ(LogLines(ltError, "Could not move saved Flags " + Folder + "flags.dat, err=").size(), 1u);
  EXPECT_FALSE(store.SaveExpungedDB(nullptr));
  EXPECT_FALSE(AnyTemporaryFile());
  EXPECT_NE(old, saved);
}

TEST_F(MailboxIndexFilesTest, ThroughTheSmallFilesCacheNoTemporaryFileAndRetriesUnderTheSameName) {
  PublishStore(1);
  TSmallFilesCache cache(1 << 20, 1 << 16, true);
  SetIMAPStoreFilesCache(&cache);
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  ASSERT_TRUE(store.AddIndexLine(false, IndexLine("m", 1, 1)));
  ASSERT_TRUE(store.SaveBox(nullptr));
  // With a cache in place the text is stored directly under its final name, so the mover is not
  // called at all.
  EXPECT_EQ(gMoves.load(), 0) << "no temporary file to move";
  EXPECT_FALSE(AnyTemporaryFile());
  EXPECT_EQ(Read(Folder + "imapindex.dat"), IndexLine("m", 1, 1) + "\r\n");
  EXPECT_GT(cache.GetFileTime(Folder + "imapindex.dat.timestamp"), 0);

  // Another store reads through the cache.
  TTestStore reader(Folder);
  ASSERT_TRUE(reader.LoadBox(false, nullptr));
  EXPECT_EQ(reader.UIDs(), (std::vector<uint32_t>{1}));

  // A target the cache cannot write: every retry stores under the name.
  std::filesystem::remove(Folder + "flags.dat");
  // The file was removed without the cache's knowledge, so its copy has to be dropped too. The
  // directory then made under the same name is what no write can replace.
  cache.Invalidate(Folder + "flags.dat");
  std::filesystem::create_directory(Folder + "flags.dat");
  EXPECT_FALSE(store.SaveFlags(nullptr));
  // The retry limit is the same sixteen as for moves, but the final error speaks of a failed save
  // rather than a failed move.
  EXPECT_EQ(LogLines(ltIMAP, "Could not move saved Flags " + Folder + "flags.dat, retrying").size(), 16u);
  EXPECT_EQ(LogLines(ltError, "IMAP: Error during save of flags " + Folder + "flags.dat, err=").size(), 1u);
  EXPECT_FALSE(AnyTemporaryFile());
  EXPECT_EQ(gMoves.load(), 0);
}

TEST_F(MailboxIndexFilesTest, ContentsHeldByTheLockDatabaseAreUsedAndKeptUpToDate) {
  // The disk and the held contents disagree on purpose: the item's name tells which of the two was
  // loaded.
  Write(Folder + "imapindex.dat", IndexLine("disk", 1, 1) + "\r\n");
  TIMAPFilesContents files;
  files.SetIMAPIndexFile(IndexLine("held", 3, 1) + "\r\n");
  files.SetIMAPFlagsFile("0000000000000003\r\n00001000\r\n0\r\n5\r\n1");
  // An entry is a mod-sequence, "&" and a UID, so this is UID 2 removed at 1. It does not exceed
  // the folder's mod-sequence of 1, so the list is accepted.
  files.SetIMAPExpungedFile("1&2\r\n");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, &files));
  ASSERT_EQ(store.GetItemCount(), 1);
  EXPECT_EQ(store.GetItem(0)->Name(), "held");
  EXPECT_EQ(store.MailboxSaveCounter, 5);
  EXPECT_TRUE(store.ExpungedDB.ContainsUID(2));
  EXPECT_FALSE(Exists(Folder + "flags.dat")) << "nothing was read or written on disk";

  TIMAPLockInfo info;
  // SaveBox fills the contents object that the lock carries, so the test has to create one first.
  // Each text must be the same there and on disk, or the next holder of the lock would load
  // something else than the files say.
  info.ImapFiles = std::make_unique<TIMAPFilesContents>();
  ASSERT_TRUE(store.SaveBox(&info));
  EXPECT_EQ(info.ImapFiles->IMAPIndexFile(), Read(Folder + "imapindex.dat"));
  EXPECT_EQ(info.ImapFiles->IMAPFlagsFile(), Read(Folder + "flags.dat"));
  EXPECT_EQ(info.ImapFiles->IMAPExpungedFile(), Read(Folder + "imapexpunged.dat"));
  EXPECT_TRUE(info.ImapFiles->IMAPIndexTimeIsSet());
}

TEST_F(MailboxIndexFilesTest, AnExpungedListAheadOfTheCountersIsDropped) {
  Write(Folder + "flags.dat", "0000000000000005\r\n00001000\r\n0\r\n1\r\n3");
  // UID 4 is recorded as removed at mod-sequence 9 while the folder has only reached 3, so the
  // list cannot belong to these counters. It is deleted, and a new one starts with a single entry
  // at 3 plus 1.
  Write(Folder + "imapexpunged.dat", "9&4\r\n");
  Write(Folder + "imapindex.dat", "");
  TTestStore store(Folder);
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  EXPECT_FALSE(Exists(Folder + "imapexpunged.dat"));
  EXPECT_FALSE(store.ExpungedDB.ContainsUID(4));
  ASSERT_EQ(store.ExpungedDB.Count(), 1u);
  EXPECT_EQ(store.ExpungedDB.Entry(0).ModSeq, 4u);
}

TEST_F(MailboxIndexFilesTest, LoadErrorsFailAfterTheSecondAttemptAndUndoThePass) {
  TTestStore none;
  // A store without a path must fail before it touches any file, and a save on it fails too.
  EXPECT_FALSE(none.LoadBox(false, nullptr));
  EXPECT_EQ(LogLines(ltError, "IMAP: Error during load of index, Empty Path").size(), 1u);
  EXPECT_FALSE(none.SaveFlags(nullptr));
  EXPECT_FALSE(none.Loaded);

  // A missing file where the mail root cannot be made.
  TTestStore store(Folder);
  const int32_t counter = store.FCounter;
  Write(Dir / "file", "x");
  // The mail path now lies below a plain file, so its directory cannot be made. Without a
  // reachable mail root the missing index counts as an I/O error and not as a new, empty folder.
  MailServer().Set(TMailServer::MailPath, Dir / "file/sub/");
  PublishMailServerSettings();
  EXPECT_FALSE(store.LoadBox(false, nullptr));
  // A failed load puts the pass counter back, so the items are not taken for ones missed by a pass
  // that never finished.
  EXPECT_EQ(store.FCounter, counter);
  EXPECT_FALSE(store.Loaded);
  // Both attempts failed.
  EXPECT_EQ(LogLines(ltError, "IMAP I/O Problem: " + Folder + "imapindex.dat is not accessible.").size(), 2u);
}

TEST_F(MailboxIndexFilesTest, GroupwareUsersGetCopiesOfTheSharedFiles) {
  // Groupware items are named by their edit counter, "|" and their id.
  Write(Folder + "imapindex.dat", IndexLine("1|shared", 1, 1) + "\r\n");
  Write(Folder + "flags.dat", "0000000000000001\r\n00001000\r\n0\r\n1\r\n1");
  const std::string sharedIndex = Read(Folder + "imapindex.dat");
  const std::string sharedFlags = Read(Folder + "flags.dat");
  TTestStore store(Folder);
  store.GWMode = true;
  store.MyEmail = "bob@example.org";
  const std::string prefix = Folder + "bob@example.org_";
  EXPECT_EQ(store.GetBasePath(false), prefix);
  EXPECT_EQ(store.GetBasePath(true), Folder);
  // The user has no files yet, so the load copies the shared index and counters under the user's
  // prefix. That is why the validity is the shared one, 1000 read plus one.
  ASSERT_TRUE(store.LoadBox(false, nullptr));
  ASSERT_EQ(store.GetItemCount(), 1);
  EXPECT_EQ(Read(prefix + "imapindex.dat"), sharedIndex);
  EXPECT_EQ(store.MailboxUIDValidity, 0x1001u);
  store.MailboxFlags = 7;
  ASSERT_TRUE(store.SaveBox(nullptr));
  // From here on saves go to the user's copies only. The flag word 7 must not reach the shared
  // counters, which serve the other users as well.
  EXPECT_EQ(Read(Folder + "flags.dat"), sharedFlags);
  EXPECT_EQ(Read(Folder + "imapindex.dat"), sharedIndex);
  EXPECT_TRUE(Exists(prefix + "imapexpunged.dat"));
  EXPECT_TRUE(Exists(prefix + "imapindex.dat.timestamp"));
  EXPECT_FALSE(Exists(Folder + "imapexpunged.dat"));
  EXPECT_EQ(ParseMailboxCounters(Read(prefix + "flags.dat")).MailboxFlags, 7u);
  // The shared files are copied only while the user has none.
  Write(Folder + "flags.dat", "0000000900000001\r\n00001000");
  TTestStore later(Folder);
  later.GWMode = true;
  later.MyEmail = "bob@example.org";
  ASSERT_TRUE(later.LoadFlags(nullptr, true));
  // The shared flag word is now 9, but the user's own file exists and wins with its 7.
  EXPECT_EQ(later.MailboxFlags, 7u);
}

TEST_F(MailboxIndexFilesTest, FixingAndAssigningNumbersFollowTheListOrder) {
  TTestStore store(Folder);
  for (const auto& line : {IndexLine("x", 9, 0), IndexLine("y", 3, 8), IndexLine("z", 4, 0)})
    ASSERT_TRUE(store.AddIndexLine(false, line));
  store.MailboxModSeq = 10;
  EXPECT_TRUE(store.AssignMissingModSeqs());
  // Only the zeros are filled, counting on from the folder's 10 in list order: "x" gets 11 and "z"
  // gets 12, while "y" keeps its 8.
  EXPECT_EQ(store.ModSeqs(), (std::vector<uint64_t>{11, 8, 12}));
  EXPECT_TRUE(store.LocalChanges);
  store.MailboxUID = 20;
  // Renumbering also follows the list and not the old UIDs 9, 3 and 4, so the items get 21, 22 and
  // 23. All mod-sequences restart at 2, including those just assigned, and the call saves the
  // counters itself.
  EXPECT_TRUE(store.FixUIDViolation(nullptr));
  EXPECT_EQ(store.UIDs(), (std::vector<uint32_t>{21, 22, 23}));
  EXPECT_EQ(store.ModSeqs(), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(ParseMailboxCounters(Read(Folder + "flags.dat")).MailboxUID, 23u);
}

}  // namespace
}  // namespace gs
