#include <gtest/gtest.h>

#include <cmath>

#include "platform/DateTimeCore.h"
#include "mime/MimeUnit.h"
#include "testsupport/ZoneFixture.h"

namespace gs {
namespace {

using BerlinTime = test::ZoneTest;

TEST_F(BerlinTime, BiasOnBothSidesOfTheChanges) {
  struct Case {
    int month, day, hour, minute, bias;
  } cases[] = {
      {1, 1, 12, 0, -60},    {7, 1, 12, 0, -120},
      {3, 29, 1, 59, -60},   {3, 29, 2, 30, -120},  // skipped hour counts as summer time
      {3, 29, 3, 0, -120},   {10, 25, 2, 30, -120},  // repeated hour still summer time until 03:00
      {10, 25, 3, 0, -60},   {10, 25, 1, 59, -120},
  };
  for (const Case& c : cases) {
    const TDateTime v = At(2026, c.month, c.day, c.hour, c.minute);
    EXPECT_EQ(TimeZoneBiasMinutes(v), c.bias) << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
    EXPECT_DOUBLE_EQ(TimeZoneBiasDays(v), c.bias / 1440.0);
  }
  const int32_t now = TimeZoneBiasMinutes(0);
  EXPECT_TRUE(now == -60 || now == -120);
}

TEST_F(BerlinTime, LocalAndUtcConversions) {
  TDateTime v = At(2026, 7, 1, 12, 0);
  EXPECT_DOUBLE_EQ(LocalDateTimeToUTC(v), -120 / 1440.0);
  EXPECT_NEAR(v, At(2026, 7, 1, 10, 0), 1e-9);
  EXPECT_DOUBLE_EQ(UTCDateTimeToLocal(v), -120 / 1440.0);
  EXPECT_NEAR(v, At(2026, 7, 1, 12, 0), 1e-9);

  // Just after the spring change: 01:30 UTC is 03:30 summer time.
  v = At(2026, 3, 29, 1, 30);
  UTCDateTimeToLocal(v);
  EXPECT_NEAR(v, At(2026, 3, 29, 3, 30), 1e-9);
  // The repeated hour in autumn: 00:30 and 01:30 UTC are both 02:30 local.
  v = At(2026, 10, 25, 0, 30);
  UTCDateTimeToLocal(v);
  EXPECT_NEAR(v, At(2026, 10, 25, 2, 30), 1e-9);
  v = At(2026, 10, 25, 1, 30);
  UTCDateTimeToLocal(v);
  EXPECT_NEAR(v, At(2026, 10, 25, 2, 30), 1e-9);

  TDateTime zero = 0;
  EXPECT_EQ(LocalDateTimeToUTC(zero), 0);
  EXPECT_EQ(UTCDateTimeToLocal(zero), 0);
  EXPECT_EQ(zero, 0);
}

TEST_F(BerlinTime, HalfHourZonesAndOddValues) {
  UseZone("Asia/Kolkata");
  EXPECT_EQ(TimeZoneBiasMinutes(At(2026, 1, 1, 0, 0)), -330);
  EXPECT_DOUBLE_EQ(TimeZoneBiasDays(At(2026, 1, 1, 0, 0)), -5 / 24.0 - 30 / 1440.0);
  // Out-of-range and non-finite values fall back to the bias of now.
  EXPECT_EQ(TimeZoneBiasMinutes(1e300), -330);
  EXPECT_EQ(TimeZoneBiasMinutes(std::nan("")), -330);
}

}  // namespace
}  // namespace gs
