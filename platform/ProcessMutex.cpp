#include "platform/ProcessMutex.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/LockFile.h"
#include "platform/RuntimeFolder.h"

namespace gs {

struct TProcessMutexState {
  explicit TProcessMutexState(std::string path) : Path(std::move(path)) {}
  TProcessMutexState(const TProcessMutexState&) = delete;
  TProcessMutexState& operator=(const TProcessMutexState&) = delete;

  const std::string Path;  // empty: private to one object
  const pid_t Pid = getpid();  // a forked child makes its own, with its own file
  int Refs = 1;
  TLockFile File;
  // Ownership within this process. An abandoned owner is found by asking
  // whether its thread still exists, not through the kernel's robust-futex
  // list, which emulators such as qemu-user do not carry out.
  std::mutex Guard;
  std::condition_variable Freed;
  pid_t Owner = 0;     // under Guard
  int32_t Depth = 0;   // under Guard
};

namespace {

constexpr const char* kNamespacePrefixes[] = {"Global\\", "Local\\"};
constexpr const char* kLockFileSuffix = ".mutex";

// Every object of one name in this process shares one state.
std::mutex gStatesLock;
std::map<std::string, TProcessMutexState*>* gStates = nullptr;

bool PlainNameByte(unsigned char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c == '.' && !first);
}

// How often a waiter looks whether the owner thread has ended.
constexpr auto kOwnerCheck = std::chrono::milliseconds(50);

bool ThreadExists(pid_t tid) {
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// Releases what the calling thread still holds, so the mutex can go.
void ReleaseOwn(TProcessMutexState& s) {
  std::lock_guard<std::mutex> guard(s.Guard);
  if (s.Owner != gettid()) return;
  s.Owner = 0;
  s.Depth = 0;
  s.File.Unlock();
  s.Freed.notify_all();
}

}  // namespace

std::string TProcessMutex::LockFilePath(const std::string& name) {
  std::string n = name;
  for (const char* prefix : kNamespacePrefixes) {
    if (n.rfind(prefix, 0) == 0) {
      n.erase(0, std::char_traits<char>::length(prefix));
      break;
    }
  }
  std::string file;
  for (size_t i = 0; i < n.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(n[i]);
    if (PlainNameByte(c, i == 0)) {
      file.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      file += hex;
    }
  }
  file += kLockFileSuffix;
  if (file.size() > NAME_MAX) return std::string();
  return RuntimeFolder() + "/" + file;
}

TProcessMutex::TProcessMutex(const std::string& name) {
  if (name.empty()) {
    FState = new TProcessMutexState(std::string());
    return;
  }
  const std::string path = LockFilePath(name);
  if (path.empty() || !EnsureRuntimeFolder()) return;
  std::lock_guard<std::mutex> guard(gStatesLock);
  if (gStates) {
    const auto found = gStates->find(path);
    if (found != gStates->end()) {
      if (found->second->Pid == getpid()) {
        ++found->second->Refs;
        FState = found->second;
        return;
      }
      // Inherited over fork: its descriptor shares the parent's lock.
      gStates->erase(found);
    }
  }
  auto* state = new TProcessMutexState(path);
  if (!state->File.Open(path)) {
    delete state;
    return;
  }
  if (!gStates) gStates = new std::map<std::string, TProcessMutexState*>;
  gStates->emplace(path, state);
  FState = state;
}

TProcessMutex::~TProcessMutex() {
  if (!FState) return;
  if (!FState->Path.empty()) {
    std::lock_guard<std::mutex> guard(gStatesLock);
    if (--FState->Refs > 0) return;
    const auto found = gStates->find(FState->Path);
    if (found != gStates->end() && found->second == FState) gStates->erase(found);
    if (gStates->empty()) {
      delete gStates;
      gStates = nullptr;
    }
  }
  ReleaseOwn(*FState);
  delete FState;
}

void TProcessMutex::Lock() {
  if (!FState) return;
  TProcessMutexState& s = *FState;
  const pid_t self = gettid();
  {
    std::unique_lock<std::mutex> guard(s.Guard);
    if (s.Owner == self) {
      ++s.Depth;
      return;
    }
    while (s.Owner != 0) {
      if (!ThreadExists(s.Owner)) {
        // Its owner ended while holding it: take it over; its nesting is
        // void. The lock file stays locked, by this process's descriptor.
        s.Owner = 0;
        break;
      }
      s.Freed.wait_for(guard, kOwnerCheck);
    }
    s.Owner = self;
    s.Depth = 1;
  }
  // Other threads of this process now wait above; the file waits for others.
  if (s.File.IsOpen()) s.File.Lock(true);
}

bool TProcessMutex::Unlock() {
  if (!FState) return false;
  TProcessMutexState& s = *FState;
  std::lock_guard<std::mutex> guard(s.Guard);
  if (s.Owner != gettid()) return false;
  if (--s.Depth == 0) {
    s.Owner = 0;
    s.File.Unlock();
    s.Freed.notify_one();
  }
  return true;
}

int TProcessMutex::Descriptor() const { return FState ? FState->File.Descriptor() : -1; }

}  // namespace gs
