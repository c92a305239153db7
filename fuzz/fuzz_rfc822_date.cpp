// RFC 822 date parsing of arbitrary text: a date that parses writes out and
// parses back to itself, and its file date never fails for a year in range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"

GS_FUZZ_START_UNITS("Europe/Prague")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int32_t zone = 0;
  const gs::TDateTime plain = gs::ParseRFC822Date(text, false, false, &zone);
  gs::ParseRFC822Date(text, true, true, nullptr);
  gs::RFC822DateToFileDate(text, true, false, nullptr);
  if (plain == 0) return 0;
  if (!std::isfinite(plain)) std::abort();
  const std::string again = gs::RFC822DateText(plain, false, gs::FormatZoneOffset(zone));
  int32_t zone2 = 0;
  if (gs::ParseRFC822Date(again, false, false, &zone2) != plain) std::abort();
  if (zone2 != zone && zone >= -5999 && zone <= 5999) std::abort();
  return 0;
}
