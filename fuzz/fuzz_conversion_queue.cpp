// The conversion queue file from outside bytes: every non-empty line gives
// one item, and the items written again read back the same.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWDocumentConversion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto items = ParseConversionQueue(text);
  TAnsiStringArray lines;
  SplitToArray(text, '\n', lines, true);
  size_t nonEmpty = 0;
  for (const std::string& line : lines) nonEmpty += line.empty() ? 0 : 1;
  FUZZ_CHECK(items.size() == nonEmpty);

  const auto again = ParseConversionQueue(FormatConversionQueue(items));
  FUZZ_CHECK(again.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK(again[i].OriginalFile == items[i].OriginalFile);
    FUZZ_CHECK(again[i].Ticket == items[i].Ticket);
    FUZZ_CHECK(again[i].Type_ == items[i].Type_);
    FUZZ_CHECK(again[i].Data == items[i].Data);
  }
  return 0;
}
