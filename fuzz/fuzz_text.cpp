// Feeds the text parsers with arbitrary bytes: tokens, splitting, delimited
// lists, wildcard masks, comment stripping and wrapping. Checks that delimited
// texts survive a round trip and that mask matching agrees with a plain
// dynamic-programming matcher.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzHarness.h"

namespace {

char Fold(char c, bool caseSensitive) { return caseSensitive ? c : gs::LowerAscii(c); }

bool ReferenceMatch(const std::string& s, const std::string& mask, bool caseSensitive) {
  // can[j] after i text bytes: mask[0..j) matches s[0..i).
  std::vector<char> can(mask.size() + 1, 0), next(mask.size() + 1, 0);
  can[0] = 1;
  for (size_t j = 1; j <= mask.size(); ++j) can[j] = can[j - 1] && mask[j - 1] == '*';
  for (size_t i = 1; i <= s.size(); ++i) {
    next[0] = 0;
    for (size_t j = 1; j <= mask.size(); ++j) {
      const char m = mask[j - 1];
      if (m == '*')
        next[j] = next[j - 1] || can[j];
      else
        next[j] = can[j - 1] && (m == '?' || Fold(m, caseSensitive) == Fold(s[i - 1], caseSensitive));
    }
    can.swap(next);
  }
  return can[mask.size()];
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::SetUserLocale("C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const char sep = static_cast<char>(data[1]);
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  // A zero byte splits the input into a mask and a text where two are needed.
  const size_t cut = input.find('\0');
  const std::string first = input.substr(0, cut);
  const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  for (int32_t index = -1; index < 4; ++index) {
    gs::GetToken(input, index, sep, false, false, false, options & 15);
    gs::GetTokenCollapsed(input, index, sep);
  }
  int32_t pos = options & 7;
  for (int guard = 0; guard <= static_cast<int>(input.size()) + 1 && pos <= static_cast<int32_t>(input.size()); ++guard) {
    const int32_t before = pos;
    gs::FetchToken(input, sep, pos);
    Check(pos > before);
  }

  gs::TAnsiStringArray items;
  Check(gs::SplitToArray(input, sep, items, options & 1) == !input.empty());
  if (!(options & 1)) Check(gs::JoinArray(items, std::string(1, sep), true).size() <= input.size());

  gs::TAnsiStringList list;
  list.SetDelimitedText(input);
  gs::TAnsiStringList again;
  again.SetCommaText(list.CommaText());
  Check(again.Equals(list));
  list.SetTextStr(input);
  again.SetTextStr(list.Text());
  Check(again.Equals(list));

  const bool caseSensitive = options & 2;
  const bool matched = gs::WildcardMatch(second, first, caseSensitive);
  if (gs::HasWildcards(first)) Check(matched == ReferenceMatch(second, first, caseSensitive));

  gs::StripComments(input, options & 7);
  gs::FindStr(first, second, options & 7, options >> 4, options & 8, options & 4);
  gs::FindStrBack(first, second, options >> 4, options & 3, options & 8, options & 4);
  gs::ReplaceFlags(second, first, "<>", options & 3);
  gs::HasCommonItem(first, second, sep);
  gs::ContainsAnyItem(first, second, options & 2, options & 8, sep);
  gs::CSVQuote(input, sep);
  const int32_t safe = gs::UTF8SafeLength(input, options);
  Check(safe >= 0 && safe <= static_cast<int32_t>(input.size()));
  try {
    gs::PadString(input, "", "\r\n", (options >> 3) + 1, options & 7, options & 8);
  } catch (const gs::Exception&) {
    // A character longer than the width is a reported error.
  }
  return 0;
}
