// Small readers of outside fields, picked by the first byte: path and file
// names (sub-path tests, invalid-character removal, delimiter conversion),
// the big integers' text and byte forms, zlib's one-shot buffers, and DOS and
// Julian date fields. Each checks its round trip or invariant.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "crypto/FGInt.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"

namespace {

const std::string kInvalidNameBytes = std::string("\"'*/:<>?\\|", 10);

void Paths(const std::string& s) {
  const std::string clean = gs::RemoveInvalidFileNameChars(s);
  size_t expected = 0;
  for (char c : s) expected += static_cast<uint8_t>(c) >= 32 && kInvalidNameBytes.find(c) == std::string::npos;
  FUZZ_CHECK(clean.size() == expected && gs::RemoveInvalidFileNameChars(clean) == clean);
  for (char c : clean) FUZZ_CHECK(static_cast<uint8_t>(c) >= 32 && kInvalidNameBytes.find(c) == std::string::npos);

  // A path holds itself, but not properly; it properly holds a longer one.
  FUZZ_CHECK(gs::IsSubPath(s, s, false, false));
  FUZZ_CHECK(!gs::IsSubPath(s, s, true, false));
  FUZZ_CHECK(gs::IsSubPath(s, s + "x", true, false));
  FUZZ_CHECK(gs::IsPathPrefix(s, s, '/') && gs::IsPathPrefix(s, s + "/x", '/'));

  const std::string back = gs::ConvertPathDelimiters(s, true), forward = gs::ConvertPathDelimiters(s, false);
  FUZZ_CHECK(back.size() == s.size() && back.find('/') == std::string::npos);
  FUZZ_CHECK(forward.size() == s.size() && forward.find('\\') == std::string::npos);
  if (s.find('\\') == std::string::npos) FUZZ_CHECK(gs::ConvertPathDelimiters(back, false) == s);
  const std::string collapsed = gs::CollapseBackslashes(s);
  FUZZ_CHECK(collapsed.size() <= s.size() && gs::CollapseBackslashes(collapsed) == collapsed);
  FUZZ_CHECK(collapsed.find("\\\\", 1) == std::string::npos);
  const std::string dir = gs::NormalizeDirPath(s, true, false, false, true);
  FUZZ_CHECK(s.empty() ? dir.empty() : gs::IsPathDelimiter(dir.back()));
  FUZZ_CHECK(gs::NormalizeDirPath(dir, true, false, false, true) == dir);
  FUZZ_CHECK(gs::NativePath(s, true).find('\\') == std::string::npos);
}

void BigIntegers(const std::string& s) {
  // Bytes: back the same without leading zero bytes (zero is one zero byte).
  gs::TFGInt a, b, c, q, r;
  gs::BigIntFromBytes(s, a);
  const size_t lead = s.find_first_not_of('\0');
  FUZZ_CHECK(gs::BigIntToBytes(a) == (lead == std::string::npos ? std::string(1, '\0') : s.substr(lead)));
  // Bit text: the same value back.
  gs::BigIntFromBitText(gs::BigIntToBitText(a), b);
  FUZZ_CHECK(gs::BigIntCompareMagnitude(a, b) == 2);

  // Decimal text (the bytes read as digits, with a sign) against the value
  // built digit by digit with the arithmetic.
  std::string decimal = s.size() % 2 ? "-" : "";
  gs::BigIntFromDecimal("0", c);
  for (char ch : s.substr(0, 200)) {
    const uint32_t digit = static_cast<uint8_t>(ch) % 10;
    decimal += static_cast<char>('0' + digit);
    gs::BigIntMulSmall(c, 10);
    gs::TFGInt d;
    gs::BigIntFromBytes(std::string(1, static_cast<char>(digit)), d);
    gs::BigIntAdd(c, d, c);
  }
  if (!s.empty()) {
    gs::BigIntFromDecimal(decimal, b);
    FUZZ_CHECK(gs::BigIntCompareMagnitude(b, c) == 2);
    // Zero may carry either sign; every operation treats both alike.
    if (gs::BigIntToBytes(b) != std::string(1, '\0')) FUZZ_CHECK((b.Sign == gs::TSign::negative) == (decimal[0] == '-'));
  }

  // Division: a = q * c + r with 0 <= r < c.
  gs::BigIntFromBytes(s.substr(s.size() / 2), c);
  if (gs::BigIntToBytes(c) == std::string(1, '\0')) return;
  gs::BigIntDivMod(a, c, q, r);
  gs::BigIntMultiply(q, c, b);
  gs::BigIntAdd(b, r, b);
  FUZZ_CHECK(gs::BigIntCompareMagnitude(b, a) == 2 && gs::BigIntCompareMagnitude(r, c) == 1);
}

void ZlibBuffers(const std::string& s, uint8_t options) {
  // Compressed and back, with a small first guess at the size.
  void* packed = nullptr;
  int32_t packedSize = 0;
  FUZZ_CHECK(gs::ZCompressBuf(s.data(), static_cast<int32_t>(s.size()), packed, packedSize,
                              static_cast<gs::TZCompressionLevel>(options % 4)));
  void* out = nullptr;
  int32_t outSize = 0;
  FUZZ_CHECK(gs::ZDecompressBuf(packed, packedSize, out, outSize, options % 3, 1 << 20));
  FUZZ_CHECK(static_cast<size_t>(outSize) == s.size() && std::string(static_cast<char*>(out), outSize) == s);
  std::free(out);
  std::free(packed);

  // The input itself as zlib data: never past the limit.
  constexpr int32_t kLimit = 64 << 10;
  out = nullptr;
  outSize = 0;
  gs::ZDecompressBuf(s.data(), static_cast<int32_t>(s.size()), out, outSize, options % 5, kLimit);
  FUZZ_CHECK(outSize >= 0 && outSize <= kLimit);
  std::free(out);
  out = nullptr;
  try {
    gs::ZDecompressBuf2(s.data(), static_cast<int32_t>(s.size()), out, outSize, (options & 1) ? -15 : 31, 0, kLimit);
    FUZZ_CHECK(outSize >= 0 && outSize <= kLimit);
  } catch (const gs::EZDecompressionError&) {
  }
  std::free(out);
}

void Dates(const std::string& s) {
  for (size_t i = 0; i + 4 <= s.size() && i < 64; i += 4) {
    const int32_t field = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(s[i])) |
                                               static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 8 |
                                               static_cast<uint32_t>(static_cast<uint8_t>(s[i + 2])) << 16 |
                                               static_cast<uint32_t>(static_cast<uint8_t>(s[i + 3])) << 24);
    // A DOS date-time that decodes encodes back to itself.
    gs::TDateTime when = 0;
    if (gs::TryFileDateToDateTime(field, when)) {
      int32_t again = 0;
      FUZZ_CHECK(gs::TryDateTimeToFileDate(when, again) && again == field);
      FUZZ_CHECK(gs::FileDateToDateTimeDef(field) == when);
      const int64_t unix = gs::FileDateToUnixTime(field);
      if (unix >= 0 && unix <= UINT32_MAX) FUZZ_CHECK(gs::UnixTimeToFileDate(static_cast<uint32_t>(unix)) == field);
    } else {
      FUZZ_CHECK(gs::FileDateToDateTimeDef(field) == 0 && gs::FileDateToUnixTimeDef(field) == 0);
    }
    // Julian day numbers of years 1 to 9999 come back; the day that is the
    // date-time 0 reads as "no date".
    const int32_t jdn = 1721426 + static_cast<int32_t>(static_cast<uint32_t>(field) % (5373484 - 1721426 + 1));
    const gs::TDateTime date = gs::JulianDayToDate(jdn);
    FUZZ_CHECK(jdn == 2415019 ? date == 0 : gs::DateToJulianDay(date) == jdn);
    gs::JulianDayToDate(field);
    gs::DateToJulianDay(static_cast<double>(field) / 7.0);
  }
}

}  // namespace

// UTC, so that no local-time gap or overlap stands between a DOS date-time
// and Unix seconds.
GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t options = data[0];
  const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (options % 4) {
    case 0: Paths(s); break;
    case 1: BigIntegers(s.substr(0, 600)); break;
    case 2: ZlibBuffers(s, options >> 2); break;
    default: Dates(s); break;
  }
  return 0;
}
