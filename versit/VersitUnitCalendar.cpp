// Part of unit VersitUnit: the calendar document and its components, read
// into fields and rebuilt from them.
#include "versit/VersitUnitCalendar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string_view>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "mime/MimeUnitAddress.h"
#include "versit/VersitNameIndex.h"

namespace gs {

namespace {

constexpr char kCalendarObject[] = "VCALENDAR";
constexpr char kTimeZoneBlock[] = "VTIMEZONE";
constexpr char kAlarmBlock[] = "VALARM";
constexpr char kVersion20[] = "2.0";
constexpr char kVersion10[] = "1.0";
constexpr char kEndPrefix[] = "END:";
constexpr char kCRLF[] = "\r\n";

constexpr char kTZIDParam[] = "TZID";
constexpr char kFBTypeParam[] = "FBTYPE";
constexpr char kSummaryParam[] = "X-SUMMARY";

constexpr char kGeoName[] = "GEO";
constexpr char kAltDescName[] = "X-ALT-DESC";
constexpr char kLocationName[] = "LOCATION";
constexpr char kCommentName[] = "COMMENT";
constexpr char kURLName[] = "URL";
constexpr char kContactName[] = "CONTACT";
constexpr char kOrganizerName[] = "ORGANIZER";
constexpr char kOutlookSenderName[] = "X-MS-OLK-SENDER";
constexpr char kMeetingName[] = "X-TARNVEK-MEETING";
constexpr char kIntendedStatusName[] = "X-MICROSOFT-CDO-INTENDEDSTATUS";
constexpr char kBusyStatusName[] = "X-MICROSOFT-CDO-BUSYSTATUS";
constexpr char kAllDayName[] = "X-MICROSOFT-CDO-ALLDAYEVENT";
constexpr char kDTStartName[] = "DTSTART";
constexpr char kDTEndName[] = "DTEND";
constexpr char kDueName[] = "DUE";
constexpr char kCompletedName[] = "COMPLETED";
constexpr char kPercentName[] = "PERCENT-COMPLETE";
constexpr char kDurationName[] = "DURATION";
constexpr char kPriorityName[] = "PRIORITY";
constexpr char kSequenceName[] = "SEQUENCE";
constexpr char kStatusName[] = "STATUS";
constexpr char kTranspName[] = "TRANSP";
constexpr char kJournalTypeName[] = "X-OUTLOOK-TYPE";
constexpr char kCompanyName[] = "X-OUTLOOK-COMPANIES";
constexpr char kRRuleName[] = "RRULE";
constexpr char kRecurrenceIDName[] = "RECURRENCE-ID";
constexpr char kExDateName[] = "EXDATE";
constexpr char kAttendeeName[] = "ATTENDEE";
constexpr char kFreeBusyName[] = "FREEBUSY";
constexpr char kAudioAlarmName[] = "AALARM";
constexpr char kDisplayAlarmName[] = "DALARM";
constexpr char kTrueWord[] = "true";

template <size_t N>
constexpr int32_t High(const std::string_view (&)[N]) {
  return static_cast<int32_t>(N) - 1;
}

// Position of Text in the word list (ASCII case ignored); 0 without a match.
template <size_t N>
int32_t WordIndex(const std::string_view (&words)[N], const std::string& text) {
  bool found = false;
  return IndexOfText(words, High(words), text, found);
}

// The word of a position; empty for one outside the list (a field set to a
// value its enumeration does not have).
template <size_t N>
std::string WordOf(const std::string_view (&words)[N], size_t index) {
  return index < N ? std::string(words[index]) : std::string();
}

// The zone of the calendar named Id (compared exactly); none when the
// calendar has no such zone.
const TvTimeZone* FindZone(const TvCalendar* calendar, const std::string& id) {
  if (!calendar || id.empty()) return nullptr;
  for (const TvTimeZone& zone : calendar->TimeZones)
    if (zone.TZID == id) return &zone;
  return nullptr;
}

// A whole day nearest to a date-time, marked all-day; 0 stays 0. A value
// that is all-day already keeps its day.
TDateTime RoundToAllDay(TDateTime value) {
  if (value == 0) return 0;
  return -std::trunc(std::fabs(value) + 0.5);
}

size_t MaxEntries(const TVersitParser& parser) { return static_cast<size_t>(std::max(parser.Limits.MaxEntries, 0)); }

// The properties a component reads, by name; kObjectNames holds the names
// in the same order, sorted for the lookup.
// clang-format off
enum TObjectName : uint8_t {
  onAALARM, onATTACH, onATTENDEE, onCATEGORIES, onCLASS, onCOMMENT, onCOMPLETED, onCONTACT, onCREATED, onDALARM,
  onDESCRIPTION, onDTEND, onDTSTAMP, onDTSTART, onDUE, onDURATION, onEXDATE, onFREEBUSY, onGEO, onLAST_MODIFIED,
  onLOCATION, onORGANIZER, onPERCENT_COMPLETE, onPRIORITY, onRECURRENCE_ID, onRRULE, onSEQUENCE, onSTATUS,
  onSUMMARY, onTRANSP, onUID, onURL, onX_ALT_DESC, onX_MICROSOFT_CDO_ALLDAYEVENT, onX_MICROSOFT_CDO_BUSYSTATUS,
  onX_MICROSOFT_CDO_INTENDEDSTATUS, onX_OUTLOOK_COMPANIES, onX_OUTLOOK_TYPE, onX_SERVER_UID, onX_TARNVEK_MEETING,
  kObjectNameCount
};
constexpr std::string_view kObjectNames[] = {
    kAudioAlarmName, kVersitAttachName, kAttendeeName, kVersitCategoriesName, kVersitClassName, kCommentName,
    kCompletedName, kContactName, kVersitCreatedName, kDisplayAlarmName, kVersitDescriptionName, kDTEndName,
    kVersitDTStampName, kDTStartName, kDueName, kDurationName, kExDateName, kFreeBusyName, kGeoName,
    kVersitLastModifiedName, kLocationName, kOrganizerName, kPercentName, kPriorityName, kRecurrenceIDName,
    kRRuleName, kSequenceName, kStatusName, kVersitSummaryName, kTranspName, kVersitUIDName, kURLName, kAltDescName,
    kAllDayName, kBusyStatusName, kIntendedStatusName, kCompanyName, kJournalTypeName, kVersitServerUIDName,
    kMeetingName};
// clang-format on
static_assert(std::size(kObjectNames) == kObjectNameCount);
static_assert(std::is_sorted(std::begin(kObjectNames), std::end(kObjectNames)));
static_assert(kObjectNames[onDTSTART] == kDTStartName && kObjectNames[onURL] == kURLName &&
              kObjectNames[onX_TARNVEK_MEETING] == kMeetingName && kObjectNames[onEXDATE] == kExDateName);

// The names whose every property the component reads, in document order.
constexpr bool IsListName(TObjectName n) {
  return n == onAALARM || n == onATTACH || n == onATTENDEE || n == onCATEGORIES || n == onDALARM || n == onEXDATE ||
         n == onFREEBUSY || n == onURL;
}

// The properties of a parsed component, found in one pass.
struct TObjectIndex : TVersitNameIndex<kObjectNameCount> {
  std::string Param(TObjectName n, const char* name) const {
    return Last[n] ? TVersitParser::GetAttributeValue(*Last[n], name) : std::string();
  }
};

TObjectIndex IndexObject(TvCalendarObject& object) {
  static const TVersitNameBuckets<kObjectNameCount> buckets(kObjectNames);
  return {IndexVersitNames(object, kObjectNames, buckets,
                           [](size_t n) { return IsListName(static_cast<TObjectName>(n)); })};
}

}  // namespace

// ---- the document ---------------------------------------------------------------------

TvCalendar::TvCalendar() {
  Data.DefaultFormatVersion = kVersion20;
  TvCalendar::ClearVersit(false);
}

TvCalendar::~TvCalendar() { ClearObjects(); }

void TvCalendar::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  ClearObjects();
  TimeZones.clear();
}

void TvCalendar::ClearObjects() { Objects.clear(); }

TvCalendarObject* TvCalendar::Object0() const { return Objects.empty() ? nullptr : Objects.front().get(); }

TvCalendarObject& TvCalendar::AddObject(std::unique_ptr<TvCalendarObject> Object) {
  Object->ParentObject = this;
  Objects.push_back(std::move(Object));
  return *Objects.back();
}

bool TvCalendar::SetVersit(const std::string& Obj, bool, bool SetPlain) {
  const bool result = TXVersitParser::SetVersit(Obj, true, SetPlain);
  // Zones first: the objects look their TZID up among them while reading.
  if (Data.Format == vf8bit) {
    for (const TVersitItem& item : Data.Items) {
      if (item.Name != kTimeZoneBlock) continue;
      VersitToTimeZone(item.Value, TimeZones.emplace_back(), Data.Format);
    }
  }
  // Components come from nested blocks only, whose property is named after
  // the block: a property whose value merely reads as a component (an
  // extension "X-A:BEGIN:VTODO") would become an object on every read while
  // the property itself is kept, and multiply.
  ClearObjects();
  for (const TVersitItem& item : Data.Items) {
    bool found = false;
    IndexOfText(VersitCalendarTypeTexts, High(VersitCalendarTypeTexts), item.Name, found);
    if (!found) continue;
    auto object = std::make_unique<TvCalendarObject>(this);
    object->SetVersit(item.Value);
    object->Data.Version.clear();
    object->Data.ProdID.clear();
    if (object->Data.ObjectType == item.Name) Objects.push_back(std::move(object));
  }
  Data.Items.clear();
  InvalidatePropertyHash();
  return result;
}

void TvCalendar::GetItems() {
  Data.ObjectType = kCalendarObject;
  if (Data.Version.empty()) Data.Version = Data.Format == vf7bit ? kVersion10 : kVersion20;
  Data.ProdID.clear();
  if (Data.Format != vf8bit) return;
  for (const TvTimeZone& zone : TimeZones) Data.Other += TimeZoneToVersit(zone, Data.Format);
}

// The calendar's own properties go before its components, where iCalendar
// readers expect them: the base writer would put Other (the zones and
// objects) first, so Other is held back and put in before the END line.
std::string TvCalendar::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  GetItems();
  for (const std::unique_ptr<TvCalendarObject>& object : Objects) {
    object->Data.Format = Data.Format;
    Data.Other += object->GetVersit(Recreate);
  }
  std::string components;
  components.swap(Data.Other);
  std::string text = TXVersitParser::GetVersit(Recreate);
  const size_t endLine = sizeof(kEndPrefix) - 1 + Data.ObjectType.size() + sizeof(kCRLF) - 1;
  text.insert(text.size() - std::min(endLine, text.size()), components);
  Data.Other.swap(components);
  return text;
}

// ---- the components -------------------------------------------------------------------

TvCalendarObject::TvCalendarObject(TvCalendar* Parent) : ParentObject(Parent) {
  if (Parent) {
    Data.Format = Parent->Data.Format;
    Limits = Parent->Limits;
  }
  TvCalendarObject::ClearVersit(false);
}

void TvCalendarObject::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  TimeFormat = tfUTC;
  TimeZoneIndex = 0;
  UID.clear();
  ServerUID.clear();
  Geo.clear();
  Categories.clear();
  Description.clear();
  AltDesc.clear();
  Location.clear();
  Summary.clear();
  Comment.clear();
  Organizer.clear();
  Contact.clear();
  MeetingId.clear();
  URL.clear();
  DTStart = DTEnd = Completed = Due = 0;
  Created = Modified = DTStamp = 0;
  Priority = PercentComplete = Sequence = 0;
  RecurrenceID = 0;
  Status = vsNone;
  Transp = vtOPAQUE;
  Class_ = vcPublic;
  BusyStatus = vbsNone;
  Recurrence = TvRecurrence();
  KeptRule = TvKeptRule();
  Attachments.clear();
  Attendees.clear();
  FreeBusy.clear();
  Alarms.clear();
  Exceptions.clear();
}

bool TvCalendarObject::SetVersit(const std::string& Obj, bool, bool SetPlain) {
  const bool result = TXVersitParser::SetVersit(Obj, true, SetPlain);
  bool found = false;
  const int32_t type = IndexOfText(VersitCalendarTypeTexts, High(VersitCalendarTypeTexts), Data.ObjectType, found);
  Type_ = found ? static_cast<TVersitCalendarType>(type) : vctEvent;
  const bool task = Type_ == vctToDo;
  const size_t maxEntries = MaxEntries(*this);
  const TObjectIndex ix = IndexObject(*this);
  // A mapped extension is taken from the pass-through list, so it is
  // written once, from its field.
  auto take = [&](TObjectName n) -> const std::string& {
    if (ix.Last[n]) DeleteX(std::string(kObjectNames[n]), true);
    return ix.Value(n);
  };

  Geo = ix.Value(onGEO);
  // Several CATEGORIES properties (one category each, as libical writes
  // them) make one list.
  Categories.clear();
  for (const PVersitItem c : ix.All[onCATEGORIES]) {
    if (c->Value.empty()) continue;
    if (!Categories.empty()) Categories += ',';
    Categories += c->Value;
  }
  Description = ix.Value(onDESCRIPTION);
  const PVersitItem altDesc = ix.Last[onX_ALT_DESC];
  AltDesc = altDesc && IsHTMLText(*altDesc) ? altDesc->Value : std::string();
  take(onX_ALT_DESC);
  Location = ix.Value(onLOCATION);
  Summary = ix.Value(onSUMMARY);
  Comment = ix.Value(onCOMMENT);
  UID = ix.Value(onUID);
  ServerUID = take(onX_SERVER_UID);
  URL.clear();
  for (const PVersitItem u : ix.All[onURL]) URL.push_back(u->Value);
  Contact = ix.Value(onCONTACT);

  const PVersitItem organizer = ix.Last[onORGANIZER];
  Organizer = organizer ? FormatAddress(GetAttributeValue(*organizer, kVersitCNParam),
                                        RemoveMailtoPrefix(organizer->Value), true)
                        : std::string();
  DeleteX(kOutlookSenderName, true);
  MeetingId = take(onX_TARNVEK_MEETING);

  if (ix.Last[onX_MICROSOFT_CDO_INTENDEDSTATUS])
    BusyStatus = static_cast<TVersitBusyStatus>(
        WordIndex(VersitBusyStatusTexts, ix.Value(onX_MICROSOFT_CDO_INTENDEDSTATUS)));
  else if (ix.Last[onX_MICROSOFT_CDO_BUSYSTATUS])
    BusyStatus =
        static_cast<TVersitBusyStatus>(WordIndex(VersitBusyStatusTexts, ix.Value(onX_MICROSOFT_CDO_BUSYSTATUS)));
  DeleteX(kIntendedStatusName, true);
  DeleteX(kBusyStatusName, true);

  // The zone of the start is the object's zone, and the object is written
  // in that zone again: in another zone a rule would repeat at other wall
  // times once the two zones' daylight saving differs. A date property
  // naming another zone of the calendar is read in that one, so its instant
  // stays right (a flight leaving in one zone and landing in another).
  const TvTimeZone* zone = FindZone(ParentObject, ix.Param(onDTSTART, kTZIDParam));
  if (zone) TimeZoneIndex = zone - ParentObject->TimeZones.data();
  auto zoneOf = [&](const TVersitItem* item) {
    const TvTimeZone* own = item ? FindZone(ParentObject, GetAttributeValue(*item, kTZIDParam)) : nullptr;
    return own ? own : zone;
  };
  auto readDate = [&](TObjectName n) {
    return VersitToDateTime(ix.Value(n), vkDateTime, &TimeFormat, zoneOf(ix.Last[n]));
  };
  DTStart = VersitToDateTime(ix.Value(onDTSTART), vkDateTime, &TimeFormat, zone);
  if (task) {
    Due = readDate(onDUE);
    Completed = readDate(onCOMPLETED);
    PercentComplete = AnsiToInt(ix.Value(onPERCENT_COMPLETE));
  } else {
    DTEnd = readDate(onDTEND);
  }

  // Rounded to the nearest day; a date that is all-day already keeps it.
  if (LowerCaseAscii(ix.Value(onX_MICROSOFT_CDO_ALLDAYEVENT)) == kTrueWord) {
    DTStart = RoundToAllDay(DTStart);
    DTEnd = RoundToAllDay(DTEnd);
  }

  if (DTEnd == 0 && Due == 0 && DTStart != 0) {
    const TDateTime duration = VersitToDateTime(ix.Value(onDURATION), vkDuration);
    TDateTime end = 0;
    if (DTStart < 0) {
      const TDateTime days = std::trunc(duration);
      end = DTStart - (days == 0 ? 1 : days);
    } else {
      end = DTStart + duration;
    }
    (task ? Due : DTEnd) = end;
  }
  if (task) {
    if (DTStart != 0 && Due == 0) Due = DTStart;
  } else if (DTEnd != 0 && DTStart == 0) {
    DTStart = DTEnd;
  }

  DTStamp = VersitToDateTime(ix.Value(onDTSTAMP), vkDateTime);
  Created = VersitToDateTime(ix.Value(onCREATED), vkDateTime);
  Modified = VersitToDateTime(ix.Value(onLAST_MODIFIED), vkDateTime);
  Priority = AnsiToInt(ix.Value(onPRIORITY));
  Sequence = AnsiToInt(ix.Value(onSEQUENCE));
  Status = static_cast<TVersitStatus>(WordIndex(VersitStatusTexts, ix.Value(onSTATUS)));
  Transp = static_cast<TVersitTransp>(WordIndex(VersitTranspTexts, ix.Value(onTRANSP)));
  Class_ = static_cast<TVersitClass>(WordIndex(VersitClassTexts, ix.Value(onCLASS)));
  JournalType = take(onX_OUTLOOK_TYPE);
  Company = take(onX_OUTLOOK_COMPANIES);
  const std::string rule = ix.Value(onRRULE);
  Recurrence = VersitToRecurrence(rule, Data.Format);
  KeptRule = TvKeptRule();
  // A kept rule is written raw: one holding a line break or another control
  // byte (hostile text gives one) is not kept.
  if (!RecurrenceHoldsText(rule, Recurrence, Data.Format) && !HasVersitControlByte(rule))
    KeptRule = TvKeptRule{rule, Data.Format, Recurrence};

  // Written in the object's zone with its TZID, so read back in the zone it
  // names; without a known zone as local time.
  RecurrenceID = VersitToDateTime(ix.Value(onRECURRENCE_ID), vkDateTime, nullptr,
                                  FindZone(ParentObject, ix.Param(onRECURRENCE_ID, kTZIDParam)));

  // One EXDATE may list several dates, separated by commas.
  if (Recurrence.Type_ != rtNone || !KeptRule.Text.empty()) {
    Exceptions.clear();
    for (const PVersitItem e : ix.All[onEXDATE]) {
      const TvTimeZone* exZone = zoneOf(e);
      size_t from = 0;
      while (from <= e->Value.size() && Exceptions.size() < maxEntries) {
        const size_t comma = std::min(e->Value.find(',', from), e->Value.size());
        const std::string date = Trim(std::string_view(e->Value).substr(from, comma - from));
        if (!date.empty()) Exceptions.push_back(TvException{VersitToDateTime(date, vkDateTime, nullptr, exZone)});
        from = comma + 1;
      }
    }
  }

  Attendees.clear();
  for (const PVersitItem a : ix.All[onATTENDEE]) Attendees.push_back(VersitToAttendee(*a));
  FreeBusy.clear();
  for (const PVersitItem f : ix.All[onFREEBUSY]) {
    TvFreeBusy period = VersitToFreeBusy(f->Value);
    period.Type_ = static_cast<TVersitFBType>(WordIndex(VersitFBTypeTexts, GetAttributeValue(*f, kFBTypeParam)));
    period.SLabel = GetAttributeValue(*f, kSummaryParam);
    FreeBusy.push_back(std::move(period));
  }
  Attachments.clear();
  for (const PVersitItem a : ix.All[onATTACH]) Attachments.push_back(VersitToAttachment(*a));

  // A task's alarms count from its due date. The block form converts
  // between start and end, so it takes the dates as start and end; the 1.0
  // form counts from the first date, the one the writer counts from.
  Alarms.clear();
  if (Data.Format == vf8bit) {
    const TDateTime alarmStart = DTStart, alarmEnd = task ? Due : DTEnd;
    for (const TVersitItem& item : Data.Items) {
      if (Alarms.size() >= maxEntries) break;
      if (item.Name == kAlarmBlock)
        Alarms.push_back(VersitToAlarm(alarmStart, alarmEnd, item.Value, Data.Format, item.Name, task));
    }
  } else {
    const TDateTime base = task ? Due : DTStart, other = task ? DTStart : DTEnd;
    for (const TObjectName n : {onAALARM, onDALARM})
      for (const PVersitItem a : ix.All[n]) {
        if (Alarms.size() >= maxEntries) break;
        Alarms.push_back(VersitToAlarm(base, other, a->Value, Data.Format, std::string(kObjectNames[n]), task));
      }
  }
  return result;
}

std::string TvCalendarObject::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

void TvCalendarObject::GetItems() {
  Data.ObjectType = WordOf(VersitCalendarTypeTexts, Type_);
  const bool task = Type_ == vctToDo;
  AddItem(kGeoName, Geo, veNone);
  CategoriesToVersit(Categories, *this);
  AddItem(kVersitDescriptionName, Description, veNone);
  AddHTMLText(kAltDescName, AltDesc);
  AddItem(kLocationName, Location, veNone);
  AddItem(kVersitSummaryName, Summary, veNone);
  AddItem(kCommentName, Comment, veNone);
  AddItem(kVersitUIDName, UID, veNone);
  AddItem(kVersitServerUIDName, ServerUID, veNone);
  for (const std::string& u : URL) AddItem(kURLName, u, veNone);
  AddItem(kContactName, Contact, veNone);
  AddItem(kMeetingName, MeetingId, veNone);

  if (!Organizer.empty()) {
    std::string mailbox, name;
    SplitAddress(Organizer, mailbox, name, true);
    const PVersitItem item = AddItem(kOrganizerName, kVersitMailtoPrefix + mailbox, veNone);
    if (!name.empty()) AddAttribute(*item, kVersitCNParam, name);
  }

  const TvTimeZone* zone = TimeZone();
  if (zone && Data.Format == vf7bit) {
    TimeFormat = tfUTC;
    zone = nullptr;
  }
  auto addDate = [&](const char* name, TDateTime value) {
    PVersitItem item = nullptr;
    DateTimeToVersit(value, vkDateTime, TimeFormat, zone, name, this, &item);
    if (zone && item) AddAttribute(*item, kTZIDParam, zone->TZID);
  };
  auto addUTC = [&](const char* name, TDateTime value) {
    DateTimeToVersit(value, vkDateTime, tfUTC, nullptr, name, this);
  };

  addDate(kDTStartName, DTStart);
  if (task) {
    addDate(kDueName, Due);
    addDate(kCompletedName, Completed);
    AddItem(kPercentName, std::to_string(PercentComplete), veNone);
  } else {
    addDate(kDTEndName, DTEnd);
  }
  addUTC(kVersitCreatedName, Created);
  addUTC(kVersitLastModifiedName, Modified);
  if (DTStamp == 0) DTStamp = Modified;
  addUTC(kVersitDTStampName, DTStamp);

  if (Type_ != vctFreeBusy) {
    AddItem(kPriorityName, std::to_string(Priority), veNone);
    AddItem(kSequenceName, std::to_string(Sequence), veNone);
    AddItem(kVersitClassName, WordOf(VersitClassTexts, Class_), veNone);
  }
  if (BusyStatus != vbsNone) AddItem(kBusyStatusName, WordOf(VersitBusyStatusTexts, BusyStatus), veNone);
  if (Status != vsNone) AddItem(kStatusName, WordOf(VersitStatusTexts, Status), veNone);
  AddItem(kTranspName, WordOf(VersitTranspTexts, Transp), veNone);
  AddItem(kJournalTypeName, JournalType, veNone);
  AddItem(kCompanyName, Company, veNone);

  const bool kept = !KeptRule.Text.empty() && KeptRule.Format == Data.Format && KeptRule.Read == Recurrence;
  AddItem(kRRuleName, kept ? KeptRule.Text : RecurrenceToVersit(Recurrence, Data.Format, DTStart < 0), vePlain);
  addDate(kRecurrenceIDName, RecurrenceID);
  if (Recurrence.Type_ != rtNone || kept)
    for (const TvException& e : Exceptions) addDate(kExDateName, e.Date);

  for (const TvAttachment& a : Attachments) AttachmentToVersit(*this, a);
  for (const TvAttendee& a : Attendees) AttendeeToVersit(*this, a);

  const TDateTime base = task ? Due : DTStart;
  for (const TvAlarm& alarm : Alarms) {
    if (Data.Format == vf8bit) {
      AddItem(kVersitBeginName, AlarmToVersit(base, alarm, vf8bit, task), vePlain);
    } else if (alarm.Action == aaAudio || alarm.Action == aaDisplay) {
      AddItem(alarm.Action == aaAudio ? kAudioAlarmName : kDisplayAlarmName,
              AlarmToVersit(base, alarm, vf7bit, task), veNone);
    }
  }

  for (const TvFreeBusy& f : FreeBusy) {
    const PVersitItem item = AddItem(kFreeBusyName, FreeBusyToVersit(f), veNone);
    if (!item) continue;
    AddAttribute(*item, kFBTypeParam, WordOf(VersitFBTypeTexts, f.Type_));
    if (!f.SLabel.empty()) AddAttribute(*item, kSummaryParam, f.SLabel);
    if (!f.UID.empty()) AddAttribute(*item, kVersitServerUIDName, f.UID);
  }
}

const TvTimeZone* TvCalendarObject::TimeZone() const {
  if (TimeFormat != tfTZ || !ParentObject || TimeZoneIndex < 0 ||
      static_cast<size_t>(TimeZoneIndex) >= ParentObject->TimeZones.size())
    return nullptr;
  return &ParentObject->TimeZones[static_cast<size_t>(TimeZoneIndex)];
}

void TvCalendarObject::SetTimeZone(const TvTimeZone& TZ) {
  TimeFormat = tfTZ;
  if (!ParentObject) return;
  TvTimeZones& zones = ParentObject->TimeZones;
  const auto same = std::find_if(zones.begin(), zones.end(), [&](const TvTimeZone& z) { return z.TZID == TZ.TZID; });
  if (same == zones.end()) {
    zones.push_back(TZ);
    TimeZoneIndex = static_cast<intptr_t>(zones.size()) - 1;
  } else {
    TimeZoneIndex = same - zones.begin();
  }
}

bool TvCalendarObject::GetAllDay() const { return IsAllDayDate(Type_ == vctToDo ? Due : DTStart); }

void TvCalendarObject::SetAllDay(bool AllDay) {
  auto mark = [AllDay](TDateTime& value) {
    if (value != 0) value = SetAllDayDate(value, AllDay);
  };
  mark(DTStart);
  if (Type_ == vctToDo) {
    mark(Due);
  } else {
    mark(DTEnd);
    mark(RecurrenceID);
  }
}

TDateTime TvCalendarObject::ConvertDateTime(TDateTime FD, bool FromUTC) const {
  const TvTimeZone* zone = TimeZone();
  if (!zone) return FD;
  const double offset = TimeZoneBias(FD, *zone, true);
  return FromUTC ? FD + offset : FD - offset;
}

}  // namespace gs
