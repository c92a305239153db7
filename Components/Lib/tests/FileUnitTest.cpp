/*
 * Tests the file helpers on real files in temporary folders: path comparison, queries, wildcard
 * search, copying, moving, tree deletion, file variables and name cleaning. Many calls take a bool
 * that tells whether names are UTF-8 or in the system code page. Plain functions report failure by
 * their result, some with a cause in GetLastOsError, while file variables leave their code for
 * IOResult. Pipes, symbolic links and a second file system provoke the failures that copy and move
 * must survive without harm to the destination.
 */
#include "Components/Lib/FileUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "testsupport/TestSupport.h"
#include "Components/Lib/UtilsUnit.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/ZoneFixture.h"

namespace gs {
namespace {

using test::Exists;
using test::Get;
using test::Put;

// The entry names of dir as a set, because the order of a search depends on the file system. A
// folder that cannot be listed gives an empty set too, so an empty result does not prove that the
// folder exists.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  TSearchRecUTF8 f;
  for (uint32_t r = FindFirstUtf8(dir + "/*", faAnyFile, f); r == 0; r = FindNextUtf8(f))
    if (f.Name != "." && f.Name != "..") names.insert(f.Name);
  return names;
}

TEST(FileUnitPaths, PrefixAndSubPath) {
  struct Case {
    const char* base;
    const char* path;
    bool expected;
  } prefixCases[] = {
      {"", "anything", true},          {".", "x\\y", true},
      {"C:\\Mail", "c:\\mail\\box\\", true}, {"C:\\Mail", "C:\\Mailbox", false},
      {"C:\\Mail\\", "C:\\MAIL", true}, {"C:\\Mail", "C:\\", false},
  };
  for (const Case& c : prefixCases) EXPECT_EQ(IsPathPrefix(c.base, c.path, '\\'), c.expected) << c.base << " " << c.path;

  // The third argument asks for a real subfolder: equal paths fail with true and pass with false.
  EXPECT_FALSE(IsSubPath("c:\\a", "C:\\A", true, false));
  EXPECT_TRUE(IsSubPath("c:\\a", "C:\\A", false, false));
  EXPECT_TRUE(IsSubPath("c:\\a", "c:\\a\\b", true, false));
  EXPECT_FALSE(IsSubPath("c:\\a\\", "c:\\a\\\\\\", true, false));  // trailing double backslashes dropped
  EXPECT_TRUE(IsSubPath(".", "x", true, true));
  EXPECT_FALSE(IsSubPath(".", ".", true, true));
  EXPECT_TRUE(IsSubPath(".", ".", false, true));
}

TEST(FileUnitQueries, FilesDirectoriesAndMissingNames) {
  test::TempDir tmp;
  const std::string file = tmp / "a.txt";
  Put(file, "12345");
  ASSERT_TRUE(CreateDirUtf8(tmp / "sub", true));

  EXPECT_TRUE(FileExistsUtf8(file, true));
  EXPECT_TRUE(FileExistsUtf8(file, false));
  EXPECT_FALSE(FileExistsUtf8(tmp / "sub", true));
  EXPECT_FALSE(FileExistsUtf8(tmp / "sub", false));
  EXPECT_TRUE(DirectoryExistsUtf8(tmp / "sub", true));
  EXPECT_FALSE(DirectoryExistsUtf8(file, true));

  EXPECT_EQ(FileSizeByNameUtf8(file, true), 5);
  EXPECT_EQ(FileSizeByName(file, false), 5);
  // The value for a missing name depends on the function: size, age and attributes give -1, but
  // FileDateByNameUtf8 gives 0. FileAgeUtf8 also gives -1 for a folder.
  EXPECT_EQ(FileSizeByNameUtf8(tmp / "missing", true), -1);
  EXPECT_EQ(FileDateByNameUtf8(tmp / "missing", true), 0);
  EXPECT_EQ(FileAgeUtf8(tmp / "missing", true), -1);
  EXPECT_EQ(FileAgeUtf8(tmp / "sub", true), -1);
  EXPECT_EQ(FileGetAttrUtf8(tmp / "missing", true), -1);
  EXPECT_NE(FileGetAttrUtf8(tmp / "sub", true) & faDirectory, 0);
  // Backslashes are delimiters too.
  EXPECT_TRUE(FileExistsUtf8(tmp.Path() + "\\a.txt", true));
  // A trailing slash asks for a folder, so a regular file is not found under such a name, while
  // "sub/" is.
  EXPECT_FALSE(FileExistsUtf8(file + "/", true));
  EXPECT_NE(FileGetAttrUtf8(tmp / "sub/", true) & faDirectory, 0);
}

TEST(FileUnitQueries, DatesRoundTripAndOldFilesStillExist) {
  test::TempDir tmp;
  const std::string file = tmp / "dated.txt";
  Put(file, "x");
  int32_t age = 0;
  TDateTime when = 0;
  ASSERT_TRUE(TryEncodeDate(2021, 6, 15, when));
  // A TDateTime counts days, so adding 0.5 means noon. DOS times have steps of two seconds;
  // 12:00:00 fits them and survives the round trip exactly.
  ASSERT_TRUE(TryDateTimeToFileDate(when + 0.5, age));  // 12:00:00
  ASSERT_TRUE(FileSetDateUtf8(file, age, true));
  EXPECT_EQ(FileAgeUtf8(file, true), age);
  EXPECT_EQ(FileAgeUtf8(file, false), age);
  EXPECT_EQ(FileDateByNameUtf8(file, true), age);
  EXPECT_FALSE(FileSetDateUtf8(tmp / "missing", age, true));

  // A file from 1975 has no DOS date-time, but it is there.
  const std::string old = tmp / "old.txt";
  Put(old, "x");
  struct utimbuf times {157766400, 157766400};  // 1975-01-01
  ASSERT_EQ(utime(old.c_str(), &times), 0);
  // DOS dates start in 1980, so the age is -1 here just as for a missing file. Existence must
  // therefore not be derived from the age.
  EXPECT_TRUE(FileExistsUtf8(old, true));
  EXPECT_TRUE(FileExistsUtf8(old, false));
  EXPECT_EQ(FileAgeUtf8(old, true), -1);
}

TEST(FileUnitFind, Utf8NamesAttributesAndErrors) {
  test::TempDir tmp;
  Put(tmp / "\xC3\xA4pfel.txt", "1");
  Put(tmp / "\xE6\x97\xA5\xE6\x9C\xAC.txt", "22");
  Put(tmp / "plain.log", "333");
  Put(tmp / ".hidden.txt", "");
  // The folder's name matches *.txt, so only its attribute can keep it out of the first search.
  ASSERT_TRUE(CreateDirUtf8(tmp / "dir.txt", true));

  std::set<std::string> names;
  TSearchRecUTF8 f;
  for (uint32_t r = FindFirstUtf8(tmp / "*.txt", 0, f); r == 0; r = FindNextUtf8(f)) names.insert(f.Name);
  FindCloseUtf8(f);
  // Attribute 0: hidden entries and folders are skipped.
  EXPECT_EQ(names, (std::set<std::string>{"\xC3\xA4pfel.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"}));

  ASSERT_EQ(FindFirstUtf8(tmp / ".hidden.txt", faAnyFile, f), 0u);
  EXPECT_NE(f.Attr & faHidden, 0);
  ASSERT_EQ(FindFirstUtf8(tmp / "\xE6\x97\xA5*", faAnyFile, f), 0u);
  EXPECT_EQ(f.Size, 2);
  EXPECT_NE(f.Time, 0);
  // The end of a search is reported as 18, a mask without a match as 2 and a missing folder as 3,
  // so callers can tell the cases apart.
  EXPECT_EQ(FindNextUtf8(f), 18u);
  FindCloseUtf8(f);
  FindCloseUtf8(f);  // harmless twice

  EXPECT_EQ(FindFirstUtf8(tmp / "*.none", faAnyFile, f), 2u);
  // After a failed first search the handle is already closed, and the caller has nothing to
  // release.
  EXPECT_EQ(f.FindHandle, kFindHandleClosed);
  EXPECT_EQ(FindFirstUtf8(tmp / "nofolder/*", faAnyFile, f), 3u);
  EXPECT_EQ(FindFirstUtf8(tmp / "dir.txt", 0, f), 18u);  // only entry is an excluded folder
}

using FileUnitZone = test::ZoneTest;

TEST_F(FileUnitZone, SearchTimesUseTheBiasOfNowAndOfTheDate) {
  test::TempDir tmp;
  Put(tmp / "summer", "");
  struct utimbuf times {1782900000, 1782900000};  // 2026-07-01 10:00 UTC, 12:00 in Berlin
  ASSERT_EQ(utime((tmp / "summer").c_str(), &times), 0);
  TSearchRecUTF8 f;
  ASSERT_EQ(FindFirstUtf8(tmp / "summer", faAnyFile, f), 0u);
  int32_t atDate = 0, withNow = 0;
  ASSERT_TRUE(TryDateTimeToFileDate(At(2026, 7, 1, 12), atDate));
  // The bias is UTC minus local time in minutes, hence the subtraction, and 1440 minutes make a
  // day. With a bias of -60 the 10:00 UTC becomes 11:00, an hour off TZTime; with -120 both are
  // 12:00.
  ASSERT_TRUE(TryDateTimeToFileDate(At(2026, 7, 1, 10) - LocalBiasMinutesNow() / 1440.0, withNow));
  EXPECT_EQ(f.TZTime, atDate);
  EXPECT_EQ(f.Time, withNow);
  EXPECT_EQ(SearchRecTime(f), withNow);
}

TEST(FileUnitFind, CodePageNamesAreConverted) {
  test::TempDir tmp;
  // "\xE4" is a-umlaut in the system code page; on disk the name is UTF-8.
  const std::string ansi = tmp.Path() + "/\xE4.txt";
  TFileRec f;
  AssignFileUtf8(f, ansi, false);
  RewriteFileUtf8(f, 1, false);
  ASSERT_EQ(IOResult(), 0);
  CloseFileVar(f);
  EXPECT_TRUE(Exists(tmp / "\xC3\xA4.txt"));
  EXPECT_TRUE(FileExistsUtf8(ansi, false));
  // The name has to be converted for deletion as it was for creation, or the file would not be
  // found on disk.
  EXPECT_TRUE(DeleteFileUtf8(ansi, false));
  EXPECT_FALSE(Exists(tmp / "\xC3\xA4.txt"));

  // Euro sign, an undefined byte (kept as its C1 control) and back.
  EXPECT_EQ(Cp1252ToUtf8("\x80\x81" "z"), "\xE2\x82\xAC\xC2\x81" "z");
  EXPECT_EQ(Utf8ToCp1252("\xE2\x82\xAC\xC2\x81" "z"), "\x80\x81" "z");
  // The literal is split because b is a hex digit and would become part of the escape before it.
  // The three-byte character turns into a single "?", and the stray FF byte into another.
  EXPECT_EQ(Utf8ToCp1252("a\xE6\x97\xA5" "b\xFF"), "a?b?");  // unmappable and broken input
}

TEST(FileUnitChanges, ForceDirectoryAndDeletes) {
  test::TempDir tmp;
  const std::string deep = tmp.Path() + "\\x\\y\\z\\";
  EXPECT_TRUE(ForceDirectory(deep, true));
  EXPECT_TRUE(DirectoryExistsUtf8(tmp / "x/y/z", true));
  // A folder that is already there counts as success, so callers need not check first.
  EXPECT_TRUE(ForceDirectory(deep, true));
  Put(tmp / "x/file", "");
  // A regular file stands in the middle of this path, so no folder can be made below it.
  EXPECT_FALSE(ForceDirectory(tmp / "x/file/sub", true));
  // "x" still holds a file and a folder, so it cannot be removed as an empty one, and
  // DeleteFileUtf8 does not take folders at all.
  EXPECT_FALSE(RemoveDirUtf8(tmp / "x", true));
  EXPECT_FALSE(DeleteFileUtf8(tmp / "x", true));
  EXPECT_TRUE(DeleteFileUtf8(tmp / "x/file", true));
  EXPECT_FALSE(DeleteFileUtf8(tmp / "x/file", true));
  EXPECT_EQ(GetLastOsError(), kErrFileNotFound);
}

TEST(FileUnitCopyMove, CopyViaTempAndFailures) {
  test::TempDir tmp;
  Put(tmp / "src", "new");
  Put(tmp / "dst", "old");
  // The third argument turns an existing destination into an error; that holds for both values of
  // the last argument.
  EXPECT_FALSE(CopyFileUtf8(tmp / "src", tmp / "dst", true, true, true));
  EXPECT_EQ(Get(tmp / "dst"), "old");
  EXPECT_FALSE(CopyFileUtf8(tmp / "src", tmp / "dst", true, true, false));
  EXPECT_TRUE(CopyFileUtf8(tmp / "src", tmp / "dst", false, true, true));
  EXPECT_EQ(Get(tmp / "dst"), "new");
  // The copy is built under this name and moved over the destination as the last step, so nothing
  // may be left here after success.
  EXPECT_FALSE(Exists(tmp / "dst.cpy"));

  // The final move onto a folder fails: no ".cpy" stays behind.
  ASSERT_TRUE(CreateDirUtf8(tmp / "folder", true));
  EXPECT_FALSE(CopyFileUtf8(tmp / "src", tmp / "folder", false, true, true));
  EXPECT_FALSE(Exists(tmp / "folder.cpy"));
  // A file copied onto itself is left intact.
  EXPECT_FALSE(CopyFileUtf8(tmp / "src", tmp / "src", false, true, false));
  // Opening the destination for writing would empty the source, as both are one file. The content
  // has to be checked, not just the result.
  EXPECT_EQ(Get(tmp / "src"), "new");
}

TEST(FileUnitCopyMove, MoveRenamesAndMissingSourceTouchesNothing) {
  test::TempDir tmp;
  Put(tmp / "dst", "old");
  EXPECT_FALSE(MoveFileUtf8(tmp / "missing", tmp / "dst", true));
  // The missing source has to be noticed before anything happens to the destination.
  EXPECT_EQ(Get(tmp / "dst"), "old");
  Put(tmp / "src", "new");
  EXPECT_TRUE(MoveFileWriteThrough(tmp / "src", tmp / "dst", true));
  EXPECT_EQ(Get(tmp / "dst"), "new");
  EXPECT_FALSE(Exists(tmp / "src"));
}

TEST(FileUnitCopyMove, CopyFallbackKeepsDestinationWhenSourceStays) {
  test::TempDir tmp;
  // A file of another file system that cannot be deleted: rename fails, the
  // copy succeeds, deleting the source fails.
  Put(tmp / "dst", "precious");
  EXPECT_FALSE(MoveFileUtf8("/proc/version", tmp / "dst", true));
  // Replacing the destination right after the copy would lose "precious" although the call reports
  // failure. The old content has to last until the source is known to be gone.
  EXPECT_EQ(Get(tmp / "dst"), "precious");
  EXPECT_FALSE(Exists(tmp / "dst.cpy"));
}

TEST(FileUnitCopyMove, MovesAcrossFileSystems) {
  test::TempDir tmp;
  struct stat a {}, b {};
  // A rename works inside one file system. The device numbers must differ, or the way through copy
  // and delete would not be reached.
  if (stat("/dev/shm", &b) != 0 || stat(tmp.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  char pattern[] = "/dev/shm/gsmove.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  Put(other + "/f", "payload");
  Put(tmp / "f", "old");
  EXPECT_TRUE(MoveFileWriteThrough(other + "/f", tmp / "f", true));
  EXPECT_EQ(Get(tmp / "f"), "payload");
  EXPECT_FALSE(Exists(other + "/f"));

  // A folder: copied, then the source tree removed.
  ASSERT_TRUE(ForceDirectory(other + "/tree/sub", true));
  Put(other + "/tree/sub/x", "x");
  EXPECT_TRUE(MoveFileUtf8(other + "/tree", tmp / "tree", true));
  EXPECT_EQ(Get(tmp / "tree/sub/x"), "x");
  EXPECT_FALSE(Exists(other + "/tree"));

  // A copy that fails into a new place is cleared away again.
  ASSERT_TRUE(ForceDirectory(other + "/bad", true));
  Put(other + "/bad/a", "a");
  // A pipe cannot be copied as a file, so the folder copy fails although "a" can be copied.
  ASSERT_EQ(mkfifo((other + "/bad/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(MoveFileUtf8(other + "/bad", tmp / "fresh", true));
  // Listing the whole folder catches any remains, be it "fresh" itself or a temporary name beside
  // it.
  EXPECT_EQ(Listing(tmp.Path()), (std::set<std::string>{"f", "tree"}));
  EXPECT_TRUE(Exists(other + "/bad/a"));
  // This folder lies outside tmp, so the test has to remove it itself.
  EXPECT_TRUE(DeleteDirRec(other, "", true, true, false, false, false, nullptr));
}

TEST(FileUnitCopyMove, FailedFolderMoveKeepsWhatWasAtTheDestination) {
  test::TempDir tmp;
  ASSERT_TRUE(ForceDirectory(tmp / "src", true));
  Put(tmp / "src/a", "a");
  ASSERT_EQ(mkfifo((tmp / "src/pipe").c_str(), 0600), 0);  // cannot be copied
  ASSERT_TRUE(ForceDirectory(tmp / "dst", true));
  Put(tmp / "dst/keep", "keep");
  // A rename does not replace a folder that has entries, and a copy breaks at the pipe. The
  // clean-up that removes a half-made new folder must not touch one that was there before.
  EXPECT_FALSE(MoveFileUtf8(tmp / "src", tmp / "dst", true));
  EXPECT_EQ(Get(tmp / "dst/keep"), "keep");
  EXPECT_TRUE(Exists(tmp / "src/a"));
}

TEST(FileUnitTrees, DeleteWithKeepRootMasksAndCounters) {
  test::TempDir tmp;
  // Makes three folders with four files. It is called again to restore what a deletion took, which
  // works because ForceDirectory accepts folders that are still there. A failing ASSERT leaves
  // only the lambda, not the test.
  auto build = [&] {
    ASSERT_TRUE(ForceDirectory(tmp / "root/sub/deeper", true));
    Put(tmp / "root/a.log", "");
    Put(tmp / "root/b.txt", "");
    Put(tmp / "root/sub/c.log", "");
    Put(tmp / "root/sub/deeper/d.txt", "");
  };
  build();
  TDeleteDirCounters counters;
  EXPECT_TRUE(DeleteDirRec(tmp / "root", "", true, true, true, false, false, &counters));
  // The UTF-8 form keeps every folder and empties it.
  EXPECT_TRUE(Listing(tmp / "root") == std::set<std::string>{"sub"});
  EXPECT_TRUE(Listing(tmp / "root/sub") == std::set<std::string>{"deeper"});
  // The files are a.log, b.txt, c.log and d.txt. The folders are root, sub and deeper, counted
  // although they stay on disk.
  EXPECT_EQ(counters.FileCount, 4u);
  EXPECT_EQ(counters.DirCount, 3u);

  build();
  // The mask *.* also covers names without a dot, such as "sub".
  EXPECT_TRUE(DeleteDirRec(tmp / "root", "*.*", true, false, true, false, false, nullptr));
  EXPECT_TRUE(Listing(tmp / "root").empty());  // the code-page form removes subfolders

  build();
  ASSERT_TRUE(CreateDirUtf8(tmp / "root/x.log", true));
  Put(tmp / "root/x.log/inner.txt", "");
  // The mask is applied to folders and to their content: "sub" is not entered, and "x.log" matches
  // but holds inner.txt, which does not, so both stay.
  EXPECT_TRUE(DeleteDirRec(tmp / "root", "*.log", true, true, true, false, false, nullptr));
  EXPECT_EQ(Listing(tmp / "root"), (std::set<std::string>{"b.txt", "sub", "x.log"}));
  EXPECT_TRUE(Exists(tmp / "root/sub/c.log"));  // "sub" does not match the mask
  EXPECT_TRUE(Exists(tmp / "root/x.log/inner.txt"));

  EXPECT_TRUE(DeleteDirRec(tmp / "root", "", true, true, false, false, false, nullptr));
  EXPECT_FALSE(Exists(tmp / "root"));
  // An empty path is an error, not a success with nothing to do.
  EXPECT_FALSE(DeleteDirRec("", "", true, true, false, false, false, nullptr));
}

TEST(FileUnitTrees, WalksDoNotFollowLinksOutOfTheTree) {
  test::TempDir tmp;
  ASSERT_TRUE(ForceDirectory(tmp / "outside", true));
  Put(tmp / "outside/precious", "p");
  ASSERT_TRUE(ForceDirectory(tmp / "tree", true));
  Put(tmp / "tree/own", "o");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "tree/link").c_str()), 0);

  EXPECT_TRUE(CopyDirRec(tmp / "tree/", tmp / "copy/", "", true, false, true, nullptr, false));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and describe the folder outside.
  ASSERT_EQ(lstat((tmp / "copy/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Get(tmp / "copy/own"), "o");

  // A walk below its root does not list a folder reached through a link.
  TDirFinder finder;
  TFindEntry e;
  // The last argument decides: true refuses the link with error 5, false follows it and lists the
  // folder behind it.
  EXPECT_EQ(finder.First(tmp / "tree/link/*", e, true), 5u);
  EXPECT_EQ(finder.First(tmp / "tree/link/*", e, false), 0u);

  // The link has to be removed as an entry of its own. Following it would delete "precious", which
  // the last check looks for.
  EXPECT_TRUE(DeleteDirRec(tmp / "tree", "", true, true, false, false, true, nullptr));
  EXPECT_FALSE(Exists(tmp / "tree"));
  EXPECT_EQ(Get(tmp / "outside/precious"), "p");
}

TEST(FileUnitTrees, CopyDirRecSkipsExistingAndReportsErrors) {
  test::TempDir tmp;
  ASSERT_TRUE(ForceDirectory(tmp / "src/empty", true));
  Put(tmp / "src/a", "new");
  ASSERT_EQ(mkfifo((tmp / "src/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(ForceDirectory(tmp / "dst", true));
  Put(tmp / "dst/a", "old");
  std::string errors;
  // The existing "a" is skipped and keeps its content. The pipe makes the result false and adds
  // its name to errors, yet the empty folder is created.
  EXPECT_FALSE(CopyDirRec(tmp / "src/", tmp / "dst/", "", true, false, false, &errors, true));
  EXPECT_EQ(Get(tmp / "dst/a"), "old");
  EXPECT_TRUE(DirectoryExistsUtf8(tmp / "dst/empty", true));
  EXPECT_NE(errors.find("pipe: "), std::string::npos);
  EXPECT_EQ(errors.substr(errors.size() - 2), "\r\n");

  EXPECT_TRUE(DeleteFileUtf8(tmp / "src/pipe", true));
  EXPECT_TRUE(CopyDirRec(tmp / "src/", tmp / "moved/", "", true, true, true, nullptr, false));
  EXPECT_FALSE(Exists(tmp / "src/a"));
  EXPECT_EQ(Get(tmp / "moved/a"), "new");
  // DirHasNoFiles is true for a folder without files and also for a missing one, so this does not
  // tell whether src itself is still there.
  EXPECT_TRUE(DirHasNoFiles(tmp / "src"));
  EXPECT_FALSE(DirHasNoFiles(tmp / "moved"));
  EXPECT_TRUE(DirHasNoFiles(tmp / "missing"));
}

TEST(FileUnitVars, TextFilesWriteAppendAndRead) {
  test::TempDir tmp;
  const std::string name = tmp / "t\xC3\xBCxt.txt";
  TTextRec t;
  AssignTextUtf8(t, name, true);
  RewriteTextUtf8(t, true);
  ASSERT_EQ(IOResult(), 0);
  WriteLnTextStr(t, "one");
  // 300 characters are more than a Pascal short string can hold, so a cut at 255 would show up
  // here and in the long line read below.
  WriteTextStr(t, std::string(300, 'x'));
  CloseTextVar(t);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(Get(name), "one\r\n" + std::string(300, 'x'));

  // Appending cuts an old Ctrl-Z end marker.
  Put(name, "head\r\n\x1A");
  AssignTextUtf8(t, name, true);
  AppendTextUtf8(t, true);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_TRUE(WriteTextDirect(t, "tail"));
  CloseTextVar(t);
  EXPECT_EQ(Get(name), "head\r\ntail");

  // CRLF, a lone LF and a lone CR each end a line, and the last line is returned without any line
  // end.
  Put(name, "a\r\nb\nc\r" + std::string(300, 'y'));
  AssignTextUtf8(t, name, true);
  ResetTextVar(t);
  std::string line;
  std::vector<std::string> lines;
  while (!EofTextVar(t)) {
    ReadLnTextStr(t, line);
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", std::string(300, 'y')}));
  CloseTextVar(t);
  AssignTextUtf8(t, name, true);
  ResetTextVar(t);
  ReadLnShortStr(t, line, 1);
  EXPECT_EQ(line, "a");
  CloseTextVar(t);

  AssignTextUtf8(t, tmp / "missing", true);
  // Appending does not create a missing file; the error waits in IOResult.
  AppendTextUtf8(t, true);
  EXPECT_EQ(IOResult(), static_cast<int32_t>(kErrFileNotFound));
}

TEST(FileUnitVars, UntypedFilesAndLongNames) {
  test::TempDir tmp;
  Put(tmp / "data", "0123456789");
  TFileRec f;
  AssignFileUtf8(f, tmp / "data", true);
  ResetFileUtf8(f, 0x40 | 0, 2, true);  // share bits are ignored
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(f.Mode, fmInOut);
  // Sizes and positions count records, not bytes: with a record size of 2 the 10 bytes are 5
  // records.
  EXPECT_EQ(FileSize64(f), 5);
  Seek64(f, 3);
  EXPECT_EQ(FilePos64(f), 3);
  char buf[6];
  // From record 3 only two are left, so a request for three runs past the end. No count variable
  // is passed, and the short read becomes an error.
  BlockReadVar(f, buf, 3, nullptr);
  EXPECT_EQ(IOResult(), kIoReadBeyondEof);
  CloseFileVar(f);

  AssignFileUtf8(f, tmp / "missing", true);
  ResetFileUtf8(f, 2, 1, true);
  EXPECT_EQ(IOResult(), static_cast<int32_t>(kErrFileNotFound));
  // A failed reset leaves the variable closed, so no CloseFileVar follows.
  EXPECT_EQ(f.Mode, fmClosed);

  // A name the kernel refuses is never shortened into another one.
  AssignFileUtf8(f, tmp.Path() + "/" + std::string(300, 'n'), true);
  // Assigning a name of 300 characters is no error yet; the refusal comes when the file is opened.
  EXPECT_EQ(IOResult(), 0);
  RewriteFileUtf8(f, 1, true);
  EXPECT_EQ(IOResult(), static_cast<int32_t>(kErrFilenameTooLong));
  EXPECT_EQ(Listing(tmp.Path()), std::set<std::string>{"data"});
}

// Paths past the Windows limit of 259 characters work in every layer, as far
// as the kernel takes them; what it refuses is an error, never a short read.
TEST(FileUnitVars, PathsBeyondTheWindowsLimit) {
  test::TempDir tmp;
  std::string dir = tmp.Path();
  // Three folders of 100 characters take the whole path past 300, while each single name stays
  // within what Linux file systems accept.
  for (char c : {'a', 'b', 'c'}) dir += "\\" + std::string(100, c);  // "\" is a delimiter too
  const std::string name = dir + "\\f\xC3\xA9.txt";
  ASSERT_GT(name.size(), 300u);
  ASSERT_TRUE(SaveStringToFile("old", name, false, false, true, false));  // makes the folders
  ASSERT_TRUE(SaveStringToFile("safe", name, false, false, true, true));
  // Starts as true so that the check below proves the call sets it to false.
  bool shortRead = true;
  EXPECT_EQ(LoadFileToString(name, false, true, false, &shortRead), "safe");
  EXPECT_FALSE(shortRead);
  EXPECT_TRUE(FileExistsUtf8(name, true));

  TTextRec t;
  AssignTextUtf8(t, name, true);
  AppendTextUtf8(t, true);
  ASSERT_EQ(IOResult(), 0);
  WriteLnTextStr(t, "+");
  CloseTextVar(t);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(LoadFileToString(name, false, true, false), "safe+\r\n");

  {
    // The writer lives in a block of its own, so it is destroyed and its output is on disk before
    // the file is read back.
    auto out = TFileObj::CreateRewrite(name);
    out->Write("obj");
  }
  auto in = TFileObj::CreateReset(name);
  EXPECT_EQ(in->Readln(), "obj");
  in.reset();

  // Beyond PATH_MAX: the kernel's refusal is the caller's error.
  std::string tooLong = tmp.Path();
  while (tooLong.size() <= 4096) tooLong += "/" + std::string(200, 'x');
  // The error code and the flag start with values other than the expected ones, so what is found
  // afterwards must come from the call.
  SetLastOsError(0);
  shortRead = false;
  EXPECT_EQ(LoadFileToString(tooLong, false, true, false, &shortRead), "");
  EXPECT_TRUE(shortRead);
  EXPECT_EQ(GetLastOsError(), kErrFilenameTooLong);
  SetLastOsError(0);
  EXPECT_FALSE(SaveStringToFile("x", tooLong, false, false, true, true));
  EXPECT_EQ(GetLastOsError(), kErrFilenameTooLong);
  EXPECT_THROW(TFileObj::CreateReset(tooLong), Exception);
}

TEST(FileUnitVars, ReadBufferedLine) {
  test::TempDir tmp;
  Put(tmp / "lines", "a\r\r\nb");
  for (bool keep : {false, true}) {
    TFileRec f;
    AssignFileUtf8(f, tmp / "lines", true);
    ResetFileUtf8(f, 0, 1, true);
    ASSERT_EQ(IOResult(), 0);
    // buffer and len carry what was read ahead from one call to the next. They belong to one file:
    // len starts at 0, and the caller passes both on untouched.
    std::string buffer(16, '\0'), line;
    int64_t len = 0;
    bool noLF = true;
    ASSERT_TRUE(ReadBufferedLine(f, line, buffer, len, keep, &noLF));
    // Without keep the line feed goes together with both carriage returns before it; with keep the
    // bytes come back as they are.
    EXPECT_EQ(line, keep ? "a\r\r\n" : "a");
    EXPECT_FALSE(noLF);
    ASSERT_TRUE(ReadBufferedLine(f, line, buffer, len, keep, &noLF));
    EXPECT_EQ(line, "b");
    EXPECT_TRUE(noLF);
    EXPECT_FALSE(ReadBufferedLine(f, line, buffer, len, keep, &noLF));
    CloseFileVar(f);
  }

  // A line longer than the buffer comes in pieces.
  Put(tmp / "long", "abcdefghij\nk\n");
  TFileRec f;
  AssignFileUtf8(f, tmp / "long", true);
  ResetFileUtf8(f, 0, 1, true);
  std::string buffer(4, '\0'), line;
  int64_t len = 0;
  std::vector<std::string> pieces;
  bool noLF = false;
  while (ReadBufferedLine(f, line, buffer, len, false, &noLF)) pieces.push_back(line + (noLF ? "|" : ""));
  // The first line has 10 characters and the buffer 4, which gives pieces of 4, 4 and 2. Only the
  // third reaches the line feed, so noLF marks the first two with "|".
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd|", "efgh|", "ij", "k"}));
  CloseFileVar(f);
}

TEST(FileUnitNames, CleaningSuffixesAndDateTags) {
  // The control byte 01 is dropped like the forbidden characters, while the two UTF-8 bytes of the
  // umlaut stay.
  EXPECT_EQ(RemoveInvalidFileNameChars("a\"b'c*d/e:f<g>h?i\\j|k\x01l\xC3\xA4"), "abcdefghijkl\xC3\xA4");
  // The dot in the folder name is not taken for the start of an extension. The second argument
  // asks for ".unknown" in place of an empty result.
  EXPECT_EQ(SafeFileExt("C:\\dir.x\\name", true), ".unknown");
  EXPECT_EQ(SafeFileExt("C:\\dir.x\\name", false), "");
  EXPECT_EQ(SafeFileExt("report.p*df", true), ".pdf");
  // The folder is dropped: the result is the bare name with the suffix before the extension.
  EXPECT_EQ(AddFileNameSuffix("C:\\a\\report.pdf", "_1"), "report_1.pdf");
  const std::string random = AddFileNameSuffix("/x/report.pdf", "");
  ASSERT_EQ(random.size(), std::string("report0000.pdf").size());
  // "report" fills indexes 0 to 5, so the four random digits made for an empty suffix stand at 6
  // to 9.
  EXPECT_TRUE(std::all_of(random.begin() + 6, random.begin() + 10, ::isdigit));

  TDateTime d = 0;
  ASSERT_TRUE(TryEncodeDate(2015, 3, 7, d));
  EXPECT_EQ(ReplaceDateTags("log_\"yyyymmdd\".txt", d, '"'), "log_20150307.txt");
  EXPECT_EQ(ReplaceDateTags("\"yyyy\"-\"mm\"", d, '"'), "2015-03");
  EXPECT_EQ(ReplaceDateTags("no tags", d, '"'), "no tags");
  EXPECT_EQ(ReplaceDateTags("x\"yyyy", d, '"'), "x2015");  // unterminated tag runs to the end
  EXPECT_EQ(ReplaceDateTags("\"yyyy\"", 1e9, '"'), "yyyy");  // a date that cannot be formatted
  // A date of 0 stands for the current day.
  const std::string now = ReplaceDateTags("\"yyyy\"", 0, '"');
  TDecodedDateTime today{};
  ASSERT_TRUE(TryDecodeDateTime(NowLocal(), today));
  EXPECT_EQ(now, std::to_string(today.Year));
}

TEST(FileUnitSleep, CheckSleepCountsAndTheSharedInstanceNeverSleeps) {
  TSleepInfo info;
  info.SetSleepCount(3);
  info.SetSleepDelay(1);
  int32_t counter = 0;
  info.CheckSleep(counter);
  info.CheckSleep(counter);
  EXPECT_EQ(counter, 2);
  // The third call reaches the sleep count of 3 and sets the counter back to 0.
  info.CheckSleep(counter);
  EXPECT_EQ(counter, 0);

  TNilSleepInfo* nil = TNilSleepInfo::GetInstance();
  ASSERT_NE(nil, nullptr);
  EXPECT_EQ(nil->SleepCount(), 0);
  counter = 0;
  // With a sleep count of 0 the counter only grows: five calls give 5, with no reset at any point.
  for (int i = 0; i < 5; ++i) nil->CheckSleep(counter);
  EXPECT_EQ(counter, 5);
}

}  // namespace
}  // namespace gs
