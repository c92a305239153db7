#include "Components/Lib/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

static_assert(std::endian::native == std::endian::little, "the 4-byte stores assume little-endian order");

constexpr uint8_t kNoDigit = 64;
constexpr size_t kLineWidth = 72;
constexpr size_t kFileChunk = 64800;  // 1200 lines of Base64
constexpr size_t kShortStringMax = 255;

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

// Four digits of a 24-bit group as one little-endian word, first digit lowest.
inline uint32_t Quad(uint32_t v) { return uint32_t(kPairs[v >> 12]) | uint32_t(kPairs[v & 0xFFF]) << 16; }

// Per-position decode tables: a digit's value already shifted into place,
// every non-digit with bit 24 set, so one OR tells whether four bytes are clean.
using TShiftedTable = std::array<uint32_t, 256>;
constexpr uint32_t kBadDigit = 1u << 24;

constexpr TShiftedTable MakeShifted(const TDecodeTable& t, int shift) {
  TShiftedTable r{};
  for (size_t i = 0; i < 256; ++i) r[i] = t[i] == kNoDigit ? kBadDigit : uint32_t(t[i]) << shift;
  return r;
}

struct TFastDecode {
  TShiftedTable D0, D1, D2, D3;
};

constexpr TFastDecode MakeFast(const TDecodeTable& t) {
  return {MakeShifted(t, 18), MakeShifted(t, 12), MakeShifted(t, 6), MakeShifted(t, 0)};
}

constexpr TFastDecode kStandardFast = MakeFast(kStandardTable);
constexpr TFastDecode kUuFast = MakeFast(kUuTable);

}  // namespace

std::string Base64EncodeStr(const std::string& s) {
  const size_t n = s.size();
  std::string result((n + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  char* out = result.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const uint32_t quad = Quad(uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2]);
    std::memcpy(out, &quad, 4);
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
  const TFastDecode& fast = uuencode ? kUuFast : kStandardFast;
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  // Room for every group plus the 4-byte stores' spare byte.
  std::string result(n / 4 * 3 + 4, '\0');
  char* out = result.data();
  uint32_t bits = 0;
  int digits = 0;
  size_t i = 0;
  while (i < n) {
    // Fast path at a group boundary: runs of clean 4-digit groups.
    if (digits == 0) {
      while (i + 4 <= n) {
        const uint32_t v = fast.D0[in[i]] | fast.D1[in[i + 1]] | fast.D2[in[i + 2]] | fast.D3[in[i + 3]];
        if (v >= kBadDigit) break;
        const uint32_t bytes = __builtin_bswap32(v << 8);  // the 3 bytes first, then a spare
        std::memcpy(out, &bytes, 4);
        out += 3;
        i += 4;
      }
      if (i >= n) break;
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
  return PadString(Base64EncodeStr(s), "", "\r\n", static_cast<int32_t>(kLineWidth), 0, false);
}

namespace {

// Bytes of one full line of 72 digits.
constexpr size_t kLineBytes = kLineWidth / 4 * 3;

// Appends the Base64 lines of n bytes to out, each ended by CR LF; only the
// last may be shorter (and padded), so n is a multiple of kLineBytes except
// for the file's last piece.
void AppendLines(std::string& out, const uint8_t* in, size_t n) {
  const size_t full = n / kLineBytes;
  size_t at = out.size();
  out.resize(at + full * (kLineWidth + 2));
  char* p = out.data() + at;
  for (size_t line = 0; line < full; ++line, in += kLineBytes) {
    for (size_t g = 0; g < kLineBytes; g += 3, p += 4) {
      const uint32_t quad = Quad(uint32_t(in[g]) << 16 | uint32_t(in[g + 1]) << 8 | in[g + 2]);
      std::memcpy(p, &quad, 4);
    }
    *p++ = '\r';
    *p++ = '\n';
  }
  const size_t rest = n - full * kLineBytes;
  if (rest == 0) return;
  out += Base64EncodeStr(std::string(reinterpret_cast<const char*>(in), rest));
  out += "\r\n";
}

}  // namespace

bool Base64EncodeFile(TTextRec& Output, const std::string& FileName, std::string* Result, bool UTF8Names) {
  const std::string name = FileName.substr(0, kShortStringMax);
  TFileRec f;
  AssignFileUtf8(f, name, UTF8Names);
  ResetFileUtf8(f, 0, 1, UTF8Names);
  if (IOResult() != 0) return false;
  bool ok = true;
  try {
    // Whole lines are encoded straight from the read buffer; a short read's
    // odd bytes wait at its front for the next one.
    std::string buffer(kFileChunk, '\0'), text;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    size_t held = 0;
    for (;;) {
      int32_t done = 0;
      BlockReadFullEx(f, buffer.data() + held, static_cast<int32_t>(kFileChunk - held), done);
      if (done <= 0) break;
      held += static_cast<size_t>(done);
      const size_t whole = held / kLineBytes * kLineBytes;
      AppendLines(text, bytes, whole);
      std::memmove(buffer.data(), buffer.data() + whole, held - whole);
      held -= whole;
      if (!Result) {
        ok = WriteTextDirect(Output, text);
        text.clear();
        if (!ok) break;
      }
    }
    if (ok) {
      AppendLines(text, bytes, held);
      if (Result) *Result = std::move(text);
      else ok = WriteTextDirect(Output, text);
    }
  } catch (const std::exception& e) {
    LogError("Base64 Exception  " + name + " " + e.what());
    ok = false;
  }
  CloseFileVar(f);
  IOResult();  // a failed close leaves nothing pending for the caller
  return ok;
}

}  // namespace gs
