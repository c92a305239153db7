/*
 * Runs the MD4, RIPEMD-160, SHA and SHA-1 classes against published digests and against OpenSSL. A
 * hash goes through Init, one or more Calc calls and Done before its digest is read as hex, Base64
 * or raw bytes; the class-level CalcString, CalcStream and CalcFile give the result in one call.
 * Some tests change process-wide state, namely the CheckTestVectors and UseCpuSHA switches and the
 * factory behind TStreamTools::Hash, and put it back for the tests that follow.
 */
#include "crypto/Hash.h"

#include <gtest/gtest.h>

#include "Components/Lib/StreamTools.h"
#include "crypto/CryptoBits.h"
#include "crypto/tests/OpenSSLRef.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Hex;

// Hashes data in a single Calc call and returns lowercase hex. The length is passed explicitly, so
// zero bytes inside data are hashed too.
std::string Digest16(THashClass cls, const std::string& data) {
  auto h = cls.Create();
  h->Init();
  h->Calc(data.data(), static_cast<intptr_t>(data.size()));
  h->Done();
  return h->DigestBase16();
}

// One million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own.
const std::string kMillionA(1000000, 'a');

TEST(HashTest, PublishedVectors) {
  // The 56-byte input "abcdbc...nopq" is the shortest kind that needs a second padding block: 56
  // bytes, one marker byte and an 8-byte length make 65, one more than a block holds.
  struct Case {
    THashClass cls;
    std::string data;
    const char* hex;
  } cases[] = {
      // RFC 1320
      {THash_MD4::Class(), "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {THash_MD4::Class(), "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {THash_MD4::Class(), "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {THash_MD4::Class(), "message digest", "d9130a8164549fe818874806e1c7014b"},
      {THash_MD4::Class(), "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {THash_MD4::Class(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {THash_MD4::Class(), "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // RIPEMD-160 authors' vectors
      {THash_RipeMD160::Class(), "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {THash_RipeMD160::Class(), "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {THash_RipeMD160::Class(), "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {THash_RipeMD160::Class(), "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {THash_RipeMD160::Class(), kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
      // FIPS 180 / 180-1
      {THash_SHA::Class(), "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {THash_SHA1::Class(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {THash_SHA1::Class(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {THash_SHA1::Class(), "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {THash_SHA1::Class(), kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The message prints the size and not the data, since one input is a million bytes long.
  for (const Case& c : cases)
    EXPECT_EQ(Digest16(c.cls, c.data), c.hex) << c.cls.ClassName() << " of " << c.data.size() << " bytes";
}

TEST(HashTest, SelfTestAndTextForms) {
  for (THashClass cls : {THash_MD4::Class(), THash_RipeMD160::Class(), THash_SHA::Class(), THash_SHA1::Class()}) {
    EXPECT_TRUE(cls.SelfTest()) << cls.ClassName();
    EXPECT_EQ(cls.Create()->ClassType(), cls);
  }
  // With the switch off SelfTest reports false even for a working class. The switch is global, so
  // it has to be set back before other tests run.
  CheckTestVectors = false;
  EXPECT_FALSE(THash_SHA1::Class().SelfTest());
  CheckTestVectors = true;

  auto sha = THash_SHA1::Class().Create();
  sha->Init();
  sha->Calc("abc", 3);
  sha->Done();
  // 20 digest bytes give 28 Base64 characters, the last one a single "=" because 20 leaves a
  // remainder of 2 when divided by 3.
  EXPECT_EQ(sha->DigestBase64(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(sha->DigestString(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(Hex(sha->DigestKeyStr()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha->DigestString(5), sha->DigestKeyStr());  // any other format is raw

  uint8_t raw[16];
  // CalcString returns the Base64 text and also writes the raw digest to the caller's buffer,
  // which must hold the full digest, 16 bytes for MD4.
  EXPECT_EQ(THash_MD4::Class().CalcString(raw, ""), "MdbP4NFq6TG3PFnX4MCJwA==");
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(raw), 16)), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(BufferToBase64("ab", 2), "YWI=");
  EXPECT_EQ(BufferToBase64("", 0), "");
  // The count is needed here: the first byte is zero and would end a C string.
  EXPECT_EQ(BufferToBase16("\x00\xff", 2), "00ff");
}

TEST(HashTest, EmptyOrNegativeCalcLeavesStateUnchanged) {
  auto h = THash_RipeMD160::Class().Create();
  h->Init();
  h->Calc("xyz", 0);
  h->Calc("xyz", -5);
  h->Done();
  // This is the digest of the empty input, so neither Calc call added a byte or changed the length
  // count.
  EXPECT_EQ(h->DigestBase16(), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
}

// Every length around the padding borders and every way of splitting the
// input must agree with OpenSSL.
TEST(HashTest, MatchesOpenSSLForAllLengthsAndSplits) {
  const struct {
    THashClass cls;
    const char* ref;
  } algos[] = {{THash_MD4::Class(), "MD4"}, {THash_RipeMD160::Class(), "RIPEMD160"}, {THash_SHA1::Class(), "SHA1"}};
  // 1200 bytes is more than the largest split size, so even the 1000 split takes two calls, 1000
  // and then 200.
  const std::string data = test::RandomBytes(1200);
  // SHA-1 once more without the CPU's SHA extensions.
  cryptobits::UseCpuSHA = false;
  // Lengths 0 to 200 pass the points where padding spills into another block, 55/56, 119/120 and
  // 183/184, as well as the block borders 64, 128 and 192.
  for (size_t len = 0; len <= 200; ++len)
    ASSERT_EQ(Digest16(THash_SHA1::Class(), data.substr(0, len)), Hex(test::RefDigest("SHA1", data.substr(0, len))));
  cryptobits::UseCpuSHA = true;
  for (const auto& a : algos) {
    for (size_t len = 0; len <= 200; ++len) {
      const std::string in = data.substr(0, len);
      ASSERT_EQ(Digest16(a.cls, in), Hex(test::RefDigest(a.ref, in)))
          << a.ref << " length " << len;
    }
    const std::string want = Hex(test::RefDigest(a.ref, data));
    for (const auto& split : test::kSplits) {
      auto h = a.cls.Create();
      h->Init();
      test::FeedInChunks(data, split, [&](const char* p, size_t n) { h->Calc(p, static_cast<intptr_t>(n)); });
      h->Done();
      EXPECT_EQ(h->DigestBase16(), want) << a.ref << " split starting " << *split.begin();
    }
    // An instance is reusable after a new Init.
    auto h = a.cls.Create();
    h->Init();
    // The four junk bytes must leave no trace: the second Init has to reset the chaining state,
    // the buffered bytes and the length count.
    h->Calc("junk", 4);
    h->Done();
    h->Init();
    h->Calc(data.data(), static_cast<intptr_t>(data.size()));
    h->Done();
    EXPECT_EQ(h->DigestBase16(), want);
  }
}

TEST(HashTest, CalcStreamAndFile) {
  const std::string data = test::RandomBytes(10000);
  const std::string whole = Hex(test::RefDigest("SHA1", data));
  TStringStream s(data);
  // Starting in the middle shows that a negative size ignores the current position.
  s.SetPosition(5000);
  uint8_t raw[20];
  // A negative size hashes the whole stream from its start.
  THash_SHA1::Class().CalcStream(raw, s, -1);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(raw), 20)), whole);
  // A size past the end stops at the end; a size hashes from the position.
  s.SetPosition(9000);
  // From 9000, 5000 bytes would reach 14000, but the stream holds 10000, so just the last 1000 are
  // hashed.
  THash_SHA1::Class().CalcStream(raw, s, 5000);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(raw), 20)), Hex(test::RefDigest("SHA1", data.substr(9000))));
  s.SetPosition(100);
  THash_SHA1::Class().CalcStream(raw, s, 4097);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(raw), 20)), Hex(test::RefDigest("SHA1", data.substr(100, 4097))));

  test::TempDir dir;
  {
    // The inner scope closes the file before CalcFile opens it again.
    TFileStream f(dir / "h.bin", fmCreate);
    f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  }
  // A null buffer is allowed when the returned text is all that is wanted.
  EXPECT_EQ(THash_SHA1::Class().CalcFile(nullptr, dir / "h.bin"), THash_SHA1::Class().CalcString(nullptr, data));
  EXPECT_THROW(THash_SHA1::Class().CalcFile(nullptr, dir / "missing"), EFOpenError);
}

// The foundation's stream tools reach these classes only through the factory
// registered at start-up; without it they give ''.
TEST(HashTest, StreamToolsHashThroughTheRegisteredFactory) {
  const std::string data = test::RandomBytes(150000);  // more than one copy block
  TStringStream s(data);
  // Hash reads from the current position, so the first 7 bytes are left out here and the stream is
  // rewound before each later call.
  s.SetPosition(7);
  EXPECT_EQ(TStreamTools::Hash(s, THash_SHA1::Class()), Hex(test::RefDigest("SHA1", data.substr(7))));
  s.SetPosition(0);
  EXPECT_EQ(TStreamTools::Hash(s, THash_MD4::Class()), Digest16(THash_MD4::Class(), data));

  // Taking the factory away makes Hash return an empty string instead of failing.
  // InitializeHashUnit must run again, or later users of the stream tools would get empty hashes.
  FinalizeHashUnit();
  s.SetPosition(0);
  EXPECT_EQ(TStreamTools::Hash(s, THash_SHA1::Class()), "");
  InitializeHashUnit();
  s.SetPosition(0);
  EXPECT_EQ(TStreamTools::Hash(s, THash_SHA1::Class()), Hex(test::RefDigest("SHA1", data)));
}

TEST(HashTest, SwapDWordBufferInPlaceAndApart) {
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
  // The count is in 4-byte words, not bytes: 2 covers all 8 bytes. The expected text uses octal
  // escapes, so \10 is the byte 8.
  SwapDWordBuffer(a, b, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), std::string("\4\3\2\1\10\7\6\5", 8));
  SwapDWordBuffer(a, a, 1);
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(a[4], 5);  // only count words are touched
}

}  // namespace
}  // namespace gs
