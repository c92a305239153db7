#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/Base64.h"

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

#include "testsupport/ErrorLogCapture.h"
#include "testsupport/FileTestHelpers.h"
#include "Components/Lib/FileUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Encodes the file at path into a text file in dir and returns what was written.
bool EncodeToFile(const test::TempDir& dir, const std::string& path, std::string& written) {
  TTextRec out;
  AssignTextUtf8(out, dir / "out.b64", true);
  RewriteTextUtf8(out, true);
  EXPECT_EQ(IOResult(), 0);
  WriteTextStr(out, "head\r\n");  // buffered text before is written first
  const bool ok = Base64EncodeFile(out, path);
  CloseTextVar(out);
  written = test::Get(dir / "out.b64");
  return ok;
}

TEST(Base64File, LinesOf72AndTheLastPadded) {
  test::TempDir dir;
  std::string data;
  for (int i = 0; i < 2161; ++i) data += static_cast<char>(i * 37);
  test::Put(dir / "in.bin", data);
  std::string written;
  ASSERT_TRUE(EncodeToFile(dir, dir / "in.bin", written));
  ASSERT_EQ(written.substr(0, 6), "head\r\n");
  const std::string body = written.substr(6);
  EXPECT_EQ(body.size(), 40 * 74 + 6u);
  for (size_t line = 0; line < 40; ++line) EXPECT_EQ(body.substr(line * 74 + 72, 2), "\r\n") << line;
  EXPECT_EQ(body.substr(40 * 74 + 2), "==\r\n");
  EXPECT_EQ(Base64DecodeStr(body), data);
  EXPECT_EQ(body, Base64EncodeLines(data));

  // A large file goes out in several writes with the same result.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 131 + i / 7);
  test::Put(dir / "big.bin", big);
  ASSERT_TRUE(EncodeToFile(dir, dir / "big.bin", written));
  EXPECT_EQ(written.substr(6), Base64EncodeLines(big));

  // Whole lines only, and the sizes around one read of the file.
  for (const size_t size : {54u, 64800u, 64801u, 129600u}) {
    test::Put(dir / "sized.bin", big.substr(0, size));
    ASSERT_TRUE(EncodeToFile(dir, dir / "sized.bin", written));
    EXPECT_EQ(written.substr(6), Base64EncodeLines(big.substr(0, size))) << size;
  }

  std::string result;
  TTextRec unused;
  ASSERT_TRUE(Base64EncodeFile(unused, dir / "in.bin", &result));
  EXPECT_EQ(result, Base64EncodeLines(data));
}

TEST(Base64File, EmptyAndMissingFiles) {
  test::TempDir dir;
  test::Put(dir / "empty", "");
  std::string written;
  EXPECT_TRUE(EncodeToFile(dir, dir / "empty", written));
  EXPECT_EQ(written, "head\r\n");
  test::TErrorLogCapture log;
  EXPECT_FALSE(EncodeToFile(dir, dir / "missing", written));
  EXPECT_EQ(written, "head\r\n");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(EncodeToFile(dir, dir.Path(), written));  // a folder
  EXPECT_EQ(written, "head\r\n");
}

}  // namespace
}  // namespace gs
