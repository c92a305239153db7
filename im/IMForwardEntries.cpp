#include "im/IMForwardEntries.h"

namespace gs {

namespace {
constinit TIMForwardEntries gEntries;
}  // namespace

const TIMForwardEntries& IMForwardEntries() { return gEntries; }

TIMForwardEntries SetIMForwardEntries(const TIMForwardEntries& Entries) {
  const TIMForwardEntries previous = gEntries;
  gEntries = Entries;
  return previous;
}

}  // namespace gs
