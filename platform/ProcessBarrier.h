// A memory barrier run on every thread of the process at once, for a pair of
// code paths where one runs very often and the other rarely. Once enabled,
// the frequent side orders its store before a later load with a compiler
// barrier only (LightBarrier), and the rare side makes every such store
// visible with one system call (HeavyBarrier) before it reads. Where the
// kernel does not offer it, EnableProcessBarrier says so and the frequent
// side must keep a full fence.
#pragma once

#include <atomic>

namespace gs {

// Registers the process once; true from then on when the kernel offers the
// barrier. Safe from any thread.
bool EnableProcessBarrier();
// A full barrier on every running thread of the process; only after
// EnableProcessBarrier returned true.
void HeavyBarrier();

inline void LightBarrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace gs
