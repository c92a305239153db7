// Test fixture that runs a test in a fixed time zone and restores the old one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/DateTimeCore.h"

namespace gs::test {

class ZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    FHadTZ = old != nullptr;
    if (old) FOldTZ = old;
    UseZone("Europe/Berlin");
  }
  void TearDown() override {
    if (FHadTZ) setenv("TZ", FOldTZ.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
    EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
    return date + time;
  }

private:
  bool FHadTZ = false;
  std::string FOldTZ;
};

}  // namespace gs::test
