// JSON text from outside: parse, and regenerate whatever parsed; the
// regenerated text must parse again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/JSONUnit.h"
#include "plugin/UnitTable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::InitializeUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = gs::TjxJSON::ParseText(text);
  if (!value) return 0;
  const std::string once = gs::TjxJSON::GenerateText(value.get());
  auto again = gs::TjxJSON::ParseText(once);
  if (!again || gs::TjxJSON::GenerateText(again.get()) != once) std::abort();
  return 0;
}
