#include "platform/ProcessMutex.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/LockFile.h"
#include "platform/RuntimeFolder.h"

namespace gs {

struct TProcessMutexState {
  explicit TProcessMutexState(std::string path) : Path(std::move(path)) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // An owner thread that ends holding it hands it on instead of blocking it.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~TProcessMutexState() { pthread_mutex_destroy(&Mutex); }
  TProcessMutexState(const TProcessMutexState&) = delete;
  TProcessMutexState& operator=(const TProcessMutexState&) = delete;

  const std::string Path;  // empty: private to one object
  const pid_t Pid = getpid();  // a forked child makes its own, with its own file
  int Refs = 1;
  TLockFile File;
  pthread_mutex_t Mutex;
  int32_t Depth = 0;  // nesting of the owner; only the owner touches it
  std::atomic<pid_t> Owner{0};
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

// Releases what the calling thread still holds, so the mutex can go.
void ReleaseOwn(TProcessMutexState& s) {
  if (s.Owner.load() != gettid()) return;
  s.Owner.store(0);
  s.File.Unlock();
  for (; s.Depth > 0; --s.Depth) pthread_mutex_unlock(&s.Mutex);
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
  // An owner that ended holding it leaves it marked; clear that before it goes.
  if (pthread_mutex_trylock(&FState->Mutex) == EOWNERDEAD) pthread_mutex_consistent(&FState->Mutex);
  pthread_mutex_unlock(&FState->Mutex);
  delete FState;
}

void TProcessMutex::Lock() {
  if (!FState) return;
  const int rc = pthread_mutex_lock(&FState->Mutex);
  if (rc == EOWNERDEAD) {
    // Its owner ended while holding it: take it over; its nesting is void.
    // The lock file stays locked, by this process's descriptor.
    pthread_mutex_consistent(&FState->Mutex);
    FState->Depth = 0;
  } else if (rc != 0) {
    return;
  }
  if (FState->Depth++ == 0) {
    if (FState->File.IsOpen()) FState->File.Lock(true);
    FState->Owner.store(gettid());
  }
}

bool TProcessMutex::Unlock() {
  if (!FState || FState->Owner.load() != gettid()) return false;
  if (--FState->Depth == 0) {
    FState->Owner.store(0);
    FState->File.Unlock();
  }
  pthread_mutex_unlock(&FState->Mutex);
  return true;
}

int TProcessMutex::Descriptor() const { return FState ? FState->File.Descriptor() : -1; }

}  // namespace gs
