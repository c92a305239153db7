/*
 * Keeps the one entry table, lent by reference and replaced whole, with no lock.
 */
#include "smtp/SMTPUnitEntries.h"

namespace gs {

namespace {
// Constant-initialized, so it is ready before any start-up code runs.
constinit TSMTPDeliveryEntries gEntries;
}  // namespace

const TSMTPDeliveryEntries& SMTPDeliveryEntries() { return gEntries; }

TSMTPDeliveryEntries SetSMTPDeliveryEntries(const TSMTPDeliveryEntries& entries) {
  const TSMTPDeliveryEntries previous = gEntries;
  gEntries = entries;
  return previous;
}

}  // namespace gs
