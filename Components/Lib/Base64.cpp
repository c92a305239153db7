#include "Base64.h"

#include <array>
#include <cstdint>

namespace gs {

namespace {

constexpr uint8_t kNoDigit = 64;
constexpr size_t kLineWidth = 72;

// Decode tables over all 256 byte values; only 33..127 can hold digits.
using TDecodeTable = std::array<uint8_t, 256>;

constexpr TDecodeTable MakeStandardTable() {
  TDecodeTable t{};
  for (auto& v : t) v = kNoDigit;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  return t;
}

constexpr TDecodeTable MakeUuTable() {
  TDecodeTable t{};
  for (auto& v : t) v = kNoDigit;
  t['`'] = 0;  // the grave accent stands for 0, as a space would in old encoders
  for (int c = '!'; c <= '_'; ++c) t[c] = static_cast<uint8_t>(c - ' ');
  return t;
}

constexpr TDecodeTable kStandardTable = MakeStandardTable();
constexpr TDecodeTable kUuTable = MakeUuTable();

// Two output characters per 12 input bits, so the encoder does half the lookups.
using TPairTable = std::array<uint16_t, 4096>;

constexpr TPairTable MakePairTable() {
  TPairTable t{};
  for (unsigned i = 0; i < 4096; ++i) {
    const auto hi = static_cast<uint8_t>(kBase64Alphabet[i >> 6]);
    const auto lo = static_cast<uint8_t>(kBase64Alphabet[i & 63]);
    t[i] = static_cast<uint16_t>(hi | lo << 8);  // memory order: hi first
  }
  return t;
}

constexpr TPairTable kPairs = MakePairTable();

inline void PutPair(char* out, unsigned bits12) {
  const uint16_t pair = kPairs[bits12];
  out[0] = static_cast<char>(pair & 0xFF);
  out[1] = static_cast<char>(pair >> 8);
}

}  // namespace

std::string Base64EncodeStr(const std::string& s) {
  const size_t n = s.size();
  std::string result((n + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  char* out = result.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xFFF);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    PutPair(out, v >> 12);
    out[2] = out[3] = '=';
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    PutPair(out, v >> 12);
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = '=';
  }
  return result;
}

std::string Base64DecodeStr(const std::string& s, bool uuencode) {
  const TDecodeTable& table = uuencode ? kUuTable : kStandardTable;
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  std::string result(n / 4 * 3 + 3, '\0');
  char* out = result.data();
  uint32_t bits = 0;
  int digits = 0;
  size_t i = 0;
  while (i < n) {
    // Fast path: four clean digits at a group boundary.
    if (digits == 0 && i + 4 <= n) {
      const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      if ((a | b | c | d) < kNoDigit) {
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
        out += 3;
        i += 4;
        continue;
      }
    }
    const uint8_t v = table[in[i++]];
    if (v == kNoDigit) continue;
    bits = bits << 6 | v;
    if (++digits == 4) {
      out[0] = static_cast<char>(bits >> 16);
      out[1] = static_cast<char>(bits >> 8);
      out[2] = static_cast<char>(bits);
      out += 3;
      bits = 0;
      digits = 0;
    }
  }
  if (digits == 3) {
    *out++ = static_cast<char>(bits >> 10);
    *out++ = static_cast<char>(bits >> 2);
  } else if (digits == 2) {
    *out++ = static_cast<char>(bits >> 4);
  }
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

std::string Base64EncodeLines(const std::string& s) {
  const std::string encoded = Base64EncodeStr(s);
  std::string result;
  result.reserve(encoded.size() + (encoded.size() / kLineWidth + 1) * 2);
  for (size_t pos = 0; pos < encoded.size(); pos += kLineWidth) {
    result.append(encoded, pos, kLineWidth);
    result += "\r\n";
  }
  return result;
}

}  // namespace gs
