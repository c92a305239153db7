// The IMAP folder services in the started library: the SMTP engine's folder
// names come from the folder tree's rules, with the spam folder's name and
// the mail root from the published snapshot; a connection that integrates
// the groupware finds its groupware folders among its folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPGWLinks.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPStoreNotify.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPSyncFilesQueue.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxResolution.h"
#include "imap/MessageStoreObject.h"
#include "net/tests/LoopbackPeer.h"
#include "platform/DateTimeCore.h"
#include "plugin/SettingsLoader.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/tests/GroupwareStandIn.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The settings record and the folder settings belong to the whole process, so copies are taken
// first and published again at the end. The checks in between are all EXPECTs, so a failed one
// still lets the restore run.
TEST(IMAPLoadedTest, SMTPFolderNamesAndWrapperFoldersFollowThePublishedSettings) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const TIMAPFolderSettings savedSettings = IMAPFolderSettings();
  // The path is given without a closing slash on purpose: the published MailRoot is expected to
  // end in one, so "mail" becomes "mail/".
  MailServer().Set(TMailServer::MailPath, dir / "mail");
  TIMAPFolderSettings settings;
  settings.SpamFolderName = "Junk";
  PublishIMAPFolderSettings(MailServer(), settings);

  EXPECT_EQ(IMAPFolderSettings().MailRoot, dir / "mail/");
  ISMTPIMAPStore& store = SMTPIMAPStore();
  // Three rules in one name: backslashes become the given delimiter, the trailing one is dropped,
  // and a leading "inbox" is put in capitals while "Sub" keeps its case.
  EXPECT_EQ(store.NormalizeIMAPFolderName("inbox\\Sub\\", '/', false), "INBOX/Sub");
  // "~spam" stands for the spam folder and yields the name published above, so the result shows
  // that the store reads the snapshot.
  EXPECT_EQ(store.NormalizeIMAPFolderName("~spam", '/', true), "Junk");

  const std::string mailbox = dir / "mail/example.org/bob";
  std::filesystem::create_directories(mailbox);
  // The false result does not mean that nothing happened: only the mailbox folder existed before
  // the call, and afterwards both levels below it count as wrapper folders.
  EXPECT_FALSE(ForceWrapperFolders(mailbox + "/Projects/2024/dummy", mailbox + "/Projects/2024", true));
  EXPECT_TRUE(IsWrapperFolder(mailbox + "/Projects", nullptr));
  EXPECT_TRUE(IsWrapperFolder(mailbox + "/Projects/2024", nullptr));

  // Assigning the record does not by itself change the published snapshot, so the publish has to
  // follow.
  MailServer() = savedRecord;
  PublishIMAPFolderSettings(savedRecord, savedSettings);
}

TEST(IMAPLoadedTest, GroupwareFoldersResolveAsLinkedFolders) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  PublishMailServerSettings();
  test::TGroupwarePipeRoute route(dir / "run");
  // Builds a handler that ignores its arguments and gives the same text on every call.
  const auto reply = [](const std::string& text) { return [text](const std::vector<std::string>&) { return text; }; };
  // The folder info reply is a line of field names and a line of values, both split at "&", with
  // the values percent-encoded. Thus "folderid%3Dt1%26" reads "folderid=t1&", which is where the
  // FolderID "t1" checked below comes from, and the fourth value, "T", is the folder type.
  test::TGroupwareStandIn groupware({
      {"LoginUser", reply("S1")},
      {"OpenGroup", reply("G1")},
      {"GetFolderUpdate", reply("u1")},
      {"OpenFolder", reply("F1")},
      {"GetFolderInfo", reply("FdrShared&FdrOwner&Fdr_Default&FdrType&MasterGroupType&fdrparam\r\n"
                              "0&alice%40example.org&1&T&0&folderid%3Dt1%26\r\n")},
      {"GetGroupAccessRights", reply("2")},
  });
  // Declared before the connection, which keeps a bare pointer to it, so that the link is
  // destroyed after the connection.
  TGWLink link;
  link.Email = "alice@example.org";
  TIMAPConnection connection;
  connection.Email = link.Email;
  connection.User.Set(TUserSetting::Attribute, aaUser);
  // Relative to the mail root and closed by a slash: "mail/" and "example.org/alice/" and "Tasks/"
  // together make the full path expected below.
  connection.User.Set(UserFields::MailBoxPath, "example.org/alice/");
  connection.IntegrateGW = gwBasicIntegration;
  connection.GWLink = &link;

  TMailboxInfo info;
  ASSERT_TRUE(GetMailboxInfo(connection, "Tasks", info));
  EXPECT_TRUE(info.Specific.IsGW);
  EXPECT_EQ(info.Specific.FolderType, 'T');
  EXPECT_EQ(link.FolderID, "t1");
  // The test creates no Tasks directory itself, so its presence shows that resolving the mailbox
  // made it.
  EXPECT_TRUE(std::filesystem::is_directory(info.Specific.FullFolderPath));
  EXPECT_EQ(info.Specific.FullFolderPath, dir / "mail/example.org/alice/Tasks/");
  // The login has to come before the other groupware calls, and it carries the address of the
  // link.
  EXPECT_EQ(groupware.Calls().front(), "LoginUser alice@example.org");
  MailServer() = savedRecord;
  PublishMailServerSettings();
}

// The store's "add" and "delete" reach a UDP listener (socat) through the
// notifications the started library serves the store.
TEST(IMAPLoadedTest, AddedAndExpungedMessagesReachTheListeners) {
  test::TLoopbackPeer socat;
  const std::string got = socat.File("got.txt", "");
  // With -u socat only copies from the UDP port to the file, appending each datagram, so the file
  // holds them in order of arrival.
  GS_REQUIRE_PEER(socat, "socat",
                  {"-u", "UDP4-RECV:" + std::to_string(socat.Port) + ",bind=127.0.0.1", "OPEN:" + got + ",creat,append"},
                  "");
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const std::string folder = dir / "mail/example.org/alice/INBOX/";
  std::filesystem::create_directories(folder);
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  MailServer().Set(TMailServer::NotificationListeners, "127.0.0.1:" + std::to_string(socat.Port));
  MailServer().Set(TMailServer::NotifyChanges, 1);
  // The notifications work from published settings, so changing the record is not enough; the same
  // publishers run again at the end with the saved record.
  PublishMailServerSettings();
  PublishIMAPStoreSettings(MailServer());
  PublishGroupwareRecordsSettings(MailServer());
  // Reads the whole file anew on each call, because another process is appending to it.
  const auto text = [&got] {
    std::ifstream in(got, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  };
  // Probes until socat has bound its port.
  for (int i = 0; i < 100 && text().empty(); ++i) {
    // A datagram sent before the port is bound is lost, so the probe is repeated every 50 ms, for
    // about 5 s at most.
    SendIMAPStoreNotification("probe@example.org", kIMAPNotifyAdd, "probe", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Several probes may have arrived, so their length is measured and the final comparison starts
  // after them.
  const size_t skip = text().size();
  ASSERT_GT(skip, 0u) << "no datagram reached socat";

  TMailboxInfo info;
  info.Specific.FullFolderPath = folder;
  info.General.OwnerEmail = "alice@example.org";
  info.General.Mailbox = "INBOX";
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox("alice@example.org", info, nullptr, false, nullptr));
  const std::string source = dir / "m.eml";
  // The unnamed stream is closed at the end of this statement, so the message is completely on
  // disk before the store copies it.
  std::ofstream(source, std::ios::binary) << "Subject: x\r\n\r\n";
  uint32_t uid = 0;
  std::string id;
  // The message is added with the deleted flag already set, so Expunge can remove it without a
  // flag change in between.
  ASSERT_TRUE(store.AddCopyFile(source, kFlagDeleted, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
  // Taken before Expunge, while the index can still find the message by its UID.
  const std::string file = folder + store.FindByUID(uid)->Full();
  store.Expunge();
  const std::string params = file + ";" + std::to_string(uid) + ";INBOX\r\n";
  const std::string expected = "IMAP;alice@example.org;add;item;" + params + "IMAP;alice@example.org;delete;item;" + params;
  // Waits about 1 s at most for the full length. The exact comparison afterwards also fails on
  // swapped or additional notices.
  for (int i = 0; i < 100 && text().size() < skip + expected.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(text().substr(skip), expected);

  MailServer() = savedRecord;
  PublishMailServerSettings();
  PublishIMAPStoreSettings(savedRecord);
  PublishGroupwareRecordsSettings(savedRecord);
}

// A folder whose periodic comparison is due: the store hands it to the
// process's sync-files queue, whose worker reports the file the index does
// not know through the update queue; the next check takes it. The record's
// extra hours reach the store through the settings publishers.
TEST(IMAPLoadedTest, ADueFolderIsComparedInTheBackgroundAndTheRecordSetsTheInterval) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  MailServer().Set(TMailServer::IMAPFileSyncHours, 72);
  // Runs the whole list of publishers instead of naming one, which also checks that the store
  // settings are part of that list.
  for (const TSettingsPublisher& publisher : SettingsPublishers()) publisher.Publish();
  EXPECT_EQ(IMAPStoreSettings().IMAPFileSyncHours, 72);
  const std::string folder = dir / "mail/example.org/alice/INBOX/";
  std::filesystem::create_directories(folder);
  TMailboxInfo info;
  info.Specific.FullFolderPath = folder;
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox("alice@example.org", info, nullptr, false, nullptr));
  // Times are counted in days, hence the division by 24. The next comparison must lie at least
  // 95.9 hours ahead, nearly 24 more than the record's 72.
  EXPECT_GE(store.MailboxNextFileSync, NowLocal() + 95.9 / 24);
  // Written straight into the folder after the box was opened, so the index has no entry for it.
  std::ofstream(folder + "late.imap") << "Subject: late\r\n\r\n";
  // The folder's counters say the comparison is due.
  store.MailboxNextFileSync = 0;
  // The due time is saved under the box lock, and the forced reload makes the refresh start from
  // the saved state.
  std::unique_ptr<TIMAPLockInfo> lock = store.LockBox(false);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(store.SaveBox(lock.get()));
  store.UnlockBox(lock, false);
  store.ForceReload();
  ASSERT_TRUE(store.RefreshBox(true, nullptr, false, false));
  EXPECT_NE(IMAPSyncFilesQueue(), nullptr);
  // The comparison runs on another thread, so the box is checked every 10 ms until the file turns
  // up, for about 5 s at most.
  for (int i = 0; i < 500 && store.GetItemCount() == 0; ++i) {
    store.CheckBox(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(store.GetItemCount(), 1);
  EXPECT_EQ(store.GetItem(0)->Full(), "late.imap");
  store.CloseBox();
  MailServer() = savedRecord;
  for (const TSettingsPublisher& publisher : SettingsPublishers()) publisher.Publish();
}

}  // namespace
}  // namespace gs
