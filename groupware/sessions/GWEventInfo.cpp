/*
 * Reads events as result text: a filtered list, a search by location, and one event's row with
 * request options applied. GetEventInfo collects a header line and a row line in a string list,
 * then changes them in steps: time zone conversion or occurrence dates, the lock owner's address,
 * and last the hiding of private rows. A step that appends a column must extend both lines, in the
 * same order and with a closing "&", or fields and names drift apart.
 */
#include "groupware/sessions/GWEventInfo.h"

#include <exception>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWOwnership.h"
#include "groupware/sessions/GWTimeZones.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

constexpr const char* kEventInfoKey = "EVENTINFO";
constexpr const char* kEventListKey = "EVENTLIST";
constexpr const char* kResultLineEnd = "\r\n";

// The whole text must be a number: "90" gives 90, while "90x" and an empty text give Default.
int32_t ToInt(const std::string& Text, int32_t Default) {
  try {
    size_t used = 0;
    const long value = std::stol(Text, &used);
    return used == Text.size() ? static_cast<int32_t>(value) : Default;
  } catch (const std::exception&) {
    return Default;
  }
}

// Sets session flag bits for a scope and gives the earlier value back.
class TSessionFlagsScope {
public:
  // The old value is saved in the initializer list, before the bits are set. The destructor puts
  // that whole value back, so other flag changes made during the scope are undone too.
  TSessionFlagsScope(TGWSessionObject& Session, int32_t Bits) : FSession(Session), FOld(Session.Flags) {
    Session.Flags |= Bits;
  }
  ~TSessionFlagsScope() { FSession.Flags = FOld; }
  // A copy would restore the flags a second time, at the end of its own life.
  TSessionFlagsScope(const TSessionFlagsScope&) = delete;
  TSessionFlagsScope& operator=(const TSessionFlagsScope&) = delete;

private:
  TGWSessionObject& FSession;
  int32_t FOld;
};

}  // namespace

std::string GetEventList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Fields,
                         const std::string& Options, int32_t Flags) {
  std::string result;
  QueryEventList(result, GroupSessionID, Filter, Fields, kEventListKey, Options, false, Flags);
  return result;
}

bool FindEventByLocation(TGWSessionObject& Session, size_t GroupIndex, const std::string& Location,
                         const std::string& ExcludeID, std::string* FoundID) {
  // Cleared first, so a caller sees an empty id on each path that finds nothing.
  if (FoundID) FoundID->clear();
  if (GroupIndex >= Session.GroupSessions.size()) return false;
  // Must stay alive until GetEventList has returned, since the query runs with this session's
  // flags.
  TSessionFlagsScope flags(Session, kGWSessionSyncFlag);
  const std::string condition =
      "EvnLocation = " + GWSQLLiteral(Location) + " And EVN_ID <> " + GWSQLLiteral(ExcludeID);
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GetEventList(Session.GroupSessions[GroupIndex].GroupSessionID, condition, std::string(),
                              std::string(), 0),
                 index);
  if (rows.empty()) return false;
  // When several events share the location, the first row of the list is the one reported.
  if (FoundID) *FoundID = GetResultField(rows.front(), kEventIDColumn, index);
  return true;
}

std::string GetEventInfo(const std::string& GroupSessionID, const std::string& EventID, const std::string& Options,
                         bool NoMasking) {
  TGWSessionRef ref;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return std::string();
  // May change both ref and index, so the session reference is taken and the index checked only
  // after it.
  ResolveVirtualFolderItem(ref, index, EventID);
  TGWSessionObject& session = *ref.Get();
  if (index < 0 || static_cast<size_t>(index) >= session.GroupSessions.size()) return std::string();
  const size_t groupIndex = static_cast<size_t>(index);
  session.LastError = kItemErrDatabase;

  TAnsiStringList lines;
  std::string result;
  try {
    TResultRowHook hook;
    hook.Lines = &lines;
    hook.Session = &session;
    hook.GroupIndex = index;
    hook.FolderOn = true;
    hook.Callback = EventRowCallback;
    GWOutputContext context;
    context.List = &lines;
    // Captures hook by reference, and hook in turn points to lines; these locals have to outlive
    // the query below. The query's rows are then read from lines, not from its return value.
    context.LineCallback = [&hook](GWOutputContext&, TCDBQuery& query, std::string& line) {
      hook.Callback(hook, &query, line);
    };
    const std::string statement =
        FormatGWStatement(kEventInfoKey, {EventID, session.GroupSessions[groupIndex].GroupID});
    if (!statement.empty()) GWQueryToText(statement, nullptr, false, &context);

    THeaderIndexList header;
    if (lines.Count() > 0) BuildHeaderIndex(lines.Get(0), header);
    const bool hasRow = lines.Count() > 1;
    std::string row = hasRow ? lines.Get(1) : std::string();

    const std::string format = GetResultField(row, "EvnTimeFormat", header);
    std::string start = GetResultField(row, kStartTimeColumn, header);
    // Falls back to the zone-prefixed column when the plain start time is empty. If neither holds
    // a number, startMinutes is -1 and rules out the conversion below.
    if (start.empty()) start = GetResultField(row, std::string(kZoneColumnPrefix) + kStartTimeColumn, header);
    const int32_t startMinutes = start.empty() ? -1 : ToInt(start, -1);
    const bool useZone = ToInt(RequestOption(Options, kUseZoneOption), 0) != 0;
    const int32_t occurrenceDay = ToInt(RequestOption(Options, kTZExpDateOption), 0);
    const std::string zoneFormat = EventLetter("EVENTTIMEFORMATTZ");
    const std::string localFormat = EventLetter("EVENTTIMEFORMATLOCAL");

    if (hasRow && useZone && session.IsTZ && startMinutes >= 0 &&
        (format == zoneFormat || format == localFormat || format.empty())) {
      // A row in local format is relabelled as zoned and stored before the conversion, which works
      // on the list. The conversion still receives the format as it was read.
      if (format == localFormat) {
        SetResultField(row, "EvnTimeFormat", zoneFormat, header);
        lines.Put(1, row);
      }
      TZoneTextCache cache;
      ConvertEventTimes(false, EventID, format, &lines, 1, row, &header, &cache, session, true, occurrenceDay);
      // Later steps append to row and store it again, so it has to hold the converted text or they
      // would overwrite it.
      row = lines.Get(1);
    } else if (hasRow && useZone && occurrenceDay != 0) {
      // Without a conversion the occurrence's dates are added as extra columns, keeping the
      // event's length in days. Start 100, end 102 and occurrence day 150 give 150 and 152.
      const int32_t length = ToInt(GetResultField(row, kEndDateColumn, header), 0) -
                             ToInt(GetResultField(row, kStartDateColumn, header), 0);
      lines.Put(0, lines.Get(0) + kOccurrenceZoneColumnPrefix + kStartDateColumn + "&" +
                       kOccurrenceZoneColumnPrefix + kEndDateColumn + "&");
      row += std::to_string(occurrenceDay) + "&" + std::to_string(occurrenceDay + length) + "&";
      lines.Put(1, row);
    }

    if (hasRow && RequestOption(Options, kRevisionExtendedOption) == "1") {
      const std::string owner = GetResultField(row, kLockOwnerIDColumn, header);
      std::string email;
      if (!owner.empty()) {
        TOwnerEmailCache cache(session.OwnerEmailCache);
        cache.AddOwnerID(owner);
        email = cache.GetEmail(owner);
      }
      // The column is added even when there is no lock owner, with an empty value, so a caller
      // that asked for it finds it.
      lines.Put(0, lines.Get(0) + kEventLockOwnerEmailColumn + "&");
      row += URLEncode(email) + "&";
      lines.Put(1, row);
    }

    if (!session.GroupSessions[groupIndex].Rights.Admin && !NoMasking) {
      // Set for sessions without Admin even if the row is then returned, so LastError alone does
      // not tell that something was hidden.
      session.LastError = kItemErrRights;
      if (hasRow) {
        // Columns may have been appended since the index was built, so it is rebuilt from the
        // current header line.
        BuildHeaderIndex(lines.Get(0), header);
        const std::string share = GetResultField(row, "EvnShareType", header);
        // A private or confidential row stays only if it is the session's own or covered by a
        // ticket. Deleting it leaves just the header, and the count check below then gives an
        // empty result, the same as for an unknown event.
        if ((share == EventLetter("EVENTPRIVATE") || share == EventLetter("EVENTCONFIDENTIAL")) &&
            !IsOwnItemRow(session, groupIndex, row, header) && !IsTicketItemRow(session, groupIndex, row, header))
          lines.Delete(1);
      }
    }
    if (lines.Count() > 1)
      for (int32_t i = 0; i < 2; ++i) result.append(lines.Get(i)).append(kResultLineEnd);
  } catch (const std::exception&) {
    // Drops a half-built text, so a failure gives an empty result and not a header without its
    // row.
    result.clear();
  }
  return result;
}

}  // namespace gs
