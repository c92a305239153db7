#include "voip/SIPUnitEntries.h"

#include <atomic>

namespace gs {

namespace {
constinit TSIPEntries gEntries;
constinit std::atomic<bool> gPassThrough{false};
}  // namespace

const TSIPEntries& SIPEntries() { return gEntries; }

TSIPEntries SetSIPEntries(const TSIPEntries& entries) {
  const TSIPEntries previous = gEntries;
  gEntries = entries;
  return previous;
}

bool SIPPassThrough() { return gPassThrough.load(std::memory_order_relaxed); }

void SetSIPPassThrough(bool value) { gPassThrough.store(value, std::memory_order_relaxed); }

}  // namespace gs
