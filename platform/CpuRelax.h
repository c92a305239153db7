// A hint for a thread that spins on a value another thread will change: it
// lets the processor's sibling thread run and saves power meanwhile.
#pragma once

#include <thread>

namespace gs {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace gs
