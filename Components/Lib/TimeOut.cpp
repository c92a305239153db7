/*
 * Turns a millisecond time-out into a day count on the steady clock: 1500 ms adds about 0.0000174
 * days, and a time-out of 0 is reached at once.
 */
#include "Components/Lib/TimeOut.h"

#include <chrono>

namespace gs {

namespace {

constexpr double kMsPerDay = 86400000.0;

double MonotonicDays() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count() / kMsPerDay;
}

}  // namespace

void StartTimeOut(uint32_t milliseconds, TDateTime& deadline) {
  deadline = MonotonicDays() + milliseconds / kMsPerDay;
}

bool TimeOutReached(TDateTime deadline) { return MonotonicDays() >= deadline; }

}  // namespace gs
