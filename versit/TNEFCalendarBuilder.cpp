/*
 * Builds a calendar in the server's own model on behalf of the TNEF decoder, which sees only
 * abstract interfaces. TBuiltCalendar owns the model and hands out one thin TBuiltObject per
 * calendar object; every setter writes straight through to the model, and GetVersit then gives the
 * text. The decoder gets its calendars from a process-wide factory, which has to be installed
 * before it is used.
 */
#include "versit/TNEFCalendarBuilder.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "Components/Lib/StringUnitCore.h"
#include "platform/ZoneInformation.h"
#include "versit/EASConversion.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

namespace {

// The decoder's enumerations keep the model's ordinals, so they convert one
// to one; these hold the two lists together.
static_assert(static_cast<int>(TTNEFCalStatus::Delegated) == vsDELEGATED);
static_assert(static_cast<int>(TTNEFCalClass::Confidential) == vcConfidential);
static_assert(static_cast<int>(TTNEFCalTransp::Transparent) == vtTRANSPARENT);
static_assert(static_cast<int>(TTNEFCalType::ToDo) == vctToDo);
static_assert(static_cast<int>(TTNEFRecurrenceType::YearDaily) == rtYearDaily);

// The array starts zeroed, so a name shorter than 32 UTF-16 units ends in zeros; anything beyond
// 32 units is cut off.
std::array<char16_t, 32> ZoneName(const std::string& utf8) {
  std::array<char16_t, 32> name{};
  const std::u16string wide = UTF8ToUTF16(utf8);
  for (size_t i = 0; i < wide.size() && i < name.size(); ++i) name[i] = wide[i];
  return name;
}

// Filled by position, so the order must follow the fields of TZoneSwitchTime: DayOfWeek comes
// before Day.
TZoneSwitchTime SwitchTime(const TSystemTime& t) {
  return {t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds};
}

// An adapter that holds only a reference to its model object and no state of its own. The calendar
// owns that object and must outlive the adapter.
class TBuiltObject final : public ITNEFCalendarObject {
public:
  explicit TBuiltObject(TvCalendarObject& object) : FObject(object) {}

  // Whatever isn't a to-do is reported as an event, including model types that the decoder has no
  // use for.
  TTNEFCalType Type() const override {
    return FObject.Type_ == vctToDo ? TTNEFCalType::ToDo : TTNEFCalType::Event;
  }
  void SetType(TTNEFCalType value) override { FObject.Type_ = static_cast<TVersitCalendarType>(value); }
  std::string Text(TTNEFCalText field) const override { return TextField(field); }
  void SetText(TTNEFCalText field, const std::string& value) override { TextField(field) = value; }
  TDateTime Date(TTNEFCalDate field) const override { return DateField(field); }
  void SetDate(TTNEFCalDate field, TDateTime value) override { DateField(field) = value; }
  void SetSequence(int32_t value) override { FObject.Sequence = value; }
  void SetPriority(int32_t value) override { FObject.Priority = value; }
  void SetClass(TTNEFCalClass value) override { FObject.Class_ = static_cast<TVersitClass>(value); }
  void SetTransp(TTNEFCalTransp value) override { FObject.Transp = static_cast<TVersitTransp>(value); }
  // Overwrites the whole rule field by field; only the type needs a cast, which relies on the
  // matching ordinals asserted above.
  void SetRecurrence(const TTNEFRecurrence& value) override {
    TvRecurrence& r = FObject.Recurrence;
    r.Type_ = static_cast<TRecurrenceType>(value.Type_);
    r.DayRepeat = value.DayRepeat;
    r.Day = value.Day;
    r.WeekRepeat = value.WeekRepeat;
    r.Week = value.Week;
    r.MonthRepeat = value.MonthRepeat;
    r.Month = value.Month;
    r.YearRepeat = value.YearRepeat;
    r.Until_ = value.Until_;
    r.Occurences = value.Occurences;
  }
  void AddException(TDateTime date) override { FObject.Exceptions.push_back({date}); }
  void AddAttendee(const TTNEFAttendee& attendee) override {
    FObject.Attendees.push_back(
        {attendee.Value, attendee.Name, static_cast<TVersitStatus>(attendee.Status), attendee.Role, attendee.RSVP});
  }
  // Keeps exactly one alarm: the first call creates it, a later one overwrites its action and
  // trigger.
  void SetAlarm(TDateTime trigger) override {
    FObject.Alarms.resize(1);
    FObject.Alarms[0].Action = aaNone;
    FObject.Alarms[0].Trigger = trigger;
  }
  bool GetAllDay() const override { return FObject.GetAllDay(); }
  void SetAllDay(bool value) override { FObject.SetAllDay(value); }
  // An empty zone leaves the object's zone as it was. Otherwise the zone takes the detour over
  // TTimeZoneInformation, for which a converter to the model exists.
  void SetTimeZone(const TTNEFTimeZone& zone) override {
    if (zone.Empty) return;
    TTimeZoneInformation info;
    info.Bias = zone.Bias;
    info.StandardName = ZoneName(zone.StandardName);
    info.StandardDate = SwitchTime(zone.StandardDate);
    info.StandardBias = zone.StandardBias;
    info.DaylightName = ZoneName(zone.DaylightName);
    info.DaylightDate = SwitchTime(zone.DaylightDate);
    info.DaylightBias = zone.DaylightBias;
    TvTimeZone converted = TZInfoToTimeZone(info);
    // The identifier isn't part of the converted record, so it is set afterwards, and before
    // SetTimeZone receives the zone.
    converted.TZID = zone.TZID;
    FObject.SetTimeZone(converted);
  }
  void InheritFrom(const ITNEFCalendarObject& master) override {
    // The cast is unchecked: master must be a TBuiltObject, as all objects of a TBuiltCalendar
    // are. The values are copied as they stand, so the master's UID and zone should be set before
    // this call; later changes don't carry over.
    const TvCalendarObject& m = static_cast<const TBuiltObject&>(master).FObject;
    FObject.UID = m.UID;
    FObject.TimeFormat = m.TimeFormat;
    FObject.TimeZoneIndex = m.TimeZoneIndex;
  }
  // Kept as an extension property, which a rebuilt text writes as it is.
  void AddItem(const std::string& name, const std::string& value) override {
    if (!value.empty()) FObject.X.emplace_back(name, value);
  }

private:
  // Serves both Text and SetText, so reading and writing can't disagree about a field. It can be
  // const and still return a writable reference because FObject is itself a reference. Categories
  // leaves the switch so that every path returns; an enumerator without a case would land there
  // too.
  std::string& TextField(TTNEFCalText field) const {
    switch (field) {
      case TTNEFCalText::UID: return FObject.UID;
      case TTNEFCalText::Location: return FObject.Location;
      case TTNEFCalText::Summary: return FObject.Summary;
      case TTNEFCalText::Description: return FObject.Description;
      case TTNEFCalText::AltDesc: return FObject.AltDesc;
      case TTNEFCalText::Organizer: return FObject.Organizer;
      case TTNEFCalText::Categories: break;
    }
    return FObject.Categories;
  }
  // Works like TextField, with RecurrenceID as the field reached after the switch.
  TDateTime& DateField(TTNEFCalDate field) const {
    switch (field) {
      case TTNEFCalDate::DTStart: return FObject.DTStart;
      case TTNEFCalDate::DTEnd: return FObject.DTEnd;
      case TTNEFCalDate::Due: return FObject.Due;
      case TTNEFCalDate::Created: return FObject.Created;
      case TTNEFCalDate::Modified: return FObject.Modified;
      case TTNEFCalDate::DTStamp: return FObject.DTStamp;
      case TTNEFCalDate::RecurrenceID: break;
    }
    return FObject.RecurrenceID;
  }

  TvCalendarObject& FObject;
};

class TBuiltCalendar final : public ITNEFCalendar {
public:
  // The master is created at once, so Master() always finds a first element and the objects
  // appended later stand behind it.
  TBuiltCalendar() { Append(); }
  ITNEFCalendarObject& Master() override { return FObjects.front(); }
  ITNEFCalendarObject& AppendObject() override { return Append(); }
  void SetMethod(const std::string& method) override { FCalendar.Data.Method = method; }
  std::string GetVersit() override { return FCalendar.GetVersit(true); }

private:
  TBuiltObject& Append() {
    // The calendar takes ownership of the model object and the adapter refers to it.
    TvCalendarObject& object = FCalendar.AddObject(std::make_unique<TvCalendarObject>(&FCalendar));
    return FObjects.emplace_back(object);
  }

  // Declared before the adapters and therefore destroyed after them, so their references never
  // outlast the model.
  TvCalendar FCalendar;
  // One adapter per model object; a deque, since the decoder holds the
  // master's adapter while it appends the exceptions' objects.
  std::deque<TBuiltObject> FObjects;
};

}  // namespace

std::unique_ptr<ITNEFCalendar> MakeTNEFCalendar() { return std::make_unique<TBuiltCalendar>(); }

// Replaces whatever factory is set at that moment.
void InstallTNEFCalendarFactory() { SetTNEFCalendarFactory(MakeTNEFCalendar); }

void RemoveTNEFCalendarFactory() {
  // A test's recorder served over ours stays.
  if (GetTNEFCalendarFactory() == MakeTNEFCalendar) SetTNEFCalendarFactory(nullptr);
}

}  // namespace gs
