/*
 * Walks through DER data with one read position, FStart, and the end of the current object, FLen.
 * ReadItem decodes the tag and length and turns the content into text, ReadObject and ReadInteger
 * build on it, and Push and Pop swap the end when a SEQUENCE is entered or left. Callers loop
 * until Eof, then Pop back to the enclosing object. The two static writers build single items and
 * use none of this state.
 */
#include "crypto/ASN1Class.h"

#include <algorithm>

namespace gs {

namespace {

// Big-endian content as a signed two's-complement number; longer contents
// keep their low 64 bits.
int64_t DecodeSigned(const std::string& c) {
  // A set top bit starts the value with all ones, which extends the sign: FF gives -1 and 80 gives
  // -128, while 00 80 gives 128. Empty content gives 0.
  uint64_t v = !c.empty() && (static_cast<uint8_t>(c[0]) & 0x80) ? ~uint64_t(0) : 0;
  for (char ch : c) v = (v << 8) | static_cast<uint8_t>(ch);
  return static_cast<int64_t>(v);
}

uint64_t DecodeUnsigned(const std::string& c) {
  uint64_t v = 0;
  for (char ch : c) v = (v << 8) | static_cast<uint8_t>(ch);
  return v;
}

// Each subidentifier is a run of 7-bit groups, with the top bit set on all but its last byte. For
// 2A 86 48 the first is 42, giving "1.2", and the second is 6 * 128 + 72 = 840, so the result is
// "1.2.840".
std::string DecodeOID(const std::string& c) {
  std::string out;
  uint64_t value = 0;
  bool first = true;
  for (char ch : c) {
    const uint8_t b = static_cast<uint8_t>(ch);
    value = (value << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier carries the first two components.
      const uint64_t top = value < 80 ? value / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

std::string DottedBytes(const std::string& c) {
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(static_cast<uint8_t>(c[i]));
  }
  return out;
}

// Lengths below 128 take one byte. Longer ones start with 0x80 plus the number of length bytes,
// highest byte first: 300 becomes 82 01 2C.
std::string EncodeLength(size_t len) {
  if (len < 0x80) return std::string(1, static_cast<char>(len));
  std::string bytes;
  for (; len; len >>= 8) bytes.insert(bytes.begin(), static_cast<char>(len & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

}  // namespace

TASN1Class::TASN1Class(std::string asn)
    : FASN(std::move(asn)), FLen(static_cast<intptr_t>(FASN.size())) {}

void TASN1Class::Push(intptr_t len) {
  // Needs FStart on the first content byte, where ReadItem leaves it. In 30 03 02 01 05 that is
  // position 3, so the new end is 3 + 3 = 6, one past the last byte.
  Stack.push_back(FLen);
  // A forged length never reaches past the data, so reading always ends.
  const intptr_t end = static_cast<intptr_t>(FASN.size()) + 1;
  FLen = len < 0 || len > end - FStart ? end : FStart + len;
}

// Restores only the end and leaves the read position alone. Inner items that were not read yet are
// therefore the next ones the outer object delivers. A Pop without a Push does nothing.
void TASN1Class::Pop() {
  if (Stack.empty()) return;
  FLen = Stack.back();
  Stack.pop_back();
}

std::string TASN1Class::ReadItem(int32_t& type, int32_t flags, intptr_t& contentLen) {
  type = ASN1_NULL;
  contentLen = 0;
  const size_t size = FASN.size();
  if (FStart < 1 || static_cast<size_t>(FStart) > size) return "";
  size_t pos = static_cast<size_t>(FStart) - 1;  // 0-based
  type = static_cast<uint8_t>(FASN[pos++]);
  uint64_t len = 0;
  bool truncated = pos >= size;
  if (!truncated) {
    const uint8_t first = static_cast<uint8_t>(FASN[pos++]);
    if (first < 0x80) {
      len = first;
    } else {
      // The low 7 bits count the length bytes that follow. Capping at 2^48 after each step keeps
      // the next shift by 8 within 64 bits, however many bytes there are.
      for (unsigned n = first & 0x7F; n > 0 && !truncated; --n) {
        truncated = pos >= size;
        // Saturates: any length this large runs past the data anyway.
        if (!truncated) len = std::min<uint64_t>((len << 8) | static_cast<uint8_t>(FASN[pos++]), uint64_t(1) << 48);
      }
    }
  }
  if (truncated) {
    // A header that is cut off ends the reading: the position moves behind the data, so Eof holds
    // from here on.
    FStart = static_cast<intptr_t>(size) + 1;
    return "";
  }
  FStart = static_cast<intptr_t>(pos) + 1;
  const size_t remaining = size - pos;
  contentLen = static_cast<intptr_t>(std::min<uint64_t>(len, remaining));
  if (len > remaining) return "";
  const std::string content = FASN.substr(pos, len);
  if (type & 0x20) {
    // Constructed: stay on the first inner item.
    return (flags & ASN1_FLAG_NO_CONTENT) ? std::string() : content;
  }
  FStart += static_cast<intptr_t>(len);
  switch (type) {
    case 0x01:
    case 0x02:
    case 0x0A:
      if (flags & ASN1_FLAG_RAW_INT) {
        const size_t n = std::min<size_t>(content.size(), 8);
        // Reversing puts the lowest byte first and drops all above eight: 01 02 comes back as 02
        // 01.
        return std::string(content.rbegin(), content.rbegin() + n);
      }
      return std::to_string(DecodeSigned(content));
    case ASN1_NULL:
      return "";
    case ASN1_OBJID:
      return DecodeOID(content);
    case 0x40:
      return DottedBytes(content);
    case 0x41:
    case 0x42:
    case 0x43:
      return std::to_string(DecodeUnsigned(content));
    default:
      return content;
  }
}

std::string TASN1Class::ReadObject(int32_t& type, bool push, int32_t flags) {
  if (Eof()) {
    type = ASN1_NULL;
    return "";
  }
  intptr_t contentLen = 0;
  std::string result = ReadItem(type, flags, contentLen);
  // ReadItem has stopped at the first inner item, just where Push needs the position to be.
  if (push && type == ASN1_SEQ) Push(contentLen);
  return result;
}

// Reads the content as unsigned, so a single byte FF gives 255 where ReadObject gives "-1". An
// item of another type gives 0 but is consumed all the same; type tells the two apart.
int64_t TASN1Class::ReadInteger(int32_t& type) {
  if (Eof()) {
    type = ASN1_NULL;
    return 0;
  }
  try {
    intptr_t contentLen = 0;
    const std::string bytes = ReadItem(type, ASN1_FLAG_RAW_INT, contentLen);
    if (type != ASN1_INT) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string TASN1Class::WriteASNObject(const std::string& data, int32_t type) {
  return static_cast<char>(type & 0xFF) + EncodeLength(data.size()) + data;
}

std::string TASN1Class::WriteASNInteger(int64_t data) {
  std::string bytes;
  if (data >= 0) {
    // No sign byte in front of a set top bit: readers take these back unsigned.
    uint64_t v = static_cast<uint64_t>(data);
    // The test comes after the first byte, so 0 still gets one content byte. 200 is written as 02
    // 01 C8.
    do {
      bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
      v >>= 8;
    } while (v);
  } else {
    // 32-bit two's complement for values from -2^31; below that the shortest
    // 64-bit two's complement form.
    uint64_t v = static_cast<uint64_t>(data);
    // Drops a leading FF while the byte below it still carries the sign, but keeps at least four
    // bytes. -1 becomes FF FF FF FF; -2^31 - 1 needs five, FF 7F FF FF FF.
    size_t n = 8;
    while (n > 4 && ((v >> (8 * (n - 1))) & 0xFF) == 0xFF && ((v >> (8 * (n - 2))) & 0x80)) --n;
    for (size_t i = n; i-- > 0;) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return WriteASNObject(bytes, ASN1_INT);
}

}  // namespace gs
