// The folder naming layer: IMAP and store forms, shared names, parents,
// joined paths, wrapper folders and their creation, the folder list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/StringUnitLists.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "imap/IMAPShared.h"
#include "imap/tests/IMAPTestSupport.h"
#include "runtime/tests/RuntimeTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Feeds tables of names to the folder naming functions and compares the results, then tries the
// wrapper functions on real folders in a temporary directory, and ends with the folder list and
// the search key table. The naming functions take no settings as arguments, so a test whose result
// depends on them publishes its own through TScopedIMAPSettings, which puts the earlier ones back
// when it goes out of scope. The wrapper tests share a fixture, and one of them also watches the
// directory cache through a recorder.
TEST(IMAPSharedTest, NormalizeIMAPFolderName) {
  TIMAPFolderSettings settings;
  settings.SpamFolderName = "Junk";
  test::TScopedIMAPSettings scoped(settings);
  const struct {
    std::string Name;
    // Separator of the incoming name; the result uses "/". A separator or "*" after "inbox" ends
    // the word and puts it in capitals, while "inboxes" and "Inbox2" are other folders and keep
    // their case.
    char Separator;
    // Replaces "~spam" by the published SpamFolderName, but just as the whole name and in this
    // case: "~Spam" and "~spam/x" come back unchanged.
    bool MapSpam;
    std::string Out;
  } cases[] = {
      {"inbox/Sub", '/', false, "INBOX/Sub"},
      {"inbox*", '/', false, "INBOX*"},
      {"inboxes", '/', false, "inboxes"},
      {"Inbox2", '/', false, "Inbox2"},
      {"~spam", '/', true, "Junk"},
      {"~spam", '/', false, "~spam"},
      {"~Spam", '/', true, "~Spam"},
      {"~spam/x", '/', true, "~spam/x"},
      {"inbox\\a\\b", '\\', false, "INBOX/a/b"},
      {"Work\\2024", '\\', false, "Work/2024"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeIMAPFolderName(c.Name, c.Separator, c.MapSpam), c.Out) << c.Name;
}

// A leading "~" hides a folder, except "~spam" in either case while the spam folder is enabled.
// The match is on the whole name, so "~spam2" stays hidden.
TEST(IMAPSharedTest, VisibleFolderNames) {
  const struct {
    std::string Name;
    bool SpamEnabled, Visible, IsSpam;
  } cases[] = {
      {"", false, true, false},          {"Sent", false, true, false},  {"~archive", true, false, false},
      {"~spam", false, false, false},    {"~SPAM", true, true, true},   {"~spam2", true, false, false},
  };
  for (const auto& c : cases) {
    // Starts as true so that a call which leaves the flag untouched for an ordinary name fails the
    // row.
    bool isSpam = true;
    EXPECT_EQ(IsVisibleFolderName(c.Name, c.SpamEnabled, isSpam), c.Visible) << c.Name;
    EXPECT_EQ(isSpam, c.IsSpam) << c.Name;
  }
}

TEST(IMAPSharedTest, SharedFolderNames) {
  const struct {
    std::string Name;
    bool Shared;
    std::string Owner, Rest;
  } cases[] = {
      {"~bob@example.org\\Team\\Plans", true, "bob@example.org", "Team\\Plans"},
      {"~bob@example.org", true, "bob@example.org", ""},
      {"~bob@example.org\\", true, "bob@example.org", ""},
      {"~bob\\x@example.org", false, "", ""},
      {"~bob\\Team", false, "", ""},
      {"~bob", false, "", ""},
      {"bob@example.org\\Team", false, "", ""},
      {"~", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string owner, rest;
    EXPECT_EQ(SplitSharedFolderName(c.Name, &owner, &rest), c.Shared) << c.Name;
    // What the two outputs hold after a refusal is left open.
    if (!c.Shared) continue;
    EXPECT_EQ(owner, c.Owner) << c.Name;
    EXPECT_EQ(rest, c.Rest) << c.Name;
  }
  EXPECT_TRUE(SplitSharedFolderName("~a@b\\c"));
  std::string owner;
  // The same split with the prefix and separator given by the caller; a null output is allowed for
  // a part that is not wanted.
  EXPECT_TRUE(ParseSharedPrefix("#users/a@b/c", "#users/", &owner, nullptr, '/'));
  EXPECT_EQ(owner, "a@b");
  // The prefix is compared with case: "#Users/" does not match "#users/".
  EXPECT_FALSE(ParseSharedPrefix("#Users/a@b", "#users/", nullptr, nullptr, '/'));
}

// The cut is at the last backslash, and blanks around it are trimmed. A single level has the
// parent "." and "." has an empty one, so a climb through parents comes to an end.
TEST(IMAPSharedTest, ParentFolder) {
  const struct {
    std::string Path;
    // Drops a trailing backslash before the cut: "a\b\" then gives "a" and "b", otherwise "a\b"
    // and an empty last part.
    bool Strip;
    std::string Parent, Last;
  } cases[] = {
      {"a\\b\\c", false, "a\\b", "c"},
      {"a", false, ".", "a"},
      {".", false, "", "."},
      {"a\\b\\", true, "a", "b"},
      {"a\\b\\", false, "a\\b", ""},
      {"a \\ b", false, "a", "b"},
  };
  for (const auto& c : cases) {
    std::string last;
    EXPECT_EQ(ParentFolder(c.Path, c.Strip, &last), c.Parent) << c.Path;
    EXPECT_EQ(last, c.Last) << c.Path;
  }
}

// Folder is cleaned before it is joined: ".." and "." levels, NUL bytes and outer separators go,
// so "..\..\etc" under "/mail/u/" ends as "/mail/u/etc". A backslash is put in between unless Root
// already ends in a slash. A leading INBOX becomes lower case, the store's form, and a
// 300-character level is not shortened.
TEST(IMAPSharedTest, JoinFolderPathStaysBelowTheRoot) {
  const struct {
    std::string Root, Folder, Path;
  } cases[] = {
      {"", "INBOX\\Sub", "inbox\\Sub"},
      {"", "Inbox", "inbox"},
      {"/mail/u", "Work\\2024\\", "/mail/u\\Work\\2024"},
      {"/mail/u/", "Work", "/mail/u/Work"},
      {"/mail/u/", "..\\..\\etc", "/mail/u/etc"},
      {"/mail/u", "/etc/./passwd", "/mail/u\\etc\\passwd"},
      {"/mail/u", std::string("a\0b", 3), "/mail/u\\ab"},
      {"/mail/u/", "..", "/mail/u"},
      {".", "", "."},
      {"/m", std::string(300, 'a') + "/.b", "/m\\" + std::string(300, 'a') + "\\.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinFolderPath(c.Root, c.Folder), c.Path) << c.Root << " + " << c.Folder;
}

class IMAPWrapperTest : public ::testing::Test {
protected:
  bool Exists(const std::string& name) const { return fs::exists(FDir / name); }
  // Creates the folder with its missing parents and returns its full path.
  std::string Make(const std::string& name, bool wrapper) const {
    fs::create_directories(FDir / name);
    // The unnamed stream creates an empty file and closes it at once; the file's presence is
    // enough to mark a wrapper.
    if (wrapper) std::ofstream(FDir / (name + "/wrapper.dat"));
    return FDir / name;
  }
  test::TempDir FDir;
};

TEST_F(IMAPWrapperTest, WrapperFoldersAndTheCachedAnswer) {
  const std::string wrapper = Make("group", true);
  const std::string plain = Make("plain", false);
  EXPECT_TRUE(IsWrapperFolder(wrapper, nullptr));
  EXPECT_FALSE(IsWrapperFolder(plain, nullptr));
  // Flags of 0 mean the state is unknown, so the disk is asked; a trailing slash does not disturb
  // that.
  EXPECT_TRUE(IsWrapperFolderCached(wrapper + "/", 0));
  EXPECT_TRUE(IsMailboxFolder(plain));
  EXPECT_FALSE(IsMailboxFolder(FDir / "missing"));

  // A known state is the answer, whatever the disk holds.
  TDirectoryNode known("group");
  // Known without kFolderIsWrapper means known to be no wrapper, which contradicts the
  // "wrapper.dat" on disk on purpose.
  known.FolderFlags = kFolderWrapperKnown;
  EXPECT_FALSE(IsWrapperFolder(wrapper, &known));
  EXPECT_EQ(known.FolderFlags, kFolderWrapperKnown);
  EXPECT_TRUE(IsWrapperFolderCached(plain, kFolderWrapperKnown | kFolderIsWrapper));
  EXPECT_FALSE(IsWrapperFolderCached(wrapper, kFolderWrapperKnown));

  // An unknown state is learnt and kept in the node.
  TDirectoryNode learnt("group"), learntPlain("plain");
  EXPECT_TRUE(IsWrapperFolder(wrapper, &learnt));
  EXPECT_EQ(learnt.FolderFlags, kFolderWrapperKnown | kFolderIsWrapper);
  EXPECT_FALSE(IsWrapperFolder(plain, &learntPlain));
  // A negative answer is kept too, told apart from an unknown state by the known bit.
  EXPECT_EQ(learntPlain.FolderFlags, kFolderWrapperKnown);
}

TEST_F(IMAPWrapperTest, ForceWrapperFoldersMakesTheMissingLevelsDownToStopPath) {
  test::TScopedIMAPSettings scoped(TIMAPFolderSettings(), FDir.Path() + "/");
  test::TDirCacheRecorder cache;
  Make("mbox", false);
  // StopPath is written with backslashes, a doubled one and a trailing one, yet must match the
  // levels of the first path. Levels are created down to StopPath itself; "dummy" lies below it,
  // so it is not made and the result is false although two folders were.
  EXPECT_FALSE(ForceWrapperFolders(FDir / "mbox/a/b/dummy", FDir / "mbox\\a\\\\b\\", true));
  for (const char* level : {"mbox/a", "mbox/a/b"}) {
    EXPECT_TRUE(fs::is_directory(FDir / level)) << level;
    EXPECT_TRUE(fs::is_regular_file(FDir / (std::string(level) + "/wrapper.dat"))) << level;
    EXPECT_EQ(fs::file_size(FDir / (std::string(level) + "/wrapper.dat")), 0u) << level;
  }
  EXPECT_FALSE(Exists("mbox/a/b/dummy"));
  EXPECT_FALSE(Exists("mbox/wrapper.dat")) << "an existing level stays as it was";
  // The upper level first, each registered as a known wrapper.
  EXPECT_EQ(cache.Calls(), (std::vector<std::string>{"AddDirectory " + (FDir / "mbox/a") + " 3",
                                                      "AddDirectory " + (FDir / "mbox/a/b") + " 3"}));
}

TEST_F(IMAPWrapperTest, ForceWrapperFoldersCreatesNothingOffItsPath) {
  Make("mbox/stop", false);
  // StopPath already exists here, so there is no level to create, and it is not turned into a
  // wrapper either.
  EXPECT_FALSE(ForceWrapperFolders(FDir / "mbox/stop/dummy", FDir / "mbox/stop", true));
  EXPECT_FALSE(Exists("mbox/stop/dummy"));
  EXPECT_FALSE(Exists("mbox/stop/wrapper.dat"));
  // A neighbour whose name merely begins like StopPath is no ancestor.
  EXPECT_FALSE(ForceWrapperFolders(FDir / "mbox/ab/x/dummy", FDir / "mbox/abc", true));
  // Checking the top missing level is enough, since nothing could exist below it.
  EXPECT_FALSE(Exists("mbox/ab"));
  // An existing leaf needs nothing.
  EXPECT_TRUE(ForceWrapperFolders(FDir / "mbox/stop", FDir / "mbox", true));
}

// Names are compared without case, and adding one again replaces its attributes instead of adding
// an entry: three calls leave two names.
TEST(IMAPSharedTest, FolderListKeepsOneEntryPerName) {
  TIMAPFolderList list;
  list.AddElement("Sent", "\\HasNoChildren");
  list.AddElement("SENT", "\\Marked");
  list.AddElement("INBOX", "\\HasChildren");
  EXPECT_EQ(list.Count(), 2);
  // Stops the test on null, because the next check dereferences the pointer.
  ASSERT_NE(list.Attributes("sent"), nullptr);
  EXPECT_EQ(*list.Attributes("sent"), "\\Marked");
  EXPECT_EQ(list.Attributes("Drafts"), nullptr);
  const std::unique_ptr<TAnsiStringList> names = list.ExportList();
  ASSERT_EQ(names->Count(), 2);
  const std::string text = list.ExportString();
  // Fixes no order of the names, just that both exports agree and that the last name also ends in
  // a line break.
  EXPECT_EQ(text, names->Strings(0) + "\r\n" + names->Strings(1) + "\r\n");
  EXPECT_NE(text.find("INBOX\r\n"), std::string::npos);
}

TEST(IMAPSharedTest, SearchKeysInTheirGroups) {
  const std::span<const TSearchKey> keys = IMAPSearchKeys();
  // Must hold before the fixed positions below are read.
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_STREQ(keys.front().Name, "ALL");
  EXPECT_STREQ(keys[14].Name, "BCC");
  EXPECT_EQ(keys[14].Kind, TSearchKeyKind::String);
  EXPECT_STREQ(keys.back().Name, "SMALLER");
  // Kinds never decrease along the table, so the keys of one kind stand together; a new key has to
  // go into its own group.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i - 1].Kind, keys[i].Kind) << keys[i].Name;
}

}  // namespace
}  // namespace gs
