// The folder's store object: binding and the shared folder lock, the
// untagged responses of CheckBox and IdleLowMemory while other stores (and
// another process) change the folder, the counters and lookups, a refresh
// whose lock cannot be had on the MariaDB lock database, and the response
// lines read back by Python's imaplib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "Components/Lib/StringUnitLists.h"
#include "imap/IMAPUnit.h"
#include "imap/MessageStoreObject.h"
#include "imap/tests/MailboxStoreTestFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSeen = kFlagSeen;
constexpr uint32_t kRecent = kFlagRecent;
constexpr uint32_t kFlagged = kFlagFlagged;

TMailboxInfo InfoFor(const std::string& Folder) {
  TMailboxInfo info;
  info.Specific.FullFolderPath = Folder;
  info.General.OwnerEmail = "alice@example.org";
  return info;
}

class MessageStoreObjectTest : public test::MailboxStoreTest {
protected:
  // Another store of the folder, as another session would, adds messages
  // named by Names with Flags and saves them.
  void Add(const std::vector<std::string>& Names, uint32_t Flags) {
    TMessageStoreObject other(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(other.OpenBox("alice@example.org", InfoFor(Folder), &lock, false, nullptr));
    for (const std::string& name : Names) {
      const uint32_t uid = other.NextUID();
      ASSERT_TRUE(other.AddIndexLine(false, test::IndexLine(name, uid, other.NextModSeq(), Flags)));
    }
    EXPECT_TRUE(other.SaveBox(lock.get()));
    other.UnlockBox(lock, false);
  }
  // Another store gives the message Name the flags and saves.
  void SetFlags(const std::string& Name, uint32_t Flags) {
    TMessageStoreObject other(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(other.OpenBox("alice@example.org", InfoFor(Folder), &lock, false, nullptr));
    TMessageStoreItem* item = other.Find(Name, true);
    ASSERT_TRUE(item);
    item->SetFlags(Flags);
    EXPECT_TRUE(other.SaveBox(lock.get()));
    other.UnlockBox(lock, false);
  }
  // Another store drops the messages at the 0-based positions, each
  // recorded as expunged, and saves.
  void Remove(std::vector<size_t> Positions) {
    test::TTestStore other(Folder);
    auto lock = other.LockBox(false);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(other.LoadBox(false, lock->ImapFiles.get()));
    std::sort(Positions.rbegin(), Positions.rend());
    for (size_t at : Positions) {
      other.AddExpungedUID(other.Items[at]->UID());
      other.Items.erase(other.Items.begin() + static_cast<ptrdiff_t>(at));
    }
    EXPECT_TRUE(other.SaveBox(lock.get()));
    other.UnlockBox(lock, false);
  }
  std::vector<uint32_t> UIDs(TMessageStoreObject& Store) {
    std::vector<uint32_t> uids;
    for (int32_t i = 0; i < Store.GetItemCount(); ++i) uids.push_back(Store.GetItem(i)->UID());
    return uids;
  }
  std::string Alice = "alice@example.org";
};

TEST_F(MessageStoreObjectTest, OpeningBindsSharesAndReleasesTheFolderLock) {
  const std::string missing = MailRoot + "example.org/alice/Missing/";
  TMessageStoreObject absent(true);
  EXPECT_FALSE(absent.OpenBox(Alice, InfoFor(missing), nullptr, false, nullptr));
  EXPECT_FALSE(Exists(missing));
  EXPECT_TRUE(FolderFiles().empty());
  EXPECT_EQ(FindMailboxLock(missing), nullptr);
  EXPECT_TRUE(LogLines(ltError, "I/O Problem").empty());
  // Only an unreachable mail root is worth a line.
  MailServer().Set(TMailServer::MailPath, Dir / "gone/");
  PublishStore();
  EXPECT_FALSE(absent.AssignBox(Alice, InfoFor(missing), nullptr));
  EXPECT_EQ(LogLines(ltError, "IMAP I/O Problem: " + missing + " is not accessible.").size(), 1u);
  MailServer().Set(TMailServer::MailPath, MailRoot);
  PublishStore();

  TMessageStoreObject first(true), second(false);
  ASSERT_TRUE(first.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_TRUE(first.IsLoaded());
  EXPECT_EQ(first.GetItemCount(), 0);
  EXPECT_NE(first.GetMailboxValidity(), 0u);
  ASSERT_TRUE(second.AssignBox(Alice, InfoFor(Folder), nullptr));
  EXPECT_FALSE(second.IsLoaded());
  ASSERT_NE(first.LockObject, nullptr);
  EXPECT_EQ(first.LockObject, second.LockObject);
  EXPECT_EQ(FindMailboxLock(Folder), first.LockObject);
  first.CloseBox();
  EXPECT_TRUE(first.Path.empty());
  EXPECT_EQ(FindMailboxLock(Folder), second.LockObject);
  // Binding to another folder closes the first.
  std::filesystem::create_directories(MailRoot + "example.org/alice/Sent/");
  ASSERT_TRUE(second.AssignBox(Alice, InfoFor(MailRoot + "example.org/alice/Sent/"), nullptr));
  EXPECT_EQ(FindMailboxLock(Folder), nullptr);
}

TEST(MessageStoreNamesTest, FormatNameCutsAtTheDashElseTheLastDot) {
  const struct {
    const char* Item;
    bool NoDot;
    const char* Key;
  } cases[] = {
      {"0A1B2C3D.imap", false, "0A1B2C3D"},         {"0A1B2C3D-00000002.imap", false, "0A1B2C3D"},
      {"0A1B2C3D-00000002.imap", true, "0A1B2C3D"}, {"a.b.imap", false, "a.b"},
      {"a.b.imap", true, "a.b.imap"},                {"plain", false, "plain"},
      {"-lead.imap", false, ""},                     {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TMessageStoreObject::FormatName(c.Item, c.NoDot), c.Key) << c.Item;
}

TEST_F(MessageStoreObjectTest, CheckBoxOnAnUnchangedFolderReadsNoStoreFile) {
  Add({"m1", "m2"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(store.CheckBox(false), "");
  // Index and expunged list replaced behind the store's back, the index
  // time left alone: a check that read them would see another message.
  const std::string index = Read(Folder + "imapindex.dat"), expunged = Read(Folder + "imapexpunged.dat");
  Write(Folder + "imapindex.dat", test::IndexLine("x", 99, 99) + "\r\n");
  Write(Folder + "imapexpunged.dat", "garbage\n");
  // A line left from an earlier operation comes out first, alone.
  store.UpdateList.push_back("* 1 FETCH (FLAGS (\\Seen))");
  EXPECT_EQ(store.CheckBox(false), "* 1 FETCH (FLAGS (\\Seen))\r\n");
  EXPECT_EQ(UIDs(store), (std::vector<uint32_t>{1, 2}));
  Write(Folder + "imapindex.dat", index);
  Write(Folder + "imapexpunged.dat", expunged);
  EXPECT_EQ(store.CheckBox(false), "");
}

TEST_F(MessageStoreObjectTest, CheckBoxReportsWhatOtherStoresChanged) {
  Add({"m1", "m2"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(store.GetUnseenCount(), 0u);

  Add({"m3"}, kRecent);
  EXPECT_EQ(store.CheckBox(false), "* 3 EXISTS\r\n* 1 RECENT\r\n");
  EXPECT_EQ(store.GetRecentCount(), 1u);
  EXPECT_EQ(store.GetUnseenCount(), 1u);
  EXPECT_EQ(store.GetLastUnSeen(), 3u);

  // A flag change is a FETCH of the message's flags; the count stands.
  SetFlags("m1", kSeen | kFlagged);
  EXPECT_EQ(store.CheckBox(false), "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n");

  // A message gone from the index is expunged at its position.
  Remove({1});
  EXPECT_EQ(store.CheckBox(false), "* 2 EXPUNGE\r\n* 2 EXISTS\r\n* 1 RECENT\r\n");
  EXPECT_EQ(UIDs(store), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(store.GetSortFileName(2, true)->UID(), 3u);
}

TEST_F(MessageStoreObjectTest, IdleLowMemoryFindsChangesOfACompressedStoreByModSeq) {
  Add({"m1", "m2", "m3", "m4", "m5"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  store.Compress();
  EXPECT_FALSE(store.IsLoaded());
  EXPECT_EQ(store.GetItemCount(), 0);
  EXPECT_EQ(store.MailboxMessageCount, 5u);
  // Nothing changed: no reload.
  EXPECT_EQ(store.IdleLowMemory(), "");
  EXPECT_FALSE(store.IsLoaded());

  Remove({1, 2});
  SetFlags("m5", kSeen | kFlagged);
  EXPECT_EQ(store.IdleLowMemory(),
            "* 5 FETCH (FLAGS (\\Seen \\Flagged))\r\n* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n* 3 EXISTS\r\n* 0 RECENT\r\n");
  EXPECT_TRUE(store.IsLoaded());
  EXPECT_EQ(UIDs(store), (std::vector<uint32_t>{1, 4, 5}));
}

TEST_F(MessageStoreObjectTest, CountersAndLookupsFollowAReloadByAnotherStore) {
  Add({"m1", "m2", "m3"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  const uint64_t opened = static_cast<uint64_t>(store.GetMailboxModSeq());
  Remove({1});
  SetFlags("m3", kSeen | kFlagged);
  {
    // A UID given out and never used.
    TMessageStoreObject other(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(other.OpenBox(Alice, InfoFor(Folder), &lock, false, nullptr));
    other.NextUID();
    other.SaveBox(lock.get());
    other.UnlockBox(lock, false);
  }
  EXPECT_EQ(store.CheckBox(false), "* 3 FETCH (FLAGS (\\Seen \\Flagged))\r\n* 2 EXPUNGE\r\n* 2 EXISTS\r\n* 0 RECENT\r\n");
  EXPECT_EQ(store.GetExpungedSince(opened), "2");
  EXPECT_EQ(store.GetChangedSince(opened), "3");
  // Older than the expunged list: every UID missing from the folder.
  EXPECT_EQ(store.GetExpungedSince(0), "2,4");
  EXPECT_EQ(store.GetMailboxUIDNext(), 4u);
  const int64_t modSeq = store.GetMailboxModSeq();
  EXPECT_EQ(store.NextUID(), 5u);
  EXPECT_EQ(store.NextModSeq(), static_cast<uint64_t>(modSeq + 1));

  EXPECT_EQ(store.GetItem(-1), nullptr);
  EXPECT_EQ(store.GetItem(store.GetItemCount()), nullptr);
  EXPECT_EQ(store.GetSortFileName(0, true), nullptr);
  EXPECT_EQ(store.GetSortFileName(3, true), nullptr);
  EXPECT_EQ(store.GetSortFileName(3, false)->UID(), 3u);
  EXPECT_EQ(store.GetSortFileName(2, false), nullptr);
  EXPECT_EQ(store.FindByFull("m3.imap"), store.GetItem(1));
  EXPECT_EQ(store.Find("m3-00000002.imap", false), store.GetItem(1));
  EXPECT_EQ(store.ExistFilesList().size(), 2u);
}

TEST_F(MessageStoreObjectTest, FindLooksUpOnlyTheFirst63Characters) {
  const std::string key(63, 'k');
  Add({key}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  EXPECT_EQ(store.Find(key + "1234567", true), store.GetItem(0));
  EXPECT_EQ(store.Find(key + "1234567", false), store.GetItem(0));
  EXPECT_EQ(store.Find("x" + key.substr(0, 62) + "1234567", true), nullptr);
}

// Both lookups follow a folder's items as some of them are dropped: the rest
// stay found by name and by file name, the dropped ones by neither.
TEST_F(MessageStoreObjectTest, LookupsFollowDroppedItems) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back("n" + std::to_string(i * 13));
  Add(names, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  ASSERT_EQ(store.GetItemCount(), 600);
  // The folder holds no message files, so every item handed in is dropped.
  std::vector<TMessageStoreItem*> drop;
  for (size_t i = 0; i < names.size(); i += 3) drop.push_back(store.Find(names[i], true));
  ASSERT_TRUE(store.RemoveItems(drop));
  ASSERT_EQ(store.GetItemCount(), 400);
  for (size_t i = 0; i < names.size(); ++i) {
    TMessageStoreItem* byName = store.Find(names[i], true);
    TMessageStoreItem* byFile = store.FindByFull(names[i] + ".imap");
    if (i % 3 == 0) {
      EXPECT_EQ(byName, nullptr) << names[i];
      EXPECT_EQ(byFile, nullptr) << names[i];
    } else {
      ASSERT_NE(byName, nullptr) << names[i];
      EXPECT_EQ(byName->Name(), names[i]);
      EXPECT_EQ(byFile, byName);
    }
  }
}

// ---- another process adds and flags messages while this one checks ----

// The child: adds 20 messages one by one, each under its own lock and save,
// then flags the first, then leaves a marker.
TEST(MessageStoreChild, DISABLED_AddAndFlagMessages) {
  const char* folder = std::getenv("GS_STORE_FOLDER");
  const char* root = std::getenv("GS_MAIL_ROOT");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(root, nullptr);
  MailServer().Set(TMailServer::MailPath, root);
  MailServer().Set(TMailServer::LogPath, std::string(root) + "../logs/");
  PublishMailServerSettings();
  // The lock files keep the two processes' saves and loads apart.
  TIMAPStoreSettings settings;
  settings.FolderLockFiles = true;
  PublishIMAPStoreSettings(MailServer(), settings);
  for (int i = 0; i < 20; ++i) {
    TMessageStoreObject store(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(store.OpenBox("alice@example.org", InfoFor(folder), &lock, false, nullptr));
    const uint32_t uid = store.NextUID();
    ASSERT_TRUE(store.AddIndexLine(false, test::IndexLine("c" + std::to_string(i), uid, store.NextModSeq(), kRecent)));
    ASSERT_TRUE(store.SaveBox(lock.get()));
    store.UnlockBox(lock, false);
    std::this_thread::sleep_for(5ms);
  }
  TMessageStoreObject store(false);
  std::unique_ptr<TIMAPLockInfo> lock;
  ASSERT_TRUE(store.OpenBox("alice@example.org", InfoFor(folder), &lock, false, nullptr));
  store.Find("m0", true)->SetFlags(kSeen | kFlagged);
  ASSERT_TRUE(store.SaveBox(lock.get()));
  store.UnlockBox(lock, false);
  std::ofstream(std::string(folder) + "../done") << "1";
}

TEST_F(MessageStoreObjectTest, AnotherProcessAddsAndFlagsWhileThisOneChecks) {
  FolderLockFiles(true);
  Add({"m0"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  test::TChildProcess child;
  TSpawnOptions options;
  options.OutputFile = Dir / "child.log";
  options.Environment = {"GS_STORE_FOLDER=" + Folder, "GS_MAIL_ROOT=" + MailRoot};
  ASSERT_TRUE(child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=MessageStoreChild.DISABLED_AddAndFlagMessages"},
                          options));
  const std::string done = Folder + "../done";
  std::string all;
  for (int i = 0; i < 2000 && !Exists(done); ++i) {
    all += store.CheckBox(false);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(child.Wait(30000));
  EXPECT_EQ(child.ExitCode(), 0) << Read(Dir / "child.log");
  all += store.CheckBox(false);
  // EXISTS never goes back and ends at 21; the flag change is told once.
  std::istringstream lines(all);
  uint32_t last = 1, fetches = 0;
  for (std::string line; std::getline(lines, line);) {
    uint32_t n = 0;
    char word[16] = {};
    if (std::sscanf(line.c_str(), "* %u %15s", &n, word) != 2) continue;
    if (std::string(word) == "EXISTS") {
      EXPECT_GT(n, last) << all;
      last = n;
    }
    if (std::string(word) == "FETCH") {
      EXPECT_EQ(line, "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r");
      ++fetches;
    }
    EXPECT_NE(std::string(word), "EXPUNGE") << all;
  }
  EXPECT_EQ(last, 21u) << all;
  EXPECT_EQ(fetches, 1u) << all;
  EXPECT_EQ(store.GetItemCount(), 21);
  EXPECT_EQ(store.GetRecentCount(), 20u);
}

// ---- the lock database on MariaDB ----

class MessageStoreDatabaseTest : public test::WithLockDatabase<MessageStoreObjectTest> {
protected:
  void TearDown() override {
    SetIMAPLockDatabase(nullptr);
    MessageStoreObjectTest::TearDown();
  }
  // A store bound while Service is the process's lock database.
  static void Bind(TMessageStoreObject& Store, TIMAPDBCacheService& Service, const std::string& Folder) {
    SetIMAPLockDatabase(&Service);
    ASSERT_TRUE(Store.OpenBox("alice@example.org", InfoFor(Folder), nullptr, false, nullptr));
    SetIMAPLockDatabase(nullptr);
    ASSERT_TRUE(Store.FIMAPDBLock);
  }
};

TEST_F(MessageStoreDatabaseTest, ARefreshThatCannotLockLeavesTheStoreAsItWas) {
  TIMAPDBCacheService mine(Conn, "", "mine"), theirs(Conn, "", "theirs");
  ASSERT_TRUE(mine.Initialized());
  ASSERT_TRUE(theirs.Initialized());
  Add({"m1", "m2"}, kRecent);
  TMessageStoreObject store(true);
  Bind(store, mine, Folder);
  store.UpdateList.push_back("* 2 FETCH (FLAGS (\\Seen))");
  const uint32_t recent = store.GetRecentCount(), unseen = store.GetUnseenCount();
  ASSERT_EQ(recent, 2u);

  auto stuck = theirs.CreateDBCacheItem(store.GetBasePath(false));
  auto held = stuck->LockAndGetInfo(5, false);
  ASSERT_TRUE(held);
  EXPECT_FALSE(store.RefreshBox(true, nullptr, false, false));
  EXPECT_EQ(store.UpdateList, (std::vector<std::string>{"* 2 FETCH (FLAGS (\\Seen))"}));
  EXPECT_EQ(UIDs(store), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(store.GetRecentCount(), recent);
  EXPECT_EQ(store.GetUnseenCount(), unseen);
  EXPECT_EQ(LogLines(ltError, "IMAP:Locking problem: " + Folder).size(), 1u);
  // Nothing stayed held: a store of the folder without the database locks
  // it at once.
  TMessageStoreObject other(false);
  ASSERT_TRUE(other.AssignBox(Alice, InfoFor(Folder), nullptr));
  const auto started = std::chrono::steady_clock::now();
  auto lock = other.LockBox(false);
  EXPECT_TRUE(lock);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  other.UnlockBox(lock, false);
  EXPECT_TRUE(stuck->UnlockAndSave(*held));
}

// Two services share the folder: what one saves reaches the other's check
// through the row, with the files gone from the disk.
TEST_F(MessageStoreDatabaseTest, ACheckSeesAnotherServicesSaveThroughTheRow) {
  TIMAPDBCacheService first(Conn, "", "first"), second(Conn, "", "second");
  ASSERT_TRUE(first.Initialized());
  ASSERT_TRUE(second.Initialized());
  TMessageStoreObject reader(true), writer(false);
  Bind(reader, second, Folder);
  Bind(writer, first, Folder);
  std::unique_ptr<TIMAPLockInfo> lock;
  ASSERT_TRUE(writer.RefreshBox(true, &lock, false, false));
  const uint32_t uid = writer.NextUID();
  ASSERT_TRUE(writer.AddIndexLine(false, test::IndexLine("m1", uid, writer.NextModSeq(), kRecent)));
  ASSERT_TRUE(writer.SaveBox(lock.get()));
  writer.UnlockBox(lock, false);
  for (const char* name : {"imapindex.dat", "imapindex.dat.timestamp", "flags.dat", "imapexpunged.dat"})
    std::filesystem::remove(Folder + name);

  EXPECT_EQ(reader.CheckBox(false), "* 1 EXISTS\r\n* 1 RECENT\r\n");
  EXPECT_EQ(UIDs(reader), (std::vector<uint32_t>{1}));
  EXPECT_EQ(reader.CheckBox(false), "");
}

// ---- the response lines as an IMAP client reads them ----

constexpr const char* kReaderScript = R"(
import imaplib, sys
for line in sys.argv[1:]:
    raw = line.encode()
    m = imaplib.Untagged_status.match(raw)
    if not m:
        print("unmatched", line)
        continue
    flags = imaplib.ParseFlags(raw) if m.group('type') == b'FETCH' else ()
    print(m.group('type').decode(), m.group('data').decode(), ' '.join(f.decode() for f in flags))
)";

TEST_F(MessageStoreObjectTest, ImaplibReadsEveryResponseLine) {
  const std::string python = test::FindTool("python3");
  if (python.empty()) {
    if (test::UnderCI()) FAIL() << "python3 is missing";
    GTEST_SKIP() << "python3 is missing";
  }
  Add({"m1", "m2", "m3"}, kSeen);
  TMessageStoreObject store(true);
  ASSERT_TRUE(store.OpenBox(Alice, InfoFor(Folder), nullptr, false, nullptr));
  Remove({1});
  // Every flag name and a keyword.
  SetFlags("m3", 0x3FFF | 0x7C000u);
  {
    TMessageStoreObject other(false);
    std::unique_ptr<TIMAPLockInfo> lock;
    ASSERT_TRUE(other.OpenBox(Alice, InfoFor(Folder), &lock, false, nullptr));
    TAnsiStringList keys;
    keys.Add("Work");
    other.Find("m1", true)->AddKeywords(&keys, true);
    other.SaveBox(lock.get());
    other.UnlockBox(lock, false);
  }
  Add({"m4"}, kRecent);
  const std::string text = store.CheckBox(false);
  std::vector<std::string> argv = {python, "-c", kReaderScript};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    argv.push_back(line);
  }
  test::TChildProcess child;
  TSpawnOptions options;
  options.CaptureOutput = true;
  ASSERT_TRUE(child.Start(argv, options));
  std::string output;
  child.ReadOutput(output, 30000);
  ASSERT_TRUE(child.Wait(30000));
  ASSERT_EQ(child.ExitCode(), 0) << output;
  EXPECT_EQ(output,
            "FETCH 1 \\Seen Work\n"
            "FETCH 3 \\Recent \\Seen \\Answered \\Flagged \\Draft \\Deleted $Forwarded $Redirected Junk NonJunk "
            "$MDNSent $MDNRequired $Label1 $Label2 $Label3 $Label4 $Label5 $Label6\n"
            "EXPUNGE 2 \n"
            "EXISTS 3 \n"
            "RECENT 2 \n")
      << text;
}

}  // namespace
}  // namespace gs
