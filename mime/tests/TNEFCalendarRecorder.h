// A calendar builder for the TNEF tests: keeps every field the decoder sets
// and renders them as a fixed, line-per-field text, so the meeting decoding
// is checked without the calendar formats.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mime/TNEFCalendarModel.h"

namespace gs::test {

// Texts and dates live in maps and the other optional fields in std::optional, so a field that was
// never set differs from one set to an empty or zero value. The members are public because the
// tests inspect them directly.
class TRecordedObject final : public ITNEFCalendarObject {
public:
  TTNEFCalType Type() const override { return FType; }
  void SetType(TTNEFCalType value) override { FType = value; }
  std::string Text(TTNEFCalText field) const override {
    auto it = Texts.find(field);
    // find() is used rather than operator[], so reading a missing field doesn't create it and a
    // later count() or Render() still sees it as unset.
    return it == Texts.end() ? std::string() : it->second;
  }
  void SetText(TTNEFCalText field, const std::string& value) override { Texts[field] = value; }
  TDateTime Date(TTNEFCalDate field) const override {
    auto it = Dates.find(field);
    return it == Dates.end() ? 0 : it->second;
  }
  void SetDate(TTNEFCalDate field, TDateTime value) override { Dates[field] = value; }
  void SetSequence(int32_t value) override { Sequence = value; }
  void SetPriority(int32_t value) override { Priority = value; }
  void SetClass(TTNEFCalClass value) override { Class_ = value; }
  void SetTransp(TTNEFCalTransp value) override { Transp = value; }
  // The flag is needed because a default-constructed recurrence is also a legal result: an unknown
  // pattern still arrives here with only default values.
  void SetRecurrence(const TTNEFRecurrence& value) override {
    Recurrence = value;
    HasRecurrence = true;
  }
  void AddException(TDateTime date) override { Exceptions.push_back(date); }
  void AddAttendee(const TTNEFAttendee& attendee) override { Attendees.push_back(attendee); }
  // assign() replaces the list, so there is at most one alarm and a later reminder overrides the
  // earlier one.
  void SetAlarm(TDateTime trigger) override { Alarms.assign(1, trigger); }
  // Task: the due date; any other: the start.
  bool GetAllDay() const override {
    // All-day is carried by the sign of the date. The cast drops the time of day, so a missing
    // date (0) or anything above -1 counts as timed.
    return static_cast<int64_t>(Date(FType == TTNEFCalType::ToDo ? TTNEFCalDate::Due : TTNEFCalDate::DTStart)) < 0;
  }
  // Marks or clears all-day on the dates that belong to the object's type: start and due for a
  // task; start, end and recurrence id for any other type. The type therefore has to be set before
  // this call.
  void SetAllDay(bool value) override {
    const bool task = FType == TTNEFCalType::ToDo;
    for (TTNEFCalDate f : {TTNEFCalDate::DTStart, TTNEFCalDate::DTEnd, TTNEFCalDate::Due, TTNEFCalDate::RecurrenceID}) {
      if (task ? f == TTNEFCalDate::DTEnd || f == TTNEFCalDate::RecurrenceID : f == TTNEFCalDate::Due) continue;
      auto it = Dates.find(f);
      // A missing or zero date stays as it is, because zero has no sign to carry the mark.
      if (it == Dates.end() || it->second == 0) continue;
      // Taking the absolute value first makes repeated calls harmless: 46000.5 becomes -46000.5
      // and stays so on a second call with true.
      it->second = value ? -std::abs(it->second) : std::abs(it->second);
    }
  }
  void SetTimeZone(const TTNEFTimeZone& zone) override {
    Zone = zone;
    Zoned = true;
  }
  // Copies only the identity and the zone; summary, dates and the rest stay unset, so a test can
  // tell what an exception set itself. A master without a UID still leaves an empty UID entry
  // here.
  void InheritFrom(const ITNEFCalendarObject& master) override {
    // The downcast holds as long as both objects come from the recording calendar, which creates
    // nothing but this type.
    const auto& m = static_cast<const TRecordedObject&>(master);
    Texts[TTNEFCalText::UID] = m.Text(TTNEFCalText::UID);
    Zone = m.Zone;
    Zoned = m.Zoned;
  }
  void AddItem(const std::string& name, const std::string& value) override { Items.emplace_back(name, value); }

  // The order of the lines is fixed by this function and, within texts and dates, by the enum
  // order of the map keys, not by the order of the setter calls.
  std::string Render() const {
    // Indexed by the enum's numeric value, so the order must match the declaration of
    // TTNEFCalText; the date names below depend on TTNEFCalDate in the same way.
    static const char* const textNames[] = {"UID",         "LOCATION",  "SUMMARY",   "DESCRIPTION",
                                            "X-ALT-DESC",  "ORGANIZER", "CATEGORIES"};
    static const char* const dateNames[] = {"DTSTART", "DTEND", "DUE", "CREATED", "LAST-MODIFIED", "DTSTAMP",
                                            "RECURRENCE-ID"};
    std::string out = std::string("TYPE:") + (FType == TTNEFCalType::ToDo ? "VTODO" : "VEVENT") + "\n";
    for (const auto& [f, v] : Texts) out += std::string(textNames[static_cast<int>(f)]) + ":" + v + "\n";
    for (const auto& [f, v] : Dates) out += std::string(dateNames[static_cast<int>(f)]) + ":" + Num(v) + "\n";
    if (Sequence) out += "SEQUENCE:" + std::to_string(*Sequence) + "\n";
    if (Priority) out += "PRIORITY:" + std::to_string(*Priority) + "\n";
    if (Class_) out += "CLASS:" + std::to_string(static_cast<int>(*Class_)) + "\n";
    if (Transp) out += "TRANSP:" + std::to_string(static_cast<int>(*Transp)) + "\n";
    if (Zoned) out += "TZID:" + Zone.TZID + "\n";
    if (HasRecurrence) {
      const TTNEFRecurrence& r = Recurrence;
      // Field order: type, day repeat, day, week repeat, week, month repeat, month, year repeat,
      // until, occurrences.
      out += "RRULE:" + std::to_string(static_cast<int>(r.Type_)) + "," + std::to_string(r.DayRepeat) + "," +
             std::to_string(r.Day) + "," + std::to_string(r.WeekRepeat) + "," + std::to_string(r.Week) + "," +
             std::to_string(r.MonthRepeat) + "," + std::to_string(r.Month) + "," + std::to_string(r.YearRepeat) +
             "," + Num(r.Until_) + "," + std::to_string(r.Occurences) + "\n";
    }
    for (TDateTime e : Exceptions) out += "EXDATE:" + Num(e) + "\n";
    for (const auto& a : Attendees)
      out += "ATTENDEE:" + a.Value + "," + a.Name + "," + std::to_string(static_cast<int>(a.Status)) + "," + a.Role +
             "," + (a.RSVP ? "1" : "0") + "\n";
    for (TDateTime t : Alarms) out += "ALARM:" + Num(t) + "\n";
    for (const auto& [n, v] : Items) out += n + ":" + v + "\n";
    return out;
  }

  std::map<TTNEFCalText, std::string> Texts;
  std::map<TTNEFCalDate, TDateTime> Dates;
  std::optional<int32_t> Sequence, Priority;
  std::optional<TTNEFCalClass> Class_;
  std::optional<TTNEFCalTransp> Transp;
  TTNEFRecurrence Recurrence;
  bool HasRecurrence = false;
  std::vector<TDateTime> Exceptions;
  std::vector<TTNEFAttendee> Attendees;
  std::vector<TDateTime> Alarms;
  TTNEFTimeZone Zone;
  bool Zoned = false;
  std::vector<std::pair<std::string, std::string>> Items;

private:
  // Six fixed decimals keep the text stable: a reminder 15 minutes ahead, -15/1440, prints as
  // -0.010417.
  static std::string Num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
  }
  TTNEFCalType FType = TTNEFCalType::Event;
};

// The constructor adds the master, so the list is never empty after construction and Master() can
// take its front. Objects are held by pointer, which keeps references to them valid while
// AppendObject() grows the vector.
class TRecordedCalendar : public ITNEFCalendar {
public:
  TRecordedCalendar() { Objects.push_back(std::make_unique<TRecordedObject>()); }
  ITNEFCalendarObject& Master() override { return *Objects.front(); }
  ITNEFCalendarObject& AppendObject() override {
    Objects.push_back(std::make_unique<TRecordedObject>());
    return *Objects.back();
  }
  void SetMethod(const std::string& method) override { Method = method; }
  std::string GetVersit() override {
    std::string out = "BEGIN:RECORDED\nMETHOD:" + Method + "\n";
    for (const auto& o : Objects) out += "BEGIN:OBJECT\n" + o->Render() + "END:OBJECT\n";
    return out + "END:RECORDED\n";
  }
  // at() throws on a bad index, so a test that expects too many objects fails instead of reading
  // past the list.
  TRecordedObject& Object(size_t i) { return *Objects.at(i); }

  std::string Method;
  std::vector<std::unique_ptr<TRecordedObject>> Objects;
};

inline std::unique_ptr<ITNEFCalendar> MakeRecordedCalendar() { return std::make_unique<TRecordedCalendar>(); }

// Installs the recorder for one scope.
class TRecordedCalendarScope {
public:
  // The previous factory is read before the new one is installed, so the destructor can put it
  // back and scopes can nest.
  TRecordedCalendarScope() : FOld(GetTNEFCalendarFactory()) { SetTNEFCalendarFactory(MakeRecordedCalendar); }
  ~TRecordedCalendarScope() { SetTNEFCalendarFactory(FOld); }
  // A copy would restore the old factory when it dies, while the first scope still needs the
  // recorder.
  TRecordedCalendarScope(const TRecordedCalendarScope&) = delete;
  TRecordedCalendarScope& operator=(const TRecordedCalendarScope&) = delete;

private:
  TTNEFCalendarFactory FOld;
};

}  // namespace gs::test
