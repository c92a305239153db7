// Unit RbStringData: the append-only text buffer behind StringBuilder.
// Appended text is copied once into a chain of blocks and joined only when
// the whole text is asked for, so a long run of small appends never copies
// the text built so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TStringData : public TObject {
public:
  TStringData() = default;
  ~TStringData() override = default;

  void Append(const char* data, size_t length) {
    if (length <= static_cast<size_t>(FLimit - FWrite)) {
      if (length) std::memcpy(FWrite, data, length);
      FWrite += length;
      FLength += static_cast<intptr_t>(length);
    } else {
      AppendToNewBlock(data, length);
    }
  }
  void Append(const std::string& value) { Append(value.data(), value.size()); }
  void Append(char value) {
    if (FWrite == FLimit) return AppendToNewBlock(&value, 1);
    *FWrite++ = value;
    ++FLength;
  }
  // The whole text, in one allocation of the exact length.
  std::string Data() const;
  void Clear();
  intptr_t Length() const { return FLength; }

private:
  struct TBlock {
    std::unique_ptr<char[]> Bytes;
    size_t Used;
  };
  void AppendToNewBlock(const char* data, size_t length);

  std::vector<TBlock> FBlocks;  // the last one is being written: its Used is FWrite - Bytes
  char* FWrite = nullptr;
  char* FLimit = nullptr;
  intptr_t FLength = 0;
};

}  // namespace gs
