#include "platform/ProcessBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace gs {

namespace {

constinit std::atomic<bool> gEnabled{false};
constinit std::once_flag gRegistered;

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

}  // namespace

bool EnableProcessBarrier() {
  std::call_once(gRegistered, [] {
    const long offered = Membarrier(MEMBARRIER_CMD_QUERY);
    if (offered < 0 || !(offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
        !(offered & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
      return;
    if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) gEnabled.store(true, std::memory_order_release);
  });
  return gEnabled.load(std::memory_order_acquire);
}

void HeavyBarrier() {
  // Once registered the command does not fail. Were it to, the frequent
  // side's stores could stay unseen and the data it reads be changed under
  // it: stopping is the only safe answer.
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
}

}  // namespace gs
