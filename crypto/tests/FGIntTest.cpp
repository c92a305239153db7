#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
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
