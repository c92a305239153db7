// Word helpers shared by the digest and cipher code: rotations, byte-order
// loads and stores, and a compile-time step unroller that keeps every round
// constant (rotation, word index, register slot) a literal.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <string.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace gs::cryptobits {

static_assert(std::endian::native == std::endian::little, "the digest code assumes a little-endian host");

inline uint32_t Rol(uint32_t x, int n) { return std::rotl(x, n); }

inline uint32_t LoadLE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint32_t LoadBE32(const void* p) { return __builtin_bswap32(LoadLE32(p)); }
inline void StoreLE32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreBE32(void* p, uint32_t v) { StoreLE32(p, __builtin_bswap32(v)); }
inline void StoreLE64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void StoreBE64(void* p, uint64_t v) { StoreLE64(p, __builtin_bswap64(v)); }

// Calls f(std::integral_constant<size_t, I>) for I = 0 .. N-1, fully unrolled.
template <typename F, size_t... I>
[[gnu::always_inline]] inline void UnrollImpl(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}), ...);
}
template <size_t N, typename F>
[[gnu::always_inline]] inline void Unroll(F&& f) {
  UnrollImpl(f, std::make_index_sequence<N>{});
}

// Cleared by tests to run the portable code on a CPU with SHA extensions.
inline bool UseCpuSHA = true;

// True when the CPU has the SHA extensions (with SSE4.1) and they are in use.
inline bool CpuHasSHA() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
  }();
  return has && UseCpuSHA;
#else
  return false;
#endif
}

// Overwrites memory in a way the optimiser may not drop (key and digest wipes).
// The C library's form clears whole words; a byte loop through a volatile
// pointer cost a cipher keyed per block more than its key schedule.
inline void SecureZero(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace gs::cryptobits
