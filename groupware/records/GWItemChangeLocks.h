// Unit GWItemChangeLocks: locks that keep changes to one groupware item
// apart, in this process and across the service processes (the threads of
// one process through an in-process mutex, the processes through a lock
// file in the run-time folder). Items share a fixed number of locks per
// kind, so the lock files stay few; unrelated items may wait for each
// other briefly. A thread may take a lock it holds again. Two keys are
// taken in one fixed order, so two takers of the same pair never wait on
// each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gs {

// What the lock guards; each kind has its own locks, so holding one kind
// never waits on the other kind's holders.
enum TItemChangeLockKind : uint8_t {
  iclAttachmentIndex,  // an item's attachment files and "~index.dat"
  iclAppLock,          // an item's application lock columns
  iclKindCount
};

class TItemChangeLock {
public:
  // Takes the locks of the keys given; an empty key takes nothing.
  TItemChangeLock(TItemChangeLockKind Kind, const std::string& Key, const std::string& OtherKey = std::string());
  ~TItemChangeLock();
  TItemChangeLock(const TItemChangeLock&) = delete;
  TItemChangeLock& operator=(const TItemChangeLock&) = delete;

  // The lock a key maps to, the same in every process.
  static uint32_t Slot(const std::string& Key);

private:
  struct THeld;
  std::vector<std::unique_ptr<THeld>> FHeld;  // in taking order
};

}  // namespace gs
