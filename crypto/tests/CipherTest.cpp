/*
 * Checks the block ciphers against known vectors, against OpenSSL and against themselves, from
 * single blocks up to streams and files. Most tests get a ready cipher from Keyed (raw key) or
 * PhraseKeyed (pass phrase, with a key check in streams). A cipher object keeps its chaining state
 * between calls, so the tests use a fresh object or call Done wherever two results must start from
 * the same point.
 */
#include "crypto/Cipher.h"

#include <gtest/gtest.h>

#include "Components/Lib/Base64.h"
#include "crypto/tests/OpenSSLRef.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Hex;
using test::Unhex;

const TCipherClass kAll[] = {TCipher_Blowfish::Class(), TCipher_Cast256::Class(), TCipher_1DES::Class()};
const TCipherMode kModes[] = {cmCTS, cmCBC, cmCFB, cmOFB, cmECB};

std::unique_ptr<TCipher> Keyed(TCipherClass cls, const std::string& key, TCipherMode mode = cmCTS,
                               const void* iv = nullptr) {
  // An iv of null leaves the choice of the starting vector to the cipher; DoneRestartsTheChain
  // pins down which one that is.
  auto c = cls.Create();
  c->SetMode(mode);
  c->Init(key.data(), static_cast<intptr_t>(key.size()), iv);
  return c;
}

std::string EcbBlock(TCipherClass cls, const std::string& key, const std::string& block, bool encode) {
  // ECB has no chaining, so the result shows the bare block function and key schedule.
  auto c = Keyed(cls, key, cmECB);
  return encode ? c->EncodeString(block) : c->DecodeString(block);
}

TEST(CipherTest, SelfTests) {
  for (TCipherClass cls : kAll) {
    EXPECT_TRUE(cls.SelfTest()) << cls.ClassName();
    EXPECT_EQ(cls.Create()->ClassType(), cls);
  }
  // The switch is global. It is turned back on right after the check, so that later tests do not
  // run with it off.
  CheckTestVectors = false;
  EXPECT_FALSE(TCipher_1DES::Class().SelfTest());
  CheckTestVectors = true;
  EXPECT_EQ(TCipher_Blowfish::Class().MaxKeySize(), 56);
  EXPECT_EQ(TCipher_Cast256::Class().MaxKeySize(), 32);
  EXPECT_EQ(TCipher_1DES::Class().MaxKeySize(), 8);
}

TEST(CipherTest, PublishedVectors) {
  const struct {
    TCipherClass cls;
    const char *key, *plain, *cipher;
  } cases[] = {
      {TCipher_Blowfish::Class(), "0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {TCipher_Blowfish::Class(), "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {TCipher_1DES::Class(), "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // RFC 2612; a 128-bit key is padded with zeros to 256 bits.
      {TCipher_Cast256::Class(), "2342bb9efa38542c0af75647f29f615d", "00000000000000000000000000000000",
       "c842a08972b43d20836c91d1b7530f6b"},
      {TCipher_Cast256::Class(), "2342bb9efa38542cbed0ac83940ac298bac77a7717942863",
       "00000000000000000000000000000000", "1b386c0210dcadcbdd0e41aa08a7a7e8"},
      {TCipher_Cast256::Class(), "2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604",
       "00000000000000000000000000000000", "4f6a2038286897b9c9870136553317fa"},
  };
  for (const auto& c : cases) {
    // Each vector is run both ways, so an error in only one direction shows up as well.
    EXPECT_EQ(Hex(EcbBlock(c.cls, Unhex(c.key), Unhex(c.plain), true)), c.cipher) << c.cls.ClassName();
    EXPECT_EQ(Hex(EcbBlock(c.cls, Unhex(c.key), Unhex(c.cipher), false)), c.plain) << c.cls.ClassName();
  }
}

// Random keys and data against OpenSSL: ECB for the block functions and key
// schedules, CBC and 8-bit CFB for the chaining.
TEST(CipherTest, MatchesOpenSSL) {
  // 320 bytes are 40 whole 8-byte blocks, so the ECB and CBC comparisons need no padding.
  const std::string data = test::RandomBytes(8 * 40);
  // The lengths run from a single byte to 56, the longest key Blowfish takes here.
  for (size_t keyLen : {1, 5, 8, 16, 20, 56}) {
    const std::string key = test::RandomBytes(keyLen);
    const std::string iv = test::RandomBytes(8);
    EXPECT_EQ(Keyed(TCipher_Blowfish::Class(), key, cmECB)->EncodeString(data),
              test::RefCipher("BF-ECB", true, key, "", data))
        << keyLen;
    EXPECT_EQ(Keyed(TCipher_Blowfish::Class(), key, cmCBC, iv.data())->EncodeString(data),
              test::RefCipher("BF-CBC", true, key, iv, data))
        << keyLen;
  }
  for (int round = 0; round < 8; ++round) {
    const std::string key = test::RandomBytes(8);
    const std::string iv = test::RandomBytes(8);
    EXPECT_EQ(Keyed(TCipher_1DES::Class(), key, cmECB)->EncodeString(data), test::RefCipher("DES-ECB", true, key, "", data));
    // CBC is compared while decoding here; the Blowfish loop above covers the encoding side.
    EXPECT_EQ(Keyed(TCipher_1DES::Class(), key, cmCBC, iv.data())->DecodeString(data),
              test::RefCipher("DES-CBC", false, key, iv, data));
    // 8-bit CFB works byte by byte, so 37 bytes, which is no multiple of 8, must also match.
    EXPECT_EQ(Keyed(TCipher_1DES::Class(), key, cmCFB, iv.data())->EncodeString(data.substr(0, 37)),
              test::RefCipher("DES-CFB8", true, key, iv, data.substr(0, 37)));
  }
}

TEST(CipherTest, EveryModeAndLengthRoundTrips) {
  const std::string data = test::RandomBytes(100);
  for (TCipherClass cls : kAll) {
    const size_t b = static_cast<size_t>(cls.GetContext().BufSize);
    for (TCipherMode mode : kModes) {
      // The lengths sit around the block borders. For an 8-byte block they are 0, 1, 7, 8, 9 and
      // 29.
      for (size_t len : {size_t{0}, size_t{1}, b - 1, b, b + 1, 3 * b + 5}) {
        const std::string plain = data.substr(0, len);
        auto c = Keyed(cls, "key material", mode);
        const std::string coded = c->EncodeString(plain);
        // No mode pads: the output is as long as the input, even when it is shorter than a block.
        ASSERT_EQ(coded.size(), len);
        // Shorter outputs are not compared, since they can equal the input by chance: a single
        // byte does so about once in 256 tries, and an empty string does so every time.
        if (len >= b) {
          EXPECT_NE(coded, plain) << cls.ClassName() << " mode " << int(mode);
        }
        // The feedback in c has moved on while encoding, so decoding starts from a new object with
        // the same key.
        auto fresh = Keyed(cls, "key material", mode);
        EXPECT_EQ(fresh->DecodeString(coded), plain) << cls.ClassName() << " mode " << int(mode) << " len " << len;
        // In place, source and dest the same area.
        std::string buf = plain;
        // Done sets the chain back to its start. Without it the in-place pass would continue from
        // the first encoding and differ from coded.
        c->Done();
        c->EncodeBuffer(buf.data(), buf.data(), static_cast<intptr_t>(buf.size()));
        EXPECT_EQ(buf, coded);
        c->Done();
        c->DecodeBuffer(buf.data(), buf.data(), static_cast<intptr_t>(buf.size()));
        EXPECT_EQ(buf, plain);
      }
    }
  }
}

// The chain runs on across calls: splitting the data at block borders (any
// byte for the 8-bit feedback modes) gives the same output as one call.
TEST(CipherTest, ChainCarriesAcrossCalls) {
  const std::string data = test::RandomBytes(1000);
  for (TCipherClass cls : kAll) {
    const size_t b = static_cast<size_t>(cls.GetContext().BufSize);
    for (TCipherMode mode : kModes) {
      const std::string whole = Keyed(cls, "k", mode)->EncodeString(data);
      const bool byteWise = mode == cmCFB || mode == cmOFB;
      for (const auto& split : test::kSplits) {
        std::vector<size_t> sizes;
        // Block modes get each size rounded down to whole blocks, but at least one. With 8-byte
        // blocks 20 becomes 16 and 5 becomes 8.
        for (size_t n : split) sizes.push_back(byteWise ? n : std::max<size_t>(1, n / b) * b);
        auto c = Keyed(cls, "k", mode);
        std::string out;
        for (size_t pos = 0, i = 0; pos < data.size(); ++i) {
          // The sizes are used in turn and the last piece is cut to what is left. Since the
          // earlier pieces end on block borders, an incomplete block can occur only in the final
          // call, just as in the single call.
          const size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
          out += c->EncodeString(data.substr(pos, n));
          pos += n;
        }
        EXPECT_EQ(out, whole) << cls.ClassName() << " mode " << int(mode);
      }
    }
  }
}

TEST(CipherTest, DoneRestartsTheChain) {
  auto c = Keyed(TCipher_Blowfish::Class(), "k");
  const std::string first = c->EncodeString("same text");
  // The same text codes differently the second time because the chain continues from the first
  // call.
  EXPECT_NE(c->EncodeString("same text"), first);
  c->Done();
  EXPECT_EQ(c->EncodeString("same text"), first);
  // An empty string codes to an empty string and leaves the feedback alone.
  const std::string feedback(reinterpret_cast<const char*>(c->Feedback()), 8);
  EXPECT_EQ(c->EncodeString(""), "");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->Feedback()), 8), feedback);
  // The default vector is the encipherment of a block of 0xFF bytes.
  const std::string ff(8, '\xff');
  // Keyed passed no vector, so this is the default one. It depends on the key, so two keys start
  // from different vectors.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->Vector()), 8), EcbBlock(TCipher_Blowfish::Class(), "k", ff, true));
}

TEST(CipherTest, KeysAndErrors) {
  // Coding before a key is set.
  auto fresh = TCipher_Blowfish::Class().Create();
  char buf[8] = {};
  try {
    // Coding without a key has to raise an error, not return data. The code and the text are both
    // checked, so changing either breaks this test.
    fresh->EncodeBuffer(buf, buf, 8);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_STREQ(e.what(), "TCipher_Blowfish is not initialized call Init() or InitKey() before.");
  }
  // Over-long keys are cut to KeySize.
  const std::string longKey = test::RandomBytes(60);
  // The 60-byte key must act like its first 56 bytes. The ten-character text covers a full block
  // and an incomplete one.
  EXPECT_EQ(Keyed(TCipher_Blowfish::Class(), longKey)->EncodeString("abcdefgh12"),
            Keyed(TCipher_Blowfish::Class(), longKey.substr(0, 56))->EncodeString("abcdefgh12"));
  // DES keeps 8 bytes of the 11-character key, so the trailing XYZ has no effect.
  EXPECT_EQ(Keyed(TCipher_1DES::Class(), "12345678XYZ")->EncodeString("abcdefgh12"),
            Keyed(TCipher_1DES::Class(), "12345678")->EncodeString("abcdefgh12"));
  // An empty key is an all-zero key for CAST-256 and DES.
  EXPECT_EQ(Keyed(TCipher_1DES::Class(), "")->EncodeString("abcdefgh"),
            Keyed(TCipher_1DES::Class(), std::string(8, '\0'))->EncodeString("abcdefgh"));

  // InitKey equals Init with the pass phrase's SHA-1 digest.
  const std::string phrase(100, 'p');
  THash_SHA1 sha;
  sha.Init();
  sha.Calc(phrase.data(), 100);
  sha.Done();
  for (TCipherClass cls : kAll) {
    auto byPhrase = cls.Create();
    byPhrase->InitKey(phrase, nullptr);
    EXPECT_TRUE(byPhrase->GetFlag(0));
    auto byDigest = cls.Create();
    // The digest has 20 bytes. Blowfish and CAST-256 use all of them, while DES takes only the
    // first 8.
    byDigest->Init(sha.DigestKey(), std::min(20, cls.MaxKeySize()), nullptr);
    EXPECT_FALSE(byDigest->GetFlag(0));
    EXPECT_EQ(byPhrase->EncodeString("some data to code"), byDigest->EncodeString("some data to code"))
        << cls.ClassName();
  }
  // Another hash class gives another key.
  auto md4 = TCipher_Blowfish::Class().Create();
  // The hash class is chosen before InitKey, because that is where the phrase is turned into the
  // key.
  md4->SetHashClass(THash_MD4::Class());
  md4->InitKey("phrase", nullptr);
  auto sha1 = TCipher_Blowfish::Class().Create();
  sha1->InitKey("phrase", nullptr);
  // Without a choice of its own a cipher uses SHA-1.
  EXPECT_EQ(sha1->HashClass(), THash_SHA1::Class());
  EXPECT_NE(md4->EncodeString("some data"), sha1->EncodeString("some data"));
}

std::unique_ptr<TCipher> PhraseKeyed(const std::string& phrase) {
  auto c = TCipher_Cast256::Class().Create();
  c->InitKey(phrase, nullptr);
  // Makes the stream and file methods put a key check in front of the coded data. EncodeString
  // output is not affected, so it can serve as the reference.
  c->SetIncludeHashKey(true);
  return c;
}

TEST(CipherStreamTest, KeyCheckAndSeparateStreams) {
  const std::string data = test::RandomBytes(10000);
  TStringStream src(data), enc;
  // A size of -1 codes the whole source.
  PhraseKeyed("pw")->EncodeStream(&src, &enc, -1);
  ASSERT_EQ(enc.Size(), 10000 + 20);  // the SHA-1 sized key check leads
  // The data after the check equals a plain EncodeString, so writing the check does not advance
  // the chain.
  EXPECT_EQ(enc.DataString().substr(20), PhraseKeyed("pw")->EncodeString(data));

  enc.SetPosition(0);
  TStringStream dec;
  // The size counts data only: 10000 is passed although the stream holds 10020 bytes.
  PhraseKeyed("pw")->DecodeStream(&enc, &dec, 10000);
  EXPECT_EQ(dec.DataString(), data);

  enc.SetPosition(0);
  TStringStream wrong;
  try {
    // The key check is compared before any data is decoded, so a wrong phrase gives error 1 and
    // leaves the target empty.
    PhraseKeyed("other")->DecodeStream(&enc, &wrong, 10000);
    ADD_FAILURE() << "no exception";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_STREQ(e.what(), "Encryptionkey is invalid");
  }
  EXPECT_EQ(wrong.Size(), 0);  // nothing written

  // A size from the current position; without IncludeHashKey no header.
  src.SetPosition(100);
  TStringStream part;
  auto plain = TCipher_Cast256::Class().Create();
  plain->InitKey("pw", nullptr);
  // Codes only bytes 100 to 149 of the source, and the result is exactly 50 bytes long because no
  // key check is written.
  plain->EncodeStream(&src, &part, 50);
  EXPECT_EQ(part.DataString(), PhraseKeyed("pw")->EncodeString(data.substr(100, 50)));
}

TEST(CipherStreamTest, InPlaceWithKeyCheckMovesTheRest) {
  const std::string data = test::RandomBytes(9000);
  TStringStream s(data);
  s.SetPosition(1000);
  // A null destination codes within the same stream. The 9020 bytes are then 1000 untouched, 20 of
  // key check, 5000 coded and the last 3000 unchanged.
  PhraseKeyed("pw")->EncodeStream(&s, nullptr, 5000);
  // Head unchanged, key check, coded region, then the rest moved by 20.
  ASSERT_EQ(s.Size(), 9020);
  const std::string& d = s.DataString();
  EXPECT_EQ(d.substr(0, 1000), data.substr(0, 1000));
  EXPECT_EQ(d.substr(1020, 5000), PhraseKeyed("pw")->EncodeString(data.substr(1000, 5000)));
  EXPECT_EQ(d.substr(6020), data.substr(6000));

  s.SetPosition(1000);
  // Decoding takes the same position and size as encoding. The key check is removed and the tail
  // moves back by 20, which restores all 9000 bytes.
  PhraseKeyed("pw")->DecodeStream(&s, nullptr, 5000);
  EXPECT_EQ(s.DataString(), data);
}

TEST(CipherStreamTest, Files) {
  test::TempDir dir;
  const std::string data = test::RandomBytes(12345);
  {
    // The inner block closes both files before they are coded by name.
    TFileStream f(dir / "plain", fmCreate);
    f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    TFileStream g(dir / "coded", fmCreate);
    g.WriteBuffer(std::string(20000, 'x').data(), 20000);  // longer than the result: cut off
  }
  PhraseKeyed("pw")->EncodeFile(dir / "plain", dir / "coded");
  // The file back does not exist yet, so decoding has to create it. An uncut tail in coded would
  // show up here as extra bytes.
  PhraseKeyed("pw")->DecodeFile(dir / "coded", dir / "back");
  TMemoryStream back;
  back.LoadFromFile(dir / "back");
  EXPECT_EQ(TStringStream(data).DataString(), std::string(reinterpret_cast<char*>(back.Memory()), back.Size()));

  // A blank or identical destination codes in place.
  PhraseKeyed("pw")->EncodeFile(dir / "plain", " ");
  TMemoryStream coded;
  coded.LoadFromFile(dir / "plain");
  // The file itself grows by the 20-byte key check.
  EXPECT_EQ(coded.Size(), 12345 + 20);
  PhraseKeyed("pw")->DecodeFile(dir / "plain", dir / "plain");
  back.LoadFromFile(dir / "plain");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.Memory()), back.Size()), data);
  // A missing source must raise the open error, not create an empty file.
  EXPECT_THROW(PhraseKeyed("pw")->EncodeFile(dir / "missing", ""), EFOpenError);
}

TEST(CipherTest, BlowfishCryptStringRoundTrips) {
  // Empty input gives empty output in both directions, without any Base64 text.
  EXPECT_EQ(BlowfishCryptString("key", "", true), "");
  EXPECT_EQ(BlowfishCryptString("key", "", false), "");
  // The lengths cover data shorter than a block, one exact block, one byte more, and several
  // blocks with a remainder.
  for (size_t len : {1, 7, 8, 9, 100}) {
    const std::string data = test::RandomBytes(len);
    const std::string text = BlowfishCryptString("key", data, true);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The same value as a freshly keyed cipher in CTS gives, in Base64.
    auto c = TCipher_Blowfish::Class().Create();
    c->InitKey("key", nullptr);
    // The key text goes through InitKey as a pass phrase, so stored strings stay readable only
    // while that derivation, the default mode and the Base64 form stay the same.
    EXPECT_EQ(text, Base64EncodeStr(c->EncodeString(data)));
    EXPECT_EQ(BlowfishCryptString("key", text, false), data);
    EXPECT_NE(BlowfishCryptString("other", text, false), data);
  }
}

}  // namespace
}  // namespace gs
