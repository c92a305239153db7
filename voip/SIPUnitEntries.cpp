/*
 * Holds the process-wide entry table, handed out by reference and replaced whole, with no lock.
 */
#include "voip/SIPUnitEntries.h"

namespace gs {

namespace {
constinit TSIPEntries gEntries;
}  // namespace

const TSIPEntries& SIPEntries() { return gEntries; }

TSIPEntries SetSIPEntries(const TSIPEntries& entries) {
  const TSIPEntries previous = gEntries;
  gEntries = entries;
  return previous;
}

}  // namespace gs
