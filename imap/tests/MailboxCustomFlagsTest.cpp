// The subscription bit of a folder and the "\Seen" and extended-flag marks
// set by file name, each through its own open, lock and save.
#include <gtest/gtest.h>

#include "Components/Lib/StringUnitLists.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxCustomFlags.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestFixture.h"

namespace gs {
namespace {

// Checks that a change to a folder's marks reaches its files on disk and leaves the rest of them
// alone. Seed writes a starting index and counters under a lock. The function under test then
// opens the same folder on its own, and the stored result is read back through Counters or another
// store object. Info carries the folder path into the opens.
class MailboxCustomFlagsTest : public test::MailboxStoreTest {
protected:
  void SetUp() override {
    MailboxStoreTest::SetUp();
    Info.Specific.FullFolderPath = Folder;
  }
  // The folder with its counters' flag word and index lines.
  void Seed(uint32_t MailboxFlags, const std::vector<std::string>& Lines) {
    TMessageStoreObject store(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(store.OpenBox(Alice, Info, &lock, false, nullptr));
    for (const std::string& line : Lines) ASSERT_TRUE(store.AddIndexLine(false, line));
    // The UIDs in Lines must run from 1 without gaps, because the folder's last UID is taken from
    // their number: three lines give 3. A value below the last item's UID would make the next load
    // renumber the folder.
    store.MailboxUID = static_cast<uint32_t>(Lines.size());
    store.MailboxModSeq = 100;
    store.MailboxFlags = MailboxFlags;
    ASSERT_TRUE(store.SaveBox(lock.get()));
    store.UnlockBox(lock, false);
  }
  TMailboxCounters Counters() { return ParseMailboxCounters(Read(Folder + "flags.dat")); }

  TMailboxInfo Info;
  std::string Alice = "alice@example.org";
};

TEST_F(MailboxCustomFlagsTest, SubscriptionBitIsSetReadAndClearedAlone) {
  // Two unrelated bits are set beforehand, so a set or clear that rewrote the whole flag word
  // would be noticed.
  Seed(0x5, {});
  // The listing names the folder with a trailing backslash.
  const std::string listed = Folder.substr(0, Folder.size() - 1) + "\\";
  TMessageStoreObject asker(false);
  EXPECT_FALSE(GetSubscribedFlag(asker, listed));

  TMessageStoreObject store(false);
  ASSERT_TRUE(SetSubscribedFlag(store, Alice, Info));
  EXPECT_EQ(Counters().MailboxFlags, 0x5u | kMailboxSubscribed);
  TMessageStoreObject again(false);
  EXPECT_TRUE(GetSubscribedFlag(again, listed));
  EXPECT_TRUE(GetSubscribedFlag(again, Folder));

  ASSERT_TRUE(DeleteSubscribedFlag(store, Alice, Info));
  EXPECT_EQ(Counters().MailboxFlags, 0x5u);
  EXPECT_FALSE(GetSubscribedFlag(again, Folder));
}

TEST_F(MailboxCustomFlagsTest, FoldersThatCannotBeOpenedOrReadAreNotSubscribed) {
  const std::string missing = MailRoot + "example.org/alice/Missing/";
  TMailboxInfo info;
  info.Specific.FullFolderPath = missing;
  TMessageStoreObject store(false);
  EXPECT_FALSE(SetSubscribedFlag(store, Alice, info));
  EXPECT_FALSE(GetSubscribedFlag(store, missing));
  // Neither the failed set nor the read may create the folder as a side effect.
  EXPECT_FALSE(Exists(missing));
  // A folder without counters.
  EXPECT_FALSE(GetSubscribedFlag(store, Folder));
  EXPECT_FALSE(Exists(Folder + "flags.dat"));
}

TEST_F(MailboxCustomFlagsTest, SeenAndExtendedFlagsByFileName) {
  // The last two fields of a line are the item's mod-sequence and its extended flags, here 7 and
  // 0, 8 and 6, 9 and 4.
  Seed(0, {"m1,1,0,,10,1500000000,7,0", "m2,2,0,,10,1500000000,8,6", "m3,3,0,,10,1500000000,9,4"});
  const int64_t saves = Counters().MailboxSaveCounter;
  TAnsiStringList names;
  names.Add("m1-00000000.imap");
  names.Add("nosuch.imap");
  const std::vector<TExtendedFlagsEntry> extended = {{"m2.imap", 1}, {"m3", 2}, {"gone", 2}};
  TMessageStoreObject store(false);
  ASSERT_TRUE(SetCustomFlags(store, Alice, Info, &names, &extended));
  // Both lists are applied within one save, and the names that match no item do not make it fail.
  EXPECT_EQ(Counters().MailboxSaveCounter, saves + 1);
  EXPECT_EQ(Counters().MailboxModSeq, 100);

  TMessageStoreObject reader(false);
  ASSERT_TRUE(reader.OpenBox(Alice, Info, nullptr, false, nullptr));
  // Entry 1 turns m2's 6 (binary 110) into 5 (101), and entry 2 turns m3's 4 (100) into 7 (111):
  // the low two bits change and the bit worth 4 stays. The mod-sequences keep their seeded values.
  const struct {
    uint32_t Flags;
    uint64_t ModSeq;
    int32_t Extended;
  } want[] = {{kFlagSeen, 7, 0}, {0, 8, 5}, {0, 9, 7}};
  ASSERT_EQ(reader.GetItemCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.GetItem(i)->Flags(), want[i].Flags) << i;
    EXPECT_EQ(reader.GetItem(i)->ModSeq(), want[i].ModSeq) << i;
    EXPECT_EQ(reader.GetItem(i)->ExtendedFlags(), want[i].Extended) << i;
  }
}

bool FailingMove(const std::string&, const std::string&) { return false; }

TEST_F(MailboxCustomFlagsTest, UnknownNamesStillSaveAndTheSavesResultIsReturned) {
  Seed(0, {"m1,1,0,,10,1500000000,7,0"});
  const int64_t saves = Counters().MailboxSaveCounter;
  TAnsiStringList names;
  names.Add("nosuch");
  TMessageStoreObject store(false);
  EXPECT_TRUE(SetCustomFlags(store, Alice, Info, &names, nullptr));
  EXPECT_EQ(Counters().MailboxSaveCounter, saves + 1);

  SetIMAPStoreFileMover(FailingMove);
  EXPECT_FALSE(SetCustomFlags(store, Alice, Info, &names, nullptr));
  EXPECT_FALSE(SetSubscribedFlag(store, Alice, Info));
  // The checks above are EXPECTs, which go on after a failure, so the process-wide mover is reset
  // in either case.
  SetIMAPStoreFileMover(nullptr);
  EXPECT_EQ(Counters().MailboxSaveCounter, saves + 1);
  // The failed operations released the folder lock.
  TMessageStoreObject other(false);
  ASSERT_TRUE(other.AssignBox(Alice, Info, nullptr));
  auto lock = other.LockBox(false);
  EXPECT_TRUE(lock);
  other.UnlockBox(lock, false);
}

}  // namespace
}  // namespace gs
