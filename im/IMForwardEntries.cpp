/*
 * Keeps one process-wide table of function pointers, whose slots are null before any start-up code
 * runs.
 */
#include "im/IMForwardEntries.h"

namespace gs {

namespace {
constinit TIMForwardEntries gEntries;
}  // namespace

const TIMForwardEntries& IMForwardEntries() { return gEntries; }

TIMForwardEntries SetIMForwardEntries(const TIMForwardEntries& entries) {
  const TIMForwardEntries previous = gEntries;
  gEntries = entries;
  return previous;
}

}  // namespace gs
