// Dropping the API sessions' cached lists: which slots each list kind
// clears, under which locks, and the road from another process over the
// control service's command pipe, which only processes of the service's own
// user may take.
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
#include <cstring>
#include <set>
#include <thread>

#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/TypesUnit.h"
#include "config/APISessionLists.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"
#include "platform/ServiceControl.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

// A cached list that counts its frees.
std::atomic<int> gFreed{0};
struct TCountedList : TRetainableObject {
  ~TCountedList() override { ++gFreed; }
};
// What only slot 3 may hold as its second object: a plain one, freed.
struct TCountedPlain : TObject {
  ~TCountedPlain() override { ++gFreed; }
};

// A session with every member of every slot filled, slot 2 built for
// "example.org" and slots 6 and 7 for "example.net".
TAPISession* FilledSession() {
  auto* session = new TAPISession;
  for (int n = 1; n <= TAPISession::kSlotCount; ++n) {
    TAPISessionSlot& slot = session->Slot(n);
    slot.Cached[0] = new TCountedList;
    if (n <= 5) slot.Cached[1] = n == 3 ? static_cast<TObject*>(new TCountedPlain) : new TCountedList;
  }
  session->Slot(2).Key = "example.org";
  session->Slot(6).Key = session->Slot(7).Key = "example.net";
  return session;
}

std::set<int> EmptySlots(TAPISession& session) {
  std::set<int> empty;
  // Under the slot's lock, as the control-pipe thread clears it.
  for (int n = 1; n <= TAPISession::kSlotCount; ++n) {
    TAPISessionSlot& slot = session.Slot(n);
    std::lock_guard guard(slot.Lock);
    if (!slot.Cached[0] && !slot.Cached[1]) empty.insert(n);
  }
  return empty;
}

// Objects each slot holds when full.
int Members(const std::set<int>& slots) {
  int count = 0;
  for (int n : slots) count += n <= 5 ? 2 : 1;
  return count;
}

template <typename F>
bool WaitUntil(F condition, int ms = 5000) {
  for (int i = 0; i < ms / 10 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(APISessionListsTest, EachKindClearsItsSlots) {
  struct TCase {
    uint8_t Kind;
    std::string Key;
    std::set<int> Cleared;
  };
  const TCase cases[] = {
      {0, "", {1, 2, 6}},             // what account changes send: slot 2 whatever its domain
      {0, "example.org", {1, 2, 6}},  // the key of slot 2
      {0, "Example.org", {1, 6}},     // byte for byte: another case is another key
      {0, "example.net", {1, 6}},
      {1, "", {1, 7}},
      {2, "", {3}},
      {3, "", {4}},
      {4, "", {5}},
      {5, "", {}},
      {255, "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind) << " key '" << c.Key << "'");
    std::unique_ptr<TAPISession> session(FilledSession());
    gFreed = 0;
    InvalidateSessionList(*session, c.Kind, c.Key);
    EXPECT_EQ(EmptySlots(*session), c.Cleared);
    EXPECT_EQ(gFreed, Members(c.Cleared)) << "the slot's reference was the last one";
    EXPECT_EQ(session->Slot(6).Key, c.Cleared.count(6) ? "" : "example.net");
    EXPECT_EQ(session->Slot(7).Key, "example.net") << "slot 7 keeps its key";
    EXPECT_EQ(session->Slot(2).Key, "example.org");
  }
}

TEST(APISessionListsTest, ClearingReleasesAReferenceOthersStillHold) {
  std::unique_ptr<TAPISession> session(FilledSession());
  auto* shared = static_cast<TRetainableObject*>(session->Slot(1).Cached[0]);
  shared->Retain();  // a request still works with the list
  gFreed = 0;
  InvalidateSessionList(*session, kDomainLists, "");
  EXPECT_EQ(session->Slot(1).Cached[0], nullptr);
  EXPECT_EQ(gFreed, 2) << "slot 1's second list and slot 7's list; the shared one lives on";
  TRetainableObject::Release(shared);
  EXPECT_EQ(gFreed, 3);
}

// A plain object where a reference belongs raises; it is neither freed nor
// dropped, and every lock is free again for other threads.
TEST(APISessionListsTest, AFaultySlotRaisesWithTheLocksGivenBack) {
  TAPISessionRegistry registry;
  TAPISession* session = FilledSession();
  registry.Sessions.Add("s1", session);
  TRetainableObject::ReleaseAndNil(session->Slot(1).Cached[0]);
  auto* plain = new TCountedPlain;
  session->Slot(1).Cached[0] = plain;
  gFreed = 0;
  EXPECT_THROW(InvalidateAllSessions(registry, kAccountLists, ""), TNotRetainableException);
  EXPECT_EQ(session->Slot(1).Cached[0], plain);
  EXPECT_TRUE(session->Slot(6).Cached[0] == nullptr && session->Slot(2).Cached[0] == nullptr)
      << "the slots before it were cleared";
  bool free = false;
  std::thread other([&] {
    free = registry.Lock.TryEnter() && session->Lock.TryEnter() && session->Slot(1).Lock.TryEnter();
    if (free) {
      session->Slot(1).Lock.Leave();
      session->Lock.Leave();
      registry.Lock.Leave();
    }
  });
  other.join();
  EXPECT_TRUE(free);
}

// The control service drops the lists itself, in every session.
TEST(APISessionListsTest, InTheControlServiceEverySessionIsCleared) {
  test::TScopedSettings settings;
  settings->CurrentServiceType = stControl;
  TAPISessionRegistry registry;
  TAPISession* first = FilledSession();
  TAPISession* second = FilledSession();
  registry.Sessions.Add("a", first);
  registry.Sessions.Add("b", second);
  InvalidateLists(kAccountLists);  // no registry yet: nothing to do
  EXPECT_TRUE(EmptySlots(*first).empty());
  SetAPISessionRegistry(&registry);
  InvalidateLists(kAccountLists);
  SetAPISessionRegistry(nullptr);
  EXPECT_EQ(EmptySlots(*first), (std::set<int>{1, 2, 6}));
  EXPECT_EQ(EmptySlots(*second), (std::set<int>{1, 2, 6}));
}

// ---- over the command pipe ---------------------------------------------------------

constexpr const char* kFolderVar = "GS_APILISTS_RUNTIME";

// The control service's command socket in a folder of the test's own, served
// by a thread of this process (the test's "control service").
class APISessionPipeTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedFolder = RuntimeFolder();
    SetRuntimeFolder(FRun.Path());
    FSavedNames = RuntimeHooks().ServiceTypeName;
    RuntimeHooks().ServiceTypeName = [](uint8_t service, bool Short, bool detailed) {
      return ServiceTypeName(service, Short, detailed);
    };
    settings->CurrentServiceType = stSMTP;  // the calling side
    FListener = ListenServiceSocket(ServiceTypeName(stControl, false, false));
    ASSERT_GE(FListener, 0);
    FSession = FilledSession();
    FRegistry.Sessions.Add("s1", FSession);
    SetAPISessionRegistry(&FRegistry);
    FServer = std::thread([this] {
      while (!FStop) {
        pollfd p{FListener, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++FConnections;
        ServeInvalidateLists(fd, 5000);
        close(fd);
      }
    });
  }
  void TearDown() override {
    FStop = true;
    if (FServer.joinable()) FServer.join();
    if (FListener >= 0) close(FListener);
    SetAPISessionRegistry(nullptr);
    RuntimeHooks().ServiceTypeName = FSavedNames;
    SetRuntimeFolder(FSavedFolder);
  }
  std::string Call(const std::string& name, const std::string& kind) {
    TServiceCommandArgs args;
    args.A[0] = name;
    args.A[1] = kind;
    std::string reply = "unset";
    EXPECT_TRUE(CallControlCommand(reply, args, 2000, nullptr, false));
    return reply;
  }

  test::TempDir FRun;
  test::TScopedSettings settings;
  std::string FSavedFolder;
  decltype(RuntimeHooks().ServiceTypeName) FSavedNames;
  int FListener = -1;
  TAPISessionRegistry FRegistry;
  TAPISession* FSession = nullptr;
  std::thread FServer;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
};

TEST_F(APISessionPipeTest, AnotherProcessAsksTheControlService) {
  InvalidateLists(kDomainLists);
  EXPECT_TRUE(WaitUntil([&] { return EmptySlots(*FSession) == std::set<int>{1, 7}; }));
  EXPECT_EQ(FConnections, 1);
  EXPECT_EQ(Call(kInvalidateListsCommand, "2"), "1");
  EXPECT_EQ(EmptySlots(*FSession), (std::set<int>{1, 3, 7}));
}

// Bad kinds and other commands change nothing; the bad ones are logged.
TEST_F(APISessionPipeTest, MalformedAndForeignCommandsAreDropped) {
  for (const char* kind : {"", "x", "-1", "256", "1 ", "0x1", "99999999999"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Call(kInvalidateListsCommand, kind), "");
  }
  EXPECT_EQ(Call("INVALIDATELISTS", "0"), "") << "command names are exact";
  EXPECT_EQ(Call("otherservice", "0"), "");
  EXPECT_TRUE(EmptySlots(*FSession).empty());
  // A payload that is not the eight Base64 arguments.
  std::string reply = "unset";
  EXPECT_FALSE(HandleInvalidateListsCommand("aW52YWxpZGF0ZWxpc3Rz;MA==", reply));
  EXPECT_FALSE(HandleInvalidateListsCommand("%%%;;;;;;;", reply));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(EmptySlots(*FSession).empty());
}

// Run only as the child, under another user: sends "invalidatelists 0" over
// a bare socket (our own client would refuse the server first) and exits 3
// when no reply comes.
TEST(APISessionPipeChild, DISABLED_ForeignSender) {
  const char* folder = std::getenv(kFolderVar);
  ASSERT_NE(folder, nullptr);
  SetRuntimeFolder(folder);
  const std::string path = ServiceSocketPath(ServiceTypeName(stControl, false, false));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(2);
  TServiceCommandArgs args;
  args.A[0] = kInvalidateListsCommand;
  args.A[1] = "0";
  const std::string frame = ServiceCommandFrame(kControlCommand, args, false);
  // The service may drop a refused peer before the frame is out: a failed
  // send is the same "no reply" (MSG_NOSIGNAL, else SIGPIPE ends the child).
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(3);
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char reply[8];
  _exit(read(fd, reply, sizeof(reply)) > 0 ? 0 : 3);
}

TEST_F(APISessionPipeTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Open the folder and the socket, so that only the uid check stands between.
  ASSERT_EQ(chmod(FRun.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(ServiceSocketPath(ServiceTypeName(stControl, false, false)).c_str(), 0666), 0);
  test::TChildProcess child;
  ASSERT_TRUE(test::StartSelfAsUser(child, FRun.Path(), kFolderVar, "APISessionPipeChild.DISABLED_ForeignSender",
                                    static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid)));
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 3) << "no reply";
  EXPECT_EQ(FConnections, 1) << "the connection reached the service";
  EXPECT_TRUE(EmptySlots(*FSession).empty()) << "and changed nothing";
  // Our own processes are still heard.
  EXPECT_EQ(Call(kInvalidateListsCommand, "0"), "1");
  EXPECT_EQ(EmptySlots(*FSession), (std::set<int>{1, 2, 6}));
}

}  // namespace
}  // namespace gs
