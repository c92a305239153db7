// Message file names: the flag suffix, the two extensions, given names, and
// the SMTP engine's slot served by the started library.
#include <gtest/gtest.h>

#include <filesystem>

#include "imap/IMAPFileName.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

TEST(IMAPFileNameTest, UniqueNamesCarryFlagsAndExtensionAndAreClaimed) {
  test::TempDir dir;
  const struct {
    int32_t Flags;
    bool Temporary;
    std::string Tail;
  } cases[] = {
      {0, false, ".imap"},
      {0, true, ".tmp"},
      {2, false, "-00000002.imap"},
      {26, true, "-0000001A.tmp"},
      {-1, false, "-FFFFFFFF.imap"},
  };
  for (const auto& c : cases) {
    const std::string name = MakeIMAPFileName(dir.Path() + "/inbox/", false, c.Flags, c.Temporary, false);
    ASSERT_GT(name.size(), c.Tail.size()) << c.Tail;
    EXPECT_EQ(name.substr(0, dir.Path().size() + 7), dir.Path() + "/inbox/");
    EXPECT_EQ(name.substr(name.size() - c.Tail.size()), c.Tail);
    // The unique part holds no "-" or "." of its own, so the store can read
    // the flags back from the name.
    const std::string stem = fs::path(name).filename().string();
    EXPECT_EQ(stem.find_first_of("-."), stem.size() - c.Tail.size()) << name;
    // The name handed out is the one claimed: nothing else appears.
    EXPECT_TRUE(fs::is_regular_file(name)) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "inbox"), fs::directory_iterator()), 5);
}

TEST(IMAPFileNameTest, BackslashFolderAndGivenName) {
  test::TempDir dir;
  const std::string name = MakeIMAPFileName(dir.Path() + "\\Sent", false, 0, false, false);
  EXPECT_EQ(fs::path(name).parent_path().string(), dir / "Sent");
  EXPECT_TRUE(fs::is_regular_file(name));

  EXPECT_EQ(MakeIMAPFileName("/m/a/msg1", true, 32, false, true), "/m/a/msg1-00000020.imap");
  EXPECT_EQ(MakeIMAPFileName("/m/a/msg1", true, 0, true, true), "/m/a/msg1.tmp");
  EXPECT_FALSE(fs::exists("/m/a"));
}

TEST(IMAPFileNameTest, SMTPEngineGetsTheStoresNames) {
  test::TempDir dir;
  ISMTPIMAPStore& store = SMTPIMAPStore();
  EXPECT_EQ(store.MakeIMAPFileName(dir / "x", true, 32, false, true), dir / "x-00000020.imap");
  const std::string made = store.MakeIMAPFileName(dir / "inbox/", false, 2, true, false);
  EXPECT_EQ(made.substr(made.size() - 13), "-00000002.tmp");
  EXPECT_TRUE(fs::is_regular_file(made));
}

}  // namespace
}  // namespace gs
