/*
 * Exports one stored groupware item as versit text, XML or plain text, and imports such data as
 * items. Export loads the row, decides how much the session may see, fills a calendar or note
 * model and serialises it; a series calls the export again for its replacing events. Import runs
 * inside a session transaction: the data is brought into a model, and each item's row is written
 * before its recurrence, attendees, reminders, attributes and attachments, which are saved under
 * the id that write returns. TImportState carries the request and its outcome through these steps,
 * and failures are reported in the session's LastError.
 */
#include "groupware/records/GWEventVersit.h"

#include <set>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitPaths.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCoreZones.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWEventSubRecords.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitAttachments.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitLog.h"
#include "versit/EASCalendar.h"
#include "versit/EASNotes.h"
#include "versit/FileItems.h"
#include "versit/VersitConvert.h"
#include "versit/VersitUnitCalendar.h"
#include "versit/VersitUnitNote.h"

namespace gs {

namespace {

constexpr const char* kHTMLFormat = "text/html";
constexpr const char* kPlainFormat = "text/plain";
constexpr const char* kMailtoPrefix = "mailto:";
constexpr const char* kXMLTarget = "xml";
constexpr const char* kNoteObjectType = "VNOTE";
constexpr const char* kNoteRoot = "note";
constexpr const char* kFileRoot = "File";
constexpr const char* kNotesPrefix = "Notes:";
constexpr const char* kNoEditCounter = ";NOEDITCOUNTER";
constexpr const char* kDroppedParamText = "Groupware import: write parameter dropped: ";
constexpr size_t kNoteTitleMax = 64;

// EvnFlags bits.
constexpr int32_t kFlagOwnOrganizer = 1;
constexpr int32_t kFlagOtherOrganizer = 2;
constexpr int32_t kFlagFree = 4;
constexpr int32_t kFlagTentative = 8;
constexpr int32_t kFlagOutOfOffice = 16;
// The three bits are read as alternatives. None set means busy, and a value with two set, such as
// 12, equals no single case in ExportCalendar and goes out as busy too.
constexpr int32_t kFlagBusyMask = kFlagFree | kFlagTentative | kFlagOutOfOffice;

// LastError codes of refused imports and failed commits.
constexpr int32_t kErrorNoObject = 14;
constexpr int32_t kErrorUIDExists = 15;
constexpr int32_t kErrorCommit = 10;

// The item columns a client's ";PARAMS=" may write: the item's own values,
// no keys, owners, links or the UID.
const std::set<std::string>& ClientColumns() {
  // Names must be lower case here, because AllowedExtraParams folds the client's name before
  // looking it up; an entry with a capital would not match.
  static const std::set<std::string> columns = {
      "evnfolder",   "evnflags",     "evntitle",       "evntype",       "evnnote",      "evndescformat",
      "evnlocation", "evncontact",   "evnorganizer",   "evnpriority",   "evncomplete",  "evnurl",
      "evnstatus",   "evnsharetype", "evntimeformat",  "evnstartdate",  "evnstarttime", "evnenddate",
      "evnendtime",  "evncompleted", "evnsequence",    "evnmeetingid",
  };
  return columns;
}

bool IsNoteClass(const std::string& Class) {
  // The answer chooses between ExportNote and ExportCalendar, so a class not named here, an
  // occurrence included, is exported as a calendar item.
  return Class == EventLetter("EVENTCLASSNOTE") || Class == EventLetter("EVENTCLASSGROUPCHAT") ||
         Class == EventLetter("EVENTCLASSFILE");
}

bool HasKey(const std::string& Params, const char* Key) { return FindParamKey(Params, Key) > 0; }

std::string KeyValue(const std::string& Params, const char* Key) {
  return GetOrSetParamValue(Params, Key, false, false, std::string());
}

// The session's folder is not shared.
bool FolderIsPrivate(const std::string& SessionID) {
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GroupwareAPI().GetFolderInfo(SessionID), index);
  // Only an explicit "0" counts as private. If the folder row cannot be read, the folder is
  // reported as not private.
  return !rows.empty() && GetResultField(rows.front(), "FdrShared", index) == "0";
}

std::string WithoutMailto(const std::string& Email) {
  // The 7 is the length of "mailto:". The prefix is recognised in any case, while the address
  // keeps its own.
  if (Email.size() >= 7 && LowerCaseAscii(Email.substr(0, 7)) == kMailtoPrefix) return Email.substr(7);
  return Email;
}

std::vector<std::string> SplitAtSpaces(const std::string& Text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find(' ', start);
    if (end == std::string::npos) end = Text.size();
    // Runs of spaces leave no empty entries: "a  b" gives two texts, and an empty text gives an
    // empty list.
    if (end > start) out.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Text up to the first line feed, trimmed, at most Max bytes without a
// UTF-8 sequence cut in two.
std::string FirstLineTitle(const std::string& Body, size_t Max) {
  std::string line = TrimSpaces(Body.substr(0, Body.find('\n')));
  if (line.size() <= Max) return line;
  // line[cut] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's first byte: with Max 64 and a three-byte character at bytes 63 to 65, the
  // title ends up 63 bytes long.
  size_t cut = Max;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

// Applies ";VERSION=" to a calendar or note about to be written.
void ApplyVersion(TXVersitParser& Obj, const std::string& Params) {
  const std::string version = KeyValue(Params, kVersionKey);
  if (!version.empty()) Obj.SetVersion(version);
}

// One result row with the column index needed to read it by name. The index is filled by
// ResultRows along with the rows, so the two must come from the same query.
struct TExportRow {
  std::string Row;
  THeaderIndexList Index;
  std::string Field(const char* Column) const { return GetResultField(Row, Column, Index); }
  // An empty or malformed column gives 0, so an empty time column reads as midnight and not as the
  // date-only mark -1.
  int32_t Number(const char* Column) const { return static_cast<int32_t>(ColumnNumber(Field(Column))); }
};

// Declared ahead because ExportCalendar calls it for the replacing events of a series.
void ExportEvent(std::string& Result, const std::string& SessionID, std::string EventID, const std::string& Params,
                 std::unique_ptr<TXVersitParser>* Obj, const TVersitExpand* Expand, const std::string& ParentClass,
                 bool ParentBusyOnly);

// ---- export of a calendar item ---------------------------------------------------------

// A series kept in local time goes out in the machine's zone (TZID and
// its VTIMEZONE): written in UTC, a peer would expand the rule at a fixed
// UTC time, an hour off across a daylight-saving switch, and miss the
// exclusions. Its replacing events, written with it, follow.
void WriteLocalSeriesInZone(TvCalendar& Calendar, TvCalendarObject& Main) {
  // Only a timed series marked tfUTC is changed. All-day dates have no clock time to shift, and
  // floating or zoned series already say how their times are meant.
  if (Main.Recurrence.Type_ == rtNone || Main.TimeFormat != tfUTC || Main.GetAllDay() ||
      Calendar.Data.Format != vf8bit)
    return;
  TvTimeZone zone;
  // The empty name asks for the machine's zone. When none is found, the series stays in UTC.
  if (!FindTimeZone(std::string(), &zone) || zone.TZID.empty()) return;
  // Has to come before the loop, which copies Main's TimeZoneIndex to the replacing events so that
  // they refer to the same zone.
  Main.SetTimeZone(zone);
  for (const auto& object : Calendar.Objects) {
    if (object.get() == &Main || object->UID != Main.UID || object->RecurrenceID == 0) continue;
    object->TimeFormat = tfTZ;
    object->TimeZoneIndex = Main.TimeZoneIndex;
  }
}

// Fills the model in an order that later steps rely on: the type first, because location, busy
// status and dates are read differently by type, then status and modification time, which a
// completed task needs, then dates, which the recurrence needs. Only the finished model is
// serialised and, if asked for, handed to the caller.
void ExportCalendar(std::string& Result, const std::string& SessionID, const std::string& EventID,
                    const std::string& Params, std::unique_ptr<TXVersitParser>* Obj, const TVersitExpand* Expand,
                    const std::string& ParentClass, const TExportRow& Row, bool BusyOnly, TGWSessionObject& Session,
                    size_t GroupIndex, const std::string& Filter, TVersitDataType DataType, int32_t FormatNumber) {
  auto calendar = std::make_unique<TvCalendar>();
  TvCalendarObject& obj = calendar->AddObject(std::make_unique<TvCalendarObject>(calendar.get()));
  obj.Filter = Filter;
  const std::string itemClass = Row.Field("EvnClass");
  const bool occurrence = itemClass == EventLetter("EVENTCLASSOCCURRENCE");
  // An occurrence's own class does not say whether it is an event, task or journal, so the class
  // of its series decides. Without a parent class the object keeps its initial type.
  SetObjectTypeFromClass(obj, occurrence ? ParentClass : itemClass);

  obj.UID = Row.Field("EVN_ID");
  obj.Created = UnixToEventTime(ColumnNumber(Row.Field("Evn_Created")));
  obj.Modified = UnixToEventTime(ColumnNumber(Row.Field("Evn_Modified")));
  obj.Sequence = Row.Number("EvnSequence");
  obj.Completed = UnixToEventTime(ColumnNumber(Row.Field("EvnCompleted")));
  obj.Class_ = ShareTypeToClass(Row.Field("EvnShareType"));
  obj.MeetingId = Row.Field("EvnMeetingId");
  const int32_t flags = Row.Number("EvnFlags");
  // A busy-only item still gets its ids, dates, sequence and share class, and its recurrence if it
  // has one. Title, note, location, contact, organizer and status stay unset, and attendees,
  // reminders, attributes and attachments are skipped further down.
  if (BusyOnly) {
    obj.BusyStatus = vbsBusy;
  } else {
    obj.Summary = Row.Field("EvnTitle");
    obj.Categories = Row.Field("EvnType");
    const std::string location = Row.Field("EvnLocation");
    if (obj.Type_ == vctJournal) {
      // A journal packs two values into the location column: "call|north|x" gives type "call" and
      // company "north", and anything after the second bar is ignored. Without a bar the whole
      // text is the type.
      const size_t bar = location.find('|');
      obj.JournalType = TrimSpaces(location.substr(0, bar));
      if (bar != std::string::npos) {
        const std::string rest = location.substr(bar + 1);
        obj.Company = TrimSpaces(rest.substr(0, rest.find('|')));
      }
    } else {
      obj.Location = location;
    }
    const std::string note = Row.Field("EvnNote");
    // An HTML note is kept unchanged in AltDesc, and Description gets a plain text made from it,
    // so a peer that reads no HTML still has the text. Import prefers AltDesc, which brings the
    // HTML back.
    if (LowerCaseAscii(Row.Field("EvnDescFormat")) == kHTMLFormat) {
      obj.AltDesc = note;
      obj.Description = HTMLToUTF8Text(note, std::string());
    } else {
      obj.Description = note;
    }
    obj.Contact = Row.Field("EvnContact");
    obj.Organizer = Row.Field("EvnOrganizer");
    obj.Priority = Row.Number("EvnPriority");
    obj.PercentComplete = Row.Number("EvnComplete");
    obj.URL = SplitAtSpaces(Row.Field("EvnURL"));
    obj.Status = StatusFromText(Row.Field("EvnStatus"));
    obj.Transp = flags & kFlagFree ? vtTRANSPARENT : vtOPAQUE;
    const int32_t busy = flags & kFlagBusyMask;
    // Only an event is called busy when no busy bit is set; a task or journal then keeps the
    // BusyStatus it was created with.
    if (busy != 0 || obj.Type_ == vctEvent)
      obj.BusyStatus = busy == kFlagFree        ? vbsFree
                       : busy == kFlagTentative ? vbsTentative
                       : busy == kFlagOutOfOffice ? vbsOOF
                                                  : vbsBusy;
  }
  obj.TimeFormat = TimeFormatFromText(Row.Field("EvnTimeFormat"));
  const std::string evnUID = Row.Field("EvnUID");
  // An item that came with its own UID must go out under it, so that the peer recognises it. The
  // database id then moves to ServerUID; otherwise the UID stays the EVN_ID set above.
  if (!evnUID.empty()) {
    obj.ServerUID = EventID;
    obj.UID = evnUID;
  }

  // -1 is the date-only mark. A task keeps it, so LoadEventRecurrence is told of no start time for
  // a task.
  int32_t startMinutes = -1;
  if (obj.Type_ == vctToDo) {
    // Tasks use the date columns crosswise: the due date is in the start columns and the start
    // date in the end columns. ImportCalendarObjects writes and compares them the same way, so
    // both sides must change together.
    obj.DTStart = DBDateToDateTime(Row.Number("EvnEndDate"), Row.Number("EvnEndTime"));
    obj.Due = DBDateToDateTime(Row.Number("EvnStartDate"), Row.Number("EvnStartTime"));
    // A completed task without a completion time takes its last modification time instead.
    if (obj.Status == vsCOMPLETED && obj.Completed == 0) obj.Completed = obj.Modified;
  } else if (Expand) {
    // For a single occurrence the row describes the whole series, so times and UID come from
    // Expand, replacing the UID set above. RecurrenceID names the start the occurrence had in the
    // series.
    obj.DTStart = Expand->DTStart;
    obj.DTEnd = Expand->DTEnd;
    obj.UID = Expand->EventID;
    if (!IsAllDayDate(obj.DTStart)) {
      int32_t day = 0;
      DateTimeToDBDate(obj.DTStart, day, startMinutes);
    }
    obj.RecurrenceID = Expand->OriginalStart;
  } else {
    startMinutes = Row.Number("EvnStartTime");
    obj.DTStart = DBDateToDateTime(Row.Number("EvnStartDate"), startMinutes);
    obj.DTEnd = DBDateToDateTime(Row.Number("EvnEndDate"), Row.Number("EvnEndTime"));
  }
  const std::string rcrID = Row.Field("EVNRCR_ID");
  // A single occurrence must not carry the rule, or the peer would expand it into a series again.
  if (!Expand && !rcrID.empty() && !occurrence) {
    // A replacing event of a busy-only series is busy-only too.
    const auto exportException = [&](const std::string& ExceptionID, const std::string& Parent) {
      std::string text;
      // The parameters are left empty, so the filter, version and format of the outer request are
      // not applied to the nested text. Parent passes on the series' class, from which the
      // occurrence takes its type.
      ExportEvent(text, SessionID, ExceptionID, std::string(), nullptr, nullptr, Parent, BusyOnly);
      return text;
    };
    LoadEventRecurrence(SessionID, GroupwareAPI().GetEventRecurrence(SessionID, EventID), rcrID, itemClass,
                        startMinutes, obj, exportException);
  }
  if (!BusyOnly) {
    TGWAttendees attendees;
    LoadEventAttendees(SessionID, EventID, attendees);
    obj.Attendees = attendees.Attendees;
    LoadEventReminders(SessionID, EventID, obj);
    LoadItemAttributes(SessionID, EventID, itemClass, obj, calendar.get(), nullptr);
    LoadVersitAttachments(Session, GroupIndex, EventID, obj.Attachments, nullptr, HasKey(Params, kEmbedAttKey));
  }

  if (DataType == vdtSIF || DataType == vdtEAS) {
    // This structure is a local handed over by pointer, so the converter and its callback may use
    // it only during the call below.
    TReminderCallbackData data;
    data.ItemID = EventID;
    data.GroupSessID = SessionID;
    data.OwnerEmail = WithoutMailto(Session.Email);
    data.Flags = flags;
    data.Undisclosed = BusyOnly;
    data.IsPrivate = FolderIsPrivate(SessionID);
    const TReminderCallback next = [](const TReminderCallbackData& Item) {
      return GroupwareAPI().NextOccurrence(Item.GroupSessID, Item.ItemID);
    };
    Result = VCalendarToEASXML(*calendar, DataType == vdtEAS, FormatNumber, next, &data);
  } else {
    // Version and zone have to be set before GetVersit writes the text. The XML form is converted
    // from that finished text, so it carries both as well.
    ApplyVersion(*calendar, Params);
    if (!Expand) WriteLocalSeriesInZone(*calendar, obj);
    Result = calendar->GetVersit(true);
    if (DataType == vdtXML) Result = ConvertVersitFormat(Result, kXMLTarget);
  }
  // Ownership passes to the caller last, because the conversions above still read the model.
  if (Obj) *Obj = std::move(calendar);
}

// ---- export of a note, file or group-chat item ------------------------------------------

void ExportNote(std::string& Result, const std::string& SessionID, const std::string& EventID,
                const std::string& Params, std::unique_ptr<TXVersitParser>* Obj, const TExportRow& Row,
                TGWSessionObject& Session, size_t GroupIndex, const std::string& Filter, TVersitDataType DataType,
                int32_t FormatNumber) {
  // Notes, group chats and files share one model. The class is looked at again further down,
  // because a file also needs its stored content and has an output form of its own.
  auto note = std::make_unique<TvNote>();
  note->Filter = Filter;
  note->UID = Row.Field("EVN_ID");
  note->Created = UnixToEventTime(ColumnNumber(Row.Field("Evn_Created")));
  note->Modified = UnixToEventTime(ColumnNumber(Row.Field("Evn_Modified")));
  note->Class_ = ShareTypeToClass(Row.Field("EvnShareType"));
  note->Summary = Row.Field("EvnTitle");
  note->Categories = Row.Field("EvnType");
  note->Body = Row.Field("EvnNote");
  const std::string evnUID = Row.Field("EvnUID");
  if (!evnUID.empty()) {
    note->ServerUID = EventID;
    note->UID = evnUID;
  }
  const std::string itemClass = Row.Field("EvnClass");
  // Import stores a note's text as an item attribute, so the attributes are loaded before the body
  // is split into HTML and plain text.
  LoadItemAttributes(SessionID, EventID, itemClass, *note, nullptr, note.get());
  if (LowerCaseAscii(Row.Field("EvnDescFormat")) == kHTMLFormat) {
    // The HTML must be saved to AltDesc first, since the next line overwrites Body with the plain
    // text made from it.
    note->AltDesc = note->Body;
    note->Body = HTMLToUTF8Text(note->AltDesc, std::string());
  }
  LoadVersitAttachments(Session, GroupIndex, EventID, note->Attachments, nullptr, HasKey(Params, kEmbedAttKey));

  if (itemClass == EventLetter("EVENTCLASSFILE")) {
    TGroupSession& group = Session.GroupSessions[GroupIndex];
    std::string groupRef = group.GroupID;
    std::string itemRef = EventID;
    // Both references start as the item's own and go through the mapping before anything is read,
    // so that the index and the data below come from the same place.
    MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
    if (note->Summary.empty()) note->Summary = Row.Field("EvnLocation");
    // A file item is exported with exactly one attachment. An empty list gets a blank one and
    // surplus entries are cut, so front() is valid and its value can be replaced by the stored
    // content.
    if (note->Attachments.empty()) note->Attachments.emplace_back();
    note->Attachments.resize(1);
    TvAttachment& file = note->Attachments.front();
    TAttachments stored;
    LoadAttachmentIndex(group, groupRef, itemRef, std::string(), stored);
    const std::string firstName = stored.empty() ? std::string() : stored.front().Name;
    file.ValueType = vtBinary;
    // Without a stored file the item still goes out, with its name, empty content and no
    // attachment URL.
    file.Value = firstName.empty() ? std::string()
                                   : LoadAttachmentData(group, groupRef, itemRef, std::string(), firstName);
    file.Name = note->Summary;
    TReminderCallbackData data;
    if (!firstName.empty()) data.AttachmentURL = GroupwareAPI().GetAttachment(SessionID, EventID, firstName, "URL");
    // Apart from the versit XML form, a file goes out as file XML whatever data type was asked
    // for, plain text included.
    Result = DataType == vdtXML ? ConvertVersitFormat(note->GetVersit(true), kXMLTarget)
                                : FileNoteToXML(*note, FormatNumber, &data);
  } else if (DataType == vdtSIF || DataType == vdtEAS) {
    Result = VNoteToEASXML(*note, DataType == vdtEAS, FormatNumber);
  } else if (DataType == vdtPlainText) {
    Result = note->Body;
  } else {
    ApplyVersion(*note, Params);
    Result = note->GetVersit(true);
    if (DataType == vdtXML) Result = ConvertVersitFormat(Result, kXMLTarget);
  }
  if (Obj) *Obj = std::move(note);
}

// Settles session, item and access before a model is built. Each early return leaves Result empty
// and Obj null, the same answer for a missing item as for one withheld. EventID is taken by value
// because the UID lookup may replace it.
void ExportEvent(std::string& Result, const std::string& SessionID, std::string EventID, const std::string& Params,
                 std::unique_ptr<TXVersitParser>* Obj, const TVersitExpand* Expand, const std::string& ParentClass,
                 bool ParentBusyOnly) {
  Result.clear();
  if (Obj) Obj->reset();
  IGroupwareAPI& api = GroupwareAPI();
  TGWSessionObject* session = nullptr;
  size_t groupIndex = 0;
  if (!api.GetGroupSession(SessionID, session, groupIndex) || !session ||
      groupIndex >= session->GroupSessions.size())
    return;
  // The caller's id is taken as a UID here and may be exchanged for the id of the matching item.
  // This must happen before the row is loaded and the ticket checked, as both use EventID.
  if (HasKey(Params, kMatchUIDKey)) {
    std::string ignored;
    ResolveItemUID(true, "EVN", "Evn", SessionID, EventID, Params, EventID, ignored);
  }
  TExportRow row;
  const std::vector<std::string> rows = ResultRows(api.GetEventInfo(SessionID, EventID, std::string(), true), row.Index);
  if (rows.empty()) return;
  row.Row = rows.front();

  // Others' private items leave as busy time, their confidential ones not at
  // all, unless the folder grants admin rights or a ticket grants the item.
  bool busyOnly = ParentBusyOnly;
  const std::string shareType = row.Field("EvnShareType");
  if (!session->GroupSessions[groupIndex].Rights.Admin && shareType != EventLetter("EVENTPUBLIC") &&
      !api.IsItemOfSessionOwner(session, groupIndex, row.Row, row.Index) &&
      !api.TicketGrantsItem(session, groupIndex, EventID)) {
    if (shareType == EventLetter("EVENTCONFIDENTIAL")) return;
    if (shareType == EventLetter("EVENTPRIVATE")) busyOnly = true;
  }
  const std::string filter = KeyValue(Params, kFilterKey);
  int32_t formatNumber = 0;
  // The data type comes from the parameters alone, since export has no input text to judge by. The
  // call also fills formatNumber.
  const TVersitDataType dataType = GetVersitDataType(Params, formatNumber, std::string());
  if (!IsNoteClass(row.Field("EvnClass")))
    ExportCalendar(Result, SessionID, EventID, Params, Obj, Expand, ParentClass, row, busyOnly, *session,
                   groupIndex, filter, dataType, formatNumber);
  else
    ExportNote(Result, SessionID, EventID, Params, Obj, row, *session, groupIndex, filter, dataType, formatNumber);
}


// ---- import ------------------------------------------------------------------------------

struct TImportState {
  std::string SessionID;
  // Points to the session kept by the API and is not owned here; ImportEvent makes sure it is set
  // before any step uses it.
  TGWSessionObject* Session = nullptr;
  size_t GroupIndex = 0;
  std::string Params;
  std::string EventID;
  // The id of the item written last, or of the duplicate found in its place. It is empty when the
  // last item handled was refused or could not be written.
  std::string Result;
  bool NewItems = false;
  // Starts as the note class. A file import changes it, and each calendar object sets its own.
  std::string ClassLetter;
  std::string ExtraParams;
  // Filled in by the attachment step and reported to the caller only in the extended result.
  bool ItemModified = false;
};

void ImportEvent(std::string& Result, const std::string& SessionID, std::string EventID, std::string Data,
                 const std::string& Params, bool ImportExceptions, bool Nested);

int32_t BusyStatusToEvnFlags(TvCalendarObject& Obj) {
  int32_t flags = 0;
  switch (Obj.BusyStatus) {
    // Without a busy status only the transparency decides: transparent gives free, anything else
    // no bit.
    case vbsNone: return Obj.Transp == vtTRANSPARENT ? kFlagFree : 0;
    case vbsOOF: flags = kFlagOutOfOffice; break;
    case vbsBusy: flags = 0; break;
    case vbsTentative: flags = kFlagTentative; break;
    case vbsFree: flags = kFlagFree; break;
  }
  // A TRANSP property present in the data outranks the busy status: out of office (16) with a
  // transparent TRANSP is stored as free (4). FindItem keeps a value that was not in the data from
  // having this effect.
  if (Obj.FindItem("TRANSP") && Obj.Transp == vtTRANSPARENT) flags = kFlagFree;
  return flags;
}

void AppendNumber(std::string& Params, const char* Name, int64_t Value) {
  AppendEncodedParam(Params, Name, std::to_string(Value));
}

void AppendDate(std::string& Params, const char* DateColumn, const char* TimeColumn, TDateTime Value) {
  int32_t day = 0, minutes = 0;
  // A date-only value gives minutes -1, and DBDateToDateTime reads that back as date-only.
  DateTimeToDBDate(Value, day, minutes);
  AppendNumber(Params, DateColumn, day);
  AppendNumber(Params, TimeColumn, minutes);
}

// The id of the first item of the folder matching the duplicate filter.
std::string FindDuplicate(const std::string& SessionID, const std::string& Filter) {
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetEventList(SessionID, Filter, std::string(), std::string(), 0), index);
  return rows.empty() ? std::string() : GetResultField(rows.front(), "EVN_ID", index);
}

std::string ClassTitleFilter(const std::string& ClassLetter, const std::string& Title) {
  // The title comes from the imported data and may hold a quote, which would end the text early if
  // it were put into the condition as it is.
  return "EvnClass=" + GWSQLLiteral(ClassLetter) + " And EvnTitle=" + GWSQLLiteral(Title);
}

std::string DateCondition(const char* DateColumn, const char* TimeColumn, TDateTime Value) {
  int32_t day = 0, minutes = 0;
  // Uses the same conversion as AppendDate, so the condition matches what an earlier import
  // stored: 01:30 is compared as 90 minutes. The text begins with " And " and must follow another
  // condition.
  DateTimeToDBDate(Value, day, minutes);
  return std::string(" And ") + DateColumn + "=" + std::to_string(day) + " And " + TimeColumn + "=" +
         std::to_string(minutes);
}

bool OrganizedBySessionOwner(const TGWSessionObject& Session, const std::string& Organizer) {
  const std::string address = PrimaryAddressOf(ExtractAddress(Organizer, true));
  // Both addresses are folded to lower case and the session's loses its "mailto:", so neither
  // difference makes an owner look like somebody else.
  return LowerCaseAscii(address) == LowerCaseAscii(WithoutMailto(Session.Email));
}

// Writes the objects one after another. A duplicate, a refused object or a failed write skips only
// that object and the rest still follow, so after several objects St.Result speaks for the last
// one handled.
void ImportCalendarObjects(TImportState& St, TvCalendar& Calendar, bool ImportExceptions) {
  IGroupwareAPI& api = GroupwareAPI();
  const bool verify = HasVerifyParam(St.Params);
  const bool uniqueUID = HasKey(St.Params, kUniqueUIDKey);
  const bool noEditTags = HasKey(St.Params, kNoEditTagsKey);
  const std::string rcrID = KeyValue(St.Params, kRcrIDKey);
  bool extraFlags = false;
  // Only the found flag matters here. If the client sends EvnFlags itself, the computed flags are
  // left out further down, so the column is not written twice.
  URLParamValue("EvnFlags", St.ExtraParams, '&', false, std::string(), true, &extraFlags);
  const auto importException = [&](const std::string& Text, const std::string& ExceptionParams) {
    std::string id;
    // The nested import starts without an id and with ImportExceptions set; otherwise its only
    // object, which has a RecurrenceID, would be skipped. Nested makes its errors reach the outer
    // import.
    ImportEvent(id, St.SessionID, std::string(), Text, ExceptionParams, true, true);
    return id;
  };
  for (size_t i = 0; i < Calendar.Objects.size(); ++i) {
    TvCalendarObject& obj = *Calendar.Objects[i];
    // At the top level replacing events are left to SaveEventRecurrence, which gets the whole
    // calendar and the callback above. The skip comes before Result is cleared, so a replacing
    // event that follows its series does not wipe out the series' id.
    if (obj.RecurrenceID != 0 && !ImportExceptions) continue;
    St.Result.clear();
    std::string write;
    St.ClassLetter = obj.RecurrenceID != 0 ? EventLetter("EVENTCLASSOCCURRENCE") : ClassFromObjectType(obj.Type_);
    const bool task = obj.Type_ == vctToDo;
    // All-day dates are negative, so subtracting 1 moves the end a day later: start and end both
    // at -45000 become -45000 and -45001, one full day instead of none. It is done before the
    // duplicate check so that the same end is compared as is stored.
    if (!task && IsAllDayDate(obj.DTStart) && obj.DTStart == obj.DTEnd) obj.DTEnd -= 1;

    if (verify) {
      std::string filter = ClassTitleFilter(St.ClassLetter, obj.Summary);
      if (task)
        filter += DateCondition("EvnEndDate", "EvnEndTime", obj.DTStart) +
                  DateCondition("EvnStartDate", "EvnStartTime", obj.Due);
      else
        filter += DateCondition("EvnStartDate", "EvnStartTime", obj.DTStart) +
                  DateCondition("EvnEndDate", "EvnEndTime", obj.DTEnd);
      // Without a title there is no duplicate search, since equal dates alone would match
      // unrelated items. When one is found, its id becomes the result and nothing is written.
      if (!obj.Summary.empty()) St.Result = FindDuplicate(St.SessionID, filter);
      if (!St.Result.empty()) continue;
    }
    // When the caller named no item, each object must start without an id; otherwise the second
    // would be written over the item that the first one matched.
    if (St.NewItems) St.EventID.clear();
    bool matched = false;
    // A match puts the existing item's id into St.EventID, so the write below goes to that item.
    // With the unique-UID key and no UID there is nothing to look up.
    if (!(uniqueUID && obj.UID.empty()))
      matched = ResolveItemUID(true, "EVN", "Evn", St.SessionID, obj.UID, St.Params, St.EventID, write);

    AppendEncodedParam(write, "EvnClass", St.ClassLetter);
    AppendEncodedParam(write, "EvnShareType", ClassToShareType(obj.Class_));
    AppendNumber(write, "EvnSequence", obj.Sequence);
    AppendEncodedParam(write, "EvnTitle", obj.Summary);
    // With the no-edit-tags key the categories are left alone in both places: this column and the
    // item tags set after the write.
    if (!noEditTags) AppendEncodedParam(write, "EvnType", obj.Categories);
    if (!obj.AltDesc.empty()) {
      AppendEncodedParam(write, "EvnNote", obj.AltDesc);
      AppendEncodedParam(write, "EvnDescFormat", kHTMLFormat);
    } else {
      AppendEncodedParam(write, "EvnNote", obj.Description);
      AppendEncodedParam(write, "EvnDescFormat", kPlainFormat);
    }
    // The counterpart of the split in ExportCalendar. The bar is written even without a company:
    // "call|" reads back as type "call" with an empty company.
    AppendEncodedParam(write, "EvnLocation",
                       obj.Type_ == vctJournal ? obj.JournalType + "|" + obj.Company : obj.Location);
    AppendEncodedParam(write, "EvnContact", obj.Contact);
    AppendEncodedParam(write, "EvnOrganizer", obj.Organizer);
    AppendNumber(write, "EvnPriority", obj.Priority);
    // A completed task is stored as 100 percent whatever percentage the data gives.
    AppendNumber(write, "EvnComplete", task && obj.Status == vsCOMPLETED ? 100 : obj.PercentComplete);
    std::string urls;
    // Joined with single spaces, the form that SplitAtSpaces takes apart on export.
    for (const std::string& url : obj.URL) urls += (urls.empty() ? "" : " ") + url;
    AppendEncodedParam(write, "EvnURL", urls);
    AppendEncodedParam(write, "EvnStatus", StatusToText(obj.Status));
    AppendEncodedParam(write, "EvnTimeFormat", TimeFormatToText(obj.TimeFormat));
    AppendNumber(write, "EvnCompleted", EventTimeToUnix(obj.Completed));
    // An empty meeting id is left out rather than written, so an update does not send a blank for
    // a stored one.
    if (!obj.MeetingId.empty()) AppendEncodedParam(write, "EvnMeetingId", obj.MeetingId);
    if (!extraFlags) {
      int32_t flags = BusyStatusToEvnFlags(obj);
      // The organizer bits are worked out only for a new item that names an organizer, and then
      // exactly one is set: a tentative event organized by the session's owner gets 8 + 1 = 9.
      if (St.EventID.empty() && !obj.Organizer.empty())
        flags |= OrganizedBySessionOwner(*St.Session, obj.Organizer) ? kFlagOwnOrganizer : kFlagOtherOrganizer;
      AppendNumber(write, "EvnFlags", flags);
    }
    if (task) {
      AppendDate(write, "EvnEndDate", "EvnEndTime", obj.DTStart);
      AppendDate(write, "EvnStartDate", "EvnStartTime", obj.Due);
    } else {
      AppendDate(write, "EvnStartDate", "EvnStartTime", obj.DTStart);
      AppendDate(write, "EvnEndDate", "EvnEndTime", obj.DTEnd);
    }
    write += St.ExtraParams;

    // The unique-UID key turns a match into a refusal instead of an update. LastErrorInfo names
    // the item that already has the UID, and ImportEvent keeps both values past its finishing
    // write.
    if (matched && !obj.UID.empty() && uniqueUID) {
      St.Result.clear();
      St.Session->LastError = kErrorUIDExists;
      St.Session->LastErrorInfo = St.EventID;
      continue;
    }
    // An empty id back means that the row was not written, so there is nothing to attach the
    // sub-records to and the next object is tried.
    St.Result = api.AddEventInfo(St.SessionID, write, St.EventID, 0, rcrID, std::string());
    if (St.Result.empty()) continue;
    const bool folderSession = St.Session->GroupSessions[St.GroupIndex].GroupType == gtFolder;
    SaveEventRecurrence(St.SessionID, St.EventID, St.Result, Calendar, obj, St.ExtraParams, folderSession,
                        importException);
    SaveEventAttendees(St.SessionID, St.EventID, St.Result, obj);
    SaveEventReminders(St.SessionID, St.EventID, St.Result, obj);
    SaveItemAttributes(St.SessionID, St.EventID, St.Result, obj, &Calendar);
    StoreVersitAttachments(*St.Session, St.GroupIndex, St.Result, obj.Attachments, St.ItemModified, nullptr,
                           St.Params);
    if (!noEditTags) api.SetItemTags(St.SessionID, St.Result, obj.Categories, kNoEditCounter);
  }
}

void ImportNote(TImportState& St, TvNote& Note) {
  IGroupwareAPI& api = GroupwareAPI();
  const bool file = St.ClassLetter == EventLetter("EVENTCLASSFILE");
  const bool plainNote = St.ClassLetter == EventLetter("EVENTCLASSNOTE");
  // Comes first because the title made here also serves the duplicate search and, for a file, the
  // name columns.
  if (Note.Summary.empty()) Note.Summary = FirstLineTitle(Note.Body, kNoteTitleMax);
  if (HasVerifyParam(St.Params)) {
    // A plain note is recognised by its text, since its title may only be its first line; other
    // classes are matched by class and title. With an empty text or title no search is made.
    if (plainNote) {
      if (!Note.Body.empty()) St.Result = api.FindNoteID(Note.Body, St.SessionID);
    } else if (!Note.Summary.empty()) {
      St.Result = FindDuplicate(St.SessionID, ClassTitleFilter(St.ClassLetter, Note.Summary));
    }
    if (!St.Result.empty()) return;
  }
  std::string write;
  ResolveItemUID(true, "EVN", "Evn", St.SessionID, Note.UID, St.Params, St.EventID, write);
  AppendEncodedParam(write, "EvnClass", St.ClassLetter);
  AppendEncodedParam(write, "EvnShareType", ClassToShareType(Note.Class_));
  AppendEncodedParam(write, "EvnTitle", Note.Summary);
  AppendEncodedParam(write, "EvnType", Note.Categories);
  if (!Note.AltDesc.empty()) {
    // Outside the file class the HTML is not put in this column; it is stored as an item attribute
    // after the write. Plain text goes to both.
    AppendEncodedParam(write, "EvnNote", file ? Note.AltDesc : std::string());
    AppendEncodedParam(write, "EvnDescFormat", kHTMLFormat);
  } else {
    AppendEncodedParam(write, "EvnNote", Note.Body);
    AppendEncodedParam(write, "EvnDescFormat", kPlainFormat);
  }
  if (file) {
    // A file reuses columns that mean other things for events: the name goes to EvnLocation and
    // EvnRID, the size in bytes to EvnComplete and the MD5 digest of the content to EvnContact. A
    // file of 2048 bytes has 2048 in EvnComplete. Without an attachment, size and digest are not
    // written.
    AppendEncodedParam(write, "EvnLocation", Note.Summary);
    AppendEncodedParam(write, "EvnRID", Note.Summary);
    if (!Note.Attachments.empty()) {
      const std::string& content = Note.Attachments.front().Value;
      AppendNumber(write, "EvnComplete", static_cast<int64_t>(content.size()));
      AppendEncodedParam(write, "EvnContact", LowerCaseAscii(MD5String(content, true)));
    }
  }
  // A note has no start of its own, so its modification time fills the start columns, or the
  // current time if it has none.
  AppendDate(write, "EvnStartDate", "EvnStartTime", Note.Modified != 0 ? Note.Modified : NowLocal());
  write += St.ExtraParams;
  std::string options;
  if (HasKey(St.Params, kForceReplaceKey)) options += kForceReplaceKey;
  if (HasKey(St.Params, kAllowDuplicityKey)) options += kAllowDuplicityKey;
  St.Result = api.AddEventInfo(St.SessionID, write, St.EventID, 0, std::string(), options);
  if (St.Result.empty()) return;
  SaveItemAttributes(St.SessionID, St.EventID, St.Result, Note, nullptr);
  if (file)
    SaveFileNoteContent(*St.Session, St.GroupIndex, St.Result, Note);
  else
    api.AddItemAttribute(St.SessionID, St.Result, Note.AltDesc.empty() ? Note.Body : Note.AltDesc,
                         std::string("AtrType=") + kAttributeTypeNote);
  api.SetItemTags(St.SessionID, St.Result, Note.Categories, kNoEditCounter);
  // A file's content was already stored by SaveFileNoteContent, so its attachment must not be
  // stored a second time.
  if (!file)
    StoreVersitAttachments(*St.Session, St.GroupIndex, St.Result, Note.Attachments, St.ItemModified, nullptr,
                           St.Params);
}

// Steps 4 to 8: reads Data in its form and writes its objects.
void ImportData(TImportState& St, std::string& Data, bool ImportExceptions) {
  // The client's own columns are filtered once here, before any object is read, and the same list
  // is added to each item written.
  St.ExtraParams = AllowedExtraParams(KeyValue(St.Params, kParamsKey));
  int32_t formatNumber = 0;
  const TVersitDataType dataType = GetVersitDataType(St.Params, formatNumber, Data);
  std::unique_ptr<TvNote> builtNote;
  std::string objectType;
  bool built = false;
  if (dataType == vdtSIF || dataType == vdtEAS) {
    const bool eas = dataType == vdtEAS;
    std::string xml = Data, root;
    GetXMLItemClass(xml, root, false);
    std::unique_ptr<TXVersitParser> model;
    // For an EAS update the stored item is exported into a model, which the converters get
    // together with the new data. If that export fails, the pointer stays null, both casts below
    // give null and the data is converted as for a new item.
    if (eas && !St.EventID.empty()) {
      std::string ignored;
      ExportEventVersit(ignored, St.SessionID, St.EventID, std::string(), &model);
    }
    const bool privateFolder = FolderIsPrivate(St.SessionID);
    if (root == kNoteRoot) {
      Data = EASNoteToVNote(Data, eas, 0, nullptr);
    } else if (root == kFileRoot) {
      builtNote = XMLToFileNote(Data);
      St.ClassLetter = EventLetter("EVENTCLASSFILE");
      // A file without a name leaves the object type empty and is refused below as having no
      // object.
      objectType = builtNote->Summary.empty() ? std::string() : kNoteObjectType;
      built = true;
    } else if (auto* calendarModel = dynamic_cast<TvCalendar*>(model.get())) {
      Data = EASToVCalendar(Data, eas, formatNumber, calendarModel, privateFolder, nullptr, nullptr,
                            St.Session->Email);
    } else if (auto* noteModel = dynamic_cast<TvNote*>(model.get())) {
      Data = EASNoteToVNote(Data, eas, formatNumber, noteModel);
    } else {
      std::string prefix;
      // The first GetXMLItemClass call worked on this copy, so it is filled again from Data before
      // the prefix is read.
      xml = Data;
      GetXMLItemClass(xml, prefix, true);
      Data = prefix == kNotesPrefix ? EASNoteToVNote(Data, eas, formatNumber, nullptr)
                                    : EASToVCalendar(Data, eas, formatNumber, nullptr, privateFolder, nullptr,
                                                     nullptr, St.Session->Email);
    }
  } else if (dataType == vdtPlainText) {
    Data = TextToVNote(Data);
  }
  if (!built) {
    // This parse only finds out the object type; the text is parsed again below into the matching
    // model. The type is folded to upper case because it is compared with "VNOTE".
    TVersitParser parser;
    parser.SetVersit(Data);
    objectType = VersitUpperCase(parser.Data.ObjectType);
  }
  if (objectType.empty()) {
    St.Session->LastError = kErrorNoObject;
    return;
  }
  // Anything that is not a VNOTE is read as a calendar, and it must hold at least one object to be
  // accepted.
  if (objectType != kNoteObjectType) {
    TvCalendar calendar;
    calendar.SetVersit(Data);
    if (calendar.Objects.empty()) {
      St.Session->LastError = kErrorNoObject;
      return;
    }
    ImportCalendarObjects(St, calendar, ImportExceptions);
    return;
  }
  if (!builtNote) {
    builtNote = std::make_unique<TvNote>();
    builtNote->SetVersit(Data);
  }
  ImportNote(St, *builtNote);
}

// Wraps one import in a session transaction. Result is set only at the very end, so a missing
// session, an exception or a failed commit leaves it empty. A nested call does the same for one
// replacing event but passes exceptions on.
void ImportEvent(std::string& Result, const std::string& SessionID, std::string EventID, std::string Data,
                 const std::string& Params, bool ImportExceptions, bool Nested) {
  Result.clear();
  IGroupwareAPI& api = GroupwareAPI();
  TImportState st;
  st.SessionID = SessionID;
  st.Params = Params;
  st.EventID = std::move(EventID);
  // Noted now, because UID matching may fill in EventID during the import.
  st.NewItems = st.EventID.empty();
  st.ClassLetter = EventLetter("EVENTCLASSNOTE");
  if (!api.GetGroupSession(SessionID, st.Session, st.GroupIndex) || !st.Session ||
      st.GroupIndex >= st.Session->GroupSessions.size())
    return;
  if (GroupwareRecordsSettings().GroupwareCleanInput) SanitizeUTF8(Data);
  // From here on each way out must commit, roll back or, in a nested import, rethrow to the outer
  // one; a plain return would leave the transaction open.
  api.BeginSessionTransaction(st.Session);
  try {
    ImportData(st, Data, ImportExceptions);
  } catch (...) {
    // An exception of an exception event's import belongs to the outer
    // import, which drops the whole transaction.
    if (Nested) throw;
    api.RollbackSessionTransaction(st.Session);
    st.Session->LastError = kErrorCommit;
    return;
  }
  // The bare id is kept because the extended result below wraps it, and the finishing write needs
  // the id itself.
  const std::string written = st.Result;
  // With the extended-result key the caller gets a header line and then the encoded id and the
  // modified mark: id 42 with a modified item gives "42&1&".
  if (HasKey(Params, kExResultKey))
    st.Result = std::string(kExResultHeader) + "\r\n" + URLEncode(written) + "&" + (st.ItemModified ? "1" : "0") +
                "&\r\n";
  if (!api.CommitSessionTransaction(st.Session)) {
    st.Session->LastError = kErrorCommit;
    return;
  }
  // The finishing write sets LastError itself as it starts; a refusal found
  // before the commit is what the caller must see.
  const int32_t refused = st.Session->LastError;
  const std::string refusedInfo = st.Session->LastErrorInfo;
  // Its answer is not used, and the rows are committed whatever it does.
  try {
    api.AddEventInfo(SessionID, std::string(), written, 0, std::string(), Params);
  } catch (...) {
  }
  // Only these two refusals are put back; any other code is left as the finishing write set it.
  if (refused == kErrorNoObject || refused == kErrorUIDExists) {
    st.Session->LastError = refused;
    st.Session->LastErrorInfo = refusedInfo;
  }
  Result = st.Result;
}
}  // namespace

void ExportEventVersit(std::string& Result, const std::string& SessionID, std::string EventID,
                       const std::string& Params, std::unique_ptr<TXVersitParser>* Obj, const TVersitExpand* Expand,
                       const std::string& ParentClass) {
  // A failure part-way must not leave half a result, so any exception is turned into empty text
  // and a null model.
  try {
    ExportEvent(Result, SessionID, std::move(EventID), Params, Obj, Expand, ParentClass, false);
  } catch (...) {
    Result.clear();
    if (Obj) Obj->reset();
  }
}

void ImportEventVersit(std::string& Result, const std::string& SessionID, std::string EventID, std::string Data,
                       const std::string& Params, bool ImportExceptions) {
  // Nested is false, so this call owns the transaction and rolls it back itself when something
  // throws.
  ImportEvent(Result, SessionID, std::move(EventID), std::move(Data), Params, ImportExceptions, false);
}

std::string AllowedExtraParams(const std::string& Extra) { return AllowedExtraParams(Extra, ClientColumns()); }

// Keeps the pairs whose column is in Columns, each closed with "&" so that results can be appended
// one after another. With the client's columns, "EvnTitle=a&EVN_ID=5&x" returns "EvnTitle=a&";
// EVN_ID is not in the list and x has no "=", so both are dropped and logged.
std::string AllowedExtraParams(const std::string& Extra, const std::set<std::string>& Columns) {
  std::string out;
  size_t start = 0;
  while (start < Extra.size()) {
    size_t end = Extra.find('&', start);
    if (end == std::string::npos) end = Extra.size();
    const std::string pair = Extra.substr(start, end - start);
    start = end + 1;
    // Empty pieces, as from "&&", carry no name and are passed over without a log entry.
    if (pair.empty()) continue;
    const std::string name = pair.substr(0, pair.find('='));
    if (pair.find('=') != std::string::npos && Columns.count(LowerCaseAscii(name))) {
      out += pair + "&";
    } else {
      // Only the name is logged, encoded because it comes from the client; the value is left out.
      WriteLog(ltError, kLogSystemSource, kDroppedParamText + URLEncode(name), llSummary, 0);
    }
  }
  return out;
}

}  // namespace gs
