/*
 * Checks a deadline kept in the caller's variable, which StartTimeOut sets and TimeOutReached
 * polls, against the steady clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Components/Lib/TimeOut.h"

namespace gs {
namespace {

TEST(TimeOut, ZeroIsReachedAtOnce) {
  TDateTime deadline = 0;
  StartTimeOut(0, deadline);
  EXPECT_TRUE(TimeOutReached(deadline));
}

TEST(TimeOut, ReachedOnlyAfterTheInterval) {
  TDateTime deadline = 0;
  const auto start = std::chrono::steady_clock::now();
  StartTimeOut(60, deadline);
  EXPECT_FALSE(TimeOutReached(deadline));
  while (!TimeOutReached(deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST(TimeOut, LongDeadlineIsNotReached) {
  TDateTime deadline = 0;
  // The largest 32-bit interval is about 49.7 days in milliseconds; if it were taken as signed it
  // would be -1 and count as reached at once.
  StartTimeOut(0xFFFFFFFFu, deadline);
  EXPECT_FALSE(TimeOutReached(deadline));
}

}  // namespace
}  // namespace gs
