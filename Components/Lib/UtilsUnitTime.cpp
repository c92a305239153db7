// Part of unit UtilsUnit: date and time conversions, the tick count and the
// throttle, version texts and the I/O result.
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

// A whole decimal number with an optional sign; `def` otherwise.
int64_t NumberOr(const std::string& s, int64_t def) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // Empty text and a lone sign both count as no number.
  if (i == s.size()) return def;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return def;
    v = v * 10 + (s[i] - '0');
    // Checked after every digit, so v never exceeds INT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "2147483648" gives `def`.
    if (v > INT32_MAX) return def;
  }
  return negative ? -v : v;
}

// Word `index` of `s` split at blanks (trimmed, as the token rule has it).
std::string Word(const std::string& s, int32_t index) { return GetToken(s, index, ' '); }

bool StartsWithRC(const std::string& s) {
  return s.size() >= 2 && (s[0] == 'r' || s[0] == 'R') && (s[1] == 'c' || s[1] == 'C');
}

[[noreturn]] void InvalidDate() { throw Exception("Invalid date-time value"); }

TDateTime FileDateToDateTimeOrRaise(int32_t fileDate) {
  TDateTime v = 0;
  if (!TryFileDateToDateTime(fileDate, v)) InvalidDate();
  return v;
}

}  // namespace

// ---- time ---------------------------------------------------------------------

int64_t DateTimeToUnixTime(TDateTime value) {
  // Zero stands for "no date" in both directions and must skip the zone shift, which would turn it
  // into a real time.
  if (value == 0) return 0;
  TDateTime utc = value;
  ShiftLocalToUTC(utc);
  int64_t seconds = 0;
  if (!TryDateTimeToUnixSeconds(utc, seconds)) InvalidDate();
  return seconds;
}

// For callers that cannot handle an exception: an invalid date becomes 0, the same as no date.
int64_t DateTimeToUnixTimeDef(TDateTime value) {
  try {
    return DateTimeToUnixTime(value);
  } catch (const Exception&) {
    return 0;
  }
}

TDateTime UnixTimeToDateTime(uint32_t seconds) {
  if (seconds == 0) return 0;
  TDateTime v = UnixSecondsToDateTime(seconds);
  ShiftUTCToLocal(v);
  return v;
}

TDateTime UnixTimeToDateTimeDef(uint32_t seconds) { return UnixTimeToDateTime(seconds); }

int64_t FileDateToUnixTime(int32_t fileDate) { return DateTimeToUnixTime(FileDateToDateTimeOrRaise(fileDate)); }

int64_t FileDateToUnixTimeDef(int32_t fileDate) {
  TDateTime v = 0;
  if (fileDate == 0 || !TryFileDateToDateTime(fileDate, v)) return 0;
  return DateTimeToUnixTimeDef(v);
}

int32_t UnixTimeToFileDate(uint32_t seconds) {
  int32_t fd = 0;
  // A time the file date format cannot hold gives 0.
  return TryDateTimeToFileDate(UnixTimeToDateTimeDef(seconds), fd) ? fd : 0;
}

TDateTime FileDateToDateTimeDef(int32_t fileDate) {
  TDateTime v = 0;
  return fileDate != 0 && TryFileDateToDateTime(fileDate, v) ? v : 0;
}

int32_t DateToJulianDay(TDateTime value) {
  TDecodedDateTime d{};
  if (value == 0 || !TryDecodeDateTime(value, d)) return 0;
  // `a` is 1 for January and February, which count as months 10 and 11 of the year before. Years
  // thus begin in March and the leap day comes last.
  const int a = (14 - d.Month) / 12;
  const int y = d.Year + 4800 - a;
  const int m = d.Month + 12 * a - 3;
  // For 1 January 2000, a = 1, y = 6799 and m = 10, and the sum is 2451545.
  return d.Day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

TDateTime JulianDayToDate(int32_t jdn) {
  if (jdn == 0) return 0;
  // Works in quarter days, so 146097, the days in 400 years, divides out whole centuries. Day
  // 2451545 gives j = 2921703 and y = 19, then year 99 of that century, month 10 and day 1. The
  // last step moves that to January 2000.
  int64_t j = 4 * static_cast<int64_t>(jdn) - 6884477;
  int64_t y = j / 146097;
  j -= 146097 * y;
  int64_t d = j / 4;
  j = (4 * d + 3) / 1461;
  d = 4 * d + 3 - 1461 * j;
  d = (d + 4) / 4;
  int64_t m = (5 * d - 3) / 153;
  d = 5 * d - 3 - 153 * m;
  d = (d + 5) / 5;
  y = 100 * y + j;
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    ++y;
  }
  TDateTime out = 0;
  // The range test comes before the casts to int, so a far-off day number returns 0 instead of a
  // truncated year.
  if (y < 1 || y > 9999 || !TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), out))
    return 0;
  return out;
}

// Reads the first word only. With exactly two slashes the fields may have any width, as in
// "2024/3/5"; every other form is packed into digits and cut at fixed places.
TDateTime ParseDateText(const std::string& s) {
  std::string word = Word(s, 0);
  int64_t y = 0, m = 0, d = 0;
  bool split = false;
  if (word.find('/') != std::string::npos) {
    const size_t a = word.find('/');
    const size_t b = word.find('/', a + 1);
    if (b != std::string::npos && word.find('/', b + 1) == std::string::npos) {
      y = NumberOr(word.substr(0, a), 0);
      m = NumberOr(word.substr(a + 1, b - a - 1), 0);
      d = NumberOr(word.substr(b + 1), 0);
      split = true;
    } else {
      std::erase(word, '/');
    }
  }
  if (!split) {
    // "2024-03-05" becomes "20240305" and is cut 4, 2, 2, so this form needs two-digit months and
    // days.
    std::erase(word, '-');
    y = NumberOr(word.substr(0, 4), 0);
    // substr throws when its start lies past the end, so the start is held to the word's length; a
    // missing field reads as 0.
    m = NumberOr(word.substr(std::min<size_t>(4, word.size()), 2), 0);
    d = NumberOr(word.substr(std::min<size_t>(6, word.size()), 2), 0);
  }
  TDateTime out = 0;
  if (y == 0 || !TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), out)) return 0;
  return out;
}

std::string DateToSlashText(TDateTime value, bool emptyForZero) {
  TDecodedDateTime d{};
  if ((value == 0 && emptyForZero) || !TryDecodeDateTime(value, d)) return std::string();
  return FormatAnsi("%d/%.2d/%.2d", {d.Year, d.Month, d.Day});
}

std::u16string DateToSlashTextW(TDateTime value, bool emptyForZero) {
  const std::string s = DateToSlashText(value, emptyForZero);
  // The text holds digits and slashes only, so widening byte by byte is exact.
  return std::u16string(s.begin(), s.end());
}

// Keeps the low 32 bits, which wrap after about 49.7 days; compare two counts by their difference,
// not by size.
uint32_t TickCount() { return static_cast<uint32_t>(MonotonicMilliseconds()); }

// Sits out the pause owed for the previous transfer, then books one for this transfer without
// waiting for it. A fresh info has Delay 0, so the first call never sleeps.
void BandWidthWait(int64_t len, TBandWidthInfo& info) {
  if (info.Max <= 0) return;
  const uint32_t now = TickCount();
  // Compared as a signed distance, so a Next set just before the 32-bit wrap
  // still reads as near; and never longer than the delay that set it.
  const int32_t ahead = static_cast<int32_t>(info.Next - now);
  if (ahead > 0) {
    const uint32_t wait = std::min(static_cast<uint32_t>(ahead), info.Delay);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  // 50000 bytes at 100000 per second give 500 ms. The bounds keep the result within the signed
  // distance used above.
  const double delay = std::trunc(static_cast<double>(len) / static_cast<double>(info.Max) * 1000.0);
  info.Delay = delay <= 0 ? 0 : delay >= INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(delay);
  // The clock is read again because the sleep may have made `now` stale.
  info.Next = TickCount() + info.Delay;
}

// ---- versions and the I/O result ----------------------------------------------------

int64_t VersionNumber(const std::string& version, bool withBuild) {
  static constexpr uint64_t kWeights[5] = {1000000000000ull, 10000000000ull, 100000000ull, 1000000ull, 1ull};
  std::string v = version.substr(0, 255);
  for (char& c : v)
    if (c == '-') c = '.';
  uint64_t total = 0;
  size_t start = 0;
  for (size_t part = 0; part < 5 && start <= v.size(); ++part) {
    size_t end = v.find('.', start);
    if (end == std::string::npos) end = v.size();
    const uint64_t n = static_cast<uint64_t>(NumberOr(v.substr(start, end - start), 0));
    if (part < 4 || withBuild) total += n * kWeights[part];  // wraps on absurd input, never traps
    start = end + 1;
  }
  return static_cast<int64_t>(total);
}

bool VersionAtLeast(const std::string& versionA, const std::string& versionB, bool useSuffix, bool withBuild) {
  // Texts of the form digit, dot, digit (as the contact and calendar formats
  // carry them) compare without being taken apart; without a suffix, equal
  // numbers count as at least.
  const auto shortForm = [](const std::string& v) {
    return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
  };
  if (shortForm(versionA) && shortForm(versionB))
    return versionA[0] != versionB[0] ? versionA[0] > versionB[0] : versionA[2] >= versionB[2];
  const std::string a = versionA.substr(0, 255), b = versionB.substr(0, 255);
  const int64_t na = VersionNumber(Word(a, 0), withBuild);
  const int64_t nb = VersionNumber(Word(b, 0), withBuild);
  // The suffix matters only between equal numbers.
  if (!useSuffix || na != nb) return na >= nb;
  auto counted = [](const std::string& s) { return StartsWithRC(s) || (!s.empty() && s[0] == '('); };
  std::string sa = Word(a, 1), sb = Word(b, 1);
  // No counted suffix means a finished release, which ranks above any candidate: "2.0" is at least
  // "2.0 RC1", but not the reverse.
  if (!counted(sa)) return true;
  if (!counted(sb)) return false;
  const bool rcA = StartsWithRC(sa), rcB = StartsWithRC(sb);
  // With equal numbers, an RC suffix ranks above one in parentheses.
  if (rcA != rcB) return rcA;
  // Compared as numbers, since as text "RC10" would sort below "RC9".
  if (rcA) return NumberOr(sa.substr(2), 0) >= NumberOr(sb.substr(2), 0);
  return sa >= sb;
}

bool IsRCVersion(const std::string& version) { return StartsWithRC(Word(version, 1)); }

int32_t PeekIOResult() { return InOutRes(); }

bool ClearIOResult() {
  InOutRes() = 0;
  return true;
}

}  // namespace gs
