/*
 * Computes MD5, SHA-256 and SHA-1 digests and builds keyed hashes and Digest authentication on
 * them. A TDigestContext is filled through Update and closed once by Final; its block function is
 * a template argument, and the one for SHA-256 picks the processor's instructions or the portable
 * path at run time. DigestAuthVerify recomputes a response from two parameter lists and compares
 * it, while DigestAuthAnswer works from the client's end and writes the answer to a challenge. An
 * empty string from DigestAuthCompute or HTTPDigestResponse means that no response was made.
 */
#include "crypto/MD5.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Components/Lib/Base64.h"
#include "crypto/CryptoBits.h"
#include "crypto/Hash.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "platform/RandomSource.h"

namespace gs {

using namespace cryptobits;

namespace {

// Shared block feeding of MD5 and SHA-256: whole blocks go straight from the
// caller's memory, only a partial block is buffered.
template <void (*Block)(uint32_t*, const uint8_t*), int Words, bool BigEndian>
class TDigestContext {
public:
  explicit TDigestContext(const uint32_t (&init)[Words]) { std::memcpy(FState, init, sizeof(FState)); }
  // State and buffer can hold traces of passwords and keys. SecureZero is used because a compiler
  // may drop a plain memset on memory that is about to die.
  ~TDigestContext() {
    SecureZero(FState, sizeof(FState));
    SecureZero(FBuffer, sizeof(FBuffer));
  }

  // FCount % 64 is also the number of bytes waiting in FBuffer, so no second counter is kept. With
  // 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the next one.
  void Update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t fill = FCount % 64;
    FCount += size;
    if (fill) {
      const size_t n = std::min(size, 64 - fill);
      std::memcpy(FBuffer + fill, p, n);
      p += n;
      size -= n;
      // Returning here matters: the copy at the end writes to the start of FBuffer and would
      // overwrite the partial block that has just been extended.
      if (fill + n < 64) return;
      Block(FState, FBuffer);
    }
    for (; size >= 64; p += 64, size -= 64) Block(FState, p);
    std::memcpy(FBuffer, p, size);
  }

  std::string Final() {
    // The length must be taken before the padding goes in, because Update counts those bytes too.
    const uint64_t bits = FCount * 8;
    const size_t fill = FCount % 64;
    uint8_t pad[72] = {0x80};
    // The padding ends 8 bytes short of a block, leaving room for the length. A fill of 55 needs 1
    // byte; a fill of 56 has no room left and needs 64, running into a further block. That longest
    // case plus the length is the 72 bytes of pad.
    const size_t padLen = (fill < 56 ? 56 : 120) - fill;
    if (BigEndian)
      StoreBE64(pad + padLen, bits);
    else
      StoreLE64(pad + padLen, bits);
    Update(pad, padLen + 8);
    // FState now includes the padding and is not reset, so a context gives one digest and a new
    // message needs a new context.
    std::string out(Words * 4, '\0');
    for (int i = 0; i < Words; ++i) {
      if (BigEndian)
        StoreBE32(out.data() + 4 * i, FState[i]);
      else
        StoreLE32(out.data() + 4 * i, FState[i]);
    }
    return out;
  }

private:
  uint32_t FState[Words];
  uint64_t FCount = 0;
  uint8_t FBuffer[64] = {};
};

constexpr uint32_t kMD5T[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};
// Rotation counts, one row for each round; the four in a row repeat through its 16 steps.
constexpr uint8_t kMD5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kMD5Init[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

void MD5Block(uint32_t* state, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};
  Unroll<64>([&](auto step) {
    constexpr size_t i = step, round = i / 16, j = i % 16;
    // The roles move through the slots instead of the values: a is slot 0, 3, 2, 1 and then 0
    // again. After 64 steps, a multiple of 4, each role is back in its own slot, so v can be added
    // to state directly.
    constexpr size_t a = (4 - i % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    // Each round reads all 16 message words in its own order; round 1, for example, starts with
    // words 1, 6 and 11.
    constexpr size_t k = round == 0 ? j : round == 1 ? (5 * j + 1) % 16 : round == 2 ? (3 * j + 5) % 16 : (7 * j) % 16;
    uint32_t f;
    if constexpr (round == 0)
      f = v[d] ^ (v[b] & (v[c] ^ v[d]));
    else if constexpr (round == 1)
      f = v[c] ^ (v[d] & (v[b] ^ v[c]));
    else if constexpr (round == 2)
      f = v[b] ^ v[c] ^ v[d];
    else
      f = v[c] ^ (v[b] | ~v[d]);
    v[a] = v[b] + Rol(v[a] + f + x[k] + kMD5T[i], kMD5S[round][j % 4]);
  });
  for (int i = 0; i < 4; ++i) state[i] += v[i];
}

constexpr uint32_t kSHA256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};
constexpr uint32_t kSHA256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

#if defined(__x86_64__) || defined(__i386__)
// The attribute enables these instructions for single functions, so the rest of the file still
// runs on processors without them. An always_inline function needs a caller with a matching
// target, which SHA256BlockNI has.
#define GS_SHA_TARGET [[gnu::target("sha,sse4.1"), gnu::always_inline]] inline
// Rounds 4g .. 4g+3 with the message schedule for the groups ahead.
template <size_t g>
GS_SHA_TARGET void SHA256GroupNI(__m128i& state0, __m128i& state1, __m128i* m, const uint8_t* block,
                                 __m128i mask) {
  // m is a ring of four vectors holding the latest 16 schedule words. The first four groups fill
  // it from the block, and later groups find their words already computed there.
  if constexpr (g < 4)
    m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), mask);
  __m128i msg = _mm_add_epi32(m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSHA256K + 4 * g)));
  // The instruction does two rounds and returns the new ABEF, while the old ABEF serves as the new
  // CDGH. The two variables therefore swap roles here and swap back with the second call below.
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
  if constexpr (g >= 3 && g <= 14) {
    // Finishes the words of group g + 1, with t holding the words seven places before them. Group
    // 3 makes the first computed words, group 4, and group 14 makes the last, group 15.
    const __m128i t = _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4);
    m[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) % 4], t), m[g % 4]);
  }
  // The round instruction reads only the two low lanes, so the upper two words are moved down for
  // the second pair of rounds.
  msg = _mm_shuffle_epi32(msg, 0x0E);
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  // Begins the words of group g + 3 in the slot of group g - 1. It has to follow the step above,
  // which still reads that slot's old words.
  if constexpr (g >= 1 && g <= 12) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
}

template <size_t... G>
GS_SHA_TARGET void SHA256GroupsNI(__m128i& state0, __m128i& state1, const uint8_t* block,
                                  std::index_sequence<G...>) {
  // Reverses the bytes within each 32-bit lane, since SHA-256 reads its message words big-endian.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i m[4];
  (SHA256GroupNI<G>(state0, state1, m, block, mask), ...);
}

// SHA-256 with the CPU's SHA extensions; the state is kept as ABEF and CDGH,
// as the round instruction wants it.
[[gnu::target("sha,sse4.1")]] void SHA256BlockNI(uint32_t* state, const uint8_t* block) {
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  // The incoming state is added back after the 64 rounds, so it is kept here in the same lane
  // order.
  const __m128i abefSave = state0, cdghSave = state1;
  SHA256GroupsNI(state0, state1, block, std::make_index_sequence<16>{});
  state0 = _mm_add_epi32(state0, abefSave);
  state1 = _mm_add_epi32(state1, cdghSave);
  tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, state1, 0xF0));     // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(state1, tmp, 8));  // HGFE
}
#endif

void SHA256BlockPortable(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  uint32_t v[8];
  std::memcpy(v, state, sizeof(v));
  Unroll<64>([&](auto step) {
    constexpr size_t i = step;
    // Slot of a rotates down by one each step, so no register moves are needed.
    constexpr size_t a = (8 - i % 8) % 8, b = (a + 1) % 8, c = (a + 2) % 8, d = (a + 3) % 8, e = (a + 4) % 8,
                     f = (a + 5) % 8, g = (a + 6) % 8, h = (a + 7) % 8;
    uint32_t wi;
    if constexpr (i < 16) {
      wi = w[i] = LoadBE32(block + 4 * i);
    } else {
      // The ring keeps 16 words instead of 64. Before it is overwritten, slot i % 16 still holds
      // the word from 16 steps earlier, which is the one the sum needs.
      const uint32_t w15 = w[(i - 15) % 16], w2 = w[(i - 2) % 16];
      const uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
      wi = w[i % 16] = w[i % 16] + s0 + w[(i - 7) % 16] + s1;
    }
    v[h] += (std::rotr(v[e], 6) ^ std::rotr(v[e], 11) ^ std::rotr(v[e], 25)) + (v[g] ^ (v[e] & (v[f] ^ v[g]))) +
            kSHA256K[i] + wi;
    // v[d] must take v[h] at this point, before the next line adds the part made from a, b and c.
    // The finished v[h] then serves as a in the next step.
    v[d] += v[h];
    v[h] += (std::rotr(v[a], 2) ^ std::rotr(v[a], 13) ^ std::rotr(v[a], 22)) + ((v[a] & v[b]) | (v[c] & (v[a] | v[b])));
  });
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

void SHA256Block(uint32_t* state, const uint8_t* block) {
#if defined(__x86_64__) || defined(__i386__)
  // Asked at run time because the instructions would fault on a processor that lacks them. Both
  // paths take and leave the state in the same order.
  if (CpuHasSHA()) return SHA256BlockNI(state, block);
#endif
  SHA256BlockPortable(state, block);
}

using TMD5Context = TDigestContext<MD5Block, 4, false>;
using TSHA256Context = TDigestContext<SHA256Block, 8, true>;

std::string HexIf(const std::string& raw, bool hex) {
  return hex ? BufferToBase16(raw.data(), static_cast<int32_t>(raw.size())) : raw;
}

std::string MD5Raw(const std::string& s) { return MD5String(s, false); }
std::string MD5Hex(const std::string& s) { return MD5String(s, true); }

// Drops one level of backslash escapes.
std::string UndoEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The character after a backslash is copied unseen, so an escaped backslash yields one
    // backslash. A lone backslash at the end has nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

}  // namespace

std::string MD5Buffer(const void* buffer, int32_t length, bool hex) {
  TMD5Context ctx(kMD5Init);
  // With a zero or negative length the buffer is not touched, and the result is the digest of
  // empty input.
  if (length > 0) ctx.Update(buffer, static_cast<size_t>(length));
  return HexIf(ctx.Final(), hex);
}

std::string MD5String(const std::string& s, bool hex) {
  TMD5Context ctx(kMD5Init);
  ctx.Update(s.data(), s.size());
  return HexIf(ctx.Final(), hex);
}

std::string SHA256Buffer(const void* buffer, int64_t length, bool hex) {
  TSHA256Context ctx(kSHA256Init);
  if (length > 0) ctx.Update(buffer, static_cast<size_t>(length));
  return HexIf(ctx.Final(), hex);
}

std::string SHA256String(const std::string& s, bool hex) {
  return SHA256Buffer(s.data(), static_cast<int64_t>(s.size()), hex);
}

std::string SHA1String(const std::string& s, bool hex) {
  THash_SHA1 h;
  // Init, Calc and Done have to run in this order: a new object has zeros for digest words, and
  // the digest is complete only after Done.
  h.Init();
  h.Calc(s.data(), static_cast<intptr_t>(s.size()));
  h.Done();
  return hex ? h.DigestBase16() : h.DigestKeyStr();
}

std::string HMACMD5Hex(const std::string& key, const std::string& data) {
  // A key over 64 bytes is replaced by its 16-byte raw digest; one of exactly 64 is used
  // unchanged. Zero bytes then fill it up to the block size.
  std::string k = key.size() > 64 ? MD5Raw(key) : key;
  k.resize(64, '\0');
  std::string ipad = k, opad = k;
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5C);
  }
  return MD5Hex(opad + MD5Raw(ipad + data));
}

std::string HMACSHA256(const std::string& key, const std::string& data) {
  const std::string k = key.size() > 64 ? SHA256String(key, false) : key;
  std::string ipad(64, '\x36'), opad(64, '\x5C');
  // Bytes beyond the key keep the plain pad value, which equals padding the key with zeros. The
  // line above limits k to 64 bytes, so the index stays inside both pads.
  for (size_t i = 0; i < k.size(); ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ k[i]);
    opad[i] = static_cast<char>(opad[i] ^ k[i]);
  }
  return SHA256String(opad + SHA256String(ipad + data, false), false);
}

std::string SyncMLMD5Digest(const std::string& userName, const std::string& nonce, const std::string& password,
                            bool base64Result) {
  // The inner digest enters the outer hash as Base64 text, not as raw bytes; base64Result affects
  // only the form of the final digest.
  const std::string inner = MD5Raw(userName + ":" + password);
  const std::string outer = MD5Raw(Base64EncodeStr(inner) + ":" + nonce);
  return base64Result ? Base64EncodeStr(outer) : outer;
}

std::string DigestAuthResponse(const std::string& password, const std::string& userName, const std::string& realm,
                               const std::string& nonce, const std::string& cnonce, const std::string& nc,
                               const std::string& qop, const std::string& uri, const std::string& algorithm,
                               const std::string& method, const std::string& entityBody, uint32_t flags) {
  // With the flag set, password has to be the raw 16-byte digest, not its hex form: it is hashed
  // as it stands for md5-sess and turned into hex further down.
  const std::string base = (flags & DIGEST_PASSWORD_IS_HA1) ? password : MD5Raw(userName + ":" + realm + ":" + password);
  const std::string ha1 = SameTextAscii(algorithm, "md5-sess") ? MD5Raw(base + ":" + nonce + ":" + cnonce) : base;
  std::string a2 = method + ":" + uri;
  if (SameTextAscii(qop, "auth-int")) a2 += ":" + MD5Hex(entityBody);
  const std::string hexHA1 = BufferToBase16(ha1.data(), static_cast<int32_t>(ha1.size()));
  // A qop brings nc, cnonce and the qop itself into the hash. Without one, only the nonce stands
  // between the two digests.
  if (!qop.empty()) return MD5Hex(hexHA1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + MD5Hex(a2));
  return MD5Hex(hexHA1 + ":" + nonce + ":" + MD5Hex(a2));
}

std::string GetDigestParam(const std::string& name, const std::string& text) {
  return ExtractParamValue(name, text, ',', true, true, '"');
}

std::string DigestAuthCompute(const std::string& authorization, const std::string& challenge,
                              const std::string& password, uint32_t flags) {
  const std::string nonce = GetDigestParam("nonce", authorization);
  // An answer to a different nonce gets no digest, and DigestAuthVerify takes the empty result as
  // a failure.
  if (nonce != GetDigestParam("nonce", challenge)) return "";
  std::string uri = GetDigestParam("digest-uri", authorization);
  if (uri.empty()) uri = GetDigestParam("uri", authorization);
  // Algorithm and method are read from the challenge, so values for them in the authorization have
  // no effect. The defaults are those of the SASL form.
  std::string algorithm = GetDigestParam("algorithm", challenge);
  if (algorithm.empty()) algorithm = "md5-sess";
  std::string method = GetDigestParam("method", challenge);
  if (method.empty()) method = "AUTHENTICATE";
  return DigestAuthResponse(password, GetDigestParam("username", authorization), GetDigestParam("realm", authorization),
                            nonce, GetDigestParam("cnonce", authorization), GetDigestParam("nc", authorization),
                            GetDigestParam("qop", authorization), uri, algorithm, method, "", flags);
}

bool DigestAuthVerify(const std::string& authorization, const std::string& challenge, const std::string& password,
                      uint32_t flags) {
  const std::string expected = DigestAuthCompute(authorization, challenge, password, flags);
  const std::string given = GetDigestParam("response", authorization);
  // Equal sizes are also needed by the loop below, which indexes both strings with one counter.
  if (expected.empty() || given.size() != expected.size()) return false;
  // Compared in constant time so that timing tells nothing about the digest.
  uint8_t diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<uint8_t>(expected[i] ^ given[i]);
  return diff == 0;
}

namespace {

// A challenge parameter as the sender meant it: GetDigestParam keeps the
// quoted-string escapes and escapes them once more. Control bytes are dropped
// so that nothing from the challenge can break the answer's header line.
std::string PlainParam(const std::string& name, const std::string& text) {
  std::string out;
  // The filter runs after both unescaping passes, so a control byte that stood behind a backslash
  // is dropped too. The cast keeps bytes from 0x80 up, which would be negative as signed char.
  for (char c : UndoEscapes(UndoEscapes(GetDigestParam(name, text))))
    if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

std::string NewClientNonce() {
  uint8_t raw[16];
  RandomBytes(raw, sizeof(raw));
  return BufferToBase16(raw, sizeof(raw));
}

// The qop the client answers with: "auth" when offered, else "auth-int"
// (without a body), else none (the RFC 2069 form).
std::string ChooseQop(const std::string& offered) {
  bool hasAuth = false, hasAuthInt = false;
  size_t start = 0;
  // The last token sets start to one past the size, which ends the loop. An empty list still makes
  // one pass, with an empty token that matches nothing.
  while (start <= offered.size()) {
    size_t end = offered.find(',', start);
    if (end == std::string::npos) end = offered.size();
    std::string token = offered.substr(start, end - start);
    const size_t b = token.find_first_not_of(" \t"), e = token.find_last_not_of(" \t");
    token = b == std::string::npos ? "" : LowerCaseAscii(token.substr(b, e - b + 1));
    hasAuth |= token == "auth";
    hasAuthInt |= token == "auth-int";
    start = end + 1;
  }
  // The order of the offer does not count: "auth-int, auth" gives "auth".
  return hasAuth ? "auth" : hasAuthInt ? "auth-int" : "";
}

}  // namespace

std::string HTTPDigestResponse(const std::string& algorithm, const std::string& password, const std::string& userName,
                               const std::string& realm, const std::string& nonce, const std::string& cnonce,
                               const std::string& nc, const std::string& qop, const std::string& uri,
                               const std::string& method, const std::string& entityBody) {
  std::string base = algorithm;
  // "MD5-sess" is cut to "MD5" and sess remembers the suffix. The hash is then chosen by the base
  // name, with an empty name meaning MD5.
  const bool sess = base.size() > 5 && SameTextAscii(base.substr(base.size() - 5), "-sess");
  if (sess) base.resize(base.size() - 5);
  std::string (*H)(const std::string&, bool) = nullptr;
  if (SameTextAscii(base, "MD5") || base.empty())
    H = MD5String;
  else if (SameTextAscii(base, "SHA-256"))
    H = SHA256String;
  else
    return "";
  std::string ha1 = H(userName + ":" + realm + ":" + password, true);
  // Unlike the SASL form, the session key hashes HA1 as hex digits.
  if (sess) ha1 = H(ha1 + ":" + nonce + ":" + cnonce, true);
  std::string a2 = method + ":" + uri;
  if (SameTextAscii(qop, "auth-int")) a2 += ":" + H(entityBody, true);
  if (qop.empty()) return H(ha1 + ":" + nonce + ":" + H(a2, true), true);
  return H(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + H(a2, true), true);
}

std::string DigestAuthAnswer(const std::string& challenge, const std::string& userName, const std::string& password,
                             const std::string& uri) {
  // The scheme word ("Digest") leads the challenge when it is a header value;
  // only a plain token is echoed, and a bare parameter list gets none.
  std::string scheme;
  // For Digest realm="x" the first word is Digest. For realm="a b" it is realm="a, whose equals
  // sign and quote fail the token test, so no scheme is taken.
  const size_t blank = challenge.find(' ');
  if (blank != std::string::npos && blank > 0) {
    const std::string word = challenge.substr(0, blank);
    const bool token = std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (token) scheme = word;
  }

  const std::string realm = PlainParam("realm", challenge);
  const std::string nonce = PlainParam("nonce", challenge);
  const std::string opaque = PlainParam("opaque", challenge);
  // A bare parameter list is the SASL form: its method and uri name differ,
  // and it knows only the two MD5 forms.
  const bool sasl = scheme.empty();
  const std::string offered = PlainParam("algorithm", challenge);
  std::string algorithm = "MD5";
  for (const char* known : {"MD5-sess", "SHA-256", "SHA-256-sess"})
    if (SameTextAscii(offered, known) && (!sasl || SameTextAscii(offered, "MD5-sess"))) algorithm = known;
  const bool sess = algorithm.size() > 5 && SameTextAscii(algorithm.substr(algorithm.size() - 5), "-sess");
  std::string method = PlainParam("method", challenge);
  if (method.empty()) method = sasl ? "AUTHENTICATE" : "GET";
  // The caller's uri comes first, then the one in the challenge, then "/".
  std::string target = uri.empty() ? PlainParam("uri", challenge) : uri;
  if (target.empty()) target = "/";
  const std::string qop = ChooseQop(PlainParam("qop", challenge));
  // A session algorithm hashes the cnonce into its key, so it needs one even without a qop. The
  // count is a constant, and nothing is remembered between calls.
  const std::string cnonce = !qop.empty() || sess ? NewClientNonce() : "";
  const std::string nc = qop.empty() ? "" : "00000001";

  const std::string response =
      sasl ? DigestAuthResponse(password, userName, realm, nonce, cnonce, nc, qop, target, algorithm, method, "", 0)
           : HTTPDigestResponse(algorithm, password, userName, realm, nonce, cnonce, nc, qop, target, method, "");
  std::string answer = scheme.empty() ? "" : scheme + " ";
  // The hash above took the plain values, while the header carries them escaped; a receiver has to
  // undo the escapes before computing the same response.
  answer += "username=" + EscapeQuotedString(userName, true) + ", realm=" + EscapeQuotedString(realm, true) +
            ", nonce=" + EscapeQuotedString(nonce, true) + (sasl ? ", digest-uri=" : ", uri=") +
            EscapeQuotedString(target, true) + ", algorithm=" + algorithm + ", response=\"" + response + "\"";
  // These fields are sent just when they were used: nc goes with qop, whereas cnonce can also
  // appear alone for a session algorithm. The opaque value is returned but takes no part in the
  // hash.
  if (!qop.empty()) answer += ", qop=" + qop + ", nc=" + nc;
  if (!cnonce.empty()) answer += ", cnonce=\"" + cnonce + "\"";
  if (!opaque.empty()) answer += ", opaque=" + EscapeQuotedString(opaque, true);
  return answer;
}

}  // namespace gs
