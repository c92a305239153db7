// The single inbox's view of a real account's mailbox (the embedded IMAP
// store in a temporary mail root): folders found by id and by path, made
// with the synchronisation's mark, messages listed and added with their
// flags, \Seen set and cleared, messages deleted and expunged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imap/FolderMetadata.h"
#include "imap/IMAPEmbeddedClient.h"
#include "imap/tests/MailboxTestSupport.h"
#include "sync/SingleInboxIMAP.h"

namespace gs {
namespace {

constexpr uint32_t kSeen = 2, kAnswered = 4, kFlagged = 8, kDeleted = 32;

class SingleInboxIMAPTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    TUserSetting user;
    ASSERT_TRUE(GetAccountSetting(Alice, user));
    Client = std::make_unique<TIMAPSimpleClient>(user);
  }
  void TearDown() override {
    Client.reset();
    MailboxTest::TearDown();
  }
  // Message files made from voicemail items, ready to add.
  std::vector<std::unique_ptr<IMAPAddingFileItem>> Files(const std::vector<TCiscoItem>& items) {
    std::vector<std::unique_ptr<IMAPAddingFileItem>> files;
    for (const TCiscoItem& item : items) {
      files.push_back(std::make_unique<IMAPAddingFileItem>(&item));
      files.back()->FileName = Dir / ("source/" + item.Id + ".imap");
      Put(files.back()->FileName, "Subject: " + item.Id + "\r\n\r\nbody\r\n");
    }
    return files;
  }
  // The folder's messages as file id -> flags, in store order.
  std::vector<std::pair<std::string, uint32_t>> Content(const std::string& folder) {
    std::vector<std::pair<std::string, uint32_t>> out;
    auto items = Client->GetFolderItems(folder);
    EXPECT_TRUE(items) << folder;
    if (items)
      for (const auto& item : *items) out.emplace_back(item->Id, item->Flags);
    return out;
  }
  static TCiscoItem Voice(const std::string& id, uint32_t flags) {
    TCiscoItem item;
    item.Id = id;
    item.Flags = flags;
    return item;
  }

  const std::string Alice = "alice@example.org";
  std::unique_ptr<TIMAPSimpleClient> Client;
};

TEST_F(SingleInboxIMAPTest, FoldersByPathAndById) {
  EXPECT_EQ(Client->GetFolderByPath("voiceinbox"), "");
  const std::string id = Client->CreateFolder("voiceinbox");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Client->GetFolderByPath("voiceinbox"), id);
  EXPECT_EQ(Client->GetFolderByID(id), "voiceinbox");
  EXPECT_EQ(Client->GetFolderByID("no-such-id"), "");
  EXPECT_TRUE(Client->FolderIdMatches("voiceinbox", id));
  EXPECT_FALSE(Client->FolderIdMatches("voiceinbox", id + "x"));
  EXPECT_FALSE(Client->FolderIdMatches("voicesent", ""));
  std::string mark;
  ASSERT_TRUE(ReadFolderMetadata(Mailbox(Alice) + "voiceinbox/metadata.dat", kCiscoSyncFolderMeta, mark, false, false));
  EXPECT_EQ(mark, "1");
  // The synchronisation's own changes carry notification flag 1.
  EXPECT_EQ(Client->EmbeddedClient->Store().NotificationFlags, kCiscoSyncNotifFlags);

  // A renamed folder keeps its id.
  std::filesystem::rename(Mailbox(Alice) + "voiceinbox", Mailbox(Alice) + "Voicemail");
  EXPECT_EQ(Client->GetFolderByID(id), "Voicemail");
  EXPECT_FALSE(Client->FolderIdMatches("voiceinbox", id));

  // A path that cannot be made gives no id.
  Put(Mailbox(Alice) + "plain", "a file");
  EXPECT_EQ(Client->CreateFolder("plain/voicesent"), "");
  EXPECT_EQ(Client->CreateFolder(""), "");
}

TEST_F(SingleInboxIMAPTest, MessagesAddedFlaggedAndExpunged) {
  ASSERT_FALSE(Client->CreateFolder("voiceinbox").empty());
  EXPECT_TRUE(Content("voiceinbox").empty());
  EXPECT_FALSE(Client->GetFolderItems("missing"));

  const std::vector<TCiscoItem> voices = {Voice("c1", kSeen), Voice("c2", 0), Voice("c3", 0)};
  std::vector<std::unique_ptr<IMAPAddingFileItem>> files = Files(voices);
  std::unique_ptr<TSyncedItems> added;
  ASSERT_TRUE(Client->AddFolderItems("voiceinbox", files, added));
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 3u);
  std::vector<std::pair<std::string, uint32_t>> content = Content("voiceinbox");
  ASSERT_EQ(content.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*added)[i]->TKFileId, content[i].first);
    EXPECT_EQ((*added)[i]->CiscoID, voices[i].Id);
    EXPECT_EQ((*added)[i]->Flags, voices[i].Flags);
    EXPECT_EQ(content[i].second & kSeen, voices[i].Flags) << i;
    EXPECT_FALSE(std::filesystem::exists(files[i]->FileName));  // moved in
  }
  const std::string f1 = content[0].first, f2 = content[1].first, f3 = content[2].first;

  // \Seen follows the item; \Flagged and \Answered stay; unknown ids are skipped.
  ASSERT_TRUE(Client->EmbeddedClient->SetItemsFlags("voiceinbox", {f1, f2}, {kFlagged | kAnswered, kFlagged}, fmAdd,
                                                    0xFFFFFFFFu));
  TSyncedItems change;
  change.push_back(std::make_unique<TSyncedItem>(f1, "c1", 0));
  change.push_back(std::make_unique<TSyncedItem>(f2, "c2", kSeen | kDeleted));
  change.push_back(std::make_unique<TSyncedItem>("gone", "c9", kSeen));
  ASSERT_TRUE(Client->ChangeFolderItems("voiceinbox", change));
  content = Content("voiceinbox");
  EXPECT_EQ(content[0].second & (kSeen | kFlagged | kAnswered | kDeleted), kFlagged | kAnswered);
  EXPECT_EQ(content[1].second & (kSeen | kFlagged | kDeleted), kSeen | kFlagged);

  // Deleting c2 also expunges what the user had flagged deleted before (c3).
  ASSERT_TRUE(Client->EmbeddedClient->SetItemsFlags("voiceinbox", {f3}, {kDeleted}, fmAdd, kDeleted));
  TSyncedItems remove;
  remove.push_back(std::make_unique<TSyncedItem>(f2, "c2", 0));
  ASSERT_TRUE(Client->DeleteFolderItems("voiceinbox", remove));
  content = Content("voiceinbox");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].first, f1);
}

TEST_F(SingleInboxIMAPTest, AFailedAddGivesNoRows) {
  ASSERT_FALSE(Client->CreateFolder("voiceinbox").empty());
  const std::vector<TCiscoItem> voices = {Voice("ok", 0), Voice("lost", 0)};
  std::vector<std::unique_ptr<IMAPAddingFileItem>> files = Files(voices);
  files[1]->FileName = Dir / "source/never-made.imap";
  std::unique_ptr<TSyncedItems> added = std::make_unique<TSyncedItems>();
  EXPECT_FALSE(Client->AddFolderItems("voiceinbox", files, added));
  EXPECT_FALSE(added);
  // A folder that is not there takes nothing.
  const std::vector<TCiscoItem> more = {Voice("x", 0)};
  files = Files(more);
  EXPECT_FALSE(Client->AddFolderItems("missing", files, added));
  EXPECT_FALSE(added);
}

}  // namespace
}  // namespace gs
