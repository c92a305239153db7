// A "tz.ics" from outside bytes read into the time-zone catalogue: loading
// never fails, every table entry points at a zone of the catalogue, the
// identifiers table is keyed by its zones' own identifiers, and every
// identifier can be looked up.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreZones.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnitsWithScratchConfig("Europe/Berlin");
  const std::string folder = fuzz::ScratchFolder() + "calendar/";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + kCalendarXMLFile) << "<c><zones><TZOFFSET>Central;Europe/Berlin</TZOFFSET></zones></c>";
  MailServer().Set(TMailServer::CalendarDataPath, folder);
  PublishMailServerSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  std::ofstream(fuzz::ScratchFolder() + "calendar/" + kTimeZoneCatalogFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  ResetTimeZoneCatalog();
  const TvCalendar& catalog = GetTimeZoneCatalog();
  const auto inCatalog = [&](const TvTimeZone* zone) {
    for (const TvTimeZone& z : catalog.TimeZones)
      if (&z == zone) return true;
    return false;
  };
  for (const auto* table : {&TimeZoneNames(), &TimeZoneRuleKeys(), &TimeZoneIdentifiers()})
    for (const auto& [key, zone] : *table) FUZZ_CHECK(inCatalog(zone));
  for (const auto& [key, zone] : TimeZoneIdentifiers()) FUZZ_CHECK(TCaseFreeEqual()(key, zone->TZID));
  TvTimeZone found;
  for (const TvTimeZone& zone : catalog.TimeZones) {
    FindTimeZone(zone.TZID, &found);
    TimeZoneKey(zone);
  }
  return 0;
}
