/*
 * Moves the rows that belong to an event item between the groupware API and the versit calendar
 * model. The Load functions parse result texts into attendees, a recurrence rule, alarms,
 * attributes and zones; the Save functions build encoded parameter strings from the same model and
 * add rows to an item that must already be written, since its id is passed in. Both directions
 * have to agree on the stored forms, such as the four-part attribute data and the two kinds of
 * reminder time. Events replacing an occurrence pass through callbacks as versit text of their
 * own.
 */
#include "groupware/records/GWEventSubRecords.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"
#include "versit/VersitTimeZone.h"

namespace gs {

namespace {

constexpr const char* kEvnFlagsColumn = "EvnFlags";
constexpr const char* kEvnFolderColumn = "EvnFolder";
constexpr double kDayMinutes = 1440.0;

int32_t Field32(const std::string& Row, const char* Column, const THeaderIndexList& Index) {
  return static_cast<int32_t>(ColumnNumber(GetResultField(Row, Column, Index)));
}

// The Julian day of a versit date-time, either form.
int32_t JulianDayOf(TDateTime Value) { return DateToJulianDay(std::trunc(std::fabs(Value))); }

std::string Decimal(int64_t Value) { return std::to_string(Value); }

}  // namespace

// The result has four fields whatever the input, so callers may index 0 to 3 unchecked.
// "P;5;N;a;b" gives "P", "5", "N" and "a;b"; "P;5" gives "P", "5" and two empty fields.
std::vector<std::string> SplitAttributeData(const std::string& Data) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 3) {
    const size_t end = Data.find(';', start);
    if (end == std::string::npos) break;
    fields.push_back(TrimSpaces(Data.substr(start, end - start)));
    start = end + 1;
  }
  // Whatever follows the last separator used goes in whole, so further ";" stay part of the value.
  fields.push_back(TrimSpaces(Data.substr(std::min(start, Data.size()))));
  fields.resize(4);
  return fields;
}

// ---- reading ---------------------------------------------------------------------------

namespace {

// A stored property or parameter name is written as it stands: one that
// holds a line break, ":" or ";" would end the name and write a property,
// parameter or line of its own, so such a row is no attribute.
bool IsStoredPropertyName(const std::string& Name) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
  // negative there and be refused as control characters.
  return !Name.empty() && std::none_of(Name.begin(), Name.end(), [](char c) {
    return static_cast<uint8_t>(c) < 0x20 || c == ':' || c == ';' || c == '=';
  });
}

}  // namespace

void LoadEventAttendees(const std::string& SessionID, const std::string& EventID, TGWAttendees& Attendees) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GroupwareAPI().GetEventContacts(SessionID, EventID), index);
  // Both lists get the row count at once, so that IDs[i] is the row id of Attendees[i]; code that
  // removes or reorders one must do the same to the other.
  Attendees.Attendees.assign(rows.size(), TvAttendee());
  Attendees.IDs.assign(rows.size(), std::string());
  for (size_t i = 0; i < rows.size(); ++i) {
    TvAttendee& attendee = Attendees.Attendees[i];
    Attendees.IDs[i] = GetResultField(rows[i], "CNT_ID", index);
    attendee.Value = LowerCaseAscii(GetResultField(rows[i], "CntEmail", index));
    attendee.Name = GetResultField(rows[i], "CntContactName", index);
    attendee.Role = RoleLetterToText(GetResultField(rows[i], "CntRole", index));
    attendee.Status = StatusFromText(GetResultField(rows[i], "CntStatus", index));
    attendee.RSVP = Field32(rows[i], "CntRSVP", index) == 1;
  }
}

// The rule comes from the text passed in, while its exceptions are fetched here by RcrID. An empty
// RecurrenceRow returns before Obj is touched, so its old rule and exceptions stay. The exceptions
// must come after the rule's object has its UID, time format and zone index, because replacing
// events copy them.
void LoadEventRecurrence(const std::string& SessionID, const std::string& RecurrenceRow, const std::string& RcrID,
                         const std::string& ItemClass, int32_t StartMinutes, TvCalendarObject& Obj,
                         const TExportExceptionEvent& ExportException) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(RecurrenceRow, index);
  if (rows.empty()) return;
  const std::string& row = rows.front();
  TvRecurrence& rule = Obj.Recurrence;
  rule = TvRecurrence();
  // The day is read wide and kept in 32 bits, as the column is.
  const int32_t endDay = static_cast<int32_t>(ColumnNumber(GetResultField(row, "RcrEndDate", index)));
  // The -1 stands in the place of the start minutes, as it does for items without a time of day:
  // the end is a date only.
  rule.Until_ = DBDateToDateTime(endDay, -1);
  rule.Occurences = Field32(row, "RcrCount", index);
  rule.DayRepeat = Field32(row, "RcrDayRepetition", index);
  rule.Day = Field32(row, "RcrDayOfWeekNumber", index);
  rule.WeekRepeat = Field32(row, "RcrWeekRepetition", index);
  rule.Week = Field32(row, "RcrWeekOfMonthNumber", index);
  rule.MonthRepeat = Field32(row, "RcrMonthRepetition", index);
  rule.Month = Field32(row, "RcrMonthOfYearNumber", index);
  rule.YearRepeat = Field32(row, "RcrYearRepetition", index);
  // The type is not read from a column but derived from the repeat counts, and the first match
  // wins. A row with a yearly repeat of 1 and month 5 is yearly; if the month were tested first it
  // would come out as a monthly rule.
  if (rule.WeekRepeat >= 1)
    rule.Type_ = rtWeekly;
  else if (rule.YearRepeat >= 1)
    rule.Type_ = rule.Week == 0 ? rtYearMonthly : rtYearDaily;
  else if (rule.Month > 0 || rule.MonthRepeat > 0)
    rule.Type_ = rule.Day == 0 ? rtMonthPosition : rtMonthDaily;
  else if (rule.DayRepeat > 0)
    rule.Type_ = rtDaily;

  Obj.Exceptions.clear();
  THeaderIndexList expIndex;
  const std::vector<std::string> exceptions =
      ResultRows(GroupwareAPI().GetEventExceptions(SessionID, RcrID), expIndex);
  TvCalendar* calendar = Obj.ParentObject;
  for (const std::string& expRow : exceptions) {
    const int32_t day = Field32(expRow, "ExpDate", expIndex);
    // The row holds a day only; the item's start time is added so that the exception names the
    // exact start of the occurrence it cancels or replaces.
    const TDateTime occurrence = DBDateToDateTime(day, StartMinutes);
    const std::string replacingID = GetResultField(expRow, "ExpEvnID", expIndex);
    std::string text;
    // The text stays empty when the row names no replacing event, when no callback was given, or
    // when the export yields nothing. The occurrence is then listed as a plain exception.
    if (!replacingID.empty() && ExportException) text = ExportException(replacingID, ItemClass);
    if (text.empty()) {
      Obj.Exceptions.push_back(TvException{occurrence});
      continue;
    }
    if (!calendar) continue;
    // A scratch calendar parses the replacement. Its format is set before the text, which is to be
    // read in the same versit format as the main object.
    TvCalendar parsed;
    parsed.Data.Format = Obj.Data.Format;
    parsed.SetVersit(text);
    if (parsed.Objects.empty()) continue;
    std::unique_ptr<TvCalendarObject> moved = std::move(parsed.Objects.front());
    // The first object has been moved out and left a null entry behind; it is removed before the
    // scratch calendar goes.
    parsed.Objects.clear();
    moved->ParentObject = calendar;
    moved->TimeFormat = Obj.TimeFormat;
    // Its zone index meant the zones of the text it came from; the main
    // object's zone is the one it is written in now.
    moved->TimeZoneIndex = Obj.TimeZoneIndex;
    // The shared UID together with the RecurrenceID is what marks the object as a replacement
    // within this series; SaveEventRecurrence picks such objects by the same two values.
    moved->UID = Obj.UID;
    moved->RecurrenceID = occurrence;
    // The calendar's list may reallocate here, but it holds pointers, so Obj itself does not move
    // and the reference stays valid.
    calendar->AddObject(std::move(moved));
  }
}

void LoadEventReminders(const std::string& SessionID, const std::string& EventID, TvCalendarObject& Obj) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GroupwareAPI().GetEventReminders(SessionID, EventID), index);
  Obj.Alarms.assign(rows.size(), TvAlarm());
  for (size_t i = 0; i < rows.size(); ++i) {
    TvAlarm& alarm = Obj.Alarms[i];
    const std::string& row = rows[i];
    // A relative trigger is a negative number of days: 1 day, 12 hours and 30 minutes before give
    // -(1 + 0.5 + 30 / 1440), about -1.52. Dividing by 24.0 and not 24 keeps the fraction of a
    // day.
    alarm.Trigger = -(Field32(row, "RmnDaysBefore", index) + Field32(row, "RmnHoursBefore", index) / 24.0 +
                      Field32(row, "RmnMinutesBefore", index) / kDayMinutes);
    const int64_t at = ColumnNumber(GetResultField(row, "RmnTime", index));
    // A stored point in time wins over the relative columns.
    if (at > 0) alarm.Trigger = UnixToEventTime(at);
    alarm.Title = GetResultField(row, "RmnTitle", index);
    alarm.LastAck = UnixToEventTime(ColumnNumber(GetResultField(row, "RmnLastAck", index)));
    alarm.Action = ReminderLetterToAction(GetResultField(row, "RmnActionType", index));
    alarm.Value = GetResultField(row, "RmnActionValue", index);
  }
}

void LoadItemAttributes(const std::string& SessionID, const std::string& EventID, const std::string& ItemClass,
                        TXVersitParser& Obj, TvCalendar* Calendar, TvNote* Note) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GroupwareAPI().GetItemAttributes(SessionID, EventID), index);
  // These classes are the ones whose stored note text becomes the body; for other classes such a
  // row is ignored.
  const bool noteClass = ItemClass == EventLetter("EVENTCLASSNOTE") ||
                         ItemClass == EventLetter("EVENTCLASSGROUPCHAT") || ItemClass == EventLetter("EVENTCLASSFILE");
  for (const std::string& row : rows) {
    const std::string type = GetResultField(row, "AtrType", index);
    const std::string data = GetResultField(row, "DataValue", index);
    if (type == kAttributeTypeX) {
      const std::string name = GetResultField(row, "AtrParam", index);
      if (IsStoredPropertyName(name)) Obj.X.emplace_back(name, data);
    } else if (type == kAttributeTypeXAttr) {
      const std::vector<std::string> f = SplitAttributeData(data);
      // f[0] is the property and f[2] the attribute's name; both are written out as names, so both
      // are checked. Only the value was encoded when stored, so only the value is decoded.
      if (IsStoredPropertyName(f[0]) && IsStoredPropertyName(f[2])) Obj.AddXAttribute(f[2], URLDecode(f[3]), f[0], f[1]);
    } else if (type == kAttributeTypeNote) {
      if (Note && noteClass) Note->Body = data;
    } else if (type == kAttributeTypeTZ) {
      // Zones belong to a calendar, so a note export passes over them. They are appended in row
      // order, and an object's zone index refers to positions in this list.
      if (!Calendar) continue;
      TvTimeZone zone;
      VersitToTimeZone(data, zone, Calendar->Data.Format);
      Calendar->TimeZones.push_back(zone);
    }
  }
}

// ---- writing ---------------------------------------------------------------------------

void SaveEventAttendees(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TvCalendarObject& Obj) {
  // Rows are replaced as a whole, not compared: the target's old ones go first, then each attendee
  // is added to Result. With an empty EventID the item is new and there is nothing to delete.
  IGroupwareAPI& api = GroupwareAPI();
  if (!EventID.empty()) api.DeleteEventContact(SessionID, EventID, std::string());
  for (const TvAttendee& attendee : Obj.Attendees) {
    std::string params;
    AppendEncodedParam(params, "CntEmail", LowerCaseAscii(attendee.Value));
    AppendEncodedParam(params, "CntContactName", attendee.Name);
    AppendEncodedParam(params, "CntStatus", StatusToText(attendee.Status));
    // LoadEventAttendees takes exactly 1 as a request for an answer.
    AppendEncodedParam(params, "CntRSVP", attendee.RSVP ? "1" : "0");
    AppendEncodedParam(params, "CntRole", RoleTextToLetter(attendee.Role));
    api.AddEventContact(SessionID, Result, params);
  }
}

void SaveEventReminders(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TvCalendarObject& Obj) {
  IGroupwareAPI& api = GroupwareAPI();
  if (!EventID.empty()) api.DeleteEventReminder(SessionID, EventID, std::string());
  for (const TvAlarm& alarm : Obj.Alarms) {
    // One number holds either a duration or a point in time. The kind found here decides which
    // column gets the value; the other is written as 0, which LoadEventReminders relies on to tell
    // them apart.
    const bool relative = IsVersitDuration(alarm.Trigger);
    std::string params;
    AppendEncodedParam(params, "RmnActionType", ReminderActionToLetter(alarm.Action));
    AppendEncodedParam(params, "RmnActionValue", alarm.Value);
    AppendEncodedParam(params, "RmnTitle", alarm.Title);
    // The whole lead time goes into minutes: a trigger of -1.5 days becomes 2160. Rounding is
    // needed because a fraction such as 15 / 1440 is not exact in binary, and cutting it off could
    // lose a minute.
    AppendEncodedParam(params, "RmnMinutesBefore",
                       Decimal(relative ? std::llround(-alarm.Trigger * kDayMinutes) : 0));
    // Written as zero because the minutes already hold the full lead time, and the reader adds up
    // all three columns.
    AppendEncodedParam(params, "RmnDaysBefore", "0");
    AppendEncodedParam(params, "RmnHoursBefore", "0");
    AppendEncodedParam(params, "RmnLastAck", Decimal(EventTimeToUnix(alarm.LastAck)));
    AppendEncodedParam(params, "RmnTime", Decimal(relative ? 0 : EventTimeToUnix(alarm.Trigger)));
    api.AddEventReminder(SessionID, Result, params);
  }
}

void SaveItemAttributes(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                        const TXVersitParser& Obj, const TvCalendar* Calendar) {
  IGroupwareAPI& api = GroupwareAPI();
  if (!EventID.empty()) api.DeleteItemAttribute(SessionID, EventID, std::string(), std::string());
  for (const TVersitAttribute& x : Obj.X) {
    // A row without a name would be refused by LoadItemAttributes anyway.
    if (x.Name.empty()) continue;
    api.AddItemAttribute(SessionID, Result, x.Value,
                         std::string("AtrType=") + kAttributeTypeX + "&AtrParam=" + URLEncode(x.Name));
  }
  // The field order is the one SplitAttributeData takes apart. The value stands last and encoded,
  // so its own characters cannot be confused with the separators.
  for (const TVersitAttribute& a : Obj.X_Attributes)
    api.AddItemAttribute(SessionID, Result, a.PropName + ";" + a.PropMD5 + ";" + a.Name + ";" + URLEncode(a.Value),
                         std::string("AtrType=") + kAttributeTypeXAttr);
  // Zones are stored as attributes of the item, each as versit text in the object's format, so
  // that a later export can rebuild them.
  if (!Calendar) return;
  for (const TvTimeZone& zone : Calendar->TimeZones)
    api.AddItemAttribute(SessionID, Result, TimeZoneToVersit(zone, Obj.Data.Format),
                         std::string("AtrType=") + kAttributeTypeTZ);
}

std::string GetEventFolder(const std::string& SessionID, const std::string& EventID) {
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetEventInfo(SessionID, EventID, kEvnFolderColumn, false), index);
  return rows.empty() ? std::string() : GetResultField(rows.front(), kEvnFolderColumn, index);
}

// The order is fixed: the rule is added first, because its new id is the key for the exception
// rows and for the imported replacements. Plain exceptions follow, then the calendar's replacing
// objects one by one.
void SaveEventRecurrence(const std::string& SessionID, const std::string& EventID, const std::string& Result,
                         TvCalendar& Calendar, TvCalendarObject& Main, const std::string& ExtraParams,
                         bool FolderSession, const TImportExceptionEvent& ImportException) {
  IGroupwareAPI& api = GroupwareAPI();
  const TvRecurrence& rule = Main.Recurrence;
  if (rule.Type_ == rtNone) {
    // Updating an item to one without a rule removes the old rule. An object that itself replaces
    // an occurrence normally has no rule, so its lack of one is no reason to delete anything.
    if (!EventID.empty() && Main.RecurrenceID == 0) api.DeleteEventRecurrence(SessionID, EventID);
    return;
  }
  std::string params;
  if (JulianDayOf(rule.Until_) != 0) AppendEncodedParam(params, "RcrEndDate", Decimal(JulianDayOf(rule.Until_)));
  AppendEncodedParam(params, "RcrDayRepetition", Decimal(rule.DayRepeat));
  AppendEncodedParam(params, "RcrDayOfWeekNumber", Decimal(rule.Day));
  AppendEncodedParam(params, "RcrWeekRepetition", Decimal(rule.WeekRepeat));
  AppendEncodedParam(params, "RcrWeekOfMonthNumber", Decimal(rule.Week));
  AppendEncodedParam(params, "RcrMonthRepetition", Decimal(rule.MonthRepeat));
  AppendEncodedParam(params, "RcrMonthOfYearNumber", Decimal(rule.Month));
  AppendEncodedParam(params, "RcrYearRepetition", Decimal(rule.YearRepeat));
  AppendEncodedParam(params, "RcrCount", Decimal(rule.Occurences));
  const std::string rcrID = api.AddEventRecurrence(SessionID, Result, params);
  // Exception rows without their rule would belong to nothing.
  if (rcrID.empty()) return;
  // These are the occurrences dropped without a replacement, so the row gets a day and no event
  // id. The time of day is cut off: 45000.375 is stored as the Julian day of 45000.
  for (const TvException& exception : Main.Exceptions) {
    std::string exp;
    AppendEncodedParam(exp, "ExpDate", Decimal(JulianDayOf(exception.Date)));
    api.AddEventException(SessionID, rcrID, exp);
  }
  if (Calendar.Objects.size() <= 1 || !ImportException) return;

  // The folder is looked up only for an update outside a folder session; otherwise it stays empty
  // and is left out of the parameters.
  const std::string folder = FolderSession || EventID.empty() ? std::string() : GetEventFolder(SessionID, EventID);
  const std::string flags = URLParamValue(kEvnFlagsColumn, ExtraParams, '&', false, std::string(), true);
  std::string extra;
  if (!folder.empty()) extra += std::string(kEvnFolderColumn) + "=" + URLEncode(folder) + "&";
  if (!flags.empty()) extra += std::string(kEvnFlagsColumn) + "=" + URLEncode(flags) + "&";
  // With rule id R1, folder F1 and flags 2 the result is
  // ";;RCRID=R1;;PARAMS=EvnFolder=F1&EvnFlags=2&". The replacement thus joins the rule and takes
  // over the folder and flags.
  std::string importParams = ";;RCRID=" + rcrID;
  if (!extra.empty()) importParams += ";;PARAMS=" + extra;

  for (size_t i = 1; i < Calendar.Objects.size(); ++i) {
    TvCalendarObject* object = Calendar.Objects[i].get();
    // Other events in the same calendar have a different UID and are passed over, as are objects
    // that replace no occurrence.
    if (object == &Main || object->RecurrenceID == 0 || object->UID != Main.UID) continue;
    // The object is lent to a calendar of its own for its text, with a copy
    // of the zones its index refers to, and taken back.
    std::string text;
    {
      TvCalendar single;
      single.Data.Format = Main.Data.Format;
      single.TimeZones = Calendar.TimeZones;
      single.Objects.push_back(std::move(Calendar.Objects[i]));
      // The raw pointer stays valid while the ownership moves back and forth. The parent is
      // switched to the temporary calendar for the writing and must be set back before that
      // calendar is destroyed at the end of the block.
      object->ParentObject = &single;
      text = single.GetVersit(true);
      object->ParentObject = &Calendar;
      Calendar.Objects[i] = std::move(single.Objects.front());
      single.Objects.clear();
    }
    const std::string newID = ImportException(text, importParams);
    std::string exp;
    // The day is that of the occurrence being replaced, not the replacement's own start, which may
    // lie on another day. If the import returned no id, the row still goes in and
    // LoadEventRecurrence reads it as a plain exception.
    AppendEncodedParam(exp, "ExpDate", Decimal(JulianDayOf(object->RecurrenceID)));
    AppendEncodedParam(exp, "ExpEvnID", newID);
    api.AddEventException(SessionID, rcrID, exp);
  }
}

}  // namespace gs
