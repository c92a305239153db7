// Part of unit TNEFParserUnit: meeting requests and tasks to calendar data.
#include "mime/TNEFParserCalendar.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStructure.h"
#include "mime/MimeUnitText.h"
#include "platform/DataFields.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// Turns the meeting and task properties of a TNEF message into a calendar document. The Apply
// methods take one named property at a time and either keep its value in the meeting or write it
// to the calendar object, which is made through the installed factory when first needed. The plain
// setters for priority, sensitivity, keywords and dates drop their value while no object exists,
// so they depend on what came before. Finish must run last: it combines the kept recurrence bytes,
// flags and message class into the rule, its exceptions, the method and the attendees.
TTNEFCalendarFactory gCalendarFactory = nullptr;

// Named properties with the kind of value expected for each. Set and id together form the key, and
// an id newly handled in an Apply method needs a row here for FindTNEFNamedProperty to find it.
constexpr TTNEFNamedProperty kNamedProperties[] = {
    {nsCommon, 0x8501, TTNEFPropKind::Long},
    {nsCommon, 0x8502, TTNEFPropKind::SysTime},
    {nsCommon, 0x8516, TTNEFPropKind::SysTime},
    {nsCommon, 0x8517, TTNEFPropKind::SysTime},
    {nsCommon, 0x8518, TTNEFPropKind::Long},
    {nsCommon, 0x8519, TTNEFPropKind::Binary},
    {nsMeeting, 0x0001, TTNEFPropKind::SysTime},
    {nsMeeting, 0x0002, TTNEFPropKind::Text},
    {nsMeeting, 0x0003, TTNEFPropKind::Binary},
    {nsMeeting, 0x000A, TTNEFPropKind::Boolean},
    {nsMeeting, 0x000E, TTNEFPropKind::Long},
    {nsMeeting, 0x001A, TTNEFPropKind::SysTime},
    {nsMeeting, 0x0023, TTNEFPropKind::Binary},
    {nsMeeting, 0x0024, TTNEFPropKind::Text},
    {nsTask, 0x8116, TTNEFPropKind::Binary},
    {nsAppointment, 0x8201, TTNEFPropKind::Long},
    {nsAppointment, 0x8205, TTNEFPropKind::Long},
    {nsAppointment, 0x8208, TTNEFPropKind::Text},
    {nsAppointment, 0x820D, TTNEFPropKind::SysTime},
    {nsAppointment, 0x820E, TTNEFPropKind::SysTime},
    {nsAppointment, 0x8215, TTNEFPropKind::Boolean},
    {nsAppointment, 0x8216, TTNEFPropKind::Binary},
    {nsAppointment, 0x8217, TTNEFPropKind::Long},
    {nsAppointment, 0x8218, TTNEFPropKind::Long},
    {nsAppointment, 0x8224, TTNEFPropKind::Long},
    {nsAppointment, 0x8257, TTNEFPropKind::Boolean},
    {nsAppointment, 0x825E, TTNEFPropKind::Binary},
    {nsAppointment, 0x825F, TTNEFPropKind::Binary},
    {nsAppointment, 0x8260, TTNEFPropKind::Binary},
};

// iTIP method names: MethodOfClass picks one, and BuildAttendees and Finish compare against the
// same constants.
constexpr const char* kMethodRequest = "REQUEST";
constexpr const char* kMethodCancel = "CANCEL";
constexpr const char* kMethodReply = "REPLY";
constexpr const char* kMethodCounter = "COUNTER";
constexpr const char* kMethodPublish = "PUBLISH";
constexpr const char* kTaskClassPrefix = "IPM.Task";
// iCalendar participant roles, given by BuildAttendees to the recipients in To, Cc and Bcc in that
// order.
constexpr const char* kRoleRequired = "REQ-PARTICIPANT";
constexpr const char* kRoleOptional = "OPT-PARTICIPANT";
constexpr const char* kRoleNone = "NON-PARTICIPANT";
constexpr const char* kSenderItem = "X-MS-OLK-SENDER";
constexpr const char* kSenderHeader = "Sender: ";
constexpr const char* kZoneStandardName = "(STD)";
constexpr const char* kZoneDaylightName = "(DST)";
constexpr const char* kBadObjectIdDate = "Invalid date in global object id";
constexpr const char* kBadRecurrenceTime = "Invalid start recurrence time";

// A reminder delta of this value stands for the default of 15 minutes.
constexpr uint32_t kReminderDefaultMarker = 0x5AE980E1;
// The first two 16-bit words of a recurrence blob must both have this value, or the blob is
// rejected.
constexpr uint16_t kRecurVersion = 0x3004;
// Start, end, original start and flags of an exception record.
constexpr size_t kExceptionRecordFixedSize = 14;
// Day zero of a date-time is 1899-12-30, hence the negative number; the minute counts in
// recurrence blobs start from here.
constexpr TDateTime k1601 = -109205.0;  // 1601-01-01 as a date-time

// Little-endian reads over a byte string; past the end every read gives
// zeros and byte runs are cut to what is there.
class TBlobReader {
public:
  // Keeps a reference to the bytes, so the string must outlive the reader.
  explicit TBlobReader(const std::string& bytes) : FBytes(bytes) {}
  // The position may lie past the end after a long skip; comparing first keeps the unsigned
  // subtraction from wrapping.
  size_t Remaining() const { return FPos < FBytes.size() ? FBytes.size() - FPos : 0; }
  // The position moves on even past the end, so a truncated structure is still walked in step and
  // its missing fields come out as zero.
  uint8_t U8() {
    const uint8_t v = FPos < FBytes.size() ? static_cast<uint8_t>(FBytes[FPos]) : 0;
    ++FPos;
    return v;
  }
  // The low byte is read in a statement of its own because the operands of | have no fixed order
  // of evaluation. The bytes 04 30 give 0x3004.
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Moves by the full count even when the result is cut, so nothing remains to be read after a
  // truncated run.
  std::string Bytes(size_t count) {
    const size_t n = std::min(count, Remaining());
    std::string out = n ? FBytes.substr(FPos, n) : std::string();
    FPos += count;
    return out;
  }
  void Skip(size_t count) { FPos += count; }
  // A count of items of at least itemSize bytes, cut to what can remain.
  uint32_t Count(uint32_t claimed, size_t itemSize) {
    // Bounds both the reserve and the loop of the caller by the real data: with 10 bytes left, a
    // claim of 1000 four-byte items becomes 2.
    return static_cast<uint32_t>(std::min<size_t>(claimed, Remaining() / itemSize));
  }

private:
  const std::string& FBytes;
  size_t FPos = 0;
};

// Sixteen bytes in the order of a Windows SYSTEMTIME, where the day of the week comes before the
// day. One statement for each field fixes the order of the reads.
TSystemTime ReadSystemTime(TBlobReader& r) {
  TSystemTime t;
  t.Year = r.U16();
  t.Month = r.U16();
  t.DayOfWeek = r.U16();
  t.Day = r.U16();
  t.Hour = r.U16();
  t.Minute = r.U16();
  t.Second = r.U16();
  t.Milliseconds = r.U16();
  return t;
}


// Hex of the bytes from "from" up to but not including "to"; empty when the range is empty or runs
// past the end, so a short id does not throw.
std::string HexFrom(const std::string& bytes, size_t from, size_t to) {
  return from < to && to <= bytes.size() ? StrToHex(bytes.substr(from, to - from), true) : std::string();
}

// Also gives the month of that date, or 0 when it cannot be decoded. For example, 44640 minutes
// are 31 days, which is 1601-02-01 and month 2.
TDateTime MonthFirstDate(uint32_t minutes, int32_t& month) {
  TDecodedDateTime d{};
  const TDateTime v = TNEFMinutesToDateTime(minutes);
  month = TryDecodeDateTime(v, d) ? d.Month : 0;
  return v;
}

// The switch instant of a yearly zone rule in a year; False when the rule
// names no buildable date.
bool RuleInstant(const TSystemTime& rule, int year, TDateTime& out) {
  // A weekday above 6 is read as 0, which is Sunday in a SYSTEMTIME.
  const int dayOfWeek = rule.DayOfWeek <= 6 ? rule.DayOfWeek : 0;
  // In a yearly rule Day is not a day of the month but the occurrence of the weekday, 1 to 5, with
  // 5 for the last one.
  const int32_t day = NthWeekdayOfMonth(year, rule.Month, dayOfWeek, rule.Day);
  TDateTime date = 0, time = 0;
  if (day <= 0 || !TryEncodeDate(year, rule.Month, day, date) ||
      !TryEncodeTime(rule.Hour, rule.Minute, rule.Second, 0, time))
    return false;
  // Written only on success; on failure the caller's value stays as it was.
  out = date + time;
  return true;
}

// With no known charset the bytes pass through unchanged.
std::string ToUTF8(const std::string& charset, const std::string& text) {
  return charset.empty() || text.empty() ? text : IconvConvert(charset, "utf-8", text);
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Empty for a missing header or one without items, and then name is left untouched.
std::string FirstEmail(TRecipientHeader* header, std::string* name = nullptr) {
  TRecipientItem* item = header ? header->First(false) : nullptr;
  if (!item) return std::string();
  if (name) *name = item->Name();
  return item->Email();
}

}  // namespace

// Read when a meeting first needs its calendar object; a meeting that already has one keeps it.
void SetTNEFCalendarFactory(TTNEFCalendarFactory factory) { gCalendarFactory = factory; }
TTNEFCalendarFactory GetTNEFCalendarFactory() { return gCalendarFactory; }

// Whole days and the part of a day are added separately. For example, 158695290 minutes are 110205
// days and 90 minutes, which gives 1000.0625.
TDateTime TNEFMinutesToDateTime(uint64_t minutes) {
  const uint64_t days = minutes / 1440, hours = (minutes / 60) % 24, mins = minutes % 60;
  return k1601 + days + (mins * 60000.0 + hours * 3600000.0) / 86400000.0;
}

// An id that does not start with the known class id becomes the UID as a whole, in hex, with no
// date. One that does may also carry the date of a single occurrence, which Finish needs for the
// recurrence id; a year of 0 means there is none.
TTNEFGlobalObjectId ParseGlobalObjectId(const std::string& bytes) {
  TTNEFGlobalObjectId result;
  const std::string classId = HexToStr(kTNEFGlobalObjectClassId, 2);
  if (bytes.compare(0, classId.size(), classId) != 0) {
    result.UID = StrToHex(bytes, true);
    return result;
  }
  TBlobReader r(bytes);
  r.Skip(16);
  const int year = (r.U8() << 8) | r.U8();
  const int month = r.U8();
  // A month above 12 or a day above 31 ends the parse quietly with an empty UID and no date.
  if (month > 12) return result;
  const int day = r.U8();
  if (day > 31) return result;
  // Numbers within those limits that still form no date, such as 30 February, throw, so callers of
  // ApplyBinary must expect an EConvertError.
  if (year > 0 && !TryEncodeDate(year, month, day, result.Date)) throw EConvertError(kBadObjectIdDate);
  if (bytes.size() >= 48 && bytes.compare(40, 8, kTNEFVCalUidMark) == 0)
    result.UID = std::string(kTNEFVCalUidPrefix) + HexFrom(bytes, 20, bytes.size());
  else
    result.UID = bytes.size() > 53 ? HexFrom(bytes, 52, bytes.size() - 1) : std::string();
  return result;
}

// A definition holds a key name and a list of rules. The first rule flagged 0x0002 is returned;
// without one, or with other version bytes, the zone stays Empty and TNEFZoneOffset gives 0 for
// it.
TTNEFTimeZone ParseTimeZoneDefinition(const std::string& bytes) {
  TTNEFTimeZone zone;
  TBlobReader r(bytes);
  if (r.U8() != 2 || r.U8() != 1) return zone;
  r.Skip(4);  // header size, flags
  // The length counts UTF-16 units, not bytes, hence the item size of 2.
  const uint32_t keyLength = r.Count(r.U16(), 2);
  std::u16string key;
  key.reserve(keyLength);
  for (uint32_t i = 0; i < keyLength; ++i) key.push_back(static_cast<char16_t>(r.U16()));
  const uint16_t rules = r.U16();
  // A rule past the end reads as zeros, whose versions stop the loop.
  for (uint32_t i = 0; i < rules; ++i) {
    if (r.U8() != 2 || r.U8() != 1) break;
    r.Skip(2);
    const uint16_t flags = r.U16();
    r.Skip(2 + 14);  // year, reserved
    TTNEFTimeZone rule;
    // The biases are signed: 0xFFFFFFC4 becomes -60, a zone one hour ahead of UTC.
    rule.Bias = static_cast<int32_t>(r.U32());
    rule.StandardBias = static_cast<int32_t>(r.U32());
    rule.DaylightBias = static_cast<int32_t>(r.U32());
    rule.StandardDate = ReadSystemTime(r);
    rule.DaylightDate = ReadSystemTime(r);
    if (flags & 0x0002) {
      rule.Empty = false;
      rule.TZID = WideToStr(key, false);
      rule.StandardName = kZoneStandardName;
      rule.DaylightName = kZoneDaylightName;
      return rule;
    }
  }
  return zone;
}

// Gives the part of a day to add to a UTC time to get the zone's wall time, so the sign of the
// bias is turned. A bias of -60 with a daylight bias of -60 gives 60/1440 in winter and 120/1440
// in summer.
double TNEFZoneOffset(const TTNEFTimeZone& zone, TDateTime value) {
  if (zone.Empty) return 0;
  // In 64 bits: a forged bias pair must not overflow.
  const double standard = -(static_cast<int64_t>(zone.Bias) + zone.StandardBias) / 1440.0;
  const double daylight = -(static_cast<int64_t>(zone.Bias) + zone.DaylightBias) / 1440.0;
  const bool daylightActive = zone.DaylightDate.Month != 0;
  // Only rules that repeat each year are evaluated; a rule tied to one year, or a zone without
  // daylight time, gets the standard offset.
  const bool yearly = zone.StandardDate.Year == 0 && zone.StandardDate.Month != 0 && zone.DaylightDate.Year == 0;
  if (!daylightActive || !yearly) return standard;
  TDecodedDateTime d{};
  // Calendar dates without a time are stored negative, so the sign is dropped before comparing.
  const TDateTime at = std::fabs(value);
  TDateTime s = at, dl = at;
  if (TryDecodeDateTime(at, d) &&
      !(RuleInstant(zone.StandardDate, d.Year, s) && RuleInstant(zone.DaylightDate, d.Year, dl)))
    s = dl = at;
  // Where standard time starts later in the year than daylight time, as in the north, it covers
  // both ends of the year. With the order reversed, as in the south, it is the span between the
  // two instants.
  const bool inStandard = s > dl ? (at < dl || at >= s) : (at >= s && at < dl);
  return inStandard ? standard : daylight;
}

// Reads into a local value and moves it to out at the end, so out is unchanged when the versions
// do not match. A blob cut short after them still succeeds, with zeros for what is missing.
bool DecodeRecurrenceBlob(const std::string& blob, TTNEFRecurrenceBlob& out) {
  TBlobReader r(blob);
  if (r.U16() != kRecurVersion || r.U16() != kRecurVersion) return false;
  TTNEFRecurrenceBlob b;
  r.Skip(2);  // frequency
  b.PatternType = r.U16();
  r.Skip(2);  // calendar type
  b.FirstDateTime = r.U32();
  b.Period = r.U32();
  r.Skip(4);  // sliding flag
  // The pattern type decides how many bytes follow here: none, 4 or 8. A wrong size would shift
  // every later field.
  switch (b.PatternType) {
    case 1:
      b.PatternDayMask = r.U32();
      break;
    case 2:
    case 4:
    case 10:
    case 12:
      b.PatternDayOfMonth = r.U32();
      break;
    case 3:
    case 11:
      b.PatternDayMask = r.U32();
      b.PatternNth = r.U32();
      break;
    default:
      break;
  }
  b.EndType = r.U32();
  b.OccurrenceCount = r.U32();
  r.Skip(4);  // first day of week
  // Both lists have the same layout, a 32-bit count followed by that many minute values.
  for (auto* list : {&b.DeletedInstances, &b.ModifiedInstances}) {
    const uint32_t n = r.Count(r.U32(), 4);
    list->reserve(n);
    for (uint32_t i = 0; i < n; ++i) list->push_back(r.U32());
  }
  b.StartDate = r.U32();
  b.EndDate = r.U32();
  r.Skip(8);  // reader and writer version 2
  // The exception part is optional; a blob that ends here is complete.
  if (r.Remaining() > 0) {
    b.HasExceptionPart = true;
    b.StartTimeOffset = r.U32();
    b.EndTimeOffset = r.U32();
    const uint32_t n = r.Count(r.U16(), kExceptionRecordFixedSize);
    // Records vary in length, so the count cut by the fixed size alone is not enough and the rest
    // is checked again before each one.
    for (uint32_t i = 0; i < n && r.Remaining() >= kExceptionRecordFixedSize; ++i) {
      TTNEFExceptionRecord e;
      e.StartDateTime = r.U32();
      e.EndDateTime = r.U32();
      e.OriginalStartDate = r.U32();
      e.OverrideFlags = r.U16();
      // Two lengths precede the text; the first is skipped and the second is the number of bytes
      // to read.
      auto text = [&r] {
        r.Skip(2);
        return r.Bytes(r.U16());
      };
      // Optional fields follow in the order of their flag bits, each present only when its bit is
      // set. One that is not kept must still be skipped, or the next record would start at the
      // wrong byte.
      if (e.OverrideFlags & 0x0001) e.Subject = text();
      if (e.OverrideFlags & 0x0002) r.Skip(4);
      if (e.OverrideFlags & 0x0004) e.ReminderDelta = r.U32();
      if (e.OverrideFlags & 0x0008) r.Skip(4);
      if (e.OverrideFlags & 0x0010) e.Location = text();
      if (e.OverrideFlags & 0x0020) e.BusyStatus = r.U32();
      if (e.OverrideFlags & 0x0040) r.Skip(4);
      if (e.OverrideFlags & 0x0080) e.SubType = r.U32();
      if (e.OverrideFlags & 0x0100) r.Skip(4);
      b.Exceptions.push_back(std::move(e));
    }
  }
  out = std::move(b);
  return true;
}

// The result points into a static table, so it stays valid and must not be freed; nullptr means
// the property is not one of those handled here.
const TTNEFNamedProperty* FindTNEFNamedProperty(TMapiNamedSet set, uint16_t id) {
  for (const auto& p : kNamedProperties)
    if (p.Id == id && p.Set == set) return &p;
  return nullptr;
}

// ---- TTNEFMeeting -----------------------------------------------------------

TTNEFMeeting::TTNEFMeeting() = default;
TTNEFMeeting::~TTNEFMeeting() = default;

bool TTNEFMeeting::EnsureCalendarObject(bool toDo) {
  if (!FObject) {
    if (!gCalendarFactory) return false;
    FCalendar = gCalendarFactory();
    if (!FCalendar) return false;
    FObject = &FCalendar->Master();
  }
  if (toDo) FObject->SetType(TTNEFCalType::ToDo);
  return true;
}

// The trigger is negative because it counts back from the start: 15 minutes become -15/1440 of a
// day. Tasks are left out; they can still get an alarm at a fixed time from property 0x8502.
void TTNEFMeeting::SetReminderDelta(ITNEFCalendarObject& object, uint32_t minutes) {
  const uint32_t m = minutes == kReminderDefaultMarker ? 15 : minutes;
  if (object.Type() != TTNEFCalType::ToDo) object.SetAlarm(-static_cast<double>(m) / 1440.0);
}

void TTNEFMeeting::ApplyLong(const TTNEFNamedProperty& prop, uint32_t value) {
  const bool appointment = prop.Set == nsAppointment;
  if (prop.Set == nsMeeting && prop.Id == 0x000E) {
    // This value and the state flags are only kept for Finish; they must not make a calendar
    // object by themselves.
    StartRecurrenceTime = value;
  } else if (appointment && prop.Id == 0x8217) {
    StateFlags = value;
  } else if (prop.Set == nsCommon && prop.Id == 0x8518) {
    // The value does not matter; the presence of the property makes the object a task.
    EnsureCalendarObject(true);
  } else if (EnsureCalendarObject(false)) {
    if (prop.Set == nsCommon && prop.Id == 0x8501) {
      SetReminderDelta(*FObject, value);
    } else if (appointment && prop.Id == 0x8201) {
      FObject->SetSequence(static_cast<int32_t>(value));
    } else if (appointment && (prop.Id == 0x8205 || prop.Id == 0x8224)) {
      // A busy status of 0 means free time, so the entry does not block the calendar.
      FObject->SetTransp(value == 0 ? TTNEFCalTransp::Transparent : TTNEFCalTransp::Opaque);
    } else if (appointment && prop.Id == 0x8218) {
      if (value & 0x1)
        MessageClass = (value & 0x4) ? kTNEFMeetingCanceledClass : kTNEFMeetingRequestClass;
      else if (value & 0x2)
        MessageClass = kTNEFMeetingRespTentClass;
      else if (value & 0x4)
        MessageClass = kTNEFMeetingRespNegClass;
    }
  }
}

void TTNEFMeeting::ApplyBoolean(const TTNEFNamedProperty& prop, uint16_t value) {
  if (prop.Set == nsMeeting && prop.Id == 0x000A) {
    IsException = value != 0;
  } else if (prop.Id == 0x8257) {
    IsCounterProposal = value != 0;
  } else if (prop.Id == 0x8215) {
    IsAllDay = value != 0;
    // A false value makes no object and clears no mark here; Finish sets the final state from
    // IsAllDay.
    if (IsAllDay && EnsureCalendarObject(false)) FObject->SetAllDay(true);
  }
}

void TTNEFMeeting::ApplySysTime(const TTNEFNamedProperty& prop, TDateTime value) {
  if (prop.Set == nsMeeting) {
    // These two times are kept because the choice between them for DTSTAMP depends on the method,
    // known only in Finish.
    if (prop.Id == 0x0001) AttendeeCritical = value;
    if (prop.Id == 0x001A) OwnerCritical = value;
    return;
  }
  if (!EnsureCalendarObject(false)) return;
  switch (prop.Id) {
    case 0x820D:
      FObject->SetDate(TTNEFCalDate::DTStart, value);
      break;
    case 0x820E:
      FObject->SetDate(TTNEFCalDate::DTEnd, value);
      break;
    case 0x8502:
      FObject->SetAlarm(value);
      break;
    case 0x8516:
    case 0x8517:
      // Start and due of a task count only once the object is a task, so the property that makes
      // it one has to be applied before these.
      if (FObject->Type() == TTNEFCalType::ToDo)
        FObject->SetDate(prop.Id == 0x8516 ? TTNEFCalDate::DTStart : TTNEFCalDate::Due, value);
      break;
    default:
      break;
  }
}

// The set is not checked, since the text properties in the table have different ids. Of two
// location properties the one applied last wins.
void TTNEFMeeting::ApplyText(const TTNEFNamedProperty& prop, const std::string& value) {
  if (!EnsureCalendarObject(false)) return;
  if (prop.Id == 0x0024) {
    if (StartsWith(value, kTaskClassPrefix)) FObject->SetType(TTNEFCalType::ToDo);
  } else {
    FObject->SetText(TTNEFCalText::Location, value);  // WHERE, LOCATION
  }
}

void TTNEFMeeting::ApplyBinary(const TTNEFNamedProperty& prop, const std::string& bytes) {
  switch (prop.Id) {
    case 0x8216:  // appointment recurrence
      // Kept undecoded until Finish, because building the rule uses the start date, the all-day
      // flag and the charset, which may still change.
      Recur = bytes;
      break;
    case 0x8116:  // task recurrence
      Recur = bytes;
      EnsureCalendarObject(true);
      break;
    case 0x8260:
      RecurrenceTZ = ParseTimeZoneDefinition(bytes);
      break;
    case 0x825E:
    case 0x825F: {
      const TTNEFTimeZone zone = ParseTimeZoneDefinition(bytes);
      if (!EnsureCalendarObject(false)) break;
      FObject->SetTimeZone(zone);
      const TTNEFCalDate field = prop.Id == 0x825E ? TTNEFCalDate::DTStart : TTNEFCalDate::DTEnd;
      // The UTC time becomes the zone's wall time; no time stays no time.
      const TDateTime t = std::fabs(FObject->Date(field));
      // Needs the date property to have been applied already, in UTC. With an offset of 60/1440, a
      // start at 10:00 becomes 11:00.
      if (t != 0) FObject->SetDate(field, t + TNEFZoneOffset(zone, t));
      // The value just written is positive, that is, a date with a time, so the all-day mark has
      // to be set anew.
      FObject->SetAllDay(IsAllDay);
      break;
    }
    case 0x0003:  // meeting global object id
    case 0x8519: {  // task global id
      GlobalObject = ParseGlobalObjectId(bytes);
      // The whole parsed id is kept besides the UID, since Finish takes the occurrence date from
      // it.
      if (EnsureCalendarObject(prop.Id == 0x8519)) FObject->SetText(TTNEFCalText::UID, GlobalObject.UID);
      break;
    }
    case 0x0023: {  // the clean global object id: the UID only
      // GlobalObject is left alone here, so an occurrence date from property 0x0003 is not lost.
      const std::string uid = ParseGlobalObjectId(bytes).UID;
      if (EnsureCalendarObject(false)) FObject->SetText(TTNEFCalText::UID, uid);
      break;
    }
    default:
      break;
  }
}

// The class is stored for any message, but only one with the meeting prefix makes a calendar
// object.
void TTNEFMeeting::SetMessageClass(const std::string& value) {
  MessageClass = value;
  if (StartsWith(value, kTNEFMeetingClassPrefix)) EnsureCalendarObject(false);
}

void TTNEFMeeting::SetPriority(int32_t value) {
  // Ordinary mail has a priority too, so this must not make a calendar object; the same holds for
  // the setters below.
  if (FObject) FObject->SetPriority(value);
}

void TTNEFMeeting::SetSensitivity(uint32_t value) {
  if (!FObject || value > 3) return;
  // 0 is public, 3 confidential, and both 1 and 2 become private; larger values were ignored
  // above.
  FObject->SetClass(value == 0   ? TTNEFCalClass::Public
                    : value == 3 ? TTNEFCalClass::Confidential
                                 : TTNEFCalClass::Private);
}

void TTNEFMeeting::SetKeywords(const std::string& value) {
  if (!FObject) return;
  std::string categories = value;
  // iCalendar separates categories with commas.
  std::replace(categories.begin(), categories.end(), ';', ',');
  FObject->SetText(TTNEFCalText::Categories, categories);
}

void TTNEFMeeting::SetCreated(TDateTime value) {
  if (FObject) FObject->SetDate(TTNEFCalDate::Created, value);
}

void TTNEFMeeting::SetModified(TDateTime value) {
  if (FObject) FObject->SetDate(TTNEFCalDate::Modified, value);
}

// Needs FObject, which Finish has checked. Fills one rule from the blob, adds the deleted dates to
// the master and appends an object for each changed occurrence.
void TTNEFMeeting::ApplyRecurrence(const TTNEFRecurrenceBlob& blob) {
  ITNEFCalendarObject& master = *FObject;
  TTNEFRecurrence rule;
  // Used only by the monthly patterns, whose period counts months: 24 becomes every 2 years, while
  // 3 stays every 3 months.
  const bool yearly = blob.Period % 12 == 0;
  switch (blob.PatternType) {
    case 0:
      rule.Type_ = TTNEFRecurrenceType::Daily;
      // The period of a daily pattern is in minutes, so 2880 means every 2 days.
      rule.DayRepeat = static_cast<int32_t>(blob.Period / 1440);
      break;
    case 1:
      rule.Type_ = TTNEFRecurrenceType::Weekly;
      rule.WeekRepeat = static_cast<int32_t>(blob.Period);
      rule.Day = static_cast<int32_t>(blob.PatternDayMask);
      break;
    case 2:
    case 4:
    case 10:
    case 12:
    case 3:
    case 11: {
      const bool byDay = blob.PatternType != 3 && blob.PatternType != 11;
      if (yearly) {
        rule.Type_ = byDay ? TTNEFRecurrenceType::YearMonthly : TTNEFRecurrenceType::YearDaily;
        rule.YearRepeat = static_cast<int32_t>(blob.Period / 12);
        // Only the month is wanted here; the returned date is ignored.
        MonthFirstDate(blob.FirstDateTime, rule.Month);
      } else {
        rule.Type_ = byDay ? TTNEFRecurrenceType::MonthPosition : TTNEFRecurrenceType::MonthDaily;
        rule.MonthRepeat = static_cast<int32_t>(blob.Period);
      }
      if (byDay) {
        // Day 31 stands for the last day of the month, written -1 so that shorter months are not
        // left out.
        rule.DayRepeat = blob.PatternDayOfMonth == 31 ? -1 : static_cast<int32_t>(blob.PatternDayOfMonth);
      } else {
        rule.Week = static_cast<int32_t>(blob.PatternNth);
        rule.Day = static_cast<int32_t>(blob.PatternDayMask);
      }
      break;
    }
    default:
      break;
  }

  // Deleted instances that were not moved elsewhere are exceptions, at the
  // master's time of day.
  const std::set<uint32_t> modified(blob.ModifiedInstances.begin(), blob.ModifiedInstances.end());
  const TDateTime start = std::fabs(master.Date(TTNEFCalDate::DTStart));
  const TDateTime timeOfDay = start - std::floor(start);
  for (uint32_t d : blob.DeletedInstances) {
    // A changed occurrence is not a cancelled one; it gets its own object from the exception
    // records below.
    if (modified.count(d)) continue;
    // The deleted instance supplies the day and the master the time: for a start at 09:00 the
    // exception is that day plus 0.375.
    const TDateTime date = std::floor(TNEFMinutesToDateTime(d)) + timeOfDay;
    master.AddException(IsAllDay ? -std::fabs(date) : std::fabs(date));
  }

  for (const TTNEFExceptionRecord& e : blob.Exceptions) {
    ITNEFCalendarObject& object = FCalendar->AppendObject();
    object.SetDate(TTNEFCalDate::RecurrenceID, TNEFMinutesToDateTime(e.OriginalStartDate));
    object.InheritFrom(master);
    object.SetDate(TTNEFCalDate::DTStart, TNEFMinutesToDateTime(e.StartDateTime));
    object.SetDate(TTNEFCalDate::DTEnd, TNEFMinutesToDateTime(e.EndDateTime));
    // Has to follow the dates, because it marks the start, end and recurrence id that are already
    // there.
    object.SetAllDay(master.GetAllDay());
    // Text in the blob is in the message's charset, while the calendar fields take UTF-8.
    if (e.OverrideFlags & 0x0001) object.SetText(TTNEFCalText::Summary, ToUTF8(Charset, e.Subject));
    if (e.OverrideFlags & 0x0004) SetReminderDelta(object, e.ReminderDelta);
    if (e.OverrideFlags & 0x0010) object.SetText(TTNEFCalText::Location, ToUTF8(Charset, e.Location));
    if (e.OverrideFlags & 0x0020)
      object.SetTransp(e.BusyStatus == 0 ? TTNEFCalTransp::Transparent : TTNEFCalTransp::Opaque);
    // A subtype can only turn the all-day mark on; 0 leaves what the master gave.
    if ((e.OverrideFlags & 0x0080) && e.SubType != 0) object.SetAllDay(true);
  }

  if (blob.EndType == kTNEFRecurEndByDate) {
    // Summed in 64 bits: a late end date plus the offset must not wrap.
    const uint64_t minutes = static_cast<uint64_t>(blob.EndDate) + blob.StartTimeOffset;
    // The offset is the start time in minutes after midnight: with 540 the limit falls at 09:00 of
    // the end date, so the last occurrence is still included.
    rule.Until_ = TNEFMinutesToDateTime(minutes);
  } else if (blob.EndType == kTNEFRecurEndAfterCount) {
    rule.Occurences = static_cast<int32_t>(blob.OccurrenceCount);
  }
  master.SetRecurrence(rule);
}

// Besides returning the method it sets PartStat and ReplyWanted, which BuildAttendees reads, so it
// has to run before that.
std::string TTNEFMeeting::MethodOfClass() {
  if (!(StateFlags & 0x4)) MessageClass = kTNEFMeetingRequestClass;
  if (MessageClass == kTNEFMeetingRequestClass) {
    PartStat = TTNEFCalStatus::NeedsAction;
    return kMethodRequest;
  }
  if (MessageClass == kTNEFMeetingCanceledClass) {
    ReplyWanted = false;
    return kMethodCancel;
  }
  ReplyWanted = false;
  if (MessageClass == kTNEFMeetingRespNegClass) {
    PartStat = TTNEFCalStatus::Declined;
    return kMethodReply;
  }
  if (MessageClass == kTNEFMeetingRespPosClass) {
    PartStat = TTNEFCalStatus::Accepted;
    return kMethodReply;
  }
  if (MessageClass == kTNEFMeetingRespTentClass) {
    PartStat = TTNEFCalStatus::Tentative;
    // Only a tentative answer can be a counter-proposal; accepted and declined are plain replies.
    return IsCounterProposal ? kMethodCounter : kMethodReply;
  }
  PartStat = TTNEFCalStatus::None;
  return kMethodPublish;
}

// People come from the headers of the enclosing mail; without one nothing is added. In a reply the
// first To recipient is the organizer and the sender the only attendee, with his answer. Otherwise
// the sender is the organizer and also a required attendee.
void TTNEFMeeting::BuildAttendees(TMailStructure* outer, const std::string& method) {
  if (!outer) return;
  ITNEFCalendarObject& object = *FObject;
  TRecipientHeader* from = outer->From(false);
  // A missing header or one of another type gives nullptr, and then no sender item is added.
  auto* sender = dynamic_cast<TRecipientHeader*>(outer->GetHeaderFirstValue(kSenderHeader));
  std::string name;
  const std::string email = FirstEmail(from, &name);

  if (method == kMethodReply || method == kMethodCounter) {
    if (TRecipientItem* to = outer->To_(false) ? outer->To_(false)->First(false) : nullptr)
      object.SetText(TTNEFCalText::Organizer, to->Value(true));
    if (!email.empty()) object.AddAttendee({email, name, PartStat, std::string(), false});
  } else if (!email.empty()) {
    object.SetText(TTNEFCalText::Organizer, from->First(false)->Value(true));
    TTNEFAttendee self{email, name, TTNEFCalStatus::None, kRoleRequired, false};
    TRecipientHeader* cc = outer->Cc(false);
    if (method == kMethodCancel) {
      self.Status = TTNEFCalStatus::Accepted;
      if (cc)
        for (const auto& item : cc->List)
          if (item->Email() == email) self.Status = TTNEFCalStatus::Tentative;
    }
    object.AddAttendee(self);
    // The header a recipient stands in decides the role. An address equal to the sender's is
    // skipped in the loop, because the sender was added just before.
    const std::pair<TRecipientHeader*, const char*> lists[] = {
        {outer->To_(false), kRoleRequired}, {cc, kRoleOptional}, {outer->Bcc(false), kRoleNone}};
    for (const auto& [header, role] : lists) {
      if (!header) continue;
      for (const auto& item : header->List)
        if (item->Email() != email) object.AddAttendee({item->Email(), item->Name(), PartStat, role, ReplyWanted});
    }
  }
  if (sender) object.AddItem(kSenderItem, FirstEmail(sender));
}

// Returns the iTIP method, or an empty string when no property made a calendar object, so the
// message is no meeting or task. The order matters: the recurrence comes first, then the method,
// then the attendees that depend on it.
std::string TTNEFMeeting::Finish(TMailStructure& tnefMessage, TMailStructure* outer, const std::string& bodyText,
                                 const std::string& bodyContentType) {
  if (!FObject) return std::string();
  ITNEFCalendarObject& object = *FObject;
  TTNEFRecurrenceBlob blob;
  if (!Recur.empty()) {
    // A blob that cannot be decoded is passed over and the entry stays a single one.
    if (DecodeRecurrenceBlob(Recur, blob)) ApplyRecurrence(blob);
  } else if (IsException) {
    TDateTime time = 0;
    // The time is packed as hour, minute and second with 6 bits each for the last two: 38784 is 9
    // * 4096 + 30 * 64, which is 09:30:00. Values that form no time throw.
    if (!TryEncodeTime(static_cast<int>(StartRecurrenceTime >> 12), static_cast<int>((StartRecurrenceTime >> 6) & 63),
                       static_cast<int>(StartRecurrenceTime & 63), 0, time))
      throw EConvertError(kBadRecurrenceTime);
    object.SetDate(TTNEFCalDate::RecurrenceID, GlobalObject.Date + time);
  }
  const std::string method = MethodOfClass();
  FCalendar->SetMethod(method);
  if (bodyContentType == "text/html") {
    // An HTML body is stored twice, as it is and as plain text for readers that show only the
    // description.
    object.SetText(TTNEFCalText::AltDesc, bodyText);
    object.SetText(TTNEFCalText::Description, HTMLToUTF8Text(bodyText, std::string()));
  } else {
    object.SetText(TTNEFCalText::Description, bodyText);
  }
  object.SetText(TTNEFCalText::Summary, tnefMessage.Subject(true)->Formatted());
  BuildAttendees(outer, method);
  // Tasks are always dates without time. This runs after every date is set and overrides the marks
  // made earlier on this object.
  object.SetAllDay(IsAllDay || object.Type() == TTNEFCalType::ToDo);
  // A reply or counter-proposal is stamped with the attendee's time, every other method with the
  // organizer's.
  object.SetDate(TTNEFCalDate::DTStamp,
                 method == kMethodReply || method == kMethodCounter ? AttendeeCritical : OwnerCritical);
  return method;
}

}  // namespace gs
