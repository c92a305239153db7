#include "versit/VersitValues.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "versit/VersitZoneRules.h"

namespace gs {

namespace {

constexpr char kDateWord[] = "DATE";
constexpr char kDateTimeWord[] = "DATE-TIME";
constexpr char kDurationWord[] = "DURATION";
constexpr char kNameProperty[] = "N";
constexpr char kVersion4[] = "4.0";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of text's bytes [from, from + len); 0 when
// it does not start with a digit.
int32_t FieldNumber(std::string_view text, size_t from, size_t len) {
  int32_t n = 0;
  for (size_t i = from; i < from + len && i < text.size() && IsDigit(text[i]); ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Room for a date text with its separators taken out, on the stack.
using TDateBuffer = std::array<char, 64>;

// Text without the bytes of drop (a byte or two): in buf when it fits, else
// in heap.
std::string_view WithoutChars(const std::string& text, std::string_view drop, TDateBuffer& buf, std::string& heap) {
  char* out = buf.data();
  if (text.size() > buf.size()) {
    heap.resize(text.size());
    out = heap.data();
  }
  size_t n = 0;
  for (char c : text) {
    bool dropped = false;
    for (char d : drop) dropped |= c == d;
    if (!dropped) out[n++] = c;
  }
  return std::string_view(out, n);
}

// yyyymmdd; years before 1900 are moved into the twentieth century with their
// day and month (birthdays written without a real year, such as 1604), 29
// February of a year without it becomes 1 March.
bool ParseVersitDate(std::string_view text, TDateTime& date) {
  const int32_t written = FieldNumber(text, 0, 4);
  int32_t year = written, month = FieldNumber(text, 4, 2), day = FieldNumber(text, 6, 2);
  if (year < 1900) {
    year = 1900 + year % 100;
    if (IsLeapYear(written) && !IsLeapYear(year)) year = 1904;
  }
  if (!IsLeapYear(year) && month == 2 && day == 29) {
    month = 3;
    day = 1;
  }
  return TryEncodeDate(year, month, day, date);
}

TDateTime ReadDateTime(const std::string& text, TvTimeFormat* timeFormat, const TvTimeZone* timeZone) {
  TDateBuffer buf;
  std::string heap;
  const std::string_view t = WithoutChars(text, "-:", buf, heap);
  TDateTime date = 0;
  if (!ParseVersitDate(t.substr(0, 8), date)) return 0;
  const size_t tpos = t.find('T');
  if (tpos == std::string::npos) {
    if (timeFormat) *timeFormat = tfFloating;
    return -date;
  }
  const std::string_view rest = t.substr(tpos + 1);
  TDateTime time = 0;
  if (!TryEncodeTime(FieldNumber(rest, 0, 2), FieldNumber(rest, 2, 2), FieldNumber(rest, 4, 2), 0, time)) return date;
  TDateTime value = date + time;
  const bool utc = rest.find('Z') != std::string::npos;
  if (utc) {
    // The bias of the UTC instant itself: the bias of the same numbers read
    // as local time is an hour off right after a daylight-saving switch.
    UTCDateTimeToLocal(value);
  } else if (timeZone) {
    value -= TimeZoneBias(value, *timeZone, false);
  }
  if (timeFormat) *timeFormat = timeZone ? tfTZ : utc ? tfUTC : tfFloating;
  return value;
}

// Days, hours, minutes and seconds are 16-bit counts, as they always were:
// larger numbers wrap.
TDateTime ReadDuration(const std::string& text) {
  uint16_t days = 0, hours = 0, minutes = 0, seconds = 0, n = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      n = static_cast<uint16_t>(n * 10 + (c - '0'));
      continue;
    }
    switch (c) {
      case 'W': days = static_cast<uint16_t>(days + 7 * n); break;
      case 'D': days = static_cast<uint16_t>(days + n); break;
      case 'H': hours = n; break;
      case 'M': minutes = n; break;
      case 'S': seconds = n; break;
      default: break;
    }
    n = 0;
  }
  const TDateTime value = days + hours / 24.0 + minutes / 1440.0 + seconds / 86400.0;
  return text[0] == '-' ? -value : value;
}

// value in decimal, led by zeros up to width bytes, into a buffer with
// room for it (at most 15 bytes).
char* PutPadded(char* p, int value, int width) {
  char digits[12];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr - digits);
  for (size_t i = n; i < static_cast<size_t>(width); ++i) *p++ = '0';
  std::memcpy(p, digits, n);
  return p + n;
}

TDateTime RoundToSecond(TDateTime value) { return std::round(value * kSecondsPerDay) / kSecondsPerDay; }

// yyyymmdd, and with time "T" hhnnss: put together in place and appended
// once; False, and nothing appended, outside the calendar.
bool FormatVersitDate(TDateTime value, bool withTime, std::string& out) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(RoundToSecond(value), d)) return false;
  char text[96];
  char* p = PutPadded(text, d.Year, 4);
  p = PutPadded(p, d.Month, 2);
  p = PutPadded(p, d.Day, 2);
  if (withTime) {
    *p++ = 'T';
    p = PutPadded(p, d.Hour, 2);
    p = PutPadded(p, d.Minute, 2);
    p = PutPadded(p, d.Second, 2);
  }
  out.append(text, static_cast<size_t>(p - text));
  return true;
}

std::string FormatDuration(TDateTime value) {
  const double a = std::fabs(value);
  int64_t days = static_cast<int64_t>(std::trunc(a));
  int64_t secs = std::llround((a - static_cast<double>(days)) * kSecondsPerDay);
  if (secs >= kSecondsPerDay) {
    ++days;
    secs -= kSecondsPerDay;
  }
  const int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string text;
  if (days) text += std::to_string(days) + "D";
  if (h || m || s) {
    text += 'T';
    if (h) text += std::to_string(h) + "H";
    if (m) text += std::to_string(m) + "M";
    if (s) text += std::to_string(s) + "S";
  }
  if (text.empty()) text = "T0M";
  return (value < 0 ? "-P" : "P") + text;
}

// One field of a structured value into out, decoded like its property: by
// its encoding, then from its CHARSET.
void DecodeFieldInto(std::string& out, std::string_view field, const TVersitItem& item) {
  switch (item.Encoding) {
    case veNone: AssignUnescapedVersitText(out, field); break;
    case veQuoted: {
      std::string text;
      AssignUnescapedVersitText(text, field);
      out = QuotedPrintableDecode(text, false, false, '=');
      break;
    }
    case veBase64: out = Base64DecodeStr(std::string(field)); break;
    default: out.assign(field); break;
  }
  for (const TVersitAttribute& a : item.Attributes) {
    if (a.Name != kVersitCharsetParam) continue;
    out = IconvConvert(a.Value, kVersitUTF8Charset, out);
    return;
  }
}

// Takes back the property just added, when what it was to hold came out
// empty.
void RemoveLastItem(TVersitParser& parser) { parser.RemoveItem(static_cast<int32_t>(parser.Data.Items.size()) - 1); }

}  // namespace

// ---- word lists and markers ---------------------------------------------------------

int32_t IndexOfText(const std::string_view* Table, int32_t High, const std::string& Text, bool& Found) {
  for (int32_t i = 0; i <= High; ++i) {
    if (SameTextAscii(Table[i], Text)) {
      Found = true;
      return i;
    }
  }
  Found = false;
  return 0;
}

bool IsAllDayDate(TDateTime Value) { return std::trunc(Value) < 0; }

TDateTime SetAllDayDate(TDateTime Value, bool AllDay) { return AllDay ? -std::fabs(Value) : std::fabs(Value); }

bool IsNonNegative(int32_t Value) { return Value >= 0; }

bool IsDateSet(TDateTime Value) { return Value != 0; }

bool IsVersitDuration(TDateTime Value) { return std::fabs(Value) <= 3650; }

TDateTime MinutesToTime(int32_t Minutes) { return Minutes < 0 || Minutes >= 1440 ? 0 : Minutes / 1440.0; }

// ---- dates ----------------------------------------------------------------------------

TDateTime VersitToDateTime(const std::string& Text, uint8_t Kind, TvTimeFormat* TimeFormat,
                           const TvTimeZone* TimeZone) {
  if (Text.empty()) return 0;
  switch (Kind) {
    case vkDate: {
      TDateTime date = 0;
      TDateBuffer buf;
      std::string heap;
      // The basic form (yyyymmdd) is read where it stands.
      const std::string_view digits =
          Text.find('-') == std::string::npos ? std::string_view(Text) : WithoutChars(Text, "-", buf, heap);
      return ParseVersitDate(digits, date) ? date : 0;
    }
    case vkDuration:
      if (Text[0] == '+' || Text[0] == '-' || Text[0] == 'P') return ReadDuration(Text);
      return ReadDateTime(Text, nullptr, nullptr);
    default:
      return ReadDateTime(Text, TimeFormat, TimeZone);
  }
}

std::string DateTimeToVersit(TDateTime Value, uint8_t Kind, TvTimeFormat TimeFormat, const TvTimeZone* TimeZone,
                             const std::string& Name, TVersitParser* Parser, PVersitItem* pItem,
                             const std::string& Format) {
  if (pItem) *pItem = nullptr;
  if ((Value == 0 && Kind != vkDuration) || !std::isfinite(Value)) return std::string();
  std::string text;
  const char* valueType = nullptr;
  if (Kind == vkDuration) {
    if (IsVersitDuration(Value)) {
      text = FormatDuration(Value);
      valueType = kDurationWord;
    } else {
      text = DateTimeToVersit(Value, vkDateTime, tfUTC);
      valueType = kDateTimeWord;
    }
  } else if (Kind == vkDate || Value < 0) {
    // The all-day convention: a negative value stands for its absolute date.
    if (!FormatVersitDate(std::fabs(Value), false, text)) return std::string();
    if (Kind != vkDate) valueType = kDateWord;
  } else if (TimeFormat == tfTZ && TimeZone) {
    if (!FormatVersitDate(Value + TimeZoneBias(Value, *TimeZone, false), true, text)) return std::string();
  } else if (TimeFormat == tfUTC) {
    const TDateTime utc = Value + TimeZoneBiasDays(Value);
    if (!Format.empty()) {
      TDecodedDateTime check{};
      if (!TryDecodeDateTime(utc, check)) return std::string();
      text = FormatDateTimeAnsi(Format, RoundToSecond(utc));
    } else {
      if (!FormatVersitDate(utc, true, text)) return std::string();
      text += 'Z';
    }
  } else {
    if (!FormatVersitDate(Value, true, text)) return std::string();
  }
  if (!Name.empty() && Parser && !text.empty()) {
    const PVersitItem item = Parser->AddItem(Name, text, veNone);
    if (item && valueType) Parser->AddAttribute(*item, kVersitValueParam, valueType, veNone, false);
    if (pItem) *pItem = item;
  }
  return text;
}

// The prefix is left out as the rest is copied: one copy, no erase.
std::string RemoveMailtoPrefix(const std::string& Value) {
  constexpr size_t prefix = sizeof(kVersitMailtoPrefix) - 1;
  const std::string_view value = Value;
  const size_t from = SameTextAscii(value.substr(0, prefix), kVersitMailtoPrefix) ? prefix : 0;
  std::string out(value.substr(from));
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// ---- structured values ---------------------------------------------------------------

namespace {
// Walks the ";"-separated fields of a structured value, calling
// visit(index, field, last) for each until it returns false; gives the
// number of fields visited. The escaped byte never separates; a backslash
// that ends the value escapes nothing and stays in the last field as it is.
template <typename Visit>
size_t ForEachStructuredField(const std::string& Raw, Visit&& visit) {
  const std::string_view raw = Raw;
  size_t field = 0;
  size_t start = 0;
  for (size_t i = 0;;) {
    while (i < raw.size() && raw[i] != ';' && raw[i] != '\\') ++i;
    if (i < raw.size() && raw[i] == '\\') {
      i = i + 1 < raw.size() ? i + 2 : raw.size();
      continue;
    }
    const bool last = i == raw.size();
    const bool more = visit(field, raw.substr(start, i - start), last);
    ++field;
    if (!more || last) break;
    start = ++i;
  }
  return field;
}
}  // namespace

std::string GetStructuredField(const std::string& Raw, int32_t Index, const TVersitItem& Item, bool* More) {
  if (More) *More = false;
  std::string text;
  ForEachStructuredField(Raw, [&](size_t field, std::string_view value, bool last) {
    if (field != static_cast<size_t>(Index)) return true;
    if (More) *More = !last;
    if (!value.empty()) DecodeFieldInto(text, value, Item);
    return false;
  });
  return text;
}

size_t GetStructuredFields(const std::string& Raw, const TVersitItem& Item, std::string* const* Fields, size_t Count) {
  const size_t fields = ForEachStructuredField(Raw, [&](size_t field, std::string_view value, bool) {
    if (field < Count) {
      std::string& out = *Fields[field];
      if (value.empty()) out.clear();
      else DecodeFieldInto(out, value, Item);
    }
    return true;
  });
  for (size_t k = fields; k < Count; ++k) Fields[k]->clear();
  return fields;
}

void ReadVersitName(const std::string& Raw, const TVersitItem& Item, const TVersitParser& Parser, TvCardName& Name) {
  // A 4.0 name of at most four fields carries the additional name after a
  // comma in the given name.
  std::string* const fields[] = {&Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName,
                                 &Name.SuffixName};
  const size_t count = GetStructuredFields(Raw, Item, fields, std::size(fields));
  if (count <= 4 && VersionAtLeast(Parser.Data.Version, kVersion4, false, false)) {
    const std::string given = std::move(Name.GivenName);
    Name.SuffixName = std::move(Name.PrefixName);
    Name.PrefixName = std::move(Name.AddName);
    Name.GivenName = GetToken(given, 0, ',');
    Name.AddName = GetToken(given, 1, ',');
  }
}

TvCardName VersitToName(const std::string& Raw, const TVersitItem& Item, const TVersitParser& Parser) {
  TvCardName name;
  ReadVersitName(Raw, Item, Parser, name);
  return name;
}

void AppendStructuredVersitText(std::string& Out, std::initializer_list<const std::string*> Parts,
                                TVersitFormat Format) {
  bool first = true;
  for (const std::string* part : Parts) {
    if (!first) Out += ';';
    first = false;
    if (!part->empty()) AppendEscapedVersitText(Out, *part, Format);  // most parts are empty
  }
}

void AppendVersitCategories(std::string& Out, const std::string& Categories, TVersitFormat Format) {
  const size_t at = Out.size();
  ForEachTrimmedItem(Categories, ',', [&](std::string_view c) {
    if (Out.size() != at) Out += ',';
    AppendEscapedVersitText(Out, c, Format);
  });
}

PVersitItem AddStructuredItem(TVersitParser& Parser, const std::string& Name,
                              std::initializer_list<const std::string*> Parts) {
  // Added with a stand-in value, then written in place: no text in between.
  const PVersitItem item = Parser.AddItem(Name, " ", vePlain);
  if (!item) return nullptr;
  std::string& text = item->Value;
  text.clear();
  AppendStructuredVersitText(text, Parts, Parser.Data.Format);
  // Only the 7-bit format has character-set parameters to add.
  if (Parser.Data.Format == vf7bit) {
    std::string plain;
    for (const std::string* part : Parts) plain += *part;
    Parser.CheckFormatAttributes(*item, plain);
  }
  return item;
}

PVersitItem NameToVersit(const TvCardName& Name, TVersitParser& Parser) {
  return AddStructuredItem(Parser, kNameProperty,
                           {&Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName, &Name.SuffixName});
}

PVersitItem CategoriesToVersit(const std::string& Categories, TVersitParser& Parser) {
  if (Categories.empty()) return nullptr;
  // Added with a stand-in value, then written in place.
  const PVersitItem item = Parser.AddItem(kVersitCategoriesName, " ", vePlain);
  std::string& text = item->Value;
  text.clear();
  AppendVersitCategories(text, Categories, Parser.Data.Format);
  // A list of blanks and commas only gives no text and no property.
  if (text.empty()) {
    RemoveLastItem(Parser);
    return nullptr;
  }
  Parser.CheckFormatAttributes(*item, Categories);
  return item;
}

bool AppendVersitDateValue(std::string& Out, TDateTime Value) {
  return Value != 0 && std::isfinite(Value) && FormatVersitDate(std::fabs(Value), false, Out);
}

PVersitItem AddVersitDate(TVersitParser& Parser, const std::string& Name, TDateTime Value) {
  std::string text;  // eight digits: no heap block
  if (Name.empty() || !AppendVersitDateValue(text, Value)) return nullptr;
  return Parser.AddItem(Name, text, veNone);
}

}  // namespace gs
