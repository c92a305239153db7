// One-time-password responses from outside bytes: any text decodes to an
// 8-byte value without fault; 16 hex digits decode to their bytes; a
// response verifies exactly when it is valid and its value is the expected
// one. The first byte picks the count (0 to 15) and the hash.
#include <cstdint>
#include <string>

#include "accounts/OneTimePassword.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const int32_t count = data[0] & 15;
  const TOTPHash hash = (data[0] & 16) ? ohSHA1 : ohMD5;
  const std::string response(reinterpret_cast<const char*>(data + 1), size - 1);
  bool valid = false;
  const std::string value = OTPDecode(response, valid);
  FUZZ_CHECK(value.size() == kOTPValueSize);
  FUZZ_CHECK(OTPChecksum(value) >= 0 && OTPChecksum(value) <= 3);
  if (response.size() == kOTPHexLength && response.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    FUZZ_CHECK(valid);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : value) hex += {digits[c >> 4], digits[c & 15]};
    std::string lower = response;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(hex == lower);
  }
  const std::string expected = OTPGenerate("fuzz pass phrase", "seed42", count, hash);
  FUZZ_CHECK(OTPVerify(response, "fuzz pass phrase", "seed42", count, hash) == (valid && value == expected));
  return 0;
}
