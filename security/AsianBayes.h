// Unit AsianBayes: which characters count as Chinese, Japanese or Korean
// script for the Bayesian word extraction, whose words in these scripts have
// no blanks between them and are cut into pieces of a few characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

// A range of character codes, both bounds included.
struct TRange {
  uint32_t min;
  uint32_t max;
};
using TRanges = std::vector<TRange>;

// The CJK ranges: 0x4E00 to 0x9FFF from the unit's start-up to its
// finalisation; nullptr outside it (no character is CJK then).
const TRanges* CJKRanges();

bool IsCJKChar(uint32_t c);
bool HasCJKChars(std::u16string_view s);
// True also for an empty text.
bool AllCJKChars(std::u16string_view s);
// The CJK characters of s and its other characters, each in their order.
void SplitCJKChars(std::u16string_view s, std::u16string& cjk, std::u16string& other);

void InitializeAsianBayes();
void FinalizeAsianBayes();

}  // namespace gs
