// The platform's critical section: a re-entrant lock that a thread may enter
// again while it holds it. Also BasicLockable, so std::lock_guard works on it.
#pragma once

#include <mutex>

#include "platform/VclBase.h"

namespace gs {

class TCriticalSection : public TObject {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Acquire() { FSection.lock(); }
  void Release() { FSection.unlock(); }
  void Enter() { FSection.lock(); }
  void Leave() { FSection.unlock(); }
  bool TryEnter() { return FSection.try_lock(); }

  void lock() { FSection.lock(); }
  void unlock() { FSection.unlock(); }
  bool try_lock() { return FSection.try_lock(); }

private:
  std::recursive_mutex FSection;
};

}  // namespace gs
