#include "security/ContentPatternCache.h"

#include <array>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"

namespace gs {

namespace {

// The words of a list as one automaton over byte classes: every byte that
// occurs in a word has a class of its own, all others share class 0, and
// each state has its next state for every class (failures folded in), so a
// text is read once whatever the number of words.
class TWordSetMatcher {
public:
  TWordSetMatcher(const std::string& listIn, bool fold) {
    const std::string list = fold ? LowerFilterText(listIn) : listIn;
    std::vector<std::string> words;
    size_t begin = 0;
    for (size_t p = list.find(';'); begin <= list.size(); p = list.find(';', begin)) {
      const std::string item = TrimSpaces(list.substr(begin, p == std::string::npos ? std::string::npos : p - begin));
      if (!item.empty()) words.push_back(item);
      if (p == std::string::npos) break;
      begin = p + 1;
    }
    FClass.fill(0);
    for (const std::string& w : words)
      for (unsigned char ch : w)
        if (FClass[ch] == 0) FClass[ch] = static_cast<uint8_t>(++FClasses);
    ++FClasses;
    // Folding: a byte reads as its lower-case form.
    if (fold)
      for (size_t b = 0; b < 256; ++b) FClass[b] = FClass[LowerFilterByte(static_cast<uint8_t>(b))];
    NewState();
    for (const std::string& w : words) AddWord(w);
    Link();
    for (const std::vector<uint32_t>& out : FOut) FEnds.push_back(out.empty() ? 0 : 1);
  }

  bool Contains(std::string_view text, bool whole) const {
    int32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = FNext[static_cast<size_t>(state) * FClasses + FClass[static_cast<unsigned char>(text[i])]];
      if (!FEnds[static_cast<size_t>(state)]) continue;
      if (!whole) return true;
      const bool rightFree = i + 1 >= text.size() || !IsWordChar(text[i + 1]);
      if (!rightFree) continue;
      for (uint32_t length : FOut[static_cast<size_t>(state)]) {
        const size_t start = i + 1 - length;
        if (start == 0 || !IsWordChar(text[start - 1])) return true;
      }
    }
    return false;
  }

private:
  int32_t NewState() {
    FNext.resize(FNext.size() + FClasses, -1);
    FOut.emplace_back();
    FFail.push_back(0);
    return static_cast<int32_t>(FOut.size() - 1);
  }

  void AddWord(const std::string& word) {
    int32_t state = 0;
    for (unsigned char ch : word) {
      const size_t slot = static_cast<size_t>(state) * FClasses + FClass[ch];
      if (FNext[slot] < 0) {
        const int32_t made = NewState();
        FNext[slot] = made;
      }
      state = FNext[slot];
    }
    FOut[static_cast<size_t>(state)].push_back(static_cast<uint32_t>(word.size()));
  }

  // Breadth first: each state's missing moves become its failure state's,
  // and it inherits the words that end there.
  void Link() {
    std::vector<int32_t> queue;
    for (size_t c = 0; c < FClasses; ++c) {
      int32_t& next = FNext[c];
      if (next < 0) {
        next = 0;
      } else {
        FFail[static_cast<size_t>(next)] = 0;
        queue.push_back(next);
      }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const int32_t state = queue[head];
      const std::vector<uint32_t>& inherited = FOut[static_cast<size_t>(FFail[static_cast<size_t>(state)])];
      FOut[static_cast<size_t>(state)].insert(FOut[static_cast<size_t>(state)].end(), inherited.begin(),
                                              inherited.end());
      for (size_t c = 0; c < FClasses; ++c) {
        const size_t slot = static_cast<size_t>(state) * FClasses + c;
        const int32_t failMove = FNext[static_cast<size_t>(FFail[static_cast<size_t>(state)]) * FClasses + c];
        if (FNext[slot] < 0) {
          FNext[slot] = failMove;
        } else {
          FFail[static_cast<size_t>(FNext[slot])] = failMove;
          queue.push_back(FNext[slot]);
        }
      }
    }
  }

  std::array<uint8_t, 256> FClass{};
  size_t FClasses = 0;
  std::vector<int32_t> FNext;
  std::vector<int32_t> FFail;
  std::vector<std::vector<uint32_t>> FOut;  // word lengths ending in each state
  std::vector<uint8_t> FEnds;               // 1 where some word ends: the loop reads only this
};

template <class T>
class TThreadCache {
public:
  template <class Make>
  const T& Get(const std::string& key, Make make) {
    auto found = FItems.find(key);
    if (found != FItems.end()) return *found->second;
    if (FItems.size() >= kPatternCacheEntries) FItems.clear();
    return *FItems.emplace(key, make()).first->second;
  }

private:
  std::unordered_map<std::string, std::unique_ptr<T>> FItems;
};

}  // namespace

uint8_t LowerFilterByte(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<uint8_t>(c + 0x20);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}

std::string LowerFilterText(const std::string& Text) {
  std::string out(Text);
  for (char& ch : out) ch = static_cast<char>(LowerFilterByte(static_cast<uint8_t>(ch)));
  return out;
}

int32_t CachedRegExSearch(const std::string& Pattern, const std::string& Text, uint32_t MatchLimit) {
  thread_local TThreadCache<TCompiledRegEx> cache;
  const TCompiledRegEx& code =
      cache.Get(Pattern, [&] { return std::make_unique<TCompiledRegEx>(Pattern.c_str(), REGEX_CASELESS); });
  return code.Search(Text.data(), Text.size(), MatchLimit);
}

bool CachedListContains(const std::string& List, const std::string& Text, bool WholeWord, bool Fold) {
  thread_local TThreadCache<TWordSetMatcher> folded, exact;
  return (Fold ? folded : exact)
      .Get(List, [&] { return std::make_unique<TWordSetMatcher>(List, Fold); })
      .Contains(Text, WholeWord);
}

}  // namespace gs
