#include <gtest/gtest.h>

#include <string>

#include "Base64.h"

namespace gs {
namespace {

struct TVector {
  const char* Plain;
  const char* Encoded;
};

// RFC 4648, section 10.
constexpr TVector kRfcVectors[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsRoundTrip) {
  for (const TVector& v : kRfcVectors) {
    EXPECT_EQ(Base64EncodeStr(v.Plain), v.Encoded) << v.Plain;
    EXPECT_EQ(Base64DecodeStr(v.Encoded), v.Plain) << v.Encoded;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); ++len) {
    const std::string part = all.substr(0, len);
    const std::string enc = Base64EncodeStr(part);
    EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(Base64DecodeStr(enc), part) << len;
    EXPECT_EQ(Base64DecodeStr(Base64EncodeLines(part)), part) << len;  // line breaks between groups
  }
}

TEST(Base64, DecodeSkipsNonDigitsAndHandlesLeftovers) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"YW Jj\r\n", "abc"},
      {"YQ", "a"},            // no padding
      {"YWI", "ab"},          // three leftover digits
      {"Y", ""},              // a single leftover digit is dropped
      {"Y=Q=", "a"},          // pad characters anywhere are ignored
      {"\x80Y\xffW*Jj~", "abc"},  // bytes outside the alphabet, high bytes included
      {"Zm9v\r\nYmFy", "foobar"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeStr(c.In), c.Out) << c.In;
}

TEST(Base64, UudecodeTable) {
  // "`" is digit 0 and "!" digit 1: "!!!!" is 0x04 0x10 0x41, "````" three zero bytes.
  EXPECT_EQ(Base64DecodeStr("!!!!", true), std::string("\x04\x10\x41", 3));
  EXPECT_EQ(Base64DecodeStr("````", true), std::string(3, '\0'));
  // A real uuencoded line body ("Cat" encodes as "0V%T"), spaces skipped.
  EXPECT_EQ(Base64DecodeStr("0V%T", true), "Cat");
  EXPECT_EQ(Base64DecodeStr(" 0V %T", true), "Cat");
  // Lower-case letters are not uuencode digits.
  EXPECT_EQ(Base64DecodeStr("abcd", true), "");
}

TEST(Base64, EncodeLinesWrapsAt72) {
  const std::string one = Base64EncodeLines(std::string(54, 'x'));
  ASSERT_EQ(one.size(), 74u);
  EXPECT_EQ(one.substr(72), "\r\n");
  const std::string two = Base64EncodeLines(std::string(55, 'x'));
  EXPECT_EQ(two, Base64EncodeStr(std::string(54, 'x')) + "\r\n" + "eA==\r\n");
  EXPECT_EQ(Base64EncodeLines(""), "");
}

}  // namespace
}  // namespace gs
