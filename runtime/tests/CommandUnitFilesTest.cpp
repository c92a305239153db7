// File operations that keep the directory cache in step, path helpers,
// external folders and black holes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::TDirCacheRecorder;
using test::TTestSettings;
using Calls = std::vector<std::string>;

// Gives each test a mail folder of its own with dom/joe in it. FMail ends in a slash, so paths are
// built by plain joining; files placed directly in FDir lie outside the mail folder.
class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    FMail = FDir.Path() + "/mail/";
    FSettings->MailPath = FMail;
    // A fatal failure here keeps the test body from running, so no test works on a missing folder.
    ASSERT_TRUE(ForceDirectory(FMail + "dom/joe", false));
  }
  // Only the size matters: it is the number the cache reports are compared with.
  void Write(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }
  test::TempDir FDir;
  TTestSettings FSettings;
  std::string FMail;
};

TEST_F(FilesTest, CopyReportsSizeDeltas) {
  const std::string src = FDir / "src.eml", dst = FMail + "dom/joe/1.eml";
  Write(src, 100);
  // Created after the source file is written, so the list starts with the first copy.
  TDirCacheRecorder cache;
  ASSERT_TRUE(CopyFileCached(src, dst, false, false, false, true));
  Write(src, 130);
  ASSERT_TRUE(CopyFileCached(src, dst, false, false, false, false));
  EXPECT_FALSE(CopyFileCached(src, dst, true, false, false, true));  // exists: nothing reported
  // The first copy reports the full 100 bytes as new, the second only the growth, 130 - 100 = 30.
  // The IMAP notice follows the last argument, so the second copy has none.
  EXPECT_EQ(cache.Calls(), (Calls{"AddFile " + dst + " 100 new", "IMAP " + dst, "AddFile " + dst + " 30 replace"}));
}

TEST_F(FilesTest, DeleteAndMoveReports) {
  const std::string dir = FMail + "dom/joe/";
  Write(dir + "a", 10);
  Write(dir + "b", 20);
  Write(dir + "c", 30);
  TDirCacheRecorder cache;
  ASSERT_TRUE(DeleteFileCached(dir + "a", false, true));
  ASSERT_TRUE(MoveFileCached(dir + "b", dir + "c", false, true));
  // A move over an existing file gives both sizes, 20 moved in and 30 replaced, so the cache can
  // correct its totals. The notices name the target first, then the source.
  EXPECT_EQ(cache.Calls(), (Calls{"DeleteFile " + dir + "a 10", "IMAP " + dir + "a",
                                  "MoveFile " + dir + "b " + dir + "c 20 replace 30", "IMAP " + dir + "c",
                                  "IMAP " + dir + "b"}));

  // A folder move is a folder copy with move, without IMAP notices.
  ASSERT_TRUE(ForceDirectory(FMail + "dom/ann/sub", false));
  // A fresh recorder starts with an empty list, so only the calls of this step are compared.
  TDirCacheRecorder moves;
  ASSERT_TRUE(MoveFileCached(FMail + "dom/ann", FMail + "dom/bob", false, true));
  EXPECT_EQ(moves.Calls(), (Calls{"CopyDirectory " + FMail + "dom/ann " + FMail + "dom/bob recurse move"}));

  // Without a mail folder the cache hears nothing.
  FSettings->MailPath.clear();
  Write(dir + "d", 5);
  TDirCacheRecorder quiet;
  ASSERT_TRUE(DeleteFileCached(dir + "d", false, true));
  EXPECT_TRUE(quiet.Calls().empty());
}

TEST_F(FilesTest, DeleteFilesReportsOnlyWhenAllWent) {
  const std::string dir = FMail + "dom/joe/";
  Write(dir + "x", 1);
  Write(dir + "y", 2);
  TDirCacheRecorder cache;
  // One missing name makes the whole call fail, and then none of the files is reported, whether or
  // not it was deleted.
  EXPECT_FALSE(DeleteFilesCached(dir, {"x", "missing", "y"}, false));
  EXPECT_TRUE(cache.Calls().empty());
  // The failed call may have removed these two, so they are written again.
  Write(dir + "x", 1);
  Write(dir + "y", 2);
  EXPECT_TRUE(DeleteFilesCached(dir, {"x", "y"}, false));
  // A batch gives one report with name and size for each file, not one report per file.
  EXPECT_EQ(cache.Calls(), (Calls{"DeleteFiles " + dir + " x:1 y:2"}));
}

TEST_F(FilesTest, FolderCopyAndDelete) {
  ASSERT_TRUE(ForceDirectory(FMail + "dom/src/sub", false));
  Write(FMail + "dom/src/sub/m", 4);
  TDirCacheRecorder cache;
  std::string error;
  // The source is given as a parent folder plus "src/", and the report joins the two. Recursion
  // and move both show in it.
  ASSERT_TRUE(CopyDirectoryCached(FMail + "dom/", FMail + "dom/dst/", "src/", true, true, false, &error, true));
  ASSERT_TRUE(DeleteDirectoryCached(FMail + "dom/dst", "*", true, false, nullptr));
  // The copy adds an IMAP notice for the whole target tree; the delete, called on the folder
  // without a trailing slash, gives one report.
  EXPECT_EQ(cache.Calls(), (Calls{"CopyDirectory " + FMail + "dom/src/ " + FMail + "dom/dst/ recurse move",
                                  "IMAPTree " + FMail + "dom/dst/", "DeleteDirectory " + FMail + "dom/dst"}));
  // Outside the allowed folders the disk work is done but not reported.
  const std::string outside = FDir / "outside";
  ASSERT_TRUE(ForceDirectory(outside, false));
  TDirCacheRecorder quiet;
  EXPECT_TRUE(DeleteDirectoryCached(outside, "*", true, false, nullptr));
  EXPECT_FALSE(DirectoryExistsUtf8(outside, false));
  EXPECT_TRUE(quiet.Calls().empty());
}

TEST_F(FilesTest, EnsureDirectoryAndSave) {
  TDirCacheRecorder cache;
  const std::string deep = FMail + "d1/d2/d3";
  ASSERT_TRUE(EnsureDirectory(deep + "/", false));
  // Each level that had to be created is reported, parent before child and without the trailing
  // slash. The mail folder itself existed, so it is not in the list.
  EXPECT_EQ(cache.Calls(), (Calls{"AddDirectory " + FMail + "d1", "AddDirectory " + FMail + "d1/d2",
                                  "AddDirectory " + deep}));
  TDirCacheRecorder saves;
  const std::string file = FMail + "n1/f.txt";
  ASSERT_TRUE(SaveStringToFileCached("hello", file, false, false, false, true));
  ASSERT_TRUE(SaveStringToFileCached("hi", file, false, false, false, true));
  ASSERT_TRUE(SaveStringToFileCached("abc", file, false, true, false, false));
  // Saving reports the missing folder first, then the change in size: "hello" is 5 new, "hi" over
  // it is 2 - 5 = -3, and the appended "abc" is +3.
  EXPECT_EQ(saves.Calls(), (Calls{"AddDirectory " + FMail + "n1", "AddFile " + file + " 5 new",
                                  "AddFile " + file + " -3 replace", "AddFile " + file + " 3 replace"}));
  // Both start with values that would be wrong for the existing file, so the checks prove that the
  // call sets them.
  int64_t size = -5;
  bool missing = true;
  EXPECT_TRUE(FileSizeOrMissing(file, size, missing));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(missing);
  // A missing file is a valid answer and not an error: the result is true, with size 0 and the
  // flag set.
  EXPECT_TRUE(FileSizeOrMissing(file + ".no", size, missing));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(missing);
}

TEST_F(FilesTest, PathHelpers) {
  std::string parent, name;
  // A trailing delimiter does not make an empty last part: the name is "c", and the parent keeps
  // its own delimiter.
  SplitPathLast("/a/b/c/", parent, name);
  EXPECT_EQ(parent, "/a/b/");
  EXPECT_EQ(name, "c");
  SplitPathLast("c", parent, name);
  EXPECT_EQ(parent, "");
  EXPECT_EQ(name, "c");
  // Backslashes split as well and are kept as they are in the result.
  EXPECT_EQ(ParentDirectory("a\\b\\c"), "a\\b\\");

  // Styles 1 and 0 both turn backslashes into slashes here, while style 2 leaves mixed delimiters
  // alone.
  FSettings->PathStyle = 1;
  EXPECT_EQ(NormalizePathDelimiters("a\\b/c\\"), "a/b/c/");
  FSettings->PathStyle = 0;
  EXPECT_EQ(NormalizePathDelimiters("a\\b/c/"), "a/b/c/");
  FSettings->PathStyle = 2;
  EXPECT_EQ(NormalizePathDelimiters("a\\b/c"), "a\\b/c");

  FSettings->PathStyle = 1;
  SetConfigPath("/etc/gs/");
  EXPECT_EQ(ConfigFilePath("users.cfg", "", false), "/etc/gs/users.cfg");
  // An empty name gives an empty path, not the config folder, unless the last argument asks for
  // the folder.
  EXPECT_EQ(ConfigFilePath("", "", false), "");
  EXPECT_EQ(ConfigFilePath("", "", true), "/etc/gs/");
  // A relative name goes under the given base, an absolute one ignores it.
  EXPECT_EQ(ConfigFilePath("sub\\x.dat", "/base/", false), "/base/sub/x.dat");
  EXPECT_EQ(ConfigFilePath("/abs/x.dat", "/base/", false), "/abs/x.dat");
  // "/etc/gs/" and 300 characters make 308, which is cut to 255.
  EXPECT_EQ(ConfigFilePath(std::string(300, 'n'), "", false).size(), 255u);
  // The semicolon stays even when there is no second file; each half is resolved by itself, so the
  // absolute one is kept.
  EXPECT_EQ(ConfigFilePathPair("a.dat"), "/etc/gs/a.dat;");
  EXPECT_EQ(ConfigFilePathPair("a.dat;/b.dat"), "/etc/gs/a.dat;/b.dat");
  EXPECT_EQ(ConfigFilePathIn("/srv/", "x.dat"), "/srv/x.dat");
  EXPECT_EQ(ConfigFilePathIn("/srv/", "/x.dat"), "/x.dat");
  // The config path is global and this fixture has no TearDown, so the test clears it.
  SetConfigPath("");
}

TEST_F(FilesTest, AllowedPathsAreConfinedByComponents) {
  // Paths are judged after ".." is resolved and by whole components: dom/../../mailx leaves the
  // mail folder, and mailx is no part of mail although the text begins alike. Backslashes count as
  // separators, and the folder is allowed with or without its last slash.
  struct TCase {
    std::string Path;
    bool Allowed;
  } cases[] = {
      {FMail + "dom/joe", true},
      {FMail, true},
      {FMail.substr(0, FMail.size() - 1), true},
      {FMail + "../../x", false},
      {FMail + "dom/../../mailx", false},
      {FDir.Path() + "/mailx/", false},  // a sibling sharing the prefix
      {"dom/joe", false},
      {"", false},
      {"\\" + FMail.substr(1) + "dom\\joe", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsPathAllowed(c.Path), c.Allowed) << c.Path;

  const std::string archive = FDir.Path() + "/archive/";
  SetArchivePath(archive);
  // Knowing the archive path is not enough; it is allowed only once archiving is enabled.
  EXPECT_FALSE(IsPathAllowed(archive + "2026"));
  FSettings->ArchiveEnabled = true;
  EXPECT_TRUE(IsPathAllowed(archive + "2026"));
  SetArchivePath("");

  const std::string external = FDir.Path() + "/ext";
  EXPECT_FALSE(IsPathAllowed(external + "/box"));
  TDirCacheRecorder cache;
  // Blank lines give no entry; paths are stored in folder form.
  EXPECT_TRUE(ExternalDirectories()->LoadFromString(external + "\n  \n/other//x"));
  // The reference is valid only while the lock is held, so the entries are read before UnlockData
  // and the next load comes after it.
  const TExternalDirArray& entries = ExternalDirectories()->GetLockedData();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Path, "/other/x/");
  ExternalDirectories()->UnlockData();
  ExternalDirectories()->Reset();
  // The first load changes the list and has the cache set up again; the second brings the same
  // text, returns false and leaves the cache alone, hence the single call below.
  EXPECT_TRUE(ExternalDirectories()->LoadFromStringMindDirCache(external + "/\n/other/x/"));
  EXPECT_FALSE(ExternalDirectories()->LoadFromStringMindDirCache(external + "/\n/other/x/"));
  EXPECT_EQ(cache.Calls(), (Calls{"DBCacheInit reinit"}));
  EXPECT_TRUE(IsPathAllowed(external + "/box"));
  // The ".." climbs out of the external folder, so the prefix alone does not open the path.
  EXPECT_FALSE(IsPathAllowed(external + "/../box"));
  // Lines without a trailing delimiter always count as a change.
  EXPECT_TRUE(ExternalDirectories()->LoadFromString(external));
  EXPECT_TRUE(ExternalDirectories()->LoadFromString(external));
  // The list outlives the test, so it is emptied here, which also shows that the permission goes
  // with the entry.
  ExternalDirectories()->Reset();
  EXPECT_FALSE(IsPathAllowed(external + "/box"));
}

TEST_F(FilesTest, BlackHoles) {
  // The upload folder of the web mail is a black hole by its path alone, before any list is
  // loaded.
  EXPECT_TRUE(IsBlackHolePath(FMail + "dom/joe/~WebMail/~upload/x", true));
  EXPECT_FALSE(IsBlackHolePath(FMail + "dom/joe", false));
  // The line has quotes and capitals and is followed by a blank one; the checks below show that
  // all three are tolerated.
  std::ofstream(FDir / "blackholes.txt") << "\"" << FMail << "DOM\"\r\n\r\n";
  EXPECT_TRUE(BlackHoleCache()->LoadFromFile(FDir / "blackholes.txt"));
  EXPECT_TRUE(IsBlackHolePath(FMail + "dom", true));
  // With false a folder below the listed one counts too; with true the listed folder itself is
  // needed, so dom/joe fails there. "domx" fails because whole components are compared.
  EXPECT_TRUE(IsBlackHolePath(FMail + "dom/joe/inbox", false));
  EXPECT_FALSE(IsBlackHolePath(FMail + "dom/joe", true));
  EXPECT_FALSE(IsBlackHolePath(FMail + "domx/joe", false));
  // A missing file loads as an empty list and clears the earlier entry.
  EXPECT_TRUE(BlackHoleCache()->LoadFromFile(FDir / "missing.txt"));
  EXPECT_FALSE(IsBlackHolePath(FMail + "dom", true));
}

// Units finalised after this one can still lock, name files and check paths.
TEST_F(FilesTest, AfterShutDownLocksOutliveTheFreedObjects) {
  InitializeCommandUnit();  // a second start creates nothing twice
  ASSERT_NE(ExternalDirectories(), nullptr);
  // The pointers are kept to show that another start returns the same objects instead of replacing
  // them.
  TExternalDirectories* before = ExternalDirectories();
  TCSBoolean* flag = UnitFlag();
  ASSERT_NE(flag, nullptr);
  InitializeCommandUnit();
  EXPECT_EQ(ExternalDirectories(), before);
  EXPECT_EQ(UnitFlag(), flag);
  FinalizeCommandUnit();
  EXPECT_EQ(ExternalDirectories(), nullptr);
  EXPECT_EQ(BlackHoleCache(), nullptr);
  EXPECT_EQ(UnitFlag(), nullptr);
  // With the cached addresses gone even loopback is unknown; the call answers false instead of
  // touching a freed object.
  EXPECT_FALSE(IsLocalAddressCached("127.0.0.1", false));
  EXPECT_FALSE(IsBlackHolePath(FMail + "dom", false));
  // The mail folder comes from the settings, not from the freed list of external folders, so it
  // stays allowed.
  EXPECT_TRUE(IsPathAllowed(FMail + "dom"));
  EXPECT_FALSE(IsPathAllowed("/elsewhere"));
  { TThreadLockGuard guard(kUniqueNameThreadLock, "test"); }
  EXPECT_FALSE(UniqueFileName(FMail, ".x", true, "").empty());
  // Started again because later tests in the same process use these shared objects.
  InitializeCommandUnit();
  EXPECT_NE(ExternalDirectories(), nullptr);
  EXPECT_NE(UnitFlag(), nullptr);
  // The start fills the address cache again, so loopback is found although the last argument is
  // false.
  EXPECT_TRUE(IsLocalAddressCached("127.0.0.1", false));
}

}  // namespace
}  // namespace gs
