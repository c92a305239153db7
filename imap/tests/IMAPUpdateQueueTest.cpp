// The folders' journal writer: entries per folder, the "flags.dat" check,
// delays and retries of an unwritable journal, the "invalidate" requests to
// a listener on the IMAP service's socket, folder rescans, and the runtime
// core's IMAP slots served by the started library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/StringUnitText.h"
#include "imap/IMAPUpdateQueue.h"
#include "imap/tests/IMAPTestSupport.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/tests/LogTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

int64_t gNow = 1000;
int64_t TestClock() { return gNow; }

std::string JournalText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A queue whose passes the test runs itself, on a clock it sets.
class UpdateQueueTest : public ::testing::Test {
protected:
  UpdateQueueTest() { Queue.Clock = TestClock; }
  bool Pass() { return Queue.ProcessNext(Pipe); }
  std::string Folder(const std::string& name) {
    fs::create_directories(Dir / name);
    return Dir / name + "/";
  }

  test::TempDir Dir;
  TIMAPUpdateQueue Queue{false};
  std::unique_ptr<TPipeClient> Pipe;
};

TEST_F(UpdateQueueTest, OneFolderOneAppendInQueueOrder) {
  const std::string inbox = Folder("inbox");
  std::string backslashed = inbox;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  Queue.Add(inbox + "1.imap", false, 0);
  Queue.Add(backslashed + "2.imap", false, 0);
  Queue.Add(inbox + "1.imap", false, 0);
  Queue.Add(Folder("Sent") + "*", false, 0);
  EXPECT_EQ(Queue.PendingFolders(), 2);
  EXPECT_TRUE(Pass());
  EXPECT_EQ(JournalText(inbox + "flagsext.dat"), "1.imap\r\n2.imap\r\n1.imap\r\n");
  EXPECT_TRUE(Pass());
  EXPECT_EQ(JournalText(Dir / "Sent/flagsext.dat"), "*\r\n");
  EXPECT_FALSE(Pass());
  // Appends only: the store's lines stay.
  Queue.Add(inbox + "3.imap", false, 0);
  EXPECT_TRUE(Pass());
  EXPECT_EQ(JournalText(inbox + "flagsext.dat"), "1.imap\r\n2.imap\r\n1.imap\r\n3.imap\r\n");
}

TEST_F(UpdateQueueTest, CheckedEntriesNeedTheFlagsFile) {
  const std::string bare = Folder("bare"), indexed = Folder("indexed");
  std::ofstream(indexed + "flags.dat") << "";
  Queue.Add(bare + "1.imap", true, 0);
  Queue.Add(indexed + "1.imap", true, 0);
  // The first caller's switch stays with the entry.
  Queue.Add(indexed + "2.imap", false, 0);
  EXPECT_TRUE(Pass());
  EXPECT_TRUE(Pass());
  EXPECT_FALSE(fs::exists(bare + "flagsext.dat"));
  EXPECT_EQ(JournalText(indexed + "flagsext.dat"), "1.imap\r\n2.imap\r\n");
}

TEST_F(UpdateQueueTest, ADelayedAddHoldsTheWholeFolderBack) {
  const std::string inbox = Folder("inbox"), sent = Folder("Sent");
  Queue.Add(inbox + "1.imap", false, 0);
  Queue.Add(inbox + "2.imap", false, 500);
  Queue.Add(sent + "1.imap", false, 0);
  // A later due folder goes before an earlier one that waits.
  EXPECT_TRUE(Pass());
  EXPECT_TRUE(fs::exists(sent + "flagsext.dat"));
  EXPECT_FALSE(Pass());
  gNow += 499;
  EXPECT_FALSE(Pass());
  gNow += 1;
  EXPECT_TRUE(Pass());
  EXPECT_EQ(JournalText(inbox + "flagsext.dat"), "1.imap\r\n2.imap\r\n");
}

class UpdateQueueLogTest : public test::TLogFolderTest {
protected:
  size_t FailureLines() {
    FlushLogBuffers();
    size_t n = 0;
    for (const std::string& line : ReadLines(DayFile("e", Today())))
      n += line.find("Could not write to " + Journal) != std::string::npos;
    return n;
  }
  test::TempDir Dir;
  std::string Journal = Dir / "inbox/flagsext.dat";
};

TEST_F(UpdateQueueLogTest, AnUnwritableJournalIsRetriedFurtherApartAndLoggedOnce) {
  // A folder in the journal's place: every append fails.
  fs::create_directories(Journal);
  TIMAPUpdateQueue queue(false);
  queue.Clock = TestClock;
  std::unique_ptr<TPipeClient> pipe;
  queue.Add(Dir / "inbox/1.imap", false, 0);
  queue.Add(Dir / "inbox/2.imap", false, 0);
  int32_t delay = 0;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    gNow += delay;
    ASSERT_TRUE(queue.ProcessNext(pipe)) << attempt;
    // Logged with the failure of the attempt at 2100 ms, the eighth.
    EXPECT_EQ(FailureLines(), attempt < 8 ? 0u : 1u) << attempt;
    delay += 300;
    gNow += delay - 1;
    EXPECT_FALSE(queue.ProcessNext(pipe)) << attempt;
    gNow -= delay - 1;
  }
  EXPECT_EQ(queue.PendingFolders(), 1);
  // Once the folder is writable the names come through, once each.
  fs::remove(Journal);
  gNow += delay;
  ASSERT_TRUE(queue.ProcessNext(pipe));
  EXPECT_EQ(JournalText(Journal), "1.imap\r\n2.imap\r\n");
}

// The IMAP service's socket: each connection answers the requests it gets
// with its script ("" hangs up without a reply), then the next connection is
// awaited. The requests' paths are recorded per connection.
class TInvalidateListener {
public:
  explicit TInvalidateListener(std::vector<std::vector<std::string>> Script) : FScript(std::move(Script)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TInvalidateListener() { Join(); }
  // A listener still waiting (the test failed) is woken by empty
  // connections, so that a failure never hangs the suite.
  void Join() {
    for (int i = 0; i < 50 && !FDone; ++i) {
      TPipeClient wake(FName, 100, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (FThread.joinable()) FThread.join();
  }
  // Waits until the listener listens for its Count-th connection: a client
  // that finds no listener drops its request, as it does with the service.
  bool WaitListening(int Count) {
    for (int i = 0; i < 1000 && FListening < Count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FListening >= Count;
  }
  std::vector<std::vector<std::string>> Requests;

private:
  void Run() {
    RunScript();
    FDone = true;
  }
  void RunScript() {
    for (const std::vector<std::string>& replies : FScript) {
      TPipeServer server(FName, 5000);
      ++FListening;
      if (!server.Connect()) return;
      Requests.emplace_back();
      for (const std::string& reply : replies) {
        std::string head, body;
        if (!server.ReadStr(head, 8, true)) return;
        const uint32_t len = static_cast<uint8_t>(head[4]) | (static_cast<uint8_t>(head[5]) << 8);
        if (!server.ReadStr(body, len - 4, true)) return;
        EXPECT_EQ(head.substr(0, 4), std::string("\x25\x10\0\0", 4));  // 4133
        EXPECT_EQ(Base64DecodeStr(GetToken(body, 0, ';')), "invalidate");
        Requests.back().push_back(Base64DecodeStr(GetToken(body, 1, ';')));
        if (reply.empty()) break;
        server.WriteLenStr(reply);
      }
    }
  }
  std::vector<std::vector<std::string>> FScript;
  const std::string FName = RuntimeHooks().ServiceTypeName(kIMAPServiceType, false, false);
  std::atomic<bool> FDone{false};
  std::atomic<int> FListening{0};
  std::thread FThread;
};

TEST_F(UpdateQueueTest, InvalidateRequestsReuseTheConnectionOnlyAfterOne) {
  const std::string savedFolder = RuntimeFolder();
  SetRuntimeFolder(Dir.Path());
  test::TScopedIMAPSettings scoped{TIMAPFolderSettings()};
  MailServer().Set(TMailServer::IMAPDBCacheConnection, "mysql-in-test");
  PublishIMAPFolderSettings(MailServer());
  const std::string a = Folder("a"), b = Folder("b"), c = Folder("c"), d = Folder("d"), e = Folder("e");
  TInvalidateListener listener({{"1", "0"}, {""}, {"1"}});
  Queue.Add(a + "1.imap", false, 0);
  Queue.Add(a + "2.imap", false, 0);
  Queue.Add(b + "1.imap", false, 0);
  Queue.Add(e + "1.imap", true, 0);  // no "flags.dat": nothing written, nothing asked
  Queue.Add(c + "1.imap", false, 0);
  Queue.Add(d + "1.imap", false, 0);
  // Folders a, b and e go over the first connection; c and d each need the
  // listener back, after "0" and after no reply.
  for (int i = 0; i < 5; ++i) {
    if (i >= 3) ASSERT_TRUE(listener.WaitListening(i - 1));
    EXPECT_TRUE(Pass());
  }
  EXPECT_FALSE(Pass());
  listener.Join();
  SetRuntimeFolder(savedFolder);
  // "0" and no reply each drop the connection; "1" keeps it.
  const std::vector<std::vector<std::string>> expected = {
      {a + "flagsext.dat", b + "flagsext.dat"}, {c + "flagsext.dat"}, {d + "flagsext.dat"}};
  EXPECT_EQ(listener.Requests, expected);
  EXPECT_NE(Pipe, nullptr);
  // The journal stays written whatever the answer.
  EXPECT_EQ(JournalText(c + "flagsext.dat"), "1.imap\r\n");
}

// The unit started again over a recording directory cache: the IMAP slots
// queue, the other eight reach the recorder, and the finalisation writes what
// is still queued before it puts the recorder back.
TEST(IMAPUpdateQueueUnitTest, ServesTheIMAPSlotsAndForwardsTheRest) {
  test::TempDir dir;
  FinalizeIMAPUpdateQueue();
  {
    test::TDirCacheRecorder recorder;
    InitializeIMAPUpdateQueue();
    IDirectoryCache* served = DirectoryCache();
    ASSERT_NE(served, &recorder);
    served->AddFile(dir / "x.imap", 5, false);
    served->DBCacheInit(true);
    for (const char* sub : {"box/Sent/2024", "box/.trash/old", "box/Drafts"}) fs::create_directories(dir / sub);
    served->QueueIMAPUpdateTree(dir / "box", true, false);
    served->QueueIMAPUpdate(dir / "box/Drafts/1.imap", false);
    FinalizeIMAPUpdateQueue();
    EXPECT_EQ(DirectoryCache(), &recorder);
    EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"AddFile " + dir / "x.imap 5 new", "DBCacheInit reinit"}));
  }
  InitializeIMAPUpdateQueue();
  for (const char* folder : {"box", "box/Sent", "box/Sent/2024"})
    EXPECT_EQ(JournalText(dir / folder + "/flagsext.dat"), "*\r\n") << folder;
  EXPECT_EQ(JournalText(dir / "box/Drafts/flagsext.dat"), "*\r\n1.imap\r\n");
  EXPECT_FALSE(fs::exists(dir / "box/.trash/flagsext.dat"));
  EXPECT_FALSE(fs::exists(dir / "box/.trash/old/flagsext.dat"));
}

}  // namespace
}  // namespace gs
