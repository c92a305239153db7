#include "security/ContentPatternCache.h"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"

namespace gs {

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
    Compile();
  }

  bool Contains(std::string_view text, bool whole) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    uint32_t row = 0;
    for (size_t i = 0; i < n; ++i) {
      // At the root only a byte that starts some word moves: the others are
      // passed over without the table.
      if (row == 0) {
        i = SkipToFirst(bytes, i, n);
        if (i == n) break;
      }
      const uint32_t move = FTable[row + FClass[bytes[i]]];
      row = move & ~1u;
      if (!(move & 1u)) continue;
      if (!whole) return true;
      const bool rightFree = i + 1 >= n || !IsWordChar(text[i + 1]);
      if (!rightFree) continue;
      for (uint32_t length : FOut[row / FStride]) {
        const size_t start = i + 1 - length;
        if (start == 0 || !IsWordChar(text[start - 1])) return true;
      }
    }
    return false;
  }

private:
  // The first position from i that holds a byte starting some word (n when
  // none). With few such bytes, 64 bytes are tested at a time against the
  // bytes spread over whole vectors once, when the list was prepared.
  size_t SkipToFirst(const uint8_t* bytes, size_t i, size_t n) const {
    if (FFirstBytes.size() <= kFewFirstBytes) {
      const size_t count = FFirstBytes.size();
      for (; i + 64 <= n; i += 64) {
        TBytes block[4];
        std::memcpy(block, bytes + i, 64);
        TBytes hit{};
        for (size_t f = 0; f < count; ++f) {
          const TBytes first = FFirstVectors[f];
          hit |= reinterpret_cast<TBytes>(block[0] == first) | reinterpret_cast<TBytes>(block[1] == first) |
                 reinterpret_cast<TBytes>(block[2] == first) | reinterpret_cast<TBytes>(block[3] == first);
        }
        uint64_t halves[2];
        std::memcpy(halves, &hit, 16);
        if ((halves[0] | halves[1]) != 0) break;
      }
    }
    while (i < n && !FFirst[bytes[i]]) ++i;
    return i;
  }

  using TBytes = uint8_t __attribute__((vector_size(16)));
  static constexpr size_t kFewFirstBytes = 8;

  // The moves as one table of row offsets (a state's row times the even
  // stride), the low bit set where some word ends: the loop follows one
  // load per byte and multiplies nothing.
  void Compile() {
    FStride = static_cast<uint32_t>(FClasses + (FClasses & 1));
    const size_t states = FOut.size();
    FTable.assign(states * FStride, 0);
    for (size_t state = 0; state < states; ++state)
      for (size_t c = 0; c < FClasses; ++c) {
        const auto target = static_cast<uint32_t>(FNext[state * FClasses + c]);
        FTable[state * FStride + c] = target * FStride | (FOut[target].empty() ? 0u : 1u);
      }
    for (size_t b = 0; b < 256; ++b) {
      FFirst[b] = FTable[FClass[b]] != 0;
      if (FFirst[b]) FFirstBytes.push_back(static_cast<uint8_t>(b));
    }
    for (size_t f = 0; f < FFirstBytes.size() && f < kFewFirstBytes; ++f)
      for (size_t lane = 0; lane < 16; ++lane) FFirstVectors[f][lane] = FFirstBytes[f];
    FNext.clear();
    FNext.shrink_to_fit();
    FFail.clear();
    FFail.shrink_to_fit();
  }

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
  uint32_t FStride = 0;
  std::vector<uint32_t> FTable;
  std::array<bool, 256> FFirst{};
  std::vector<uint8_t> FFirstBytes;  // the bytes FFirst marks
  std::array<TBytes, kFewFirstBytes> FFirstVectors{};  // each of the few in every lane
};

namespace {

template <class T>
class TThreadCache {
public:
  template <class Make>
  const std::shared_ptr<const T>& Get(const std::string& key, Make make) {
    // A rule set tests one pattern against text after text: the last one
    // is compared, not hashed again (a word list runs to kilobytes).
    if (FLast && FLast->first == key) return FLast->second;
    auto found = FItems.find(key);
    if (found == FItems.end()) {
      if (FItems.size() >= kPatternCacheEntries) {
        FLast = nullptr;
        FItems.clear();
      }
      found = FItems.emplace(key, make()).first;
    }
    FLast = &*found;
    return found->second;
  }

private:
  // Shared: a caller may keep what it was handed past a fresh start.
  std::unordered_map<std::string, std::shared_ptr<const T>> FItems;
  // Element pointers of an unordered_map stay valid until it is cleared.
  std::pair<const std::string, std::shared_ptr<const T>>* FLast = nullptr;
};

}  // namespace

std::string LowerFilterText(const std::string& Text) {
  std::string out(Text.size(), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(Text.data());
  auto* to = reinterpret_cast<uint8_t*>(out.data());
  const size_t n = Text.size();
  size_t i = 0;
  // Sixteen bytes at a time: bodies of many kilobytes are lowered for every
  // text rule that ignores case. The same sums as LowerFilterByte.
  using TBytes = uint8_t __attribute__((vector_size(16)));
  for (; i + 16 <= n; i += 16) {
    TBytes c;
    std::memcpy(&c, in + i, 16);
    const TBytes letter = reinterpret_cast<TBytes>((c - 'A') < 26) |
                          (reinterpret_cast<TBytes>((c - 0xC0) < 0x1F) & reinterpret_cast<TBytes>(c != 0xD7));
    const TBytes pair = reinterpret_cast<TBytes>(c == 0x8A) | reinterpret_cast<TBytes>(c == 0x8C) |
                        reinterpret_cast<TBytes>(c == 0x8E);
    const TBytes lowered = c + (letter & 0x20) + (pair & 0x10) + (reinterpret_cast<TBytes>(c == 0x9F) & 0x60);
    std::memcpy(to + i, &lowered, 16);
  }
  for (; i < n; ++i) to[i] = LowerFilterByte(in[i]);
  return out;
}

int32_t CachedRegExSearch(const std::string& Pattern, const std::string& Text, uint32_t MatchLimit) {
  thread_local TThreadCache<TCompiledRegEx> cache;
  const TCompiledRegEx& code =
      *cache.Get(Pattern, [&] { return std::make_shared<const TCompiledRegEx>(Pattern.c_str(), REGEX_CASELESS); });
  return code.Search(Text.data(), Text.size(), MatchLimit);
}

namespace {

const std::shared_ptr<const TWordSetMatcher>& WordSetOf(const std::string& List, bool Fold) {
  thread_local TThreadCache<TWordSetMatcher> caches[2];
  return caches[Fold].Get(List, [&] { return std::make_shared<const TWordSetMatcher>(List, Fold); });
}

}  // namespace

bool CachedListContains(const std::string& List, const std::string& Text, bool WholeWord, bool Fold) {
  return WordSetOf(List, Fold)->Contains(Text, WholeWord);
}

std::shared_ptr<const TWordSetMatcher> CachedWordSet(const std::string& List, bool Fold) {
  return WordSetOf(List, Fold);
}

bool WordSetContains(const TWordSetMatcher& Set, const std::string& Text, bool WholeWord) {
  return Set.Contains(Text, WholeWord);
}

}  // namespace gs
