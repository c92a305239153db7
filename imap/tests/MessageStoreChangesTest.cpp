// Expunging, forgetting removed files and adding files to a folder's store:
// the untagged lines, the expunged list, the files on disk, the ids handed
// back and the announcements to the change listeners.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "imap/IMAPStoreNotify.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestFixture.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/ChildProcess.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {
namespace {

// Drives a message store against a real folder and compares its view with the files on disk, the
// expunged list and the announcements. The fixture opens the store under test, while short-lived
// second stores on the same folder play other sessions: they set flags, save them under the folder
// lock, or read back what was stored. Announcements go through a process-wide notifier into a
// static list, so a test discards earlier lines before the step it checks. The last part runs this
// same executable again as a child process that adds messages while the parent expunges, and then
// checks that index and folder agree.
constexpr const char* kOwner = "alice@example.org";

// What the store announced, one "service;account;action;object;params;flags"
// line each.
struct TNotifications {
  // Function-local statics, because the notifier is a plain function with no object to keep its
  // lines in. The lines therefore outlive a test, and whoever touches them must hold this mutex.
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static bool Record(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                     const std::string& Params, int32_t Flags) {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().push_back(std::to_string(Service) + ";" + Account + ";" + std::to_string(Action) + ";" +
                      std::to_string(Object) + ";" + Params + ";" + std::to_string(Flags));
    return true;
  }
  // Hands over the lines and leaves an empty list in one step under the lock. Tests use it both to
  // check announcements and, ignoring the result, to drop those of their preparation.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock());
    return std::exchange(Lines(), {});
  }
};

class MessageStoreChangesTest : public test::MailboxStoreTest {
protected:
  // The base must be set up first, since Dir and Folder are used here. Setting the notifier
  // returns the one before it, which TearDown puts back; the Take that follows drops lines left in
  // the static list by an earlier test.
  void SetUp() override {
    MailboxStoreTest::SetUp();
    Source = Dir / "source/";
    std::filesystem::create_directories(Source);
    Info.Specific.FullFolderPath = Folder;
    Info.General.OwnerEmail = kOwner;
    Info.General.Mailbox = "INBOX";
    FSavedNotifier = SetIMAPStoreNotifier(TNotifications::Record);
    TNotifications::Take();
  }
  void TearDown() override {
    SetIMAPStoreNotifier(FSavedNotifier);
    MailboxStoreTest::TearDown();
  }
  // The record alone is not enough: the switch is set in it and then published to the store
  // settings, so call this before the step that should or should not announce.
  void Notify(bool On) {
    MailServer().Set(TMailServer::NotifyChanges, On ? 1 : 0);
    PublishStore();
  }
  // A source message file with a text of its own.
  std::string Message(const std::string& Name) {
    // The same name gives the same path, so a second call writes the file anew. That is how tests
    // get a source again after a move has taken it away.
    const std::string file = Source + Name;
    Write(file, "Subject: " + Name + "\r\n\r\nbody of " + Name + "\r\n");
    return file;
  }
  // A store opened on the folder (holding N copied messages when asked).
  std::unique_ptr<TMessageStoreObject> Open(bool Selected, size_t Count = 0) {
    auto store = std::make_unique<TMessageStoreObject>(Selected);
    EXPECT_TRUE(store->OpenBox(kOwner, Info, nullptr, false, nullptr));
    std::vector<std::string> files;
    for (size_t i = 1; i <= Count; ++i) files.push_back(Message("s" + std::to_string(i) + ".eml"));
    if (Count != 0) {
      std::vector<uint32_t> uids;
      // The flag and keyword lists run parallel to the files, so they get Count entries too; "&"
      // is the raw form of no keywords. The false after them asks for a copy, which keeps the
      // source files.
      EXPECT_TRUE(store->AddCopyFiles(files, std::vector<uint32_t>(Count, kFlagSeen),
                                      std::vector<std::string>(Count, "&"), false, uids, nullptr, "", nullptr,
                                      nullptr, nullptr, false, nullptr, nullptr));
      // Drops the lines caused by the preparation, so that a test sees the untagged lines of its
      // own steps.
      store->UpdateList.clear();
    }
    return store;
  }
  // Gives the items at the 0-based positions the flags and saves, as
  // another session of the folder would.
  void Flag(const std::vector<size_t>& Positions, uint32_t Flags) {
    // The lock obtained by OpenBox is kept through SaveBox and given back by UnlockBox, so no
    // other session can save between the read and the write. The store under test is not told: it
    // has to find the new flags in the folder's index by itself.
    TMessageStoreObject other(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(other.OpenBox(kOwner, Info, &lock, false, nullptr));
    for (size_t at : Positions) other.GetItem(static_cast<int32_t>(at))->SetFlags(Flags);
    EXPECT_TRUE(other.SaveBox(lock.get()));
    other.UnlockBox(lock, false);
  }
  static std::vector<std::string> Files(const TMessageStoreObject& Store) {
    std::vector<std::string> files;
    for (const TExistFile& f : Store.ExistFilesList()) files.push_back(f.Name);
    return files;
  }

  std::string Source;
  TMailboxInfo Info;

private:
  TIMAPStoreNotifier FSavedNotifier = nullptr;
};

TEST_F(MessageStoreChangesTest, ExpungeDropsDeletedMessagesLastFirst) {
  Notify(true);
  auto store = Open(true, 5);
  ASSERT_EQ(store->GetItemCount(), 5);
  // UIDs and names are copied out now, because the items of expunged messages are gone afterwards
  // and could not be asked.
  const uint32_t uid2 = store->GetItem(1)->UID(), uid4 = store->GetItem(3)->UID();
  const std::string file2 = store->GetItem(1)->Full(), file4 = store->GetItem(3)->Full();
  const std::vector<std::string> kept{store->GetItem(0)->Full(), store->GetItem(2)->Full(), store->GetItem(4)->Full()};
  Flag({1, 3}, kFlagSeen | kFlagDeleted);
  EXPECT_NE(store->CheckBox(false), "");  // the FETCH lines of the flag changes
  TNotifications::Take();
  // Taken after the flag changes, which use up mod-sequences of their own, so that the expunges
  // are the next ones counted from here.
  const auto before = static_cast<uint64_t>(store->GetMailboxModSeq());

  store->Expunge();
  // Going from the last message down keeps the remaining numbers valid for the client. Had message
  // 2 gone first, message 4 would have become 3 and "* 4 EXPUNGE" would name the wrong one.
  EXPECT_EQ(store->UpdateList, (std::vector<std::string>{"* 4 EXPUNGE", "* 2 EXPUNGE"}));
  EXPECT_EQ(Files(*store), kept);
  EXPECT_FALSE(Exists(Folder + file2));
  EXPECT_FALSE(Exists(Folder + file4));
  for (const std::string& name : kept) EXPECT_TRUE(Exists(Folder + name)) << name;
  // Positions here count from 1, and the former fifth message is now the third.
  EXPECT_EQ(store->GetSortFileName(3, true)->Full(), kept[2]);

  // Another store reads the same: both UIDs expunged, at consecutive
  // mod-sequences, the 4th message's first.
  TMessageStoreObject other(false);
  ASSERT_TRUE(other.OpenBox(kOwner, Info, nullptr, false, nullptr));
  EXPECT_EQ(other.GetItemCount(), 3);
  std::string since;
  // Message 4 was expunged at before + 1 and message 2 at before + 2. Asking since "before" gives
  // both, in ascending UID order and not in order of expunging; asking since before + 1 leaves out
  // message 4, as the bound itself is excluded.
  ASSERT_TRUE(other.ExpungedDB.GetExpungedSince(before, since));
  EXPECT_EQ(since, std::to_string(uid2) + "," + std::to_string(uid4));
  ASSERT_TRUE(other.ExpungedDB.GetExpungedSince(before + 1, since));
  EXPECT_EQ(since, std::to_string(uid2));
  EXPECT_EQ(other.GetMailboxModSeq(), static_cast<int64_t>(before + 2));

  EXPECT_EQ(TNotifications::Take(),
            (std::vector<std::string>{"8;alice@example.org;1;0;" + Folder + file4 + ";" + std::to_string(uid4) + ";INBOX;0",
                                      "8;alice@example.org;1;0;" + Folder + file2 + ";" + std::to_string(uid2) + ";INBOX;0"}));
  // Nothing flagged: nothing happens.
  store->Expunge();
  // The list still held the two EXPUNGE lines and nothing in between cleared it, so Expunge has to
  // start it afresh even when it finds nothing to do.
  EXPECT_TRUE(store->UpdateList.empty());
  EXPECT_EQ(store->GetItemCount(), 3);
}

// With archiving on expunge, a message whose archive copy cannot be made
// (here the archive root is a file) is logged and deleted all the same: the
// client was told it is gone.
TEST_F(MessageStoreChangesTest, AFailedArchiveCopyStillExpunges) {
  const TSMTPEngineSettings savedEngine = SMTPEngineSettings();
  const std::string savedArchive = ArchivePath();
  TSMTPEngineSettings engine = savedEngine;
  engine.ArchiveMode = 4;
  SetSMTPEngineSettings(engine);
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishStore();
  // A regular file stands where a folder is needed, so no path below it can be created and the
  // copy fails for both messages.
  const std::string blocked = Dir / "blocked";
  Write(blocked, "a file where the archive should be");
  SetArchivePath(blocked + "/");
  auto store = Open(false, 2);
  const std::string first = store->GetItem(0)->Full(), second = store->GetItem(1)->Full();
  Flag({0, 1}, kFlagDeleted);
  // There is no CheckBox before this, unlike in the test above: Expunge itself must pick up the
  // flags the other session saved.
  store->Expunge();
  EXPECT_EQ(store->GetItemCount(), 0);
  EXPECT_FALSE(Exists(Folder + first));
  EXPECT_FALSE(Exists(Folder + second));
  EXPECT_EQ(LogLines(ltError, "IMAP Expunge - archive copy failed: " + Folder).size(), 2u);
  SetArchivePath(savedArchive);
  SetSMTPEngineSettings(savedEngine);
}

TEST_F(MessageStoreChangesTest, RemoveItemsForgetsOnlyItemsWhoseFilesAreGone) {
  Notify(true);
  auto store = Open(false, 3);
  TMessageStoreItem* gone = store->GetItem(0);
  TMessageStoreItem* present = store->GetItem(2);
  // Read before RemoveItems, after which the pointer to the removed item must not be used.
  const uint32_t goneUID = gone->UID();
  const std::string goneFile = Folder + gone->Full(), presentName = present->Full();
  // Deleted behind the store's back, so the item stays in the list without a file.
  ASSERT_TRUE(DeleteFileUtf8(goneFile, true));
  TNotifications::Take();

  // Both items are offered, but the one whose file still exists is kept, and the call succeeds all
  // the same. The survivor moves from number 3 to number 2.
  EXPECT_TRUE(store->RemoveItems({gone, present}));
  EXPECT_EQ(store->UpdateList, std::vector<std::string>{"* 1 EXPUNGE"});
  ASSERT_EQ(store->GetItemCount(), 2);
  EXPECT_EQ(store->GetItem(1)->Full(), presentName);
  EXPECT_EQ(store->GetItem(1)->TempSeqNum(), 2);
  EXPECT_TRUE(store->ExpungedDB.ContainsUID(goneUID));
  EXPECT_EQ(TNotifications::Take(),
            std::vector<std::string>{"8;alice@example.org;1;0;" + goneFile + ";" + std::to_string(goneUID) + ";INBOX;0"});
}

TEST_F(MessageStoreChangesTest, CopyKeepsTheSourceAndItsTimeUnderANewName) {
  auto store = Open(false);
  const std::string source = Message("one.eml");
  ASSERT_TRUE(FileSetDateUtf8(source, FileAgeUtf8(source, true) - (1 << 16), true));  // a day earlier
  uint32_t uid = 0;
  std::string id;
  ASSERT_TRUE(store->AddCopyFile(source, kFlagSeen, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
  EXPECT_TRUE(Exists(source));
  TMessageStoreItem* item = store->FindByUID(uid);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Name(), id);
  EXPECT_EQ(item->Flags(), static_cast<uint32_t>(kFlagSeen));
  EXPECT_TRUE(item->Full().ends_with(".imap"));
  EXPECT_NE(item->Full(), "one.eml");
  EXPECT_EQ(Read(Folder + item->Full()), Read(source));
  // The source was given an older time above, so equal times show that the copy took over the
  // source's time and not the moment of copying.
  EXPECT_EQ(FileAgeUtf8(Folder + item->Full(), true), FileAgeUtf8(source, true));
  // A second copy of the same file is a message of its own.
  uint32_t uid2 = 0;
  ASSERT_TRUE(store->AddCopyFile(source, 0, nullptr, false, uid2, id, "", 0, "", false, nullptr, nullptr));
  EXPECT_GT(uid2, uid);
  // The exact count also shows that the two copies left no temporary or half-written file behind.
  EXPECT_EQ(FolderFiles().size(), 2u + 4u);  // two messages and the store's four files
}

TEST_F(MessageStoreChangesTest, MoveNeverReplacesAMessageOfTheSameName) {
  auto store = Open(false);
  const std::string first = Message("m1-00000002.imap");
  uint32_t uid = 0;
  std::string id;
  // The true makes this a move: the source disappears, and a free name that already has the stored
  // form is kept as it is.
  ASSERT_TRUE(store->AddCopyFile(first, 0, nullptr, true, uid, id, "", 0, "", false, nullptr, nullptr));
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(store->FindByUID(uid)->Full(), "m1-00000002.imap");
  // Another message under the same name takes a new one, flags kept.
  const std::string clash = Message("m1-00000002.imap");
  // A different text, so that the two messages can be told apart by content once they lie side by
  // side.
  Write(clash, "the other message");
  uint32_t uid2 = 0;
  ASSERT_TRUE(store->AddCopyFile(clash, 0, nullptr, true, uid2, id, "", 0, "", false, nullptr, nullptr));
  EXPECT_FALSE(Exists(clash));
  const std::string taken = store->FindByUID(uid2)->Full();
  EXPECT_NE(taken, "m1-00000002.imap");
  // Only the part before the flags suffix may change to get out of the way: "-00000002.imap" stays
  // at the end.
  EXPECT_TRUE(taken.ends_with("-00000002.imap")) << taken;
  EXPECT_EQ(Read(Folder + taken), "the other message");
  EXPECT_EQ(Read(Folder + "m1-00000002.imap"), "Subject: m1-00000002.imap\r\n\r\nbody of m1-00000002.imap\r\n");
  EXPECT_EQ(store->GetItemCount(), 2);
}

TEST_F(MessageStoreChangesTest, AFileThatCannotBeStoredKeepsTheListsParallel) {
  Notify(true);
  auto store = Open(false);
  const std::vector<std::string> files{Message("a.eml"), Source + "missing.eml", Message("c.eml")};
  std::vector<uint32_t> uids;
  std::vector<std::string> ids;
  // The call succeeds although the middle file is missing. The result lists still get three
  // entries, so position i belongs to files[i]; the failed one has an empty id and a UID that was
  // used up but finds no item.
  ASSERT_TRUE(store->AddCopyFiles(files, {0, 0, kFlagFlagged}, {"&", "&", "&"}, false, uids, &ids, "", nullptr,
                                  nullptr, nullptr, false, nullptr, nullptr));
  ASSERT_EQ(uids.size(), 3u);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[1].empty());
  EXPECT_EQ(store->FindByUID(uids[1]), nullptr);
  EXPECT_LT(uids[0], uids[1]);
  EXPECT_LT(uids[1], uids[2]);
  ASSERT_NE(store->FindByUID(uids[2]), nullptr);
  EXPECT_EQ(store->FindByUID(uids[2])->Name(), ids[2]);
  EXPECT_EQ(store->FindByUID(uids[2])->Flags(), static_cast<uint32_t>(kFlagFlagged));
  EXPECT_EQ(store->GetItemCount(), 2);
  // No empty claimed file is left for the failed copy.
  EXPECT_EQ(FolderFiles().size(), 2u + 4u);
  EXPECT_EQ(TNotifications::Take().size(), 2u);
  // A single file that fails fails the call.
  uint32_t uid = 0;
  std::string id = "unchanged";
  // With a single file there is no other success to report, so the call returns false and leaves
  // the caller's id untouched.
  EXPECT_FALSE(store->AddCopyFile(Source + "missing.eml", 0, nullptr, false, uid, id, "", 0, "", false, nullptr,
                                  nullptr));
  EXPECT_EQ(id, "unchanged");
}

TEST_F(MessageStoreChangesTest, AReplacingFileExpungesTheOldMessage) {
  auto store = Open(false, 2);
  const uint32_t old1 = store->GetItem(0)->UID(), old2 = store->GetItem(1)->UID();
  const std::string oldFile1 = store->GetItem(0)->Full(), oldFile2 = store->GetItem(1)->Full();
  // Parallel to the files: new1.eml replaces old1, and the missing file would have replaced old2.
  // Since nothing was stored for the second, old2 must survive, or a failed replacement would lose
  // the message.
  const std::vector<uint32_t> replaced{old1, old2};
  std::vector<uint32_t> uids;
  ASSERT_TRUE(store->AddCopyFiles({Message("new1.eml"), Source + "missing.eml"}, {0, 0}, {"&", "&"}, false, uids,
                                  nullptr, "", &replaced, nullptr, nullptr, false, nullptr, nullptr));
  // The stored file's old message goes, with its file; the failed one's stays.
  EXPECT_EQ(store->UpdateList, std::vector<std::string>{"* 1 EXPUNGE"});
  EXPECT_TRUE(store->ExpungeResponse);
  EXPECT_EQ(store->FindByUID(old1), nullptr);
  EXPECT_FALSE(Exists(Folder + oldFile1));
  EXPECT_TRUE(store->ExpungedDB.ContainsUID(old1));
  ASSERT_NE(store->FindByUID(old2), nullptr);
  EXPECT_TRUE(Exists(Folder + oldFile2));
  EXPECT_FALSE(store->ExpungedDB.ContainsUID(old2));
  ASSERT_NE(store->FindByUID(uids[0]), nullptr);
  EXPECT_EQ(store->GetItemCount(), 2);
  // With new1 added the order was old1, old2, new1; once old1 is expunged, old2 moves up to number
  // 1.
  EXPECT_EQ(store->GetItem(0)->UID(), old2);
  EXPECT_EQ(store->GetItem(0)->TempSeqNum(), 1);
}

TEST_F(MessageStoreChangesTest, AddsAreAnnouncedOnlyWithTheSwitchOn) {
  for (bool on : {false, true}) {
    Notify(on);
    auto store = Open(false);
    uint32_t uid = 0;
    std::string id;
    ASSERT_TRUE(store->AddCopyFile(Message("n.eml"), 0, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
    // Set between the two adds, so the 3 must show up in the second line. The uid variable is
    // overwritten by the second add as well, which is why lines[1] is the one compared.
    store->NotificationFlags = 3;
    ASSERT_TRUE(store->AddCopyFile(Message("n.eml"), 0, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
    const std::vector<std::string> lines = TNotifications::Take();
    if (!on) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "8;alice@example.org;0;0;" + Folder + store->FindByUID(uid)->Full() + ";" +
                            std::to_string(uid) + ";INBOX;3");
  }
}

TEST_F(MessageStoreChangesTest, OnlyASelectedStoreIsToldTheNewCounts) {
  for (bool selected : {true, false}) {
    auto store = Open(selected);
    store->UpdateList.clear();
    uint32_t uid = 0;
    std::string id;
    ASSERT_TRUE(store->AddCopyFile(Message("x.eml"), 0, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
    if (selected)
      EXPECT_EQ(store->UpdateList, (std::vector<std::string>{"* " + std::to_string(store->GetItemCount()) + " EXISTS",
                                                             "* " + std::to_string(store->GetRecentCount()) + " RECENT"}));
    else
      EXPECT_TRUE(store->UpdateList.empty());
  }
}

// ---- another process adds while this one expunges ----

// The child: copies 15 messages into the folder one call each, then leaves
// a marker.
TEST(MessageStoreChangesChild, DISABLED_AddMessages) {
  // A plain TEST without the fixture, so it makes no folder of its own but works on the parent's,
  // named in the environment. Being disabled, it is skipped in a normal run, where these variables
  // are not set.
  const char* folder = std::getenv("GS_STORE_FOLDER");
  const char* root = std::getenv("GS_MAIL_ROOT");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(root, nullptr);
  MailServer().Set(TMailServer::MailPath, root);
  MailServer().Set(TMailServer::LogPath, std::string(root) + "../logs/");
  PublishMailServerSettings();
  TIMAPStoreSettings settings;
  // Must match the parent's FolderLockFiles(true): the two processes keep out of each other's way
  // only if both use the lock files.
  settings.FolderLockFiles = true;
  PublishIMAPStoreSettings(MailServer(), settings);
  TMailboxInfo info;
  info.Specific.FullFolderPath = folder;
  TMessageStoreObject store(false);
  ASSERT_TRUE(store.OpenBox(kOwner, info, nullptr, false, nullptr));
  const std::string source = std::string(root) + "../child.eml";
  std::ofstream(source, std::ios::binary) << "Subject: from the child\r\n\r\n";
  for (int i = 0; i < 15; ++i) {
    uint32_t uid = 0;
    std::string id;
    ASSERT_TRUE(store.AddCopyFile(source, 0, nullptr, false, uid, id, "", 0, "", false, nullptr, nullptr));
    // Spreads the adds over time, so that they fall between and into the parent's rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Written last and beside the folder, not in it, so that it does not count as one of the
  // folder's files. A failed assertion returns before this, and the parent then stops by its own
  // limit of rounds.
  std::ofstream(std::string(folder) + "../done") << "1";
}

TEST_F(MessageStoreChangesTest, AnotherProcessAddsWhileThisOneExpunges) {
  FolderLockFiles(true);
  auto store = Open(true, 2);
  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = Dir / "child.log";
  options.Environment = {"GS_STORE_FOLDER=" + Folder, "GS_MAIL_ROOT=" + MailRoot};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=MessageStoreChangesChild.DISABLED_AddMessages"},
                          options));
  const std::string done = Folder + "../done";
  std::set<uint32_t> expunged;
  // The limit keeps the loop from running for ever when the child never writes its marker.
  for (int i = 0; i < 500 && !Exists(done); ++i) {
    // Every message there is flagged and expunged again and again.
    {
      TMessageStoreObject other(false);
      std::unique_ptr<TIMAPLockInfo> lock;
      ASSERT_TRUE(other.OpenBox(kOwner, Info, &lock, false, nullptr));
      // Done under the folder lock, so the child cannot add between reading the list and saving
      // it, and the UIDs noted are exactly those saved as deleted.
      for (int32_t at = 0; at < other.GetItemCount(); ++at) {
        other.GetItem(at)->SetFlags(kFlagDeleted);
        expunged.insert(other.GetItem(at)->UID());
      }
      EXPECT_TRUE(other.SaveBox(lock.get()));
      other.UnlockBox(lock, false);
    }
    // The long-lived store does the expunging. Its list is older than the child's latest adds, so
    // it has to catch up with the folder before it removes anything.
    store->Expunge();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Waiting for the exit, not just for the marker, makes sure that nobody else writes to the
  // folder during the final comparison.
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0) << Read(Dir / "child.log");
  ASSERT_TRUE(store->RefreshBox(true, nullptr, false, false));
  // The index and the folder agree: every item has its file, every message
  // file its item, and no UID expunged here came back.
  std::set<std::string> onDisk, indexed;
  for (const std::string& name : FolderFiles())
    if (name.ends_with(".imap")) onDisk.insert(name);
  for (int32_t at = 0; at < store->GetItemCount(); ++at) {
    indexed.insert(store->GetItem(at)->Full());
    EXPECT_EQ(expunged.count(store->GetItem(at)->UID()), 0u);
  }
  EXPECT_EQ(indexed, onDisk);
  // Two messages from the parent and 15 from the child. If 12 UIDs were expunged, 5 messages must
  // remain; a lost add or a UID given out twice would make the sum fall short.
  EXPECT_EQ(expunged.size() + indexed.size(), 2u + 15u);
}

}  // namespace
}  // namespace gs
