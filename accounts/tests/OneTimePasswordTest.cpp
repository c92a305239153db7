/*
 * Checks one-time password generation, decoding and verification against fixed answers. One table
 * of vectors drives the main test, which takes each row through all three calls and then through
 * near misses that have to fail. Later tests work from the first MD5 row to pin down which
 * spellings of a response pass, which fail, and how the sixth word carries a checksum. They call
 * the verifier without naming an algorithm, so they rely on its default being MD5. The tests share
 * nothing but constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "accounts/OneTimePassword.h"

namespace gs {
namespace {

// Reads the bytes as unsigned char: a plain char may be negative, and its shifted value would
// index outside the digits. Byte 0x9E gives 0x9E >> 4 = 9 and 0x9E & 15 = 14, so "9E".
std::string Hex(const std::string& value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// The test vectors published with RFC 2289 (appendix C).
struct TVector {
  TOTPHash Hash;
  const char* PassPhrase;
  const char* Seed;
  int32_t Count;
  const char* Hex;
  const char* Words;
};
// Each pass phrase appears with counts 0, 1 and 99 under both algorithms. The hex and the words of
// a row stand for the same eight bytes.
const TVector kVectors[] = {
    {ohMD5, "This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {ohMD5, "This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {ohMD5, "This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {ohMD5, "AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {ohMD5, "AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {ohMD5, "AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {ohMD5, "OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {ohMD5, "OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {ohMD5, "OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
    {ohSHA1, "This is a test.", "TeSt", 0, "BB9E6AE1979D8FF4", "MILT VARY MAST OK SEES WENT"},
    {ohSHA1, "This is a test.", "TeSt", 1, "63D936639734385B", "CART OTTO HIVE ODE VAT NUT"},
    {ohSHA1, "This is a test.", "TeSt", 99, "87FEC7768B73CCF9", "GAFF WAIT SKID GIG SKY EYED"},
    {ohSHA1, "AbCdEfGhIjK", "alpha1", 0, "AD85F658EBE383C9", "LEST OR HEEL SCOT ROB SUIT"},
    {ohSHA1, "AbCdEfGhIjK", "alpha1", 1, "D07CE229B5CF119B", "RITE TAKE GELD COST TUNE RECK"},
    {ohSHA1, "AbCdEfGhIjK", "alpha1", 99, "27BC71035AAF3DC6", "MAY STAR TIN LYON VEDA STAN"},
    {ohSHA1, "OTP's are good", "correct", 0, "D51F3E99BF8E6F0B", "RUST WELT KICK FELL TAIL FRAU"},
    {ohSHA1, "OTP's are good", "correct", 1, "82AEB52D943774E4", "FLIT DOSE ALSO MEW DRUM DEFY"},
    {ohSHA1, "OTP's are good", "correct", 99, "4F296A74FE1567EC", "AURA ALOE HURL WING BERG WAIT"},
};

TEST(OneTimePasswordTest, RFCVectorsInHexAndSixWordForms) {
  for (const TVector& v : kVectors) {
    SCOPED_TRACE(std::string(v.PassPhrase) + " / " + v.Seed + " / " + std::to_string(v.Count));
    EXPECT_EQ(Hex(OTPGenerate(v.PassPhrase, v.Seed, v.Count, v.Hash)), v.Hex);
    // Starts false, so the expectation below holds only if the decoder sets it.
    bool valid = false;
    EXPECT_EQ(Hex(OTPDecode(v.Words, valid)), v.Hex);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(OTPVerify(v.Words, v.PassPhrase, v.Seed, v.Count, v.Hash));
    // The verifier takes hex and words through the same parameter and tells the two forms apart
    // itself.
    EXPECT_TRUE(OTPVerify(v.Hex, v.PassPhrase, v.Seed, v.Count, v.Hash));
    // The wrong count, pass phrase or algorithm fails.
    EXPECT_FALSE(OTPVerify(v.Words, v.PassPhrase, v.Seed, v.Count + 1, v.Hash));
    EXPECT_FALSE(OTPVerify(v.Words, std::string(v.PassPhrase) + "x", v.Seed, v.Count, v.Hash));
    EXPECT_FALSE(OTPVerify(v.Hex, v.PassPhrase, v.Seed, v.Count, v.Hash == ohMD5 ? ohSHA1 : ohMD5));
  }
}

TEST(OneTimePasswordTest, AcceptedSpellings) {
  // The seed ignores case, the pass phrase does not.
  EXPECT_EQ(OTPGenerate("This is a test.", "TEST", 0), OTPGenerate("This is a test.", "test", 0));
  EXPECT_NE(OTPGenerate("this is a test.", "TeSt", 0), OTPGenerate("This is a test.", "TeSt", 0));
  // Case and extra spaces, also at either end, make no difference to words; hex digits pass in
  // either case.
  for (const char* response : {"inch sea anne long ahem tour", "  INCH   sea Anne  LONG ahem tour ",
                               "9e876134d90499dd", "9E876134D90499DD"})
    EXPECT_TRUE(OTPVerify(response, "This is a test.", "TeSt", 0)) << response;
}

// The pass phrase, seed and count are right throughout, so each failure comes from the response
// text alone.
TEST(OneTimePasswordTest, MalformedResponsesFail) {
  const char* const kBad[] = {
      "",
      "9E876134D90499D",                    // 15 hex digits: read as words
      "9E876134D90499DD0",                  // 17
      "9E87 6134 D904 99DD",                // spaced hex is no hex form
      "INCH SEA ANNE LONG AHEM",            // five words
      "INCH SEA ANNE LONG AHEM XYZZY",      // an unknown word counts as index 0
      "INCH SEA ANNE LONG AHEM TOUT",       // another word
      "INCH SEA ANNE LONG AHEM\tTOUR",      // tabs do not separate words
      "9E876134D90499D\xFF",
  };
  for (const char* response : kBad) EXPECT_FALSE(OTPVerify(response, "This is a test.", "TeSt", 0)) << response;
}

TEST(OneTimePasswordTest, ChecksumWordDecides) {
  // TOUR is index 1908: value bits 477, checksum 0. The other three words of
  // its group of four carry the same value bits with another checksum.
  int32_t checksum = -1;
  // Positions count from 0, so 5 is the sixth word. Five words of 11 bits and 9 bits of the sixth
  // make up the 64 bit value; the sixth word's low two bits are the checksum.
  EXPECT_EQ(OTPWordValue("INCH SEA ANNE LONG AHEM TOUR", 5, checksum), 1908 >> 2);
  EXPECT_EQ(checksum, 1908 & 3);
  EXPECT_EQ(OTPWordValue("INCH SEA ANNE LONG AHEM TOUR", 0, checksum), 1268);  // INCH; checksum untouched
  EXPECT_EQ(checksum, 1908 & 3);
  // The decoder still delivers the bytes when the checksum is wrong, so callers must look at the
  // flag. It starts true here to show that it gets cleared.
  for (const char* sixth : {"TOUT", "TOWN", "TRAG"}) {
    bool valid = true;
    EXPECT_EQ(Hex(OTPDecode(std::string("INCH SEA ANNE LONG AHEM ") + sixth, valid)), "9E876134D90499DD") << sixth;
    EXPECT_FALSE(valid) << sixth;
  }
  // The checksum sums the 32 bit pairs.
  EXPECT_EQ(OTPChecksum(std::string(8, '\0')), 0);
  // Each byte 0xFF holds four pairs of value 3, so eight bytes sum to 96, and 96 & 3 is 0.
  EXPECT_EQ(OTPChecksum(std::string(8, '\xFF')), (32 * 3) & 3);
  // The explicit length keeps the zero bytes, where a plain literal would end at the first one.
  // The pairs sum to 1 + 2 = 3.
  EXPECT_EQ(OTPChecksum(std::string("\x01\x00\x00\x00\x00\x00\x00\x02", 8)), 3);
}

// What remains is the seed in lower case followed by the pass phrase as typed.
TEST(OneTimePasswordTest, NegativeCountRunsNoHashStep) {
  EXPECT_EQ(OTPGenerate("Pass", "SeEd", -1), "seedPass");
  // Only a text of 8 bytes can be matched then.
  EXPECT_TRUE(OTPVerify(Hex("seedPass"), "Pass", "SEED", -1));
  // Seven bytes give 14 hex digits, which is not the 16 digit form.
  EXPECT_FALSE(OTPVerify(Hex("seedPas"), "Pas", "SEED", -1));
}

}  // namespace
}  // namespace gs
