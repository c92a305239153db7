// CRC-32, Base64, the zlib wrappers and charset conversion beside their peers
// on the same input: zlib's crc32, OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock,
// zlib's compress/uncompress and iconv(3) through one cached descriptor.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <iconv.h>
#include <zlib.h>

#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/Zlibex.h"
#include "Components/Lib/iconvunit.h"

namespace {

// Mail-like text: words, numbers and line breaks, compressing about 3:1.
std::string Payload(size_t size) {
  // The generator starts from a constant, so each run measures the same bytes. Its first step
  // turns 7 into 3429651764 (unsigned arithmetic wraps at 2^32); shifted right by 12 that is
  // 837317, and modulo 5000 it gives "token2317". The low four bits are 4, so a space follows;
  // they are zero once in 16 steps, which puts a line break there.
  std::string s;
  uint32_t x = 7;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "token" + std::to_string((x >> 12) % 5000) + ((x & 15) == 0 ? "\r\n" : " ");
  }
  // The last token usually runs past the size, so the text is cut to the exact length.
  s.resize(size);
  return s;
}

const std::string& Data() {
  static const std::string data = Payload(1 << 20);
  return data;
}

// Call it after the timed loop, when iterations() holds the final count. The Base64 decoding rows
// pass the encoded length and the decompression rows the unpacked length, so compare rates within
// a pair.
void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CRC32Update(benchmark::State& state) {
  const std::string& d = Data();
  // The starting register is passed in here, while zlib's crc32 takes 0 and does its inversions
  // itself; the two start arguments are therefore not interchangeable.
  for (auto _ : state) benchmark::DoNotOptimize(gs::CRC32Update(0xFFFFFFFFu, d.data(), d.size()));
  SetBytes(state, Data().size());
}

void BM_zlib_crc32(benchmark::State& state) {
  const std::string& d = Data();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  SetBytes(state, Data().size());
}

void BM_Base64EncodeStr(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gs::Base64EncodeStr(Data()));
  SetBytes(state, Data().size());
}

// The peer writes into a caller buffer; the string is made once per call as ours is.
void BM_EVP_EncodeBlock(benchmark::State& state) {
  const std::string& d = Data();
  for (auto _ : state) {
    // Four characters for every three bytes, rounded up, plus the terminating NUL that
    // EVP_EncodeBlock writes: 1048576 bytes need 349526 * 4 + 1 = 1398105.
    std::string out((d.size() + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, Data().size());
}

void BM_Base64DecodeStr(benchmark::State& state) {
  const std::string encoded = gs::Base64EncodeStr(Data());
  for (auto _ : state) benchmark::DoNotOptimize(gs::Base64DecodeStr(encoded));
  SetBytes(state, encoded.size());
}

void BM_EVP_DecodeBlock(benchmark::State& state) {
  const std::string encoded = gs::Base64EncodeStr(Data());
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for each group of four, padding included as zero bytes,
    // so the buffer cannot be sized to the original data: 1398104 characters need 1048578 bytes,
    // two more than 1 MiB.
    std::string out(encoded.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, encoded.size());
}

void BM_ZCompressString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gs::ZCompressString(Data()));
  SetBytes(state, Data().size());
}

void BM_zlib_compress(benchmark::State& state) {
  const std::string& d = Data();
  for (auto _ : state) {
    // len goes in as the buffer's capacity, here zlib's worst case, and comes back as the packed
    // size, to which the string is then cut.
    uLongf len = compressBound(static_cast<uLong>(d.size()));
    std::string out(len, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(d.data()),
             static_cast<uLong>(d.size()));
    out.resize(len);
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, Data().size());
}

void BM_ZDecompressString(benchmark::State& state) {
  const std::string packed = gs::ZCompressString(Data());
  for (auto _ : state) benchmark::DoNotOptimize(gs::ZDecompressString(packed));
  SetBytes(state, Data().size());
}

// The peer is told the output size, which a stored blob's reader does not know.
void BM_zlib_uncompress(benchmark::State& state) {
  // Packed by the same wrapper as in the row above, so both decompressors read identical input.
  const std::string packed = gs::ZCompressString(Data());
  for (auto _ : state) {
    uLongf len = static_cast<uLongf>(Data().size());
    std::string out(len, '\0');
    uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(packed.data()),
               static_cast<uLong>(packed.size()));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, Data().size());
}

// Latin-2 text: ASCII with one accented letter in eight.
std::string Latin2(size_t size) {
  std::string s;
  // At i = 7 the byte is 0xB1 + 7 = 0xB8, after the letters a to g. The conditional's type is
  // size_t, and appending narrows it to char, which keeps the low byte.
  for (size_t i = 0; s.size() < size; ++i) s += (i % 8 == 7) ? static_cast<char>(0xB1 + i % 14) : 'a' + i % 26;
  return s;
}

void BM_IconvConvert(benchmark::State& state) {
  const std::string text = Latin2(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(gs::IconvConvert("iso-8859-2", "utf-8", text));
  SetBytes(state, text.size());
}

void BM_iconv_cached(benchmark::State& state) {
  const std::string text = Latin2(static_cast<size_t>(state.range(0)));
  // iconv_open takes the target charset first, then the source.
  iconv_t cd = iconv_open("utf-8", "iso-8859-2");
  for (auto _ : state) {
    // Ample room: a Latin-2 character takes at most two bytes in UTF-8.
    std::string out(text.size() * 5, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    // Puts the descriptor back in its initial state, since it is kept from round to round.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &in, &inLeft, &o, &outLeft);
    // outLeft is what remains unused: 40 bytes of text with five high bytes fill 45 of 200,
    // leaving 155.
    out.resize(out.size() - outLeft);
    benchmark::DoNotOptimize(out);
  }
  iconv_close(cd);
  SetBytes(state, text.size());
}

}  // namespace

BENCHMARK(BM_CRC32Update);
BENCHMARK(BM_zlib_crc32);
BENCHMARK(BM_Base64EncodeStr);
BENCHMARK(BM_EVP_EncodeBlock);
BENCHMARK(BM_Base64DecodeStr);
BENCHMARK(BM_EVP_DecodeBlock);
BENCHMARK(BM_ZCompressString);
BENCHMARK(BM_zlib_compress);
BENCHMARK(BM_ZDecompressString);
BENCHMARK(BM_zlib_uncompress);
// At 40 bytes the fixed cost of a call weighs most; at 65536 bytes the conversion itself does.
BENCHMARK(BM_IconvConvert)->Arg(40)->Arg(64 << 10);
BENCHMARK(BM_iconv_cached)->Arg(40)->Arg(64 << 10);

BENCHMARK_MAIN();
