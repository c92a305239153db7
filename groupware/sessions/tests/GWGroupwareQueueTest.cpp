// The groupware queue: merging, batches and their pause, one worker, the
// stop, and what each task kind runs.
#include "groupware/sessions/GWGroupwareQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "groupware/sessions/tests/SessionsTestSupport.h"
#include "mime/MimeUnitText.h"

namespace gs {
namespace {

using TQueueClock = std::chrono::steady_clock;

// What the test runner saw: each task with when it started and ended and
// on which thread. A task named "gate" waits until the test opens the gate.
struct TRun {
  int32_t Kind = 0;
  std::string First, Second;
  TQueueClock::time_point Start, End;
  std::thread::id Thread;
};

class TRunLog {
public:
  void Run(int32_t Kind, const std::string& First, const std::string& Second) {
    TRun run{Kind, First, Second, TQueueClock::now(), {}, std::this_thread::get_id()};
    std::unique_lock<std::mutex> lock(FLock);
    if (++FInFlight > FMaxInFlight) FMaxInFlight = FInFlight;
    FStarted.push_back(First);
    FChanged.notify_all();
    if (First == "gate" && !FGateUsed) {
      FGateUsed = true;
      FChanged.wait(lock, [this] { return FGateOpen; });
    }
    --FInFlight;
    run.End = TQueueClock::now();
    FRuns.push_back(run);
    FChanged.notify_all();
  }
  // Waits (bounded) until Count tasks have ended; False on time-out.
  bool WaitForRuns(size_t Count) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FRuns.size() >= Count; });
  }
  bool WaitForStart(const std::string& First) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(FStarted.begin(), FStarted.end(), First) != FStarted.end();
    });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(FLock);
    FGateOpen = true;
    FChanged.notify_all();
  }
  std::vector<TRun> Runs() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRuns;
  }
  int32_t MaxInFlight() {
    std::lock_guard<std::mutex> lock(FLock);
    return FMaxInFlight;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TRun> FRuns;
  std::vector<std::string> FStarted;
  int32_t FInFlight = 0, FMaxInFlight = 0;
  bool FGateUsed = false, FGateOpen = false;
};

TRunLog* gRunLog = nullptr;
void LogRun(int32_t Kind, const std::string& First, const std::string& Second) { gRunLog->Run(Kind, First, Second); }

// A queue of its own per test, running the log's runner; the queue stops
// before the log goes.
class GWGroupwareQueueTest : public ::testing::Test {
protected:
  GWGroupwareQueueTest() { gRunLog = &FLog; }
  ~GWGroupwareQueueTest() override {
    FQueue.Stop();
    gRunLog = nullptr;
  }
  bool Add(const std::string& First, int32_t Kind = 7) { return AddGroupwareQueueTask(&FQueue, Kind, First, ""); }
  static std::vector<std::string> Firsts(const std::vector<TRun>& Runs) {
    std::vector<std::string> out;
    for (const TRun& run : Runs) out.push_back(run.First);
    return out;
  }

  TRunLog FLog;
  TGroupwareQueue FQueue{LogRun};
};

TEST_F(GWGroupwareQueueTest, PendingDuplicatesMergeAndLaterTasksWaitForThePause) {
  FQueue.PauseMs = 1000;
  ASSERT_TRUE(Add("gate"));
  ASSERT_TRUE(FLog.WaitForStart("gate"));
  // While the first batch runs: B twice (one pending line), C, and the
  // running task again (queued anew, since it is no longer pending).
  for (const char* task : {"B", "B", "C", "gate"}) EXPECT_TRUE(Add(task));
  FLog.OpenGate();
  ASSERT_TRUE(FLog.WaitForRuns(4));

  const std::vector<TRun> runs = FLog.Runs();
  EXPECT_EQ(Firsts(runs), (std::vector<std::string>{"gate", "B", "C", "gate"}));
  const auto ms = [](TQueueClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(ms(runs[1].Start - runs[0].End), 1000) << "the second batch waits for the pause";
  EXPECT_LT(ms(runs[3].Start - runs[1].Start), 1000) << "B, C and the gate again run as one batch";
  for (const TRun& run : runs) EXPECT_EQ(run.Thread, runs[0].Thread);
}

TEST_F(GWGroupwareQueueTest, OneWorkerForManyProducers) {
  FQueue.PauseMs = 10;
  constexpr int kProducers = 4, kTasks = 25;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([this, p] {
      for (int i = 0; i < kTasks; ++i) {
        Add("p" + std::to_string(p) + "-" + std::to_string(i));
        Add("shared");
      }
    });
  for (std::thread& producer : producers) producer.join();
  Add("last");
  // Tasks run in the order they came: when "last" starts the others are done.
  ASSERT_TRUE(FLog.WaitForStart("last"));

  std::multiset<std::string> ran;
  std::set<std::thread::id> threads;
  for (const TRun& run : FLog.Runs()) {
    ran.insert(run.First);
    threads.insert(run.Thread);
  }
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kTasks; ++i) {
      const std::string task = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(ran.count(task), 1u) << task;
    }
  EXPECT_GE(ran.count("shared"), 1u);
  EXPECT_LT(ran.count("shared"), static_cast<size_t>(kProducers * kTasks)) << "pending copies were merged";
  EXPECT_EQ(FLog.MaxInFlight(), 1);
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(GWGroupwareQueueTest, StopsDuringThePauseAndDropsPendingTasks) {
  FQueue.PauseMs = 600000;
  ASSERT_TRUE(Add("first"));
  ASSERT_TRUE(FLog.WaitForRuns(1));
  EXPECT_TRUE(Add("pending 1"));
  EXPECT_TRUE(Add("pending 2"));

  const TQueueClock::time_point stop = TQueueClock::now();
  FQueue.Stop();
  EXPECT_LT(TQueueClock::now() - stop, std::chrono::seconds(30)) << "the pause ends at the stop";
  EXPECT_EQ(Firsts(FLog.Runs()), std::vector<std::string>{"first"});
  EXPECT_FALSE(Add("after")) << "a stopped queue takes nothing";
  EXPECT_FALSE(AddGroupwareQueueTask(nullptr, 0, "a", "")) << "no queue";
}

TEST_F(GWGroupwareQueueTest, ArgumentsArriveUnchangedAndBadLinesAreSkipped) {
  FQueue.PauseMs = 10;
  const std::string list = "FDR_ID&FdrParam&\r\nDocs;1&path%3D%2Fsrv%2Fa%3Bb&\r\n";
  ASSERT_TRUE(AddGroupwareQueueTask(&FQueue, gqtFilesFolders, list, "ann;x@example.com"));
  ASSERT_TRUE(FLog.WaitForRuns(1));
  const TRun run = FLog.Runs()[0];
  EXPECT_EQ(run.Kind, gqtFilesFolders);
  EXPECT_EQ(run.First, list);
  EXPECT_EQ(run.Second, "ann;x@example.com");

  EXPECT_EQ(TGroupwareQueueThread::TaskLines("3;a;b\r\n \r\n\n  4;;  \n"), (std::vector<std::string>{"3;a;b", "4;;"}));
  const struct {
    const char* Line;
    int32_t Kind;
    const char* First;
    const char* Second;
  } lines[] = {
      {"0;ann%40x.org;", 0, "ann@x.org", ""},
      {"9;a;b", 9, "a", "b"},
      {"x;a;b", -1, "a", "b"},
      {";a", -1, "a", ""},
      {"2", 2, "", ""},
      {"3;%;%zz", 3, "%", "%zz"},
  };
  for (const auto& c : lines) {
    int32_t kind = 0;
    std::string first, second;
    ParseGroupwareQueueTask(c.Line, kind, first, second);
    EXPECT_EQ(kind, c.Kind) << c.Line;
    EXPECT_EQ(first, c.First) << c.Line;
    EXPECT_EQ(second, c.Second) << c.Line;
  }
}

std::atomic<TDateTime> gQueueTestNow{46000.0};
TDateTime QueueTestNow() { return gQueueTestNow.load(); }

// The tasks' work against recorders: the entry table's slots, and the
// records' API with a superuser session "S1" that becomes the owner and
// opens group "GS1".
class GWGroupwareQueueTaskTest : public test::CalendarFixture, public ::testing::Test {
protected:
  GWGroupwareQueueTaskTest() : FSaved(MailServer()) {
    EnsureCalendarCore();
    MailServer().Set(TMailServer::GroupwareAdminUser, "gwadmin");
    MailServer().Set(TMailServer::GroupwareServiceToken, "service-token");
    PublishGroupwareRecordsSettings(MailServer());
    PublishGroupwareSessionsSettings(MailServer());
    FClock = SetFilesSyncClock(QueueTestNow);
    FSync.SessionID = "S1";
    FAPI.Sessions["S1"] = &FSync;
    FAPI.Answer("LoginUser", "S1");
    FAPI.Answer("SubstituteUser", "1");
    FAPI.Answer("OpenGroup", "GS1");
  }
  ~GWGroupwareQueueTaskTest() override {
    SetFilesSyncClock(FClock);
    MailServer() = FSaved;
    PublishGroupwareRecordsSettings(MailServer());
    PublishGroupwareSessionsSettings(MailServer());
  }

  const TMailServer FSaved;
  TFilesSyncClock FClock = nullptr;
  TGWSessionObject FSync;
  test::TSessionCallRecorder FEntries;
  test::TGroupwareAPIRecorder FAPI;
};

TEST_F(GWGroupwareQueueTaskTest, EachKindRunsItsWork) {
  RunGroupwareQueueTask(gqtAccountAddressBooks, "ann@example.com", "");
  RunGroupwareQueueTask(gqtAllAddressBooks, "", "");
  RunGroupwareQueueTask(gqtWeatherCalendars, "", "");
  RunGroupwareQueueTask(9, "ann@example.com", "");
  RunGroupwareQueueTask(-1, "", "");
  EXPECT_EQ(FEntries.Calls(), (std::vector<std::string>{"SyncAccountAddressBooks(ann@example.com|)",
                                                        "SyncAllAddressBooks()", "RefreshWeatherCalendars()"}));
  EXPECT_TRUE(FAPI.Calls().empty());

  // Kind 3: a synchronised files folder whose directory gained a
  // sub-directory gets its sub-folder, made in the owner's group.
  const std::string root = tmp / "roots/docs/";
  std::filesystem::create_directories(root + "Plans");
  const std::string list = "FDR_ID&FdrType&FdrParam&\r\nDocs&F&" + URLEncode("path=" + root + "&sync=1") + "&\r\n";
  RunGroupwareQueueTask(gqtFilesFolders, list, "anna@example.org");
  EXPECT_EQ(FAPI.CallsOf("SubstituteUser"), std::vector<std::string>{"S1|anna@example.org"});
  const std::vector<std::string> added = FAPI.CallsOf("AddFolder");
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(FAPI.Calls());
  EXPECT_TRUE(added[0].starts_with("GS1|Docs\\Plans|F|")) << added[0];

  // Kind 4: the owners of due groups get their folders listed.
  // The process-wide records outlive the test: a group of its own each run.
  static int runs = 0;
  const std::string group = "queue-g" + std::to_string(++runs);
  FAPI.Clear();
  gQueueTestNow = 46000.0 + runs;
  ASSERT_TRUE(TFilesSynchronizationInfo::ShouldSync(group, "queue@example.com"));
  gQueueTestNow = 46000.0 + runs + 0.5;
  RunGroupwareQueueTask(gqtResyncFilesFolders, "", "");
  const std::vector<std::string> switched = FAPI.CallsOf("SubstituteUser");
  EXPECT_NE(std::find(switched.begin(), switched.end(), "S1|queue@example.com"), switched.end());
  EXPECT_FALSE(FAPI.CallsOf("GetFolderList").empty());

  // With the entry table's slots empty those tasks do nothing.
  const TGWSessionEntries* served = SetGWSessionEntries(nullptr);
  FEntries.Clear();
  RunGroupwareQueueTask(gqtAccountAddressBooks, "ann@example.com", "");
  RunGroupwareQueueTask(gqtWeatherCalendars, "", "");
  SetGWSessionEntries(served);
  EXPECT_TRUE(FEntries.Calls().empty());
}

TEST(GWGroupwareQueueUnitTest, TheProcessWideQueueTakesTasks) {
  // The test main has started the units; kind 9 does nothing.
  ASSERT_NE(GroupwareQueue(), nullptr);
  EXPECT_TRUE(AddGroupwareQueueTask(GroupwareQueue(), 9, "", ""));
}

}  // namespace
}  // namespace gs
