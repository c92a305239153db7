// The IMAP folder services in the started library: the SMTP engine's folder
// names come from the folder tree's rules, with the spam folder's name and
// the mail root from the published snapshot.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/StructureUnit.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPShared.h"
#include "smtp/SMTPUnitServices.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TEST(IMAPLoadedTest, SMTPFolderNamesAndWrapperFoldersFollowThePublishedSettings) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const TIMAPFolderSettings savedSettings = IMAPFolderSettings();
  MailServer().Set(TMailServer::MailPath, dir / "mail");
  TIMAPFolderSettings settings;
  settings.SpamFolderName = "Junk";
  PublishIMAPFolderSettings(MailServer(), settings);

  EXPECT_EQ(IMAPFolderSettings().MailRoot, dir / "mail/");
  ISMTPIMAPStore& store = SMTPIMAPStore();
  EXPECT_EQ(store.NormalizeIMAPFolderName("inbox\\Sub\\", '/', false), "INBOX/Sub");
  EXPECT_EQ(store.NormalizeIMAPFolderName("~spam", '/', true), "Junk");

  const std::string mailbox = dir / "mail/example.org/bob";
  std::filesystem::create_directories(mailbox);
  EXPECT_FALSE(ForceWrapperFolders(mailbox + "/Projects/2024/dummy", mailbox + "/Projects/2024", true));
  EXPECT_TRUE(IsWrapperFolder(mailbox + "/Projects", nullptr));
  EXPECT_TRUE(IsWrapperFolder(mailbox + "/Projects/2024", nullptr));

  MailServer() = savedRecord;
  PublishIMAPFolderSettings(savedRecord, savedSettings);
}

}  // namespace
}  // namespace gs
