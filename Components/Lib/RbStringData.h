// Unit RbStringData: the append-only text buffer behind StringBuilder.
// Appended text is copied once into a chain of blocks and joined only when
// the whole text is asked for, so a long run of small appends never copies
// the text built so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VclBase.h"

namespace gs {

class TStringData : public TObject {
public:
  TStringData() = default;
  ~TStringData() override = default;

  void Append(const std::string& value);
  // A long string handed over whole becomes a block of its own, uncopied.
  void Append(std::string&& value);
  void Append(const char* data, size_t length);
  void Append(char value);
  // The whole text, in one allocation of the exact length.
  std::string Data() const;
  void Clear();
  intptr_t Length() const { return FLength; }

private:
  std::string& RoomFor(size_t length);

  std::vector<std::string> FBlocks;  // each filled up to its reserved capacity
  intptr_t FLength = 0;
};

}  // namespace gs
