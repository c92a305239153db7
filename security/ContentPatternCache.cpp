#include "security/ContentPatternCache.h"

// The skip over text that starts no word reads 32 bytes a step where the
// processor has AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GS_WORD_SET_WIDE_SKIP 1
#endif

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

using TBytes = uint8_t __attribute__((vector_size(16)));

bool WideSkipAvailable() {
#if defined(GS_WORD_SET_WIDE_SKIP)
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}

}  // namespace

// The words of a list as one automaton over byte classes: every byte that
// occurs in a word has a class of its own, all others share class 0, and
// each state has its next state for every class (failures folded in), so a
// text is read once whatever the number of words.
class TWordSetMatcher {
public:
  TWordSetMatcher(const std::string& listIn, bool fold, bool wide) : FWide(wide) {
    const std::string list = fold ? LowerFilterText(listIn) : listIn;
    std::vector<std::string> words;
    size_t begin = 0;
    for (size_t p = list.find(';'); begin <= list.size(); p = list.find(';', begin)) {
      // Trimmed of every control byte and blank, as ContainsAnyItem trims.
      const std::string item(TrimView(std::string_view(list).substr(begin, p == std::string::npos ? p : p - begin)));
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
  // The key bytes of a skip over text that starts no word: each key in all
  // the lanes of a vector, the caseless keys first (compared with the 0x20
  // bit set on the text's side: the key stands for both cases).
  struct TSkipKeys {
    static constexpr size_t kMax = 8;
    size_t Count = 0;
    size_t Caseless = 0;
    uint8_t Lanes[kMax][32] = {};
  };

  // Whether the 64 bytes at p hold a key byte.
  static bool KeyInBlockNarrow(const uint8_t* p, const TSkipKeys& keys) {
    TBytes b0, b1, b2, b3;
    std::memcpy(&b0, p, 16);
    std::memcpy(&b1, p + 16, 16);
    std::memcpy(&b2, p + 32, 16);
    std::memcpy(&b3, p + 48, 16);
    TBytes hit{};
    if (keys.Caseless > 0) {
      const TBytes caseBit = TBytes{} + 0x20;
      const TBytes l0 = b0 | caseBit, l1 = b1 | caseBit, l2 = b2 | caseBit, l3 = b3 | caseBit;
      for (size_t f = 0; f < keys.Caseless; ++f) {
        TBytes key;
        std::memcpy(&key, keys.Lanes[f], 16);
        hit |= reinterpret_cast<TBytes>(l0 == key) | reinterpret_cast<TBytes>(l1 == key) |
               reinterpret_cast<TBytes>(l2 == key) | reinterpret_cast<TBytes>(l3 == key);
      }
    }
    for (size_t f = keys.Caseless; f < keys.Count; ++f) {
      TBytes key;
      std::memcpy(&key, keys.Lanes[f], 16);
      hit |= reinterpret_cast<TBytes>(b0 == key) | reinterpret_cast<TBytes>(b1 == key) |
             reinterpret_cast<TBytes>(b2 == key) | reinterpret_cast<TBytes>(b3 == key);
    }
    uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    return (halves[0] | halves[1]) != 0;
  }

  // From i (at least 64 bytes before n), whole blocks are passed while
  // they hold no key byte, and then the last 64 bytes: the start of the
  // first block that holds one, or n.
  static size_t SkipBlocksNarrow(const uint8_t* bytes, size_t i, size_t n, const TSkipKeys& keys) {
    for (; i + 64 <= n; i += 64)
      if (KeyInBlockNarrow(bytes + i, keys)) return i;
    return (i == n || KeyInBlockNarrow(bytes + n - 64, keys)) ? i : n;
  }

#if defined(GS_WORD_SET_WIDE_SKIP)
  // The same with 32-byte vectors, where the processor has AVX2: a bit for
  // each of the 64 bytes at p that is a key byte.
  __attribute__((target("avx2"))) static uint64_t KeyMaskWide(const uint8_t* p, const TSkipKeys& keys) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i hit0 = _mm256_setzero_si256(), hit1 = _mm256_setzero_si256();
    if (keys.Caseless > 0) {
      const __m256i caseBit = _mm256_set1_epi8(0x20);
      const __m256i l0 = _mm256_or_si256(b0, caseBit), l1 = _mm256_or_si256(b1, caseBit);
      for (size_t f = 0; f < keys.Caseless; ++f) {
        const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys.Lanes[f]));
        hit0 = _mm256_or_si256(hit0, _mm256_cmpeq_epi8(l0, key));
        hit1 = _mm256_or_si256(hit1, _mm256_cmpeq_epi8(l1, key));
      }
    }
    for (size_t f = keys.Caseless; f < keys.Count; ++f) {
      const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys.Lanes[f]));
      hit0 = _mm256_or_si256(hit0, _mm256_cmpeq_epi8(b0, key));
      hit1 = _mm256_or_si256(hit1, _mm256_cmpeq_epi8(b1, key));
    }
    return static_cast<uint32_t>(_mm256_movemask_epi8(hit0)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hit1))) << 32;
  }

  // As SkipBlocksNarrow, but the answer is the key byte itself.
  __attribute__((target("avx2"))) static size_t SkipBlocksWide(const uint8_t* bytes, size_t i, size_t n,
                                                               const TSkipKeys& keys) {
    for (; i + 64 <= n; i += 64)
      if (const uint64_t mask = KeyMaskWide(bytes + i, keys)) return i + static_cast<size_t>(__builtin_ctzll(mask));
    if (i == n) return n;
    // The last 64 bytes overlap those already read: their bits go.
    const uint64_t mask = KeyMaskWide(bytes + n - 64, keys) >> (64 - (n - i));
    return mask ? i + static_cast<size_t>(__builtin_ctzll(mask)) : n;
  }
#endif

  // The first position from i that holds a byte starting some word (n when
  // none). With few such bytes, whole blocks are passed over while none of
  // their bytes is a key: a letter whose two cases both start words is one
  // key (a caseless list has every letter so).
  size_t SkipToFirst(const uint8_t* bytes, size_t i, size_t n) const {
    if (FKeys.Count <= TSkipKeys::kMax && i + 64 <= n)
#if defined(GS_WORD_SET_WIDE_SKIP)
      i = FWide ? SkipBlocksWide(bytes, i, n, FKeys) : SkipBlocksNarrow(bytes, i, n, FKeys);
#else
      i = SkipBlocksNarrow(bytes, i, n, FKeys);
#endif
    while (i < n && !FFirst[bytes[i]]) ++i;
    return i;
  }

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
    for (size_t b = 0; b < 256; ++b) FFirst[b] = FTable[FClass[b]] != 0;
    // The keys of the skip: first the pairs that differ only in the 0x20
    // bit (each kept as its byte with that bit set), then the bytes alone.
    std::vector<uint8_t> caseless, alone;
    for (size_t b = 0; b < 256; ++b) {
      if (!FFirst[b]) continue;
      if (!FFirst[b ^ 0x20])
        alone.push_back(static_cast<uint8_t>(b));
      else if (b & 0x20)
        caseless.push_back(static_cast<uint8_t>(b));
    }
    FKeys.Caseless = caseless.size();
    FKeys.Count = caseless.size() + alone.size();
    caseless.insert(caseless.end(), alone.begin(), alone.end());
    for (size_t f = 0; f < FKeys.Count && f < TSkipKeys::kMax; ++f)
      std::memset(FKeys.Lanes[f], caseless[f], sizeof FKeys.Lanes[f]);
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
  TSkipKeys FKeys;                      // the keys that cover the bytes FFirst marks
  [[maybe_unused]] bool FWide = false;  // the skip in 32-byte vectors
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

// Wide false: the skip in 16-byte vectors even where the processor could
// take 32 (for the tests).
const std::shared_ptr<const TWordSetMatcher>& WordSetOf(const std::string& List, bool Fold, bool Wide = true) {
  thread_local TThreadCache<TWordSetMatcher> caches[2][2];
  return caches[Fold][Wide].Get(
      List, [&] { return std::make_shared<const TWordSetMatcher>(List, Fold, Wide && WideSkipAvailable()); });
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

namespace detail {

bool CachedListContainsNarrow(const std::string& List, const std::string& Text, bool WholeWord, bool Fold) {
  return WordSetOf(List, Fold, false)->Contains(Text, WholeWord);
}

}  // namespace detail

}  // namespace gs
