// "calendar.xml" and "calendar-custom.xml" from outside bytes (the two cut
// at "\n--\n"; the first byte picks the database kind): loading them never
// fails, every code key has a value, the phone code list holds exactly one
// code per phone kind however often the files are loaded, and the lists
// hold no empty entries.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"

namespace {

void Write(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const auto kind = static_cast<TDBType>(data[0] % kDBTypeCount);
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  const std::string mainFile = fuzz::ScratchFolder() + "calendar.xml";
  const std::string customFile = fuzz::ScratchFolder() + "calendar-custom.xml";
  Write(mainFile, parts[0]);
  Write(customFile, parts.size() > 1 ? parts[1] : std::string());

  TCalendarDefinitions defs = TCalendarDefinitions::Defaults();
  for (int round = 0; round < 2; ++round) {
    ReadCalendarDefinitions(&parts[0], parts.size() > 1 ? &parts[1] : nullptr, kind, defs);
    FUZZ_CHECK(defs.PhoneCodes.size() == 19);
  }
  for (const TCalendarKey& key : CalendarCodeKeys()) FUZZ_CHECK(defs.Values.count(key.Name) == 1);
  for (const std::string& text : defs.CreateTable) FUZZ_CHECK(!text.empty());
  for (const std::string& text : defs.TZOffset) FUZZ_CHECK(!text.empty());

  // The same through the files, as the process loads them.
  LoadCalendarDefinitions(mainFile, customFile);
  LoadCalendarDefinitions(mainFile, customFile);
  FUZZ_CHECK(CalendarDefinitionsLoaded());
  FUZZ_CHECK(CalendarDefinitions()->PhoneCodes.size() == 19);
  return 0;
}
