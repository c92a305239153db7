/*
 * Covers the file, path, date, version and timing helpers against the real file system and clock.
 * The load and save tests work in temporary folders and check content, short reads and leftovers;
 * a safe save writes a ".tmpmvx" file first and then moves it over the target. The block tests use
 * a Pascal-style file record, with I/O errors kept in a pending result until they are taken or
 * cleared. Dates are floating-point day numbers in local time, and the Unix time tests expect a
 * zone one hour ahead of UTC in winter and two in summer.
 */
#include "Components/Lib/UtilsUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "testsupport/TestSupport.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/ZoneFixture.h"

namespace gs {
namespace {

using test::Exists;
using test::Get;
using test::Put;

TEST(UtilsLoad, WholeFilesEmptyMissingBomAndDelete) {
  test::TempDir tmp;
  bool shortRead = false;
  Put(tmp / "empty", "");
  // An empty file counts as a complete read. A missing one also gives an empty string, and
  // shortRead is what tells the two apart.
  EXPECT_EQ(LoadFileToString(tmp / "empty", false, true, false, &shortRead), "");
  EXPECT_FALSE(shortRead);
  EXPECT_EQ(LoadFileToString(tmp / "missing", false, true, false, &shortRead), "");
  EXPECT_TRUE(shortRead);
  EXPECT_EQ(LoadFileToString("", false, true, false, &shortRead), "");

  std::string big(300000, 'x');
  big[0] = 'a';
  big.back() = 'z';
  Put(tmp / "big", big);
  EXPECT_EQ(LoadFileToString(tmp / "big", false, true, false, &shortRead), big);
  EXPECT_FALSE(shortRead);

  Put(tmp / "bom", "\xEF\xBB\xBFtext");
  EXPECT_EQ(LoadFileToString(tmp / "bom", false, true, false), "\xEF\xBB\xBFtext");
  // The plain load above keeps the byte order mark; this call strips it and also deletes the file
  // once it is read.
  EXPECT_EQ(LoadFileToUTF8String(tmp / "bom", true, true, true), "text");
  EXPECT_FALSE(Exists(tmp / "bom"));
}

TEST(UtilsLoad, ShortReadCutsTheResult) {
  // Files in /sys report a page as their size but hold less.
  const std::string name = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "needs " << name;
  bool shortRead = false;
  // The file claims 4096 bytes but holds a short line such as "0-3". The result must be cut to the
  // bytes really read, or it would end in filler instead of the line break.
  const std::string s = LoadFileToString(name, false, true, false, &shortRead);
  EXPECT_TRUE(shortRead);
  EXPECT_FALSE(s.empty());
  EXPECT_LT(s.size(), 4096u);
  EXPECT_EQ(s.back(), '\n');
}

TEST(UtilsSave, PlainAppendDeleteAndMissingFolders) {
  test::TempDir tmp;
  const std::string name = tmp / "a/b/file.txt";
  EXPECT_TRUE(SaveStringToFile("one", name, false, false, true, false));
  EXPECT_EQ(Get(name), "one");
  EXPECT_TRUE(SaveStringToFile("two", name, false, true, true, true));  // append ignores Safe
  EXPECT_EQ(Get(name), "onetwo");
  EXPECT_FALSE(Exists(name + ".tmpmvx"));
  // Saving an empty text empties the file while the third argument is false and deletes it when
  // that argument is true. Deleting a file that is already gone counts as a failure.
  EXPECT_TRUE(SaveStringToFile("", name, false, false, true, false));
  EXPECT_TRUE(Exists(name));
  EXPECT_EQ(Get(name), "");
  EXPECT_TRUE(SaveStringToFile("", name, true, false, true, false));
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(SaveStringToFile("", name, true, false, true, false));
  EXPECT_FALSE(SaveStringToFile("x", "", false, false, true, false));
}

TEST(UtilsSave, AppendsFromThreadsOfTwoProcessesLoseNoLine) {
  test::TempDir tmp;
  const std::string name = tmp / "journal/renamed.dat";
  constexpr int kThreads = 4, kLines = 225;
  // Lines of different lengths, each naming its writer.
  const auto writeLines = [&](char process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The padding runs from 0 to 36 characters, so writers that picked the same file
          // position would overwrite each other at uneven places, leaving missing or malformed
          // lines.
          const std::string line = std::string(1, process) + std::to_string(t) + "-" + std::to_string(i) + "@" +
                                   std::string(static_cast<size_t>(i % 37), 'x') + "\r\n";
          SaveStringToFile(line, name, false, true, false, false);
        }
      });
    for (auto& th : threads) th.join();
  };
  // The pipe is the starting signal: the child blocks in read until the parent writes its byte, so
  // both processes append at the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // The fork comes before writeLines starts threads, because a child receives only the calling
  // thread, and a lock held by another thread at that moment would stay locked in it.
  const pid_t child = fork();
  if (child == 0) {
    char c = 0;
    const bool started = read(go[0], &c, 1) == 1;
    if (started) writeLines('b');
    _exit(started ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  writeLines('a');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> lines;
  std::istringstream in(test::Get(name));
  size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(line.ends_with("\r")) << line;
    lines.insert(line);
  }
  // The count shows lost or extra lines and the set shows repeated ones: 2 processes with 4
  // threads of 225 lines make 1800.
  EXPECT_EQ(count, 2u * kThreads * kLines);
  EXPECT_EQ(lines.size(), 2u * kThreads * kLines);
}

TEST(UtilsSave, SafeSaveReplacesWholeOrNotAtAll) {
  test::TempDir tmp;
  const std::string name = tmp / "conf.txt";
  Put(name, "old");
  EXPECT_TRUE(SaveStringToFile("new content", name, false, false, true, true));
  EXPECT_EQ(Get(name), "new content");
  EXPECT_FALSE(Exists(name + ".tmpmvx"));

  // The move fails: the target is a folder.
  ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0755), 0);
  EXPECT_FALSE(SaveStringToFile("x", tmp / "folder", false, false, true, true));
  EXPECT_FALSE(Exists(tmp / "folder.tmpmvx"));
  // The temporary file cannot be written: a file stands where a folder should be.
  EXPECT_FALSE(SaveStringToFile("x", name + "/sub", false, false, true, true));
  EXPECT_EQ(Get(name), "new content");
  EXPECT_FALSE(Exists(name + "/sub.tmpmvx"));
}

// Both safe saves (whole strings and string lists) write through a symbolic
// link to its target, keeping the link and the target's mode and owner.
TEST(UtilsSave, SafeSaveWritesThroughLinksKeepingModeAndOwner) {
  const struct {
    const char* what;
    void (*save)(const std::string& text, const std::string& name);
  } savers[] = {
      {"SaveStringToFile", [](const std::string& text, const std::string& name) {
         // A failing ASSERT returns only from this lambda, so the checks that follow the save in
         // the test body still run.
         ASSERT_TRUE(SaveStringToFile(text, name, false, false, true, true));
       }},
      {"TAnsiStrings::SaveToFile", [](const std::string& text, const std::string& name) {
         TAnsiStringList list;
         list.SetTextStr(text);
         list.SaveToFile(name);
       }},
  };
  for (const auto& saver : savers) {
    SCOPED_TRACE(saver.what);
    test::TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
    const std::string target = tmp / "real/conf.txt";
    Put(target, "old\r\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    // Only a privileged process may give a file to another owner, so ownership is set and checked
    // just for root.
    if (root) {
      ASSERT_EQ(chown(target.c_str(), 1234, 2345), 0);
    }
    // A chain of two links, the second relative to its own folder.
    ASSERT_EQ(symlink("real/conf.txt", (tmp / "hop").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "hop").c_str(), (tmp / "link").c_str()), 0);

    saver.save("new\r\n", tmp / "link");
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and report on the target, so a link
    // replaced by a regular file would go unnoticed.
    ASSERT_EQ(lstat((tmp / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((tmp / "hop").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 2345u);
    }
    EXPECT_EQ(Get(target), "new\r\n");
    EXPECT_FALSE(Exists(target + ".tmpmvx"));
    EXPECT_FALSE(Exists(tmp / "link.tmpmvx"));

    // A dangling link: its target is made, the link stays.
    ASSERT_EQ(symlink("made.txt", (tmp / "dangling").c_str()), 0);
    saver.save("made\r\n", tmp / "dangling");
    EXPECT_EQ(Get(tmp / "made.txt"), "made\r\n");
    ASSERT_EQ(lstat((tmp / "dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

TEST(UtilsBlocks, CheckFormsRaiseShortTransfers) {
  test::TempDir tmp;
  Put(tmp / "f", "0123456789");
  TFileRec f;
  AssignFileUtf8(f, tmp / "f", true);
  ResetFileUtf8(f, 0, 1, true);
  ASSERT_EQ(IOResult(), 0);
  char buf[16];
  int32_t done = 0;
  BlockReadFull(f, buf, 4, done);
  EXPECT_EQ(done, 4);
  try {
    // Only 6 of the 10 bytes are left after the first read, so a request for 16 comes up short.
    // The Check form raises this as code 100, and nothing stays pending afterwards.
    BlockReadCheck(f, buf, 16);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 100);
    EXPECT_STREQ(e.what(), "Read beyond end of file");
  }
  EXPECT_EQ(PeekIOResult(), 0);
  CloseFileVar(f);

  // A device that is always full.
  ASSERT_TRUE(OpenFileForWrite(f, "/dev/full", false, true));
  int64_t wrote = -1;
  // The Full form reports the shortage only through the count, 0 of 8, while the Check form turns
  // the same condition into code 101.
  BlockWriteFull64(f, buf, 8, wrote);
  EXPECT_EQ(wrote, 0);
  try {
    BlockWriteCheck64(f, buf, 8);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 101);
    EXPECT_STREQ(e.what(), "Disk full");
  }
  CloseFileVar(f);
  EXPECT_FALSE(WriteStringToFileRaw("x", "/dev/full", false, true));

  // An I/O error raises in the Full forms too: writing a file opened for reading.
  AssignFileUtf8(f, tmp / "f", true);
  ResetFileUtf8(f, 0, 1, true);
  EXPECT_THROW(BlockWriteFull64(f, buf, 2, wrote), EInOutError);
  CloseFileVar(f);
  InOutRes() = 5;
  EXPECT_EQ(PeekIOResult(), 5);
  EXPECT_TRUE(ClearIOResult());
  EXPECT_EQ(PeekIOResult(), 0);
}

TEST(UtilsPaths, TextHelpers) {
  // The second argument decides whether a trailing delimiter is added or removed. An empty path
  // stays empty, as a delimiter added to it would name the root.
  EXPECT_EQ(NormalizeDirPath("C:/a//b", true, true, false, true), "C:\\a\\b\\");
  EXPECT_EQ(NormalizeDirPath("C:/a//b", false, false, true, true), "C:\\a\\b");
  EXPECT_EQ(NormalizeDirPath("/var/x", true, false, false, true), "/var/x/");
  EXPECT_EQ(NormalizeDirPath("/var/x/", false, false, false, false), "/var/x");
  EXPECT_EQ(NormalizeDirPath("", true, true, true, true), "");
  EXPECT_EQ(CollapseBackslashes("\\\\server\\\\share\\\\\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(CollapseBackslashes("a\\\\b"), "a\\b");
  EXPECT_EQ(ConvertPathDelimiters("a/b\\c", true), "a\\b\\c");
  EXPECT_EQ(ConvertPathDelimiters("a/b\\c", false), "a/b/c");

  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_TRUE(IsAbsolutePath("\\x"));
  EXPECT_TRUE(IsAbsolutePath("c:x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_FALSE(IsAbsolutePath(""));

  // extra puts "#" among the characters to remove. A replacement of 0 drops such characters
  // instead of substituting them, and the last argument decides whether "/" is kept.
  std::bitset<256> extra;
  extra.set('#');
  EXPECT_EQ(RemoveCharsInSet("a/b*c#d|e", '_', extra, false), "a_b_c_d_e");
  EXPECT_EQ(RemoveCharsInSet("a/b*c#d", 0, extra, true), "a/bcd");

  EXPECT_EQ(URLHostPart("https://user:pw@host.example:8080/path/x"), "host.example:8080");
  EXPECT_EQ(URLHostPart("http://host"), "host");
  EXPECT_EQ(URLHostPart("no-scheme/path"), "");
}

TEST(UtilsPaths, SystemFolders) {
  // The value is copied at once, since the pointer returned by getenv may no longer be valid after
  // setenv changes the variable.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  test::TempDir tmp;
  setenv("TMPDIR", (tmp.Path() + "//").c_str(), 1);
  EXPECT_EQ(GetTempDir(true, true), tmp.Path() + "/");
  setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  // With the first argument true a folder that does not exist gives an empty string; with false
  // some path is returned all the same.
  EXPECT_EQ(GetTempDir(true, true), "");
  EXPECT_FALSE(GetTempDir(false, true).empty());
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");

  EXPECT_EQ(GetSystemDir(true, true), "");
  EXPECT_EQ(GetSystemDir(false, true).back(), '/');
  EXPECT_GT(DiskTotalBytes("/", true), 0u);
  EXPECT_GT(DiskTotalBytes("", true), 0u);
  EXPECT_EQ(DiskTotalBytes("/no/such/volume", true), 0u);
}

using UtilsTime = test::ZoneTest;

TEST_F(UtilsTime, UnixTimeAroundDaylightSaving) {
  // Local midnight on 1 January 1970, one hour ahead of UTC, lies 3600 seconds before the epoch.
  // Zero is handled apart: date 0 and Unix time 0 map to each other as "no date" instead of to
  // 1899 and 1970.
  EXPECT_EQ(DateTimeToUnixTime(At(1970, 1, 1)), -3600);
  EXPECT_EQ(DateTimeToUnixTime(0), 0);
  EXPECT_EQ(UnixTimeToDateTime(0), 0);
  struct Case {
    TDateTime local;
    int64_t unix;
  } cases[] = {
      {At(2026, 3, 29, 1, 59, 59), 1774745999},  // last second of winter time
      {At(2026, 3, 29, 3, 0, 0), 1774746000},    // first of summer time
      {At(2026, 7, 1, 12, 0, 0), 1782900000},
      {At(2026, 10, 25, 3, 0, 0), 1792893600},   // back to winter time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeToUnixTime(c.local), c.unix);
    // The tolerance is in days: 1e-8 of a day is 0.864 ms, enough for rounding in a double yet far
    // below one second.
    EXPECT_NEAR(UnixTimeToDateTime(static_cast<uint32_t>(c.unix)), c.local, 1e-8);
  }
  // Rounded to the nearest second.
  EXPECT_EQ(DateTimeToUnixTime(At(2026, 7, 1, 12) + 0.4 / 86400), 1782900000);
  EXPECT_EQ(DateTimeToUnixTime(At(2026, 7, 1, 12) + 0.6 / 86400), 1782900001);
  // A value outside the date range throws in the plain form and gives 0 in the Def form.
  EXPECT_THROW(DateTimeToUnixTime(1e300), Exception);
  EXPECT_EQ(DateTimeToUnixTimeDef(1e300), 0);
}

TEST_F(UtilsTime, DosDates) {
  int32_t summer = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(At(2026, 7, 1, 12, 0, 4), summer));
  EXPECT_EQ(FileDateToUnixTime(summer), 1782900004);
  EXPECT_EQ(UnixTimeToFileDate(1782900004), summer);
  EXPECT_NEAR(FileDateToDateTimeDef(summer), At(2026, 7, 1, 12, 0, 4), 1e-8);
  EXPECT_EQ(FileDateToUnixTimeDef(0), 0);
  // Packed by hand: years since 1980 from bit 25, the month from bit 21 and the day from bit 16,
  // which gives 2026, month 13, day 1. The Def forms answer 0 and the plain one throws.
  const int32_t badMonth = (46 << 25) | (13 << 21) | (1 << 16);
  EXPECT_EQ(FileDateToUnixTimeDef(badMonth), 0);
  EXPECT_EQ(FileDateToDateTimeDef(badMonth), 0);
  EXPECT_THROW(FileDateToUnixTime(badMonth), Exception);
  EXPECT_EQ(UnixTimeToFileDate(1), 0);  // 1970 has no DOS date
}

TEST(UtilsDates, JulianDaysSlashTextAndParsing) {
  TDateTime d = 0;
  struct Case {
    int y, m, d;
    int32_t jdn;
  } julian[] = {{2000, 1, 1, 2451545}, {1970, 1, 1, 2440588}, {1582, 10, 15, 2299161}, {2026, 12, 31, 2461406}};
  for (const Case& c : julian) {
    ASSERT_TRUE(TryEncodeDate(c.y, c.m, c.d, d));
    // The time added is 18:00, and the number must still be that of the calendar day, so the
    // fraction may not round it up.
    EXPECT_EQ(DateToJulianDay(ComposeDateTime(d, 0.75)), c.jdn);
    EXPECT_EQ(JulianDayToDate(c.jdn), d);
  }
  EXPECT_EQ(DateToJulianDay(0), 0);
  EXPECT_EQ(JulianDayToDate(0), 0);
  EXPECT_EQ(JulianDayToDate(-5000000), 0);

  ASSERT_TRUE(TryEncodeDate(2015, 3, 7, d));
  // Slashes, dashes or eight bare digits are accepted, leading blanks are skipped, and text after
  // a complete date is ignored.
  for (const char* text : {"2015/3/7", "2015/03/07 10:00", "2015-03-07", "2015-03-07 12:34:56", "20150307",
                           "20150307 x", "  2015/3/7"})
    EXPECT_EQ(ParseDateText(text), d) << text;
  for (const char* text : {"", "0000-01-01", "2015/13/1", "2015/3", "2015-02-30", "abc", "2015/x/7"})
    EXPECT_EQ(ParseDateText(text), 0) << text;

  EXPECT_EQ(DateToSlashText(d, true), "2015/03/07");
  EXPECT_EQ(DateToSlashTextW(d, false), u"2015/03/07");
  EXPECT_EQ(DateToSlashText(0, true), "");
  EXPECT_EQ(DateToSlashText(0, false), "1899/12/30");
  EXPECT_EQ(DateToSlashText(1e300, false), "");
}

TEST(UtilsVersions, NumbersAndSuffixes) {
  // The parts sit in fixed decimal places: 1.2.3-4.5 becomes 1 02 03 04 000005, and the last group
  // is filled only when the flag is true. In "10.x" the part that is not a number counts as 0.
  EXPECT_EQ(VersionNumber("1.2.3-4.5", true), 1020304000005);
  EXPECT_EQ(VersionNumber("1.2.3-4.5", false), 1020304000000);
  EXPECT_EQ(VersionNumber("10.x", false), 10000000000000);
  // With useSuffix an rc ranks below the plain release and above a suffix in parentheses, and rc
  // numbers compare as numbers, so rc2 is below rc10. A bare "beta" does not rank below the
  // release. Without useSuffix "10.0.3 rc2" equals "10.0.3".
  struct Case {
    const char *a, *b;
    bool useSuffix, expected;
  } cases[] = {
      {"10.0.3", "10.0.3 rc2", true, true},     {"10.0.3 rc2", "10.0.3", true, false},
      {"10.0.3 rc3", "10.0.3 rc2", true, true}, {"10.0.3 rc2", "10.0.3 rc10", true, false},
      {"10.0.3 rc1", "10.0.3 (beta)", true, true}, {"10.0.3 (beta)", "10.0.3 rc1", true, false},
      {"10.0.3 (b)", "10.0.3 (a)", true, true}, {"10.0.3 beta", "10.0.3", true, true},
      {"10.0.3 rc2", "10.0.3", false, true},    {"10.0.2", "10.0.3", true, false},
      {"11", "10.9.9", false, true},
      // Short texts, with and without the suffix rule, and beside longer ones.
      {"4.0", "4.0", false, true},              {"3.0", "4.0", false, false},
      {"2.1", "3.0", true, false},              {"4.0", "2.1", true, true},
      {"4.0", "4.0", true, true},               {"3.9", "4.0", false, false},
      {"4.1", "4.0", false, true},              {"4.0", "4.0.1", false, false},
      {"4.1", "4.0.9", false, true},            {"4.0 rc1", "4.0", true, false},
      {"9.0", "10.0", false, false},            {"4.x", "4.0", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionAtLeast(c.a, c.b, c.useSuffix, false), c.expected) << c.a << " / " << c.b;
  EXPECT_TRUE(IsRCVersion("10.0.3 RC2"));
  EXPECT_FALSE(IsRCVersion("10.0.3"));
}

TEST(UtilsTicks, TickCountAndThrottle) {
  const uint32_t a = TickCount();
  const uint32_t b = TickCount();
  // Unsigned subtraction stays right even when the 32-bit count wraps between the two calls.
  EXPECT_LE(static_cast<uint32_t>(b - a), 1000u);

  TBandWidthInfo none;
  const uint32_t start = TickCount();
  for (int i = 0; i < 5; ++i) BandWidthWait(1 << 20, none);
  EXPECT_LT(TickCount() - start, 50u);

  TBandWidthInfo info;
  info.Max = 1000;                // bytes per second
  BandWidthWait(100, info);       // first transfer: no wait, next one 100 ms later
  // 100 bytes at 1000 per second take 100 ms, and that time is waited at the start of the next
  // call, even one of 0 bytes. The check below allows 10 ms for the coarseness of the tick count.
  EXPECT_EQ(info.Delay, 100u);
  const uint32_t before = TickCount();
  BandWidthWait(0, info);
  EXPECT_GE(TickCount() - before, 90u);

  // A Next far away (as after the 32-bit wrap) never asks for more than the last delay.
  info.Next = TickCount() + 0x7FFFFFF0u;
  info.Delay = 20;
  const uint32_t wrapStart = TickCount();
  BandWidthWait(0, info);
  EXPECT_LT(TickCount() - wrapStart, 500u);
}

}  // namespace
}  // namespace gs
