#include "runtime/CommandUnitSchedule.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/DateTimeCore.h"

namespace gs {

namespace {

uint64_t ReadLE(std::string_view image, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(image[offset + i])) << (8 * i);
  return value;
}

double ReadDouble(std::string_view image, size_t offset) {
  const uint64_t bits = ReadLE(image, offset, 8);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Whole minutes since the date-time epoch (a hair added against doubles
// that fall just short of a minute boundary).
// A stored value beyond any real date counts as one minute apart from all.
int64_t WholeMinutes(double value) {
  if (!(std::fabs(value) < 1e9)) return INT64_MIN;
  return static_cast<int64_t>(std::floor(value * 1440.0 + 1e-7));
}

// Times of day compared in whole milliseconds: a date-time's fraction is
// not exactly the time of day it was made from.
int64_t Millis(double timeOfDay) {
  if (!(std::fabs(timeOfDay) < 1e6)) return timeOfDay > 0 ? INT64_MAX : INT64_MIN;
  return std::llround(timeOfDay * 86400000.0);
}

bool InWindow(double timeOfDay, double fromTime, double toTime) {
  const int64_t t = Millis(timeOfDay), from = Millis(fromTime), to = Millis(toTime);
  if (from < to) return t >= from && t <= to;
  return t >= from || t <= to;
}

constexpr int kMaxConditionNesting = 1000;

// Expression walk: one position and depth for the whole text.
struct TConditionEval {
  std::string_view Text;
  size_t Pos = 0;
  int Depth = 0;
  int Nesting = 0;

  bool Eval(bool single) {
    // Runs of operators and brackets nest the walk; a text nested deeper
    // than any rule writes ends the evaluation as false.
    if (++Nesting > kMaxConditionNesting) {
      Pos = Text.size();
      return false;
    }
    const bool result = Walk(single);
    --Nesting;
    return result;
  }

  bool Walk(bool single) {
    bool result = false;
    bool seen = false;
    while (Pos < Text.size() && Depth >= 0 && !(single && seen)) {
      const char c = Text[Pos++];
      bool value;
      switch (c) {
        case '&': {
          const bool operand = Eval(true);
          value = operand && result;
          break;
        }
        case '|': {
          const bool operand = Eval(true);
          value = operand || result;
          break;
        }
        case '(':
          ++Depth;
          value = Eval(false);
          break;
        case ')':
          --Depth;
          return result;
        default:
          value = c != '\0';
      }
      result = value;
      seen = true;
    }
    return result;
  }
};

}  // namespace

TScheduleItemValues ReadScheduleItem(std::string_view image) {
  TScheduleItemValues item;
  if (image.size() < kScheduleItemSize) return item;
  std::memcpy(item.WeekDays, image.data(), 7);
  item.ScheduleType = static_cast<uint8_t>(image[7]);
  item.OnceAt = ReadDouble(image, 8);
  item.Every = static_cast<int32_t>(static_cast<uint32_t>(ReadLE(image, 16, 4)));
  item.WholeDay = image[20] != 0;
  item.BetweenFrom = ReadDouble(image, 24);
  item.BetweenTo = ReadDouble(image, 32);
  return item;
}

bool ScheduleItemDueAt(double& lastRun, const TScheduleItemValues& item, double now) {
  TDecodedDateTime date{};
  if (!TryDecodeDateTime(now, date)) return false;
  const double timeOfDay = now - std::floor(now);
  switch (item.ScheduleType) {
    case skMonthlyEvery:
    case skMonthlyOnce: {
      const uint32_t days = static_cast<uint32_t>(item.WeekDays[0]) | static_cast<uint32_t>(item.WeekDays[1]) << 8 |
                            static_cast<uint32_t>(item.WeekDays[2]) << 16 | static_cast<uint32_t>(item.WeekDays[3]) << 24;
      if (!(days >> date.Day & 1u)) return false;
      break;
    }
    case skEvery:
    case skOnce:
      if (!item.WeekDays[date.DayOfWeek - 1]) return false;
      break;
    default:
      return false;
  }
  if (item.ScheduleType == skEvery || item.ScheduleType == skMonthlyEvery) {
    if (lastRun == 0) lastRun = now;
    if (!item.WholeDay && !InWindow(timeOfDay, item.BetweenFrom, item.BetweenTo)) return false;
    return now >= lastRun + item.Every / 86400.0;
  }
  if (WholeMinutes(now) == WholeMinutes(lastRun)) return false;
  // The current hour and minute as a time of day, compared by the minute.
  return WholeMinutes(timeOfDay) == WholeMinutes(item.OnceAt + 0.5 / 1440.0);
}

bool ScheduleItemDue(double& lastRun, std::string_view itemImage) {
  return ScheduleItemDueAt(lastRun, ReadScheduleItem(itemImage), NowLocal());
}

bool IsScheduleDueAt(double& lastRun, std::string_view scheduleImage, double now) {
  if (scheduleImage.size() < kScheduleSize) return false;
  const uint64_t count = ReadLE(scheduleImage, 0, 2);
  for (size_t i = 0; i < count && i < kScheduleItemCount; ++i) {
    const TScheduleItemValues item =
        ReadScheduleItem(scheduleImage.substr(kScheduleItemsOffset + i * kScheduleItemSize, kScheduleItemSize));
    if (ScheduleItemDueAt(lastRun, item, now)) return true;
  }
  return false;
}

bool IsScheduleDue(double& lastRun, std::string_view scheduleImage) {
  return IsScheduleDueAt(lastRun, scheduleImage, NowLocal());
}

std::string BuildConditionTerm(bool result, bool andOperator, uint16_t openBrackets, uint16_t closeBrackets,
                               bool notFirst) {
  std::string term;
  if (notFirst) term += andOperator ? '&' : '|';
  term.append(openBrackets, '(');
  term += result ? '\1' : '\0';
  term.append(closeBrackets, ')');
  return term;
}

bool EvaluateExpressionText(std::string_view text) {
  if (text.empty()) return false;
  TConditionEval eval{text};
  return eval.Eval(false);
}

}  // namespace gs
