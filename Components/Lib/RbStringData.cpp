#include "RbStringData.h"

#include <algorithm>

namespace gs {

namespace {
constexpr size_t kFirstBlock = 256;
constexpr size_t kMaxBlock = 64 * 1024;
// Appends at least this long are kept as blocks of their own.
constexpr size_t kOwnBlock = 4096;
}  // namespace

std::string& TStringData::RoomFor(size_t length) {
  if (!FBlocks.empty()) {
    std::string& last = FBlocks.back();
    if (last.capacity() - last.size() >= length) return last;
  }
  // Blocks grow with the text so that a big text needs few of them.
  const size_t size = std::clamp(static_cast<size_t>(FLength) / 2, kFirstBlock, kMaxBlock);
  FBlocks.emplace_back();
  FBlocks.back().reserve(std::max(size, length));
  return FBlocks.back();
}

void TStringData::Append(const char* data, size_t length) {
  if (length == 0) return;
  if (length >= kOwnBlock) {
    FBlocks.emplace_back(data, length);
  } else {
    RoomFor(length).append(data, length);
  }
  FLength += static_cast<intptr_t>(length);
}

void TStringData::Append(const std::string& value) { Append(value.data(), value.size()); }

void TStringData::Append(std::string&& value) {
  if (value.size() < kOwnBlock) return Append(value.data(), value.size());
  FLength += static_cast<intptr_t>(value.size());
  FBlocks.push_back(std::move(value));
}

void TStringData::Append(char value) {
  RoomFor(1).push_back(value);
  ++FLength;
}

std::string TStringData::Data() const {
  std::string out;
  out.reserve(static_cast<size_t>(FLength));
  for (const std::string& block : FBlocks) out.append(block);
  return out;
}

void TStringData::Clear() {
  std::vector<std::string>().swap(FBlocks);
  FLength = 0;
}

}  // namespace gs
