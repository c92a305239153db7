// The lower-case keys of account and domain names give what LowerCaseAscii
// gives, with or without a copy: capitals only at either end or in the
// middle, bytes beside "A" and "Z", non-ASCII bytes (never folded), NUL
// bytes inside, and names the key only nearly matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountNameCase.h"

namespace gs {
namespace {

const std::vector<std::string>& EdgeNames() {
  static const std::vector<std::string> names = {
      "",
      "a",
      "Z",
      "ann",
      "Ann",
      "anN",
      "aNn.Lee@Example.ORG",
      "@[]^_`{",  // the bytes just outside A..Z and a..z
      "\xC4\xD6\xDC",  // Windows-1252 capitals stay as they are
      "\xC3\x84nn",  // UTF-8 passes through
      std::string("a\0B", 3),
      "USER12345",
      std::string(255, 'Q'),
  };
  return names;
}

TEST(AccountNameCaseTest, LowerCaseKeyIsLowerCaseAscii) {
  for (const std::string& name : EdgeNames()) {
    std::string lowered = "left over";
    const std::string& key = LowerCaseKey(name, lowered);
    EXPECT_EQ(key, LowerCaseAscii(name)) << name;
    // Without capitals the name itself, so no copy was made.
    EXPECT_EQ(&key == &name, !HasUpperAscii(name)) << name;
  }
}

TEST(AccountNameCaseTest, LowersToAgreesWithLowerCaseAscii) {
  const std::vector<std::string>& names = EdgeNames();
  for (const std::string& name : names) {
    EXPECT_TRUE(LowersTo(name, LowerCaseAscii(name))) << name;
    // Every other name's key, and keys one byte off, longer or shorter.
    for (const std::string& other : names)
      EXPECT_EQ(LowersTo(name, LowerCaseAscii(other)), LowerCaseAscii(name) == LowerCaseAscii(other))
          << name << " / " << other;
    const std::string key = LowerCaseAscii(name);
    EXPECT_FALSE(LowersTo(name, key + "a")) << name;
    if (!key.empty()) {
      EXPECT_FALSE(LowersTo(name, key.substr(0, key.size() - 1))) << name;
      std::string changed = key;
      changed.back() = static_cast<char>(changed.back() ^ 0x20);
      EXPECT_FALSE(LowersTo(name, changed)) << name;
    }
  }
  // The key is not lowered in turn: a capital in it never matches.
  EXPECT_FALSE(LowersTo("ann", "Ann"));
  EXPECT_FALSE(LowersTo("Ann", "ANN"));
}

// Names are read eight bytes at a time, the last word overlapping the one
// before, and short names byte by byte: every byte value at each place of
// every word must give the byte-wise answers (a wrong carry between bytes,
// a top-bit byte taken for a capital, or a slip at the edges shows here).
TEST(AccountNameCaseTest, EveryByteInEveryPlaceOfTheWords) {
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (size_t length : {7u, 8u, 9u, 11u, 16u, 19u, 24u}) {
    for (size_t at = 0; at < length; ++at) {
      for (int value = 0; value < 256; ++value) {
        // Lower-case letters around the byte, and on the second pass a
        // capital elsewhere too, so that both answers are met beside it.
        for (bool otherCapital : {false, true}) {
          std::string name(length, 'm');
          if (otherCapital) name[at == 0 ? length - 1 : 0] = 'M';
          name[at] = static_cast<char>(value);
          const bool upper = std::any_of(name.begin(), name.end(), capital);
          ASSERT_EQ(HasUpperAscii(name), upper) << length << " " << at << " " << value;
          const std::string key = LowerCaseAscii(name);
          ASSERT_TRUE(LowersTo(name, key)) << length << " " << at << " " << value;
          // Written lowered between guard bytes that must stay.
          std::string written(length + 2, '#');
          ASSERT_EQ(LowerAsciiInto(name, written.data() + 1), written.data() + 1 + length);
          ASSERT_EQ(written, "#" + key + "#") << length << " " << at << " " << value;
          // The key one byte off at that place: only a case twin matches.
          std::string off = key;
          off[at] = static_cast<char>(value ^ 0x20);
          ASSERT_EQ(LowersTo(name, off), off == key)
              << length << " " << at << " " << value;
          off[at] = static_cast<char>(value + 1);
          ASSERT_FALSE(LowersTo(name, off)) << length << " " << at << " " << value;
        }
      }
    }
  }
}

}  // namespace
}  // namespace gs
