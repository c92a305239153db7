// Group shared mailboxes: "sharedimap.dat" read and written, a share added
// twice, renamed and dropped with the group's access-list entry, the file's
// other entries kept by the first change, the notice to the SMTP and
// POP3/IMAP services once per change, and the account saves' call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountUnitSave.h"
#include "imap/IMAPACL.h"
#include "imap/SharedMailboxes.h"
#include "imap/tests/MailboxTestSupport.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ServiceSocketRecorder.h"

namespace gs {
namespace {

class SharedMailboxesTest : public test::MailboxTest {
protected:
  std::string TeamACL() { return test::Get(Mailbox("team@example.org") + kACLFileName); }
  std::string SharedFile() { return test::Get(ConfigFolder + kSharedMailboxesFile); }
};

TEST(SharedMailboxLinesTest, ReadAndFormatted) {
  const std::string text =
      "team@example.org/.;Team;;1\r\n"
      "crew@example.org/Projects;Crew Projects;other.org;[team@example.org];0\n"
      "sales@example.org;Sales;*;1\r\n"
      "no fields\r\n"
      ";Nameless;;1\r\n"
      "owner@example.org;;x;1\r\n" +
      std::string(kMaxSharedMailboxLine + 1, 'x') + ";Long;;1\r\n";
  const std::vector<MailboxInfo::TGeneralMailboxInfo> list = ParseSharedMailboxes(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].OwnerEmail, "team@example.org");
  EXPECT_EQ(list[0].FFolder, ".");
  EXPECT_EQ(list[0].FImaginaryMailbox, "Team");
  EXPECT_EQ(list[0].FDomain, "");
  EXPECT_TRUE(list[0].RootInselectable);
  EXPECT_EQ(list[1].FFolder, "Projects");
  EXPECT_EQ(list[1].FImaginaryMailbox, "Crew Projects");
  EXPECT_EQ(list[1].FDomain, "other.org;[team@example.org]");
  EXPECT_FALSE(list[1].RootInselectable);
  EXPECT_EQ(list[2].FFolder, "");
  EXPECT_EQ(FormatSharedMailboxLine(list[0]), "team@example.org/.;Team;;1");
  EXPECT_EQ(FormatSharedMailboxLine(list[1]), "crew@example.org/Projects;Crew Projects;other.org;[team@example.org];0");
  EXPECT_EQ(FormatSharedMailboxLine(list[2]), "sales@example.org;Sales;*;1");
}

TEST_F(SharedMailboxesTest, AddedTwiceRenamedAndDropped) {
  ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", false));
  ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", false));
  EXPECT_EQ(SharedFile(), "team@example.org/.;Team;;1\r\n");
  EXPECT_EQ(TeamACL(), "[team@example.org],.=lr\r\n");
  ASSERT_EQ(SharedMailboxList().size(), 1u);

  ASSERT_TRUE(SetSharedMailbox("Team@Example.org", "Team Renamed", false));
  EXPECT_EQ(SharedFile(), "team@example.org/.;Team Renamed;;1\r\n");
  EXPECT_EQ(TeamACL(), "[team@example.org],.=lr\r\n");

  ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team Renamed", true));
  EXPECT_EQ(SharedFile(), "");
  EXPECT_EQ(TeamACL(), "");
  EXPECT_TRUE(SharedMailboxList().empty());
}

TEST_F(SharedMailboxesTest, DroppingAMissingShareClearsTheInboxEntry) {
  Put(Mailbox("team@example.org") + kACLFileName, "bob@example.org,inbox=lr\r\n[team@example.org],inbox=lr\r\n");
  ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", true));
  EXPECT_EQ(TeamACL(), "bob@example.org,inbox=lr\r\n");
  EXPECT_EQ(SharedFile(), "");
}

// The list holds the file of the configuration folder before the first
// change (here: a process whose configuration folder has a list already),
// so the first change keeps the file's entries.
TEST_F(SharedMailboxesTest, FirstChangeKeepsTheFile) {
  const std::string config = Dir / "config2/";
  Put(config + kSharedMailboxesFile, "crew@example.org/Projects;Crew;other.org;0\r\n");
  SetConfigPath(config);
  ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", false));
  EXPECT_EQ(test::Get(config + kSharedMailboxesFile),
            "crew@example.org/Projects;Crew;other.org;0\r\nteam@example.org/.;Team;;1\r\n");
}

TEST_F(SharedMailboxesTest, RefusedChangesWriteNothing) {
  EXPECT_FALSE(SetSharedMailbox("", "Team", false));
  EXPECT_FALSE(SetSharedMailbox("team@example.org", "", false));
  EXPECT_FALSE(SetSharedMailbox("team@unserved.example", "Team", false));
  EXPECT_FALSE(std::filesystem::exists(ConfigFolder + kSharedMailboxesFile));
  EXPECT_TRUE(SharedMailboxList().empty());
}

TEST_F(SharedMailboxesTest, EachChangeTellsBothServicesOnce) {
  const std::string savedFolder = RuntimeFolder();
  const bool savedServices = RunAsServices;
  RunAsServices = false;
  test::TempDir run;
  SetRuntimeFolder(run.Path());
  {
    test::TServiceSocket smtp(ServiceSocketPath(ServiceTypeName(stSMTP, false, false)));
    test::TServiceSocket pop3(ServiceSocketPath(ServiceTypeName(stPOP3, false, false)));
    ASSERT_TRUE(smtp.Listening());
    ASSERT_TRUE(pop3.Listening());
    ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", false));
    ASSERT_TRUE(SetSharedMailbox("team@example.org", "Team", true));
    const std::string notice = NoticeFrame(false, kSharedMailboxNotice, kSharedMailboxNoticeParam, 0);
    EXPECT_EQ(smtp.Frames(2), std::vector<std::string>(2, notice));
    EXPECT_EQ(pop3.Frames(2), std::vector<std::string>(2, notice));
  }
  SetRuntimeFolder(savedFolder);
  RunAsServices = savedServices;
}

// Connection threads resolve against the list while administration
// changes it.
TEST_F(SharedMailboxesTest, ReadersWhileTheListChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        MailboxInfo::TGeneralMailboxInfo entry;
        if (FindSharedMailbox("Team\\Plans", entry)) {
          EXPECT_EQ(entry.OwnerEmail, "team@example.org");
          ++found;
        }
        (void)SharedMailboxList();
        // The lock lets a writer in only between readers (as between
        // connections' resolutions), never past a reader that never pauses.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(SetSharedMailbox("team@example.org", "Team", i % 2 != 0));
    // More entries, so the list grows and moves while it is read.
    EXPECT_TRUE(SetSharedMailbox("g" + std::to_string(i) + "@example.org", "G" + std::to_string(i), false));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(SharedMailboxList().size(), 10u);
}

// The account saves reach the list through the seam the unit serves.
TEST_F(SharedMailboxesTest, AccountSavesSetTheShare) {
  AccountSaveCalls().SetSharedGroupFolder("team@example.org", "Team", false);
  ASSERT_EQ(SharedMailboxList().size(), 1u);
  EXPECT_EQ(SharedMailboxList()[0].FImaginaryMailbox, "Team");
  AccountSaveCalls().SetSharedGroupFolder("team@example.org", "Team", true);
  EXPECT_TRUE(SharedMailboxList().empty());
}

}  // namespace
}  // namespace gs
