/*
 * Tells CJK characters from others by comparing UTF-16 units with a shared, heap-allocated range
 * list. InitializeAsianBayes has to run first, since without the list SplitCJKChars puts the whole
 * text into other.
 */
#include "security/AsianBayes.h"

#include <algorithm>

namespace gs {

namespace {

// The unified CJK ideographs.
constexpr TRange kDefaultCJKRange{0x4E00, 0x9FFF};

constinit TRanges* gRanges = nullptr;

}  // namespace

const TRanges* CJKRanges() { return gRanges; }

bool IsCJKChar(uint32_t c) {
  if (!gRanges) return false;
  return std::any_of(gRanges->begin(), gRanges->end(), [c](const TRange& r) { return c >= r.min && c <= r.max; });
}

bool HasCJKChars(std::u16string_view s) { return std::any_of(s.begin(), s.end(), IsCJKChar); }

bool AllCJKChars(std::u16string_view s) { return std::all_of(s.begin(), s.end(), IsCJKChar); }

void SplitCJKChars(std::u16string_view s, std::u16string& cjk, std::u16string& other) {
  cjk.clear();
  other.clear();
  for (char16_t c : s) (IsCJKChar(c) ? cjk : other).push_back(c);
}

void InitializeAsianBayes() {
  if (!gRanges) gRanges = new TRanges{kDefaultCJKRange};
}

void FinalizeAsianBayes() {
  delete gRanges;
  // Cleared so that later lookups see no list instead of freed memory, and a new initialisation
  // allocates again.
  gRanges = nullptr;
}

}  // namespace gs
