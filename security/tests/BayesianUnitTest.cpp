// The Bayesian word extraction: the words of texts as one table of cases,
// the limits, and the words of message files (headers, HTML bodies, bodies in
// foreign charsets made by glibc's iconv, link-only charsets, parts without a
// content type, files that do not parse).
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <string>
#include <vector>

#include "security/AsianBayes.h"
#include "security/BayesianUnit.h"
#include "security/ContentSecuritySettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Copies the list in its own order, so the comparisons below check the order of the words as well
// as the words themselves.
std::vector<std::string> Words(const TWordList& list) {
  std::vector<std::string> words;
  for (int32_t i = 0; i < list.List.GetCount(); ++i) words.push_back(list.List.Item(i));
  return words;
}

using TWords = std::vector<std::string>;

// Longer than the 32 characters a word is cut to.
const std::string k40Letters(40, 'x');
// 中文字 and 中 (CJK ideographs), タワー (katakana, outside the CJK ranges).
const std::string kThreeCJK = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";
const std::string kOneCJK = "\xE4\xB8\xAD";
// The first two characters of kThreeCJK, and kWords the last two. They share the middle one,
// because a run of CJK characters is split into overlapping pairs: three characters give two
// words.
const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kWords = "\xE6\x96\x87\xE5\xAD\x97";
const std::string kKatakana = "\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC";

// A text is split at separators, each piece loses the dots and dashes at its edges, and pure
// numbers, skip words and pieces under three characters are dropped. So "12.50" goes but "$9.99"
// stays, and "--ab--" shrinks to "ab" and is lost. Skip words match whole words in any letter case
// after the trimming: "Spam-" is skipped, "spammer" is not.
TEST(BayesianWords, TextsAsOneTable) {
  // Some literals are broken in two, as in "\x9F" and "e": a hex escape takes in every hex digit
  // that follows, so the "e" would otherwise become part of it.
  const struct {
    const char* Name;
    std::string Text;
    bool CJK;
    std::string SkipWords;
    TWords Expected;
  } cases[] = {
      {"separators, numbers and edges", "Hello, World... 12.50 $9.99 a.b", false, "fw;re",
       {"Hello", "World", "$9.99", "a.b"}},
      {"a long word is cut", k40Letters + " end", false, "", {std::string(32, 'x'), "end"}},
      {"skip words", "SPAM spammer Spam-", false, "spam", {"spammer"}},
      {"fw and re never match", "fw re fwd", false, "fw;re", {"fwd"}},
      {"edges stripped, the last first", "--ab-- ..abc.. -/x", false, "", {"abc"}},
      {"all separators", "\x01\t;:!?<>()[]{}|", false, "", {}},
      {"bytes of 128 or more are word bytes", "gr\xC3\xBC\xC3\x9F""e ok\xFF", false, "",
       {"gr\xC3\xBC\xC3\x9F""e", "ok\xFF"}},
      {"CJK off: one word", kThreeCJK, false, "", {kThreeCJK}},
      {"three CJK characters", kThreeCJK, true, "", {kChinese, kWords}},
      {"one CJK character alone", kOneCJK, true, "", {kOneCJK}},
      {"a mixed word: the pieces, then the rest", "ab" + kThreeCJK + "cd", true, "", {kChinese, kWords, "abcd"}},
      {"katakana is no CJK here", kChinese + kKatakana, true, "", {kChinese, kKatakana}},
      {"no CJK in a high word", "caf\xC3\xA9", true, "", {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Settings and list are new for every case, because a list keeps its words from one call to
    // the next.
    TContentSecuritySettings settings;
    settings.BayesCJK = c.CJK;
    settings.BayesSkipWords = c.SkipWords;
    TWordList list(settings);
    // The call returns the number of words it added, which equals the whole list only because the
    // list was empty before.
    EXPECT_EQ(list.LoadWordList(c.Text, 0, 0), static_cast<int32_t>(c.Expected.size()));
    EXPECT_EQ(Words(list), c.Expected);
  }
}

// The second argument limits the words and the third the lines. At 1000 lines the last word,
// word999, is dropped with the line feed that reaches the limit, so word0 to word998 remain, 999
// in all; the five of the next call make 1004.
TEST(BayesianWords, LimitsAndFlags) {
  std::string lines;
  for (int i = 0; i < 1100; ++i) lines += "word" + std::to_string(i) + "\n";
  TWordList list;
  EXPECT_EQ(list.LoadWordList(lines, 0, 1000), 999) << "the word the thousandth LF ends is dropped too";
  EXPECT_EQ(list.List.Item(998), "word998");
  EXPECT_EQ(list.LoadWordList(lines, 5, 0), 5);
  EXPECT_EQ(list.List.GetCount(), 1004) << "each call appends";
  EXPECT_FALSE(list.CharactersHigher);
  list.LoadWordList("caf\xC3\xA9", 0, 0);
  EXPECT_TRUE(list.CharactersHigher);
  list.LoadWordList("plain", 0, 0);
  EXPECT_FALSE(list.CharactersHigher) << "it is the last text's";

  // Link only: a text without "http://" gives nothing, else its first link.
  TWordList links;
  links.URLOnly = true;
  EXPECT_EQ(links.LoadWordList("see https://secure.example.org and mail", 0, 0), 0);
  // The search ignores letter case but the words keep theirs. Only the scheme and the host come
  // out; the path, the query and the text on both sides are left out.
  EXPECT_GT(links.LoadWordList("text before HTTP://Spam.Example.com/offer?id=1 after", 0, 0), 0);
  EXPECT_EQ(Words(links), (TWords{"HTTP", "Spam.Example.com"}));

  // AddWord cuts, drops short words and removes byte 26.
  TWordList direct;
  EXPECT_FALSE(direct.AddWord("ab"));
  // The literal is in two parts since "b" and "c" are hex digits and would be read into the
  // escape. With byte 26 removed, three characters are left, just enough for a word.
  EXPECT_TRUE(direct.AddWord(std::string("a\x1A") + "bc"));
  EXPECT_TRUE(direct.AddWord(k40Letters));
  EXPECT_EQ(Words(direct), (TWords{"abc", std::string(32, 'x')}));
}

// The character tests that the splitting is built on. "@" is no separator, which keeps a mail
// address one word.
TEST(BayesianWords, WordPrimitives) {
  EXPECT_TRUE(IsWordSeparator(' '));
  EXPECT_TRUE(IsWordSeparator(','));
  EXPECT_FALSE(IsWordSeparator('@'));
  EXPECT_FALSE(IsWordSeparator('\\'));
  EXPECT_FALSE(IsWordSeparator(0x80));
  EXPECT_TRUE(IsNumberToken("1,000.50"));
  EXPECT_FALSE(IsNumberToken("$9.99"));
  EXPECT_EQ(TrimTokenEdges("-.x.-"), "x");
  // Trimming stops at the last remaining character, so a token of nothing but edge characters
  // leaves one and not an empty string.
  EXPECT_EQ(TrimTokenEdges("..."), ".");
  // The range is 0x4E00 to 0x9FFF with both ends in it; the two checks after the next try the
  // neighbours just outside.
  EXPECT_TRUE(IsCJKChar(0x4E00));
  EXPECT_TRUE(IsCJKChar(0x9FFF));
  EXPECT_FALSE(IsCJKChar(0x4DFF));
  EXPECT_FALSE(IsCJKChar(0xA000));
  // An empty text counts as all CJK because nothing in it speaks against it, so callers that need
  // at least one such character must ask HasCJKChars.
  EXPECT_TRUE(AllCJKChars(u""));
  EXPECT_FALSE(HasCJKChars(u"abc"));
  std::u16string cjk, other;
  // Each half keeps the order of the text but loses the gaps: "a" and "b" come together although a
  // CJK character stood between them.
  SplitCJKChars(u"a\u4E2Db\u6587", cjk, other);
  EXPECT_EQ(cjk, u"\u4E2D\u6587");
  EXPECT_EQ(other, u"ab");
}

// Bytes of a UTF-8 text in another charset, by glibc's iconv.
std::string Encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  // Four bytes for each input byte is ample for the charsets used here, so the conversion can be
  // done in one call.
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* to = out.data();
  size_t outLeft = out.size();
  // iconv moves both pointers and counts down both lengths as it goes. What is left of outLeft is
  // unused room, which the resize below cuts off.
  EXPECT_NE(iconv(cd, &in, &inLeft, &to, &outLeft), static_cast<size_t>(-1)) << charset;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// FileWords builds a new list from settings on each call, so a test can change settings between
// two calls and the next one follows them.
class BayesianFiles : public ::testing::Test {
protected:
  std::string Message(const std::string& name, const std::string& text) {
    const std::string path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned. Binary mode keeps the CR LF ends as written.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  TWords FileWords(const std::string& path, bool* result = nullptr, bool plain = false) {
    TWordList list(settings);
    const bool read = list.LoadFileWordList(path, plain);
    if (result) *result = read;
    // The list is gone after the return, so the two flags the tests ask about are saved here. They
    // belong to the latest call only.
    lastURLOnly = list.URLOnly;
    lastMissingCharset = list.MissingCharsetHigher;
    return Words(list);
  }

  test::TempDir dir;
  TContentSecuritySettings settings;
  bool lastURLOnly = false;
  bool lastMissingCharset = false;
};

// Header words come first and in the order of the header setting, not of the file: Subject's
// before From's. To isn't among the default headers, so bob is missing. Of the two parts only the
// HTML one gives words, with its tags removed.
TEST_F(BayesianFiles, HeadersThenTheHTMLBody) {
  const std::string path = Message("html.eml",
                                   "From: Alice Sender <alice@example.org>\r\n"
                                   "Subject: Cheap offers\r\n"
                                   "To: bob@example.org\r\n"
                                   "MIME-Version: 1.0\r\n"
                                   "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                                   "--b\r\nContent-Type: application/octet-stream\r\n\r\nbinary stuff\r\n"
                                   "--b\r\nContent-Type: text/html\r\n\r\n"
                                   "<html><body><p>Buy <b>now</b> today</p></body></html>\r\n"
                                   "--b--\r\n");
  bool read = false;
  EXPECT_EQ(FileWords(path, &read), (TWords{"Cheap", "offers", "Alice", "Sender", "alice@example.org", "Buy",
                                            "now", "today"}));
  EXPECT_TRUE(read);

  settings.BayesSources = kBayesSourceBody;
  EXPECT_EQ(FileWords(path), (TWords{"Buy", "now", "today"}));
  settings.BayesSources = kBayesSourceHeaders;
  // The list is split at semicolons, and blanks and empty entries are ignored, so this names the
  // To header alone.
  settings.BayesHeaders = " To: ; ;";
  EXPECT_EQ(FileWords(path), (TWords{"bob@example.org"}));
}

TEST_F(BayesianFiles, BodiesInForeignCharsets) {
  settings.BayesCJK = true;
  settings.BayesSources = kBayesSourceBody;
  // The same charset goes into the header and into the conversion, so the bytes of the body are
  // what the header says. The words must come back as UTF-8.
  const auto body = [&](const char* name, const char* charset, const std::string& utf8) {
    return Message(name, std::string("Content-Type: text/plain; charset=") + charset +
                             "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + Encode(utf8, charset) + "\r\n");
  };
  // Shift_JIS: kanji and katakana in one word.
  EXPECT_EQ(FileWords(body("sjis.eml", "Shift_JIS", kChinese + kKatakana + " test")),
            (TWords{kChinese, kKatakana, "test"}));
  // KOI8-R: Cyrillic words, taken whole.
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const std::string mir = "\xD0\xBC\xD0\xB8\xD1\x80";
  EXPECT_EQ(FileWords(body("koi8.eml", "KOI8-R", privet + ", " + mir)), (TWords{privet, mir}));
  EXPECT_FALSE(lastURLOnly);
  // GB2312 is a link-only charset: only the first link's words count.
  EXPECT_EQ(FileWords(body("gb.eml", "GB2312", kThreeCJK + " http://cheap.example.cn/x " + kChinese)),
            (TWords{"http", "cheap.example.cn"}));
  EXPECT_TRUE(lastURLOnly);
  EXPECT_EQ(FileWords(body("gb-nolink.eml", "GB2312", kThreeCJK)), TWords{});
}

TEST_F(BayesianFiles, PartsWithoutTypeAndFilesThatGiveNothing) {
  settings.BayesSources = kBayesSourceBody;
  bool read = false;
  // No Content-Type: the part is the body; its high bytes have no charset.
  EXPECT_EQ(FileWords(Message("plain.eml", "Subject: x\r\n\r\nSimple caf\xE9 text\r\n"), &read),
            (TWords{"Simple", "caf\xE9", "text"}));
  EXPECT_TRUE(read);
  EXPECT_TRUE(lastMissingCharset);

  // The result is False and the list empty when there is no text to read, just as for a missing
  // file or an empty path, so a caller can't tell these apart from the result.
  EXPECT_EQ(FileWords(Message("image.eml", "Content-Type: image/png\r\n\r\nPNGDATA\r\n"), &read), TWords{});
  EXPECT_FALSE(read) << "no text body";
  EXPECT_EQ(FileWords(dir / "missing.eml", &read), TWords{});
  EXPECT_FALSE(read) << "a file that does not parse";
  EXPECT_EQ(FileWords("", &read), TWords{});
  EXPECT_FALSE(read);
  // A plain file: its text as a body with no charset, never HTML.
  EXPECT_EQ(FileWords(Message("notes.txt", "<b>bold</b> words\r\n"), &read, true), (TWords{"bold", "words"}));
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace gs
