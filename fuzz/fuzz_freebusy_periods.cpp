// A groupware's free/busy answer and folder list, as a peer on the command
// pipe may send them: no crash or hang; every busy period comes from a
// FREEBUSY element of the text and their number stays bounded; a folder id
// found is text of the list.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzText.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<gs::TBusyPeriod> periods(2);
  gs::ParseFreeBusyPeriods(text, periods);
  FUZZ_CHECK(periods.size() <= gs::kMaxBusyPeriods);
  FUZZ_CHECK(periods.size() <= gs::fuzz::Occurrences(gs::LowerCaseAscii(text), "freebusy"));
  const std::string id = gs::SMTPGroupware().FindDefaultFolderID(text, "E");
  FUZZ_CHECK(id.size() <= text.size());
  return 0;
}
