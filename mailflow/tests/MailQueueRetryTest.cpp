// Retry names, retry slot folders, the listing cache and the claims of due
// spool files, also by two processes sharing one folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "mime/MimeUnitTimeZone.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

// Follows a spool file through its retries: the suffix that stores base time, retry count and
// priority in its name, the slot folder of its due minute, and the claim that renames it from
// ".tmp" to ".tm$". Tests put files into a spool folder, call ClaimDueFiles and compare the names
// that come back. Claims work from a cached listing, so it matters whether a file is made before
// or after the first claim. Due times follow the fixture's movable clock, while the files' write
// times follow the real one. The last test lets two child processes compete for one folder.
constexpr TDateTime kMinute = 1.0 / 1440.0;
// The parent test hands the folder and the output file to its child processes through these
// environment variables.
constexpr const char* kChildFolderVar = "GS_MAILFLOW_CLAIM_FOLDER";
constexpr const char* kChildOutputVar = "GS_MAILFLOW_CLAIM_OUTPUT";

// Adds helpers that make spool files of a chosen age and cut paths down to names. The base fixture
// supplies the temporary folder, the settings and the clock, and restores the shared settings
// afterwards.
class MailQueueRetryTest : public test::TMailFlowTest {
protected:
  std::string Spool() {
    // The folder is made on demand, so a test may call this at any point, and the closing "/" lets
    // names be appended directly.
    const std::string folder = Dir / "spool/";
    ForceDirectory(folder, true);
    return folder;
  }
  // A waiting spool file, last written Age seconds before the real now.
  std::string File(const std::string& name, int64_t age = 0) {
    const std::string path = Spool() + name;
    test::WriteAll(path, "x");
    // The write time decides the order in which files are claimed, so tests give different ages
    // instead of relying on how fast the files are created.
    test::SetFileTime(path, DateTimeToUnixTime(NowLocal()) - age);
    return path;
  }
  // Without a "/" the search gives npos, and npos + 1 is 0, so a bare name comes back whole.
  static std::string Name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
  // Keeps the order of the paths, which lets a test check the order of the claims as well.
  std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const std::string& p : paths) names.push_back(Name(p));
    return names;
  }
  static int32_t FileDate(TDateTime t) { return DateTimeToFileDate(t); }
};

TEST_F(MailQueueRetryTest, SuffixIsSetReplacedAndRead) {
  const TDateTime base = test::LocalTime(2016, 1, 28, 12, 0, 0);
  const std::string date = std::to_string(static_cast<uint32_t>(FileDate(base)));
  std::string path = Spool() + "201601281200000001.tmp";
  // The last argument true leaves the path in its folder and changes the name alone; with false
  // the path moves to a retry slot folder. The suffix is "-", the file date, the count and the
  // priority, here 3 for SpHigher.
  SetRetryFileName(path, base, 2, SpHigher, true);
  EXPECT_EQ(path, Spool() + "201601281200000001-" + date + "_2_3.tmp");
  TDateTime read = 0;
  uint32_t count = 0;
  // Starts at a value other than the one expected, so a parse that leaves it untouched is noticed.
  TSpoolPriority priority = spLowest;
  ParseRetryFileName(path, read, count, &priority);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(priority, SpHigher);
  EXPECT_NEAR(read, base, 1e-9);

  // The old suffix is replaced, up to the first ".".
  SetRetryFileName(path, 0, 0, spLow, true);
  EXPECT_EQ(path, Spool() + "201601281200000001-0_0_1.tmp");
  ParseRetryFileName(path, read, count, &priority);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(priority, spLow);
  EXPECT_EQ(read, Now()) << "no base time is read for retry count 0";

  // Has no folder and two dots. The suffix goes before the first dot, so ".tmp.x" stays in one
  // piece.
  std::string bare = "ip_given_2016012812000000003.tmp.x";
  SetRetryFileName(bare, base, 1, spStandard, true);
  EXPECT_EQ(bare, "ip_given_2016012812000000003-" + date + "_1_2.tmp.x");
}

TEST_F(MailQueueRetryTest, UnreadableSuffixes) {
  struct TCase {
    const char* Name;
    uint32_t Count;
    TSpoolPriority Priority;
    bool BaseIsNow;
  };
  // A date well away from the fixture's clock, so that a base read from the name cannot be
  // mistaken for the fallback to now.
  const std::string date = std::to_string(static_cast<uint32_t>(FileDate(test::LocalTime(2015, 6, 1, 10, 0, 0))));
  const std::string dated = "a-" + date + "_4_1.tmp";
  // Each part falls back by itself: an unreadable date gives now, a missing count 0 and an
  // unreadable priority spStandard. A number above the top priority is cut to it, so 9 gives
  // spHighest. In "a-1_2_x.tmp" the count 2 is still read although the priority is not.
  const TCase cases[] = {
      {"plain.tmp", 0, spStandard, true},
      {"a-xyz.tmp", 0, spStandard, true},
      {"a-1_2_9.tmp", 2, spHighest, true},   // the date 1 does not convert
      {"a-1_2_+7.tmp", 2, spHighest, true},  // a sign is allowed
      {"a-1_2_x.tmp", 2, spStandard, true},  // not a number
      {"a-1_2.tmp", 2, spStandard, true},
      {"a-0_7_0.tmp", 7, spLowest, true},
      {"a-_5_4", 5, spHighest, true},        // no extension
      {"x.y/a-1_2_3", 2, SpHigher, true},    // a "." in a folder only
      {dated.c_str(), 4, spLow, false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TDateTime base = 0;
    uint32_t count = 99;
    TSpoolPriority priority = spLowest;
    ParseRetryFileName(Spool() + k.Name, base, count, &priority);
    EXPECT_EQ(count, k.Count);
    EXPECT_EQ(priority, k.Priority);
    // The fallback is the clock's own value and can be compared exactly. A base from the name has
    // been through a file date and back, hence the tolerance.
    if (k.BaseIsNow) EXPECT_EQ(base, Now());
    else EXPECT_NEAR(base, test::LocalTime(2015, 6, 1, 10, 0, 0), 1e-9);
  }
}

TEST_F(MailQueueRetryTest, RetriesGoToTheSlotOfTheirDueMinute) {
  // Two intervals are enough to tell the first retry from any later one, which uses the last
  // interval.
  Flow.RetryIntervals = {10 * kMinute, 60 * kMinute};
  Publish();
  // Retry 1 of a message based now: due in 10 minutes.
  std::string path = Spool() + "base.tmp";
  // Works on the path alone: no "base.tmp" is ever written, yet the slot folder must exist
  // afterwards.
  SetRetryFileName(path, Now(), 1, spStandard, false);
  EXPECT_EQ(path.substr(0, path.find_last_of('/') + 1), RetrySlotFolder(Now() + 10 * kMinute, false));
  EXPECT_TRUE(DirectoryExistsUtf8(RetrySlotFolder(Now() + 10 * kMinute, false), true)) << "the slot is made";
  // Past the schedule the last interval applies.
  path = Spool() + "base.tmp";
  // Retry 7 is past the end of a schedule of two, so 60 minutes apply.
  SetRetryFileName(path, Now(), 7, spStandard, false);
  EXPECT_EQ(path.substr(0, path.find_last_of('/') + 1), RetrySlotFolder(Now() + 60 * kMinute, false));
  // Due before now: the slot of now.
  path = Spool() + "base.tmp";
  // The base is one day back, so with the 10 minutes added the retry was due yesterday. Its slot
  // would lie in the past, and the current minute is used instead.
  SetRetryFileName(path, Now() - 1, 1, spStandard, false);
  EXPECT_EQ(path.substr(0, path.find_last_of('/') + 1), RetrySlotFolder(Now(), false));
}

TEST_F(MailQueueRetryTest, SlotNames) {
  struct TCase {
    const char* Name;
    bool Slot;
  };
  // The fields have fixed widths and must form a real date and time. 2016-02-29 passes because
  // 2016 is a leap year, while 2016-02-30, hour 24 and minute 60 fail.
  const TCase cases[] = {
      {"2016-01-28_13-05", true},   {"2016-01-28 13-05", false},  {"2016-1-28_13-05", false},
      {"2016-00-28_13-05", false},  {"0000-01-28_13-05", false},  {"2016-01-00_13-05", false},
      {"2016-02-30_13-05", false},  {"2016-01-28_24-00", false},  {"2016-01-28_13-60", false},
      {"+016-01-28_13-05", false},  {"2016-01-28_13-05x", false}, {"2016-01-2x_13-05", false},
      {"2016_01-28_13-05", false},  {"", false},                  {"2016-02-29_00-00", true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TDateTime time = -1;
    EXPECT_EQ(ParseRetrySlotName(k.Name, time), k.Slot);
    // Turning the time back into a name must give the same text; true asks for the bare name,
    // false for the full folder path.
    if (k.Slot) EXPECT_EQ(RetrySlotFolder(time, true), k.Name);
  }
  // The name is the UTC minute of the local time.
  TDateTime parsed = 0;
  ASSERT_TRUE(ParseRetrySlotName("2016-01-28_13-05", parsed));
  // The conversion changes its argument in place, so it works on a copy and leaves the parsed
  // local time for the check after it.
  TDateTime utc = parsed;
  LocalDateTimeToUTC(utc);
  EXPECT_NEAR(utc, test::LocalTime(2016, 1, 28, 13, 5, 0), 1e-9);
  // Seconds are cut, not rounded: 59 seconds into the minute is still the 13:05 slot.
  EXPECT_EQ(RetrySlotFolder(parsed + 59.0 / 86400, false), MailFlowSettings().RetryPath + "2016-01-28_13-05/");

  ForceDirectory(MailFlowSettings().RetryPath + "2016-01-28_13-05", true);
  ForceDirectory(MailFlowSettings().RetryPath + "2016-01-28_13-06", true);
  // Neither this folder, with its one-digit month, nor the plain file below may be listed as a
  // slot.
  ForceDirectory(MailFlowSettings().RetryPath + "2016-1-28_13-07", true);
  test::WriteAll(MailFlowSettings().RetryPath + "2016-01-28_13-08", "a file");
  std::vector<std::string> slots = ListRetrySlots();
  // Sorted here because the order of the listed slots is not part of what is tested.
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::string>{"2016-01-28_13-05", "2016-01-28_13-06"}));
}

TEST_F(MailQueueRetryTest, ClaimsOldestFirstOneAtATime) {
  // Ages run against both the order of creation and the alphabet, so the order a, b, c can come
  // from the write times alone.
  File("c.tmp", 10);
  File("a.tmp", 30);
  File("b.tmp", 20);
  File("ignored.eml", 40);
  // The second argument is the most files to claim, and 0 sets no limit. The paths returned
  // already carry the new ".tm$" ending.
  std::vector<std::string> claimed = ClaimDueFiles(Spool(), 1, false, false);
  EXPECT_EQ(Names(claimed), std::vector<std::string>{"a.tm$"});
  EXPECT_TRUE(FileExistsUtf8(Spool() + "a.tm$", true));
  EXPECT_FALSE(FileExistsUtf8(Spool() + "a.tmp", true));
  claimed = ClaimDueFiles(Spool(), 0, false, false);
  EXPECT_EQ(Names(claimed), (std::vector<std::string>{"b.tm$", "c.tm$"}));
  // Claimed files no longer end in ".tmp" and the ".eml" file never did, so nothing is left to
  // take.
  EXPECT_TRUE(ClaimDueFiles(Spool(), 0, false, false).empty());
}

TEST_F(MailQueueRetryTest, DueFiles) {
  Flow.RetryIntervals = {10 * kMinute, 60 * kMinute};
  Publish();
  // The name is built first and the file written under it, since the retry state lives in the name
  // and not in the content.
  auto named = [&](const char* stem, TDateTime base, uint32_t count) {
    std::string path = Spool() + stem + ".tmp";
    SetRetryFileName(path, base, count, spStandard, true);
    test::WriteAll(path, "x");
    return Name(path);
  };
  const std::string postponed = named("postponed", 0, 0);
  EXPECT_EQ(postponed, "postponed-0_0_2.tmp");
  // Based on now and still due: this count overrides the schedule.
  const std::string forced = named("forced", Now(), kRetryDueAtOnce);
  // With a first interval of 10 minutes, a base 11 minutes back was due a minute ago, and the next
  // one, 9 minutes back, is due in a minute. Count 5 is past the schedule and waits 60 minutes, so
  // 59 minutes back leaves one to go as well.
  const std::string first = named("first", Now() - 11 * kMinute, 1);
  const std::string waiting = named("waiting", Now() - 9 * kMinute, 1);
  const std::string late = named("late", Now() - 59 * kMinute, 5);  // waits the last interval
  const std::vector<std::string> claimed = Names(ClaimDueFiles(Spool(), 0, false, false));
  // Compared as a set, because the files are written in quick succession and their order by age is
  // not certain.
  const std::set<std::string> got(claimed.begin(), claimed.end());
  auto claimedName = [](const std::string& n) { return n.substr(0, n.size() - 4) + ".tm$"; };
  EXPECT_EQ(got, (std::set<std::string>{claimedName(postponed), claimedName(forced), claimedName(first)}));
  EXPECT_TRUE(FileExistsUtf8(Spool() + waiting, true));
  EXPECT_TRUE(FileExistsUtf8(Spool() + late, true));
  // Two minutes on both are due; the listing still held them.
  Advance(120);
  // Both were one minute short, so after two minutes each is a minute overdue. They are found
  // without a new file being added or a forced read.
  const std::vector<std::string> later = Names(ClaimDueFiles(Spool(), 0, false, false));
  EXPECT_EQ(std::set<std::string>(later.begin(), later.end()),
            (std::set<std::string>{claimedName(waiting), claimedName(late)}));
}

TEST_F(MailQueueRetryTest, GivenAddressFilesAreLeftToTheirSender) {
  File("ip_given_a.tmp", 20);
  File("b.tmp", 10);
  // With the third argument true, "ip_given_" files are passed over even when they are the older
  // ones, and they stay in the folder under their own name.
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, true, false)), std::vector<std::string>{"b.tm$"});
  // The last argument is NoWait, so a listing used up by the claim before does not have to wait
  // out its minute.
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, false, true)), std::vector<std::string>{"ip_given_a.tm$"});
}

TEST_F(MailQueueRetryTest, LostFilesAndRenamesAreSkipped) {
  File("first.tmp", 40);
  File("gone.tmp", 30);
  File("taken.tmp", 20);
  File("mine.tmp", 10);
  // The first claim reads the listing; then one file goes and another one's
  // rename cannot succeed (as when another sender holds it).
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 1, false, false)), std::vector<std::string>{"first.tm$"});
  // Removed after the listing was read, so the next claim still tries this name and has to go on
  // after failing.
  DeleteFileUtf8(Spool() + "gone.tmp", true);
  // A file cannot be renamed onto a folder that has something in it, which makes this claim fail
  // reliably.
  ForceDirectory(Spool() + "taken.tm$/inside", true);
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, false, false)), std::vector<std::string>{"mine.tm$"});
  EXPECT_TRUE(FileExistsUtf8(Spool() + "taken.tmp", true)) << "left for whoever holds it";
  // The file still there stays listed; the lost one does not come back.
  DeleteDirRecUtf8(Spool() + "taken.tm$", "*", true, true, false, false, false, nullptr);
  // With the blocking folder gone, the same listing yields the file at once; no NoWait is needed.
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, false, false)), std::vector<std::string>{"taken.tm$"});
}

// The claim is the rename: a ".tm$" file of that name belongs to the sender
// that holds it, and another claim must fail rather than take its place.
TEST_F(MailQueueRetryTest, AClaimNeverReplacesAHeldFile) {
  File("same.tmp", 20);
  // A plain POSIX rename would silently replace this file, so the claim needs a way of renaming
  // that fails when the target exists.
  test::WriteAll(Spool() + "same.tm$", "held by another sender");
  File("free.tmp", 10);
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, false, false)), std::vector<std::string>{"free.tm$"});
  // The content is checked because a replaced file would still exist under the same name.
  EXPECT_EQ(test::Get(Spool() + "same.tm$"), "held by another sender");
  EXPECT_TRUE(FileExistsUtf8(Spool() + "same.tmp", true));
}

TEST_F(MailQueueRetryTest, ListingCacheKeepsEntriesAndRereadsAfterAMinute) {
  // A cache of the test's own, apart from whatever ClaimDueFiles keeps between calls.
  TForwardingFilesCache cache;
  File("a.tmp", 20);
  File("b.tmp", 10);
  std::vector<std::string>* list = &cache.GetFolderListing(Spool(), false, false);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NE((*list)[0].find("|b.tmp"), std::string::npos) << "newest first";
  // An entry is the write time in Unix seconds, "|" and the file name.
  EXPECT_EQ((*list)[1], std::to_string(DateTimeToUnixTime(NowLocal()) - 20) + "|a.tmp");

  File("c.tmp", 5);
  // Entries are kept while there are any, even when forced within a minute.
  EXPECT_EQ(cache.GetFolderListing(Spool(), false, false).size(), 2u);
  // The second argument forces a read and the third is NoWait. Forcing alone is held back while
  // the last read is less than a minute old, so c.tmp stays unseen.
  EXPECT_EQ(cache.GetFolderListing(Spool(), true, false).size(), 2u);
  // Forced with NoWait, or forced after a minute: read again.
  EXPECT_EQ(cache.GetFolderListing(Spool(), true, true).size(), 3u);
  File("d.tmp", 1);
  EXPECT_EQ(cache.GetFolderListing(Spool(), true, false).size(), 3u);
  Advance(61);
  // The minute is measured on the mail flow's clock: moving it 61 seconds is enough to bring in
  // d.tmp.
  EXPECT_EQ(cache.GetFolderListing(Spool(), true, false).size(), 4u);

  // A used-up listing waits a minute, unless NoWait.
  cache.GetFolderListing(Spool(), false, false).clear();
  File("e.tmp", 1);
  EXPECT_TRUE(cache.GetFolderListing(Spool(), false, false).empty());
  Advance(30);
  EXPECT_TRUE(cache.GetFolderListing(Spool(), false, false).empty());
  // Only 30 seconds have passed, yet NoWait reads again and finds a.tmp to e.tmp.
  EXPECT_EQ(cache.GetFolderListing(Spool(), false, true).size(), 5u);

  // A forgotten folder is read again at the next listing of any folder.
  cache.GetFolderListing(Spool(), false, false).clear();
  // Forgetting lifts the wait: the list was cleared within the minute, and still the last check
  // gets five entries without NoWait.
  cache.ForgetFolderListing(Spool());
  const std::string other = Dir / "other/";
  ForceDirectory(other, true);
  EXPECT_TRUE(cache.GetFolderListing(other, false, false).empty());
  EXPECT_EQ(cache.GetFolderListing(Spool(), false, false).size(), 5u);
}

TEST_F(MailQueueRetryTest, NothingDueRereadsOnlyWithNoWait) {
  Flow.RetryIntervals = {10 * kMinute};
  Publish();
  std::string waiting = Spool() + "w.tmp";
  // Based on now with a 10 minute interval, so it stays waiting throughout the test and keeps the
  // listing from becoming empty.
  SetRetryFileName(waiting, Now(), 1, spStandard, true);
  test::WriteAll(waiting, "x");
  EXPECT_TRUE(ClaimDueFiles(Spool(), 0, false, false).empty());
  File("new.tmp", 0);
  EXPECT_TRUE(ClaimDueFiles(Spool(), 0, false, false).empty()) << "the listing still holds the waiting file";
  // This call still returns nothing, though new.tmp is in the folder; what it read again serves
  // the next call.
  EXPECT_TRUE(ClaimDueFiles(Spool(), 0, false, true).empty()) << "nothing due: read again at once";
  EXPECT_EQ(Names(ClaimDueFiles(Spool(), 0, false, true)), std::vector<std::string>{"new.tm$"});
}

// Started twice by the test below: claims what it can from the folder in
// small batches and writes the names it claimed, one a line.
TEST(MailQueueClaimChild, DISABLED_Claim) {
  const char* folder = std::getenv(kChildFolderVar);
  const char* output = std::getenv(kChildOutputVar);
  // Stops the child before it builds a path from a null pointer when it is run without the
  // parent's variables.
  ASSERT_TRUE(folder && output);
  std::ofstream out(output, std::ios::binary);
  // Ends after three empty claims in total, not in a row. One is not enough, because an empty
  // result can simply mean that the listing was about to be read again.
  for (int idle = 0; idle < 3;) {
    // Batches of 7 out of 600 files make the two processes alternate, so both keep running into
    // names the other has taken.
    const std::vector<std::string> claimed = ClaimDueFiles(folder, 7, false, true);
    if (claimed.empty()) ++idle;
    for (const std::string& path : claimed) out << path.substr(path.find_last_of('/') + 1) << "\n";
  }
}

TEST_F(MailQueueRetryTest, TwoProcessesClaimEachFileOnce) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) test::WriteAll(Spool() + "f" + std::to_string(i) + ".tmp", "x");
  test::TChildProcess children[2];
  for (int i = 0; i < 2; ++i) {
    TSpawnOptions options;
    options.Environment = {std::string(kChildFolderVar) + "=" + Spool(),
                           std::string(kChildOutputVar) + "=" + Dir / ("claims" + std::to_string(i))};
    options.OutputFile = Dir / ("child" + std::to_string(i) + ".log");
    // Runs this same test program again, with the filter narrowed to the disabled claiming test.
    ASSERT_TRUE(children[i].Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=MailQueueClaimChild.DISABLED_Claim"},
                                  options))
        << children[i].LastError();
  }
  // Keeps duplicates, so a file claimed by both processes shows up twice; a plain set would hide
  // it.
  std::multiset<std::string> all;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(children[i].Wait(60000));
    // A failed check in the child gives a nonzero exit code, and its log is then shown here.
    EXPECT_EQ(children[i].ExitCode(), 0) << test::ReadAll(Dir / ("child" + std::to_string(i) + ".log"));
    std::istringstream lines(test::ReadAll(Dir / ("claims" + std::to_string(i))));
    for (std::string line; std::getline(lines, line);) all.insert(line);
  }
  // Together with the loop below this rules out lost files, double claims and names that were
  // never put in the folder.
  EXPECT_EQ(all.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(all.count("f" + std::to_string(i) + ".tm$"), 1u) << i;
}

}  // namespace
}  // namespace gs
