// The time-zone catalogue: the zones of the calendar folder's "tz.ics",
// grouped by region and clock rules, with lookups by identifier or label,
// by rule key and by each group's representative identifier. Built once per
// process on first use; a later change of the file is not noticed.
#pragma once

#include <string>
#include <unordered_map>

#include "versit/VersitUnitCalendar.h"
#include "versit/VersitZoneRules.h"

namespace gs {

inline constexpr const char* kTimeZoneCatalogFile = "tz.ics";

// Keys compared without regard to ASCII letter case.
struct TCaseFreeHash {
  size_t operator()(const std::string& s) const;
};
struct TCaseFreeEqual {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Values point at the representative zones inside the catalogue.
using TTimeZoneTable = std::unordered_map<std::string, const TvTimeZone*, TCaseFreeHash, TCaseFreeEqual>;

// The catalogue, loaded and its tables built on the first call.
const TvCalendar& GetTimeZoneCatalog();
// The catalogue zone of an identifier or label (True). Otherwise Zone (may
// be null) gets the machine's zone, and the answer is True only for an
// empty key.
bool FindTimeZone(const std::string& Key, TvTimeZone* Zone);
// A text that is equal for zones whose rules set the clock alike (names,
// start dates and the offsets before a switch left out; the fourth and
// fifth week of a month taken as the last). Compare only keys made in the
// same process.
std::string TimeZoneKey(const TvTimeZone& Zone);
// The label of the zone identifier in the definitions' TZOFFSET list
// ("label;id;id..."); the last entry naming it wins.
bool ZoneLabelFromDefinitions(const std::string& ZoneID, std::string& Label);
// The tables, to be read after GetTimeZoneCatalog has run.
const TTimeZoneTable& TimeZoneNames();
const TTimeZoneTable& TimeZoneRuleKeys();
const TTimeZoneTable& TimeZoneIdentifiers();

void InitializeCalendarCoreZones();
void FinalizeCalendarCoreZones();
// Forgets the catalogue so that the next use reads the file again (tests).
void ResetTimeZoneCatalog();

}  // namespace gs
