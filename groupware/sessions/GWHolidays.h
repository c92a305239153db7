// Unit GWHolidays: the holiday and weather calendars every groupware user
// sees. An import turns each service folder (GWHolidayFiles) into one event
// folder of the internal owner "calendarservices", whose primary group is a
// global group titled "Calendar Services". The process-wide holiday cache
// keeps the list of those calendars as a counted snapshot: a refresh
// installs a new one, sessions keep the one they took until they give it
// back, and the last holder of a replaced snapshot frees it. A calendar's
// days of a year are read from its folder on first use.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "groupware/sessions/GWHolidayFiles.h"
#include "platform/VclBase.h"

namespace gs {

class TGWSessionObject;

inline constexpr const char* kCalendarServicesOwner = "calendarservices";
inline constexpr const char* kCalendarServicesTitle = "Calendar Services";
// A folder of the service group that every import removes.
inline constexpr const char* kRetiredServiceFolder = "Korea";
inline constexpr int32_t kRetiredFolderDeleteFlags = 5;
inline constexpr int32_t kServiceFolderDeleteFlags = 7;
// The session flags of the import (no reminders, notifications or
// directory publications for the service folders).
inline constexpr int32_t kCalendarServicesSessionFlags = 7;
inline constexpr const char* kServiceTypeParam = "cs";
inline constexpr const char* kServiceDisplayParam = "display";
// Weather is fetched at most this often per service (in days).
inline constexpr TDateTime kWeatherRefreshInterval = 1.0 / 24.0;
// An entry longer than this many days is cut there.
inline constexpr int32_t kMaxHolidaySpanDays = 300;

struct THolidayDay {
  std::string Value;     // title
  std::string Category;  // the event's type text
  std::string Location;  // the event's location text
};
using THolidayDayList = std::vector<THolidayDay>;

struct THolidayDays {
  std::array<THolidayDayList, 31> Day;  // day 1 at index 0
};

struct THolidayYear {
  int32_t Year = 0;
  std::array<THolidayDays, 12> Month;  // January at index 0
  // Set (under the cache's lock) once the entries are in.
  bool Loaded = false;
  // The entries of month (1..12) and day (1..31); none outside.
  const THolidayDayList* Entries(int32_t AMonth, int32_t ADay) const;
};
using PHolidayYear = THolidayYear*;

struct THoliday {
  std::string ID;         // the folder id
  std::string Desc;       // description
  std::string ShortDesc;  // display name
  THolidayType Type_ = thtHoliday;
  // Filled on demand by THolidayCache::GetYear (under the cache's lock).
  std::vector<std::unique_ptr<THolidayYear>> Year;
};
using PHoliday = THoliday*;

// One snapshot of the service calendars.
struct THolidays {
  uint32_t ID = 0;
  int32_t RefCount = 0;  // holders (sessions)
  std::vector<std::unique_ptr<THoliday>> List;
};
using PHolidays = THolidays*;

// The rows of the service folders: (id, display, description, "cs" type).
// Served by the groupware in production; a test serves its own.
using THolidayFolderReader = bool (*)(std::vector<std::unique_ptr<THoliday>>& List);
// The entries of one calendar for the days From..To (day numbers): adds
// (start day, end day, entry) rows to Rows. False when the folder could not
// be read.
struct THolidayEventRow {
  int32_t StartDay = 0, EndDay = 0;
  THolidayDay Entry;
};
using THolidayYearReader = bool (*)(const THoliday& Holiday, int32_t FromDay, int32_t ToDay,
                                    std::vector<THolidayEventRow>& Rows);

class THolidayCache {
public:
  THolidayCache(THolidayFolderReader Folders, THolidayYearReader Years);
  // Frees every snapshot still known, held or not.
  ~THolidayCache();
  THolidayCache(const THolidayCache&) = delete;
  THolidayCache& operator=(const THolidayCache&) = delete;

  // Builds a new snapshot when none was built yet, or always when Force.
  void Refresh(bool Force);
  // The current snapshot with one more holder (built first when none was);
  // nullptr when there is none.
  PHolidays Acquire();
  // One holder less; a replaced snapshot goes with its last holder.
  // Snapshot becomes nullptr. Unknown snapshots are left alone.
  void Release(PHolidays& Snapshot);
  // The current snapshot's ID; 0 when there is none.
  uint32_t CurrentID();
  // The days of Year of a calendar (nullptr for none), read on first use.
  // A caller asking while another thread reads that year waits for it.
  PHolidayYear GetYear(int32_t Year, PHoliday Holiday);

private:
  const THolidayFolderReader FFolders;
  const THolidayYearReader FYears;
  std::mutex FLock;
  std::condition_variable FYearDone;
  bool Loaded = false;
  PHolidays Current = nullptr;
  // Every snapshot alive: the current one and replaced ones still held.
  std::vector<PHolidays> FAlive;
  uint32_t FNextSalt = 0;

  void Forget(PHolidays Snapshot);
};

// The calendar with that ID in the snapshot; nullptr when none.
PHoliday FindHoliday(const THolidays* Snapshot, const std::string& ID);

// The process-wide cache, made at unit start-up; nullptr outside.
THolidayCache* HolidayCache();
// Serves Cache as the process-wide one (nullptr: none); gives the one
// served before, which the caller must put back.
THolidayCache* SetHolidayCache(THolidayCache* Cache);

// ---- a session's holiday calendars ----------------------------------------------

// The calendars a session shows and the snapshot they point into. Made on
// first use and kept in the session's HolidaySelection; freeing it gives
// the snapshot back to the cache.
class TSessionHolidays final : public TObject {
public:
  ~TSessionHolidays() override;
  PHolidays HolidaysP = nullptr;
  std::vector<PHoliday> Holidays;
};
// The session's holiday record (made when it has none).
TSessionHolidays& SessionHolidays(TGWSessionObject& Session);
// Gives the session's snapshot back and takes the current one (none without
// a cache); the selection is emptied. The new snapshot.
PHolidays TakeCurrentHolidays(TGWSessionObject& Session);
// The entry table's ReleaseHolidays: the snapshot given back, the
// selection emptied, so that the next use takes the current snapshot.
void ReleaseSessionHolidays(TGWSessionObject& Session);

// ---- the import ------------------------------------------------------------------

// Imports the service folders of Type (thtAll: holidays, then weather; True
// only when both worked), then rebuilds the cache's snapshot.
bool RefreshCalendarServices(THolidayType Type);
// The groupware queue's calendar-services task: the weather calendars,
// only when the cache exists.
bool RefreshWeatherCalendars();

// Readers over the groupware, used by the process-wide cache.
bool ReadServiceFolders(std::vector<std::unique_ptr<THoliday>>& List);
bool ReadServiceYear(const THoliday& Holiday, int32_t FromDay, int32_t ToDay, std::vector<THolidayEventRow>& Rows);

void InitializeGWHolidays();
void FinalizeGWHolidays();

}  // namespace gs
