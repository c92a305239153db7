// Schedule items and condition expression texts.
#include <gtest/gtest.h>

#include <string>

#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitSchedule.h"

namespace gs {
namespace {

// A TDateTime counts days, with the time of day as the fraction, so date and time simply add up.
// The checks are EXPECT because the fatal ASSERT forms cannot be used in a function that returns a
// value.
double At(int year, int month, int day, int hour, int minute, int second = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(year, month, day, date));
  EXPECT_TRUE(TryEncodeTime(hour, minute, second, 0, time));
  return date + time;
}

// Gives the bare fraction of a day that the item's time fields hold: 6:00 is 0.25 and 22:00 is
// about 0.917.
double TimeOfDay(int hour, int minute) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeTime(hour, minute, 0, 0, t));
  return t;
}

// Turns on every weekday so that the day does not decide the result, only the item's other fields.
TScheduleItemValues AllWeek(uint8_t kind) {
  TScheduleItemValues item;
  for (uint8_t& d : item.WeekDays) d = 1;
  item.ScheduleType = kind;
  return item;
}

// 2026-12-09 is a Wednesday.
TEST(ScheduleTest, EveryWithAWindowAcrossMidnight) {
  // The start lies after the end, so the window runs from 22:00 over midnight to 6:00. Both ends
  // belong to it: 22 and 6 are due, 7 and 12 are not.
  TScheduleItemValues item = AllWeek(skEvery);
  item.Every = 3600;
  item.BetweenFrom = TimeOfDay(22, 0);
  item.BetweenTo = TimeOfDay(6, 0);
  struct TCase {
    int Hour;
    bool Due;
  } cases[] = {{23, true}, {5, true}, {12, false}, {22, true}, {6, true}, {7, false}};
  for (const TCase& c : cases) {
    // Two hours back is more than the 3600 seconds of the item, so the window alone decides. The
    // value is set anew for each case because the call takes it by reference and may change it.
    double last = At(2026, 12, 9, c.Hour, 0) - 2.0 / 24;
    EXPECT_EQ(ScheduleItemDueAt(last, item, At(2026, 12, 9, c.Hour, 0)), c.Due) << c.Hour;
  }
  double recent = At(2026, 12, 9, 22, 30);
  EXPECT_FALSE(ScheduleItemDueAt(recent, item, At(2026, 12, 9, 23, 0)));  // less than an hour ago
  // A whole-day item ignores the window: noon, refused above, is now due.
  item.WholeDay = true;
  double last = At(2026, 12, 9, 10, 0);
  EXPECT_TRUE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 12, 0)));
}

TEST(ScheduleTest, FirstCallSetsTheLastRun) {
  TScheduleItemValues item = AllWeek(skEvery);
  item.WholeDay = true;
  item.Every = 60;
  const double now = At(2026, 12, 9, 12, 0);
  // Zero means that no run is known yet. The call then stores the current time and answers false,
  // so the interval starts counting from here.
  double last = 0;
  EXPECT_FALSE(ScheduleItemDueAt(last, item, now));
  EXPECT_EQ(last, now);
  // With no interval there is nothing to wait for, so the item is due even without a known last
  // run.
  item.Every = 0;
  last = 0;
  EXPECT_TRUE(ScheduleItemDueAt(last, item, now));
}

TEST(ScheduleTest, OnceAtAMinuteOnSelectedWeekdays) {
  TScheduleItemValues item;
  item.ScheduleType = skOnce;
  item.WeekDays[3] = 1;  // Wednesday
  item.OnceAt = TimeOfDay(8, 30);
  // The last run is a day old and does not stand in the way. The item is due through the whole
  // minute, from 8:30:00 to 8:30:59, and no longer at 8:31:00.
  double last = At(2026, 12, 8, 8, 30);
  EXPECT_TRUE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 8, 30, 0)));
  EXPECT_TRUE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 8, 30, 59)));
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 8, 31, 0)));
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 12, 10, 8, 30, 0)));  // Thursday
  // A run at 8:30:05 uses up that minute, so 8:30:40 is not due again.
  last = At(2026, 12, 9, 8, 30, 5);
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 8, 30, 40)));  // ran this minute
  item.ScheduleType = skDisabled;
  last = 0;
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 12, 9, 8, 30)));
}

TEST(ScheduleTest, MonthlyDayBitsAndTheStoredRecord) {
  TScheduleItemValues item;
  item.ScheduleType = skMonthlyEvery;
  // For monthly items these bytes form a bit mask of month days: bit 7 of byte 3 is 3 * 8 + 7 =
  // 31. A shorter month gets no substitute, so 30 November is not due.
  item.WeekDays[3] = 0x80;  // bit 31
  item.WholeDay = true;
  double last = At(2026, 1, 1, 0, 0);
  EXPECT_TRUE(ScheduleItemDueAt(last, item, At(2026, 12, 31, 12, 0)));
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 12, 30, 12, 0)));
  EXPECT_FALSE(ScheduleItemDueAt(last, item, At(2026, 11, 30, 12, 0)));

  // A stored schedule: the second item is due, the first is not.
  std::string image(kScheduleSize, '\0');
  // Byte 0 holds the number of items. Within an item, bytes 0 to 6 are the days, byte 7 the type
  // and byte 20 the whole-day flag; the rest stays zero.
  image[0] = 2;
  std::string& s = image;
  const size_t second = kScheduleItemsOffset + kScheduleItemSize;
  s[kScheduleItemsOffset + 7] = skDisabled;
  for (int d = 0; d < 7; ++d) s[second + d] = 1;
  s[second + 7] = skEvery;
  s[second + 20] = 1;  // whole day
  last = At(2026, 12, 9, 10, 0);
  EXPECT_TRUE(IsScheduleDueAt(last, image, At(2026, 12, 9, 12, 0)));
  // With a count of 1 the walk ends before the second item, and the disabled first one is never
  // due.
  image[0] = 1;
  EXPECT_FALSE(IsScheduleDueAt(last, image, At(2026, 12, 9, 12, 0)));
  EXPECT_FALSE(IsScheduleDueAt(last, image.substr(0, 100), At(2026, 12, 9, 12, 0)));
}

TEST(ConditionTextTest, TermsAndEvaluation) {
  EXPECT_EQ(BuildConditionTerm(true, false, 0, 0, false), std::string("\1"));
  // The arguments are value, "and" instead of "or", opening and closing brackets, and whether the
  // operator is written. The length is given because the value false is a zero byte, which would
  // end a C string.
  EXPECT_EQ(BuildConditionTerm(false, true, 2, 1, true), std::string("&((\0)", 5));
  EXPECT_EQ(BuildConditionTerm(true, false, 0, 0, true), std::string("|\1"));

  auto text = [](std::initializer_list<std::string> terms) {
    std::string t;
    for (const std::string& term : terms) t += term;
    return t;
  };
  // The first term carries no operator. The joined text below is 1|0&0, which gives false from
  // left to right, though it would be true if "and" bound tighter. Brackets, as in 1|(0&0), change
  // the grouping.
  const std::string t1 = BuildConditionTerm(true, false, 0, 0, false);
  // ((true or false) and false): left to right.
  EXPECT_FALSE(EvaluateExpressionText(
      text({t1, BuildConditionTerm(false, false, 0, 0, true), BuildConditionTerm(false, true, 0, 0, true)})));
  // true or (false and false)
  EXPECT_TRUE(EvaluateExpressionText(
      text({t1, BuildConditionTerm(false, false, 1, 0, true), BuildConditionTerm(false, true, 0, 1, true)})));
  struct TCase {
    std::string Text;
    bool Result;
  } cases[] = {
      {"", false},
      {std::string("\1)\0", 3), true},   // a surplus ")" ends the walk
      {"0", true},                      // only the byte 0 is false
      {std::string("\0", 1), false},
      {std::string("\0&\1", 3), false},
      {std::string("\1&(\0|\1)", 7), true},
      {std::string(5000, '('), false},  // deep nesting ends as false
      {std::string(5000, '&'), false},
  };
  // The size is printed instead of the text, which may hold zero bytes or thousands of brackets.
  for (const TCase& c : cases) EXPECT_EQ(EvaluateExpressionText(c.Text), c.Result) << c.Text.size();
}

}  // namespace
}  // namespace gs
