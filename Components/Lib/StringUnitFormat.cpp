// Formatting of unit StringUnit: FormatAnsi, date-time formatting and the
// time-of-day writer for log lines.
#include <langinfo.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace detail {
// Formats typed arguments and date-times by picture strings, using separators, names and currency
// signs read from the user's locale. The settings are one shared object, built at start-up or on
// first use and freed at the end. FormatAnsi passes through FormatAnsiArray to FormatOnce, which
// throws on a bad directive; the wrapper logs that and returns the format text unchanged.
// FormatDateTimeAnsi first splits the value into calendar fields with Decode, then AppendDateTime
// walks the picture and calls itself for nested formats. TimeOfDayToBuffer uses none of the
// settings and writes its digits straight into the caller's buffer.
extern bool gStringUnitFinalized;
void InitializeFormatSettings();
void FinalizeFormatSettings();
}  // namespace detail

// ---- format settings -------------------------------------------------------

namespace {

// Owned here. A reference handed out by FormatSettings is valid only until the settings are
// initialized again or finalized.
TFormatSettings* gFormatSettings = nullptr;

// strftime date/time formats to the platform's picture letters.
std::string PictureFromStrftime(const char* fmt, char& separator) {
  // separator enters as 0 and takes the first literal character met, later ones being ignored:
  // "%d.%m.%Y" gives "dd.mm.yyyy" and ".".
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      if (!separator) separator = *p;
      out.push_back(*p);
      continue;
    }
    // A lone "%" at the end has no letter after it; stopping here keeps p from running past the
    // terminator.
    if (!*++p) break;
    switch (*p) {
      case 'd': case 'e': out += "dd"; break;
      case 'm': out += "mm"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b': case 'h': out += "mmm"; break;
      case 'B': out += "mmmm"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'H': case 'I': out += "hh"; break;
      case 'M': out += "nn"; break;
      case 'S': out += "ss"; break;
      case 'p': out += "ampm"; break;
      // This directive stands for a whole date, so it brings its own separator, as "T" does for
      // the time.
      case 'D': out += "mm/dd/yy"; if (!separator) separator = '/'; break;
      case 'T': out += "hh:nn:ss"; if (!separator) separator = ':'; break;
      default: break;
    }
  }
  return out;
}

}  // namespace

TFormatSettings ThreadLocaleFormatSettings() {
  TFormatSettings fs;
  // The empty name means the locale of the environment. If that can't be loaded, "C" is tried, and
  // failing that the defaults of the structure are returned.
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return fs;
  // The strings belong to loc, so they are copied before it is freed below.
  auto info = [&](nl_item item) { return std::string(nl_langinfo_l(item, loc)); };
  const std::string radix = info(RADIXCHAR);
  // The field holds one char. A separator of several UTF-8 bytes, or an empty one, leaves the
  // default in place.
  if (radix.size() == 1) fs.DecimalSeparator = radix[0];
  const std::string thousands = info(THOUSEP);
  if (thousands.size() == 1) fs.ThousandSeparator = thousands[0];
  for (int i = 0; i < 12; ++i) {
    // Relies on the twelve month constants being consecutive, as the day constants are in the next
    // loop.
    fs.ShortMonthNames[i] = info(static_cast<nl_item>(ABMON_1 + i));
    fs.LongMonthNames[i] = info(static_cast<nl_item>(MON_1 + i));
  }
  for (int i = 0; i < 7; ++i) {
    // DAY_1 and ABDAY_1 are Sunday, which matches DayOfWeek - 1 as AppendDateTime uses it.
    fs.ShortDayNames[i] = info(static_cast<nl_item>(ABDAY_1 + i));
    fs.LongDayNames[i] = info(static_cast<nl_item>(DAY_1 + i));
  }
  char dateSep = 0, timeSep = 0, unused = 0;
  // Only the short date and long time pictures come from the locale; LongDateFormat and
  // ShortTimeFormat keep their defaults.
  const std::string shortDate = PictureFromStrftime(nl_langinfo_l(D_FMT, loc), dateSep);
  if (!shortDate.empty()) fs.ShortDateFormat = shortDate;
  if (dateSep) fs.DateSeparator = dateSep;
  const std::string longTime = PictureFromStrftime(nl_langinfo_l(T_FMT, loc), timeSep);
  if (!longTime.empty()) fs.LongTimeFormat = longTime;
  if (timeSep) fs.TimeSeparator = timeSep;
  (void)unused;
  const std::string am = info(AM_STR), pm = info(PM_STR);
  // Locales with a 24-hour clock may leave these empty; the defaults then stay.
  if (!am.empty()) fs.TimeAMString = am;
  if (!pm.empty()) fs.TimePMString = pm;
  // CRNCYSTR starts with "-" (before), "+" (after) or "." (replaces the radix).
  const std::string currency = info(CRNCYSTR);
  // A sign alone means no currency symbol. "-$" gives "$" with format 0, so "$1"; a leading "+"
  // selects format 3, the symbol after the amount and a space.
  if (currency.size() > 1) {
    fs.CurrencyString = currency.substr(1);
    fs.CurrencyFormat = currency[0] == '+' ? 3 : 0;
  }
  freelocale(loc);
  return fs;
}

const TFormatSettings& FormatSettings() {
  // Covers a call made before InitializeStringUnit or after FinalizeStringUnit.
  if (!gFormatSettings) gFormatSettings = new TFormatSettings(ThreadLocaleFormatSettings());
  return *gFormatSettings;
}

void detail::InitializeFormatSettings() {
  delete gFormatSettings;
  gFormatSettings = new TFormatSettings(ThreadLocaleFormatSettings());
}

void detail::FinalizeFormatSettings() {
  delete gFormatSettings;
  gFormatSettings = nullptr;
}

// ---- FormatAnsi ------------------------------------------------------------

namespace {

constexpr const char* kInvalidFormat = "Format '%s' invalid or incompatible with argument";
constexpr const char* kArgumentMissing = "No argument for format '%s'";
constexpr const char* kInvalidVariable = "Invalid variable in strings.dat -";

// Thrown only inside FormatOnce and caught in FormatAnsiArray. It does not derive from
// std::exception, which is why that function has two handlers.
struct FormatError {
  std::string Message;
};

// The pattern must contain "%s", or replace would throw. The inserted value is not scanned again,
// so a directive quoted in a message does no harm.
std::string ReplaceOnce(const char* pattern, const std::string& value) {
  std::string s = pattern;
  const size_t at = s.find("%s");
  return s.replace(at, 2, value);
}

std::string GroupThousands(const std::string& digits, char separator) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A separator goes where the digits left are a multiple of three: "1234567" gets one at i = 1
    // (six left) and at i = 4 (three left), giving "1,234,567". The test i > 0 keeps it off the
    // front of "123456".
    if (i > 0 && (n - i) % 3 == 0) out.push_back(separator);
    out.push_back(digits[i]);
  }
  return out;
}

// Fixed notation with the given decimals; thousands grouped on request.
std::string FixedText(double v, int decimals, bool thousands, const TFormatSettings& fs) {
  // The largest double has 309 integer digits; with the point and the 18 decimals that FormatOnce
  // allows, it fits.
  char buf[512];
  // Formats the absolute value, so the caller adds the sign and GroupThousands sees digits only.
  // The split below relies on snprintf writing "." as the radix.
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, std::fabs(v));
  std::string text = buf;
  std::string intPart = text, frac;
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    intPart = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  if (thousands) intPart = GroupThousands(intPart, fs.ThousandSeparator);
  std::string out = intPart;
  if (!frac.empty()) out += fs.DecimalSeparator + frac;
  return out;
}

std::string ScientificText(double v, int precision, const TFormatSettings& fs) {
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char buf[64];
  // Precision counts significant digits, hence one less after the point.
  std::snprintf(buf, sizeof(buf), "%.*E", precision - 1, std::fabs(v));
  std::string text = buf;
  const size_t e = text.find('E');
  std::string mantissa = text.substr(0, e);
  const int exponent = std::atoi(text.c_str() + e + 1);
  const size_t dot = mantissa.find('.');
  if (dot != std::string::npos) mantissa[dot] = fs.DecimalSeparator;
  char expBuf[16];
  // Rewrites the exponent with a sign and at least three digits: 1250 at precision 3 comes from
  // snprintf as "1.25E+03" and leaves as "1.25E+003".
  std::snprintf(expBuf, sizeof(expBuf), "E%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return mantissa + expBuf;
}

std::string GeneralText(double v, int precision, const TFormatSettings& fs) {
  if (precision < 1 || precision > 18) precision = 15;
  if (v == 0) return "0";
  char buf[64];
  // This first pass finds the exponent after rounding. 9.9999 at precision 3 becomes 1.00E+01, so
  // the exponent is 1, not 0, and the fixed branch then gives "10".
  std::snprintf(buf, sizeof(buf), "%.*E", precision - 1, std::fabs(v));
  const int exponent = std::atoi(std::strchr(buf, 'E') + 1);
  std::string out;
  // Scientific form is used when the integer part needs more digits than precision allows, or
  // below 0.00001: 1234567 at precision 3 gives "1.23E6".
  if (exponent >= precision || exponent < -5) {
    std::string mantissa(buf, std::strchr(buf, 'E'));
    if (mantissa.find('.') != std::string::npos) {
      while (mantissa.back() == '0') mantissa.pop_back();
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    const size_t dot = mantissa.find('.');
    if (dot != std::string::npos) mantissa[dot] = fs.DecimalSeparator;
    out = mantissa + "E" + (exponent < 0 ? "-" : "") + std::to_string(std::abs(exponent));
  } else {
    // Leaves precision significant digits in all: with precision 15 and exponent 2, twelve
    // decimals.
    const int decimals = std::max(0, precision - 1 - exponent);
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, std::fabs(v));
    out = buf;
    // Zeros are trimmed only behind a point; without this test "100" would shrink to "1".
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
    const size_t dot = out.find('.');
    if (dot != std::string::npos) out[dot] = fs.DecimalSeparator;
  }
  return out;
}

std::string MoneyText(double v, int decimals, const TFormatSettings& fs) {
  // The amount carries no sign. The layouts below place it, so FormatOnce must not add another for
  // this type.
  const std::string amount = FixedText(v, decimals, true, fs);
  const std::string& cur = fs.CurrencyString;
  // Negative zero counts as positive and gets no sign.
  if (!std::signbit(v) || v == 0) {
    switch (fs.CurrencyFormat) {
      case 1: return amount + cur;
      case 2: return cur + " " + amount;
      case 3: return amount + " " + cur;
      default: return cur + amount;
    }
  }
  switch (fs.NegCurrFormat) {
    case 1: return "-" + cur + amount;
    case 2: return cur + "-" + amount;
    case 3: return cur + amount + "-";
    case 4: return "(" + amount + cur + ")";
    case 5: return "-" + amount + cur;
    case 6: return amount + "-" + cur;
    case 7: return amount + cur + "-";
    case 8: return "-" + amount + " " + cur;
    // Also the layout for 0, which the settings hold by default: -1234.5 becomes "($1,234.50)"
    // with "$", "," and ".".
    default: return "(" + cur + amount + ")";
  }
}

std::string ZeroPad(std::string digits, int precision) {
  // An absent precision arrives as -1 and changes nothing. Longer numbers are never cut.
  if (precision > static_cast<int>(digits.size())) digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  return digits;
}

// Reads directives of the form "%", index and ":", "-", width, "." and precision, then a type
// letter. Text between them is copied and "%%" gives one "%". Any error throws, and the text built
// so far is lost.
std::string FormatOnce(const std::string& format, const TVarRec* args, size_t argCount) {
  const TFormatSettings& fs = FormatSettings();
  std::string out;
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t start = i++;
    if (i < n && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // The directive from its "%" up to the current position, worked out when an error is thrown,
    // so the message shows how far reading got.
    auto directive = [&]() { return format.substr(start, std::min(i + 1, n) - start); };
    auto invalid = [&]() { return FormatError{ReplaceOnce(kInvalidFormat, directive())}; };
    auto nextArg = [&]() -> const TVarRec& {
      if (argIndex >= argCount) throw FormatError{ReplaceOnce(kArgumentMissing, directive())};
      return args[argIndex++];
    };
    // A number or "*"; -1 when neither is present.
    auto readNumber = [&]() -> int64_t {
      if (i < n && format[i] == '*') {
        ++i;
        // A "*" uses up an argument, so it comes before the value it applies to: "%*d" takes the
        // width first, then the number.
        const TVarRec& a = nextArg();
        if (a.Kind != TVarRec::vtInteger) throw invalid();
        return a.Int;
      }
      if (i >= n || format[i] < '0' || format[i] > '9') return -1;
      int64_t v = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = v * 10 + (format[i] - '0');
        // Checked after each digit, so v can't overflow and a width or precision written in digits
        // stays at one million or less.
        if (v > 1000000) throw invalid();
        ++i;
      }
      return v;
    };

    // The first number may be an argument index or a width; only a ":" behind it tells which.
    int64_t width = readNumber();
    if (i < n && format[i] == ':') {
      ++i;
      // The index also moves the position for later directives: "%1:s %s" takes arguments 1 and 2,
      // counted from 0.
      argIndex = width < 0 ? 0 : static_cast<size_t>(width);
      width = -1;
    }
    bool leftJustify = false;
    if (i < n && format[i] == '-') {
      leftJustify = true;
      ++i;
    }
    // Read the width only if the first number was not it. A negative width from "*" counts as
    // none.
    if (width < 0) width = readNumber();
    int64_t precision = -1;
    if (i < n && format[i] == '.') {
      ++i;
      precision = readNumber();
      // A point without digits, or a negative value from "*", means precision 0, not the default.
      if (precision < 0) precision = 0;
    }
    // The text ended inside a directive, as "100%" does. The whole format then comes back
    // unchanged through FormatAnsiArray.
    if (i >= n) throw invalid();
    const char type = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    std::string text;
    switch (type) {
      case 'd': case 'u': case 'x': {
        const TVarRec& a = nextArg();
        if (a.Kind != TVarRec::vtInteger && a.Kind != TVarRec::vtInt64) throw invalid();
        const bool is64 = a.Kind == TVarRec::vtInt64;
        const int prec = static_cast<int>(precision);
        if (type == 'd') {
          const bool negative = a.Int < 0;
          // Negating in unsigned arithmetic handles the lowest int64_t, whose magnitude has no
          // signed form.
          const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(a.Int) : static_cast<uint64_t>(a.Int);
          // The sign goes on after padding, so "%.5d" of -42 gives "-00042".
          text = (negative ? "-" : "") + ZeroPad(std::to_string(magnitude), prec);
        } else {
          // A 32-bit argument is cut to 32 bits first, so -1 as "%x" gives eight F digits and not
          // sixteen. An unsigned 4000000000, stored as a negative Int, prints correctly with "%u".
          const uint64_t bits = is64 ? static_cast<uint64_t>(a.Int) : static_cast<uint32_t>(a.Int);
          text = ZeroPad(type == 'u' ? std::to_string(bits) : HexText(bits), prec);
        }
        break;
      }
      case 'e': case 'f': case 'g': case 'n': case 'm': {
        const TVarRec& a = nextArg();
        // Integers are not converted: "%f" with an integer argument is an error.
        if (a.Kind != TVarRec::vtExtended) throw invalid();
        const double v = a.Float;
        const bool negative = std::signbit(v) && v != 0;
        if (std::isnan(v)) {
          text = "NAN";
        } else if (std::isinf(v)) {
          text = negative ? "-INF" : "INF";
        } else if (type == 'm') {
          // Limiting decimals to 18 keeps the text within the buffer of FixedText.
          text = MoneyText(v, precision < 0 ? fs.CurrencyDecimals : static_cast<int>(std::min<int64_t>(precision, 18)), fs);
        } else {
          // With no precision given this is -1, and the calls below choose their own default: 15
          // digits for "e" and "g", 2 decimals for "f" and "n".
          const int prec = static_cast<int>(std::min<int64_t>(precision, 18));
          if (type == 'e') text = ScientificText(v, precision < 0 ? 15 : prec, fs);
          else if (type == 'g') text = GeneralText(v, precision < 0 ? 15 : prec, fs);
          else text = FixedText(v, precision < 0 ? 2 : prec, type == 'n', fs);
          if (negative) text.insert(0, "-");
        }
        break;
      }
      case 'p': {
        const TVarRec& a = nextArg();
        if (a.Kind != TVarRec::vtPointer) throw invalid();
        // Pads to the full pointer width, 16 digits on a 64-bit platform.
        text = ZeroPad(HexText(reinterpret_cast<uintptr_t>(a.Ptr)), static_cast<int>(sizeof(void*) * 2));
        break;
      }
      case 's': {
        const TVarRec& a = nextArg();
        if (a.Kind != TVarRec::vtString && a.Kind != TVarRec::vtChar) throw invalid();
        text = a.Str;
        // Precision is a maximum length in bytes, not characters; shorter text stays as it is.
        if (precision >= 0 && static_cast<size_t>(precision) < text.size()) text.resize(static_cast<size_t>(precision));
        break;
      }
      default:
        throw invalid();
    }
    ++i;
    // Width is a minimum, so longer text is never cut. "%5d" of 42 gets three spaces in front,
    // "%-5d" three behind.
    if (width > static_cast<int64_t>(text.size())) {
      const size_t pad = static_cast<size_t>(width) - text.size();
      if (leftJustify)
        text.append(pad, ' ');
      else
        text.insert(0, pad, ' ');
    }
    out += text;
  }
  return out;
}

}  // namespace

std::string FormatAnsi(const std::string& format, std::initializer_list<TVarRec> args) {
  return FormatAnsiArray(format, args.begin(), args.size());
}

std::string FormatAnsiArray(const std::string& format, const TVarRec* args, size_t argCount) {
  try {
    return FormatOnce(format, args, argCount);
  } catch (const FormatError& e) {
    // The caller gets no exception for a bad format, only a log entry and the raw text.
    LogError(kInvalidVariable + e.Message + format);
  } catch (const std::exception& e) {
    LogError(kInvalidVariable + std::string(e.what()) + format);
  }
  // The same directives fail the same way on the UTF-16 form of the text, so
  // the second attempt is folded into returning the format text as it is.
  return format;
}

// ---- date and time ---------------------------------------------------------

namespace {

constexpr int64_t kMsPerDay = 86400000;

struct DecodedDateTime {
  int Year, Month, Day, DayOfWeek;  // DayOfWeek 1 = Sunday
  int Hour, Minute, Second, Millisecond;
};

DecodedDateTime Decode(TDateTime value) {
  int64_t days = static_cast<int64_t>(std::trunc(value));
  // The day part is cut toward zero and the fraction counts forward whatever the sign: 1.25 and
  // -1.25 both mean 06:00, on day 1 and day -1.
  int64_t ms = std::llround(std::fabs(value - std::trunc(value)) * kMsPerDay);
  // Rounding can reach a full day: 1.9999999999 gives 86400000 ms. Without the carry the hour
  // would be 24; with it the result is midnight of day 2.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += value < 0 ? -1 : 1;
  }
  DecodedDateTime d{};
  // Civil date from days since 1899-12-30 (day 0), proleptic Gregorian.
  const int64_t z = days + 693594 + 306 - 1;  // days since 0000-03-01
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for dates
  // before year 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the year. For day 0, doy is 304
  // and mp is 9, giving day 30 and month 12.
  const int64_t mp = (5 * doy + 2) / 153;
  d.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they add one.
  d.Year = static_cast<int>(yoe + era * 400 + (d.Month <= 2 ? 1 : 0));
  // Day 0 (1899-12-30) was a Saturday; Sunday is 1.
  d.DayOfWeek = static_cast<int>(((days % 7 + 7) % 7 + 6) % 7) + 1;
  d.Hour = static_cast<int>(ms / 3600000);
  d.Minute = static_cast<int>(ms / 60000 % 60);
  d.Second = static_cast<int>(ms / 1000 % 60);
  d.Millisecond = static_cast<int>(ms % 1000);
  return d;
}

// Pads but never cuts: 7 with count 2 gives "07", and 123 with count 1 stays "123".
std::string Digits(int value, int count) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < count) s.insert(0, static_cast<size_t>(count - s.size()), '0');
  return s;
}

bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
  const size_t len = std::strlen(word);
  // The length test comes first, so a word that would run past the end of s is no match.
  return at + len <= s.size() && SameTextAscii(std::string_view(s).substr(at, len), word);
}

void AppendDateTime(std::string& out, const std::string& format, const DecodedDateTime& d, TDateTime value,
                    const TFormatSettings& fs, int depth) {
  // Settings are pictures too and may contain letters that expand to settings. The limit ends the
  // recursion when one refers to itself, such as a ShortDateFormat holding "ddddd".
  if (depth > 2) return;
  // A 12-hour clock applies when the picture holds an AM/PM marker.
  bool twelveHour = false;
  {
    // The whole picture is scanned in advance because the hour usually stands before its marker.
    // Quoted text is skipped, and a nested format makes its own scan.
    char quote = 0;
    for (size_t k = 0; k < format.size(); ++k) {
      if (quote) {
        if (format[k] == quote) quote = 0;
      } else if (format[k] == '\'' || format[k] == '"') {
        quote = format[k];
      } else if (StartsWithNoCase(format, k, "am/pm") || StartsWithNoCase(format, k, "a/p") ||
                 StartsWithNoCase(format, k, "ampm")) {
        twelveHour = true;
      }
    }
  }
  // Tells minutes from months: in "hh:mm" the "mm" follows an hour and gives the minute.
  bool lastWasHour = false;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Counts equal letters regardless of case. The cases below may lower run, so that letters
    // beyond the longest known form are read again as a new token.
    size_t run = 1;
    while (i + run < format.size() && std::tolower(static_cast<unsigned char>(format[i + run])) == lc) ++run;
    bool hourToken = false;
    switch (lc) {
      case '\'': case '"': {
        // Text in quotes is copied without them; an unclosed quote runs to the end. The continue
        // leaves lastWasHour alone, so minutes are still recognized after a quoted word.
        const size_t close = format.find(c, i + 1);
        const size_t end = close == std::string::npos ? format.size() : close;
        out.append(format, i + 1, end - i - 1);
        i = close == std::string::npos ? format.size() : close + 1;
        continue;
      }
      case 'y':
        out += run <= 2 ? Digits(d.Year % 100, 2) : Digits(d.Year, 4);
        break;
      case 'm':
        if (lastWasHour && run <= 2) {
          out += Digits(d.Minute, static_cast<int>(run));
        } else if (run == 1 || run == 2) {
          out += Digits(d.Month, static_cast<int>(run));
        } else if (run == 3) {
          out += fs.ShortMonthNames[d.Month - 1];
        } else {
          run = 4;
          out += fs.LongMonthNames[d.Month - 1];
        }
        break;
      case 'd':
        if (run <= 2) out += Digits(d.Day, static_cast<int>(run));
        else if (run == 3) out += fs.ShortDayNames[d.DayOfWeek - 1];
        else if (run == 4) out += fs.LongDayNames[d.DayOfWeek - 1];
        else if (run == 5) AppendDateTime(out, fs.ShortDateFormat, d, value, fs, depth + 1);
        else {
          run = 6;
          AppendDateTime(out, fs.LongDateFormat, d, value, fs, depth + 1);
        }
        break;
      case 'h': {
        run = std::min<size_t>(run, 2);
        int hour = d.Hour;
        if (twelveHour) {
          // Maps 0 to 12 and 13 to 1.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        out += Digits(hour, static_cast<int>(run));
        hourToken = true;
        break;
      }
      case 'n':
        run = std::min<size_t>(run, 2);
        out += Digits(d.Minute, static_cast<int>(run));
        break;
      case 's':
        run = std::min<size_t>(run, 2);
        out += Digits(d.Second, static_cast<int>(run));
        break;
      case 'z':
        // "zzz" pads to three digits, so 7 ms gives "007"; a single "z" gives "7".
        run = run >= 3 ? 3 : 1;
        out += Digits(d.Millisecond, static_cast<int>(run));
        break;
      case 't':
        run = std::min<size_t>(run, 2);
        AppendDateTime(out, run == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, d, value, fs, depth + 1);
        break;
      case 'c':
        run = 1;
        AppendDateTime(out, fs.ShortDateFormat, d, value, fs, depth + 1);
        // At exactly midnight only the date is written.
        if (d.Hour || d.Minute || d.Second || d.Millisecond) {
          out.push_back(' ');
          AppendDateTime(out, fs.LongTimeFormat, d, value, fs, depth + 1);
        }
        break;
      case 'a':
        if (StartsWithNoCase(format, i, "am/pm")) {
          // The marker's own letters are copied, so its case is kept: "AM/PM" gives "AM" or "PM",
          // "am/pm" gives "am" or "pm". The choice uses the 24-hour value, not the reduced one.
          out += d.Hour < 12 ? format.substr(i, 2) : format.substr(i + 3, 2);
          run = 5;
        } else if (StartsWithNoCase(format, i, "a/p")) {
          out += d.Hour < 12 ? format.substr(i, 1) : format.substr(i + 2, 1);
          run = 3;
        } else if (StartsWithNoCase(format, i, "ampm")) {
          // This form takes its words from the settings instead of the picture.
          out += d.Hour < 12 ? fs.TimeAMString : fs.TimePMString;
          run = 4;
        } else {
          out.push_back(c);
          run = 1;
        }
        break;
      case '/':
        run = 1;
        // A slash stands for the configured separator, and so does the colon below; a literal one
        // needs quotes.
        out.push_back(fs.DateSeparator);
        break;
      case ':':
        run = 1;
        out.push_back(fs.TimeSeparator);
        break;
      default:
        out.append(format, i, run);
        break;
    }
    // Spaces and the usual separators don't end the hour context; any other token sets it anew. In
    // "hh:mm mm" the second "mm" is therefore the month.
    if (lc != ' ' && lc != '/' && lc != ':' && lc != '.') lastWasHour = hourToken;
    i += run;
  }
}

}  // namespace

std::string FormatDateTimeAnsi(const std::string& format, TDateTime value) {
  std::string out;
  const TFormatSettings& fs = FormatSettings();
  // An empty picture means "c", the short date with the time when there is one.
  AppendDateTime(out, format.empty() ? "c" : format, Decode(value), value, fs, 0);
  return out;
}

void TimeOfDayToBuffer(char* buffer, TDateTime value, bool withMilliseconds) {
  // After the unit is finalized the buffer is left untouched, so the caller must not count on its
  // content then.
  if (detail::gStringUnitFinalized) return;
  // Milliseconds are cut off, not rounded as in Decode, so the time never runs ahead into the next
  // day.
  int64_t ms = static_cast<int64_t>((value - std::floor(value)) * kMsPerDay);
  // For a tiny negative value the subtraction can round to exactly 1.0, a full day; this brings it
  // back to 0.
  if (ms >= kMsPerDay) ms %= kMsPerDay;
  // Writes exactly two digits, which holds since hours stay below 24 and the rest below 60. The
  // buffer needs 8 bytes, or 12 with milliseconds, and gets no terminator.
  auto two = [&](int pos, int64_t v) {
    buffer[pos] = static_cast<char>('0' + v / 10);
    buffer[pos + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, ms / 3600000);
  buffer[2] = ':';
  two(3, ms / 60000 % 60);
  buffer[5] = ':';
  two(6, ms / 1000 % 60);
  if (withMilliseconds) {
    const int64_t z = ms % 1000;
    buffer[8] = ':';
    buffer[9] = static_cast<char>('0' + z / 100);
    buffer[10] = static_cast<char>('0' + z / 10 % 10);
    buffer[11] = static_cast<char>('0' + z % 10);
  }
}

}  // namespace gs
