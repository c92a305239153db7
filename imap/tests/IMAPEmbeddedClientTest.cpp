// The embedded client over a real account's mailbox: folders made below the
// nearest existing one, folder ids made once and found again, cleaned names,
// escape attempts, flag changes by mask, and adding and expunging through
// the folder's store.
#include <gtest/gtest.h>

#include <filesystem>

#include "imap/FolderMetadata.h"
#include "imap/IMAPEmbeddedClient.h"
#include "imap/IMAPUnit.h"
#include "imap/tests/MailboxTestSupport.h"

namespace gs {
namespace {

class IMAPEmbeddedClientTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    TUserSetting user;
    ASSERT_TRUE(GetAccountSetting(Alice, user));
    Client = std::make_unique<TIMAPEmbeddedClient>(user, 0);
    Source = Dir / "source/";
    ForceDirectory(Source, true);
  }
  void TearDown() override {
    Client.reset();
    MailboxTest::TearDown();
  }
  // Message files moved into Folder; their ids.
  std::vector<std::string> AddMessages(const std::string& Folder, size_t Count, uint32_t Flags) {
    std::vector<std::string> files;
    for (size_t i = 0; i < Count; ++i) {
      files.push_back(Source + "v" + std::to_string(Next++) + ".imap");
      Put(files.back(), "Subject: voicemail\r\n\r\n");
    }
    std::vector<std::string> ids;
    EXPECT_TRUE(Client->AddItems(Folder, files, std::vector<uint32_t>(Count, Flags),
                                 std::vector<std::string>(Count, "&"), &ids));
    return ids;
  }
  std::vector<uint32_t> FlagsOf(const std::string& Folder) {
    std::vector<uint32_t> flags;
    auto items = Client->GetFolderContent(Folder);
    EXPECT_TRUE(items);
    if (items)
      for (TMessageStoreItem* item : *items) flags.push_back(item->Flags());
    return flags;
  }

  const std::string Alice = "alice@example.org", Bob = "bob@example.org";
  std::unique_ptr<TIMAPEmbeddedClient> Client;
  std::string Source;
  int Next = 1;
};

TEST_F(IMAPEmbeddedClientTest, CreatedFoldersGetOneIdAndAreFoundByIt) {
  ForceDirectory(Mailbox(Alice) + "A", true);
  const std::string id = Client->CreateFolder("A\\B\\C");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(IsDirectory(Mailbox(Alice) + "A/B/C"));
  EXPECT_EQ(Client->GetFolderID("A\\B\\C"), id);
  EXPECT_EQ(Client->GetFolderID("A/B/C"), id);
  EXPECT_EQ(Client->GetFolderById(id), "A\\B\\C");
  // An existing folder without an id gets one, made once.
  const std::string a = Client->GetFolderID("A");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, id);
  EXPECT_EQ(Client->GetFolderID("A"), a);
  EXPECT_EQ(Client->GetFolderById(a), "A");

  EXPECT_EQ(Client->GetFolderById("20000101000000-0001-none"), "");
  EXPECT_EQ(Client->Connection().IntegrateGW, gwNoIntegration);
  EXPECT_EQ(Client->GetFolderID("Missing"), "");
  EXPECT_FALSE(Client->SetMetaData("Missing", "/private/x", "1"));
  ASSERT_TRUE(Client->SetMetaData("..A/B", "/private/comment", "voicemail"));
  std::string value;
  ASSERT_TRUE(ReadFolderMetadata(Mailbox(Alice) + "A/B/metadata.dat", "/private/comment", value, false, false));
  EXPECT_EQ(value, "voicemail");
}

TEST_F(IMAPEmbeddedClientTest, NamesNeverLeaveTheMailbox) {
  ForceDirectory(Mailbox(Alice) + "Voicemail", true);
  ForceDirectory(Mailbox(Bob) + "Secret", true);
  // Cleaned names find the folder.
  const std::string id = Client->GetFolderID("Voicemail");
  for (const char* name : {"/Voicemail", "..Voicemail", "Vo..icemail", "\\Voicemail"})
    EXPECT_EQ(Client->GetFolderID(name), id) << name;
  // Escapes make and find nothing outside it.
  const std::string bobRoot = "../bob/Secret";
  for (const std::string& name : {bobRoot, std::string("A/../../bob/x"), std::string("/etc"),
                                  std::string("A\\\\B"), std::string("X\x01Y"), std::string("X\0Y", 3),
                                  std::string(MailRoot + "example.org/bob/Secret")}) {
    // What is made at all is a folder of Alice's own mailbox.
    const std::string made = Client->CreateFolder(name);
    if (!made.empty()) EXPECT_NE(Client->GetFolderById(made), "") << name;
  }
  // A name that cleans to the mailbox root makes nothing.
  for (const char* name : {"", "/", "..", "\\.."}) EXPECT_EQ(Client->CreateFolder(name), "") << name;
  EXPECT_FALSE(std::filesystem::exists(Mailbox(Bob) + "Secret/metadata.dat"));
  EXPECT_FALSE(std::filesystem::exists(Mailbox(Bob) + "x"));
  EXPECT_FALSE(std::filesystem::exists(MailRoot + "example.org/bob/x"));
  EXPECT_FALSE(std::filesystem::exists("/etc/metadata.dat"));
  EXPECT_FALSE(IsDirectory(Mailbox(Alice) + "X\x01Y"));
}

TEST_F(IMAPEmbeddedClientTest, FlagsChangeWithinTheMaskOnly) {
  ForceDirectory(Mailbox(Alice) + "Voicemail", true);
  const uint32_t flagged = kFlagFlagged, seen = kFlagSeen, answered = kFlagAnswered;
  const std::vector<std::string> ids = AddMessages("Voicemail", 3, flagged | answered);
  ASSERT_EQ(ids.size(), 3u);
  struct Case {
    TFlagMode Mode;
    std::vector<uint32_t> Words;
    uint32_t Mask;
    std::vector<uint32_t> After;
  };
  const Case cases[] = {
      // Only "\Seen" of each word counts; the other bits stay.
      {fmSet, {seen | answered, 0, seen}, seen, {flagged | answered | seen, flagged | answered, flagged | answered | seen}},
      {fmRemove, {seen | flagged, 0, seen | flagged}, seen | flagged, {answered, flagged | answered, answered}},
      {fmAdd, {flagged}, flagged, {answered | flagged, flagged | answered, answered}},  // a short word list
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Client->SetItemsFlags("Voicemail", ids, c.Words, c.Mode, c.Mask));
    EXPECT_EQ(FlagsOf("Voicemail"), c.After) << static_cast<int>(c.Mode);
  }
  // No id found: True, and the index is not written.
  const std::string index = Mailbox(Alice) + "Voicemail/imapindex.dat";
  const auto before = std::filesystem::last_write_time(index);
  const std::string text = test::Get(index);
  EXPECT_TRUE(Client->SetItemsFlags("Voicemail", {"nosuchid"}, {seen}, fmSet, seen));
  EXPECT_EQ(test::Get(index), text);
  EXPECT_EQ(std::filesystem::last_write_time(index), before);
  EXPECT_FALSE(Client->SetItemsFlags("Missing", ids, {seen}, fmSet, seen));
}

TEST_F(IMAPEmbeddedClientTest, AddAndExpungeThroughTheStore) {
  ForceDirectory(Mailbox(Alice) + "Voicemail", true);
  ForceDirectory(Mailbox(Alice) + "Other", true);
  const std::vector<std::string> ids = AddMessages("Voicemail", 2, 0);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(Source + "v1.imap"));  // moved, not copied
  EXPECT_EQ(Client->SelectedFolderName(), "Voicemail");
  TMessageStoreObject* store = nullptr;
  std::unique_ptr<TIMAPLockInfo> lock;
  auto items = Client->GetFolderContent("Voicemail", store, &lock);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->Name(), ids[0]);
  ASSERT_TRUE(lock);
  store->UnlockBox(lock, true);

  ASSERT_TRUE(Client->SetItemsFlags("Voicemail", {ids[0]}, {kFlagDeleted}, fmAdd, kFlagDeleted));
  EXPECT_TRUE(Client->Expunge("Voicemail"));
  items = Client->GetFolderContent("Voicemail");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->Name(), ids[1]);
  // Another folder is opened in its place; a missing one leaves the last.
  EXPECT_TRUE(Client->GetFolderContent("Other"));
  EXPECT_EQ(Client->SelectedFolderName(), "Other");
  EXPECT_FALSE(Client->GetFolderContent("Missing"));
  EXPECT_FALSE(Client->Expunge("Missing"));
  EXPECT_EQ(Client->SelectedFolderName(), "Other");
}

}  // namespace
}  // namespace gs
