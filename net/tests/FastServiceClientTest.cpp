#include "net/FastServiceClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "testsupport/ScopedSettings.h"
#include "Components/Lib/RuntimeHooks.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kControl = 2;
constexpr const char* kFolderVar = "GS_IPC_TEST_FOLDER";

std::string TestServiceName(uint8_t service, bool, bool) { return service == kControl ? "TarnvekControl" : ""; }

// Answers an update with whether its count is odd, so that a caller can tell
// its own answer from another's; "slow" answers False after a while, "late"
// takes a while too.
class TCountingCache : public IDirCacheWriteCache {
public:
  bool UpdateWriteCache(int64_t, int64_t Count, int32_t, const std::string& Key, bool) override {
    ++Updates;
    if (Key == "throw") throw std::runtime_error("cache broke");
    if (Key == "slow") {
      std::this_thread::sleep_for(300ms);
      return false;
    }
    if (Key == "late") std::this_thread::sleep_for(100ms);
    return Count % 2 != 0;
  }
  bool FlushWriteCache() override { return true; }
  std::atomic<int> Updates{0};
};

class IPCTest : public ::testing::Test {
protected:
  void SetUp() override {
    FOldFolder = RuntimeFolder();
    SetRuntimeFolder(FTemp.Path());
    ResetRuntimeHooks();
    RuntimeHooks().ServiceTypeName = TestServiceName;
    SetDirCacheWriteCache(&FCache);
  }
  void TearDown() override {
    SetDirCacheWriteCache(nullptr);
    ResetRuntimeHooks();
    SetRuntimeFolder(FOldFolder);
  }
  bool StartServer(test::TChildProcess& child) {
    TSpawnOptions options;
    options.Environment = {std::string(kFolderVar) + "=" + FTemp.Path()};
    options.OutputFile = FTemp / "child.log";
    return child.Start({test::SelfExecutable(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=IPCChild.DISABLED_ControlServer"},
                       options);
  }
  static bool Answered(TSingleComClient& client, const std::string& id, uint32_t ms) {
    std::unique_ptr<TResponse> response;
    return client.WaitForResponse(id, response, ms) && dynamic_cast<TBooleanResponse&>(*response).Val;
  }

  test::TempDir FTemp;
  std::string FOldFolder;
  TCountingCache FCache;
};

TEST(IPCNamesTest, PipeNameAndGreetings) {
  RuntimeHooks().ServiceTypeName = TestServiceName;
  EXPECT_EQ(IPCPipeName(kControl), "mtcpipeTarnvekControl");
  EXPECT_EQ(IPCPipeName(5), "mtcpipe");
  ResetRuntimeHooks();
  std::string id;
  bool sender = false;
  EXPECT_EQ(SerializeGreetings("abc", true), "1abc");
  ASSERT_TRUE(UnSerializeGreetings("0abc", id, sender));
  EXPECT_FALSE(sender);
  EXPECT_EQ(id, "abc");
  for (const char* bad : {"", "1", "2abc"}) EXPECT_FALSE(UnSerializeGreetings(bad, id, sender)) << bad;
}

// Run only as the child: the control service's request server.
TEST(IPCChild, DISABLED_ControlServer) {
  const char* folder = std::getenv(kFolderVar);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  RuntimeHooks().ServiceTypeName = TestServiceName;
  TCountingCache cache;
  SetDirCacheWriteCache(&cache);
  TMultiComServer server(kControl, 2);
  ASSERT_TRUE(server.Listening());
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST_F(IPCTest, RequestsReachAnotherProcessAndSurviveItsRestart) {
  test::TChildProcess first;
  ASSERT_TRUE(StartServer(first));
  TSingleComClient client(kControl, "client-a");
  EXPECT_TRUE(Answered(client, client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false),
                       10000));
  // A request that throws in the server is dropped; the worker goes on.
  const std::string lost =
      client.SendRequest(std::make_unique<TDirCacheUpdateWriteCacheServerRequest>(1, 1, 1, "throw", false), false);
  EXPECT_FALSE(Answered(client, lost, 500));
  EXPECT_TRUE(Answered(
      client, client.SendRequest(std::make_unique<TDirCacheUpdateWriteCacheServerRequest>(1, 1, 1, "k", false), false),
      5000));

  first.Stop();
  const std::string whileDown = client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Answered(client, whileDown, 500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);

  test::TChildProcess second;
  ASSERT_TRUE(StartServer(second));
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(Answered(client, client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false),
                       10000));
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 4s);
  client.Finalize();
}

TEST_F(IPCTest, GarbageFromAPeerIsDroppedAndTheConnectionGoesOn) {
  test::TErrorLogCapture log;
  TMultiComServer server(kControl, 1);
  ASSERT_TRUE(server.Listening());
  TPipeClient sender(IPCPipeName(kControl), 2000);
  TPipeClient receiver(IPCPipeName(kControl), 2000);
  ASSERT_TRUE(sender.Success && receiver.Success);
  std::string answer;
  ASSERT_TRUE(sender.WriteLenStr("1peer") && sender.ReadLenStr(answer));
  ASSERT_TRUE(receiver.WriteLenStr("0peer") && receiver.ReadLenStr(answer));
  EXPECT_EQ(answer, "1");
  // No separator, a bad entity, a response where a request belongs, then a good one.
  for (const std::string& junk : {std::string("garbage"), std::string("5_\x07xyz"),
                                  BuildMessage("6", TBooleanResponse(true))}) {
    ASSERT_TRUE(sender.WriteLenStr(junk));
  }
  ASSERT_TRUE(sender.WriteLenStr(BuildMessage("7", TDirCacheFlushWriteCacheServerRequest())));
  std::string reply;
  receiver.TimeOut = 5000;
  ASSERT_TRUE(receiver.ReadLenStr(reply));
  EXPECT_EQ(reply, BuildMessage("7", TBooleanResponse(true)));
  EXPECT_EQ(log.Lines().size(), 3u);

  // A greeting that does not parse gets no answer.
  TPipeClient bad(IPCPipeName(kControl), 2000);
  ASSERT_TRUE(bad.Success);
  bad.TimeOut = 2000;
  ASSERT_TRUE(bad.WriteLenStr("2x"));
  EXPECT_FALSE(bad.ReadLenStr(answer));
}

// A length-prefixed frame as it travels.
std::string Frame(const std::string& message) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((message.size() >> (8 * i)) & 0xFF));
  return out + message;
}

// The peer is scripted here so that it can answer out of order, in pieces and
// with garbage, and drop the connection on which the answers travel.
TEST_F(IPCTest, WaitersGetTheirOwnAnswersHoweverTheyArrive) {
  test::TErrorLogCapture log;
  const std::string name = IPCPipeName(kControl);
  const int listenFd = ListenServiceSocket(name);
  ASSERT_GE(listenFd, 0);
  TPipeServer first(name, listenFd, 5000), second(name, listenFd, 5000);
  TSingleComClient client(kControl, "client-s");
  ASSERT_TRUE(first.Connect() && second.Connect());
  std::string greeting;
  ASSERT_TRUE(first.ReadLenStr(greeting));
  const bool firstSends = greeting == "1client-s";
  TPipe& requests = firstSends ? first : second;
  TPipe* responses = firstSends ? &second : &first;
  ASSERT_TRUE(second.ReadLenStr(greeting));
  EXPECT_EQ(greeting, firstSends ? "0client-s" : "1client-s");
  ASSERT_TRUE(first.WriteLenStr("1") && second.WriteLenStr("1"));

  constexpr int kWaiters = 3;
  std::vector<std::string> ids;
  for (int i = 0; i <= kWaiters; ++i)
    ids.push_back(client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false));
  std::vector<int64_t> got(kWaiters, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      std::unique_ptr<TResponse> response;
      if (client.WaitForResponse(ids[i], response, 10000)) got[i] = dynamic_cast<TNumericResponse&>(*response).Val;
    });
  }
  // One more waiter gives up while the others wait on.
  std::chrono::steady_clock::duration gaveUpAfter{};
  waiters.emplace_back([&] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<TResponse> response;
    EXPECT_FALSE(client.WaitForResponse(ids[kWaiters], response, 200));
    gaveUpAfter = std::chrono::steady_clock::now() - start;
  });
  for (const auto& id : ids) {
    std::string message;
    ASSERT_TRUE(requests.ReadLenStr(message));
    EXPECT_EQ(message, BuildMessage(id, TDirCacheFlushWriteCacheServerRequest()));
  }
  std::this_thread::sleep_for(50ms);  // the waiters are asleep or reading by now
  const auto answer = [&](int i) { return Frame(BuildMessage(ids[i], TNumericResponse(100 + i))); };
  // Garbage, the last one first, an answer nobody asked for, then one frame
  // in two pieces with the next one behind it.
  ASSERT_TRUE(responses->WriteStr(Frame("junk") + answer(2) + Frame(BuildMessage("999999", TBooleanResponse(true)))));
  const std::string split = answer(0) + answer(1);
  ASSERT_TRUE(responses->WriteStr(split.substr(0, 6)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(responses->WriteStr(split.substr(6)));
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(got[i], 100 + i) << i;
  EXPECT_GE(gaveUpAfter, 190ms);
  EXPECT_EQ(log.Lines().size(), 1u);  // the garbage, dropped

  // The answers' connection drops while a caller waits: the client makes a
  // new one and the answer sent there reaches the caller.
  const std::string late = client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false);
  std::thread waiter([&] { EXPECT_TRUE(Answered(client, late, 10000)); });
  std::this_thread::sleep_for(50ms);
  responses->Disconnect();
  TPipeServer third(name, listenFd, 5000);
  ASSERT_TRUE(third.Connect());
  ASSERT_TRUE(third.ReadLenStr(greeting));
  EXPECT_EQ(greeting, "0client-s");
  ASSERT_TRUE(third.WriteLenStr("1"));
  ASSERT_TRUE(third.WriteLenStr(BuildMessage(late, TBooleanResponse(true))));
  waiter.join();
  client.Finalize();
  close(listenFd);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::unique_ptr<TRequest> Update(int64_t Count, const std::string& Key = "k") {
  return std::make_unique<TDirCacheUpdateWriteCacheServerRequest>(1, Count, 1, Key, false);
}

// Many callers on one target of another process: they spread over lanes and
// each gets its own answer, whoever reads it; Finalize stops every lane.
TEST_F(IPCTest, ConcurrentCallersSpreadOverLanesAndGetTheirOwnAnswers) {
  test::TChildProcess server;
  ASSERT_TRUE(StartServer(server));
  const size_t threadsBefore = ThreadCount();
  TMultiComClient client;
  constexpr int kThreads = 16, kRounds = 200;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Skipped results travel on lane 0 and are dropped.
        if ((i + t) % 10 == 0) client.SendRequest(Update(i), kControl, "", true);
        const bool odd = (i + t) % 2 != 0;
        const std::string id = client.SendRequest(Update(i + t), kControl, "", false);
        std::unique_ptr<TResponse> response;
        if (!client.WaitForResponse(id, kControl, "", response, 10000)) continue;
        ++answered;
        if (dynamic_cast<TBooleanResponse&>(*response).Val != odd) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
  const size_t lanes = client.LaneCount(kControl, "");
  EXPECT_GE(lanes, 2u);
  EXPECT_LE(lanes, TMultiComClient::kMaxLanes);

  client.Finalize(false);
  for (int i = 0; i < 200 && ThreadCount() > threadsBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  // A stopped target makes no new lane and sends nothing.
  std::vector<std::string> after;
  for (int i = 0; i < 3; ++i) after.push_back(client.SendRequest(Update(1), kControl, "", false));
  EXPECT_EQ(client.LaneCount(kControl, ""), lanes);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  std::unique_ptr<TResponse> none;
  EXPECT_FALSE(client.WaitForResponse(after[0], kControl, "", none, 200));
}

// An answer that comes after its caller gave up must not reach the next
// caller on the same lane.
TEST_F(IPCTest, ALateAnswerOnAnExtraLaneIsNotHandedToItsNextCaller) {
  test::TChildProcess server;
  ASSERT_TRUE(StartServer(server));
  TMultiComClient client;
  const auto wait = [&](const std::string& id, uint32_t ms, bool& val) {
    std::unique_ptr<TResponse> response;
    if (!client.WaitForResponse(id, kControl, "", response, ms)) return false;
    val = dynamic_cast<TBooleanResponse&>(*response).Val;
    return true;
  };
  bool val = false;
  // Two lanes, both connected.
  const std::string first = client.SendRequest(Update(1), kControl, "", false);
  const std::string second = client.SendRequest(Update(1), kControl, "", false);
  ASSERT_TRUE(wait(first, 10000, val) && wait(second, 10000, val));
  ASSERT_EQ(client.LaneCount(kControl, ""), 2u);

  // Lane 0 stays busy, so both of these go on lane 1, one after the other.
  const std::string busy = client.SendRequest(Update(1), kControl, "", false);
  const std::string slow = client.SendRequest(Update(1, "slow"), kControl, "", false);
  EXPECT_FALSE(wait(slow, 50, val));
  const std::string next = client.SendRequest(Update(1, "late"), kControl, "", false);
  EXPECT_EQ(client.LaneCount(kControl, ""), 2u);
  // The slow False arrives while this caller waits, well before its own True.
  ASSERT_TRUE(wait(next, 10000, val));
  EXPECT_TRUE(val);
  ASSERT_TRUE(wait(busy, 10000, val));
  EXPECT_TRUE(val);
  client.Finalize(true);
}

// The log lines that reach the runtime's writer, with their level.
struct TLogRecorder {
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::pair<uint32_t, std::string>>& Lines() {
    static std::vector<std::pair<uint32_t, std::string>> lines;
    return lines;
  }
  static void Write(uint32_t, uint32_t logType, const std::string&, const std::string& msg, uint32_t level,
                    uint32_t flags) {
    std::lock_guard<std::mutex> lock(Lock());
    if (logType == 3 && flags == 1) Lines().emplace_back(level, msg);
  }
};

TEST_F(IPCTest, TracingWritesLevelFourLinesOnlyWithTheApiLogSwitch) {
  RuntimeHooks().WriteLogLine = TLogRecorder::Write;
  test::TScopedSettings settings;
  for (const bool apiLog : {false, true}) {
    TLogRecorder::Lines().clear();
    settings->Log[lsControlLogMode] = 4;
    settings->Log[lsAPILogEnabled] = apiLog;
    std::string id;
    {
      TMultiComServer server(kControl, 1);
      ASSERT_TRUE(server.Listening());
      TSingleComClient client(kControl, "client-t");
      id = client.SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), false);
      EXPECT_TRUE(Answered(client, id, 10000));
      client.Finalize();
    }
    std::lock_guard<std::mutex> lock(TLogRecorder::Lock());
    if (!apiLog) {
      EXPECT_TRUE(TLogRecorder::Lines().empty());
      continue;
    }
    std::vector<std::string> lines;
    for (const auto& [level, line] : TLogRecorder::Lines()) {
      EXPECT_EQ(level, 4u) << line;
      lines.push_back(line);
    }
    const auto has = [&](const std::string& text) {
      return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // Out and in on both sides, then the server's stop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ">> (client-t," + id + ") FlushWriteCache"), 1);
    EXPECT_TRUE(has("<< (client-t," + id + ") FlushWriteCache"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ">> (client-t," + id + ") 1"), 1);
    EXPECT_TRUE(has("<< (client-t," + id + ") 1"));
    EXPECT_TRUE(has("Stopping ipc server - stoppipeserver"));
    EXPECT_TRUE(has("freeing ipc server - done"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Thread ", 0) == 0 && l.find(" started") != std::string::npos; }));
  }
}

// Run only as the child, under another user: a greeting and an update on a
// raw socket (our own client would give up on a server of another user
// before it sends); exits 0 when the server answered the greeting.
TEST(IPCChild, DISABLED_ForeignSender) {
  const char* folder = std::getenv(kFolderVar);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  RuntimeHooks().ServiceTypeName = TestServiceName;
  sockaddr_un addr{};
  ASSERT_TRUE(ServiceSocketAddress(IPCPipeName(kControl), addr));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
  const std::string out =
      Frame("1foreign") + Frame(BuildMessage("1", TDirCacheUpdateWriteCacheServerRequest(1, 1, 1, "k", false)));
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  _exit(poll(&p, 1, 2000) == 1 && recv(fd, &c, 1, 0) == 1 ? 0 : 3);
}

// Write-cache requests are taken only from processes of the service's own
// user: another user's connection is refused before a byte of it is read.
TEST_F(IPCTest, RequestsOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  test::TErrorLogCapture log;
  TMultiComServer server(kControl, 1);
  ASSERT_TRUE(server.Listening());
  // Open the folder and the socket, so that only the uid check stands between.
  ASSERT_EQ(chmod(FTemp.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(ServiceSocketPath(IPCPipeName(kControl)).c_str(), 0666), 0);
  test::TChildProcess child;
  ASSERT_TRUE(test::StartSelfAsUser(child, FTemp.Path(), kFolderVar, "IPCChild.DISABLED_ForeignSender",
                                    static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid)));
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 3);
  EXPECT_EQ(FCache.Updates, 0);
  const std::string refused = "refused, uid=" + std::to_string(nobody->pw_uid);
  EXPECT_TRUE(std::ranges::any_of(log.Lines(),
                          [&](const std::string& line) { return line.find(refused) != std::string::npos; }));
  // The same request from our own user is taken.
  TSingleComClient own(kControl, "client-own");
  EXPECT_TRUE(Answered(own, own.SendRequest(Update(1), false), 5000));
  EXPECT_EQ(FCache.Updates, 1);
  own.Finalize();
}

TEST_F(IPCTest, TheProcessClientReachesALocalServer) {
  TMultiComServer server(kControl, 2);
  ASSERT_TRUE(server.Listening());
  TMultiComClient* client = MultiComClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->ClientId().size(), 32u);
  EXPECT_EQ(client->ClientId().find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string a = client->SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), kControl, "", false);
  const std::string b = client->SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), kControl, "", false);
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    std::unique_ptr<TResponse> response;
    ASSERT_TRUE(client->WaitForResponse(id, kControl, "", response, 10000));
    EXPECT_TRUE(dynamic_cast<TBooleanResponse&>(*response).Val);
  }
  // Skipped results are not kept: a wait for one finds nothing.
  const std::string skipped =
      client->SendRequest(std::make_unique<TDirCacheFlushWriteCacheServerRequest>(), kControl, "", true);
  std::unique_ptr<TResponse> none;
  EXPECT_FALSE(client->WaitForResponse(skipped, kControl, "", none, 100));
  client->Finalize(true);  // its threads go before this test's server
}

// Each connection is closed for its own cause in its own time, each cause
// is logged once however many connections it closes, and a client whose
// lanes the server closed while it idled still gets its next answer.
TEST_F(IPCTest, IdleConnectionsAreClosedAndEachCauseLoggedOnce) {
  RuntimeHooks().WriteLogLine = TLogRecorder::Write;
  TLogRecorder::Lines().clear();
  constexpr uint32_t kIdleMs = 300;
  TMultiComServer server(kControl, 1, kIdleMs);
  ASSERT_TRUE(server.Listening());
  struct TRow {
    const char* Greeting;  // "" sends none
    std::chrono::milliseconds AtLeast, AtMost;
  } rows[] = {
      {"", 2500ms, 6000ms},  // the greeting's bound
      {"", 2500ms, 6000ms},
      {"1a", 250ms, 2500ms},  // requests flow in, none come
      {"1b", 250ms, 2500ms},
      {"0c", 250ms, 2500ms},  // answers would flow out, none go
      {"0d", 250ms, 2500ms},
  };
  std::vector<std::unique_ptr<TPipeClient>> pipes;
  const auto start = std::chrono::steady_clock::now();
  for (const TRow& row : rows) {
    pipes.push_back(std::make_unique<TPipeClient>(IPCPipeName(kControl), 2000));
    ASSERT_TRUE(pipes.back()->Success);
    if (*row.Greeting == 0) continue;
    std::string answer;
    ASSERT_TRUE(pipes.back()->WriteLenStr(row.Greeting) && pipes.back()->ReadLenStr(answer));
    EXPECT_EQ(answer, "1");
  }
  // When each end saw its close, all watched at once.
  std::vector<std::optional<std::chrono::steady_clock::duration>> closedAfter(pipes.size());
  const auto open = [&] { return std::ranges::any_of(closedAfter, [](const auto& at) { return !at; }); };
  while (open() && std::chrono::steady_clock::now() - start < 8s) {
    for (size_t i = 0; i < pipes.size(); ++i) {
      char byte;
      if (!closedAfter[i] && pipes[i]->ReadAvailable(&byte, 1, 0) < 0)
        closedAfter[i] = std::chrono::steady_clock::now() - start;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < pipes.size(); ++i) {
    ASSERT_TRUE(closedAfter[i]) << rows[i].Greeting << ": still open";
    EXPECT_GE(*closedAfter[i], rows[i].AtLeast) << rows[i].Greeting;
    EXPECT_LE(*closedAfter[i], rows[i].AtMost) << rows[i].Greeting;
  }
  const auto logged = [](const std::string& text) {
    std::lock_guard<std::mutex> lock(TLogRecorder::Lock());
    return std::count_if(TLogRecorder::Lines().begin(), TLogRecorder::Lines().end(),
                         [&](const auto& line) { return line.first == 1 && line.second.find(text) != std::string::npos; });
  };
  EXPECT_EQ(logged("no greeting within 3 s"), 1);
  EXPECT_EQ(logged("idle past its time-out"), 1);

  // A lane the server closed while the client idled fails the next write,
  // and the request goes out again on a new connection.
  TSingleComClient client(kControl, "client-idle");
  EXPECT_TRUE(Answered(client, client.SendRequest(Update(1), false), 5000));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Answered(client, client.SendRequest(Update(3), false), 5000));
  EXPECT_EQ(FCache.Updates, 2);
  client.Finalize();
}

}  // namespace
}  // namespace gs
