/*
 * Imports the calendar service folders from disk into groupware folders and hands their contents
 * to sessions as shared, reference-counted snapshots. RefreshCalendarServices runs the import
 * under a session of the services' owner and then makes the cache read the folders anew. A session
 * takes the current snapshot with TakeCurrentHolidays and gives it back through
 * ReleaseSessionHolidays or when its selection is destroyed; the days of a year are read on the
 * first GetYear for it. The cache's lock guards the snapshot list, the counts and the year
 * records, but is not held while the groupware is read. InitializeGWHolidays has to run before
 * snapshots can be taken.
 */
#include "groupware/sessions/GWHolidays.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/WeatherUnit.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWEventWrite.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWGroupList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "versit/VersitUnitCalendar.h"

namespace gs {

namespace {

constexpr const char* kHolidayYearNotReadLog = "Calendar services: %s has no year in its name, left as it is";
constexpr const char* kFolderEventsDeleteKey = "FOLDEREVENTSDELETE";
constexpr const char* kServiceCalendarNotSavedLog = "Calendar services: could not save %s";

// Created by InitializeGWHolidays and deleted by FinalizeGWHolidays; may be null, so each use here
// tests it first.
THolidayCache* gHolidayCache = nullptr;

// A superuser session switched to the calendar services' owner, logged out
// when it goes. The superuser's credential is read where it is kept and
// never passes through a command or a log line.
class TServiceSession {
public:
  explicit TServiceSession(bool Create) {
    const std::string id =
        LoginUser(GroupwareSessionsSettings().SuperUser, GroupwareSuperUserPassword(), std::string(), std::string());
    if (id.empty()) return;
    // Stored before the steps that can still fail, so that the destructor logs the session out
    // even when it never becomes ready.
    FID = id;
    // The result is not looked at; whether SubstituteUser can switch to the owner decides if the
    // session is usable.
    if (Create) CreateUser(FID, kCalendarServicesOwner, 0);
    if (!SubstituteUser(FID, kCalendarServicesOwner)) return;
    TGWSessionRef session = GetSessionObject(FID, false, false);
    if (!session) return;
    session->Flags = kCalendarServicesSessionFlags;
    FReady = true;
  }
  ~TServiceSession() {
    if (!FID.empty()) LogoutUser(FID);
  }
  TServiceSession(const TServiceSession&) = delete;
  TServiceSession& operator=(const TServiceSession&) = delete;

  bool Ready() const { return FReady; }
  const std::string& ID() const { return FID; }
  // The group session of everything the owner sees; empty on failure.
  std::string OpenAll() const { return FReady ? OpenGroup(FID, kOpenAllGroups, std::string(), 0) : std::string(); }

private:
  std::string FID;
  bool FReady = false;
};

// The names in Dir (sorted, so that imports run in a stable order) that may
// be used there: directories when Folders, else regular files.
std::vector<std::string> ServiceEntries(const std::string& Dir, bool Folders) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder yields an empty list instead of an exception, and a fault
  // midway ends the loop with the names found so far.
  std::filesystem::directory_iterator it(Dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsServiceFileName(name)) continue;
    std::error_code typeError;
    const bool folder = it->is_directory(typeError);
    if (typeError || folder != Folders || (!Folders && !it->is_regular_file(typeError))) continue;
    // The type tests above follow links, so a link to a place outside Dir is dropped here. Dir
    // must end in "/", as the name is appended directly.
    if (!PathInsideRoot(Dir, Dir + name)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HasExtension(const std::string& Name, const char* Ext) {
  const std::string ext = Ext;
  // The name must be longer than the extension, so ".ics" alone does not match; "2024.DAT" matches
  // ".dat".
  return Name.size() > ext.size() && SameTextAscii(Name.substr(Name.size() - ext.size()), ext);
}

// Writes a calendar beside the service's files; False when it could not be
// written or the place lies outside Root.
bool SaveServiceCalendar(const std::string& Root, const std::string& Path, TvCalendar& Calendar) {
  // The place is tested before the write; the order of the two conditions ensures that nothing is
  // written outside Root.
  if (!PathInsideRoot(Root, Path) || !SaveStringToFile(Calendar.GetVersit(true), Path, false, false, true, true)) {
    LogErrorFmt(kServiceCalendarNotSavedLog, {Path});
    return false;
  }
  return true;
}

// The events a folder deletion left behind (where a folder's items cannot be
// deleted through the API) go with the folder table's own statement, so
// that a calendar imported again is not doubled.
void ClearServiceFolderEvents(const std::string& Group, const std::string& FolderID) {
  TGWSessionRef session;
  int32_t index = -1;
  // The statement needs the group's own id, not the session id in Group, so the group session is
  // looked up first. An empty statement is not run.
  if (!GetGroupSession(Group, session, index)) return;
  const std::string statement =
      FormatGWStatement(kFolderEventsDeleteKey, {session->GroupSessions[static_cast<size_t>(index)].GroupID, FolderID});
  if (!statement.empty()) ExecSessionSQL(*session.Get(), statement, true);
}

// The import's result; false when nothing was imported.
bool ImportServiceCalendar(const std::string& Group, const std::string& Root, const std::string& File,
                           const TServiceInfo& Info, THolidayType Type) {
  // The file is read and its alarms are stripped before the old folder is deleted, so a missing or
  // empty file leaves the earlier import in place.
  if (!PathInsideRoot(Root, File)) return false;
  std::string text = LoadFileToString(File, false, true, true);
  if (text.empty()) return false;
  text = StripAlarms(text);
  DeleteFolder(Group, Info.ID, kServiceFolderDeleteFlags);
  ClearServiceFolderEvents(Group, Info.ID);
  // The shipped folder table has no display column (its lists show the id
  // there): the display name goes into the folder's parameters as well.
  const std::string folderParams = std::string(kServiceTypeParam) + "=" + HolidayTypeName(Type) + "&" +
                                   kServiceDisplayParam + "=" + URLEncode(Info.Display);
  // FdrParam is itself a list joined by "&", so it is encoded as a whole to travel as one value.
  // The display name inside it is therefore encoded twice, once for each level that is taken apart
  // again.
  const std::string params = "FdrDisplay=" + URLEncode(Info.Display) + "&FdrDesc=" + URLEncode(Info.Desc) +
                             "&FdrParam=" + URLEncode(folderParams);
  if (!AddFolder(Group, Info.ID, CalendarDefinition(kEventClassEventKey), params)) return false;
  const std::string folder = OpenFolder(Group, Info.ID, false);
  // A result equal to Group is no session of the folder's own: the events would be written through
  // the group, and the close below would end the caller's group session.
  if (folder.empty() || folder == Group) return false;
  // Matched by UID: events the folder deletion left behind are rewritten,
  // not doubled.
  const bool imported = !AddEventVersit(folder, text, std::string(), kMatchUIDKey).empty();
  CloseGroupSession(folder, std::string());
  return imported;
}

// A new forecast into "weather.dat" and the calendar made from it; False
// (nothing changed) when the file is younger than an hour or the download
// or its reading failed.
bool UpdateWeatherCalendar(const std::string& Root, const std::string& Dir, const TServiceInfo& Info) {
  const std::string data = Dir + kWeatherDataFile;
  const std::string target = ServiceCalendarFileName(Info.ID);
  // Without a usable file name for the calendar nothing is downloaded at all.
  if (target.empty() || !PathInsideRoot(Root, data)) return false;
  // False here makes ImportServiceFolder skip the import too, so a recent forecast leaves the
  // groupware folder untouched.
  if (FileExistsUtf8(data, true) &&
      FileDateToDateTimeDef(FileDateByNameUtf8(data, true)) + kWeatherRefreshInterval >= NowLocal())
    return false;
  if (!DownloadWeatherForecast(Info.ID, data)) return false;
  TWeather_Forecast_Result forecast;
  if (!ParseWeatherForecast(data, forecast, Info.ID)) return false;
  // Starts empty, unlike the holiday calendar: days that are missing from the new forecast
  // disappear from the file.
  TvCalendar calendar;
  for (const TWeather_Forecast_Item& day : forecast.List) AddWeatherEvent(calendar, Info.ID, Info.Display, day);
  return SaveServiceCalendar(Root, Dir + target, calendar);
}

// The holiday lists of a service folder added to the service's calendar,
// which keeps what earlier lists brought: an entry of the same day replaces
// the old one. The lists go once the calendar is saved. False when there
// was no list to convert.
bool ConvertHolidayFiles(const std::string& Root, const std::string& Dir, const std::vector<std::string>& Names,
                         const TServiceInfo& Info, const std::string& Target) {
  TvCalendar calendar;
  // Starts from the calendar saved earlier, because the lists it was made from are deleted after
  // conversion and cannot be read again.
  if (FileExistsUtf8(Dir + Target, true)) calendar.SetVersit(LoadFileToString(Dir + Target, false, true, true));
  std::vector<std::string> converted;
  for (const std::string& name : Names) {
    if (!HasExtension(name, kHolidayFileExt)) continue;
    int32_t year = 0;
    // A list without a year is not added to the converted ones, so it is also not deleted below.
    if (!HolidayFileYear(name, year)) {
      LogErrorFmt(kHolidayYearNotReadLog, {Dir + name});
      continue;
    }
    for (const THolidayLine& line : ParseHolidayFile(LoadFileToString(Dir + name, false, true, true), year)) {
      const std::string uid = ServiceEventUID(Info.ID, line.Date);
      // Removing by UID before adding keeps one event per service and day. It also applies within
      // one run: of two lines for the same day, the later one stays, and names arrive sorted, so
      // "2024.b.dat" overrides "2024.a.dat".
      std::erase_if(calendar.Objects, [&](const auto& o) { return o->UID == uid; });
      AddHolidayEvent(calendar, Info.ID, line);
    }
    converted.push_back(Dir + name);
  }
  // The lists are deleted only after a successful save; if it fails they stay and are converted on
  // the next run. A list that yields no entries still counts as converted.
  if (converted.empty() || !SaveServiceCalendar(Root, Dir + Target, calendar)) return false;
  for (const std::string& file : converted)
    if (PathInsideRoot(Root, file)) DeleteFileUtf8(file, true);
  return true;
}

void ImportServiceFolder(const std::string& Group, const std::string& Root, const std::string& Dir,
                         const TServiceInfo& Info, THolidayType Type) {
  if (Info.ID.empty() || Info.Display.empty()) return;
  // Runs before the folder is listed, so that a calendar file made for the first time is among the
  // names.
  if (Type == thtWeather && !UpdateWeatherCalendar(Root, Dir, Info)) return;
  const std::vector<std::string> names = ServiceEntries(Dir, false);
  const std::string target = ServiceCalendarFileName(Info.ID);
  for (const std::string& name : names) {
    // Each import deletes the service's folder before filling it, so the order of the files
    // matters: a later file takes the place of an earlier one.
    if (name == kServiceInfoFile || !HasExtension(name, kCalendarFileExt)) continue;
    // The service's own calendar comes last, after the lists joined it.
    if (Type == thtHoliday && name == target) continue;
    ImportServiceCalendar(Group, Root, Dir + name, Info, Type);
  }
  if (Type != thtHoliday || target.empty()) return;
  // The result is not needed: with no new lists the calendar saved earlier is still imported by
  // the next line.
  ConvertHolidayFiles(Root, Dir, names, Info, target);
  if (FileExistsUtf8(Dir + target, true)) ImportServiceCalendar(Group, Root, Dir + target, Info, Type);
}

void ImportCalendarServices(const std::string& Group, THolidayType Type) {
  // Any type but weather reads the holiday folder; thtAll is split into two runs by
  // RefreshCalendarServices before it gets here.
  const std::string root = CalendarPath() + (Type == thtWeather ? kWeatherFolder : kHolidaysFolder);
  for (const std::string& name : ServiceEntries(root, true)) {
    const std::string dir = root + name + "/";
    TServiceInfo info;
    // Caught per service, so that a fault in one folder is logged and the others are still
    // imported.
    try {
      if (!PathInsideRoot(root, dir + kServiceInfoFile)) continue;
      if (!ParseServiceInfo(LoadFileToString(dir + kServiceInfoFile, false, true, true), info)) continue;
      ImportServiceFolder(Group, root, dir, info, Type);
    } catch (const std::exception& e) {
      LogErrorFmt("Calendar services: %s: %s", {dir, std::string(e.what())});
    }
  }
  DeleteFolder(Group, kRetiredServiceFolder, kRetiredFolderDeleteFlags);
}

bool ImportCalendarServicesOfType(THolidayType Type) {
  TServiceSession session(true);
  if (!session.Ready()) return false;
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GetGroupList(session.ID(), std::string()), index);
  // Only the first group listed is looked at, and it is written only while its GrpGlobal reads as
  // 0; once global it is left alone on later runs.
  if (!rows.empty() && AnsiToInt(GetResultField(rows.front(), "GrpGlobal", index)) == 0)
    AddGroup(session.ID(), "GrpTitle=" + URLEncode(kCalendarServicesTitle) + "&GrpGlobal=1&",
             GetResultField(rows.front(), "GRP_ID", index));
  const std::string group = session.OpenAll();
  if (group.empty()) return false;
  ImportCalendarServices(group, Type);
  return true;
}

}  // namespace

// ---- the cache -----------------------------------------------------------------------

const THolidayDayList* THolidayYear::Entries(int32_t AMonth, int32_t ADay) const {
  // Guards the zero-based arrays: 25 December is Month[11].Day[24]. A day such as 31 February
  // passes and gives an empty list, as GetYear files real dates only.
  if (AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > 31) return nullptr;
  return &Month[static_cast<size_t>(AMonth - 1)].Day[static_cast<size_t>(ADay - 1)];
}

// Either reader may be null: the list of calendars, or each year, then simply stays empty. Nothing
// is read here; the first Acquire or Refresh does that.
THolidayCache::THolidayCache(THolidayFolderReader Folders, THolidayYearReader Years)
    : FFolders(Folders), FYears(Years) {}

THolidayCache::~THolidayCache() {
  // Deletes the snapshots whatever their count, so pointers still held by sessions must not be
  // followed after this.
  for (PHolidays snapshot : FAlive) delete snapshot;
}

// The caller holds FLock and has made sure that nobody counts on Snapshot any more. Current is not
// reset here: Refresh replaces it right after, and Release does not pass it.
void THolidayCache::Forget(PHolidays Snapshot) {
  std::erase(FAlive, Snapshot);
  delete Snapshot;
}

void THolidayCache::Refresh(bool Force) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (Loaded && !Force) return;
    // Set before the reading, not after it, so that an unforced call arriving meanwhile, even from
    // the sessions opened by the reading itself, returns at once instead of reading again.
    Loaded = true;
  }
  // Read without the lock: the reading logs sessions in and out, and a
  // session that goes gives its snapshot back through this cache.
  auto fresh = std::make_unique<THolidays>();
  try {
    if (FFolders) FFolders(fresh->List);
  } catch (...) {
    // What was read before the fault is kept.
  }
  std::lock_guard<std::mutex> lock(FLock);
  // Repeats until the ID is neither 0, which CurrentID returns when there is no snapshot, nor that
  // of a snapshot still alive. The counter changes the input on each round.
  do {
    uint8_t salt[16];
    RandomBytes(salt, sizeof salt);
    fresh->ID = StringCRC32(std::string(reinterpret_cast<const char*>(salt), sizeof salt) +
                            std::to_string(++FNextSalt));
  } while (fresh->ID == 0 ||
           std::any_of(FAlive.begin(), FAlive.end(), [&](PHolidays s) { return s->ID == fresh->ID; }));
  // An old snapshot without holders goes now; one in use stays in FAlive until its last Release.
  // With two holders the count falls 2, 1, 0, and the second Release deletes it.
  if (Current && Current->RefCount <= 0) Forget(Current);
  Current = fresh.release();
  FAlive.push_back(Current);
}

PHolidays THolidayCache::Acquire() {
  bool loaded;
  {
    std::lock_guard<std::mutex> lock(FLock);
    loaded = Loaded;
  }
  // Refresh takes FLock itself, so the lock above has to be dropped first; std::mutex cannot be
  // locked twice by one thread.
  if (!loaded) Refresh(false);
  std::lock_guard<std::mutex> lock(FLock);
  // Current is null while another caller is still doing the first read. A result that is not null
  // has to be given back with one Release.
  if (Current) ++Current->RefCount;
  return Current;
}

void THolidayCache::Release(PHolidays& Snapshot) {
  if (!Snapshot) return;
  std::lock_guard<std::mutex> lock(FLock);
  // The pointer is looked up before it is followed, so one this cache does not own is only
  // cleared. The current snapshot is kept at count 0 for the next Acquire.
  if (std::find(FAlive.begin(), FAlive.end(), Snapshot) != FAlive.end()) {
    --Snapshot->RefCount;
    if (Snapshot->RefCount <= 0 && Snapshot != Current) Forget(Snapshot);
  }
  Snapshot = nullptr;
}

uint32_t THolidayCache::CurrentID() {
  std::lock_guard<std::mutex> lock(FLock);
  return Current ? Current->ID : 0;
}

// Returns the record of one year, reading it on first use; null for a null Holiday or a year that
// cannot be encoded. The caller must hold the snapshot Holiday belongs to, since the lock is
// dropped during the reading and a released snapshot could be deleted meanwhile.
PHolidayYear THolidayCache::GetYear(int32_t Year, PHoliday Holiday) {
  TDateTime first = 0, last = 0;
  if (!Holiday || !TryEncodeDate(Year, 1, 1, first) || !TryEncodeDate(Year, 12, 31, last)) return nullptr;
  PHolidayYear year = nullptr;
  {
    std::unique_lock<std::mutex> lock(FLock);
    for (const auto& y : Holiday->Year)
      if (y->Year == Year) year = y.get();
    if (year) {
      // Another caller is reading it: its entries are what this one wants.
      FYearDone.wait(lock, [&] { return year->Loaded; });
      return year;
    }
    // The empty record, with Loaded still false, claims the year under the lock, so later callers
    // wait instead of reading it again. Records are held by pointer, so growth of the vector does
    // not move them.
    Holiday->Year.push_back(std::make_unique<THolidayYear>());
    year = Holiday->Year.back().get();
    year->Year = Year;
  }
  std::vector<THolidayEventRow> rows;
  // No exception may leave here: Loaded would stay false and the callers waiting for this year
  // would never wake. After a fault the year counts as loaded, without entries.
  try {
    if (FYears) FYears(*Holiday, DateToJulianDay(first), DateToJulianDay(last), rows);
  } catch (...) {
    rows.clear();
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const THolidayEventRow& row : rows) {
      // EndDay is the day after the last one: start 100 and end 103 give span 2 and the days 100,
      // 101 and 102. The cap bounds the loop for very long events.
      const int32_t span = std::min(row.EndDay - row.StartDay - 1, kMaxHolidaySpanDays);
      for (int32_t i = 0; i <= span; ++i) {
        TDecodedDateTime d{};
        // Days of other years belong to those years' records.
        if (!TryDecodeDateTime(JulianDayToDate(row.StartDay + i), d) || d.Year != Year) continue;
        year->Month[static_cast<size_t>(d.Month - 1)].Day[static_cast<size_t>(d.Day - 1)].push_back(row.Entry);
      }
    }
    // Set under the lock and before the notification, since waiting callers test it again when
    // they wake.
    year->Loaded = true;
  }
  FYearDone.notify_all();
  return year;
}

// Finds a calendar by its exact id. The pointer belongs to the snapshot and is valid only as long
// as that is held.
PHoliday FindHoliday(const THolidays* Snapshot, const std::string& ID) {
  if (!Snapshot) return nullptr;
  for (const auto& holiday : Snapshot->List)
    if (holiday->ID == ID) return holiday.get();
  return nullptr;
}

THolidayCache* HolidayCache() { return gHolidayCache; }

// Returns the previous cache without deleting it, so the caller decides what becomes of it.
THolidayCache* SetHolidayCache(THolidayCache* Cache) { return std::exchange(gHolidayCache, Cache); }

// ---- a session's calendars -----------------------------------------------------------

TSessionHolidays::~TSessionHolidays() {
  // Without a cache the pointer is left alone, because the snapshots were deleted together with
  // the cache.
  if (HolidaysP && gHolidayCache) gHolidayCache->Release(HolidaysP);
}

TSessionHolidays& SessionHolidays(TGWSessionObject& Session) {
  if (!Session.HolidaySelection) Session.HolidaySelection = std::make_unique<TSessionHolidays>();
  // The cast holds as long as HolidaySelection is filled only with the type created above.
  return static_cast<TSessionHolidays&>(*Session.HolidaySelection);
}

void ReleaseSessionHolidays(TGWSessionObject& Session) {
  if (!Session.HolidaySelection) return;
  TSessionHolidays& own = SessionHolidays(Session);
  // Emptied before the snapshot is given back, because Release may delete that snapshot.
  own.Holidays.clear();
  if (gHolidayCache) gHolidayCache->Release(own.HolidaysP);
  // Release clears the pointer itself; this covers the case without a cache.
  own.HolidaysP = nullptr;
}

PHolidays TakeCurrentHolidays(TGWSessionObject& Session) {
  // The old snapshot goes back first, so a session counts on one at most. The new one belongs to
  // the session and may be null; callers do not release it themselves.
  ReleaseSessionHolidays(Session);
  TSessionHolidays& own = SessionHolidays(Session);
  own.HolidaysP = gHolidayCache ? gHolidayCache->Acquire() : nullptr;
  return own.HolidaysP;
}

// ---- reading and importing over the groupware ----------------------------------------

bool ReadServiceFolders(std::vector<std::unique_ptr<THoliday>>& List) {
  // Reading does not create the owner. If the switch to it fails, OpenAll returns an empty string
  // and the list stays as it was.
  TServiceSession session(false);
  const std::string group = session.OpenAll();
  if (group.empty()) return false;
  TGWSessionRef s = GetSessionObject(session.ID(), false, false);
  const std::string groupID = s && !s->GroupSessions.empty() ? s->GroupSessions.front().GroupID : std::string();
  THeaderIndexList index;
  const std::string eventType = CalendarDefinition(kEventClassEventKey);
  for (const std::string& row : ResultRows(GetFolderList(group, "FdrDisplay,FdrDesc,FdrParam"), index)) {
    if (GetResultField(row, "FdrType", index) != eventType) continue;
    // Folders of other open groups are listed too.
    const std::string rowGroup = GetResultField(row, "FDRGRP_ID", index);
    if (!rowGroup.empty() && rowGroup != groupID) continue;
    const std::string folderParams = GetResultField(row, "FdrParam", index);
    // The name stored by ImportServiceCalendar in the folder's parameters comes first, then the
    // FdrDisplay column; a folder with neither is left out.
    std::string display = URLParamValue(kServiceDisplayParam, folderParams, '&', false, std::string(), true);
    if (display.empty()) display = GetResultField(row, "FdrDisplay", index);
    if (display.empty()) continue;
    auto holiday = std::make_unique<THoliday>();
    holiday->ID = GetResultField(row, "FDR_ID", index);
    holiday->ShortDesc = display;
    holiday->Desc = GetResultField(row, "FdrDesc", index);
    holiday->Type_ = HolidayTypeByName(
        URLParamValue(kServiceTypeParam, folderParams, '&', false, std::string(), true), false);
    List.push_back(std::move(holiday));
  }
  return true;
}

bool ReadServiceYear(const THoliday& Holiday, int32_t FromDay, int32_t ToDay, std::vector<THolidayEventRow>& Rows) {
  TServiceSession session(false);
  const std::string group = session.OpenAll();
  if (group.empty()) return false;
  const std::string folder = OpenFolder(group, Holiday.ID, false);
  if (folder.empty() || folder == group) return false;
  // Takes every event that touches the range. As the end day is exclusive, an event whose last day
  // is just before FromDay matches too; GetYear drops such days by their year.
  const std::string filter =
      "EvnStartDate <= " + std::to_string(ToDay) + " And EvnEndDate >= " + std::to_string(FromDay);
  THeaderIndexList index;
  for (const std::string& row : ResultRows(GetEventList(folder, filter, "EvnType", std::string(), 0), index)) {
    THolidayEventRow out;
    out.StartDay = AnsiToInt(GetResultField(row, "EvnStartDate", index));
    out.EndDay = AnsiToInt(GetResultField(row, "EvnEndDate", index));
    out.Entry.Value = GetResultField(row, "EvnTitle", index);
    out.Entry.Category = GetResultField(row, "EvnType", index);
    out.Entry.Location = GetResultField(row, "EvnLocation", index);
    Rows.push_back(std::move(out));
  }
  return true;
}

bool RefreshCalendarServices(THolidayType Type) {
  bool ok;
  if (Type == thtAll) {
    // Both results are stored before they are combined, so that a failed holiday import does not
    // keep the weather import from running.
    const bool holidays = ImportCalendarServicesOfType(thtHoliday);
    const bool weather = ImportCalendarServicesOfType(thtWeather);
    ok = holidays && weather;
  } else {
    ok = ImportCalendarServicesOfType(Type);
  }
  // Runs after a failed import as well, since some folders may have been replaced before the
  // fault. Sessions keep their old snapshot until they take a new one.
  if (gHolidayCache) gHolidayCache->Refresh(true);
  return ok;
}

// Without a cache the "&&" stops here and no import is run.
bool RefreshWeatherCalendars() { return gHolidayCache && RefreshCalendarServices(thtWeather); }

void InitializeGWHolidays() { gHolidayCache = new THolidayCache(ReadServiceFolders, ReadServiceYear); }

void FinalizeGWHolidays() {
  delete gHolidayCache;
  gHolidayCache = nullptr;
}

}  // namespace gs
