// Reads a DER byte string item by item, stepping into SEQUENCEs and out of
// them again, and writes single DER items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

// DER tags used by callers.
constexpr int32_t ASN1_INT = 0x02;
constexpr int32_t ASN1_OCTSTR = 0x04;
constexpr int32_t ASN1_NULL = 0x05;
constexpr int32_t ASN1_OBJID = 0x06;
constexpr int32_t ASN1_SEQ = 0x30;

// ReadObject flags: bit 0 leaves the result of a constructed item empty; bit 1
// returns INTEGER/BOOLEAN/ENUMERATED contents as their low-order bytes, least
// significant first, instead of decimal text.
constexpr int32_t ASN1_FLAG_NO_CONTENT = 0x1;
constexpr int32_t ASN1_FLAG_RAW_INT = 0x2;

class TASN1Class : public TObject {
public:
  explicit TASN1Class(std::string asn);

  bool Eof() const { return FStart >= FLen; }
  // Enters an item whose content (len bytes) starts at the read position.
  void Push(intptr_t len);
  void Pop();
  std::string ReadObject(int32_t& type, bool push, int32_t flags);
  int64_t ReadInteger(int32_t& type);

  static std::string WriteASNObject(const std::string& data, int32_t type);
  static std::string WriteASNInteger(int64_t data);

private:
  std::string ReadItem(int32_t& type, int32_t flags, intptr_t& contentLen);

  std::string FASN;
  intptr_t FStart = 1;  // 1-based position of the next item
  intptr_t FLen = 0;    // end of the current object
  // End positions of the enclosing objects.
  std::vector<intptr_t> Stack;
};

}  // namespace gs
