// The legacy "calendar.dat" from outside bytes: reading it never fails, the
// pool size it gives is never above the pool's slots, and the copy
// kept beside the settings gives every setting but the directory password,
// which it never holds.
#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TMailServer read, kept;
  const bool any = ApplyCalendarSettingsText(text, read);
  const std::string copy = CalendarSettingsWithoutPassword(text);
  FUZZ_CHECK(ApplyCalendarSettingsText(copy, kept) == any);
  FUZZ_CHECK(kept.Get(TMailServer::CalendarLDAPPass).empty());
  kept.Set(TMailServer::CalendarLDAPPass, read.Get(TMailServer::CalendarLDAPPass));
  FUZZ_CHECK(kept.Bytes() == read.Bytes());
  FUZZ_CHECK(read.Get(TMailServer::Cache) <= kMaxGWPoolSize);
  // A pool size read last is never 0.
  TMailServer last = read;
  ApplyCalendarSettingsText(text + "\nCache=" + std::to_string(data[0] % 3), last);
  FUZZ_CHECK(last.Get(TMailServer::Cache) != 0);
  return 0;
}
