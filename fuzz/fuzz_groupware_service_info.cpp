// A calendar service's "info.dat" from outside bytes: any text but the
// empty one is read, each of the three values is one trimmed line, and the
// calendar file named after the id stays one plain name.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHolidayFiles.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TServiceInfo info;
  FUZZ_CHECK(ParseServiceInfo(text, info) == !text.empty());
  for (const std::string* value : {&info.ID, &info.Desc, &info.Display}) {
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(*value == Trim(*value));
  }
  const std::string file = ServiceCalendarFileName(info.ID);
  if (!file.empty()) {
    FUZZ_CHECK(IsServiceFileName(file));
    FUZZ_CHECK(file.find('/') == std::string::npos && file.find('\\') == std::string::npos);
  }
  return 0;
}
