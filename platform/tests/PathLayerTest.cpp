/*
 * Checks the layer that lets callers keep Windows conventions on a POSIX file system. Masks,
 * names, error numbers and file attributes are each tested on the way from one side to the other,
 * and the folder search at the end brings masks, entries and error numbers together. Functions
 * that fail report a Windows number, either as their result or through the last-error value that
 * GetLastOsError reads.
 */
#include "platform/PathLayer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// A final ".*" also matches a name without a dot, so "*.*" takes "noext" and "x.*" takes "x" but
// not "xy". Case counts, unlike on Windows: "*.txt" leaves "a.TXT" out. A "?" needs exactly one
// character, so "**?" fails on an empty name.
TEST(PathLayer, MasksMatchAsOnWindows) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "noext", true},     {"*.*", "a.b.c", true},    {"*.txt", "a.txt", true},   {"*.txt", "a.TXT", false},
      {"a?c", "abc", true},       {"a?c", "ac", false},      {"*.", "x", false},         {"x.*", "x", true},
      {"x.*", "x.y", true},       {"x.*", "xy", false},      {"*a*b", "aXXbYb", true},   {"*a*b", "aXXbY", false},
      {"", "", true},             {"*", "", true},           {"**?", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMatches(c.mask, c.name), c.match) << c.mask << " / " << c.name;
}

// The flag tells whether the caller's names are UTF-8. Without it, bytes are converted as
// Windows-1252: E9 becomes C3 A9, and 80, the euro sign, becomes E2 82 AC.
TEST(PathLayer, NamesBetweenCallersAndTheSystem) {
  EXPECT_EQ(NativePath("a\\b/c\\", true), "a/b/c/");
  EXPECT_EQ(NativePath("\\\\x\\\\", true), "//x//");  // runs of "\\" at both ends
  EXPECT_EQ(NativePath("caf\xE9\\\x80", false), "caf\xC3\xA9/\xE2\x82\xAC");  // Windows-1252 in
  EXPECT_EQ(NativePath("caf\xC3\xA9", true), "caf\xC3\xA9");                 // UTF-8 as it is
  EXPECT_EQ(NameFromNative("caf\xC3\xA9 \xE2\x82\xAC", false), "caf\xE9 \x80");
  EXPECT_EQ(NameFromNative("\xE4\xB8\xAD", false), "?");  // not in the code page
  EXPECT_EQ(NameFromNative("\xE4\xB8\xAD", true), "\xE4\xB8\xAD");
  // The folder part keeps its final slash, so a name can be appended directly.
  EXPECT_EQ(NativeDirPart("/a/b/c"), "/a/b/");
  EXPECT_EQ(NativeDirPart("name"), "");
}

TEST(PathLayer, ErrorsAreWindowsNumbers) {
  EXPECT_EQ(WinErrorFromErrno(ENOENT), kErrFileNotFound);
  EXPECT_EQ(WinErrorFromErrno(EACCES), kErrAccessDenied);
  EXPECT_EQ(WinErrorFromErrno(ENOSPC), kErrDiskFull);
  EXPECT_EQ(WinErrorFromErrno(ENAMETOOLONG), kErrFilenameTooLong);
  test::TempDir tmp;
  // errno is set by hand before each call, because the function combines it with the path. ENOENT
  // alone cannot tell a missing file from a missing folder: here the folder exists, while for
  // "no/folder/file" it does not.
  errno = ENOENT;
  EXPECT_EQ(SetLastOsErrorForPath(tmp / "missing"), kErrFileNotFound);
  errno = ENOENT;
  EXPECT_EQ(SetLastOsErrorForPath(tmp / "no/folder/file"), kErrPathNotFound);  // the folder is missing too
  EXPECT_EQ(GetLastOsError(), kErrPathNotFound);
  EXPECT_FALSE(SysErrorMessage(kErrAccessDenied).empty());
}

TEST(PathLayer, AttributesOfFilesLinksAndHiddenNames) {
  test::TempDir tmp;
  std::ofstream(tmp / ".hidden") << "12345";
  std::ofstream(tmp / "plain") << "x";
  ASSERT_EQ(symlink(".hidden", (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("gone", (tmp / "dangling").c_str()), 0);

  TFindEntry e;
  ASSERT_TRUE(StatEntry(tmp / ".hidden", e));
  EXPECT_EQ(e.Attr, faArchive | faHidden);
  EXPECT_EQ(e.Size, 5);
  ASSERT_TRUE(StatEntry(tmp / "link", e));
  EXPECT_TRUE(e.IsLink);
  // The target's name starts with a dot but the link's does not, so faHidden is absent.
  EXPECT_EQ(e.Attr, faArchive | faSymLink);  // the data of its target, but not its name
  EXPECT_EQ(e.Size, 5);
  ASSERT_TRUE(StatEntry(tmp / "dangling", e));
  EXPECT_EQ(e.Attr, faArchive | faSymLink);
  ASSERT_TRUE(StatEntry(tmp.Path() + "/", e));
  EXPECT_EQ(e.Attr & faDirectory, faDirectory);
  EXPECT_FALSE(StatEntry(tmp / "missing", e));

  // The read-only bit is the absence of every write bit; links are left alone.
  ASSERT_TRUE(SetNativeAttributes(tmp / "plain", faReadOnly));
  EXPECT_EQ(NativeAttributes(tmp / "plain") & faReadOnly, faReadOnly);
  ASSERT_TRUE(SetNativeAttributes(tmp / "plain", 0));
  EXPECT_EQ(NativeAttributes(tmp / "plain") & faReadOnly, 0);
  ASSERT_TRUE(SetNativeAttributes(tmp / "link", faReadOnly));
  EXPECT_EQ(NativeAttributes(tmp / ".hidden") & faReadOnly, 0);
  // -1 has every bit set, so a caller must test for it before masking out single attributes.
  EXPECT_EQ(NativeAttributes(tmp / "missing"), -1);
}

TEST(PathLayer, FinderListsMatchesAndRefusesLinkedFoldersWhenAsked) {
  test::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0700), 0);
  std::ofstream(tmp / "real/a.txt") << "a";
  std::ofstream(tmp / "real/b.log") << "b";
  ASSERT_EQ(symlink("real", (tmp / "linked").c_str()), 0);
  TDirFinder finder;
  TFindEntry e;
  ASSERT_EQ(finder.First(tmp / "real/*.txt", e), 0u);
  EXPECT_EQ(e.Name, "a.txt");
  // A search that found something ends with kErrNoMoreFiles; one that finds nothing at all fails
  // in First, with different numbers for no match and for a missing folder. The same finder may
  // start a new search at any point.
  EXPECT_EQ(finder.Next(e), kErrNoMoreFiles);
  EXPECT_EQ(finder.First(tmp / "real/*.none", e), kErrFileNotFound);
  EXPECT_EQ(finder.First(tmp / "nofolder/*", e), kErrPathNotFound);
  EXPECT_EQ(finder.First(tmp / "linked/*.txt", e), 0u);
  // The last argument refuses a folder that is itself a link; without it the link is followed, as
  // the line above shows.
  EXPECT_EQ(finder.First(tmp / "linked/*.txt", e, true), kErrAccessDenied);
  ASSERT_EQ(finder.First(tmp / "real/b.log", e), 0u);  // no wildcard: that one entry
  EXPECT_EQ(e.Size, 1);
  EXPECT_EQ(finder.Next(e), kErrNoMoreFiles);
}

}  // namespace
}  // namespace gs
