#include "platform/ZoneInformation.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr char kDefaultZoneFile[] = "/etc/localtime";
constexpr char kDefaultZoneDir[] = "/usr/share/zoneinfo";
constexpr char kZoneFileMagic[] = "TZif";
constexpr char kUTCRule[] = "UTC0";
// A zone without switch rules but with a daylight name follows the US
// rules, as the C library does.
constexpr char kDefaultSwitchRules[] = ",M3.2.0,M11.1.0";
// Zone files are a few kilobytes; a larger one is not a zone file.
constexpr std::streamsize kMaxZoneFileSize = 1 << 20;

// ---- bytes ---------------------------------------------------------------------

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutSwitch(std::string& out, const TZoneSwitchTime& t) {
  for (uint16_t v : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
    PutU16(out, v);
}

class TByteReader {
 public:
  explicit TByteReader(std::string_view bytes) : FBytes(bytes) {}
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  TZoneSwitchTime Switch() {
    TZoneSwitchTime t;
    for (uint16_t* f : {&t.wYear, &t.wMonth, &t.wDayOfWeek, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond,
                        &t.wMilliseconds})
      *f = U16();
    return t;
  }
  void Name(std::array<char16_t, 32>& name) {
    for (char16_t& c : name) c = static_cast<char16_t>(U16());
  }

 private:
  uint32_t Byte() { return FPos < FBytes.size() ? static_cast<uint8_t>(FBytes[FPos++]) : (++FPos, 0u); }
  std::string_view FBytes;
  size_t FPos = 0;
};

// ---- POSIX rules ---------------------------------------------------------------

class TRuleReader {
 public:
  explicit TRuleReader(std::string_view text) : FText(text) {}
  bool AtEnd() const { return FPos >= FText.size(); }
  bool Peek(char c) const { return !AtEnd() && FText[FPos] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++FPos;
    return true;
  }

  // A zone abbreviation: three or more letters, or "<...>" of letters,
  // digits and signs.
  bool Name(std::string& name) {
    const size_t start = FPos;
    if (Take('<')) {
      while (!AtEnd() && !Peek('>')) {
        const char c = FText[FPos];
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-') return false;
        ++FPos;
      }
      name = std::string(FText.substr(start + 1, FPos - start - 1));
      return Take('>') && name.size() >= 3;
    }
    while (!AtEnd() && IsAlpha(FText[FPos])) ++FPos;
    name = std::string(FText.substr(start, FPos - start));
    return name.size() >= 3;
  }

  // [+-]h[h][:mm[:ss]] in seconds; MaxHours bounds the hour part.
  bool Seconds(int32_t maxHours, int32_t& seconds) {
    const bool negative = Take('-');
    if (!negative) Take('+');
    int32_t hours = 0, minutes = 0, secs = 0;
    if (!Number(3, hours) || hours > maxHours) return false;
    if (Take(':') && (!Number(2, minutes) || minutes > 59 || (Take(':') && (!Number(2, secs) || secs > 59))))
      return false;
    seconds = (hours * 3600 + minutes * 60 + secs) * (negative ? -1 : 1);
    return true;
  }

  // ",Mm.w.d[/time]" as a yearly switch; False for the Julian-day forms and
  // for times before or past the day, which the record cannot hold.
  bool Switch(TZoneSwitchTime& out) {
    if (!Take(',') || !Take('M')) return false;
    int32_t month = 0, week = 0, day = 0;
    if (!Number(2, month) || !Take('.') || !Number(1, week) || !Take('.') || !Number(1, day)) return false;
    if (month < 1 || month > 12 || week < 1 || week > 5 || day > 6) return false;
    int32_t time = 2 * 3600;
    if (Take('/') && !Seconds(167, time)) return false;
    if (time < 0 || time > kSecondsPerDay) return false;
    out = TZoneSwitchTime();
    if (time == kSecondsPerDay) {
      // The end of the day: the record's way of saying it is its last
      // millisecond.
      out.wMilliseconds = 999;
      --time;
    }
    out.wMonth = static_cast<uint16_t>(month);
    out.wDay = static_cast<uint16_t>(week);
    out.wDayOfWeek = static_cast<uint16_t>(day);
    out.wHour = static_cast<uint16_t>(time / 3600);
    out.wMinute = static_cast<uint16_t>(time / 60 % 60);
    out.wSecond = static_cast<uint16_t>(time % 60);
    return true;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  bool Number(size_t maxDigits, int32_t& n) {
    n = 0;
    size_t digits = 0;
    while (!AtEnd() && IsDigit(FText[FPos]) && digits < maxDigits) {
      n = n * 10 + (FText[FPos++] - '0');
      ++digits;
    }
    return digits > 0;
  }

  std::string_view FText;
  size_t FPos = 0;
};

void SetName(std::array<char16_t, 32>& out, const std::string& name) {
  out.fill(0);
  for (size_t i = 0; i < name.size() && i < out.size(); ++i) out[i] = static_cast<unsigned char>(name[i]);
}

// Minutes of an offset in seconds, to the nearest minute.
int32_t SecondsToMinutes(int32_t seconds) {
  return seconds >= 0 ? (seconds + 30) / 60 : -((-seconds + 30) / 60);
}

// ---- the zone file -------------------------------------------------------------

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(kMaxZoneFileSize) + 1, '\0');
  in.read(data.data(), kMaxZoneFileSize + 1);
  const std::streamsize got = in.gcount();
  if (got <= 0 || got > kMaxZoneFileSize) return std::nullopt;
  data.resize(static_cast<size_t>(got));
  return data;
}

// The rule text at the end of a zone file of version 2 or later (between
// the last two line feeds); nullopt for no zone file, "" when it has none.
std::optional<std::string> ZoneFileRule(const std::string& path) {
  const std::optional<std::string> data = ReadSmallFile(path);
  if (!data || data->size() < 44 || data->compare(0, 4, kZoneFileMagic) != 0) return std::nullopt;
  if ((*data)[4] == '\0' || data->back() != '\n') return std::string();
  const size_t start = data->rfind('\n', data->size() - 2);
  if (start == std::string::npos) return std::string();
  return data->substr(start + 1, data->size() - start - 2);
}

// ---- the year's transitions ----------------------------------------------------

struct TZoneState {
  int32_t Offset = 0;  // seconds east of UTC
  bool Daylight = false;
  std::string Name;
};

TZoneState StateAt(time_t t) {
  struct tm local {};
  TZoneState s;
  if (!localtime_r(&t, &local)) return s;
  s.Offset = static_cast<int32_t>(local.tm_gmtoff);
  s.Daylight = local.tm_isdst > 0;
  s.Name = local.tm_zone ? local.tm_zone : "";
  return s;
}

bool SameState(const TZoneState& a, const TZoneState& b) { return a.Offset == b.Offset && a.Daylight == b.Daylight; }

struct TTransition {
  time_t At;  // the first second of the new state
  TZoneState Before, After;
};

// The yearly-rule form of a switch at UTC second t, from the wall time just
// before it; the week is 5 when no later such weekday fits in the month.
TZoneSwitchTime SwitchOf(const TTransition& tr) {
  const time_t wall = tr.At + tr.Before.Offset;
  struct tm w {};
  gmtime_r(&wall, &w);
  TZoneSwitchTime s;
  const int year = w.tm_year + 1900, month = w.tm_mon + 1;
  s.wMonth = static_cast<uint16_t>(month);
  s.wDayOfWeek = static_cast<uint16_t>(w.tm_wday);
  s.wDay = static_cast<uint16_t>(w.tm_mday + 7 > DaysInMonth(year, month) ? 5 : (w.tm_mday - 1) / 7 + 1);
  s.wHour = static_cast<uint16_t>(w.tm_hour);
  s.wMinute = static_cast<uint16_t>(w.tm_min);
  s.wSecond = static_cast<uint16_t>(w.tm_sec);
  return s;
}

TTimeZoneInformation FromTransitions() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  struct tm jan {};
  jan.tm_year = local.tm_year;
  jan.tm_mday = 1;
  const time_t from = timegm(&jan);
  jan.tm_year += 1;
  const time_t to = timegm(&jan);

  std::vector<TTransition> found;
  TZoneState prev = StateAt(from);
  for (time_t t = from + kSecondsPerDay; t <= to; t += kSecondsPerDay) {
    const TZoneState cur = StateAt(t);
    if (SameState(prev, cur)) continue;
    time_t lo = t - kSecondsPerDay, hi = t;  // state of lo is prev, of hi is cur
    while (hi - lo > 1) {
      const time_t mid = lo + (hi - lo) / 2;
      if (SameState(StateAt(mid), prev)) lo = mid;
      else hi = mid;
    }
    found.push_back({hi, prev, StateAt(hi)});
    prev = cur;
  }

  TTimeZoneInformation info;
  if (found.size() == 2 && SameState(found[0].Before, found[1].After)) {
    // The switch into daylight time: by the C library's mark, else the one
    // that puts the clocks forward.
    size_t d = found[0].After.Daylight != found[1].After.Daylight ? (found[0].After.Daylight ? 0 : 1)
                                                                   : (found[0].After.Offset > found[0].Before.Offset ? 0 : 1);
    const TTransition& toDaylight = found[d];
    const TTransition& toStandard = found[1 - d];
    info.Bias = -SecondsToMinutes(toDaylight.Before.Offset);
    info.DaylightBias = -SecondsToMinutes(toDaylight.After.Offset) - info.Bias;
    SetName(info.StandardName, toDaylight.Before.Name);
    SetName(info.DaylightName, toDaylight.After.Name);
    info.DaylightDate = SwitchOf(toDaylight);
    info.StandardDate = SwitchOf(toStandard);
    return info;
  }
  // No switch, or changes no yearly rule describes: the zone as it is now.
  const TZoneState s = StateAt(now);
  info.Bias = -SecondsToMinutes(s.Offset);
  SetName(info.StandardName, s.Name);
  return info;
}

}  // namespace

std::string TimeZoneInformationToBytes(const TTimeZoneInformation& Info) {
  std::string out;
  out.reserve(kTimeZoneInformationSize);
  PutU32(out, static_cast<uint32_t>(Info.Bias));
  for (char16_t c : Info.StandardName) PutU16(out, c);
  PutSwitch(out, Info.StandardDate);
  PutU32(out, static_cast<uint32_t>(Info.StandardBias));
  for (char16_t c : Info.DaylightName) PutU16(out, c);
  PutSwitch(out, Info.DaylightDate);
  PutU32(out, static_cast<uint32_t>(Info.DaylightBias));
  return out;
}

TTimeZoneInformation TimeZoneInformationFromBytes(std::string_view Bytes) {
  TByteReader r(Bytes.substr(0, kTimeZoneInformationSize));
  TTimeZoneInformation info;
  info.Bias = static_cast<int32_t>(r.U32());
  r.Name(info.StandardName);
  info.StandardDate = r.Switch();
  info.StandardBias = static_cast<int32_t>(r.U32());
  r.Name(info.DaylightName);
  info.DaylightDate = r.Switch();
  info.DaylightBias = static_cast<int32_t>(r.U32());
  return info;
}

bool TimeZoneInformationFromRule(std::string_view Rule, TTimeZoneInformation& Info) {
  TRuleReader r(Rule);
  std::string standardName, daylightName;
  int32_t standard = 0;
  if (!r.Name(standardName) || !r.Seconds(24, standard)) return false;
  TTimeZoneInformation info;
  info.Bias = SecondsToMinutes(standard);
  SetName(info.StandardName, standardName);
  if (!r.AtEnd()) {
    if (!r.Name(daylightName)) return false;
    int32_t daylight = standard - 3600;
    if (!r.AtEnd() && !r.Peek(',') && !r.Seconds(24, daylight)) return false;
    if (r.AtEnd()) {
      TRuleReader defaults(kDefaultSwitchRules);
      defaults.Switch(info.DaylightDate);
      defaults.Switch(info.StandardDate);
    } else if (!r.Switch(info.DaylightDate) || !r.Switch(info.StandardDate) || !r.AtEnd()) {
      return false;
    }
    info.DaylightBias = SecondsToMinutes(daylight) - info.Bias;
    SetName(info.DaylightName, daylightName);
  }
  Info = info;
  return true;
}

TTimeZoneInformation LocalTimeZoneInformation() {
  tzset();
  const char* env = std::getenv("TZ");
  std::string name = env ? env : "";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  std::optional<std::string> rule;
  if (!env || name.empty()) {
    rule = env ? std::optional<std::string>(kUTCRule) : ZoneFileRule(kDefaultZoneFile);
  } else {
    const char* dir = std::getenv("TZDIR");
    rule = ZoneFileRule(name[0] == '/' ? name : std::string(dir && *dir ? dir : kDefaultZoneDir) + "/" + name);
    if (!rule) rule = name;  // no zone file: TZ holds the rule itself
  }
  TTimeZoneInformation info;
  if (rule && TimeZoneInformationFromRule(*rule, info)) return info;
  return FromTransitions();
}

}  // namespace gs
