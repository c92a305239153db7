#include "versit/EASConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"
#include "mime/MimeUnitText.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserUnit.h"
#include "platform/DateTimeCore.h"
#include "versit/VersitRecurrence.h"

namespace gs {

namespace {

constexpr char kConvertedZoneID[] = "TZID";
constexpr char kEASDateTimeFormat[] = "yyyy-mm-dd\"T\"hh\":\"nn\":\"ss.000\"Z\"";
constexpr char kCategoryElement[] = "Category";
constexpr char kTypeElement[] = "Type";
constexpr char kDataElement[] = "Data";
constexpr char kBodyElement[] = "Body";
constexpr char kCompressedRTFElement[] = "CompressedRTF";
constexpr char kRTFBodyType[] = "3";
constexpr char kHTMLBodyType[] = "2";
constexpr char kPlainBodyType[] = "1";
constexpr char kStructuredBody[] = "AirSyncBase:Body";
constexpr char kNativeBodyType[] = "AirSyncBase:NativeBodyType";
constexpr char kEmptyHTML[] = "<HTML></HTML>";
constexpr char kAttachmentsElement[] = "Attachments";
constexpr char kAttachmentElement[] = "Attachment";
constexpr char kValueElement[] = "Value";
constexpr char kNameElement[] = "Name";
constexpr char kBinaryAttachmentType[] = "1";
constexpr char kURLAttachmentType[] = "0";
constexpr char kXMLNSAttribute[] = "xmlns";
constexpr char kHTMLDefaultCharset[] = "utf-8";
constexpr int32_t kRuleYear = 1970;
// Base64 digits enough for the zone record (4 digits give 3 bytes).
constexpr size_t kRecordDigits = (kTimeZoneInformationSize + 2) / 3 * 4;

std::string NameToText(const std::array<char16_t, 32>& name) {
  std::u16string wide;
  for (char16_t c : name) {
    if (c == 0) break;
    wide.push_back(c);
  }
  return WideToStr(wide, false);
}

// Characters outside the BMP go as surrogate pairs, as NameToText reads
// them; a pair the 32 units would cut is left out whole.
void TextToName(const std::string& text, std::array<char16_t, 32>& name) {
  const std::u16string wide = UTF8ToUTF16(text);
  size_t n = std::min(wide.size(), name.size());
  if (n == name.size() && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  for (size_t i = 0; i < n; ++i) name[i] = wide[i];
}

// Days east of UTC from minutes of bias (UTC = local + bias).
double BiasToOffset(int64_t minutes) { return -static_cast<double>(minutes) / 1440; }
// Minutes of bias from days east, to the nearest minute, halves to even.
// A record's bias and its standard or daylight bias are added when read, so
// a forged record can give more than the field holds: it is cut to the
// field's range.
int32_t OffsetToBias(double days) {
  const double minutes = std::nearbyint(-days * 1440);
  if (!(minutes > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (minutes >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(minutes);
}

// A date plus a time of day; a part that does not encode counts as 0.
TDateTime DateAt(int32_t year, int32_t month, int32_t day, const TZoneSwitchTime& t) {
  TDateTime date = 0, time = 0;
  TryEncodeDate(year, month, day, date);
  TryEncodeTime(t.wHour, t.wMinute, t.wSecond, 0, time);
  return ComposeDateTime(date, time);
}

// The yearly switch as the start of its 1970 occurrence and its rule.
void ReadYearlySwitch(const TZoneSwitchTime& t, TvTimeZoneData& rule) {
  rule.DTStart = DateAt(kRuleYear, t.wMonth, NthWeekdayOfMonth(kRuleYear, t.wMonth, t.wDayOfWeek, t.wDay), t);
  rule.Recurrence.Type_ = rtYearDaily;
  rule.Recurrence.YearRepeat = 1;
  rule.Recurrence.Month = t.wMonth;
  rule.Recurrence.Day = DayNameToMask(std::to_string(t.wDayOfWeek), false);
  rule.Recurrence.Week = t.wDay;
}

TZoneSwitchTime AbsoluteSwitch(TDateTime value, bool noYear) {
  TZoneSwitchTime t;
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(value, d)) return t;
  t.wYear = noYear ? 0 : static_cast<uint16_t>(d.Year);
  t.wMonth = static_cast<uint16_t>(d.Month);
  t.wDay = static_cast<uint16_t>(d.Day);
  t.wHour = static_cast<uint16_t>(d.Hour);
  t.wMinute = static_cast<uint16_t>(d.Minute);
  return t;
}

void SetTimeOfDay(TZoneSwitchTime& t, TDateTime value) {
  TDecodedDateTime d{};
  if (!TryDecodeDateTime(value, d)) return;
  t.wHour = static_cast<uint16_t>(d.Hour);
  t.wMinute = static_cast<uint16_t>(d.Minute);
}

// A switch given as 23:59 means the end of that day.
void ApplyEndOfDay(TZoneSwitchTime& t) {
  if (t.wHour != 23 || t.wMinute != 59) return;
  t.wDayOfWeek = static_cast<uint16_t>((t.wDayOfWeek + 1) % 7);
  t.wHour = t.wMinute = t.wSecond = t.wMilliseconds = 0;
}

TDateTime RoundToSecond(TDateTime value) { return std::round(value * kSecondsPerDay) / kSecondsPerDay; }

// RTF as plain text. Devices send it compressed (LZFu or stored "MELA")
// and Base64-encoded; plain RTF is taken too, and anything else returned as
// it came.
std::string RTFBodyToText(const std::string& text) {
  if (IsRTF(text)) return RTFToText(text);
  const std::string rtf = TTNEFParser::UnpackCompressedRTF(Base64DecodeStr(text));
  if (IsRTF(rtf)) return RTFToText(rtf);
  return text;
}

// The machine's zone as the zone rules give it now. Reading them means
// reading the zone file, which a writer of calendar items would otherwise do
// for every item without a zone: the unit keeps the last reading for a
// minute, for as long as TZ and TZDIR name the same rules.
TvTimeZone ReadLocalTimeZone() {
  TTimeZoneInformation info = LocalTimeZoneInformation();
  ApplyEndOfDay(info.StandardDate);
  ApplyEndOfDay(info.DaylightDate);
  return TZInfoToTimeZone(info);
}

constexpr uint64_t kLocalZoneRefreshMs = 60000;

struct TLocalZoneCache {
  std::mutex Lock;
  std::string Key;
  uint64_t At = 0;
  bool Valid = false;
  TvTimeZone Zone;
};
TLocalZoneCache* gLocalZones = nullptr;

std::string LocalZoneKey() {
  const char* tz = std::getenv("TZ");
  const char* dir = std::getenv("TZDIR");
  return std::string(tz ? "1" : "0") + (tz ? tz : "") + '\0' + (dir ? dir : "");
}

}  // namespace

// ---- time zones -----------------------------------------------------------------------

TvTimeZone TZInfoToTimeZone(const TTimeZoneInformation& Info) {
  TvTimeZone zone;
  zone.TZID = kConvertedZoneID;
  TvTimeZoneData& standard = zone.Standard;
  TvTimeZoneData& daylight = zone.Daylight;
  standard.Active = true;
  standard.TZName = NameToText(Info.StandardName);
  standard.TZOffsetTo = standard.TZOffsetFrom = BiasToOffset(int64_t{Info.Bias} + Info.StandardBias);
  daylight.Active = Info.DaylightDate.wMonth != 0;

  const TZoneSwitchTime& s = Info.StandardDate;
  if (s.wYear != 0) {
    standard.DTStart = DateAt(s.wYear, s.wMonth, s.wDay, s);
  } else if (s.wMonth != 0 && daylight.Active) {
    ReadYearlySwitch(s, standard);
  } else {
    standard.DTStart = DateAt(kRuleYear, 1, daylight.Active ? NthWeekdayOfMonth(kRuleYear, 1, s.wDayOfWeek, s.wDay) : 1, s);
  }

  if (daylight.Active) {
    const TZoneSwitchTime& d = Info.DaylightDate;
    daylight.TZName = NameToText(Info.DaylightName);
    daylight.TZOffsetTo = BiasToOffset(int64_t{Info.Bias} + Info.DaylightBias);
    daylight.TZOffsetFrom = standard.TZOffsetTo;
    standard.TZOffsetFrom = daylight.TZOffsetTo;
    if (d.wYear != 0) daylight.DTStart = DateAt(d.wYear, d.wMonth, d.wDay, d);
    else ReadYearlySwitch(d, daylight);
  }
  return zone;
}

TTimeZoneInformation TimeZoneToTZInfo(const TvTimeZone& Zone, bool NoYear) {
  TTimeZoneInformation info;
  const TvTimeZoneData& standard = Zone.Standard;
  const TvTimeZoneData& daylight = Zone.Daylight;
  TextToName(standard.TZName, info.StandardName);
  info.Bias = OffsetToBias(standard.TZOffsetTo);
  if (standard.Recurrence.Type_ == rtNone) info.StandardDate = AbsoluteSwitch(standard.DTStart, NoYear);
  if (!daylight.Active) return info;

  const TvRecurrence& sr = standard.Recurrence;
  const TvRecurrence& dr = daylight.Recurrence;
  if (sr.Type_ != rtNone) {
    info.StandardDate = TZoneSwitchTime();
    info.StandardDate.wMonth = static_cast<uint16_t>(sr.Month);
    info.StandardDate.wDay = static_cast<uint16_t>(sr.Week);
    info.StandardDate.wDayOfWeek = static_cast<uint16_t>(FirstDayOfMask(sr.Day));
    SetTimeOfDay(info.StandardDate, standard.DTStart);
  }
  TextToName(daylight.TZName, info.DaylightName);
  info.DaylightBias = OffsetToBias(daylight.TZOffsetTo - standard.TZOffsetTo);
  if (dr.Type_ == rtNone) {
    info.DaylightDate = AbsoluteSwitch(daylight.DTStart, NoYear);
  } else {
    TZoneSwitchTime& t = info.DaylightDate;
    // Without its own month the daylight switch lies half a year from the
    // standard one (June gives December, not the month 0 of "no switch").
    t.wMonth = static_cast<uint16_t>(dr.Month != 0 ? dr.Month : (sr.Month + 5) % 12 + 1);
    t.wDay = static_cast<uint16_t>(dr.Week != 0 ? dr.Week : sr.Week);
    t.wDayOfWeek = static_cast<uint16_t>(FirstDayOfMask(dr.Day));
    SetTimeOfDay(t, daylight.DTStart);
  }
  return info;
}

TvTimeZone EASBlobToTimeZone(const std::string& Blob) {
  if (Blob.empty()) return LocalTimeZone();
  // Only the digits that make up the record are decoded.
  std::string digits;
  digits.reserve(kRecordDigits);
  for (size_t i = 0; i < Blob.size() && digits.size() < kRecordDigits; ++i) {
    const char c = Blob[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
      digits.push_back(c);
  }
  return TZInfoToTimeZone(TimeZoneInformationFromBytes(Base64DecodeStr(digits)));
}

std::string TimeZoneToEASBlob(const TvTimeZone& Zone, bool NoYear) {
  return Base64EncodeStr(TimeZoneInformationToBytes(TimeZoneToTZInfo(Zone, NoYear)));
}

TvTimeZone LocalTimeZone() {
  if (!gLocalZones) return ReadLocalTimeZone();
  const std::string key = LocalZoneKey();
  const uint64_t now = MonotonicMilliseconds();
  TLocalZoneCache& cache = *gLocalZones;
  const std::lock_guard<std::mutex> guard(cache.Lock);
  if (!cache.Valid || cache.Key != key || now - cache.At >= kLocalZoneRefreshMs) {
    cache.Zone = ReadLocalTimeZone();
    cache.Key = key;
    cache.At = now;
    cache.Valid = true;
  }
  return cache.Zone;
}

void InitializeEASConversion() { gLocalZones = new TLocalZoneCache; }

void FinalizeEASConversion() {
  delete gLocalZones;
  gLocalZones = nullptr;
}

// ---- dates ----------------------------------------------------------------------------

TDateTime ParseEASDate(const std::string& Text, bool WithTime) {
  if (WithTime) return std::fabs(VersitToDateTime(Text, vkDateTime));
  return VersitToDateTime(Text, vkDate);
}

std::string FormatEASDate(TDateTime Value, bool UTCForm) {
  if (!UTCForm) return DateTimeToVersit(Value, vkDate, tfUTC);
  if (Value == 0) return std::string();
  const TDateTime utc = RoundToSecond(Value + TimeZoneBiasDays(Value));
  TDecodedDateTime check{};
  if (!TryDecodeDateTime(utc, check)) return std::string();
  return FormatDateTimeAnsi(kEASDateTimeFormat, utc);
}

std::string FormatEASDateTime(TDateTime Value, bool EAS, TvTimeFormat TimeFormat, const TvTimeZone* TimeZone,
                              bool Extended, bool ToUTC) {
  if (EAS) {
    Value = std::fabs(Value);
    TimeFormat = tfUTC;
    if (Extended) {
      if (!ToUTC && Value != 0) Value -= TimeZoneBiasDays(Value);
      return FormatEASDate(Value, true);
    }
  }
  return DateTimeToVersit(Value, vkDateTime, TimeFormat, TimeZone);
}

TDateTime ParseEASDateTime(const std::string& Text, bool EAS, TvTimeFormat* TimeFormat, const TvTimeZone* TimeZone,
                           bool Extended, bool ToLocal) {
  TDateTime result = VersitToDateTime(Text, vkDateTime, TimeFormat, TimeZone);
  if (EAS && Extended) {
    result = ParseEASDate(Text, true);
    if (!ToLocal && result != 0) result += TimeZoneBiasDays(result);
  }
  return result;
}

// ---- categories, sensitivity, body ----------------------------------------------------

namespace {

// The category texts of a found list element.
std::string CategoriesOf(const TXMLObject* list, bool EAS) {
  if (!list) return std::string();
  if (!EAS) return list->Value(xetXML);
  std::string out;
  bool first = true;
  for (const TXMLObject* c : list->Children()) {
    if (c->XMLTagView().empty()) continue;
    if (!first) out += ',';
    first = false;
    out += c->Value(xetXML);
  }
  return out;
}

// The body by the texts of the element's children, as TextOf(name) finds
// them (empty when absent).
template <class F>
std::string BodyOf(const F& TextOf, std::string& HTML) {
  const std::string type = TextOf(kTypeElement);
  if (type.empty()) {
    std::string body = TextOf(kBodyElement);
    if (body.empty()) body = RTFBodyToText(TextOf(kCompressedRTFElement));
    return body;
  }
  const std::string data = TextOf(kDataElement);
  if (type == kRTFBodyType) return RTFBodyToText(data);
  if (type == kHTMLBodyType) {
    HTML = data;
    return HTMLToUTF8Text(HTML, kHTMLDefaultCharset);
  }
  return data;
}

}  // namespace

std::string ReadEASCategories(const TXMLObject* Element, const std::string& Name, bool EAS) {
  return CategoriesOf(Element ? Element->Child(Name) : nullptr, EAS);
}

std::string ReadEASCategories(const TEASChildIndex& Children, std::string_view Name, bool EAS) {
  return CategoriesOf(Children.Find(Name), EAS);
}

namespace {

// The writers below fill a tree or write text through the same steps; on a
// tree an element opened stays the parent of what follows until it closes.
class TTreeSink {
 public:
  explicit TTreeSink(TXMLObject& parent) { FOpen[0] = &parent; }
  void Open(std::string_view name) {
    TXMLObject* child = FOpen[FDepth]->AddChild(std::string(name), std::string());
    FOpen[++FDepth] = child;
  }
  void Leaf(std::string_view name, std::string_view value) {
    FOpen[FDepth]->AddChild(std::string(name), std::string(value));
  }
  void Close() { --FDepth; }

 private:
  std::array<TXMLObject*, 4> FOpen{};
  size_t FDepth = 0;
};

template <class Sink>
void PutEASCategories(Sink& out, std::string_view name, const std::string& value, bool eas) {
  if (!eas) {
    out.Leaf(name, value);
    return;
  }
  out.Open(name);
  ForEachTrimmedItem(value, ',', [&](std::string_view part) { out.Leaf(kCategoryElement, part); });
  out.Close();
}

template <class Sink>
void PutEASBody(Sink& out, std::string_view bodyName, const std::string& text, const std::string& html,
                int32_t options) {
  if (!(options & easStructuredBody)) {
    out.Leaf(bodyName, text);
    return;
  }
  out.Open(kStructuredBody);
  const bool asHTML = options & easHTMLBody;
  if (!asHTML && text.empty()) {
    out.Close();
    return;
  }
  if (asHTML) {
    out.Leaf(kTypeElement, kHTMLBodyType);
    out.Leaf(kDataElement, !html.empty() ? html : !text.empty() ? TextToHTML(text) : std::string(kEmptyHTML));
  } else {
    out.Leaf(kTypeElement, kPlainBodyType);
    out.Leaf(kDataElement, text);
  }
  out.Close();
  // The native type follows the body element.
  out.Leaf(kNativeBodyType, kHTMLBodyType);
}

template <class Sink>
void PutEASAttachments(Sink& out, const TvAttachments& attachments) {
  out.Open(kAttachmentsElement);
  for (const TvAttachment& a : attachments) {
    out.Open(kAttachmentElement);
    const bool binary = a.ValueType == vtBinary;
    out.Leaf(kTypeElement, binary ? kBinaryAttachmentType : kURLAttachmentType);
    out.Leaf(kValueElement, binary ? Base64EncodeStr(a.Value) : a.Value);
    out.Leaf(kNameElement, a.Name);
    out.Close();
  }
  out.Close();
}

}  // namespace

void WriteEASCategories(TXMLObject* Parent, const std::string& Name, const std::string& Value, bool EAS) {
  TTreeSink out(*Parent);
  PutEASCategories(out, Name, Value, EAS);
}

void WriteEASCategories(TXMLTextWriter& Out, std::string_view Name, const std::string& Value, bool EAS) {
  PutEASCategories(Out, Name, Value, EAS);
}

TVersitClass SensitivityToClass(int32_t Sensitivity) {
  switch (Sensitivity) {
    case 2: return vcPrivate;
    case 3: return vcConfidential;
    default: return vcPublic;
  }
}

int32_t ClassToSensitivity(TVersitClass Class_) {
  switch (Class_) {
    case vcPrivate: return 2;
    case vcConfidential: return 3;
    default: return 0;
  }
}

std::string ReadEASBody(const TXMLObject* Element, std::string& HTML) {
  HTML.clear();
  if (!Element) return std::string();
  return BodyOf([Element](const char* name) { return XMLChildValue(Element, name, xetXML, std::string(), false); },
                HTML);
}

std::string ReadEASBody(const TEASChildIndex& Children, std::string& HTML) {
  HTML.clear();
  return BodyOf([&Children](const char* name) { return Children.Text(name); }, HTML);
}

void AssignAndMark(std::string& Dest, const std::string& Source, bool& Flag) {
  Dest = Source;
  if (!Source.empty()) Flag = true;
}

TVersitClass ReadEASSensitivity(const std::string& Text, TVersitClass Current) {
  const int32_t incoming = AnsiToInt(Text);
  const int32_t current = ClassToSensitivity(Current);
  return (incoming < 2) != (current < 2) ? SensitivityToClass(incoming) : Current;
}

std::string EASChildNamespace(const TXMLObject& Child) {
  const std::string tag = Child.XMLTagName();
  const size_t colon = tag.find(':');
  if (colon != std::string::npos) return tag.substr(0, colon + 1);
  return Child.Attribute(kXMLNSAttribute);
}

void WriteEASBody(TXMLObject& Item, const std::string& BodyName, const std::string& Text, const std::string& HTML,
                  int32_t Options) {
  TTreeSink out(Item);
  PutEASBody(out, BodyName, Text, HTML, Options);
}

void WriteEASBody(TXMLTextWriter& Out, std::string_view BodyName, const std::string& Text, const std::string& HTML,
                  int32_t Options) {
  PutEASBody(Out, BodyName, Text, HTML, Options);
}

void WriteEASAttachments(TXMLObject& Item, const TvAttachments& Attachments) {
  TTreeSink out(Item);
  PutEASAttachments(out, Attachments);
}

void WriteEASAttachments(TXMLTextWriter& Out, const TvAttachments& Attachments) { PutEASAttachments(Out, Attachments); }

void ReadEASAttachments(const TXMLObject& List, TvAttachments& Attachments, const TVersitLimits& Limits) {
  const size_t max = static_cast<size_t>(std::max(Limits.MaxEntries, 0));
  for (const TXMLObject* a : List.Children()) {
    if (a->XMLTagView() != kAttachmentElement) continue;
    if (Attachments.size() >= max) break;
    TvAttachment& att = Attachments.emplace_back();
    att.Name = XMLChildValue(a, kNameElement, xetXML, std::string(), false);
    att.ValueType = XMLChildValue(a, kTypeElement, xetXML, std::string(), false) == kBinaryAttachmentType ? vtBinary : vtURL;
    const std::string value = XMLChildValue(a, kValueElement, xetXML, std::string(), false);
    // The writer sends a reference as it is and only data in Base64.
    att.Value = att.ValueType == vtBinary ? DecodeBase64Bounded(value, Limits.MaxBinarySize) : value;
  }
}

// ---- reading items ----------------------------------------------------------------------

const TXMLObject* FirstXMLElement(const TXMLObject& Doc) {
  for (const TXMLObject* c : Doc.Children())
    if (!c->XMLTagView().empty() && c->XMLType() == xtNone) return c;
  return nullptr;
}

const TXMLObject* ParseEASItem(const std::string& XML, size_t MaxLength, TXMLObject& Doc) {
  if (XML.size() > MaxLength || !Doc.ParseXML(XML)) return nullptr;
  return FirstXMLElement(Doc);
}

std::string DecodeBase64Bounded(const std::string& Text, size_t MaxBytes) {
  return VersitBase64Size(Text) <= MaxBytes ? Base64DecodeStr(Text) : std::string();
}

namespace {

// The names a child is found under (see TEASChildIndex): its tag, and for a
// prefixed tag the local part (after the first ":", up to a second one,
// trimmed; possibly empty). onName(data, length) for each, none for a node
// without a tag.
template <class F>
void ForEachChildName(const TXMLObject& child, F&& onName) {
  const std::string_view tag = child.XMLTagView();
  if (tag.empty()) return;
  onName(tag.data(), tag.size());
  if (!child.XMLNSTag()) return;
  const size_t first = tag.find(':');
  const size_t second = tag.find(':', first + 1);
  size_t from = first + 1, to = second == std::string_view::npos ? tag.size() : second;
  while (from < to && static_cast<uint8_t>(tag[from]) <= ' ') ++from;
  while (to > from && static_cast<uint8_t>(tag[to - 1]) <= ' ') --to;
  onName(tag.data() + from, to - from);
}

}  // namespace

TEASChildIndex::TEASChildIndex(const TXMLObject& Item) {
  // The names in document order (at most two a child; on the stack for an
  // item of usual size), then placed by group with a counting sort, which
  // keeps the document order inside each group.
  constexpr size_t kOnStack = 128;
  const size_t most = 2 * Item.Children().size();
  TEntry onStack[kOnStack];
  std::vector<TEntry> onHeap(most > kOnStack ? most : 0);
  TEntry* const found = most > kOnStack ? onHeap.data() : onStack;
  size_t count = 0;
  for (const TXMLObject* c : Item.Children())
    ForEachChildName(*c, [&](const char* name, size_t length) {
      found[count++] = TEntry{name, length, c};
      ++FGroupStart[std::min(length, kLongNames) + 1];
    });
  for (size_t g = 1; g < FGroupStart.size(); ++g) FGroupStart[g] += FGroupStart[g - 1];
  std::array<uint32_t, kLongNames + 2> next = FGroupStart;
  TEntry* entries = FRoom.data();
  if (count > FRoom.size()) {
    FMore.resize(count);
    entries = FMore.data();
  }
  for (size_t i = 0; i < count; ++i) entries[next[std::min(found[i].Length, kLongNames)]++] = found[i];
  FEntries = entries;
}

}  // namespace gs
