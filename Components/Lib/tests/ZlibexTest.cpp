/*
 * Tests the compression helpers against streams that zlib itself writes and reads. SampleText
 * makes the input, Deflate with its wrappers Gzip and RawDeflate builds streams for the helpers to
 * read, and RaisedText turns a raised error into a string to compare. The string and buffer calls
 * come first, with cut, oversized and malformed input, then the streaming objects fed in chunks.
 * Those keep state between calls: their output has to be read before ClearBuffer, while the CRC
 * runs on across it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/Zlibex.h"

namespace gs {
namespace {

// Gives the same text on each run, from a fixed seed and unsigned arithmetic that wraps. With only
// 97 different words it packs well, which the size checks rely on.
std::string SampleText(size_t size) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "word" + std::to_string((x >> 16) % 97) + (x % 7 == 0 ? "\r\n" : " ");
  }
  // The loop stops at or past the size, so the last word is cut to make the length exact.
  s.resize(size);
  return s;
}

// Deflates data with the window bits given (31: gzip, -15: raw) after
// letting setup adjust the stream.
template <typename Setup>
std::string Deflate(const std::string& data, int windowBits, Setup setup) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Setup runs between init and the first deflate call, the time when zlib accepts a gzip header
  // or a dictionary, and before deflateBound so that the bound can count them.
  setup(zs);
  std::string out(deflateBound(&zs, data.size()) + 512, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream, so the output needs room for all of it from the start.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A gzip member written by zlib itself, with the header fields given.
std::string Gzip(const std::string& data, const char* name, const char* comment, uint32_t mtime, bool extra,
                 bool headerCrc) {
  // zlib keeps a pointer to this header rather than a copy; it stays alive because Deflate
  // finishes before Gzip returns. A null name or comment leaves that field out of the member.
  gz_header head{};
  // One extra subfield: two id bytes, the length 2 in little-endian order, then two bytes of data.
  static unsigned char extraField[] = {'A', 'B', 2, 0, 'x', 'y'};
  head.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
  head.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
  head.time = mtime;
  head.hcrc = headerCrc;
  if (extra) {
    head.extra = extraField;
    head.extra_len = sizeof(extraField);
  }
  return Deflate(data, 31, [&](z_stream& zs) { EXPECT_EQ(deflateSetHeader(&zs, &head), Z_OK); });
}

std::string RawDeflate(const std::string& data) {
  return Deflate(data, -15, [](z_stream&) {});
}

// Catches only EZDecompressionError; another exception type leaves the helper and fails the test.
template <typename F>
std::string RaisedText(F f) {
  try {
    f();
  } catch (const EZDecompressionError& e) {
    return e.Message();
  }
  return "no exception";
}

TEST(Zlibex, EmptyStringIsAnEightByteStream) {
  const std::string packed = ZCompressString("");
  // Two header bytes, two for an empty final block and four for the Adler-32 checksum.
  EXPECT_EQ(packed.size(), 8u);
  EXPECT_EQ(ZDecompressString(packed), "");
  EXPECT_EQ(ZDecompressString(packed, true), "");
}

TEST(Zlibex, RoundTripAtEveryLevel) {
  const std::string data = SampleText(70000);
  for (int level = zcNone; level <= zcLevel9; ++level) {
    const std::string packed = ZCompressString(data, static_cast<TZCompressionLevel>(level));
    // Level zcNone is left out of the size check, since it need not shrink the data.
    if (level != zcNone) {
      EXPECT_LT(packed.size(), data.size() / 2) << level;
    }
    EXPECT_EQ(ZDecompressString(packed), data) << level;
    // The output is a plain zlib stream any inflater accepts.
    uLongf outLen = static_cast<uLongf>(data.size());
    std::string out(data.size(), '\0');
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen,
                         reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size())),
              Z_OK);
    EXPECT_EQ(out, data);
  }
}

TEST(Zlibex, IncompressibleDataGrowsTheBlock) {
  std::string noise;
  uint32_t x = 1;
  // The top byte of each state looks random, so deflate finds nothing to shorten and the packed
  // form must outgrow the 5000 input bytes.
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  EXPECT_EQ(ZDecompressString(ZCompressString(noise, zcNone)), noise);
}

TEST(Zlibex, TruncatedStreamStrictAndNot) {
  const std::string data = SampleText(50000);
  const std::string packed = ZCompressString(data);
  const std::string half = packed.substr(0, packed.size() / 2);
  const std::string partial = ZDecompressString(half, false);
  EXPECT_FALSE(partial.empty());
  EXPECT_LT(partial.size(), data.size());
  // What comes out of a cut stream must be a true prefix of the data, not merely something
  // shorter.
  EXPECT_EQ(data.compare(0, partial.size(), partial), 0);
  EXPECT_EQ(ZDecompressString(half, true), "");
  EXPECT_EQ(ZDecompressString("not a zlib stream"), "");

  void* out = nullptr;
  int32_t outSize = -1;
  // False still comes with a buffer: the bytes decoded so far are handed over, and the caller has
  // to free them.
  EXPECT_FALSE(ZDecompressBuf(half.data(), static_cast<int32_t>(half.size()), out, outSize));
  EXPECT_EQ(std::string(static_cast<char*>(out), static_cast<size_t>(outSize)), partial);
  std::free(out);
}

TEST(Zlibex, OutputLimit) {
  const std::string data(100000, 'z');  // about a thousand to one
  const std::string packed = ZCompressString(data);
  EXPECT_EQ(ZDecompressString(packed, false, 1000), "");
  EXPECT_EQ(ZDecompressString(packed, false, 100000), data);  // exactly at the limit is fine

  void* out = nullptr;
  int32_t outSize = 0;
  EXPECT_FALSE(ZDecompressBuf(packed.data(), static_cast<int32_t>(packed.size()), out, outSize, 0, 4096));
  EXPECT_EQ(outSize, 4096);
  std::free(out);
  // The 10 is far below the real size and must not cap the output: all 100000 bytes arrive.
  EXPECT_TRUE(ZDecompressBuf(packed.data(), static_cast<int32_t>(packed.size()), out, outSize, 10));
  EXPECT_EQ(outSize, 100000);
  std::free(out);

  EXPECT_EQ(RaisedText([&] { ZDecompressStr2(packed, 15, 1000); }), kZDecompressionLimitText);
  EXPECT_EQ(RaisedText([&] { GunzipStr(Gzip(data, nullptr, nullptr, 0, false, false), 99999); }),
            kZDecompressionLimitText);
}

TEST(Zlibex, StreamNeedingADictionaryFailsInsteadOfLooping) {
  const char dict[] = "dictionary words";
  // The dictionary marks the zlib header, so inflate stops and asks for it before giving any
  // output. The size leaves out the terminating zero.
  const std::string packed = Deflate("dictionary words again", 15, [&](z_stream& zs) {
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict), sizeof(dict) - 1);
  });
  EXPECT_EQ(ZDecompressString(packed, true), "");
  EXPECT_EQ(RaisedText([&] { ZDecompressStr2(packed, 15); }), "need dictionary");
}

TEST(Zlibex, RawDeflateThroughStr2) {
  const std::string data = SampleText(3000);
  const std::string raw = RawDeflate(data);
  EXPECT_EQ(ZDecompressStr2(raw, -15), data);
  // Raw deflate has no trailer, so the ten bytes cut are compressed data and the final block never
  // ends.
  EXPECT_EQ(RaisedText([&] { ZDecompressStr2(raw.substr(0, raw.size() - 10), -15); }), "buffer error");
  // The low three bits of 0xff mark a final block of type 3, which deflate reserves, so the first
  // byte is already invalid.
  EXPECT_EQ(RaisedText([&] { ZDecompressStr2(std::string("\xff\xff\xff\xff", 4), -15); }), "data error");
}

TEST(Zlibex, GunzipHeaderFields) {
  const std::string data = SampleText(4000);
  std::string name, comment;
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  TDateTime time = -1;
  EXPECT_EQ(GunzipStrEx(Gzip(data, "file.txt", "a comment", 0, true, true), name, comment, time), data);
  EXPECT_EQ(name, "file.txt");
  EXPECT_EQ(comment, "a comment");
  EXPECT_EQ(time, 0);

  // 2001-09-09 01:46:40 UTC; the local value differs by the zone's offset only.
  EXPECT_EQ(GunzipStrEx(Gzip(data, nullptr, nullptr, 1000000000u, false, false), name, comment, time), data);
  // The name left by the call before must be cleared when the member has none.
  EXPECT_EQ(name, "");
  // 1000000000 / 86400 is 11574.074 days, plus 25569 days from 1899-12-30 to 1970 gives 37143.074.
  // The tolerance of one day covers the zone's offset.
  EXPECT_NEAR(time, 37143.0740740741, 1.0);

  EXPECT_EQ(GunzipStr(Gzip("", nullptr, nullptr, 0, false, false)), "");
}

TEST(Zlibex, GunzipMalformedMembersAreDataErrors) {
  const std::string data = SampleText(2000);
  // The header takes 14 bytes: ten fixed, then "n" and "c" with a zero each. A cut at 17 therefore
  // leaves three bytes, fewer than the eight of the trailer. The trailer's last byte is the top
  // byte of the length 2000, which is 0, so setting it to 1 makes the length wrong.
  const std::string good = Gzip(data, "n", "c", 0, false, false);
  auto with = [&](size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  const std::string cases[] = {
      "",
      good.substr(0, 9),                                // shorter than a header
      good.substr(0, 17),                               // header without body and trailer
      with(0, 0x1e),                                    // magic
      with(2, 7),                                       // method other than deflate
      with(3, static_cast<char>(good[3] | 0x20)),       // reserved flag
      with(good.size() - 8, static_cast<char>(good[good.size() - 8] ^ 1)),  // trailer CRC
      with(good.size() - 1, 1),                         // trailer length
      good + Gzip("second", nullptr, nullptr, 0, false, false),  // only one member is decoded
  };
  for (const std::string& s : cases) EXPECT_EQ(RaisedText([&] { GunzipStr(s); }), "data error") << s.size();
  // A cut member leaves the deflate data short: inflate's own error comes through.
  EXPECT_EQ(RaisedText([&] { GunzipStr(good.substr(0, good.size() - 1)); }), "buffer error");
  // A name that runs into the trailer leaves no body.
  std::string noBody = good.substr(0, 10) + std::string(12, 'x');
  // Flag 8 announces a name, but no zero follows to end it.
  noBody[3] = 8;
  EXPECT_EQ(RaisedText([&] { GunzipStr(noBody); }), "data error");
}

TEST(Zlibex, StreamDecompressorLimitKeepsTheBufferSmall) {
  const std::string packed = ZCompressString(std::string(10000, 'q'));
  TZStreamDecompressor d(false, 3000);
  EXPECT_FALSE(d.Decompress(packed.data(), static_cast<int32_t>(packed.size()), false));
  EXPECT_TRUE(d.LimitReached());
  // The limit is a ceiling, not a size to fill: with 3000 allowed, the object stops at 2048.
  EXPECT_EQ(d.DecompressedBufferSize, 2048);
  EXPECT_EQ(d.DecompressedDataSize, 2048);
}

TEST(Zlibex, StreamDecompressorPrefixAndCrcOfRawDeflate) {
  const std::string data = SampleText(40000);
  const std::string raw = RawDeflate(data);
  TZStreamDecompressor d(true);
  // The raw data has no zlib header, so this call has to come before the first chunk.
  ASSERT_TRUE(d.DecompressPrefix());
  std::string out;
  for (size_t pos = 0; pos < raw.size(); pos += 777) {
    const std::string chunk = raw.substr(pos, 777);
    ASSERT_TRUE(d.Decompress(chunk.data(), static_cast<int32_t>(chunk.size()), false));
    out.append(reinterpret_cast<char*>(d.DecompressedData), static_cast<size_t>(d.DecompressedDataSize));
    // Without clearing, the next pass would append the same bytes to out again.
    d.ClearBuffer();
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(d.CRC(), StringCRC32(data));
  EXPECT_LE(d.DecompressedBufferSize, 64 * 1024);  // reused, not grown with the data
}

TEST(Zlibex, StreamCompressorChunksSyncFlushAndFlushOnce) {
  const std::string data = SampleText(30000);
  TZStreamCompressor c(zcMax);
  // The CRC can be asked for only once it is switched on, here before any data goes in.
  EXPECT_THROW(c.CRC(), Exception);
  c.SetCalculateCRC(true);
  EXPECT_FALSE(c.Compress(nullptr, 0, false));
  std::string packed;
  for (size_t pos = 0; pos < data.size(); pos += 4096) {
    const std::string chunk = data.substr(pos, 4096);
    ASSERT_TRUE(c.Compress(chunk.data(), static_cast<int32_t>(chunk.size()), false));
    // The third chunk has just gone in, so 3 * 4096 = 12288 bytes must be readable. Nothing has
    // been cleared yet, so CompressedData still begins at the stream's header.
    if (pos == 8192) {
      c.SyncFlush();
      // After a sync flush everything so far can be decoded.
      TZStreamDecompressor peek;
      ASSERT_TRUE(peek.Decompress(c.CompressedData, c.CompressedDataSize, false));
      EXPECT_EQ(peek.DecompressedDataSize, 12288);
    }
  }
  packed.append(reinterpret_cast<char*>(c.CompressedData), static_cast<size_t>(c.CompressedDataSize));
  c.ClearBuffer();
  // Flush writes the end of the stream, which goes into packed after what was taken before the
  // clear.
  c.Flush();
  packed.append(reinterpret_cast<char*>(c.CompressedData), static_cast<size_t>(c.CompressedDataSize));
  c.ClearBuffer();
  c.Flush();  // a second flush adds nothing
  EXPECT_EQ(c.CompressedDataSize, 0);
  // After Flush the stream is closed: the extra byte is refused and must not show in the CRC or
  // the output.
  EXPECT_FALSE(c.Compress("x", 1, false));
  EXPECT_EQ(c.CRC(), StringCRC32(data));
  EXPECT_EQ(ZDecompressString(packed, true), data);

  TZStreamDecompressor d;
  ASSERT_TRUE(d.Decompress(packed.data(), static_cast<int32_t>(packed.size()), true));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.DecompressedData), static_cast<size_t>(d.DecompressedDataSize)),
            data);
}

}  // namespace
}  // namespace gs
