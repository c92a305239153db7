/*
 * Converts single event-table values to the versit model's enums, texts and date-times, and back
 * again. The letters are not constants: every mapping asks CalendarDefinition for the key's
 * current text, so reading and writing follow the same configuration. Input that matches nothing
 * does not fail; it gives a fallback or leaves the target as it was. Dates are stored as a Julian
 * day plus minutes after midnight, and negative minutes mark a date without a time, which the
 * model carries as a negative date-time.
 */
#include "groupware/records/GWEventValues.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"

namespace gs {

namespace {

// Status keys in the order they are compared (an earlier key wins when two
// are configured to the same text); none is vsNone.
struct TStatusKey {
  const char* Key;
  TVersitStatus Status;
};
// One table serves both directions, so a new row is enough for StatusFromText and StatusToText to
// agree.
constexpr TStatusKey kStatusKeys[] = {
    {"EVENTSTATUSTENTATIVE", vsTENTATIVE},   {"EVENTSTATUSCONFIRMED", vsCONFIRMED},
    {"EVENTSTATUSCANCELLED", vsCANCELLED},   {"EVENTSTATUSNEEDSACTION", vsNEEDSACTION},
    {"EVENTSTATUSCOMPLETED", vsCOMPLETED},   {"EVENTSTATUSINPROCESS", vsINPROCESS},
    {"EVENTSTATUSDRAFT", vsDRAFT},           {"EVENTSTATUSFINAL", vsFINAL},
    {"EVENTSTATUSCCEPTED", vsACCEPTED},      {"EVENTSTATUSDECLINED", vsDECLINED},
    {"EVENTSTATUSDELEGATED", vsDELEGATED},
};

constexpr const char* kRoleChair = "CHAIR";
constexpr const char* kRoleOptional = "OPT-PARTICIPANT";
constexpr const char* kRoleNonParticipant = "NON-PARTICIPANT";
constexpr const char* kRoleRequired = "REQ-PARTICIPANT";

// Kept as a double so that dividing whole minutes gives a fraction of a day: 720 / 1440.0 is 0.5,
// where integer division would give 0.
constexpr double kMinutesADay = 1440.0;

}  // namespace

std::string EventLetter(const char* Key) { return CalendarDefinition(Key); }

void SetObjectTypeFromClass(TvCalendarObject& Obj, const std::string& ClassLetter) {
  if (ClassLetter == EventLetter("EVENTCLASSEVENT"))
    Obj.Type_ = vctEvent;
  else if (ClassLetter == EventLetter("EVENTCLASSTASK"))
    Obj.Type_ = vctToDo;
  else if (ClassLetter == EventLetter("EVENTCLASSJOURNAL"))
    Obj.Type_ = vctJournal;
}

std::string ClassFromObjectType(TVersitCalendarType Type) {
  switch (Type) {
    case vctEvent: return EventLetter("EVENTCLASSEVENT");
    case vctToDo: return EventLetter("EVENTCLASSTASK");
    case vctJournal: return EventLetter("EVENTCLASSJOURNAL");
    default: return std::string();
  }
}

TVersitClass ShareTypeToClass(const std::string& ShareType) {
  if (ShareType == EventLetter("EVENTPUBLIC")) return vcPublic;
  if (ShareType == EventLetter("EVENTPRIVATE")) return vcPrivate;
  if (ShareType == EventLetter("EVENTCONFIDENTIAL")) return vcConfidential;
  // An unknown or empty share type reads as public here. ExportEvent therefore decides access on
  // the raw letter, not on this result.
  return vcPublic;
}

std::string ClassToShareType(TVersitClass Class) {
  switch (Class) {
    case vcPrivate: return EventLetter("EVENTPRIVATE");
    case vcConfidential: return EventLetter("EVENTCONFIDENTIAL");
    default: return EventLetter("EVENTPUBLIC");
  }
}

TVersitStatus StatusFromText(const std::string& Letter) {
  for (const TStatusKey& key : kStatusKeys)
    if (Letter == EventLetter(key.Key)) return key.Status;
  return vsNone;
}

std::string StatusToText(TVersitStatus Status) {
  for (const TStatusKey& key : kStatusKeys)
    if (key.Status == Status) return EventLetter(key.Key);
  // vsNone has no row in the table, so it ends here, as does any other status without a row.
  return EventLetter("EVENTSTATUSNONE");
}

TvTimeFormat TimeFormatFromText(const std::string& Letter) {
  if (Letter == EventLetter("EVENTTIMEFORMATFLOATING")) return tfFloating;
  if (Letter == EventLetter("EVENTTIMEFORMATTZ")) return tfTZ;
  // tfUTC is stored under the EVENTTIMEFORMATLOCAL key, which is not tested above. That letter
  // reaches this fallback and so still reads back as tfUTC.
  return tfUTC;
}

std::string TimeFormatToText(TvTimeFormat Format) {
  switch (Format) {
    case tfFloating: return EventLetter("EVENTTIMEFORMATFLOATING");
    case tfTZ: return EventLetter("EVENTTIMEFORMATTZ");
    default: return EventLetter("EVENTTIMEFORMATLOCAL");
  }
}

std::string RoleLetterToText(const std::string& Letter) {
  if (Letter == EventLetter("ROLEORGANIZER")) return kRoleChair;
  if (Letter == EventLetter("ROLEOPTIONAL")) return kRoleOptional;
  if (Letter == EventLetter("ROLERRESOURCE")) return kRoleNonParticipant;
  return kRoleRequired;
}

std::string RoleTextToLetter(const std::string& Role) {
  // The role texts are compared exactly, case included; a text in another case becomes the
  // required role.
  if (Role == kRoleChair) return EventLetter("ROLEORGANIZER");
  if (Role == kRoleOptional) return EventLetter("ROLEOPTIONAL");
  if (Role == kRoleNonParticipant) return EventLetter("ROLERRESOURCE");
  return EventLetter("ROLEREQUIRED");
}

TAlarmAction ReminderLetterToAction(const std::string& Letter) {
  if (Letter == EventLetter("REMINDEREMAIL")) return aaEmail;
  if (Letter == EventLetter("REMINDERAUDIO")) return aaAudio;
  return aaDisplay;
}

std::string ReminderActionToLetter(TAlarmAction Action) {
  if (Action == aaEmail) return EventLetter("REMINDEREMAIL");
  if (Action == aaAudio) return EventLetter("REMINDERAUDIO");
  return EventLetter("REMINDERPOPUP");
}

TDateTime DBDateToDateTime(int32_t Date, int32_t Minutes) {
  // Day 0 means no date, so the minutes are not even looked at; otherwise an unset column would
  // turn into a real day.
  if (Date == 0) return 0;
  const TDateTime day = JulianDayToDate(Date);
  if (Minutes < 0) return -day;
  return day + Minutes / kMinutesADay;
}

void DateTimeToDBDate(TDateTime Value, int32_t& Date, int32_t& Minutes) {
  if (Value < 0) {
    Minutes = -1;
    Date = DateToJulianDay(std::trunc(-Value));
    return;
  }
  Date = DateToJulianDay(std::trunc(Value));
  // A hair under the minute counts as that minute: fractions of a day are
  // not exact in binary.
  const double fraction = Value - std::trunc(Value);
  // Rounds to the nearest second before cutting to minutes. A time stored as 37799.9999 seconds
  // becomes 37800 and gives minute 630 (10:30); plain truncation would give 629.
  const int64_t seconds = static_cast<int64_t>(std::floor(fraction * 86400.0 + 0.5));
  Minutes = static_cast<int32_t>(seconds / 60);
  // The last half second of a day rounds up to 86400 seconds, minute 1440. Date is already fixed
  // to the earlier day, so the time is held at 23:59.
  if (Minutes >= 1440) Minutes = 1439;
}

TDateTime UnixToEventTime(int64_t Value) {
  // Values outside 32 bits give 0 rather than wrapping in the cast below, where 4294967297 would
  // become 1.
  if (Value <= 0 || Value > std::numeric_limits<uint32_t>::max()) return 0;
  return UnixTimeToDateTime(static_cast<uint32_t>(Value));
}

int64_t EventTimeToUnix(TDateTime Value) { return Value == 0 ? 0 : DateTimeToUnixTimeDef(Value); }

int64_t ColumnNumber(const std::string& Text) {
  if (Text.empty()) return 0;
  char* end = nullptr;
  const long long value = std::strtoll(Text.c_str(), &end, 10);
  // The number must reach the end of the text: "12x" gives 0, not 12. Leading blanks are accepted,
  // and a number too large for long long is held at its limit by strtoll.
  return end && *end == '\0' ? static_cast<int64_t>(value) : 0;
}

}  // namespace gs
