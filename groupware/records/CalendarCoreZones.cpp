/*
 * Loads the time-zone file once, groups zones that share a region and clock rules, and fills three
 * look-up tables with one representative zone per group. Look-ups enter through EnsureCatalog,
 * which builds under a thread lock and then publishes the result through an atomic flag, so later
 * calls take no lock. The tables point into the catalogue, so both must be replaced or dropped
 * together. InitializeCalendarCoreZones must run before anything else here.
 */
#include "groupware/records/CalendarCoreZones.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/CalendarCore.h"
#include "versit/EASConversion.h"

namespace gs {

namespace {

constexpr int kCatalogThreadLock = 3;
constexpr const char* kCatalogLockTag = "CalendarCore_3414";
// Groups whose standard offset, in whole hours, lies outside this range
// are not offered.
constexpr int kMaxOfferedHours = 13;

// One group of zones while the catalogue is built: the places of its zones
// (each with the zone it came from), its standard offset and its first zone.
class TTZOffset {
public:
  std::vector<std::pair<std::string, TvTimeZone*>> List;
  TDateTime Offset = 0;
  std::string TZID;
  TvTimeZone* TZ = nullptr;
};

// Built is set last, after the catalogue and tables are filled; a reader that sees it true may use
// them without the lock.
struct TCatalogState {
  std::unique_ptr<TvCalendar> Catalog;
  TTimeZoneTable Names, RuleKeys, Identifiers;
  std::atomic<bool> Built{false};
};
TCatalogState* gState = nullptr;

void AppendNumber(std::string& out, char tag, double value) {
  char buffer[32];
  // Gives the shortest text that reads back as the same double, so equal numbers give equal text
  // and different ones differ. Such a text has at most 24 characters and fits the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out += tag;
  out.append(buffer, result.ptr);
}

// The rule with everything that does not move the clock left out.
std::string RuleKey(const TvTimeZoneData& rule, bool keepRecurrence) {
  // Without a clock change the date pattern has no effect, so a blank one is used and zones
  // differing only there get the same key.
  TvRecurrence r = keepRecurrence ? rule.Recurrence : TvRecurrence();
  // Weeks 4 and 5 both become -1, the mark for the last week.
  if (r.Week >= 4) r.Week = -1;
  std::string key = rule.Active ? "A" : "-";
  AppendNumber(key, 'O', rule.TZOffsetTo);
  for (const int32_t field : {static_cast<int32_t>(r.Type_), r.DayRepeat, r.Day, r.WeekRepeat, r.Week, r.MonthRepeat,
                              r.Month, r.YearRepeat, r.Occurences})
    AppendNumber(key, ',', field);
  AppendNumber(key, 'U', r.Until_);
  return key;
}

// "Europe/Berlin" gives "Europe"; an identifier without a slash is returned whole.
std::string BeforeFirstSlash(const std::string& id) { return id.substr(0, id.find('/')); }

// The part between the first and the second "/"; empty without a "/".
std::string Place(const std::string& id) {
  // "America/Indiana/Knox" gives "Indiana", and "Europe/Berlin" gives "Berlin".
  const size_t first = id.find('/');
  if (first == std::string::npos) return std::string();
  const size_t second = id.find('/', first + 1);
  return id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

void BuildTables(TCatalogState& state) {
  state.Names.clear();
  state.RuleKeys.clear();
  state.Identifiers.clear();
  std::unordered_map<std::string, std::unique_ptr<TTZOffset>> byKey;
  std::vector<TTZOffset*> groups;
  for (TvTimeZone& zone : state.Catalog->TimeZones) {
    if (!zone.Standard.Active) continue;
    // The region is part of the key, so zones with the same rules in Europe and Africa form
    // separate groups. The first zone met in the catalogue represents its group.
    const std::string groupKey = BeforeFirstSlash(zone.TZID) + ";" + TimeZoneKey(zone);
    std::unique_ptr<TTZOffset>& group = byKey[groupKey];
    if (!group) {
      group = std::make_unique<TTZOffset>();
      group->TZID = zone.TZID;
      group->TZ = &zone;
      groups.push_back(group.get());
    }
    // The key contains this offset exactly, so every zone of a group writes the same value.
    group->Offset = zone.Standard.TZOffsetTo;
    const std::string place = Place(zone.TZID);
    // Each place is listed once per group, with the first zone that has it.
    if (std::none_of(group->List.begin(), group->List.end(), [&](const auto& p) { return p.first == place; }))
      group->List.emplace_back(place, &zone);
  }
  // Offsets are fractions of a day: 0.5 gives 12 hours and stays, while 14 hours is dropped. The
  // negated test also drops a NaN. byKey still owns the dropped groups until the function ends.
  std::erase_if(groups, [](const TTZOffset* g) {
    const double hours = std::round(g->Offset * 24);
    return !(hours >= -kMaxOfferedHours && hours <= kMaxOfferedHours);
  });
  // Groups with equal offsets keep catalogue order, which decides the winner when a later table
  // entry overwrites an earlier one.
  std::stable_sort(groups.begin(), groups.end(), [](const TTZOffset* a, const TTZOffset* b) {
    return a->Offset < b->Offset;
  });

  for (TTZOffset* group : groups) {
    std::string definedLabel, label;
    const bool defined = ZoneLabelFromDefinitions(group->TZID, definedLabel);
    if (defined) {
      label = definedLabel;
    } else {
      std::vector<std::string> places;
      for (const auto& p : group->List) places.push_back(p.first);
      // A zone without a slash has an empty place, which sorts first and adds no comma. A group
      // with nothing but such a place gets an empty label and is switched off below.
      std::sort(places.begin(), places.end());
      for (const std::string& p : places) label += (label.empty() ? "" : ", ") + p;
      std::replace(label.begin(), label.end(), '_', ' ');
    }
    // The key of the group's rules, taken before an unlisted group's zones
    // are switched off below.
    const std::string ruleKey = TimeZoneKey(*group->TZ);
    if (!label.empty()) {
      for (const auto& p : group->List) state.Names[p.second->TZID] = group->TZ;
      if (defined) state.Names[definedLabel] = group->TZ;
    } else {
      // This changes the catalogue itself, so readers of GetTimeZoneCatalog see these zones as
      // inactive.
      for (const auto& p : group->List) p.second->Standard.Active = false;
    }
    // Unlisted groups are entered here and by identifier too, only not by name. Groups of
    // different regions can share a rule key; the last one in order wins.
    state.RuleKeys[ruleKey] = group->TZ;
    state.Identifiers[group->TZ->TZID] = group->TZ;
  }
}

void EnsureCatalog() {
  if (gState->Built.load(std::memory_order_acquire)) return;
  // The labels come from the definitions, which are loaded outside the
  // catalogue's lock.
  EnsureCalendarCore();
  TThreadLockGuard guard(kCatalogThreadLock, kCatalogLockTag);
  // Another thread may have built the catalogue while this one waited for the lock.
  if (gState->Catalog) return;
  gState->Catalog = std::make_unique<TvCalendar>();
  try {
    // A file that can't be opened counts as empty text. Built is set all the same, so the file
    // isn't tried again until ResetTimeZoneCatalog.
    std::ifstream in(CalendarPath() + kTimeZoneCatalogFile, std::ios::binary);
    const std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    gState->Catalog->SetVersit(text);
    BuildTables(*gState);
  } catch (const std::exception&) {
    // What was read so far stays.
  }
  gState->Built.store(true, std::memory_order_release);
}

}  // namespace

size_t TCaseFreeHash::operator()(const std::string& s) const {
  // 64-bit FNV-1a, cut to size_t where that is smaller.
  uint64_t h = 14695981039346656037ull;
  // Folds case as TCaseFreeEqual does; keys that compare equal must have the same hash.
  for (const char c : s) h = (h ^ static_cast<unsigned char>(LowerCaseChar(c))) * 1099511628211ull;
  return static_cast<size_t>(h);
}

bool TCaseFreeEqual::operator()(const std::string& a, const std::string& b) const {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerCaseChar(x) == LowerCaseChar(y); });
}

const TvCalendar& GetTimeZoneCatalog() {
  EnsureCatalog();
  return *gState->Catalog;
}

bool FindTimeZone(const std::string& Key, TvTimeZone* Zone) {
  EnsureCatalog();
  if (!Key.empty()) {
    const auto it = gState->Names.find(Key);
    if (it != gState->Names.end()) {
      // The caller gets a copy of the group's representative, whose TZID can differ from the
      // identifier asked for.
      if (Zone) *Zone = *it->second;
      return true;
    }
  }
  if (Zone) *Zone = LocalTimeZone();
  return Key.empty();
}

std::string TimeZoneKey(const TvTimeZone& Zone) {
  // Daylight time at the same offset as standard time moves no clock, so it is treated as absent
  // and the key ends after the semicolon.
  const bool daylight = Zone.Daylight.Active && Zone.Daylight.TZOffsetTo != Zone.Standard.TZOffsetTo;
  std::string key = RuleKey(Zone.Standard, daylight) + ";";
  if (daylight) key += RuleKey(Zone.Daylight, true);
  return key;
}

bool ZoneLabelFromDefinitions(const std::string& ZoneID, std::string& Label) {
  try {
    // The leading semicolon keeps the label at the start of an entry from matching.
    const std::string needle = ";" + ZoneID;
    bool found = false;
    for (const std::string& entry : CalendarDefinitions()->TZOffset) {
      if (entry.find(needle) == std::string::npos) continue;
      Label = entry.substr(0, entry.find(';'));
      found = true;
    }
    return found;
  } catch (const std::exception&) {
    // BuildTables then makes the label from the group's places.
    return false;
  }
}

const TTimeZoneTable& TimeZoneNames() { return gState->Names; }
const TTimeZoneTable& TimeZoneRuleKeys() { return gState->RuleKeys; }
const TTimeZoneTable& TimeZoneIdentifiers() { return gState->Identifiers; }

void InitializeCalendarCoreZones() { gState = new TCatalogState(); }

void FinalizeCalendarCoreZones() {
  delete gState;
  gState = nullptr;
}

void ResetTimeZoneCatalog() {
  // No other thread may be using the catalogue or its tables now: references and zone pointers
  // handed out earlier become invalid.
  TThreadLockGuard guard(kCatalogThreadLock, kCatalogLockTag);
  gState->Built.store(false);
  gState->Names.clear();
  gState->RuleKeys.clear();
  gState->Identifiers.clear();
  gState->Catalog.reset();
}

}  // namespace gs
