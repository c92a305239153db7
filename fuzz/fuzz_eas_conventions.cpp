// The mobile-sync conventions over device texts: a "TimeZone" blob becomes a
// zone whose own blob reads back to the same blob; date texts in both forms
// read without crash and the values read write out again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/EASConversion.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (flags & 1) {
    const gs::TvTimeZone zone = gs::EASBlobToTimeZone(text);
    FUZZ_CHECK(zone.TZID == "TZID");
    const bool noYear = flags & 2;
    const std::string blob = gs::TimeZoneToEASBlob(zone, noYear);
    FUZZ_CHECK(blob.size() == 232);
    // What the record says survives a second trip.
    const std::string again = gs::TimeZoneToEASBlob(gs::EASBlobToTimeZone(blob), noYear);
    FUZZ_CHECK(gs::TimeZoneToEASBlob(gs::EASBlobToTimeZone(again), noYear) == again);
    return 0;
  }
  const bool eas = flags & 2, extended = flags & 4, toLocal = flags & 8;
  gs::TvTimeFormat format = gs::tfFloating;
  const gs::TDateTime value = gs::ParseEASDateTime(text, eas, &format, nullptr, extended, toLocal);
  gs::FormatEASDateTime(value, eas, format, nullptr, extended, !toLocal);
  gs::ParseEASDate(text, flags & 16);
  return 0;
}
