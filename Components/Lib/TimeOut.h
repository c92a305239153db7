// Millisecond deadlines for the pipe and TLS code.
#pragma once

#include <cstdint>

#include "platform/VclBase.h"

namespace gs {

// A deadline is a point on the monotonic clock in days, so a change of the
// wall clock neither stretches nor cuts a running time-out. Callers treat it
// as opaque and only hand it to TimeOutReached.
void StartTimeOut(uint32_t milliseconds, TDateTime& deadline);
bool TimeOutReached(TDateTime deadline);

}  // namespace gs
