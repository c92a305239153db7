#include "groupware/records/GWItemChangeLocks.h"

#include <algorithm>
#include <mutex>

#include "platform/ProcessMutex.h"

namespace gs {

namespace {

constexpr uint32_t kItemLockSlots = 64;
constexpr const char* kItemLockNames[iclKindCount] = {"gwattindex-", "gwapplock-"};
// The in-process half also serves when the lock file cannot be made.
std::mutex gItemLocks[iclKindCount][kItemLockSlots];
thread_local uint32_t tItemLockDepth[iclKindCount][kItemLockSlots];

}  // namespace

struct TItemChangeLock::THeld {
  THeld(TItemChangeLockKind Kind, uint32_t Index)
      : Kind(Kind), Index(Index), Mutex(kItemLockNames[Kind] + std::to_string(Index)) {
    if (tItemLockDepth[Kind][Index]++ == 0) gItemLocks[Kind][Index].lock();
    Mutex.Lock();
  }
  ~THeld() {
    Mutex.Unlock();
    if (--tItemLockDepth[Kind][Index] == 0) gItemLocks[Kind][Index].unlock();
  }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;

  const TItemChangeLockKind Kind;
  const uint32_t Index;
  TProcessMutex Mutex;
};

uint32_t TItemChangeLock::Slot(const std::string& Key) {
  // FNV-1a: fixed, unlike std::hash, so every process maps a key alike.
  uint32_t hash = 2166136261u;
  for (const char c : Key) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash % kItemLockSlots;
}

TItemChangeLock::TItemChangeLock(TItemChangeLockKind Kind, const std::string& Key, const std::string& OtherKey) {
  std::vector<uint32_t> slots;
  for (const std::string* key : {&Key, &OtherKey})
    if (!key->empty()) slots.push_back(Slot(*key));
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (const uint32_t slot : slots) FHeld.push_back(std::make_unique<THeld>(Kind, slot));
}

TItemChangeLock::~TItemChangeLock() {
  // Given up in the reverse order of taking.
  while (!FHeld.empty()) FHeld.pop_back();
}

}  // namespace gs
