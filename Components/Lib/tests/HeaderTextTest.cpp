#include "Components/Lib/HeaderText.h"

#include <gtest/gtest.h>

namespace gs {
namespace {

// RFC 2231 text is URL-decoded, so "%uXXXX" escapes count too.
TEST(HeaderTextTest, ExtendedValuesAreURLDecoded) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"title*=utf-8''%u00e9t%C3%A9", "=?utf-8?Q?=C3=A9t=C3=A9?="},
      {"title*=utf-8'en'a+b%2", "=?utf-8?Q?a_b%2?="},  // "+" is a space; a cut escape stays
      {"title*0=utf-8''%u20ac; title*1=''x%u12", "=?utf-8?Q?=E2=82=AC?==?utf-8?Q?x%u12?="},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractParamValue("title", c.text, ';', false, true, '"'), c.want) << c.text;
}

// A "%u" pair of surrogates is one character outside the BMP, in its
// four-byte form; a surrogate alone keeps the three bytes of its unit.
TEST(HeaderTextTest, WideEscapesOfSurrogatePairs) {
  EXPECT_EQ(URLDecode("%uD83D%ude00x"), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(URLDecode("%uD83Dx"), "\xED\xA0\xBDx");
  EXPECT_EQ(URLDecode("%uDE00%uD83D"), "\xED\xB8\x80\xED\xA0\xBD");
  EXPECT_EQ(URLDecode("%uD83D%u0041"), "\xED\xA0\xBD" "A");
}

// Plain runs between escapes are copied whole: the bytes around an escape,
// a "+" (kept or not) and an escape cut by the end of the text.
TEST(HeaderTextTest, URLDecodingAroundEscapes) {
  const struct {
    std::string text;
    bool keepPlus;
    std::string want;
  } cases[] = {
      {"", false, ""},           {"plain", false, "plain"},  {"ab%41cd", false, "abAcd"},
      {"%%41", false, "%A"},     {"a%", false, "a%"},        {"a%4", false, "a%4"},
      {"+%2B+", false, " + "},   {"+%2B+", true, "+++"},     {"x%u00e9y+", false, "x\xC3\xA9y "},
      {"%41%42", false, "AB"},   {"a%u004", false, "a%u004"}, {std::string("a\0%41", 5), false, std::string("a\0A", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(URLDecode(c.text, c.keepPlus), c.want) << c.text;
}

// Long plain runs are passed eight bytes at a time: an escape or a "+" at
// every offset of such a run still decodes, and bytes that differ from "%"
// or "+" only in their top bit stay plain.
TEST(HeaderTextTest, URLDecodingFindsEscapesAtEveryOffsetOfARun) {
  const std::string run = "abcdefghijklmnopqrstuvwxyz0123\xA5\xAB";
  for (size_t at = 0; at <= run.size(); ++at) {
    const std::string head = run.substr(0, at), tail = run.substr(at);
    EXPECT_EQ(URLDecode(head + "%41" + tail), head + "A" + tail) << at;
    EXPECT_EQ(URLDecode(head + "+" + tail), head + " " + tail) << at;
    EXPECT_EQ(URLDecode(head + "+" + tail, true), head + "+" + tail) << at;
    EXPECT_EQ(URLDecode(head + "%x4" + tail), head + "%x4" + tail) << at;
  }
}

// Digest authentication reads challenges with "," as separator and whole names.
TEST(HeaderTextTest, DigestChallengeParameters) {
  const std::string challenge = "Digest realm=\"a, b\", qop=\"auth\",nonce=n1,opaque=\"\"";
  EXPECT_EQ(ExtractParamValue("realm", challenge, ',', true, true, '"'), "a, b");
  EXPECT_EQ(ExtractParamValue("NONCE", challenge, ',', true, true, '"'), "n1");
  EXPECT_EQ(ExtractParamValue("once", challenge, ',', true, true, '"'), "");
  EXPECT_EQ(ExtractParamValue("opaque", challenge, ',', true, true, '"'), "");
  EXPECT_EQ(ExtractParamValue("stale", challenge, ',', true, true, '"'), "");
}

}  // namespace
}  // namespace gs
