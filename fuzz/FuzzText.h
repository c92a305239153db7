// Counting in the harnesses' inputs, for bounds on what a parser found.
#pragma once

#include <cstddef>
#include <string>

namespace gs::fuzz {

// How often word stands in text (overlapping places counted).
inline size_t Occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

}  // namespace gs::fuzz
