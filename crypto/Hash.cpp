/*
 * Computes MD4, RIPEMD-160, SHA and SHA-1 digests behind one streaming interface: Init sets the
 * chaining words, Calc takes the data in pieces, and Done pads it, appends the length and leaves
 * the digest in FDigest. THash_MD4 holds the buffering and padding for the family; the other
 * algorithms replace the block function through Transform, and Done where the byte order differs.
 * A THashClass wraps a constant info record, through which the one-shot Calc helpers create and
 * run a hash without naming its type. FDigest is both running state and result, so Init must come
 * before the first Calc and again before an object is reused.
 */
#include "crypto/Hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Components/Lib/Base64.h"
#include "crypto/CryptoBits.h"
#include "Components/Lib/Numbers.h"

namespace gs {

using namespace cryptobits;

// Stands in when DigestString is asked for format 0: 16 gives hex, 64 gives Base64, and other
// values give the raw digest bytes.
int32_t DefaultDigestFormat = 64;
bool CheckTestVectors = true;

// At 32 bytes the input and its padding fit in one 64-byte block, so SelfTest runs Transform once
// per algorithm.
const uint8_t SelfTestBuffer[32] = {0x30, 0x44, 0xed, 0x6e, 0x45, 0xa4, 0x96, 0xf5, 0xf6, 0x35, 0xa2,
                                    0xeb, 0x3d, 0x1a, 0x5d, 0xd6, 0xcb, 0x1d, 0x09, 0x82, 0x2d, 0xbd,
                                    0xf5, 0x60, 0xc2, 0xb8, 0x58, 0xa1, 0x91, 0xf9, 0x81, 0xb1};

// DigestKeySize also says how much of TestVector counts: MD4 fills 16 of the 20 bytes and the rest
// stay zero.
struct THashClassInfo {
  const char* Name;
  std::unique_ptr<THash> (*Create)();
  int32_t DigestKeySize;
  uint8_t TestVector[20];
};

namespace {

// Gives each info record a plain function pointer that constructs its type, so the records can be
// constexpr.
template <typename T>
std::unique_ptr<THash> Make() {
  return std::make_unique<T>();
}

constexpr THashClassInfo kMD4Info = {
    "THash_MD4", Make<THash_MD4>, 16,
    {0x25, 0xea, 0xbf, 0xcc, 0x8c, 0xc9, 0x6f, 0xd9, 0x2d, 0xcf, 0x7e, 0xbd, 0x7f, 0x87, 0x7c, 0x7c}};
constexpr THashClassInfo kRipeMD160Info = {"THash_RipeMD160", Make<THash_RipeMD160>, 20,
                                           {0x19, 0x54, 0xde, 0xbc, 0x1b, 0x55, 0x35, 0x30, 0x08, 0x1d,
                                            0x9b, 0x80, 0x70, 0xa0, 0xf2, 0x4a, 0x9d, 0xf7, 0x34, 0x04}};
constexpr THashClassInfo kSHAInfo = {"THash_SHA", Make<THash_SHA>, 20,
                                     {0xdc, 0x1f, 0x7d, 0x7c, 0x96, 0xdd, 0xc7, 0xfc, 0x4d, 0x0a,
                                      0xf2, 0xcc, 0x12, 0xe7, 0xf7, 0x66, 0x5b, 0xb1, 0x85, 0xac}};
constexpr THashClassInfo kSHA1Info = {"THash_SHA1", Make<THash_SHA1>, 20,
                                      {0x9a, 0x01, 0x2e, 0x63, 0x96, 0x2a, 0x92, 0xeb, 0xd8, 0x2e,
                                       0xf0, 0xbc, 0x1c, 0xa4, 0x51, 0x6a, 0x08, 0x69, 0x2e, 0x68}};

// ---- compression functions ------------------------------------------------

void MD4Block(uint32_t* state, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};
  // Word order of the third round: the four bits of the step number reversed, so step 1 (0001)
  // reads word 8 (1000) and step 5 (0101) reads word 10 (1010).
  constexpr uint8_t kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  constexpr uint8_t kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  Unroll<48>([&](auto step) {
    constexpr size_t i = step, round = i / 16, j = i % 16;
    // Registers rotate a, d, c, b from step to step.
    constexpr size_t a = (4 - i % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    uint32_t f;
    size_t k;
    uint32_t add;
    if constexpr (round == 0) {
      // Picks c where b has a 1 bit and d where it has a 0, the same as (b & c) | (~b & d) with
      // one operation fewer.
      f = v[d] ^ (v[b] & (v[c] ^ v[d]));
      k = j;
      add = 0;
    } else if constexpr (round == 1) {
      f = (v[b] & v[c]) | (v[d] & (v[b] | v[c]));
      // Reads the words as a 4 by 4 square column by column: j = 0, 1, 2, 3 gives words 0, 4, 8,
      // 12, then j = 4 gives word 1.
      k = (j % 4) * 4 + j / 4;
      add = 0x5A827999u;
    } else {
      f = v[b] ^ v[c] ^ v[d];
      k = kOrder3[j];
      add = 0x6ED9EBA1u;
    }
    v[a] = Rol(v[a] + f + x[k] + add, kShift[round][j % 4]);
  });
  // 48 steps are a multiple of 4, so the rotating slots are back in a, b, c, d order and can be
  // added to the state index by index.
  for (int i = 0; i < 4; ++i) state[i] += v[i];
}

constexpr uint8_t kRmdR[2][80] = {
    {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,
     5, 2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
     12, 4, 13, 3, 7, 15, 14, 5, 6, 2, 4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13},
    {5,  14, 7,  0, 9,  2,  11, 4,  13, 6,  15, 8, 1,  10, 3, 12, 6,  11, 3,  7,  0,  13, 5,  10, 14, 15, 8,
     12, 4,  9,  1, 2,  15, 5,  1,  3,  7,  14, 6, 9,  11, 8, 12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11,
     15, 0,  5,  12, 2, 13, 9, 7, 10, 14, 12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11}};
constexpr uint8_t kRmdS[2][80] = {
    {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
     9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
     9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6},
    {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
     7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
     6,  14, 6,  9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11}};
// Round constants of the left and right lines; the left line adds nothing in its first round and
// the right line nothing in its last.
constexpr uint32_t kRmdK[2][5] = {{0, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xA953FD4Eu},
                                  {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x7A6D76E9u, 0}};

template <size_t F>
[[gnu::always_inline]] inline uint32_t RmdF(uint32_t x, uint32_t y, uint32_t z) {
  if constexpr (F == 0) return x ^ y ^ z;
  if constexpr (F == 1) return z ^ (x & (y ^ z));
  if constexpr (F == 2) return (x | ~y) ^ z;
  if constexpr (F == 3) return y ^ (z & (x ^ y));
  return x ^ (y | ~z);
}

// Step i of one line (left or right) of RIPEMD-160.
template <size_t Line, size_t i>
[[gnu::always_inline]] inline void RmdStep(uint32_t* v, const uint32_t* x) {
  constexpr size_t round = i / 16;
  // The right line takes the five functions in reverse. Its step 17, for example, is in round 1
  // and so uses function 3, with word 11 and a rotation by 13 from the tables.
  constexpr size_t f = Line == 0 ? round : 4 - round;
  // Registers rotate so that A of this step is E of the previous one.
  constexpr size_t a = (5 - i % 5) % 5;
  constexpr size_t b = (a + 1) % 5, c = (a + 2) % 5, d = (a + 3) % 5, e = (a + 4) % 5;
  // The sum lands in slot a, which the next step sees as b because the slot numbers move down by
  // one; no values need to be shifted between registers.
  v[a] = Rol(v[a] + RmdF<f>(v[b], v[c], v[d]) + x[kRmdR[Line][i]] + kRmdK[Line][round], kRmdS[Line][i]) + v[e];
  v[c] = Rol(v[c], 10);
}

// Both lines step by step, so that their independent chains overlap.
template <size_t... I>
[[gnu::always_inline]] inline void RmdLines(uint32_t* l, uint32_t* r, const uint32_t* x, std::index_sequence<I...>) {
  ((RmdStep<0, I>(l, x), RmdStep<1, I>(r, x)), ...);
}

void RipeMD160Block(uint32_t* state, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t l[5] = {state[0], state[1], state[2], state[3], state[4]};
  // Both lines start from the same chaining value and meet again only in the final additions.
  uint32_t r[5] = {state[0], state[1], state[2], state[3], state[4]};
  RmdLines(l, r, x, std::make_index_sequence<80>{});
  // 80 steps rotate the slots by 80 mod 5 = 0, so l and r hold A..E in order.
  const uint32_t t = state[1] + l[2] + r[3];
  state[1] = state[2] + l[3] + r[4];
  state[2] = state[3] + l[4] + r[0];
  state[3] = state[4] + l[0] + r[1];
  state[4] = state[0] + l[1] + r[2];
  // Written last because the line above still needs the old state[0]; t was computed first because
  // it needs the old state[1].
  state[0] = t;
}

// Rotate is the one difference between SHA-1 (true) and the older SHA (false): whether each
// expanded message word is rotated left by one bit.
template <bool Rotate>
void SHABlock(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
  Unroll<80>([&](auto step) {
    constexpr size_t i = step, round = i / 20;
    constexpr size_t a = (5 - i % 5) % 5;
    constexpr size_t b = (a + 1) % 5, c = (a + 2) % 5, d = (a + 3) % 5, e = (a + 4) % 5;
    uint32_t wi;
    if constexpr (i < 16) {
      wi = w[i] = LoadBE32(block + 4 * i);
    } else {
      // w is a ring of the last 16 schedule words, so w[i % 16] still holds word i - 16 until it
      // is overwritten below. Step 16 combines words 13, 8, 2 and 0.
      wi = w[(i - 3) % 16] ^ w[(i - 8) % 16] ^ w[(i - 14) % 16] ^ w[i % 16];
      if constexpr (Rotate) wi = Rol(wi, 1);
      w[i % 16] = wi;
    }
    uint32_t f, k;
    if constexpr (round == 0) {
      f = v[d] ^ (v[b] & (v[c] ^ v[d]));
      k = 0x5A827999u;
    } else if constexpr (round == 2) {
      f = (v[b] & v[c]) | (v[d] & (v[b] | v[c]));
      k = 0x8F1BBCDCu;
    } else {
      f = v[b] ^ v[c] ^ v[d];
      k = round == 1 ? 0x6ED9EBA1u : 0xCA62C1D6u;
    }
    // Slot e becomes the next step's a, so adding in place both forms the new A and retires the
    // old E. b is rotated only afterwards, since f needs its old value.
    v[e] += Rol(v[a], 5) + f + wi + k;
    v[b] = Rol(v[b], 30);
  });
  for (int i = 0; i < 5; ++i) state[i] += v[i];
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets these helpers use SHA instructions without enabling them for the whole
// file; callers must have a matching target for the forced inlining to work.
#define GS_SHA_TARGET [[gnu::target("sha,sse4.1"), gnu::always_inline]] inline
// Rounds 4g .. 4g+3 of SHA-1 with the message schedule for the groups ahead;
// e0 and e1 take turns holding the next E term.
template <size_t g>
GS_SHA_TARGET void SHA1GroupNI(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m, const uint8_t* block,
                               __m128i mask) {
  // Only the first four groups read the block; later groups use words that the schedule steps
  // below have left in the ring m.
  if constexpr (g < 4)
    m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), mask);
  // Five groups of four rounds share one round function and constant: groups 0 to 4 use 0, groups
  // 5 to 9 use 1, and so on up to 3.
  constexpr int func = static_cast<int>(g / 5);
  if constexpr (g == 0) {
    // The first E is added as it is. Later groups use sha1nexte, which derives E by rotating the A
    // saved before the previous group.
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, func);
  } else if constexpr (g % 2 == 0) {
    e0 = _mm_sha1nexte_epu32(e0, m[g % 4]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, func);
  } else {
    e1 = _mm_sha1nexte_epu32(e1, m[g % 4]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, func);
  }
  // Each new vector is built over three groups: msg1, then the xor, then msg2 just before use. The
  // words for group 4 go through msg1 at g = 1, the xor at g = 2 and msg2 at g = 3. The ranges end
  // at 16, 17 and 18 because group 19 is the last to need words.
  if constexpr (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
  if constexpr (g >= 1 && g <= 16) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[g % 4]);
  if constexpr (g >= 2 && g <= 17) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[g % 4]);
}

template <size_t... G>
GS_SHA_TARGET void SHA1GroupsNI(__m128i& abcd, __m128i& e0, const uint8_t* block, std::index_sequence<G...>) {
  // Reverses all 16 bytes, which turns the big-endian words into native ones and puts the first
  // word in the highest lane, where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i m[4], e1;
  (SHA1GroupNI<G>(abcd, e0, e1, m, block, mask), ...);
}

// SHA-1 with the CPU's SHA extensions.
[[gnu::target("sha,sse4.1")]] void SHA1BlockNI(uint32_t* state, const uint8_t* block) {
  // 0x1B reverses the four lanes so that A sits highest; the same shuffle restores memory order
  // before the state is stored.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  const __m128i abcdSave = abcd, e0Save = e0;
  SHA1GroupsNI(abcd, e0, block, std::make_index_sequence<20>{});
  // After group 19, e0 holds the working state from before that group. Its A, rotated, is the
  // final E, and the same instruction adds the starting E.
  e0 = _mm_sha1nexte_epu32(e0, e0Save);
  abcd = _mm_add_epi32(abcd, abcdSave);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

}  // namespace

// ---- THashClass -----------------------------------------------------------

const char* THashClass::ClassName() const { return FInfo->Name; }
std::unique_ptr<THash> THashClass::Create() const { return FInfo->Create(); }
int32_t THashClass::DigestKeySize() const { return FInfo->DigestKeySize; }
const uint8_t* THashClass::TestVector() const { return FInfo->TestVector; }

std::string THashClass::CalcBuffer(void* digest, const void* buffer, intptr_t bufferSize) const {
  std::unique_ptr<THash> h = Create();
  h->Init();
  h->Calc(buffer, bufferSize);
  h->Done();
  // The digest is optional; a non-null buffer must have room for DigestKeySize bytes, 16 for MD4
  // and 20 for the others.
  if (digest) std::memcpy(digest, h->DigestKey(), static_cast<size_t>(DigestKeySize()));
  return h->DigestString(0);
}

std::string THashClass::CalcString(void* digest, const std::string& data) const {
  return CalcBuffer(digest, data.data(), static_cast<intptr_t>(data.size()));
}

// A negative streamSize rewinds and hashes the whole stream; otherwise reading starts at the
// current position and covers at most streamSize bytes.
std::string THashClass::CalcStream(void* digest, TStream& stream, int64_t streamSize) const {
  if (streamSize < 0) {
    stream.SetPosition(0);
    streamSize = stream.Size();
  }
  std::unique_ptr<THash> h = Create();
  h->Init();
  std::vector<uint8_t> work(4096);
  while (streamSize > 0) {
    const int32_t n = stream.Read(work.data(), static_cast<int32_t>(std::min<int64_t>(streamSize, 4096)));
    // A stream that ends early is not an error here: the digest then covers the bytes that were
    // read.
    if (n <= 0) break;
    h->Calc(work.data(), n);
    streamSize -= n;
  }
  h->Done();
  SecureZero(work.data(), work.size());
  if (digest) std::memcpy(digest, h->DigestKey(), static_cast<size_t>(DigestKeySize()));
  return h->DigestString(0);
}

std::string THashClass::CalcFile(void* digest, const std::string& fileName) const {
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  return CalcStream(digest, file, -1);
}

// True needs both CheckTestVectors set and a digest equal to the stored vector over DigestKeySize
// bytes.
bool THashClass::SelfTest() const {
  uint8_t digest[20] = {};
  CalcBuffer(digest, SelfTestBuffer, sizeof(SelfTestBuffer));
  return CheckTestVectors && std::memcmp(digest, TestVector(), static_cast<size_t>(DigestKeySize())) == 0;
}

// ---- THash ----------------------------------------------------------------

std::string THash::DigestString(int32_t format) const {
  if (format == 0) format = DefaultDigestFormat;
  const int32_t size = DigestKeySize();
  if (format == 16) return BufferToBase16(DigestKey(), size);
  if (format == 64) return BufferToBase64(DigestKey(), size);
  return std::string(reinterpret_cast<const char*>(DigestKey()), static_cast<size_t>(size));
}

// ---- THash_MD4 and descendants --------------------------------------------

THashClass THash_MD4::Class() { return THashClass(&kMD4Info); }
THashClass THash_RipeMD160::Class() { return THashClass(&kRipeMD160Info); }
THashClass THash_SHA::Class() { return THashClass(&kSHAInfo); }
THashClass THash_SHA1::Class() { return THashClass(&kSHA1Info); }

// Done leaves the result in FDigest for the caller to read, so it can be wiped only when the
// object goes.
THash_MD4::~THash_MD4() { SecureZero(FDigest, sizeof(FDigest)); }

void THash_MD4::Init() {
  std::memset(FBuffer, 0, sizeof(FBuffer));
  FDigest[0] = 0x67452301u;
  FDigest[1] = 0xEFCDAB89u;
  FDigest[2] = 0x98BADCFEu;
  FDigest[3] = 0x10325476u;
  // MD4 uses just the first four words; the fifth is for the 160-bit descendants, which share this
  // Init.
  FDigest[4] = 0xC3D2E1F0u;
  FCount = 0;
}

void THash_MD4::Calc(const void* data, intptr_t dataSize) {
  if (dataSize <= 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t size = static_cast<size_t>(dataSize);
  size_t fill = FCount % 64;
  // Enough data to complete the buffered block. With 60 bytes held and 10 arriving, 4 complete the
  // block and 6 start the next one.
  if (size >= 64 - fill) {
    const size_t head = 64 - fill;
    std::memcpy(FBuffer + fill, p, head);
    FCount += head;
    p += head;
    size -= head;
    Transform(FBuffer);
    // Whole blocks straight from the caller's memory.
    while (size >= 64) {
      Transform(p);
      FCount += 64;
      p += 64;
      size -= 64;
    }
    fill = 0;
  }
  // Fewer than 64 bytes are ever left buffered, so the next Calc has a block to fill and Finish
  // has room for its 0x80 byte.
  std::memcpy(FBuffer + fill, p, size);
  FCount += size;
}

void THash_MD4::Finish(bool bigEndianLength) {
  const size_t fill = FCount % 64;
  FBuffer[fill] = 0x80;
  std::memset(FBuffer + fill + 1, 0, 63 - fill);
  // The length takes the last 8 bytes of a block. With 55 bytes held, the 0x80 marker still fits
  // before it; with 56 it does not, so this block is closed with zeros and the length goes into
  // another.
  if (fill > 55) {
    Transform(FBuffer);
    std::memset(FBuffer, 0, 64);
  }
  // The length is in bits and in the algorithm's own byte order: little-endian for MD4 and
  // RIPEMD-160, big-endian for the SHA pair.
  if (bigEndianLength)
    StoreBE64(FBuffer + 56, FCount * 8);
  else
    StoreLE64(FBuffer + 56, FCount * 8);
  Transform(FBuffer);
  SecureZero(FBuffer, 64);
}

void THash_MD4::Done() { Finish(false); }

void THash_MD4::Transform(const uint8_t* block) { MD4Block(FDigest, block); }

void THash_RipeMD160::Transform(const uint8_t* block) { RipeMD160Block(FDigest, block); }

void THash_SHA::Done() {
  Finish(true);
  // SHA digests are defined as big-endian words, so each of the five is byte-swapped in place
  // after the last block; the state must not be fed more data after this.
  SwapDWordBuffer(FDigest, FDigest, 5);
}

void THash_SHA::Transform(const uint8_t* block) {
#if defined(__x86_64__) || defined(__i386__)
  // The CPU's schedule instructions have the one-bit rotation built in, so the older SHA has to
  // take the portable path.
  if (FRotate && CpuHasSHA()) return SHA1BlockNI(FDigest, block);
#endif
  if (FRotate)
    SHABlock<true>(FDigest, block);
  else
    SHABlock<false>(FDigest, block);
}

// ---- free helpers ---------------------------------------------------------

void SwapDWordBuffer(const void* source, void* dest, int32_t count) {
  const uint8_t* s = static_cast<const uint8_t*>(source);
  uint8_t* d = static_cast<uint8_t*>(dest);
  // Each word is loaded before it is stored, so source and dest may be the same buffer.
  for (int32_t i = 0; i < count; ++i) StoreLE32(d + 4 * i, SwapDWord(LoadLE32(s + 4 * i)));
}

std::string BufferToBase16(const void* buffer, int32_t size) {
  // A negative size is treated as zero and gives an empty string.
  return StrToHex(std::string(static_cast<const char*>(buffer), static_cast<size_t>(std::max(size, 0))), false);
}

std::string BufferToBase64(const void* buffer, int32_t size) {
  return Base64EncodeStr(std::string(static_cast<const char*>(buffer), static_cast<size_t>(std::max(size, 0))));
}

void InitializeHashUnit() {
  // Until FinalizeHashUnit clears it, this factory creates hash objects from a THashClass and
  // hands them out as IHash.
  SetHashFactory([](const THashClass& hashCls) -> std::unique_ptr<IHash> { return hashCls.Create(); });
}

void FinalizeHashUnit() { SetHashFactory(nullptr); }

}  // namespace gs
