// Spool file retry names and retry slot folder names from outside bytes:
// any name reads to a retry count and one of the five priorities; a slot
// name that parses is the name of the minute it parses to; a suffix set on
// a plain name reads back as set.
#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailQueueUnit.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  gs::TDateTime base = 0;
  uint32_t count = 0;
  gs::TSpoolPriority priority = gs::spStandard;
  gs::ParseRetryFileName(input, base, count, &priority);
  FUZZ_CHECK(priority <= gs::spHighest);
  FUZZ_CHECK(std::isfinite(base));

  gs::TDateTime slot = 0;
  if (gs::ParseRetrySlotName(input, slot)) FUZZ_CHECK(gs::RetrySlotFolder(slot, true) == input);

  // A plain name (no delimiter, "-" or ".") with a suffix made from the
  // input's first bytes.
  std::string stem;
  for (char ch : input)
    if (ch != '/' && ch != '\\' && ch != '-' && ch != '.' && ch != '\0') stem += ch;
  std::string name = stem + ".tmp";
  const uint32_t wanted = size > 0 ? data[0] : 0;
  const auto level = static_cast<gs::TSpoolPriority>(size > 1 ? data[1] % 5 : 2);
  const gs::TDateTime when = 42397.5 + (size > 2 ? data[2] : 0);  // 2016 onwards, whole days apart
  gs::SetRetryFileName(name, when, wanted, level, true);
  gs::ParseRetryFileName(name, base, count, &priority);
  FUZZ_CHECK(count == wanted && priority == level);
  if (wanted > 0) FUZZ_CHECK(std::fabs(base - when) < 2.0 / 86400);
  return 0;
}
