// Arbitrary bytes through the text-to-number conversions: no crash and no
// undefined behaviour on overflow; plain decimal texts must agree with
// std::from_chars where the reading limits do not apply.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/Numbers.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  const int32_t i32 = gs::AnsiToInt(s);
  (void)gs::AnsiToInt(s, true);
  const int64_t i64 = gs::AnsiToInt64(s);
  (void)gs::AnsiToCardinal(s);
  (void)gs::AnsiToWord(s);
  (void)gs::AnsiToNativeIntEx(s, false);
  (void)gs::AnsiToFloat(s);
  (void)gs::HexToInt(s);
  (void)gs::HexToStr(s, 2);
  (void)gs::IsNumeric(s, true);

  // Up to 18 decimal digits after an optional "-": exact for both widths.
  size_t digits = s.size() - (!s.empty() && s[0] == '-' ? 1 : 0);
  bool plain = digits >= 1 && digits <= 18;
  for (size_t k = s.size() - digits; plain && k < s.size(); ++k) plain = s[k] >= '0' && s[k] <= '9';
  if (plain) {
    int64_t expected = 0;
    std::from_chars(s.data(), s.data() + s.size(), expected);
    if (i64 != expected) std::abort();
    if (digits <= 9 && i32 != expected) std::abort();
  }
  return 0;
}
