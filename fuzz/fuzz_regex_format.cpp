// RegExReplace and FormatAnsi with arbitrary arguments. The first byte picks
// the argument kinds; the rest is cut at zero bytes into pattern, subject,
// replacement and format text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 4)
      parts.emplace_back();
    else
      parts.back().push_back(static_cast<char>(data[i]));
  }
  parts.resize(4);
  // Patterns are bounded so that one input cannot take seconds of backtracking.
  if (parts[0].size() <= 256 && parts[1].size() <= 4096)
    gs::RegExReplace(parts[0], parts[1], parts[2], selector, selector & 0x10, selector & 0x20);

  const int32_t number = static_cast<int32_t>(selector) * 997 - 40000;
  switch (selector % 4) {
    case 0: gs::FormatAnsi(parts[3], {}); break;
    case 1: gs::FormatAnsi(parts[3], {parts[1]}); break;
    case 2: gs::FormatAnsi(parts[3], {number, parts[2], 1.5}); break;
    default: gs::FormatAnsi(parts[3], {int64_t(number), 'c', static_cast<const void*>(data), true}); break;
  }
  return 0;
}
