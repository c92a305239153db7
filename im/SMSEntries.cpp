/*
 * Holds the process-wide hook table, constant-initialised so that other units can fill it during
 * start-up.
 */
#include "im/SMSEntries.h"

namespace gs {

namespace {
constinit TSMSEntries gEntries;
}  // namespace

const TSMSEntries& SMSEntries() { return gEntries; }

TSMSEntries SetSMSEntries(const TSMSEntries& entries) {
  const TSMSEntries previous = gEntries;
  gEntries = entries;
  return previous;
}

}  // namespace gs
