/*
 * Holds the slow paths of the append buffer: starting a new block when the current one is too
 * full, joining the chain, and dropping it.
 */
#include "Components/Lib/RbStringData.h"

#include <algorithm>

namespace gs {

namespace {
constexpr size_t kFirstBlock = 256;
constexpr size_t kMaxBlock = 1024 * 1024;
}  // namespace

void TStringData::AppendToNewBlock(const char* data, size_t length) {
  // Saves the fill level before FWrite moves on; Data needs it for the finished blocks.
  if (!FBlocks.empty()) FBlocks.back().Used = static_cast<size_t>(FWrite - FBlocks.back().Bytes.get());
  // Blocks grow with the text so that a big text needs few of them.
  const size_t size = std::max(std::clamp(static_cast<size_t>(FLength) / 2, kFirstBlock, kMaxBlock), length);
  FBlocks.push_back({std::make_unique_for_overwrite<char[]>(size), 0});
  FWrite = FBlocks.back().Bytes.get();
  FLimit = FWrite + size;
  // Recurses only once, because the new block holds at least length bytes.
  Append(data, length);
}

std::string TStringData::Data() const {
  std::string out;
  out.resize(static_cast<size_t>(FLength));
  char* dest = out.data();
  for (size_t i = 0; i < FBlocks.size(); ++i) {
    const char* bytes = FBlocks[i].Bytes.get();
    // The last block's Used is stale, so its fill level comes from FWrite.
    const size_t used = i + 1 == FBlocks.size() ? static_cast<size_t>(FWrite - bytes) : FBlocks[i].Used;
    std::memcpy(dest, bytes, used);
    dest += used;
  }
  return out;
}

void TStringData::Clear() {
  std::vector<TBlock>().swap(FBlocks);
  FWrite = FLimit = nullptr;
  FLength = 0;
}

}  // namespace gs
