/*
 * Computes one-time password values and checks a client's answer against them. Fold is the single
 * hash step that OTPGenerate repeats. OTPDecode turns an answer into bytes, either from hex or by
 * looking up six words with OTPWordValue, joining them with OTPPutBits and testing the sum from
 * OTPChecksum. OTPVerify runs both paths and compares the results. The functions keep no state
 * between calls.
 */
#include "accounts/OneTimePassword.h"

#include <cstring>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "crypto/MD5.h"

namespace gs {

// The dictionary, in index order (OneTimePasswordWords.cpp).
extern const char* const kOTPDictionary[kOTPDictionarySize];

namespace {

constexpr size_t kMD5Size = 16;
constexpr size_t kSHA1Size = 20;

std::string UpperCaseLetters(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Reading past the end gives 0, so a short digest or value is padded instead of overrun.
uint8_t Byte(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// One hash step folded to 8 bytes.
std::string Fold(const std::string& data, TOTPHash hash) {
  std::string out(kOTPValueSize, '\0');
  if (hash == ohSHA1) {
    // The five 32-bit words of the digest (big-endian), three folded into
    // two, each given out low byte first, as the RFC's reference code does.
    const std::string d = SHA1String(data, false);
    uint32_t w[5];
    for (size_t i = 0; i < 5; ++i)
      w[i] = uint32_t(Byte(d, 4 * i)) << 24 | uint32_t(Byte(d, 4 * i + 1)) << 16 |
             uint32_t(Byte(d, 4 * i + 2)) << 8 | uint32_t(Byte(d, 4 * i + 3));
    static_assert(kSHA1Size == sizeof w);
    w[0] ^= w[2] ^ w[4];
    w[1] ^= w[3];
    // For w[0] = 0x01020304 the first four bytes come out as 04 03 02 01.
    for (size_t i = 0; i < kOTPValueSize; ++i) out[i] = static_cast<char>(w[i / 4] >> (8 * (i % 4)));
    return out;
  }
  const std::string d = MD5String(data, false);
  for (size_t i = 0; i < kOTPValueSize; ++i) out[i] = static_cast<char>(Byte(d, i) ^ Byte(d, i + kMD5Size / 2));
  return out;
}

int32_t DictionaryIndex(const std::string& word) {
  // The comparison is exact, so the caller upper-cases the word first.
  for (int32_t i = 0; i < kOTPDictionarySize; ++i)
    if (word == kOTPDictionary[i]) return i;
  return -1;
}

}  // namespace

std::string OTPGenerate(const std::string& passPhrase, const std::string& seed, int32_t count, TOTPHash hash) {
  std::string d = LowerCaseAscii(seed) + passPhrase;
  // A count of 0 still runs one step. The 64-bit counter lets the loop end at the largest count,
  // where a 32-bit one would overflow.
  for (int64_t step = 0; step <= static_cast<int64_t>(count); ++step) d = Fold(d, hash);
  return d;
}

int32_t OTPChecksum(const std::string& value) {
  int32_t sum = 0;
  for (size_t i = 0; i < kOTPValueSize; ++i) {
    const uint8_t b = Byte(value, i);
    // Byte 0xE4 holds the pairs 0, 1, 2 and 3 and adds 6.
    sum += (b & 3) + ((b >> 2) & 3) + ((b >> 4) & 3) + ((b >> 6) & 3);
  }
  return sum & 3;
}

int32_t OTPWordValue(const std::string& response, int32_t n, int32_t& checksum) {
  const std::string word = UpperCaseLetters(GetTokenCollapsed(response, n, ' '));
  const int32_t index = DictionaryIndex(word);
  if (index < 0) return 0;
  // Five words of 11 bits give 55 of the 64 bits, so the last one carries 9 value bits above 2
  // checksum bits: index 2047 splits into 511 and 3.
  if (n != kOTPWordCount - 1) return index;
  checksum = index & 3;
  return index >> 2;
}

// Word n starts at bit 11 * n, so words share bytes. A plain assignment begins a byte and clears
// its old content, while |= completes one begun by the word before; the words must therefore be
// put in ascending order. Index 2047 as word 0 gives v[0] = 0xFF and v[1] = 0xE0.
void OTPPutBits(int32_t index, int32_t n, std::string& value) {
  if (value.size() < kOTPValueSize) value.resize(kOTPValueSize, '\0');
  uint8_t v[kOTPValueSize];
  std::memcpy(v, value.data(), kOTPValueSize);
  const uint32_t x = static_cast<uint32_t>(index);
  switch (n) {
    case 0:
      v[0] = static_cast<uint8_t>(x >> 3);
      v[1] = static_cast<uint8_t>(x << 5);
      break;
    case 1:
      v[1] |= static_cast<uint8_t>(x >> 6);
      v[2] = static_cast<uint8_t>(x << 2);
      break;
    case 2:
      v[2] |= static_cast<uint8_t>(x >> 9);
      v[3] = static_cast<uint8_t>(x >> 1);
      v[4] = static_cast<uint8_t>((x & 1) << 7);
      break;
    case 3:
      v[4] |= static_cast<uint8_t>(x >> 4);
      v[5] = static_cast<uint8_t>(x << 4);
      break;
    case 4:
      v[5] |= static_cast<uint8_t>(x >> 7);
      v[6] = static_cast<uint8_t>(x << 1);
      break;
    case 5:
      v[6] |= static_cast<uint8_t>(x >> 8);
      v[7] = static_cast<uint8_t>(x);
      break;
    default: return;
  }
  std::memcpy(value.data(), v, kOTPValueSize);
}

std::string OTPDecode(const std::string& response, bool& valid) {
  std::string value(kOTPValueSize, '\0');
  valid = true;
  // The hex form carries no checksum, so valid stays true here.
  if (response.size() == kOTPHexLength && IsNumeric(response, true)) {
    // A leading sign passes IsNumeric and counts as the digit 0.
    for (size_t i = 0; i < kOTPValueSize; ++i) value[i] = static_cast<char>(HexToInt(response.substr(2 * i, 2)));
    return value;
  }
  int32_t checksum = 0;
  for (int32_t n = 0; n < kOTPWordCount; ++n) OTPPutBits(OTPWordValue(response, n, checksum), n, value);
  valid = OTPChecksum(value) == checksum;
  return value;
}

bool OTPVerify(const std::string& response, const std::string& passPhrase, const std::string& seed, int32_t count,
               TOTPHash hash) {
  bool valid = false;
  const std::string value = OTPDecode(response, valid);
  // The comparison stands first, so it runs whether or not the checksum agreed.
  return SecretsEqual(value, OTPGenerate(passPhrase, seed, count, hash)) && valid;
}

}  // namespace gs
