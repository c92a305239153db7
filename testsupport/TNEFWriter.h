// Builds TNEF streams for tests: records with correct checksums (or not, on
// request), MAPI property blocks with every value encoding, and compressed
// RTF values. Shared by the TNEF suites, the fuzz seeds and the benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace gs::test {

inline void PutU16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void PutU32(std::string& s, uint32_t v) {
  PutU16(s, v & 0xFFFF);
  PutU16(s, v >> 16);
}
inline void PutU64(std::string& s, uint64_t v) {
  PutU32(s, static_cast<uint32_t>(v));
  PutU32(s, static_cast<uint32_t>(v >> 32));
}
inline void Pad4(std::string& s, size_t len) {
  while (len % 4 != 0) {
    s += '\0';
    ++len;
  }
}

// The CRC-32 of compressed RTF: the usual polynomial, no inversion.
inline uint32_t CompressedRTFCrc(const std::string& data) {
  uint32_t crc = 0;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// LZFu content for rtf: greedy matches (3 to 17 bytes) against the last
// 4095 bytes written, closed by the end reference.
inline std::string LZFuContent(const std::string& rtf) {
  std::string content;
  std::vector<int64_t> lastAt(1 << 16, -1);
  auto hash = [&](size_t i) {
    return ((static_cast<uint8_t>(rtf[i]) << 8) ^ (static_cast<uint8_t>(rtf[i + 1]) << 4) ^
            static_cast<uint8_t>(rtf[i + 2])) & 0xFFFF;
  };
  size_t i = 0;
  bool ended = false;
  while (!ended) {
    const size_t controlAt = content.size();
    content += '\0';
    uint8_t control = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (i >= rtf.size()) {
        // The end reference points at the write position.
        const uint32_t writePos = (207 + i) & 4095;
        control |= static_cast<uint8_t>(1 << bit);
        content += static_cast<char>(writePos >> 4);
        content += static_cast<char>((writePos & 15) << 4);
        ended = true;
        break;
      }
      size_t best = 0;
      int64_t from = -1;
      if (i + 3 <= rtf.size()) {
        const int64_t cand = lastAt[hash(i)];
        if (cand >= 0 && static_cast<int64_t>(i) - cand < 4096) {
          size_t len = 0;
          while (len < 17 && i + len < rtf.size() && rtf[static_cast<size_t>(cand) + len] == rtf[i + len]) ++len;
          if (len >= 3) {
            best = len;
            from = cand;
          }
        }
      }
      if (best > 0) {
        const uint32_t offset = static_cast<uint32_t>((207 + from) & 4095);
        control |= static_cast<uint8_t>(1 << bit);
        content += static_cast<char>(offset >> 4);
        content += static_cast<char>(((offset & 15) << 4) | (best - 2));
      } else {
        best = 1;
        content += rtf[i];
      }
      for (size_t k = 0; k < best; ++k, ++i)
        if (i + 3 <= rtf.size()) lastAt[hash(i)] = static_cast<int64_t>(i);
    }
    content[controlAt] = static_cast<char>(control);
  }
  return content;
}

// A compressed-RTF value holding rtf: LZFu, or "MELA" (stored) when stored.
inline std::string CompressRTF(const std::string& rtf, bool stored = false) {
  const std::string content = stored ? rtf : LZFuContent(rtf);
  std::string v;
  PutU32(v, static_cast<uint32_t>(content.size() + 12));
  PutU32(v, static_cast<uint32_t>(rtf.size()));
  v += stored ? "MELA" : "LZFu";
  PutU32(v, stored ? 0 : CompressedRTFCrc(content));
  return v + content;
}

// One MAPI property block (attribute 0x9003 or 0x9005).
class TMapiBlock {
public:
  // Raw form: tag, then the value bytes as given.
  TMapiBlock& Raw(uint16_t type, uint16_t id, const std::string& value) {
    PutU16(FBody, type);
    PutU16(FBody, id);
    FBody += value;
    ++FCount;
    return *this;
  }
  // Named property: tag with an id >= 0x8000, set GUID (16 bytes as stored),
  // then a numeric name, or string names when names is not empty.
  TMapiBlock& Named(uint16_t type, const std::string& guid, uint32_t numericName, const std::string& value,
                    const std::vector<std::string>& names = {}) {
    std::string v = guid;
    PutU32(v, static_cast<uint32_t>(names.size()));
    if (names.empty()) PutU32(v, numericName);
    for (const std::string& n : names) {
      PutU32(v, static_cast<uint32_t>(n.size()));
      v += n;
      Pad4(v, n.size());
    }
    return Raw(type, 0x8000, v + value);
  }
  TMapiBlock& Long(uint16_t id, uint32_t v) { return Raw(3, id, LongValue(v)); }
  TMapiBlock& Bool(uint16_t id, uint16_t v) {
    std::string s;
    PutU16(s, v);
    PutU16(s, 0);
    return Raw(11, id, s);
  }
  TMapiBlock& SysTime(uint16_t id, uint64_t fileTime) {
    std::string s;
    PutU64(s, fileTime);
    return Raw(64, id, s);
  }
  TMapiBlock& String8(uint16_t id, std::initializer_list<std::string> values) {
    return Raw(30, id, String8Value(values));
  }
  TMapiBlock& Unicode(uint16_t id, const std::u16string& value) { return Raw(31, id, UnicodeValue(value)); }
  TMapiBlock& Binary(uint16_t id, const std::string& value) { return Raw(258, id, BinaryValue(value)); }

  static std::string LongValue(uint32_t v) {
    std::string s;
    PutU32(s, v);
    return s;
  }
  static std::string String8Value(std::initializer_list<std::string> values) {
    std::string s;
    PutU32(s, static_cast<uint32_t>(values.size()));
    for (const std::string& v : values) {
      PutU32(s, static_cast<uint32_t>(v.size() + 1));
      s += v;
      s += '\0';
      Pad4(s, v.size() + 1);
    }
    return s;
  }
  static std::string UnicodeValue(const std::u16string& value) {
    std::string s;
    PutU32(s, 1);
    PutU32(s, static_cast<uint32_t>(value.size() * 2 + 2));
    for (char16_t c : value) PutU16(s, c);
    PutU16(s, 0);
    Pad4(s, value.size() * 2 + 2);
    return s;
  }
  static std::string BinaryValue(const std::string& value) {
    std::string s;
    PutU32(s, 1);
    PutU32(s, static_cast<uint32_t>(value.size()));
    s += value;
    Pad4(s, value.size());
    return s;
  }

  std::string Bytes() const {
    std::string s;
    PutU32(s, FCount);
    return s + FBody;
  }

private:
  uint32_t FCount = 0;
  std::string FBody;
};

// A whole TNEF stream, record by record.
class TTNEFWriter {
public:
  explicit TTNEFWriter(uint16_t key = 0x1234, uint32_t signature = 0x223E9F78) {
    PutU32(FData, signature);
    PutU16(FData, key);
  }

  // One record; checksumDelta spoils the checksum on purpose.
  TTNEFWriter& Attribute(uint8_t level, uint16_t id, uint16_t type, const std::string& data,
                         int checksumDelta = 0) {
    FData += static_cast<char>(level);
    PutU16(FData, id);
    PutU16(FData, type);
    PutU32(FData, static_cast<uint32_t>(data.size()));
    FData += data;
    uint32_t sum = 0;
    for (unsigned char b : data) sum += b;
    PutU16(FData, (sum + static_cast<uint32_t>(checksumDelta)) & 0xFFFF);
    return *this;
  }
  TTNEFWriter& Version() {
    std::string v;
    PutU32(v, 0x00010000);
    return Attribute(1, 0x9006, 8, v);
  }
  TTNEFWriter& CodePage(uint32_t primary, uint32_t secondary = 0) {
    std::string v;
    PutU32(v, primary);
    PutU32(v, secondary);
    return Attribute(1, 0x9007, 6, v);
  }
  // String attributes carry their terminating NUL.
  TTNEFWriter& MessageString(uint16_t id, const std::string& text) {
    return Attribute(1, id, 1, text + std::string(1, '\0'));
  }
  TTNEFWriter& MessageClass(const std::string& cls) { return Attribute(1, 0x8008, 7, cls + std::string(1, '\0')); }
  TTNEFWriter& Date(uint16_t id, int y, int mo, int d, int h, int mi, int s, int dow = 0) {
    std::string v;
    for (int w : {y, mo, d, h, mi, s, dow}) PutU16(v, static_cast<uint32_t>(w));
    return Attribute(1, id, 3, v);
  }
  TTNEFWriter& Priority(uint16_t value) {
    std::string v;
    PutU16(v, value);
    return Attribute(1, 0x800D, 4, v);
  }
  TTNEFWriter& MessageProps(const TMapiBlock& block) { return Attribute(1, 0x9003, 6, block.Bytes()); }

  // An attachment: rendering record, title, data and its properties.
  TTNEFWriter& Attachment(const std::string& title, const std::string& data, const TMapiBlock* props = nullptr) {
    std::string rend;
    PutU16(rend, 1);           // file attachment
    PutU32(rend, 0xFFFFFFFF);  // position in the body: none
    PutU16(rend, 0);
    PutU16(rend, 0);
    PutU32(rend, 0);
    Attribute(2, 0x9002, 6, rend);
    Attribute(2, 0x8010, 1, title + std::string(1, '\0'));
    Attribute(2, 0x800F, 6, data);
    if (props) Attribute(2, 0x9005, 6, props->Bytes());
    return *this;
  }

  TTNEFWriter& Append(const std::string& raw) {
    FData += raw;
    return *this;
  }
  const std::string& Bytes() const { return FData; }

private:
  std::string FData;
};

// The property set GUIDs as stored (first three fields little-endian).
inline std::string GuidBytes(uint32_t d1, uint16_t d2, uint16_t d3, std::initializer_list<uint8_t> d4) {
  std::string s;
  PutU32(s, d1);
  PutU16(s, d2);
  PutU16(s, d3);
  for (uint8_t b : d4) s += static_cast<char>(b);
  return s;
}
inline std::string AppointmentSetGuid() {
  return GuidBytes(0x00062002, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
}
inline std::string MeetingSetGuid() {
  return GuidBytes(0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05});
}

}  // namespace gs::test
