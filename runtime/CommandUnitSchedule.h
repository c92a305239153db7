// Whether periodic work is due, from a stored schedule record, and the
// small bracket-and-operator expressions that rule conditions are folded to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

// The stored layout of one schedule item (40 bytes) and of a schedule (a
// count and seven items, 284 bytes); the record classes that own them live
// with the settings records.
inline constexpr size_t kScheduleItemSize = 40;
inline constexpr size_t kScheduleSize = 284;
inline constexpr size_t kScheduleItemCount = 7;
inline constexpr size_t kScheduleItemsOffset = 4;

enum TScheduleKind : uint8_t { skEvery, skOnce, skDisabled, skMonthlyEvery, skMonthlyOnce };

struct TScheduleItemValues {
  uint8_t WeekDays[7] = {};  // 0 = Sunday; the monthly kinds read the first 32 bits as days 0..31
  uint8_t ScheduleType = skDisabled;
  double OnceAt = 0;
  int32_t Every = 0;  // seconds
  bool WholeDay = false;
  double BetweenFrom = 0;
  double BetweenTo = 0;
};

// Reads an item image (short images read as disabled).
TScheduleItemValues ReadScheduleItem(std::string_view image);

// lastRun 0: the work never ran. The caller stores the new last run after
// doing the work.
bool ScheduleItemDue(double& lastRun, std::string_view itemImage);
bool IsScheduleDue(double& lastRun, std::string_view scheduleImage);
// The same against a given local date-time.
bool ScheduleItemDueAt(double& lastRun, const TScheduleItemValues& item, double now);
bool IsScheduleDueAt(double& lastRun, std::string_view scheduleImage, double now);

// "&", "|", brackets and one operand byte (0 false, 1 true) per term.
std::string BuildConditionTerm(bool result, bool andOperator, uint16_t openBrackets, uint16_t closeBrackets,
                               bool notFirst);
// Left to right, operators of equal precedence, every operand read.
bool EvaluateExpressionText(std::string_view text);

}  // namespace gs
