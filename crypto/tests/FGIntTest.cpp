#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/FGInt.h"

namespace gs {
namespace {

using TBN = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using TCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

TBN NewBN() { return TBN(BN_new(), BN_free); }

TFGInt FromBN(const BIGNUM* bn) {
  std::string bytes(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  TFGInt r;
  BigIntFromBytes(bytes, r);
  if (BN_is_negative(bn)) r.Sign = TSign::negative;
  return r;
}

// Decimal text of a value, for readable failures; zero prints without sign.
std::string Dec(const TFGInt& a) {
  TBN bn = NewBN();
  std::string bytes = BigIntToBytes(a);
  BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), bn.get());
  if (a.Sign == TSign::negative && !BN_is_zero(bn.get())) BN_set_negative(bn.get(), 1);
  char* s = BN_bn2dec(bn.get());
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string Dec(const BIGNUM* bn) {
  char* s = BN_bn2dec(bn);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

TFGInt Num(const std::string& decimal) {
  TFGInt r;
  BigIntFromDecimal(decimal, r);
  return r;
}

// Every produced value keeps its invariants: count slot matches, no leading zero digit.
void ExpectWellFormed(const TFGInt& a) {
  ASSERT_FALSE(a.Number.empty());
  EXPECT_EQ(a.Number.size(), size_t(a.Number[0]) + 1);
  EXPECT_GE(a.Number[0], 1u);
  if (a.Number[0] > 1) {
    EXPECT_NE(a.Number.back(), 0u);
  }
  for (size_t i = 1; i < a.Number.size(); ++i) EXPECT_LE(a.Number[i], 0x7FFFFFFFu);
}

TEST(FGIntConversions, BytesAndDigitBoundaries) {
  TFGInt a;
  BigIntFromBytes(std::string("\x01", 1), a);
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 1}));
  BigIntFromBytes(std::string("\x80\0\0\0", 4), a);  // 2^31: digit 0 then digit 1
  EXPECT_EQ(a.Number, (TFGIntDigits{2, 0, 1}));
  EXPECT_EQ(BigIntToBytes(a), std::string("\x80\0\0\0", 4));
  BigIntFromBytes("", a);
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 0}));
  EXPECT_EQ(a.Sign, TSign::positive);
  EXPECT_EQ(BigIntToBytes(a), std::string(1, '\0'));
  EXPECT_EQ(BigIntToBitText(a), "0");
  // Leading zero bytes are dropped on the way in and not restored on the way out.
  BigIntFromBytes(std::string("\0\0\x7F\xFF\xFF\xFF", 6), a);
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 0x7FFFFFFF}));
  EXPECT_EQ(BigIntToBytes(a), "\x7F\xFF\xFF\xFF");
}

// Words of 32, 52 and 64 bits against OpenSSL's shifts and masks, for values
// whose digit and word borders fall everywhere: each word holds its own bits,
// bits past the last word are dropped, and the words give the value back.
TEST(FGIntConversions, WordsOfOtherSizes) {
  TCtx ctx(BN_CTX_new(), BN_CTX_free);
  for (unsigned bits : {32u, 52u, 64u}) {
    for (int valueBits : {1, 31, 52, 64, 1000, 1040}) {
      SCOPED_TRACE(std::to_string(bits) + "-bit words, " + std::to_string(valueBits) + "-bit value");
      TBN v = NewBN(), word = NewBN(), kept = NewBN();
      ASSERT_TRUE(BN_rand(v.get(), valueBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
      constexpr size_t kCount = 20;
      uint64_t words[kCount + 1];
      words[kCount] = 0x5A5A;  // past the end: left alone
      BigIntToWords(FromBN(v.get()), bits, words, kCount);
      EXPECT_EQ(words[kCount], 0x5A5Au);
      for (size_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(BN_rshift(word.get(), v.get(), int(i * bits)));
        if (BN_num_bits(word.get()) > int(bits)) {
          ASSERT_TRUE(BN_mask_bits(word.get(), int(bits)));
        }
        EXPECT_EQ(Dec(word.get()), std::to_string(words[i])) << "word " << i;
      }
      ASSERT_TRUE(BN_copy(kept.get(), v.get()));
      if (BN_num_bits(kept.get()) > int(kCount * bits)) {
        ASSERT_TRUE(BN_mask_bits(kept.get(), int(kCount * bits)));
      }
      TFGInt back;
      BigIntFromWords(words, kCount, bits, back);
      ExpectWellFormed(back);
      EXPECT_EQ(Dec(back), Dec(kept.get()));
    }
  }
}

TEST(FGIntConversions, BitTextAndDecimal) {
  TFGInt a;
  BigIntFromBitText("000101", a);
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 5}));
  EXPECT_EQ(BigIntToBitText(a), "101");
  std::string bits = "1" + std::string(62, '0');  // 2^62: third digit
  BigIntFromBitText(bits, a);
  EXPECT_EQ(a.Number, (TFGIntDigits{3, 0, 0, 1}));
  EXPECT_EQ(BigIntToBitText(a), bits);
  BigIntFromBitText("", a);
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 0}));

  // Leading junk skipped, "-" gives the sign, leading zeros removed.
  a = Num("  x-000123456789012345678901234567890");
  ExpectWellFormed(a);
  EXPECT_EQ(a.Sign, TSign::negative);
  EXPECT_EQ(Dec(a), "-123456789012345678901234567890");
  EXPECT_EQ(Dec(Num("4294967296")), "4294967296");
  EXPECT_EQ(Dec(Num("0000")), "0");
}

TEST(FGIntArithmetic, SignsOfDivModAddAndCompare) {
  struct Case {
    const char *a, *b, *q, *r;
  } cases[] = {
      {"-7", "2", "-4", "1"},  {"7", "-2", "-3", "1"},  {"-7", "-2", "4", "1"}, {"7", "2", "3", "1"},
      {"-6", "2", "-3", "0"},  {"3", "7", "0", "3"},    {"-3", "7", "-1", "4"},
      {"-100000000000000000000000", "3", "-33333333333333333333334", "2"},
      // Quotient digit estimates one too large, so the divisor is added back.
      {"21267647922655133659095399791859859456", "4951760159447364113105158143", "4294967291",
       "4951760157141521124292558843"},
      {"10633823961327566823783092375580049407", "9903520309671356179691864063", "1073741823",
       "9903520308518434678306242558"},
      {"21267647922655133647566184749012615168", "9903520314283042199192993790", "2147483646",
       "9903520309671356187208056828"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    TFGInt q, r;
    BigIntDivMod(Num(c.a), Num(c.b), q, r);
    ExpectWellFormed(q);
    ExpectWellFormed(r);
    EXPECT_EQ(Dec(q), c.q);
    EXPECT_EQ(Dec(r), c.r);
    EXPECT_EQ(r.Sign, TSign::positive);
    TFGInt m;
    BigIntMod(Num(c.a), Num(c.b), m);
    EXPECT_EQ(Dec(m), c.r);
  }

  EXPECT_EQ(BigIntCompareMagnitude(Num("-5"), Num("3")), 0);
  EXPECT_EQ(BigIntCompareMagnitude(Num("3"), Num("-5")), 1);
  EXPECT_EQ(BigIntCompareMagnitude(Num("-5"), Num("5")), 2);

  TFGInt c;
  BigIntAdd(Num("-5"), Num("5"), c);  // zero keeps the first operand's sign
  EXPECT_EQ(c.Number, (TFGIntDigits{1, 0}));
  EXPECT_EQ(c.Sign, TSign::negative);
  BigIntAdd(Num("-3"), Num("5"), c);
  EXPECT_EQ(Dec(c), "2");
  BigIntSubtract(Num("3"), Num("2147483648"), c);
  EXPECT_EQ(Dec(c), "-2147483645");
  BigIntSubtract(c, c, c);  // output aliasing an input
  EXPECT_EQ(BigIntToBitText(c), "0");
  BigIntMultiply(Num("-2147483648"), Num("2147483648"), c);
  EXPECT_EQ(Dec(c), "-4611686018427387904");
}

TEST(FGIntArithmetic, InverseGcdAndSmallHelpers) {
  TFGInt c;
  BigIntModInverse(Num("3"), Num("7"), c);
  EXPECT_EQ(Dec(c), "5");
  BigIntModInverse(Num("-3"), Num("7"), c);
  EXPECT_EQ(Dec(c), "2");
  BigIntModInverse(Num("5"), Num("1"), c);
  EXPECT_EQ(Dec(c), "0");
  c = Num("42");
  BigIntModInverse(Num("6"), Num("9"), c);  // no inverse: untouched
  EXPECT_EQ(Dec(c), "42");
  BigIntModInverse(Num("0"), Num("9"), c);
  EXPECT_EQ(Dec(c), "42");

  BigIntGCD(Num("-12"), Num("18"), c);
  EXPECT_EQ(Dec(c), "6");
  BigIntGCD(Num("0"), Num("-5"), c);
  EXPECT_EQ(Dec(c), "5");

  TFGInt a = Num("1000000000000");
  BigIntMulSmall(a, 0xFFFFFFFF);
  EXPECT_EQ(Dec(a), "4294967295000000000000");
  EXPECT_EQ(BigIntDivSmall(a, 7), 3u);
  EXPECT_EQ(Dec(a), "613566756428571428571");
  a = Num("4294967296");
  BigIntShiftLeftDigit(a);
  EXPECT_EQ(a.Number, (TFGIntDigits{3, 0, 0, 2}));
  BigIntShiftRightDigit(a);
  BigIntShiftRightDigit(a);
  BigIntShiftRightDigit(a);  // a one-digit value shifted right is zero
  EXPECT_EQ(a.Number, (TFGIntDigits{1, 0}));
  a = Num("-4294967296");
  BigIntSubtractMagnitude(a, Num("1"));
  EXPECT_EQ(Dec(a), "-4294967295");

  TFGInt r = Num("12");
  BigIntCopy(Num("-9"), r);
  EXPECT_EQ(Dec(r), "-9");
  BigIntAbs(r);
  EXPECT_EQ(Dec(r), "9");
  BigIntRelease(r);
  EXPECT_TRUE(BigIntIsEmpty(r));
}

TEST(FGIntModPow, EdgeCases) {
  TFGInt c;
  BigIntModPow(Num("12345"), Num("0"), Num("1000003"), c);
  EXPECT_EQ(Dec(c), "1");
  BigIntModPow(Num("12345"), Num("0"), Num("1"), c);
  EXPECT_EQ(Dec(c), "0");
  BigIntModPow(Num("3000009"), Num("65537"), Num("1000003"), c);  // multiple of m
  EXPECT_EQ(Dec(c), "0");
  BigIntModPow(Num("-2"), Num("3"), Num("11"), c);  // base taken mod m first
  EXPECT_EQ(Dec(c), "3");
  c = Num("7");
  BigIntModPow(Num("3"), Num("5"), Num("10"), c);  // even modulus: no Montgomery form
  EXPECT_TRUE(BigIntIsEmpty(c));
}

// Random operands of many sizes against OpenSSL's BN, including digit and
// word boundaries and moduli whose top digit is small or full.
TEST(FGIntModPow, AgreesWithOpenSSL) {
  TCtx ctx(BN_CTX_new(), BN_CTX_free);
  const int sizes[] = {1, 30, 31, 32, 33, 62, 63, 64, 65, 93, 127, 128, 129, 257, 521, 1024, 2047, 2048, 3072, 4096};
  for (int mbits : sizes) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("modulus bits " + std::to_string(mbits) + " round " + std::to_string(round));
      TBN m = NewBN(), a = NewBN(), e = NewBN(), expect = NewBN();
      ASSERT_TRUE(BN_rand(m.get(), mbits, mbits > 1 ? BN_RAND_TOP_ONE : BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD));
      ASSERT_TRUE(BN_rand(a.get(), mbits + 40 * round, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_rand(e.get(), round == 2 ? mbits : 17, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
      if (round == 1 && mbits > 1) {
        // All-ones operands: every column sum and carry at its largest.
        ASSERT_TRUE(BN_set_word(m.get(), 1) && BN_lshift(m.get(), m.get(), mbits) && BN_sub_word(m.get(), 1));
        ASSERT_TRUE(BN_sub_word(BN_copy(a.get(), m.get()), 2));
      }
      ASSERT_TRUE(BN_mod_exp(expect.get(), a.get(), e.get(), m.get(), ctx.get()));
      TFGInt c;
      BigIntModPow(FromBN(a.get()), FromBN(e.get()), FromBN(m.get()), c);
      ExpectWellFormed(c);
      EXPECT_EQ(Dec(c), Dec(expect.get()));
    }
  }
}

// Sets whether exponentiation may use the vector units for one scope.
class TVectorUnits {
public:
  explicit TVectorUnits(bool allow) : FBefore(BigIntSetVectorUnits(allow)) {}
  ~TVectorUnits() { BigIntSetVectorUnits(FBefore); }

private:
  bool FBefore;
};

// Exponentiation with the vector units allowed and switched off, against
// OpenSSL: moduli on both sides of the sizes they take (961 to 1024, 1473 to
// 1536 and 1985 to 2048 bits),
// the largest and smallest moduli of those sizes, bases at the edges (0, 1,
// m - 1, m, near and above 2^1024) and exponents from 0 to full size (short
// ones take 1-bit windows, longer ones 5-bit windows). On a CPU
// without the units both passes run the scalar code.
TEST(FGIntModPow, VectorAndScalarPathsAgreeWithOpenSSL) {
  {
    TVectorUnits off(false);
    EXPECT_FALSE(BigIntVectorUnitsInUse());
  }
  TCtx ctx(BN_CTX_new(), BN_CTX_free);
  enum class TModulusKind { random, allOnes, topAndOne };
  const std::pair<int, TModulusKind> moduli[] = {
      {960, TModulusKind::random},     {961, TModulusKind::random},    {961, TModulusKind::topAndOne},
      {1000, TModulusKind::random},    {1024, TModulusKind::random},   {1024, TModulusKind::allOnes},
      {1024, TModulusKind::topAndOne}, {1025, TModulusKind::random},   {1472, TModulusKind::random},
      {1473, TModulusKind::topAndOne}, {1536, TModulusKind::random},   {1536, TModulusKind::allOnes},
      {1984, TModulusKind::random},    {1985, TModulusKind::topAndOne}, {2048, TModulusKind::random},
      {2048, TModulusKind::allOnes},   {2049, TModulusKind::random}};
  for (const auto& [mbits, kind] : moduli) {
    TBN m = NewBN();
    if (kind == TModulusKind::random) {
      ASSERT_TRUE(BN_rand(m.get(), mbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
    } else {
      ASSERT_TRUE(BN_set_word(m.get(), 1) && BN_lshift(m.get(), m.get(), kind == TModulusKind::allOnes ? mbits : mbits - 1));
      ASSERT_TRUE(kind == TModulusKind::allOnes ? BN_sub_word(m.get(), 1) : BN_add_word(m.get(), 1));
    }
    std::vector<TBN> bases, exponents;
    auto add = [](std::vector<TBN>& to, const BIGNUM* from, long delta) {
      TBN v = NewBN();
      BN_copy(v.get(), from);
      ASSERT_TRUE(delta < 0 ? BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta)) : BN_add_word(v.get(), static_cast<BN_ULONG>(delta)));
      to.push_back(std::move(v));
    };
    TBN zero = NewBN(), top = NewBN(), random = NewBN();
    BN_zero(zero.get());
    ASSERT_TRUE(BN_set_word(top.get(), 1) && BN_lshift(top.get(), top.get(), 1024));
    for (long delta : {0, 1, 2}) add(bases, zero.get(), delta);
    for (long delta : {-1, 0, 1}) add(bases, m.get(), delta);
    add(bases, top.get(), -1);
    add(bases, top.get(), 1);
    ASSERT_TRUE(BN_rand_range(random.get(), m.get()));
    add(bases, random.get(), 0);
    for (long delta : {0, 1, 2, 65537}) add(exponents, zero.get(), delta);
    ASSERT_TRUE(BN_rand(random.get(), mbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
    add(exponents, random.get(), 0);
    ASSERT_TRUE(BN_rand(random.get(), 99, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
    add(exponents, random.get(), 0);
    const TFGInt fm = FromBN(m.get());
    TBN rem = NewBN();
    for (const TBN& a : bases) {
      ASSERT_TRUE(BN_mod(rem.get(), a.get(), m.get(), ctx.get()));
      for (const TBN& e : exponents) {
        // A base that reduces to 0 gives 0 without looking at the exponent,
        // where OpenSSL takes 0^0 as 1.
        if (BN_is_zero(rem.get()) && BN_is_zero(e.get())) continue;
        TBN expect = NewBN();
        ASSERT_TRUE(BN_mod_exp(expect.get(), a.get(), e.get(), m.get(), ctx.get()));
        for (bool vector : {true, false}) {
          SCOPED_TRACE(std::to_string(mbits) + "-bit modulus " + std::to_string(int(kind)) + ", base " +
                       Dec(a.get()) + ", exponent " + Dec(e.get()) + (vector ? ", vector" : ", scalar"));
          TVectorUnits units(vector);
          TFGInt c;
          BigIntModPow(FromBN(a.get()), FromBN(e.get()), fm, c);
          ExpectWellFormed(c);
          EXPECT_EQ(Dec(c), Dec(expect.get()));
        }
      }
    }
  }
}

// Both halves of the pair against OpenSSL: two moduli of a size the vector
// units take side by side (with exponents of different lengths, short and
// long), and pairs of different sizes or where one side does not fit, is even
// or gets a zero base, which go one by one.
TEST(FGIntModPow, PairAgreesWithOpenSSL) {
  TCtx ctx(BN_CTX_new(), BN_CTX_free);
  struct TCase {
    int Bits1, Bits2, ExponentBits1, ExponentBits2;
    bool Even2;
  };
  const TCase cases[] = {{1024, 1024, 1024, 1024, false}, {1024, 1024, 1024, 700, false},
                         {1024, 1000, 17, 1000, false},   {1536, 1536, 1536, 1500, false},
                         {2048, 2048, 2048, 17, false},   {1024, 1025, 1024, 1025, false},
                         {1536, 1024, 1536, 1024, false}, {512, 1024, 512, 1024, false},
                         {1024, 1024, 1024, 1024, true}};
  for (const TCase& t : cases) {
    for (bool vector : {true, false}) {
      SCOPED_TRACE(std::to_string(t.Bits1) + "/" + std::to_string(t.Bits2) + " bits, exponents " +
                   std::to_string(t.ExponentBits1) + "/" + std::to_string(t.ExponentBits2) +
                   (t.Even2 ? ", even second modulus" : "") + (vector ? ", vector" : ", scalar"));
      TVectorUnits units(vector);
      TBN m1 = NewBN(), m2 = NewBN(), a = NewBN(), e1 = NewBN(), e2 = NewBN(), expect1 = NewBN(), expect2 = NewBN();
      ASSERT_TRUE(BN_rand(m1.get(), t.Bits1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
      ASSERT_TRUE(BN_rand(m2.get(), t.Bits2, BN_RAND_TOP_ONE, t.Even2 ? BN_RAND_BOTTOM_ANY : BN_RAND_BOTTOM_ODD));
      if (t.Even2) {
        ASSERT_TRUE(BN_clear_bit(m2.get(), 0));
      }
      ASSERT_TRUE(BN_rand(a.get(), 2100, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_rand(e1.get(), t.ExponentBits1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_rand(e2.get(), t.ExponentBits2, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_mod_exp(expect1.get(), a.get(), e1.get(), m1.get(), ctx.get()));
      TFGInt fa = FromBN(a.get()), c1, c2;
      BigIntModPowPair(fa, FromBN(e1.get()), FromBN(m1.get()), FromBN(e2.get()), FromBN(m2.get()), c1, c2);
      EXPECT_EQ(Dec(c1), Dec(expect1.get()));
      if (t.Even2) {
        EXPECT_TRUE(BigIntIsEmpty(c2));
      } else {
        ASSERT_TRUE(BN_mod_exp(expect2.get(), a.get(), e2.get(), m2.get(), ctx.get()));
        EXPECT_EQ(Dec(c2), Dec(expect2.get()));
        TBN multiple = NewBN();
        ASSERT_TRUE(BN_mul(multiple.get(), m1.get(), e2.get(), ctx.get()));
        // A base that is a multiple of the first modulus, and the second
        // output in its place.
        TFGInt same = FromBN(multiple.get());
        BigIntModPowPair(same, FromBN(e1.get()), FromBN(m1.get()), FromBN(e2.get()), FromBN(m2.get()), c1, same);
        EXPECT_EQ(Dec(c1), "0");
        ASSERT_TRUE(BN_mod_exp(expect2.get(), multiple.get(), e2.get(), m2.get(), ctx.get()));
        EXPECT_EQ(Dec(same), Dec(expect2.get()));
      }
    }
  }
}

TEST(FGIntArithmetic, AgreesWithOpenSSL) {
  TCtx ctx(BN_CTX_new(), BN_CTX_free);
  const int sizes[] = {1, 31, 32, 62, 64, 100, 300, 1000, 2100};
  for (int abits : sizes) {
    for (int bbits : sizes) {
      SCOPED_TRACE(std::to_string(abits) + " x " + std::to_string(bbits));
      TBN a = NewBN(), b = NewBN(), t = NewBN(), q = NewBN(), r = NewBN();
      ASSERT_TRUE(BN_rand(a.get(), abits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
      ASSERT_TRUE(BN_rand(b.get(), bbits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
      if (abits % 2) BN_set_negative(a.get(), 1);
      TFGInt fa = FromBN(a.get()), fb = FromBN(b.get()), c, fq, fr;

      BN_mul(t.get(), a.get(), b.get(), ctx.get());
      BigIntMultiply(fa, fb, c);
      EXPECT_EQ(Dec(c), Dec(t.get()));
      BN_sqr(t.get(), b.get(), ctx.get());
      BigIntSquare(fb, c);
      ExpectWellFormed(c);
      EXPECT_EQ(Dec(c), Dec(t.get()));
      BN_add(t.get(), a.get(), b.get());
      BigIntAdd(fa, fb, c);
      EXPECT_EQ(Dec(c), Dec(t.get()));
      BN_sub(t.get(), a.get(), b.get());
      BigIntSubtract(fa, fb, c);
      EXPECT_EQ(Dec(c), Dec(t.get()));

      // Euclidean remainder and the quotient that goes with it.
      BN_nnmod(r.get(), a.get(), b.get(), ctx.get());
      BN_sub(t.get(), a.get(), r.get());
      BN_div(q.get(), nullptr, t.get(), b.get(), ctx.get());
      BigIntDivMod(fa, fb, fq, fr);
      ExpectWellFormed(fq);
      ExpectWellFormed(fr);
      EXPECT_EQ(Dec(fq), Dec(q.get()));
      EXPECT_EQ(Dec(fr), Dec(r.get()));

      BN_gcd(t.get(), a.get(), b.get(), ctx.get());
      BigIntGCD(fa, fb, c);
      EXPECT_EQ(Dec(c), Dec(t.get()));
      if (BN_is_one(t.get()) && !BN_is_one(b.get())) {
        ASSERT_TRUE(BN_mod_inverse(t.get(), a.get(), b.get(), ctx.get()));
        BigIntModInverse(fa, fb, c);
        EXPECT_EQ(Dec(c), Dec(t.get()));
      }
    }
  }
}

}  // namespace
}  // namespace gs
