#include "platform/CharsetConverter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace gs {
namespace {

std::string Convert(const char* to, const char* from, const std::string& text) {
  TCharsetConversion cv(to, from);
  EXPECT_TRUE(cv.Ok()) << from << " to " << to;
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  EXPECT_TRUE(cv.ConvertAppend(in, left, out));
  return out;
}

TEST(CharsetConverter, ConvertsAndStopsAtWhatDoesNotConvert) {
  EXPECT_EQ(Convert("UTF-8", "ISO-8859-2", "\xb1\xe6"), "\xc4\x85\xc4\x87");
  // Longer than the conversion's own buffer.
  const std::string big(5000, '\xe9');
  std::string want;
  for (size_t i = 0; i < big.size(); ++i) want += "\xc3\xa9";
  EXPECT_EQ(Convert("UTF-8", "ISO-8859-1", big), want);

  TCharsetConversion cv("ISO-8859-1", "UTF-8");
  ASSERT_TRUE(cv.Ok());
  const std::string text = "ab\xe2\x82\xac" "c";
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  std::string out;
  EXPECT_FALSE(cv.ConvertAppend(in, left, out));
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(left, 4u);  // at the euro sign

  TCharsetConversion unknown("UTF-8", "x-no-such-charset");
  EXPECT_EQ(unknown.State(), TCharsetConversion::csNoConversion);
}

// A cached descriptor is handed back in its initial state: a shift left open
// by one user does not change how the next one reads.
TEST(CharsetConverter, ReusedDescriptorsStartClean) {
  {
    TCharsetConversion cv("UTF-8", "ISO-2022-JP");
    ASSERT_TRUE(cv.Ok());
    std::string shifted = "\x1b$B";  // into JIS X 0208, never shifted back
    char* in = shifted.data();
    size_t left = shifted.size();
    std::string out;
    EXPECT_TRUE(cv.ConvertAppend(in, left, out));
  }
  EXPECT_EQ(Convert("UTF-8", "ISO-2022-JP", "0l"), "0l");
  // Each use of a UTF-16 target starts with its byte-order mark again.
  EXPECT_EQ(Convert("UTF-16", "UTF-8", "a").size(), 4u);
  EXPECT_EQ(Convert("UTF-16", "UTF-8", "a").size(), 4u);
}

TEST(CharsetConverter, NestedUsesAndMorePairsThanTheCacheHolds) {
  TCharsetConversion outer("UTF-8", "ISO-8859-1");
  ASSERT_TRUE(outer.Ok());
  // The same pair while the first is lent gets a descriptor of its own.
  EXPECT_EQ(Convert("UTF-8", "ISO-8859-1", "\xe9"), "\xc3\xa9");
  const char* sets[] = {"ISO-8859-2", "ISO-8859-5", "ISO-8859-7", "KOI8-R", "CP1251", "CP1252", "CP1250", "ISO-8859-15"};
  for (int round = 0; round < 3; ++round)
    for (const char* set : sets) EXPECT_EQ(Convert("UTF-8", set, "abc"), "abc") << set;
  std::string out;
  std::string text = "\xe9";
  char* in = text.data();
  size_t left = 1;
  EXPECT_TRUE(outer.ConvertAppend(in, left, out));
  EXPECT_EQ(out, "\xc3\xa9");
}

TEST(CharsetConverter, ThreadsKeepTheirOwnDescriptors) {
  std::vector<std::thread> threads;
  std::vector<int> good(6, 0);
  for (size_t t = 0; t < good.size(); ++t)
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 300; ++i) {
        good[t] += Convert("UTF-8", i % 2 ? "ISO-8859-2" : "KOI8-R", "\xb1") == (i % 2 ? "\xc4\x85" : "\xe2\x95\xa0");
      }
    });
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 300);
}

TEST(CharsetConverter, LibraryNamesAreHonoured) {
  static const char* const kNone[] = {"libgs-no-such-iconv.so", nullptr};
  const char* const* saved = IconvLibraryNames;
  UnloadCharsetLibrary();
  IconvLibraryNames = kNone;
  EXPECT_FALSE(LoadCharsetLibrary());
  EXPECT_EQ(TCharsetConversion("UTF-8", "ISO-8859-1").State(), TCharsetConversion::csNoLibrary);
  IconvLibraryNames = saved;
  EXPECT_TRUE(LoadCharsetLibrary());
  EXPECT_EQ(Convert("UTF-8", "ISO-8859-1", "\xe9"), "\xc3\xa9");
}

}  // namespace
}  // namespace gs
