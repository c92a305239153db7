// Type flags of card entries (phones, addresses, e-mail, URLs) by their
// type words, for building cards and reading their flags in tests.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace gs::test {

template <size_t N>
std::array<bool, N> TypesOf(const std::string_view (&words)[N], std::initializer_list<const char*> set) {
  std::array<bool, N> types{};
  for (const char* word : set)
    for (size_t i = 0; i < N; ++i)
      if (words[i] == word) types[i] = true;
  return types;
}

// The set flags' words joined by ","; a flag without a word shows as "-".
template <size_t N>
std::string TypeWords(const std::array<bool, N>& types, const std::string_view (&words)[N]) {
  std::string out;
  for (size_t i = 0; i < N; ++i)
    if (types[i]) out += (out.empty() ? "" : ",") + (words[i].empty() ? std::string("-") : std::string(words[i]));
  return out;
}

}  // namespace gs::test
