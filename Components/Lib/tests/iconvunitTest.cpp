/*
 * Checks character set conversion through an iconv library loaded at run time: alias names,
 * skipped characters, the output limit, failures and use from several threads. A conversion that
 * fails gives back its input, so some tests also read the error log. The library name list and the
 * loaded library are shared by the whole process, so a test that changes them has to leave a
 * working library behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/ErrorLogCapture.h"
#include "Components/Lib/iconvunit.h"

namespace gs {
namespace {

TEST(iconvunit, NormalizeCharsetAliases) {
  const std::pair<std::string, std::string> cases[] = {
      {"GB2312", "gbk"},          {"gb18030", "gbk"},         {"X-GBK", "gbk"},
      {"Unicode", "ucs-2le"},     {"ks_c_5601-1987", "euc-kr"}, {"8859-1", "iso-8859-1"},
      {"ISO-8859-8-I", "iso-8859-8"}, {"Big5", "big5-hkscs"},  {"UTF-8//IGNORE", "utf-8//ignore"},
      {"gb2312//TRANSLIT", "gbk//translit"}, {"windows-1250", "windows-1250"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string name = in;
    NormalizeCharset(name);
    EXPECT_EQ(name, out) << in;
  }
}

TEST(iconvunit, ConvertsThroughAliases) {
  // "nihao" in GB2312 goes through the gbk table.
  EXPECT_EQ(IconvConvert("GB2312", "utf-8", "\xc4\xe3\xba\xc3"), "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(IconvConvert("iso-8859-2", "UTF-8", "\xb1\xe6"), "\xc4\x85\xc4\x87");
  EXPECT_EQ(IconvConvert("utf-8", "utf-8", ""), "");
}

// The literal is split after \xac because a following b would be read as one more hex digit. The
// euro sign has no place in ISO-8859-1 and is dropped.
TEST(iconvunit, IgnoreSuffixGivesTheConvertedText) {
  // glibc reports EILSEQ even when //IGNORE skipped the bad sequence.
  EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1//IGNORE", "a\xe2\x82\xac" "b\xc3\xa9"), "ab\xe9");
  EXPECT_EQ(IconvConvert("utf-8", "utf-8//IGNORE", "ok\xff!"), "ok!");
  // Without it the data comes back unchanged.
  EXPECT_EQ(IconvConvert("utf-8", "iso-8859-1", "a\xe2\x82\xac"), "a\xe2\x82\xac");
}

// The room is five bytes per input byte: ab has 10 but needs 4 + 8 = 12, while abcd has 20 and
// needs exactly 4 + 16 = 20.
TEST(iconvunit, OutputBeyondFiveTimesTheInputGivesTheInput) {
  // UTF-32 output is a 4-byte mark and 4 bytes per character.
  EXPECT_EQ(IconvConvert("utf-8", "utf-32", "ab"), "ab");
  EXPECT_EQ(IconvConvert("utf-8", "utf-32", "abcd").size(), 20u);
}

TEST(iconvunit, Utf32SourceGetsAZeroCharacter) {
  // glibc reads UTF-32 without a mark in the machine's order.
  EXPECT_EQ(IconvConvert("UTF-32", "utf-8", std::string("A\0\0\0", 4)), std::string("A\0", 2));
}

TEST(iconvunit, UnknownPairsAreLoggedWhenThePairChanges) {
  test::TErrorLogCapture log;
  EXPECT_EQ(IconvConvert("x-no-such-set", "utf-8", "data"), "data");
  // The same pair but for letter case, so nothing new is logged.
  EXPECT_EQ(IconvConvert("X-No-Such-Set", "UTF-8", "data"), "data");
  EXPECT_EQ(IconvConvert("x-other-set", "utf-8", "data"), "data");
  const std::vector<std::string> expected = {
      "iconv could not init conversion from 'x-no-such-set' to 'utf-8'",
      "iconv could not init conversion from 'x-other-set' to 'utf-8'",
  };
  EXPECT_EQ(log.Lines(), expected);
}

TEST(iconvunit, FailedLoadLogsAndReturnsTheInput) {
  static const char* const kNone[] = {"libgs-no-such-iconv.so", nullptr};
  test::TErrorLogCapture log;
  UnloadIconv();
  IconvLibraryNames = kNone;
  EXPECT_FALSE(LoadIconv());
  EXPECT_EQ(IconvConvert("utf-8", "utf-16", "abc"), "abc");
  // The second attempt tries to load again and logs that, but the not-initialized text comes only
  // once.
  EXPECT_EQ(IconvConvert("utf-8", "utf-16", "abc"), "abc");
  const std::vector<std::string> expected = {
      kIconvCannotLoadText, kIconvCannotLoadText, kIconvNotInitializedText, kIconvCannotLoadText};
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_EQ(log.Lines()[0], "Cannot load one of libraries: libiconv_64.dll/libiconv2.dll/iconv.dll");
  IconvLibraryNames = nullptr;
  EXPECT_FALSE(LoadIconv());
  // Tests that run later in this process need a library that loads.
  static const char* const kLibc[] = {"libc.so.6", nullptr};
  IconvLibraryNames = kLibc;
  EXPECT_TRUE(LoadIconv());
  EXPECT_EQ(IconvConvert("iso-8859-1", "utf-8", "\xe9"), "\xc3\xa9");
}

TEST(iconvunit, ManyThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  // Each thread counts in its own element, so no lock is needed, and the vector keeps its size
  // while they run.
  for (size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 200; ++i) good[t] += IconvConvert("iso-8859-2", "utf-8", "\xb1") == "\xc4\x85";
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

}  // namespace
}  // namespace gs
