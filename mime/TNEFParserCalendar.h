// Part of unit TNEFParserUnit: meeting requests, replies, cancellations and
// tasks. The decoder hands the calendar-related MAPI properties here while
// it reads; at the end the collected state becomes an iCalendar document
// (through the builder of TNEFCalendarModel.h) with its iTIP method.
//
// The binary values (global object ids, recurrence blobs, time-zone
// definitions) are decoded from byte strings: a read past the end of a blob
// gives zeros, and every count in a blob is cut to what the remaining bytes
// can hold, so a forged count costs no more than the blob's own size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mime/TNEFCalendarModel.h"
#include "platform/VclBase.h"

namespace gs {

class TMailStructure;

inline constexpr const char* kTNEFMeetingRequestClass = "IPM.Schedule.Meeting.Request";
inline constexpr const char* kTNEFMeetingCanceledClass = "IPM.Schedule.Meeting.Canceled";
inline constexpr const char* kTNEFMeetingRespNegClass = "IPM.Schedule.Meeting.Resp.Neg";
inline constexpr const char* kTNEFMeetingRespPosClass = "IPM.Schedule.Meeting.Resp.Pos";
inline constexpr const char* kTNEFMeetingRespTentClass = "IPM.Schedule.Meeting.Resp.Tent";
inline constexpr const char* kTNEFCalendarMimeType = "text/calendar";
inline constexpr const char* kTNEFMethodParameter = "method";
// The named-property sets that carry calendar properties.
enum TMapiNamedSet : uint8_t { nsNone, nsCommon, nsMeeting, nsTask, nsAppointment };

// Message classes starting with this make the calendar object.
inline constexpr const char* kTNEFMeetingClassPrefix = "IPM.Schedule.Meeting";

// Global object id: class id bytes, and the text form of a UID carried as text.
inline constexpr const char* kTNEFGlobalObjectClassId = "040000008200E00074C5B7101A82E008";
inline constexpr const char* kTNEFVCalUidMark = "vCal-Uid";
inline constexpr const char* kTNEFVCalUidPrefix = "040000008200E00074C5B7101A82E00800000000";

struct TTNEFGlobalObjectId {
  TDateTime Date = 0;  // 0 when the id carries none
  std::string UID;
};

// The id's date and UID. An id with an impossible date (month or day 0, a
// day past the month's end) raises EConvertError, which ends the decode.
TTNEFGlobalObjectId ParseGlobalObjectId(const std::string& bytes);

// The rule in effect of a time-zone definition, named by the definition's
// key; Empty when the versions are wrong or no rule is marked in effect.
TTNEFTimeZone ParseTimeZoneDefinition(const std::string& bytes);

// The zone's UTC offset in days (east positive) at a wall-clock time:
// standard unless both switch rules are yearly ones and the time falls in
// daylight saving time of its year.
double TNEFZoneOffset(const TTNEFTimeZone& zone, TDateTime value);

// Minutes since 1601-01-01 00:00 as a date-time.
TDateTime TNEFMinutesToDateTime(uint64_t minutes);

// One changed instance of a recurring appointment.
struct TTNEFExceptionRecord {
  uint32_t StartDateTime = 0, EndDateTime = 0, OriginalStartDate = 0;
  uint16_t OverrideFlags = 0;
  std::string Subject;  // raw bytes, in the TNEF code page
  uint32_t ReminderDelta = 0;
  std::string Location;
  uint32_t BusyStatus = 0;
  uint32_t SubType = 0;
};

// The fields of a recurrence blob that the calendar uses; all date-times
// are minute counts.
struct TTNEFRecurrenceBlob {
  uint16_t PatternType = 0;
  uint32_t FirstDateTime = 0;
  uint32_t Period = 0;
  uint32_t PatternDayMask = 0;     // weekly and n-th weekday patterns
  uint32_t PatternDayOfMonth = 0;  // by day of month
  uint32_t PatternNth = 0;         // n-th weekday (5 = last)
  uint32_t EndType = 0;
  uint32_t OccurrenceCount = 0;
  std::vector<uint32_t> DeletedInstances;
  std::vector<uint32_t> ModifiedInstances;
  uint32_t StartDate = 0;
  uint32_t EndDate = 0;
  bool HasExceptionPart = false;  // bytes followed the second versions
  uint32_t StartTimeOffset = 0, EndTimeOffset = 0;
  std::vector<TTNEFExceptionRecord> Exceptions;
};

inline constexpr uint32_t kTNEFRecurEndByDate = 0x2021;
inline constexpr uint32_t kTNEFRecurEndAfterCount = 0x2022;

// False (out untouched) unless both versions are 0x3004.
bool DecodeRecurrenceBlob(const std::string& blob, TTNEFRecurrenceBlob& out);

// The kinds of value the calendar handlers take; the decoder reads the
// value with the matching typed reader (and its type check) first.
enum class TTNEFPropKind : uint8_t { Long, Boolean, SysTime, Text, Binary };

// A named property that the meeting handlers act on.
struct TTNEFNamedProperty {
  TMapiNamedSet Set;
  uint16_t Id;
  TTNEFPropKind Kind;
};

// The handled property of that set and id; nullptr for any other.
const TTNEFNamedProperty* FindTNEFNamedProperty(TMapiNamedSet set, uint16_t id);

// The meeting state of one decode and the calendar it builds.
class TTNEFMeeting {
public:
  TTNEFMeeting();
  ~TTNEFMeeting();
  TTNEFMeeting(const TTNEFMeeting&) = delete;
  TTNEFMeeting& operator=(const TTNEFMeeting&) = delete;

  // Named properties found by FindTNEFNamedProperty.
  void ApplyLong(const TTNEFNamedProperty& prop, uint32_t value);
  void ApplyBoolean(const TTNEFNamedProperty& prop, uint16_t value);
  void ApplySysTime(const TTNEFNamedProperty& prop, TDateTime value);
  void ApplyText(const TTNEFNamedProperty& prop, const std::string& value);
  void ApplyBinary(const TTNEFNamedProperty& prop, const std::string& bytes);

  // Plain message properties that touch the calendar object (when there is
  // one; only the message class makes it).
  void SetMessageClass(const std::string& value);
  void SetPriority(int32_t value);
  void SetSensitivity(uint32_t value);
  void SetKeywords(const std::string& value);
  void SetCreated(TDateTime value);
  void SetModified(TDateTime value);
  void SetReplyWanted(bool value) { ReplyWanted = value; }

  // Makes the calendar and its object when missing (False when no calendar
  // implementation is installed); ToDo makes the object a task.
  bool EnsureCalendarObject(bool toDo);
  bool HasCalendarObject() const { return FObject != nullptr; }
  ITNEFCalendar* Calendar() const { return FCalendar.get(); }

  // Completes the calendar: recurrence, method, body, summary, attendees,
  // stamps. tnefMessage is the TNEF message part (Subject), outer the
  // message whose From/To/Cc carry the people (may be null). Returns the
  // method.
  std::string Finish(TMailStructure& tnefMessage, TMailStructure* outer, const std::string& bodyText,
                     const std::string& bodyContentType);

  // The iTIP method of the message class (after the state-flag rule).
  std::string MethodOfClass();

  std::string MessageClass;
  std::string Charset;  // of the TNEF code page; empty when unknown
  TTNEFCalStatus PartStat = TTNEFCalStatus::None;
  bool ReplyWanted = true;  // as a decode starts
  bool IsCounterProposal = false;
  bool IsException = false;
  bool IsAllDay = false;
  uint32_t StartRecurrenceTime = 0;
  TDateTime AttendeeCritical = 0;
  TDateTime OwnerCritical = 0;
  TTNEFTimeZone RecurrenceTZ;
  TTNEFGlobalObjectId GlobalObject;
  std::string Recur;
  uint32_t StateFlags = 0;

private:
  void ApplyRecurrence(const TTNEFRecurrenceBlob& blob);
  void BuildAttendees(TMailStructure* outer, const std::string& method);
  void SetReminderDelta(ITNEFCalendarObject& object, uint32_t minutes);

  std::unique_ptr<ITNEFCalendar> FCalendar;
  ITNEFCalendarObject* FObject = nullptr;
};

}  // namespace gs
