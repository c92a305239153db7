/*
 * Checks a write-through cache of small files by comparing what the cache returns, what its count
 * and size report, and what really lies on disk. Tests on the fixture get a fresh temporary folder
 * and a fresh cache, and several change the disk directly so that a skipped or repeated write
 * becomes visible. The remaining tests call static functions under scoped settings, or run a cache
 * with queued writes, which has to be terminated before its failures and the disk can be judged.
 */
#include "Components/Lib/SmallFilesCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Goes straight to the disk, past the cache. A file that cannot be opened yields "", the same as
// an empty one, so tests that care about existence ask fs::exists.
std::string ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SmallFilesCacheTest : public ::testing::Test {
protected:
  test::TempDir FDir;
  // At most 100 bytes in total and 60 for one file; SizeLimits probes both edges.
  TSmallFilesCache FCache{100, 60, true};
};

TEST_F(SmallFilesCacheTest, NamesAreKeptAsGivenAndHitsServeFromMemory) {
  const std::string mixed = FDir / "Users.CFG", lower = FDir / "users.cfg";
  ASSERT_TRUE(FCache.AddFile(mixed, "alpha"));
  EXPECT_EQ(ReadDisk(mixed), "alpha");
  EXPECT_FALSE(fs::exists(lower));

  fs::remove(mixed);  // a hit must not touch the disk
  std::string data;
  EXPECT_TRUE(FCache.GetFile(mixed, data));
  EXPECT_EQ(data, "alpha");
  // Another case is another file.
  bool err = false;
  EXPECT_FALSE(FCache.GetFile(lower, data, false, &err));
  EXPECT_TRUE(err);
  // The failed read cleared the "alpha" left over from the hit.
  EXPECT_EQ(data, "");
}

TEST_F(SmallFilesCacheTest, SizeLimits) {
  const std::string big = FDir / "big", a = FDir / "a", b = FDir / "b", c = FDir / "c";
  // One byte over the limit for a single file: written through, but not kept, and reading it back
  // does not bring it in either.
  ASSERT_TRUE(FCache.AddFile(big, std::string(61, 'x')));
  EXPECT_EQ(ReadDisk(big).size(), 61u);
  EXPECT_EQ(FCache.GetCount(), 0);
  std::string data;
  ASSERT_TRUE(FCache.GetFile(big, data));
  EXPECT_EQ(data.size(), 61u);
  EXPECT_EQ(FCache.GetCount(), 0);

  ASSERT_TRUE(FCache.AddFile(a, std::string(40, 'a')));
  ASSERT_TRUE(FCache.AddFile(b, std::string(40, 'b')));
  EXPECT_EQ(FCache.GetSize(), 80);
  ASSERT_TRUE(FCache.AddFile(c, std::string(30, 'c')));  // 110 > 100: written, not cached
  EXPECT_EQ(ReadDisk(c), std::string(30, 'c'));
  EXPECT_EQ(FCache.GetCount(), 2);
  ASSERT_TRUE(FCache.AddFile(a, std::string(50, 'A')));  // 80 + 50 - 40 = 90
  EXPECT_EQ(FCache.GetSize(), 90);
  EXPECT_EQ(ReadDisk(a), std::string(50, 'A'));
  ASSERT_TRUE(FCache.AddFile(b, std::string(51, 'B')));  // 90 + 51 - 40 > 100: dropped, written
  // Only the 50 bytes of a remain. The old 40-byte entry of b had to go, since it no longer
  // matched the disk.
  EXPECT_EQ(FCache.GetSize(), 50);
  EXPECT_EQ(ReadDisk(b), std::string(51, 'B'));
}

TEST_F(SmallFilesCacheTest, SameContentIsNotWrittenAgain) {
  const std::string f = FDir / "same";
  ASSERT_TRUE(FCache.AddFile(f, "hello"));
  // Deleting the file behind the cache's back exposes a write: had the second AddFile written, the
  // file would exist again.
  fs::remove(f);
  ASSERT_TRUE(FCache.AddFile(f, "hello"));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(FCache.GetSize(), 5);
  ASSERT_TRUE(FCache.AddFile(f, "hello!"));
  EXPECT_EQ(ReadDisk(f), "hello!");
}

TEST_F(SmallFilesCacheTest, MissingFileIsRememberedAndBelieved) {
  const std::string f = FDir / "later.dat";
  std::string data = "stale";
  bool err = false;
  EXPECT_FALSE(FCache.GetFile(f, data, false, &err));
  EXPECT_TRUE(err);
  EXPECT_EQ(data, "");
  EXPECT_EQ(FCache.GetFileTime(f), -1);

  // Created outside the cache, so the remembered miss is now out of date. With true as third
  // argument the miss is still believed; with false the disk is asked again and the file is found.
  std::ofstream(f) << "now here";
  EXPECT_FALSE(FCache.GetFile(f, data, true, &err));  // believed, no disk access
  EXPECT_TRUE(err);
  EXPECT_TRUE(FCache.GetFile(f, data, false, &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(data, "now here");
}

TEST_F(SmallFilesCacheTest, FileTimes) {
  const std::string f = FDir / "stamp";
  ASSERT_TRUE(FCache.AddFile(f, "x"));
  // Packed DOS time: the high half holds years since 1980, month and day, the low half hours,
  // minutes and two-second units. This is 17 May 2020, 10:30:08.
  const int32_t stamp = (((2020 - 1980) << 9 | 5 << 5 | 17) << 16) | (10 << 11 | 30 << 5 | 4);
  ASSERT_TRUE(FCache.SetFileTime(f, stamp));
  EXPECT_EQ(FCache.GetFileTime(f), stamp);
  EXPECT_EQ(FileDateByName(f, false), stamp);
  // A time for a file that does not exist creates it empty.
  const std::string g = FDir / "touched";
  ASSERT_TRUE(FCache.SetFileTime(g, stamp));
  EXPECT_TRUE(fs::exists(g));
  EXPECT_EQ(FileDateByName(g, false), stamp);
}

TEST_F(SmallFilesCacheTest, FailedWriteStaysDirtyAndIsRetried) {
  test::TLogLineHookCapture log;
  const std::string folder = FDir / "sub", f = folder + "/settings.dat";
  // A plain file that occupies the folder's name makes the write below it fail.
  std::ofstream(folder) << "a file where the folder should be";
  EXPECT_FALSE(FCache.AddFile(f, "v1"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "SYSTEM: Can not save data to " + f);

  // With the obstacle gone the same content must still be written: matching the cached copy may
  // skip a write only once that copy has reached the disk.
  fs::remove(folder);
  fs::create_directory(folder);
  EXPECT_TRUE(FCache.AddFile(f, "v1"));  // same content, but never written yet
  EXPECT_EQ(ReadDisk(f), "v1");
}

TEST_F(SmallFilesCacheTest, InvalidateAndPipeRequests) {
  const std::string a = FDir / "d/a", b = FDir / "d/b", c = FDir / "e";
  fs::create_directory(FDir / "d");
  // One byte each, so count and size both fall from 3 to 1 when the two entries under "d" are
  // dropped.
  for (const std::string& f : {a, b, c}) ASSERT_TRUE(FCache.AddFile(f, "1"));
  FCache.InvalidateDirectory(FDir / "d");
  EXPECT_EQ(FCache.GetCount(), 1);
  EXPECT_EQ(FCache.GetSize(), 1);

  // A request is a Base64 command, a semicolon and a Base64 path. The cases share one cache: the
  // first drops c, and the second still answers "1" with nothing left to drop. An unknown command
  // answers "-1", an empty one "".
  struct Case {
    std::string Value, Expected;
    int Count;
  } cases[] = {
      {Base64EncodeStr("INVALIDATE") + ";" + Base64EncodeStr(c), "1", 0},
      {Base64EncodeStr("invalidate") + ";" + Base64EncodeStr(c), "1", 0},
      {Base64EncodeStr("flush") + ";" + Base64EncodeStr(c), "-1", 0},
      {";" + Base64EncodeStr(c), "", 0},
  };
  for (const Case& t : cases) {
    // The junk shows that the result is overwritten in every case, even with an empty answer.
    std::string result = "junk";
    FCache.PipeProc(t.Value, result);
    EXPECT_EQ(result, t.Expected) << t.Value;
    EXPECT_EQ(FCache.GetCount(), t.Count);
  }
}

TEST(SmallFilesCacheRemote, OwnServiceAndDisabledSettingSendNothing) {
  test::TScopedSettings settings;
  // Switched off, the call returns true without trying to send. The same call at the end, switched
  // on, returns false because the send fails.
  settings->CrossProcessInvalidation = 0;
  EXPECT_TRUE(TSmallFilesCache::RemoteInvalidate("/etc/x"));
  settings->CrossProcessInvalidation = 1;
  settings->CurrentServiceType = 2;
  // The caller's own service, alone or as a set, and the empty set leave nobody to notify, which
  // counts as success.
  EXPECT_TRUE(TSmallFilesCache::RemoteInvalidate(2, "/etc/x"));
  EXPECT_TRUE(TSmallFilesCache::RemoteInvalidate(ServiceSetOf(2), "/etc/x"));
  EXPECT_TRUE(TSmallFilesCache::RemoteInvalidate(TSetOfServiceType{}, "/etc/x"));
  // No command pipe below the runtime: a real send cannot succeed.
  EXPECT_FALSE(TSmallFilesCache::RemoteInvalidate(0, "/etc/x"));
  EXPECT_FALSE(TSmallFilesCache::RemoteInvalidate("/etc/x"));
}

TEST(SmallFilesCacheFolders, ImportantFolders) {
  test::TScopedSettings settings;
  settings->ConfigPath = "/srv/mail/config/";
  settings->MailPath = "/srv/mail/data/";
  EXPECT_TRUE(TSmallFilesCache::IsInImportantFolder("/srv/mail/config/users.cfg"));
  EXPECT_TRUE(TSmallFilesCache::IsInImportantFolder("/srv/mail/data/example.com/ann/folder.dat"));
  // Shares its first letters with the config folder, so the match has to end at a folder boundary.
  EXPECT_FALSE(TSmallFilesCache::IsInImportantFolder("/srv/mail/configx/users.cfg"));
  EXPECT_FALSE(TSmallFilesCache::IsInImportantFolder("/tmp/users.cfg"));
}

TEST(SmallFilesCacheBehind, QueuedWritesEndInTheLatestContent) {
  test::TempDir dir;
  const std::string f = dir / "queued", bad = dir / "notafolder/x";
  std::ofstream(dir / "notafolder") << "a file where the folder should be";
  {
    TSmallFilesCache cache(1000, 100, true);
    // Set before the first AddFile, so that writes are queued. Reads must still return the newest
    // content, however many older writes are pending.
    cache.WriteImmediately = false;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.AddFile(f, "v" + std::to_string(i)));
    std::string data;
    ASSERT_TRUE(cache.GetFile(f, data));
    EXPECT_EQ(data, "v49");
    {
      test::TLogLineHookCapture log;
      // Returns true although the write cannot succeed: the failure appears later, as a log line.
      ASSERT_TRUE(cache.AddFile(bad, "lost"));
      // Has to run while the log capture is alive, and must have finished the queue on return, as
      // the line is counted right after.
      cache.Terminate();
      EXPECT_EQ(log.Lines().size(), 1u);
    }
    // The failed write left nothing cached that the disk lacks.
    EXPECT_FALSE(cache.GetFile(bad, data));
  }
  EXPECT_EQ(ReadDisk(f), "v49");
}

}  // namespace
}  // namespace gs
