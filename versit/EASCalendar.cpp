/*
 * Converts one calendar item between EAS or SIF XML and a versit calendar, in both directions.
 * EASToVCalendar passes through ReadItem and ReadElement to a TCalendarReader, which fills the
 * calendar's first object; VCalendarToEASXML has a TCalendarWriter build an XML tree from that
 * object. The first object is the series, later ones are changed occurrences, told apart by
 * RecurrenceID. A changed occurrence runs through the same reader or writer again, in a temporary
 * calendar that borrows it through TLentObject. Reading updates stored objects in place, and
 * writing can also change the object, by filling in defaults.
 */
#include "versit/EASCalendar.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnitAddress.h"
#include "versit/EASContacts.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// ---- vocabulary -----------------------------------------------------------------------

constexpr char kEASRoot[] = "ApplicationData";
constexpr char kMeetingRoot[] = "Email:MeetingRequest";
constexpr char kSIFAppointment[] = "appointment";
constexpr char kSIFTask[] = "task";
constexpr char kSIFJournal[] = "journal";
constexpr char kAirSyncBaseNS[] = "AirSyncBase:";
constexpr char kCalNS[] = "Cal:";
constexpr char kTasksNS[] = "Tasks:";
constexpr char kJournalNS[] = "Journal:";
constexpr char kEmailNS[] = "Email:";
// ReadOccurrence puts this element first in the item it rebuilds, to carry the series' namespace,
// because ItemKind judges an EAS item by its leading children.
constexpr char kNSMarkerElement[] = "_XMLNS";
constexpr char kXMLNSAttribute[] = "xmlns";
constexpr char kTaskMarkerElement[] = "TK-Task";
// The writer sends this as a due-by time for a reminder that is already acknowledged. Read as a
// date it lies near day 950000, so it passes the kFarFutureTrigger test below.
constexpr char kFarFuture[] = "45010101T000000Z";
// A trigger past this (in days since 1899) is the far-future marker.
constexpr TDateTime kFarFutureTrigger = 900000;
// One second less than a day: a date-only end of a rule becomes 23:59:59.
constexpr TDateTime kEndOfDay = 0.999988425925926;
// Applies to EAS output without structured bodies or full items; see ShortUID.
constexpr size_t kUIDShortLength = 64;
constexpr char kUIDElement[] = "UID";

constexpr const char* kAppointmentNamespaces[][2] = {{"xmlns:Cal", "urn:Cal"},
                                                     {"xmlns:AirSyncBase", "urn:AirSyncBase"}};
constexpr const char* kTaskNamespaces[][2] = {
    {"xmlns:Tasks", "urn:Tasks"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}, {"xmlns:Cal", "urn:Cal"}};
constexpr const char* kJournalNamespaces[][2] = {{"xmlns:Journal", "urn:Journal"},
                                                 {"xmlns:AirSyncBase", "urn:AirSyncBase"}};

// The fixed head of a global object identifier: class id, instance date and
// creation time (zero), and reserved bytes.
constexpr unsigned char kGlobalObjIdHead[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5,
                                              0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08, 0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0};
// These 8 characters, the 4 version bytes and the closing zero make up the 13 that GlobalObjId
// adds to the UID's length.
constexpr char kGlobalObjIdTag[] = "vCal-Uid";
constexpr unsigned char kGlobalObjIdVersion[] = {0x01, 0x00, 0x00, 0x00};

// Drops a namespace prefix: "Cal:Exception" gives "Exception", and a tag without a colon comes
// back unchanged.
std::string LocalName(const std::string& tag) {
  const size_t colon = tag.find(':');
  return colon == std::string::npos ? tag : tag.substr(colon + 1);
}

// The text split at blanks, pieces trimmed, empty ones dropped.
std::vector<std::string> Words(const std::string& text) {
  TAnsiStringArray parts;
  SplitToArray(text, ' ', parts, true);
  std::vector<std::string> out;
  for (std::string& p : parts)
    if (!p.empty()) out.push_back(std::move(p));
  return out;
}

// An index past the end gives '\0', so callers can test for a letter without checking the length
// first. Only ASCII letters are raised.
char UpperAt(const std::string& text, size_t index) {
  const char c = index < text.size() ? text[index] : '\0';
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

TDateTime Today() { return std::trunc(NowLocal()); }

// Rounds instead of truncating, since a fraction such as 15/1440 of a day need not multiply back
// to exactly 15. The clamp keeps the result inside int32_t.
int32_t Minutes(TDateTime days) { return static_cast<int32_t>(std::lround(std::clamp(days * 1440, -1e9, 1e9))); }

// Owns the object a caller lent to a calendar made for the call only while
// the call runs: it goes back out, with its parent restored, however the
// call ends.
class TLentObject {
 public:
  // For the length of the call two owners hold the same pointer, so this must be declared after
  // the calendar: it is then destroyed first and takes the object out before the calendar would
  // delete it. A null object makes both ends do nothing.
  TLentObject(TvCalendar& calendar, TvCalendarObject* object) : FCalendar(calendar), FObject(object) {
    if (!object) return;
    FParent = object->ParentObject;
    calendar.Objects.emplace_back(object);
    object->ParentObject = &calendar;
  }
  // Searches by pointer instead of relying on a position in the list. The release has to come
  // before the erase, or erasing the entry would delete an object that belongs to the caller.
  ~TLentObject() {
    if (!FObject) return;
    auto& list = FCalendar.Objects;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() != FObject) continue;
      (void)it->release();
      list.erase(it);
      break;
    }
    FObject->ParentObject = FParent;
  }
  TLentObject(const TLentObject&) = delete;
  TLentObject& operator=(const TLentObject&) = delete;

 private:
  TvCalendar& FCalendar;
  TvCalendarObject* FObject;
  TvCalendar* FParent = nullptr;
};

// ---- reading --------------------------------------------------------------------------

struct TReadArgs {
  // True for EAS, false for SIF; the two differ in element names, date forms and in which missing
  // elements keep a stored value.
  bool EAS = false;
  int32_t Options = 0;
  // When set, its first object is updated and the text of the whole calendar is returned;
  // CalObject then plays no part.
  TvCalendar* Calendar = nullptr;
  bool IsPrivate = false;
  TvCalendarObject* CalObject = nullptr;
  // The attendees a new changed occurrence falls back on, pointing at the series' list. Null means
  // the object's own stored attendees serve as the fallback.
  const TvAttendees* BaseAttendees = nullptr;
  std::string OwnerEmail;
  // 0 for the item itself, 1 for a changed occurrence, where ReadExceptions stops.
  int32_t Depth = 0;
  bool NoText = false;  // only the object is wanted
};

// Parses the text and reads its item into the calendar or object named in the arguments, then
// gives the calendar text. The result is empty when no item is found.
std::string ReadItem(const std::string& XML, const TReadArgs& args);
// The same for an item already parsed.
std::string ReadElement(const TXMLObject& Item, const TReadArgs& args);

// Reads one item into one object and is good for a single Read, since it gathers state on the way:
// old dates, kept alarms, previous attendees and the zone. It holds references to the item and the
// arguments, which must outlive it.
class TCalendarReader {
 public:
  // A negative entry limit is raised to 0 first; cast straight to size_t it would become a huge
  // number and lift the limit.
  TCalendarReader(const TXMLObject& item, const TReadArgs& args, TvCalendar& calendar, TvCalendarObject& object)
      : FItem(item),
        FArgs(args),
        FEAS(args.EAS),
        FFull(args.Options & easFullItem),
        FCal(calendar),
        FObj(object),
        FMaxEntries(static_cast<size_t>(std::max(calendar.Limits.MaxEntries, 0))),
        FChildren(item) {}

  // The order matters. ReadPreamble sets the old alarms aside for ReadReminder, the old dates must
  // be noted before new ones overwrite them, and ReadZone must run before times are parsed,
  // because Zoned uses the zone it finds. ReadRecurrence comes late since changed occurrences copy
  // the series' attendees, UID and time format.
  void Read() {
    FKind = ItemKind();
    FObj.Type_ = FKind;
    ReadPreamble();
    FMarker = FKind == vctEvent && (FArgs.Options & easTaskMarker) && FChildren.Has(kTaskMarkerElement);
    if (FMarker) {
      FOldStart = FObj.DTStart;
      FOldDue = FObj.Due;
      // A stored task with a timed start and no due date counts as due on its start, the same
      // default WriteTask applies.
      if (FOldDue == 0 && FOldStart > 0) FOldDue = FOldStart;
    }
    ReadCommon();
    if (FKind == vctToDo) {
      ReadTask();
    } else {
      ReadZone();
      if (FMarker) {
        ReadMarkerTimes();
      } else {
        ReadAppointment();
      }
    }
    ReadReminder();
    ReadRecurrence();
    // The zone was needed only to read "Start" and "End"; the task that results has date-only
    // days.
    if (FMarker) FCal.TimeZones.clear();
  }

 private:
  std::string Text(std::string_view name) const { return FChildren.Text(name); }
  // Null until ReadZone has found a zone in the item, which makes Zoned parse without one.
  const TvTimeZone* Zone() const { return FZone ? &*FZone : nullptr; }
  // The zoned reading: in the item's zone when it has one.
  TDateTime Zoned(const std::string& text, bool setsFormat) {
    return ParseEASDateTime(text, FEAS, setsFormat ? &FObj.TimeFormat : nullptr, Zone(), false, false);
  }
  // Neither this nor AsWritten uses the item's zone or touches the object's TimeFormat. ReadTask
  // depends on them, as ReadZone is not called for real tasks.
  TDateTime Local(const std::string& text) const { return ParseEASDateTime(text, FEAS, nullptr, nullptr, true, true); }
  TDateTime AsWritten(const std::string& text) const {
    return ParseEASDateTime(text, FEAS, nullptr, nullptr, true, false);
  }

  // SIF names the kind in the root tag. EAS shows it in the children's namespace, so the first
  // tagged child outside AirSyncBase decides: an AirSyncBase body followed by a Tasks subject
  // gives a task. With nothing to go by, the item is an appointment.
  TVersitCalendarType ItemKind() const {
    if (!FEAS) {
      const std::string name = FItem.XMLTagName();
      return name == kSIFTask ? vctToDo : name == kSIFJournal ? vctJournal : vctEvent;
    }
    for (const TXMLObject* c : FItem.Children()) {
      if (c->XMLTagView().empty()) continue;
      const std::string ns = EASChildNamespace(*c);
      if (ns == kAirSyncBaseNS) continue;
      return ns == kTasksNS ? vctToDo : ns == kJournalNS ? vctJournal : vctEvent;
    }
    return vctEvent;
  }

  // Collects the reminder texts and, where this item may change reminders, empties the alarm list.
  // In other EAS items the stored alarms stay untouched, and ReadReminder later applies a matching
  // condition.
  void ReadPreamble() {
    if (!FEAS) return;
    FReminder = Text("Reminder");
    FReminderDueBy = Text("ReminderDueBy");
    if (FKind == vctJournal) {
      FObj.JournalType = Text("OutlookType");
      FObj.Company = Text("OutlookCompany");
      return;
    }
    if (FArgs.IsPrivate || (FArgs.Options & easSharedReminders) || FFull) {
      // With a plain reminder and no due-by time the old alarms are only adjusted later, so their
      // other fields survive. This copy must be taken before the clear below.
      if (!FReminder.empty() && FReminderDueBy.empty()) FKept = FObj.Alarms;
      FObj.Alarms.clear();
    }
    if (FFull) {
      // In a full item the attachment list is the whole truth: without the element the object ends
      // up with no attachments.
      FObj.Attachments.clear();
      if (const TXMLObject* list = FChildren.Find("Attachments"))
        ReadEASAttachments(*list, FObj.Attachments, FCal.Limits);
    }
  }

  void ReadCommon() {
    FObj.Sequence = AnsiToInt(Text("Sequence"));
    FObj.Class_ = ReadEASSensitivity(Text("Sensitivity"), FObj.Class_);
    // An item with neither element keeps the stored description and its alternative form.
    if (FChildren.Has("Body") || FChildren.Has("CompressedRTF")) {
      FObj.AltDesc.clear();
      const TXMLObject* element = FEAS && (FArgs.Options & easStructuredBody) ? FChildren.Find("Body") : &FItem;
      FObj.Description = ReadEASBody(element, FObj.AltDesc);
    }
    FObj.Summary = Text("Subject");
    const std::string categories = ReadEASCategories(&FItem, "Categories", FEAS);
    // An ordinary EAS item without categories keeps the stored ones; SIF and full items replace
    // them even with an empty text.
    if (!FEAS || FFull || !categories.empty()) FObj.Categories = categories;
    if (!FEAS) FObj.Organizer = Text("Organizer");
    FObj.Contact = Text("Contact");
    FObj.Geo = Text("Geo");
    if (FMarker) {
      ReadMarkerLocation();
    } else {
      const std::string importance = Text("Importance");
      // The scales run in opposite directions: high importance "2" becomes priority 1 and low "0"
      // becomes 9. Anything else, including a missing element, gives 0, and WriteTask maps the
      // ranges back.
      FObj.Priority = importance == "0" ? 9 : importance == "1" ? 5 : importance == "2" ? 1 : 0;
      const std::string percent = Text("PercentComplete");
      if (!percent.empty()) FObj.PercentComplete = AnsiToInt(percent);
      FObj.Location = Text("Location");
    }
    FObj.URL = Words(Text("Url"));
    if (FEAS) {
      FObj.Modified = VersitToDateTime(Text("DTStamp"), vkDateTime);
    } else {
      FObj.Created = VersitToDateTime(Text("CREATED"), vkDateTime);
      FObj.Modified = VersitToDateTime(Text("LAST-MODIFIED"), vkDateTime);
      ReadUID();  // every kind: SIF items carry it whole
    }
  }

  // "30%D High Room": progress, state letter, priority word, location.
  void ReadMarkerLocation() {
    // Everything the location text encodes is reset first, so that a part the user removed from
    // the text does not linger from the stored task.
    FObj.PercentComplete = 0;
    FObj.Status = vsNEEDSACTION;
    FObj.Priority = 0;
    FObj.Location.clear();
    const std::vector<std::string> pieces = Words(Text("Location"));
    if (!pieces.empty()) {
      const std::string& first = pieces[0];
      const size_t percent = first.find('%');
      // In "30%D" the sign is at index 2, so p is 3: the first p - 1 characters are "30", and p
      // used as a 0-based index points at the "D". Without a percent sign p is 0 and the state
      // letter is looked for at the start of the word.
      const size_t p = percent == std::string::npos ? 0 : percent + 1;  // 1-based
      if (p >= 2) {
        FObj.PercentComplete = std::clamp(AnsiToInt(first.substr(0, p - 1)), 0, 100);
        if (FObj.PercentComplete == 100) {
          FObj.Status = vsCOMPLETED;
          // Only the first completion is stamped with the current time. A task that already had
          // one is flagged, so that ReadMarkerTimes leaves its stored dates alone.
          if (FObj.Completed == 0) FObj.Completed = NowLocal();
          else FCompletedBefore = true;
        } else {
          FObj.Status = FObj.PercentComplete > 0 ? vsINPROCESS : vsNEEDSACTION;
        }
      }
      // A finished task ignores the state letter, so "100%D" stays completed.
      if (FObj.PercentComplete != 100 && p < first.size()) {
        const char state = UpperAt(first, p);
        if (state == 'D') FObj.Status = vsCANCELLED;
        else if (state == 'W') FObj.Status = vsNone;
      }
      if (pieces.size() > 1) {
        const char priority = UpperAt(pieces[1], 0);
        FObj.Priority = priority == 'H' ? 1 : priority == 'M' ? 5 : priority == 'L' ? 9 : 0;
      }
      if (pieces.size() > 2) FObj.Location = pieces[2];
    }
    // FKind stays vctEvent on purpose of the flow that follows: Read still takes the marker route
    // while the object itself has become a task.
    FObj.Type_ = vctToDo;
  }

  // Reads a real task. Status is settled in two steps: "Complete" gives a first answer, then a
  // "Status" element, which the writer adds only to full EAS items, overrides it.
  void ReadTask() {
    FObj.Due = Local(Text(FEAS ? "UTCDueDate" : "DueDate"));
    FObj.DTStart = Local(Text(FEAS ? "UTCStartDate" : "StartDate"));
    FObj.Completed = AsWritten(Text("DateCompleted"));
    if (Text("Complete") == "1") {
      FObj.Status = vsCOMPLETED;
      FObj.PercentComplete = 100;
    } else if (FArgs.Calendar) {
      // On an update, a task no longer complete is reopened as in process, while other stored
      // states such as cancelled stay. Without a calendar the task simply needs action.
      if (FObj.Status == vsCOMPLETED) FObj.Status = vsINPROCESS;
    } else {
      FObj.Status = vsNEEDSACTION;
    }
    const std::string status = FEAS ? Text("Status") : std::string();
    if (status.empty()) return;
    // The numbers mirror those in WriteTask, where "3" stands for vsNone; "0" and unknown ones
    // fall to the default.
    switch (status[0]) {
      case '1': FObj.Status = vsINPROCESS; break;
      case '2': FObj.Status = vsCOMPLETED; break;
      case '3': FObj.Status = vsNone; break;
      case '4': FObj.Status = vsCANCELLED; break;
      default: FObj.Status = vsNEEDSACTION;
    }
  }

  // Without a zone the object is set to UTC. Otherwise the item's zone replaces the calendar's
  // whole zone list, which is why the index can be fixed at 0.
  void ReadZone() {
    const std::string blob = Text("TimeZone");
    if (blob.empty()) {
      FObj.TimeFormat = tfUTC;
      return;
    }
    FZone = EASBlobToTimeZone(blob);
    FCal.TimeZones.assign(1, *FZone);
    FObj.TimeZoneIndex = 0;
    FObj.TimeFormat = tfTZ;
  }

  // A marker task's days: date-only start and due from "Start" and "End",
  // with the rules that keep a device's one-day placeholder from becoming
  // a real due date.
  void ReadMarkerTimes() {
    // A task completed before keeps its stored dates: negating them again
    // would flip a date-only value into a timed one.
    if (FCompletedBefore) return;
    // Days by their absolute value: a date-only text reads negative.
    TDateTime start = std::trunc(std::fabs(Zoned(Text("Start"), true)));
    TDateTime due = std::trunc(std::fabs(Zoned(Text("End"), false)));
    // "End" of an all-day item is the day after the last one: an end of 11 June means due on 10
    // June. WriteTask adds that day.
    if (Text("AllDayEvent") == "1" && due != 0) due -= 1;
    const TDateTime today = Today();
    // WriteTask moves the end of an overdue task to the current day. A due date that reads as
    // today may come from that, so the stored one is put back: due 3 June, sent on 10 June as 10
    // June, becomes 3 June again.
    if ((FOldStart != 0 && FOldDue != 0) || FChildren.Has("Recurrence")) {
      if (due == today) due = std::trunc(std::fabs(FOldDue));
    } else if (FOldStart != 0) {
      // The stored task had no due date of its own, and the writer had to send some end. An end
      // equal to the start or to today is taken for that filler and dropped.
      if (start == due || due == today) due = 0;
    } else if (!(today < start) && !(today < due) && start == due) {
      // A task without dates goes out as a one-day item on the day of writing. Read back on that
      // day or later, the equal days mean there are still no dates.
      start = due = 0;
    } else if (start == due) {
      // A one-day item that lies ahead of today is taken as a due date alone.
      start = 0;
    }
    // Negative values mark date-only days; zero stays zero and means no date.
    FObj.DTStart = start == 0 ? 0 : -start;
    FObj.Due = due == 0 ? 0 : -due;
  }

  void ReadAppointment() {
    // Attendee base.
    FPrevious = FArgs.BaseAttendees ? *FArgs.BaseAttendees : FObj.Attendees;
    // The previous list is copied just above and then emptied here, so that ReadAttendees can
    // rebuild it from the item and consult the old entries by address.
    if (!FArgs.BaseAttendees) FObj.Attendees.clear();
    FObj.Exceptions.clear();
    ReadTimes();

    // In other EAS items WriteBusy puts the meeting's role into this number, not the object's
    // status. The owner's own confirmed meeting goes out as 1, and reading that here would turn it
    // tentative.
    if (!FEAS || FFull) {
      switch (AnsiToInt(Text("MeetingStatus"))) {
        case 0: FObj.Status = vsNone; break;
        case 1: FObj.Status = vsTENTATIVE; break;
        case 3: FObj.Status = vsCONFIRMED; break;
        case 5: FObj.Status = vsCANCELLED; break;
        default: break;
      }
    }
    // An item without the element keeps its state: read as 0 it would turn
    // every such appointment free.
    const std::string busy = Text("BusyStatus");
    if (!busy.empty()) {
      // Transp and BusyStatus are set as a pair so that they cannot contradict each other; an
      // unknown number leaves both as they were.
      switch (AnsiToInt(busy)) {
        case 0: FObj.Transp = vtTRANSPARENT, FObj.BusyStatus = vbsFree; break;
        case 1: FObj.Transp = vtOPAQUE, FObj.BusyStatus = vbsTentative; break;
        case 2: FObj.Transp = vtOPAQUE, FObj.BusyStatus = vbsBusy; break;
        case 3: FObj.Transp = vtOPAQUE, FObj.BusyStatus = vbsOOF; break;
        default: break;
      }
    }
    // SIF items had their UID read in ReadCommon.
    if (FEAS) ReadUID();
    ReadAttendees();
  }

  // A sent UID replaces the stored one; an item without one keeps it.
  void ReadUID() {
    const std::string uid = Text(kUIDElement);
    if (!uid.empty()) FObj.UID = uid;
  }

  // Sets start and end from the item, keeps the stored pair if one text is missing, and falls back
  // on a new half-hour slot only when a stored time is 0 too. All-day items end as negative,
  // date-only values.
  void ReadTimes() {
    const bool allDay = Text("AllDayEvent") == "1";
    const std::string start = Text("Start"), end = Text("End");
    // Matches WriteTimes, which sends the all-day dates of a full item as floating text.
    if (allDay && FFull) {
      FObj.TimeFormat = tfFloating;
      FObj.DTStart = Zoned(start, true);
      FObj.DTEnd = Zoned(end, true);
    } else if (!start.empty() && !end.empty()) {
      FObj.DTStart = Zoned(start, true);
      FObj.DTEnd = Zoned(end, true);
    } else if (FObj.DTStart == 0 || FObj.DTEnd == 0) {
      // The next full half hour, for 30 minutes.
      const TDateTime now = NowLocal();
      const TDateTime day = std::trunc(now);
      // A day has 48 half hours: at 10:10 the fraction times 48 is about 20.3, so floor plus one
      // gives 21, which is 10:30.
      FObj.DTStart = day + (std::floor((now - day) * 48) + 1) / 48;
      FObj.DTEnd = FObj.DTStart + 1.0 / 48;
    }
    if (!allDay) return;
    // All-day times that came with a clock time are rounded to the nearest midnight, as a zone
    // shift can put them slightly off: 23:00 on 9 June becomes 10 June. The minus sign then marks
    // them date-only.
    if (std::trunc(FObj.DTStart) >= 0) {
      FObj.DTStart = -std::trunc(FObj.DTStart + 0.5);
      FObj.DTEnd = -std::trunc(FObj.DTEnd + 0.5);
    } else if (FObj.DTEnd < 0) {
      // Date-only values are negative, so subtracting moves forward: -45000 becomes -45001.
      // WriteTimes takes the day off again for SIF.
      FObj.DTEnd -= 1;  // the exclusive end: one day later
    }
  }

  // Rebuilds the attendee list. If the item has none, the previous list returns, unless the item
  // is full or the options forbid the fallback.
  void ReadAttendees() {
    const TXMLObject* list = FChildren.Find("Attendees");
    if (!list) {
      if (!FFull && !(FArgs.Options & easNoAttendeeFallback)) FObj.Attendees = FPrevious;
      return;
    }
    for (const TXMLObject* c : list->Children()) {
      const std::string tag = c->XMLTagName();
      if (tag != "Attendee" && tag != "Cal:Attendee") continue;
      // The calendar's entry limit bounds how far a long list can grow; the remaining entries are
      // dropped.
      if (FObj.Attendees.size() >= FMaxEntries) break;
      TvAttendee& a = FObj.Attendees.emplace_back();
      a.Value = XMLChildValue(c, "Email", xetXML, std::string(), false);
      a.Name = XMLChildValue(c, "Name", xetXML, std::string(), false);
      const int32_t type = AnsiToInt(XMLChildValue(c, "AttendeeType", xetXML, std::string(), false));
      const int32_t status = AnsiToInt(XMLChildValue(c, "Status", xetXML, std::string(), false));
      a.Role = type == 2 ? "OPT-PARTICIPANT" : type == 3 ? "NON-PARTICIPANT" : "REQ-PARTICIPANT";
      a.Status = status == 3 ? vsACCEPTED : status == 4 ? vsDECLINED : vsNEEDSACTION;
      // A missing or zero type or status says nothing about the attendee, so that value is taken
      // from the earlier entry with exactly the same address. Values the item does give are kept.
      if (type != 0 && status != 0) continue;
      const auto before = std::find_if(FPrevious.begin(), FPrevious.end(),
                                       [&](const TvAttendee& p) { return p.Value == a.Value; });
      if (before == FPrevious.end()) continue;
      if (type == 0) a.Role = before->Role;
      if (status == 0) a.Status = before->Status;
    }
    // Only an item read without a calendar gets its organizer here, from the item or else the
    // owner's address; in a given calendar the stored organizer stands.
    if (!FArgs.Calendar) {
      const std::string organizer = Text("OrganizerEmail");
      FObj.Organizer = organizer.empty() ? FArgs.OwnerEmail : organizer;
    }
  }

  // Turns the item's reminder into alarms. EAS appointments signal one by a non-empty "Reminder",
  // tasks and SIF items by "ReminderSet". Without permission to change reminders it returns and
  // leaves the alarms alone.
  void ReadReminder() {
    const bool easAppointment = FEAS && FKind != vctToDo;
    const bool wanted = easAppointment ? !FReminder.empty() : Text("ReminderSet") == "1";
    const bool applied = wanted && (FArgs.IsPrivate || (FArgs.Options & easSharedReminders) || !FEAS || FFull);
    if (!applied) return;
    // Lead times are negative fractions of a day: 15 minutes is -15/1440, about -0.0104.
    const TDateTime before = -static_cast<TDateTime>(AnsiToInt(FReminder)) / 1440;
    // Only relative triggers take the new lead time; alarms at a fixed time and the other fields
    // of each alarm stay as stored.
    if (!FKept.empty()) {
      for (TvAlarm& a : FKept)
        if (IsVersitDuration(a.Trigger)) a.Trigger = before;
      FObj.Alarms = std::move(FKept);
      return;
    }
    FObj.Alarms.resize(1);
    TvAlarm& alarm = FObj.Alarms[0];
    alarm.Title.clear();
    alarm.Value.clear();
    // Bit 8 selects sound. EAS items have no such choice here, so the fixed 4 makes a display
    // alarm.
    const int32_t options = FEAS ? 4 : AnsiToInt(Text("ReminderOptions"));
    alarm.Action = (options & 8) ? aaAudio : aaDisplay;
    if (!FEAS) {
      alarm.Trigger = -static_cast<TDateTime>(AnsiToInt(Text("ReminderMinutesBeforeStart"))) / 1440;
    } else if (FKind == vctToDo) {
      alarm.Trigger = Local(Text("ReminderTime"));
    } else {
      alarm.Trigger = before;
      // A due-by time means the reminder was put off. The ordinary alarm is marked acknowledged
      // into the far future, and a second alarm at a fixed time takes over; WriteReminder turns
      // the pair back into "Reminder" and "ReminderDueBy".
      if (FFull && !FReminderDueBy.empty()) {
        alarm.LastAck = Zoned(kFarFuture, true);
        TvAlarm dueBy;
        dueBy.Action = aaDisplay;
        dueBy.Trigger = Zoned(FReminderDueBy, true);
        FObj.Alarms.push_back(std::move(dueBy));
      }
    }
  }

  // EAS keeps the pattern in its own element, while SIF has the same names directly on the item,
  // which a null element stands for.
  std::string PatternText(const TXMLObject* element, const char* name) const {
    return element ? XMLChildValue(element, name, xetXML, std::string(), false) : Text(name);
  }

  void ReadRecurrence() {
    TvRecurrence& r = FObj.Recurrence;
    // Starts from an empty rule, so an item without a recurrence turns a stored series into a
    // single event.
    r = TvRecurrence();
    const TXMLObject* element = FEAS ? FChildren.Find("Recurrence") : nullptr;
    if (Text("IsRecurring") != "1" && !element) return;
    auto number = [&](const char* name) { return AnsiToInt(PatternText(element, name)); };
    r.Occurences = std::clamp(number("Occurrences"), 0, kMaxRecurrenceCount);
    const std::string until = PatternText(element, FEAS ? "Until" : "PatternEndDate");
    if (!until.empty()) r.Until_ = FKind == vctToDo && !FFull ? AsWritten(until) : Zoned(until, true);
    // Raised to at least 1, so that a missing or zero interval cannot produce a rule that never
    // advances.
    const int32_t interval = std::clamp(number("Interval"), 1, 999);
    const int32_t type = number("RecurrenceType");
    // The same fields serve different types. DayRepeat is the interval of a daily rule but the day
    // of the month in types 2 and 5; Day is a weekday mask and Week its position in the month.
    // Type 3 with instance 2 and mask 4 is the second Tuesday. An unknown type leaves the rule
    // without one.
    switch (type) {
      case 0: r.Type_ = rtDaily, r.DayRepeat = interval, r.Day = number("DayOfWeekMask"); break;
      case 1: r.Type_ = rtWeekly, r.WeekRepeat = interval, r.Day = number("DayOfWeekMask"); break;
      case 2: r.Type_ = rtMonthPosition, r.MonthRepeat = interval, r.DayRepeat = number("DayOfMonth"); break;
      case 3:
        r.Type_ = rtMonthDaily, r.MonthRepeat = interval, r.Week = number("Instance"), r.Day = number("DayOfWeekMask");
        break;
      case 5:
        r.Type_ = rtYearMonthly, r.YearRepeat = interval, r.Month = number("MonthOfYear");
        r.DayRepeat = number("DayOfMonth");
        break;
      case 6:
        r.Type_ = rtYearDaily, r.YearRepeat = interval, r.Month = number("MonthOfYear");
        r.Day = number("DayOfWeekMask"), r.Week = number("Instance");
        break;
      default: break;
    }
    // Tasks and marker tasks carry no exceptions, so only true appointments go on.
    if (FKind == vctEvent && !FMarker) ReadExceptions();
  }

  void ReadExceptions() {
    const TXMLObject* list = FChildren.Find("Exceptions");
    // A changed occurrence's own exceptions are not read: the converter
    // calls itself one level deep at most.
    if (!list || FArgs.Depth > 0) return;
    // New occurrences are gathered apart because ReadOccurrence still searches the calendar's list
    // for stored ones while this loop runs.
    std::vector<std::unique_ptr<TvCalendarObject>> fresh;
    for (const TXMLObject* c : list->Children()) {
      // Deleted and changed occurrences share one limit.
      if (FObj.Exceptions.size() + fresh.size() >= FMaxEntries) break;
      const std::string name = LocalName(c->XMLTagName());
      if (name == "ExcludeDate") {
        // The SIF form of a deleted occurrence: the element's own text is the date.
        FObj.Exceptions.push_back(TvException{Zoned(c->Value(xetXML), true)});
      } else if (name == "Exception") {
        const std::string start = XMLChildValue(c, "ExceptionStartTime", xetXML, std::string(), false);
        if (XMLChildValue(c, "IsDeleted", xetXML, std::string(), false) == "1") {
          FObj.Exceptions.push_back(TvException{Zoned(start, true)});
        } else if (auto occurrence = ReadOccurrence(*c, Zoned(start, false))) {
          fresh.push_back(std::move(occurrence));
        }
      }
    }
    // The series, then the occurrences just read; stored ones not among
    // them are gone.
    auto& objects = FCal.Objects;
    // Needs the series at index 0, which ReadElement has ensured. The erase also clears the null
    // entries left where ReadOccurrence moved objects out.
    objects.erase(objects.begin() + 1, objects.end());
    for (auto& o : fresh) objects.push_back(std::move(o));
  }

  // Builds a stand-alone item from the exception's children and runs it through ReadElement,
  // updating the stored occurrence whose original start is "at" or creating one. The series'
  // shared properties are laid over the result at the end.
  std::unique_ptr<TvCalendarObject> ReadOccurrence(const TXMLObject& exception, TDateTime at) {
    TXMLObject doc;
    TXMLObject* item = doc.AddChild(FItem.XMLTagName(), std::string());
    if (FEAS) {
      TXMLObject* marker = item->AddChild(kNSMarkerElement, std::string());
      marker->AddAttribute(kXMLNSAttribute, FKind == vctEvent ? kCalNS : FKind == vctToDo ? kTasksNS : "");
    }
    // The children are copied, since the exception still belongs to the document being read.
    for (const TXMLObject* c : exception.Children()) item->AddChild(std::make_unique<TXMLObject>(*c));

    TReadArgs args;
    args.EAS = FEAS;
    args.Options = FArgs.Options | easOccurrence;
    args.IsPrivate = FArgs.IsPrivate;
    args.Depth = FArgs.Depth + 1;
    args.NoText = true;
    // The stored occurrence is taken out of the list (the list is rebuilt
    // after the last exception) and updated; a new one starts from the
    // series' attendees. The object itself is kept: writing it out and
    // reading it back, once per occurrence, was most of the reader's time.
    std::unique_ptr<TvCalendarObject> occurrence;
    // Starts at 1 to pass over the series, and skips null entries whose occurrence an earlier
    // exception already took. The start must match exactly.
    for (size_t i = 1; i < FCal.Objects.size() && !occurrence; ++i)
      if (FCal.Objects[i] && FCal.Objects[i]->RecurrenceID == at) occurrence = std::move(FCal.Objects[i]);
    if (!occurrence) {
      occurrence = std::make_unique<TvCalendarObject>(nullptr);
      occurrence->Limits = FCal.Limits;
      if (!FFull && !(FArgs.Options & easNoAttendeeFallback)) args.BaseAttendees = &FObj.Attendees;
    }
    args.CalObject = occurrence.get();
    ReadElement(*item, args);
    // These follow the read because it changes them: the end of the loan restores the old parent,
    // and ReadZone sets format and index from the exception alone. The occurrence has to share the
    // series' zone and UID.
    occurrence->ParentObject = &FCal;
    occurrence->TimeFormat = FObj.TimeFormat;
    occurrence->TimeZoneIndex = FObj.TimeZoneIndex;
    occurrence->RecurrenceID = at;
    occurrence->UID = FObj.UID;
    return occurrence;
  }

  const TXMLObject& FItem;
  const TReadArgs& FArgs;
  const bool FEAS, FFull;
  TvCalendar& FCal;
  TvCalendarObject& FObj;
  const size_t FMaxEntries;
  const TEASChildIndex FChildren;
  TVersitCalendarType FKind = vctEvent;
  bool FMarker = false, FCompletedBefore = false;
  TDateTime FOldStart = 0, FOldDue = 0;
  std::string FReminder, FReminderDueBy;
  // Stored alarms set aside by ReadPreamble; ReadReminder moves them back with the new lead time.
  TvAlarms FKept;
  TvAttendees FPrevious;
  std::optional<TvTimeZone> FZone;
};

// The limits follow the target in the same order of preference as ReadElement: calendar, then
// object, then the defaults.
TVersitLimits LimitsOf(const TReadArgs& args) {
  return args.Calendar ? args.Calendar->Limits : args.CalObject ? args.CalObject->Limits : TVersitLimits();
}

std::string ReadItem(const std::string& XML, const TReadArgs& args) {
  TXMLObject doc;
  // The item points into doc, which therefore has to live until ReadElement returns.
  const TXMLObject* item = ParseEASItem(XML, LimitsOf(args).MaxValueLength, doc);
  if (!item) return std::string();
  return ReadElement(*item, args);
}

// With a calendar its first object is updated, and a calendar without objects gives an empty text.
// Otherwise a temporary calendar borrows the caller's object, or makes a new one, for the length
// of the read.
std::string ReadElement(const TXMLObject& item, const TReadArgs& args) {
  const TVersitLimits limits = LimitsOf(args);
  if (args.Calendar) {
    TvCalendarObject* object = args.Calendar->Object0();
    if (!object) return std::string();
    TCalendarReader(item, args, *args.Calendar, *object).Read();
    return args.Calendar->GetVersit(true);
  }
  TvCalendar calendar;
  calendar.Limits = limits;
  // Declared after the calendar so that the caller's object is taken out again before the calendar
  // is destroyed.
  const TLentObject lent(calendar, args.CalObject);
  TvCalendarObject& object =
      args.CalObject ? *args.CalObject : calendar.AddObject(std::make_unique<TvCalendarObject>(&calendar));
  TCalendarReader(item, args, calendar, object).Read();
  // For a changed occurrence the object is the result, so the cost of building a text is saved.
  return args.NoText ? std::string() : calendar.GetVersit(true);
}

// ---- writing --------------------------------------------------------------------------

std::string GlobalObjId(const std::string& uid) {
  std::string id(reinterpret_cast<const char*>(kGlobalObjIdHead), sizeof(kGlobalObjIdHead));
  // Counts what follows: 8 bytes of tag, 4 of version, the UID and a closing zero. The UID "abc"
  // gives 16, stored below with the lowest byte first.
  const uint32_t length = static_cast<uint32_t>(uid.size() + 13);
  for (int shift = 0; shift < 32; shift += 8) id.push_back(static_cast<char>((length >> shift) & 0xFF));
  id += kGlobalObjIdTag;
  id.append(reinterpret_cast<const char*>(kGlobalObjIdVersion), sizeof(kGlobalObjIdVersion));
  id += uid;
  id.push_back('\0');
  return Base64EncodeStr(id);
}

// The counterpart of ReadMarkerLocation: a cancelled task at 30 percent with priority 1 in "Room"
// gives "30%D High Room". For tasks not started or completed the state replaces the stored
// percentage, so the two cannot disagree. Priority 0 is shown as "Medium" and so reads back as 5.
std::string MarkerLocation(const TvCalendarObject& o) {
  std::string text = o.PercentComplete >= 100 ? "100%" : o.PercentComplete <= 0 ? "0%"
                                                                                  : std::to_string(o.PercentComplete) + "%";
  switch (o.Status) {
    case vsNone: text += "W "; break;
    case vsCANCELLED: text += "D "; break;
    case vsNEEDSACTION: text = "0% "; break;
    case vsCOMPLETED: text = "100% "; break;
    default: text += " ";
  }
  const int32_t p = o.Priority;
  text += p >= 1 && p <= 3 ? "High " : p >= 4 && p <= 6 ? "Medium " : p >= 7 && p <= 9 ? "Low " : "Medium ";
  return text + o.Location;
}

// Writes the calendar's first object, which must exist, and serves a single Write. It is not
// read-only: it can add a zone to the calendar and fill in the due date, organizer, alarm trigger
// and recurrence fields of the object. The callback is held by reference and must outlive the
// writer.
class TCalendarWriter {
 public:
  // With Into the elements go into that element (a changed occurrence's
  // "Exception") and Write gives no text.
  TCalendarWriter(TvCalendar& calendar, bool eas, int32_t options, const TReminderCallback& callback,
                  TReminderCallbackData* data, TXMLObject* into = nullptr)
      : FInto(into),
        FCal(calendar),
        FObj(*calendar.Object0()),
        FEAS(eas),
        FOpt(options),
        FMeeting(eas && (options & easMeetingRequest)),
        FFull(options & easFullItem),
        FMarker(FObj.Type_ == vctToDo && (options & easTaskMarker)),
        FRealTask(FObj.Type_ == vctToDo && !FMarker),
        FAppointment(FObj.Type_ == vctEvent),
        FJournal(FObj.Type_ == vctJournal),
        FCallback(callback),
        FData(data) {
    // A meeting request takes the mail prefix whatever its kind, so that test comes first. A
    // marker task is written with an appointment's prefix.
    if (!FEAS) FPrefix.clear();
    else if (FMeeting) FPrefix = kEmailNS;
    else if (FAppointment || FMarker) FPrefix = kCalNS;
    else if (FRealTask) FPrefix = kTasksNS;
    else if (FJournal) FPrefix = kJournalNS;
  }

  // Some steps depend on earlier ones: Organizer cleans the address that WriteBusy compares,
  // WriteTask fills the due date that WriteReminder counts back from, and WriteReminder leaves the
  // flags that WriteRecurrence reads.
  std::string Write() {
    if (!MakeRoot()) return std::string();
    TXMLObject& root = *FRoot;
    const TvCalendarObject& o = FObj;
    WriteEASCategories(&root, P("Categories"), o.Categories, FEAS);
    if (FEAS && FFull && FData) {
      if (FAppointment) root.AddChild("Undisclosed", FData->Undisclosed ? "1" : "0");
      root.AddChild("TarnvekFlags", std::to_string(FData->Flags));
    }
    if (FEAS && !FFull) root.AddChild(P("Sensitivity"), std::to_string(ClassToSensitivity(o.Class_)));
    else root.AddChild("Sensitivity", ClassToSensitivity(o.Class_) >= 2 ? "2" : "0");
    if (!FEAS) root.AddChild("Sequence", std::to_string(o.Sequence));
    if (FEAS && (FAppointment || FJournal || FMarker)) WriteZone();
    if (FEAS && FAppointment && !o.Attendees.empty()) AddIfSet(root, P("OrganizerEmail"), Organizer());
    if (!FEAS) {
      root.AddChild("Organizer", o.Organizer);
      root.AddChild("Contact", o.Contact);
      root.AddChild("Geo", o.Geo);
    }
    if (FMarker) root.AddChild(P("Location"), MarkerLocation(o));
    else if (!FJournal) root.AddChild(P("Location"), o.Location);
    if (!FEAS) {
      root.AddChild("Url", JoinArray(o.URL, " ", true));
      AddIfSet(root, "CREATED", DateTimeToVersit(o.Created, vkDateTime, tfUTC));
      AddIfSet(root, "LAST-MODIFIED", DateTimeToVersit(o.Modified, vkDateTime, tfUTC));
      AddIfSet(root, kUIDElement, o.UID);  // whole: no device limit to meet here
    }
    if (FEAS && (FAppointment || FMarker)) {
      AddIfSet(root, P("DTStamp"), Date(o.Modified, FMeeting, true));
      if (FMeeting) AddIfSet(root, P("GlobalObjId"), GlobalObjId(o.UID));
      else AddIfSet(root, P(kUIDElement), ShortUID());
    }
    if (o.Type_ == vctToDo) WriteTask();
    if (FAppointment || FJournal) WriteTimes();
    if (FAppointment) WriteBusy();
    // A meeting request carries no subject, body or attendees of its own.
    if (!FMeeting) {
      root.AddChild(P("Subject"), o.Summary);
      WriteEASBody(root, P("Body"), o.Description, o.AltDesc, FOpt);
      if (FJournal) {
        AddIfSet(root, P("OutlookType"), o.JournalType);
        AddIfSet(root, P("OutlookCompany"), o.Company);
      }
      if (FAppointment) WriteAttendees();
    }
    if (!FJournal && !o.Alarms.empty()) WriteReminder();
    if (!FJournal && o.Recurrence.Type_ != rtNone) WriteRecurrence();
    if (FEAS && FFull && !o.Attachments.empty()) WriteEASAttachments(root, o.Attachments);
    // The elements already stand in the caller's document, so there is no text to give.
    if (FInto) return std::string();
    std::string xml = FDoc.XML(true, false, 0);
    RecodeInvalidUTF8(xml);  // an object of an old writer keeps its code-page bytes
    if (!FEAS) return SIFUnescapeXML(xml);
    return xml;  // moved out, where a conditional expression would copy it
  }

 private:
  std::string P(const char* name) const { return FPrefix + name; }
  static void AddIfSet(TXMLObject& parent, const std::string& name, const std::string& text) {
    if (!text.empty()) parent.AddChild(name, text);
  }
  // SIF has no zone element: a zoned time goes out in UTC, so that it keeps
  // its instant rather than becoming this machine's floating clock time.
  std::string Date(TDateTime value, bool extended, bool toUTC) const {
    const TvTimeFormat format = !FEAS && FObj.TimeFormat == tfTZ ? tfUTC : FObj.TimeFormat;
    return FormatEASDateTime(value, FEAS, format, nullptr, extended, toUTC);
  }

  // Picks or creates the element that Write fills. It fails only outside EAS, for an object that
  // is neither appointment, task nor journal, and Write then gives an empty text.
  bool MakeRoot() {
    if (FInto) {
      FRoot = FInto;
      return FEAS || FAppointment || FMarker || FRealTask || FJournal;
    }
    if (FMeeting) {
      FRoot = FDoc.AddChild(kMeetingRoot, std::string());
      return true;
    }
    if (!FEAS) {
      const char* name = FAppointment || FMarker ? kSIFAppointment : FRealTask ? kSIFTask : FJournal ? kSIFJournal : nullptr;
      if (!name) return false;
      FRoot = FDoc.AddChild(name, std::string());
      return true;
    }
    FRoot = FDoc.AddChild(kEASRoot, std::string());
    auto add = [&](const auto& list) {
      for (const auto& ns : list) FRoot->AddAttribute(ns[0], ns[1], xetXML, false);
    };
    if (FAppointment) add(kAppointmentNamespaces);
    else if (FRealTask) add(kTaskNamespaces);
    else if (FJournal) add(kJournalNamespaces);
    return true;
  }

  void WriteZone() {
    // A calendar without zones gets this machine's zone, which stays in the calendar. Not so for a
    // changed occurrence: its temporary calendar is meant to have none, and the check below then
    // writes no zone.
    if (FCal.TimeZones.empty() && !(FOpt & easOccurrence)) FCal.TimeZones.push_back(LocalTimeZone());
    const auto index = static_cast<size_t>(FObj.TimeZoneIndex);
    if (FCal.TimeZones.empty() || FObj.DTStart == 0 || FObj.TimeZoneIndex < 0 || index >= FCal.TimeZones.size())
      return;
    FRoot->AddChild(P("TimeZone"), TimeZoneToEASBlob(FCal.TimeZones[index], true));
  }

  std::string Organizer() {
    // A reference, so the cleaned address is stored in the object, where WriteBusy later compares
    // it with the owner's.
    std::string& organizer = FObj.Organizer;
    if (!organizer.empty()) organizer = ExtractAddress(organizer, true);
    // Searching from index 1 asks for at least one character before the "@"; an organizer without
    // such an address is replaced by the owner.
    if (organizer.find('@', 1) == std::string::npos && FData) organizer = FData->OwnerEmail;
    return organizer;
  }

  // Cuts a UID of more than 64 characters for EAS targets with neither structured bodies nor full
  // items; the others receive it whole.
  std::string ShortUID() const {
    if (FObj.UID.size() > kUIDShortLength && !(FOpt & (easStructuredBody | easFullItem)))
      return FObj.UID.substr(0, kUIDShortLength);
    return FObj.UID;
  }

  void WriteTask() {
    TvCalendarObject& o = FObj;
    TXMLObject& root = *FRoot;
    // Stored in the object, so that later steps such as a relative reminder see the due date as
    // well.
    if (o.DTStart != 0 && o.Due == 0) o.Due = o.DTStart;
    if (FRealTask) {
      const int32_t p = o.Priority;
      root.AddChild(P("Importance"), p >= 1 && p <= 3 ? "2" : p >= 7 && p <= 9 ? "0" : "1");
      if (!FEAS || FFull) {
        if (FEAS) {
          const char* status = o.Status == vsINPROCESS ? "1" : o.Status == vsCOMPLETED ? "2" : o.Status == vsNone ? "3"
                             : o.Status == vsCANCELLED ? "4" : "0";
          root.AddChild("Status", status);
        }
        root.AddChild(P("PercentComplete"), std::to_string(o.PercentComplete));
      }
      if (o.DTStart != 0) {
        root.AddChild(P("StartDate"), Date(o.DTStart, true, false));
        root.AddChild(P("UTCStartDate"), Date(o.DTStart, true, true));
      }
      if (o.Due != 0) {
        root.AddChild(P("DueDate"), Date(o.Due, true, false));
        root.AddChild(P("UTCDueDate"), Date(o.Due, true, true));
      }
      AddIfSet(root, P("DateCompleted"), Date(o.Completed, true, false));
      root.AddChild(P("Complete"), o.Status == vsCOMPLETED ? "1" : "0");
      return;
    }
    // Marker tasks are shown as all-day items, so from here on the dates are plain positive day
    // numbers.
    TDateTime start = std::fabs(o.DTStart), due = std::fabs(o.Due);
    const TDateTime today = Today();
    // A completed task ends on the day it was completed, and a missing or later start is pulled
    // back to that day.
    if (o.Status == vsCOMPLETED) {
      const TDateTime completed = std::trunc(o.Completed);
      if (start == 0 || start > completed) start = completed;
      due = completed;
    } else {
      // An open task must stay visible, so an overdue one is stretched to today. With only a due
      // date, that day becomes the start: due 3 June, written on 10 June, spans 3 to 10 June.
      // ReadMarkerTimes holds the rules that undo this.
      if (start > 0) {
        if (today > due) due = today;
      } else if (due > 0 && today > due) {
        start = due;
        due = today;
      }
      if (start == 0) start = today;
      if (due == 0) due = today;
    }
    // The end of an all-day item is exclusive, so a task due on 10 June ends on 11 June.
    due += 1;
    AddIfSet(root, P("Start"), Date(start, false, true));
    AddIfSet(root, P("End"), Date(due, false, true));
    root.AddChild(P("AllDayEvent"), "1");
    root.AddChild(P("BusyStatus"), "1");
    root.AddChild(P("MeetingStatus"), o.Status == vsCANCELLED ? "5" : "0");
  }

  void WriteTimes() {
    const TvCalendarObject& o = FObj;
    const bool allDay = IsAllDayDate(o.DTStart);
    std::string start, end;
    // The day numbers go out as floating text, with no zone conversion that could move them to a
    // neighbouring day.
    if (FFull && allDay) {
      start = DateTimeToVersit(std::fabs(o.DTStart), vkDateTime, tfFloating);
      end = DateTimeToVersit(std::fabs(o.DTEnd), vkDateTime, tfFloating);
    } else {
      // SIF takes the last day of an all-day item, not the day after it.
      const TDateTime last = !FEAS && o.DTEnd < 0 ? o.DTEnd + 1 : o.DTEnd;
      start = Date(o.DTStart, FMeeting, true);
      end = Date(last, FMeeting, true);
    }
    AddIfSet(*FRoot, P("Start"), start);
    AddIfSet(*FRoot, P("End"), end);
    if (FAppointment) FRoot->AddChild(P("AllDayEvent"), allDay ? "1" : "0");
  }

  void WriteBusy() {
    const TvCalendarObject& o = FObj;
    // An explicit busy state wins; without one Transp decides, and an opaque item goes out as "1".
    const char* busy = o.BusyStatus == vbsFree        ? "0"
                       : o.BusyStatus == vbsTentative ? "1"
                       : o.BusyStatus == vbsBusy      ? "2"
                       : o.BusyStatus == vbsOOF       ? "3"
                       : o.Transp == vtTRANSPARENT    ? "0"
                                                      : "1";
    FRoot->AddChild(P("BusyStatus"), busy);
    if (FMeeting) return;
    int32_t status = 0;
    if (FFull) {
      status = o.Status == vsTENTATIVE ? 1 : o.Status == vsCONFIRMED ? 3 : o.Status == vsCANCELLED ? 5 : 0;
    } else if (!o.Attendees.empty()) {
      // Built from parts: 1 for a meeting, 2 more if somebody else organizes it, 4 more if it is
      // cancelled. Another organizer's cancelled meeting is thus 7, and an item without attendees
      // stays 0.
      status = 1 + (o.Status == vsCANCELLED ? 4 : 0) + (FData && o.Organizer != FData->OwnerEmail ? 2 : 0);
    }
    FRoot->AddChild(P("MeetingStatus"), std::to_string(status));
  }

  void WriteAttendees() {
    TXMLObject* list = nullptr;
    const bool details = FOpt & (easStructuredBody | easFullItem);
    for (const TvAttendee& a : FObj.Attendees) {
      if (a.Value.empty()) continue;
      // Created at the first attendee with an address, so that no empty list is written.
      if (!list) list = FRoot->AddChild(P("Attendees"), std::string());
      TXMLObject* e = list->AddChild("Attendee", std::string());
      e->AddChild("Email", a.Value);
      e->AddChild("Name", a.Name.empty() ? a.Value : a.Name);
      if (!details) continue;
      e->AddChild("AttendeeType", a.Role == "OPT-PARTICIPANT" ? "2" : a.Role == "NON-PARTICIPANT" ? "3" : "1");
      e->AddChild("Status", a.Status == vsACCEPTED ? "3" : a.Status == vsDECLINED ? "4" : "5");
    }
  }

  // Writes the alarms in the form the target can take. SIF and ordinary EAS items get one lead
  // time, real tasks a fixed time, and full items both a lead time and a due-by time.
  void WriteReminder() {
    TvCalendarObject& o = FObj;
    TXMLObject& root = *FRoot;
    TvAlarm& first = o.Alarms[0];
    const bool easRealTask = FEAS && FRealTask;
    // Apart from EAS tasks, the first alarm is sent as a lead time, so a trigger at a fixed moment
    // is set to 0, in the object too.
    if (!IsVersitDuration(first.Trigger) && !easRealTask) first.Trigger = 0;
    const bool relative = IsVersitDuration(first.Trigger);
    const TDateTime trigger = first.Trigger;
    const bool isPrivate = FData && FData->IsPrivate;
    const TDateTime start = std::fabs(o.DTStart);
    if (!FEAS) {
      root.AddChild("ReminderSet", "1");
      root.AddChild("ReminderOptions", first.Action == aaAudio ? "8" : "4");
      root.AddChild("ReminderMinutesBeforeStart", std::to_string(Minutes(std::fabs(trigger))));
    } else if (easRealTask) {
      if (!FFull && !isPrivate) return;
      root.AddChild(P("ReminderSet"), "1");
      // A relative trigger counts back from the due date, which WriteTask has already taken from
      // the start if it was missing.
      AddIfSet(root, P("ReminderTime"), Date(relative ? o.Due - std::fabs(trigger) : trigger, true, true));
    } else if (FFull) {
      std::optional<int32_t> minutes;
      std::string dueBy;
      for (const TvAlarm& a : o.Alarms) {
        if (IsVersitDuration(a.Trigger)) {
          minutes = Minutes(std::fabs(a.Trigger));
          FLastRelative = std::fabs(a.Trigger);
          // Acknowledged means at or after the moment the reminder fell due: for a start at 10:00
          // with 15 minutes' lead, an acknowledgement at 9:50 counts and one at 9:40 does not.
          if (a.LastAck >= start - std::fabs(a.Trigger)) FAcknowledged = true;
        } else if (a.LastAck == 0 || a.LastAck < a.Trigger) {
          dueBy = a.Trigger > kFarFutureTrigger ? kFarFuture : Date(a.Trigger, false, true);
        }
      }
      if (minutes) root.AddChild(P("Reminder"), std::to_string(*minutes));
      if (!dueBy.empty()) {
        root.AddChild("ReminderDueBy", dueBy);
        FDueByWritten = true;
      } else if (FAcknowledged && o.Recurrence.Type_ == rtNone) {
        root.AddChild("ReminderDueBy", kFarFuture);
        FDueByWritten = true;
      }
    } else if ((FOpt & easSharedReminders) || isPrivate) {
      if (o.Recurrence.Type_ != rtNone || first.LastAck == 0 || start - std::fabs(trigger) > first.LastAck) {
        root.AddChild(P("Reminder"), std::to_string(Minutes(std::fabs(trigger))));
      } else if (o.Alarms.size() > 1 && o.Alarms[1].Trigger <= start) {
        root.AddChild(P("Reminder"), std::to_string(Minutes(start - o.Alarms[1].Trigger)));
      }
    }
  }

  // SIF takes the pattern directly on the item, a meeting request inside a "Recurrences" list, and
  // other EAS items in an element of their own.
  void WriteRecurrence() {
    TvCalendarObject& o = FObj;
    TvRecurrence& r = o.Recurrence;
    TXMLObject* element = nullptr;
    std::unique_ptr<TXMLObject> own;
    int32_t instanceType = 0;
    if (!FEAS) {
      FRoot->AddChild("IsRecurring", "1");
      element = FRoot;
    } else if (FMeeting) {
      element = FRoot->AddChild(P("Recurrences"), std::string())->AddChild(P("Recurrence"), std::string());
      instanceType = 1;
    } else {
      // Kept apart until the pattern is complete, so that a "ReminderDueBy" found below lands in
      // the item ahead of it.
      own = std::make_unique<TXMLObject>();
      own->SetXMLTagName(P("Recurrence"));
      own->SetXMLNSTag(!FPrefix.empty());
      element = own.get();
    }
    WritePattern(*element, r);

    if (FEAS) {
      if (FRealTask) element->AddChild("Start", Date(o.DTStart, true, false));
      if (r.Until_ != 0) {
        TDateTime until = std::fabs(r.Until_);
        // Moves a date-only end to the last second of its day, so that an occurrence on that day
        // still belongs to the series.
        if (!(o.Type_ == vctToDo && FFull)) until += kEndOfDay;
        element->AddChild("Until", Date(until, FMeeting || FRealTask, false));
      }
    } else {
      AddIfSet(*element, "PatternStartDate", Date(o.DTStart, false, false));
      if (r.Until_ != 0) element->AddChild("PatternEndDate", Date(r.Until_, false, false));
      else element->AddChild("NoEndDate", "1");
    }
    if (own) {
      // The series' last reminder is acknowledged and no due-by time was sent, so the callback is
      // asked for the next occurrence. The lead time is subtracted to get the moment of the
      // reminder; 0 means there is none.
      if (FFull && !FDueByWritten && FAcknowledged && FCallback && FData) {
        const TDateTime next = FCallback(*FData);
        if (next != 0) AddIfSet(*FRoot, "ReminderDueBy", Date(next - FLastRelative, false, true));
      }
      FRoot->AddChild(std::move(own));
    }
    if (FMeeting) {
      if (o.RecurrenceID != 0) {
        AddIfSet(*FRoot, "RecurrenceId", Date(o.RecurrenceID, true, true));
        // 1 marks the whole series, 2 a single occurrence of it.
        instanceType = 2;
      }
      FRoot->AddChild("InstanceType", std::to_string(instanceType));
      FRoot->AddChild("ResponseRequested", "1");
    } else if (FAppointment && (!o.Exceptions.empty() || FCal.Objects.size() > 1)) {
      WriteExceptions();
    }
  }

  // Writes the rule, taking fields that are still 0 from the start date, since a rule may leave
  // its day implied by the start.
  void WritePattern(TXMLObject& element, TvRecurrence& r) {
    TDecodedDateTime d{};
    TryDecodeDateTime(std::fabs(FObj.DTStart), d);
    // One bit for each weekday: DayOfWeek 1 gives 1 and 4 gives 8. A value out of range gives 0.
    const int32_t dayBit = d.DayOfWeek >= 1 && d.DayOfWeek <= 7 ? 1 << (d.DayOfWeek - 1) : 0;
    // Which occurrence of its weekday the day is within the month: the 17th gives 16 / 7 + 1 = 3,
    // and the 29th to 31st give 5.
    const int32_t week = d.Day >= 1 ? (d.Day - 1) / 7 + 1 : 0;
    // Also stores the default in the object, so its recurrence is explicit after writing.
    auto orDefault = [](int32_t& field, int32_t value) -> int32_t& {
      if (field == 0) field = value;
      return field;
    };
    auto add = [&](const char* name, int32_t value) { element.AddChild(name, std::to_string(value)); };
    // Indexed by r.Type_ itself, so the order has to follow the enumeration. The numbers skip 4
    // and match the cases in ReadRecurrence.
    static constexpr const char* kTypes[] = {"", "0", "1", "2", "3", "5", "6"};
    element.AddChild("RecurrenceType", kTypes[r.Type_]);
    if (r.Occurences > 0) add("Occurrences", r.Occurences);
    switch (r.Type_) {
      case rtDaily:
        add("Interval", r.DayRepeat);
        // A daily rule without a weekday mask is valid, so no default is taken from the start
        // here.
        if (r.Day != 0) add("DayOfWeekMask", r.Day);
        break;
      case rtWeekly:
        add("Interval", r.WeekRepeat);
        add("DayOfWeekMask", orDefault(r.Day, dayBit));
        break;
      case rtMonthPosition:
        add("Interval", r.MonthRepeat);
        add("DayOfMonth", orDefault(r.DayRepeat, d.Day));
        break;
      case rtMonthDaily:
        add("Interval", r.MonthRepeat);
        add("Instance", orDefault(r.Week, week));
        add("DayOfWeekMask", orDefault(r.Day, dayBit));
        break;
      case rtYearMonthly:
        add("Interval", r.YearRepeat);
        add("DayOfMonth", orDefault(r.DayRepeat, d.Day));
        add("MonthOfYear", orDefault(r.Month, d.Month));
        break;
      case rtYearDaily:
        add("Interval", r.YearRepeat);
        add("MonthOfYear", orDefault(r.Month, d.Month));
        add("DayOfWeekMask", orDefault(r.Day, dayBit));
        add("Instance", orDefault(r.Week, week));
        break;
      default: break;
    }
  }

  void WriteExceptions() {
    TXMLObject* list = FRoot->AddChild(P("Exceptions"), std::string());
    for (const TvException& e : FObj.Exceptions) {
      if (!FEAS) {
        list->AddChild("ExcludeDate", Date(e.Date, false, false));
        continue;
      }
      TXMLObject* x = list->AddChild("Exception", std::string());
      x->AddChild("IsDeleted", "1");
      x->AddChild("ExceptionStartTime", Date(e.Date, false, false));
    }
    // Starts at 1, after the series. The original start identifies the occurrence even if its own
    // start has moved.
    for (size_t i = 1; i < FCal.Objects.size(); ++i) {
      TXMLObject* x = list->AddChild("Exception", std::string());
      x->AddChild("IsDeleted", "0");
      x->AddChild("ExceptionStartTime", Date(FCal.Objects[i]->RecurrenceID, false, false));
      WriteOccurrence(*x, i);
    }
  }

  // The occurrence written as an item of its own, in a calendar of its own
  // (lent there for the call, without zones), straight into its
  // "Exception" element.
  void WriteOccurrence(TXMLObject& exception, size_t index) {
    TvCalendarObject* occurrence = FCal.Objects[index].get();
    TvCalendar single;
    single.Data.Format = FCal.Data.Format;
    // Gives the occurrence the series' time format, so its times are written in the same form as
    // the series' own.
    occurrence->TimeFormat = FObj.TimeFormat;
    const TLentObject lent(single, occurrence);
    // A named variable, because the writer keeps only a reference to the callback.
    const TReminderCallback none;
    // Without reminder data there is no owner address to fall back on and the item does not count
    // as private. The added option keeps WriteZone from putting a local zone into the temporary
    // calendar.
    TCalendarWriter(single, FEAS, FOpt | easOccurrence, none, nullptr, &exception).Write();
  }

  TXMLObject* const FInto;
  TvCalendar& FCal;
  TvCalendarObject& FObj;
  const bool FEAS;
  const int32_t FOpt;
  const bool FMeeting, FFull, FMarker, FRealTask, FAppointment, FJournal;
  const TReminderCallback& FCallback;
  TReminderCallbackData* FData;
  std::string FPrefix;
  TXMLObject FDoc;
  TXMLObject* FRoot = nullptr;
  // Set by WriteReminder and read by WriteRecurrence, together with the lead time below.
  bool FDueByWritten = false, FAcknowledged = false;
  TDateTime FLastRelative = 0;
};

}  // namespace

// Reads an item into Calendar if there is one, else into CalObject, else into a new object, and
// returns the calendar text, empty if no item could be read. The objects passed in stay the
// caller's.
std::string EASToVCalendar(const std::string& XML, bool EAS, int32_t Options, TvCalendar* Calendar, bool IsPrivate,
                           TvCalendarObject* CalObject, const TvAttendees* BaseAttendees,
                           const std::string& OwnerEmail) {
  TReadArgs args;
  args.EAS = EAS;
  args.Options = Options;
  args.Calendar = Calendar;
  args.IsPrivate = IsPrivate;
  // A given calendar takes precedence, so the two targets are never both set.
  args.CalObject = Calendar ? nullptr : CalObject;
  args.BaseAttendees = BaseAttendees;
  args.OwnerEmail = OwnerEmail.substr(0, 255);
  return ReadItem(XML, args);
}

// Gives an empty text for a calendar without objects; the check must come first, as the writer
// dereferences the first object when it is made. The calendar is not const because writing fills
// in defaults.
std::string VCalendarToEASXML(TvCalendar& Calendar, bool EAS, int32_t Options,
                              const TReminderCallback& ReminderCallback, TReminderCallbackData* ReminderData) {
  if (!Calendar.Object0()) return std::string();
  return TCalendarWriter(Calendar, EAS, Options, ReminderCallback, ReminderData).Write();
}

}  // namespace gs
