// Content-filter conditions: the AND/OR walk with and without brackets, the
// text comparisons, the time record, the header kinds and the one-pass
// index over real message files, the outside filter and the SQL condition.
#include "security/ContentFilterConditions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentFilterActions.h"
#include "security/ContentPatternCache.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/DBTestSupport.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TContentFilterCondition Cond(TContentExpression e, bool andOp = false, uint16_t left = 0, uint16_t right = 0) {
  TContentFilterCondition c;
  c.Expression = e;
  c.OperatorAnd = andOp;
  c.BracketsLeft = left;
  c.BracketsRight = right;
  return c;
}

TContentFilterCondition Header(THeaderType h, TContainType t, const std::string& pattern, uint8_t flags = 0) {
  TContentFilterCondition c;
  c.Expression = sreHeader;
  c.HeaderType = h;
  c.ContainType = t;
  c.Contain = pattern;
  c.StringAttrib = flags;
  return c;
}

class ContentFilterConditionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedConfig = ConfigPath();
    ForceDirectory(Dir / "config/", true);
    SetConfigPath(Dir / "config/");
  }
  void TearDown() override { SetConfigPath(FSavedConfig); }

  // A message file of the given text, CR LF line ends.
  std::string WriteMessage(const std::string& name, const std::string& text) {
    std::string crlf;
    for (char ch : text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    const std::string path = Dir / name;
    std::ofstream(path, std::ios::binary) << crlf;
    return path;
  }

  // A program that touches marker and exits with code.
  std::string Script(const std::string& name, const std::string& marker, int code) {
    const std::string path = Dir / name;
    std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\nexit " << code << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  test::TempDir Dir;
  std::string FSavedConfig;
};

// Without brackets the walk stops where the operator decides; with brackets
// every condition is read and the text is evaluated left to right.
TEST_F(ContentFilterConditionsTest, AndOrWalkAndBrackets) {
  const std::string marker = Dir / "ran";
  const std::string probe = Script("probe.sh", marker, 1);  // True when it runs
  auto run = [&](TContentFilterCondition c) {
    c.Expression = sreExecutable;
    c.MessageSize = eftExecutable;
    c.Contain = probe;
    return c;
  };
  struct Case {
    const char* Name;
    TContentFilterConditions List;
    bool Result;
    bool ProbeRuns;
  };
  TContentFilterCondition cOr = run(Cond(sreAll, false));
  TContentFilterCondition cAnd = run(Cond(sreAll, true));
  const std::vector<Case> cases = {
      {"A false AND B OR C: stops at B", {Cond(sreObsolete), Cond(sreAll, true), cOr}, false, false},
      {"A true OR B AND C: stops at B", {Cond(sreAll), Cond(sreObsolete, false), cAnd}, true, false},
      {"(A) OR B AND C, C false: all read", {Cond(sreAll, false, 1, 1), Cond(sreAll, false), Cond(sreObsolete, true)},
       false, false},
      {"(A) OR B AND C with C a program: runs", {Cond(sreAll, false, 1, 1), Cond(sreObsolete, false), cAnd}, true,
       true},
      {"A OR (B AND C)", {Cond(sreAll), Cond(sreAll, false, 1), Cond(sreObsolete, true, 0, 1)}, true, true},
      {"single negated", {[] { auto c = Cond(sreObsolete); c.LogicalNot = true; return c; }()}, true, false},
      {"empty list", {}, false, false},
  };
  TSMTPConnection c;
  for (const Case& k : cases) {
    DeleteFileUtf8(marker, true);
    TContentFilterRecord record;
    EXPECT_EQ(MatchContentFilterConditions(c, k.List, record), k.Result) << k.Name;
    if (std::string(k.Name).find("program") != std::string::npos)
      EXPECT_TRUE(FileExistsUtf8(marker, true)) << k.Name;
    else if (!k.ProbeRuns)
      EXPECT_FALSE(FileExistsUtf8(marker, true)) << k.Name;
  }
}

TEST_F(ContentFilterConditionsTest, TextComparisons) {
  struct Case {
    TContainType Type;
    const char* Pattern;
    std::string Text;
    uint8_t Flags;
    bool Result;
  };
  const std::vector<Case> cases = {
      {ctEnd, "aa", "xaaa", 0, true},
      {ctEnd, "aa", "xbaa", saWholeWords, false},
      {ctEnd, "aa", "x aa", saWholeWords, true},
      {ctNoEnd, "longer", "long", 0, true},
      {ctStart, "AB", "abc", 0, true},
      {ctStart, "AB", "abc", saCaseSensitive, false},
      {ctContain, "cat", "concatenate", saWholeWords, false},
      {ctContain, "cat", "a cat.", saWholeWords, true},
      {ctNoContain, "dog", "a cat", 0, true},
      {ctContain, " cat", "a cat", 0, true},
      {ctContain, " cat", "acat", 0, false},
      {ctContain, "\xC4R", "x\xE4rger", 0, true},
      {ctContain, "\xC4R", "x\xE4rger", saCaseSensitive, false},
      {ctNoContain, "CAT", "concatenate", saWholeWords, true},
      {ctIs, "Hello", "hello", 0, true},
      {ctIsNot, "Hello", "hello", saCaseSensitive, true},
      {ctContainList, " viagra ; ;cheap ", "Very CHEAP stuff", 0, true},
      {ctNoContainList, "a1;b2", "nothing", 0, true},
      {ctRegEx, "ABC", "xabcx", 0, true},
      {ctRegEx, "ABC", "xabcx", saCaseSensitive, true},
      {ctNoRegEx, "^z", "abc", 0, true},
      {ctRegEx, "(", "abc", 0, false},
      // Windows-1252 letters fold with the table, and stay apart with 0x01.
      {ctIs, "\xC4rger", "\xE4rger", 0, true},
      {ctIs, "\xC4rger", "\xE4rger", saCaseSensitive, false},
      {ctContain, "bold", "<b>BOLD</b>", saHTMLToText, true},
      {static_cast<TContainType>(40), "x", "x", 0, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(MatchContainText(k.Type, k.Pattern, k.Text, k.Flags, true), k.Result)
        << int(k.Type) << " " << k.Pattern << " / " << k.Text;
  EXPECT_TRUE(MatchContainList(ctContain, "a", {}, saAll, true));
  EXPECT_FALSE(MatchContainList(ctContain, "a", {}, saAny, true));
  EXPECT_FALSE(MatchContainList(ctContain, "a", {"xa", "b"}, saAll, true));
  EXPECT_TRUE(MatchContainList(ctContain, "a", {"xa", "b"}, saAny, true));
}

// The word automaton answers as the item-by-item search does, overlapping
// and nested words and word edges included.
TEST_F(ContentFilterConditionsTest, WordListAutomaton) {
  auto upper = [](std::string t) {
    for (char& ch : t) {
      const auto b = static_cast<uint8_t>(ch);
      if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) ch = static_cast<char>(b - 0x20);
    }
    return t;
  };
  const std::vector<std::string> lists = {"he;she;his;hers", " cat ; ;dog;", "a;ab;abc", "x-y;\xE4" "b;1.5", ";;",
                                          "\x0F;q\x01"};
  const std::vector<std::string> texts = {"ushers", "she sells", "his", "the cat.", "cats and dogs", "zabcz",
                                          "a b", "x-y", "x-yz", "\xE4" "b", "price 1.5 now", "", "hers",
                                          "=\x0F;="};
  for (const std::string& list : lists)
    for (const std::string& text : texts)
      for (bool whole : {false, true})
        for (bool fold : {false, true}) {
          const std::string shown = fold ? upper(text) : text;
          EXPECT_EQ(CachedListContains(list, shown, whole, fold),
                    ContainsAnyItem(fold ? LowerFilterText(list) : list, fold ? LowerFilterText(shown) : shown, true,
                                    whole, ';'))
              << list << " / " << shown << " whole " << whole << " fold " << fold;
        }
  // Every byte value, at every offset of the sixteen-byte steps, lowers as
  // the single-byte rule says.
  std::string all;
  for (int i = 0; i < 256 * 3 + 7; ++i) all += static_cast<char>(i % 256);
  const std::string lowered = LowerFilterText(all);
  ASSERT_EQ(lowered.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>(lowered[i]), LowerFilterByte(static_cast<uint8_t>(all[i]))) << i;
  EXPECT_EQ(LowerFilterByte(0xC4), 0xE4);
  EXPECT_EQ(LowerFilterByte(0xD7), 0xD7);
  EXPECT_EQ(LowerFilterByte(0x8A), 0x9A);
  EXPECT_EQ(LowerFilterByte(0x9F), 0xFF);
  EXPECT_EQ(LowerFilterByte('Z'), 'z');
  EXPECT_EQ(LowerFilterByte('['), '[');
  // Asked again, the same list answers from the cache.
  EXPECT_FALSE(CachedListContains("he;she;his;hers", "ushers", true, false));
  EXPECT_TRUE(CachedListContains("he;she;his;hers", "USHERS", false, true));
  EXPECT_FALSE(CachedListContains("he;she;his;hers", "USHERS", false, false));
}

// Long texts go through the vector skip in steps: a word placed at every
// offset around the step edges, near the end and in the tail is found as
// the item-by-item search finds it, for lists of one to nine first bytes,
// first bytes whose two cases (or two bytes apart by 0x20 alone) both
// start words, by the skip the processor takes and by the 16-byte one.
TEST_F(ContentFilterConditionsTest, WordListAutomatonLongTexts) {
  const std::vector<std::string> lists = {
      "qz",       "qz;Kx",       "qz;kx;jv;wy;vk;xj;zq;fq", "qz;kx;jv;wy;vk;xj;zq;fq;Gz",
      "Ab;ab;Qz", "1x;\x11y;q!", "\xC4x;\xE4y;zz",          "Ab;ab;Bc;bc;Cd;cd;De;de;Ef"};
  const std::string filler = "the plain filler text holds none of them ";
  std::mt19937 random(23);
  for (const std::string& list : lists)
    for (size_t length : {63, 64, 65, 127, 128, 200}) {
      std::string base;
      while (base.size() < length) base += filler;
      base.resize(length);
      for (bool fold : {false, true}) {
        EXPECT_FALSE(CachedListContains(list, base, false, fold)) << list << " " << length;
        EXPECT_FALSE(detail::CachedListContainsNarrow(list, base, false, fold)) << list << " " << length;
        for (size_t at = 0; at + 2 <= length; ++at) {
          std::string text = base;
          const std::string word = list.substr(random() % (list.size() / 3 + 1) * 3, 2);
          text.replace(
              at, word.size(),
              fold ? std::string{static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))), word[1]} : word);
          const bool expected = ContainsAnyItem(fold ? LowerFilterText(list) : list,
                                                fold ? LowerFilterText(text) : text, true, false, ';');
          ASSERT_EQ(CachedListContains(list, text, false, fold), expected) << list << " / " << text << " fold " << fold;
          ASSERT_EQ(detail::CachedListContainsNarrow(list, text, false, fold), expected)
              << list << " / " << text << " fold " << fold << " in 16-byte steps";
        }
      }
    }
}

// A pattern prepared once answers every test as its text does: lists with
// variables, cases, empty words and spaces around the separators, single
// words, the kinds that change the pattern first, and a call whose case
// rule differs from the one the preparation was made for.
TEST_F(ContentFilterConditionsTest, PreparedPatternAgreesWithText) {
  TSMTPConnection c;
  c.From = "<ann@remote.net>";
  c.FileName = WriteMessage("plain.eml", "Subject: x\n\nonly text\n");  // a rename finds nothing to rename
  const std::vector<std::string> patterns = {"viagra;cheap",
                                             " viagra ; ;Cheap ",
                                             ";;",
                                             "a;ab;abc",
                                             "%%sender_domain%%;zz",
                                             "Offer",
                                             " offer",
                                             "offer ",
                                             "",
                                             "x-y;\xC4rger;1.5",
                                             "new-*;ren",
                                             "%%sender_domain%%",
                                             "(a|b)+c",
                                             "CHEAP;",
                                             "; cheap"};
  const std::vector<std::string> texts = {"Very CHEAP stuff",     "cheapest",  "a b",       "zabcz",
                                          "mail from remote.net", "x\xE4rger", "price 1.5", "a special offer here",
                                          "<b>OFFER</b>",         "",          "ren.txt",   "%%sender_domain%%"};
  const TContainType types[] = {ctContainList, ctNoContainList, ctContain, ctNoContain, ctIs, ctStart, ctRegEx};
  const uint8_t flagSets[] = {0, saCaseSensitive, saWholeWords, saHTMLToText, saCaseSensitive | saWholeWords};
  const THeaderType kinds[] = {htBody, htAttachment};
  int found = 0, missed = 0;
  for (const std::string& pattern : patterns)
    for (TContainType type : types)
      for (uint8_t preparedFlags : {uint8_t{0}, saCaseSensitive}) {
        const TPreparedPattern prepared(pattern, type, preparedFlags);
        ASSERT_EQ(prepared.Text(), pattern);
        for (uint8_t flags : flagSets)
          for (THeaderType kind : kinds)
            for (const std::string& text : texts) {
              const bool expected = MatchHeaderCondition(c, kind, type, pattern, text, flags, -1);
              ASSERT_EQ(MatchHeaderCondition(c, kind, type, prepared, text, flags, -1), expected)
                  << "kind " << int(kind) << " type " << int(type) << " flags " << int(flags) << " prepared for "
                  << int(preparedFlags) << ": " << pattern << " / " << text;
              if (kind == htBody && flags == 0 && preparedFlags == 0)
                ASSERT_EQ(MatchContainText(type, prepared, text, flags, true),
                          MatchContainText(type, pattern, text, flags, true))
                    << int(type) << " " << pattern << " / " << text;
              (expected ? found : missed)++;
            }
      }
  // A rename test keeps the words after the name mask: its own list, not
  // the whole pattern's prepared one.
  for (TContainType type : {ctContainList, ctContain})
    for (const char* name : {"anew-*x", "ren.txt", "other"}) {
      const TPreparedPattern prepared("new-*;ren", type, 0);
      EXPECT_EQ(MatchHeaderCondition(c, htRenameAttachment, type, prepared, name, 0, -1),
                MatchHeaderCondition(c, htRenameAttachment, type, "new-*;ren", name, 0, -1))
          << int(type) << " " << name;
      EXPECT_EQ(MatchHeaderCondition(c, htRenameAttachment, type, prepared, name, 0, -1),
                std::string(name) == "ren.txt")
          << int(type) << " " << name;
    }
  // The table reaches both answers, and the variable stands for the
  // sender's domain rather than for itself.
  EXPECT_GT(found, 100);
  EXPECT_GT(missed, 100);
  const TPreparedPattern withVariable("%%sender_domain%%;zz", ctContainList, 0);
  EXPECT_TRUE(withVariable.HasVariables());
  EXPECT_TRUE(MatchHeaderCondition(c, htBody, ctContainList, withVariable, "mail from remote.net", 0, -1));
  EXPECT_FALSE(MatchHeaderCondition(c, htBody, ctContainList, withVariable, "%%sender_domain%%", 0, -1));
  EXPECT_FALSE(TPreparedPattern("viagra;cheap", ctContainList, 0).HasVariables());
}

// A pattern that backtracks without end stops at the limit: no match.
TEST_F(ContentFilterConditionsTest, RegExMatchLimit) {
  TContentSecuritySettings settings;
  settings.ContentFilterMatchLimit = 10000;
  TMailServer record = MailServer();
  record.Set(TMailServer::ContentFilterMatchLimit, 10000);
  PublishContentSecuritySettings(record);
  EXPECT_EQ(ContentSecuritySettings().ContentFilterMatchLimit, 10000);
  const std::string text = std::string(40, 'a') + "!";
  EXPECT_FALSE(MatchContainText(ctRegEx, "^(a+)+$", text, 0, true));
  EXPECT_EQ(RegExSearchLimited("^(a+)+$", text, 0, 10000), kRegExLimitReached);
  EXPECT_TRUE(MatchContainText(ctRegEx, "a{40}", text, 0, true));
  PublishContentSecuritySettings(MailServer());
}

// The list name of a "contains in file" test stays in the configuration
// folder.
TEST_F(ContentFilterConditionsTest, ContainFileConfined) {
  std::ofstream(Dir / "config/words.dat") << "*spam*\r\n";
  std::ofstream(Dir / "outside.dat") << "*spam*\r\n";
  EXPECT_TRUE(MatchContainText(ctContainFile, "words.dat", "big spam here", 0, true));
  EXPECT_FALSE(MatchContainText(ctContainFile, "words.dat", "clean", 0, true));
  for (const std::string& bad : {std::string("../outside.dat"), Dir / "outside.dat", std::string("wo\x01rds.dat"),
                                std::string("a/../../outside.dat")})
    EXPECT_FALSE(MatchContainText(ctContainFile, bad, "big spam here", 0, true)) << bad;
}

std::string TimeRecord(bool weekdaysOn, std::vector<uint8_t> days, bool timeOn, double from, double to,
                       size_t keep = kTimeConditionSize) {
  std::string bytes(kTimeConditionSize, '\0');
  bytes[0] = weekdaysOn;
  for (size_t i = 0; i < days.size() && i < 7; ++i) bytes[1 + i] = static_cast<char>(days[i]);
  bytes[8] = timeOn;
  auto put = [&](size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(bits >> (8 * i));
  };
  put(9, from);
  put(17, to);
  return Base64EncodeStr(bytes.substr(0, keep));
}

TEST_F(ContentFilterConditionsTest, TimeRecord) {
  const double day = test::At(2026, 12, 15);  // a Tuesday
  const std::string night = TimeRecord(false, {}, true, 22.0 / 24, 6.0 / 24);
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(night), day + 23.5 / 24));
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(night), day + 5.0 / 24));
  EXPECT_FALSE(TimeConditionHolds(DecodeTimeCondition(night), day + 12.0 / 24));
  const std::string office = TimeRecord(false, {}, true, 8.0 / 24, 17.0 / 24);
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(office), day + 12.0 / 24));
  EXPECT_FALSE(TimeConditionHolds(DecodeTimeCondition(office), day + 18.0 / 24));
  // Sunday first: only Tuesday allowed.
  const std::string tuesday = TimeRecord(true, {0, 0, 1, 0, 0, 0, 0}, false, 0, 0);
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(tuesday), day + 0.5));
  EXPECT_FALSE(TimeConditionHolds(DecodeTimeCondition(tuesday), day + 1.5));
  // A short text leaves the rest zero: only the weekday test is on.
  const std::string cut = TimeRecord(true, {0, 0, 1, 0, 0, 0, 0}, true, 0.9, 0.1, 8);
  EXPECT_FALSE(DecodeTimeCondition(cut).TimeOn);
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(cut), day + 0.5));
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition(""), day));
  EXPECT_TRUE(TimeConditionHolds(DecodeTimeCondition("!!not base64"), day));
}

TEST_F(ContentFilterConditionsTest, HeaderKinds) {
  TSMTPConnection c;
  c.FileName = WriteMessage("m.eml",
                            "From: Ann <ann@remote.net>\nTo: a@x.org, \"B\" <b@y.org>\n"
                            "Subject: =?utf-8?Q?Caf=C3=A9?= news\nX-Tag: one\nX-Tag: two\n"
                            "Content-Type: text/plain; charset=iso-8859-2\n\nbody\n");
  c.From = "<ann@remote.net>";
  c.Recipient = "<a@x.org>;<b@y.org>;";
  c.Recipients = 2;
  c.RemoteAddress = "192.0.2.7";
  c.DynamicHost = "relay.example";
  c.Size = 500;
  c.SpamHits = 600;
  c.Auth = true;
  struct Case {
    THeaderType Type;
    TContainType Contain;
    std::string Pattern;
    uint8_t Flags;
    bool Result;
  };
  const std::vector<Case> cases = {
      {htSubject, ctIs, "café news", 0, true},
      {htFrom, ctContain, "ann@remote", 0, true},
      {htTo, ctContain, "b@y.org", 0, true},
      {htTo, ctEnd, ".org", saAll, true},
      {htTo, ctEnd, "x.org", saAll, false},
      {htTo, ctEnd, "x.org", saAny, true},
      {htRecipient, ctIs, "<a@x.org>", 0, false},  // two recipients
      {htRecipient, ctIsNot, "<a@x.org>", 0, true},
      {htRecipient, ctContain, "b@y.org", 0, true},
      {htSender, ctIs, "Ann <ANN@remote.net>", 0, true},
      {htCustom, ctIs, "X-Tag: one", 0, true},
      {htCustom, ctContain, "X-Tag: two", 0, true},
      {htAny, ctContain, "x-tag: two", 0, true},
      {htIP, ctIs, "192.0.2.0/24", 0, true},
      {htIP, ctIs, "198.51.100.1", 0, false},
      {htHostName, ctStart, "relay", 0, true},
      {htHasCharset, ctIs, "iso-8859-2", 0, true},
      {htSizeLower, ctIs, "500", 0, true},
      {htSizeGreater, ctIs, "501", 0, false},
      {htSizeGreater, ctIsNot, "501", 0, true},
      {htScore, ctIs, "-500", 0, false},
      {htScore, ctIs, "500", 0, true},
      {htSMTPAuth, ctIs, "", 0, true},
      {htLocalIP, ctIs, "", 0, false},
      {htIsSpam, ctIsNot, "", 0, true},
      {htAll, ctIsNot, "", 0, true},
      {htIPSender, ctIs, "", 0, true},  // an empty text
  };
  for (const Case& k : cases)
    EXPECT_EQ(MatchHeaderCondition(c, k.Type, k.Contain, k.Pattern, "", k.Flags, -1), k.Result)
        << int(k.Type) << " " << k.Pattern;
  c.Recipient = "<a@x.org>;";
  c.Recipients = 1;
  EXPECT_TRUE(MatchHeaderCondition(c, htRecipient, ctIs, "a@x.org", "", 0, -1));
  EXPECT_FALSE(MatchHeaderCondition(c, htRecipient, ctIsNot, "a@x.org", "", 0, -1));
}

const char* kTwoParts =
    "From: a@b.c\nSubject: t\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
    "--XX\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Un caf=E9 offert\n"
    "--XX\nContent-Type: text/html; charset=utf-8\n\n<p>hello <b>world</b></p>\n"
    "--XX\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n"
    "Content-Transfer-Encoding: base64\n\nAAAA\n"
    "--XX\nContent-Type: application/x-msdownload; name=\"run.exe\"\nContent-Transfer-Encoding: base64\n\nAAAA\n"
    "--XX\nContent-Type: image/png; name=\"pic.png\"\nContent-Transfer-Encoding: base64\n\nAAAA\n"
    "--XX--\n";

TEST_F(ContentFilterConditionsTest, IndexOverParts) {
  TSMTPConnection c;
  c.FileName = WriteMessage("parts.eml", kTwoParts);
  struct Case {
    TContentFilterCondition Condition;
    bool Result;
  };
  const std::vector<Case> cases = {
      {Header(htBody, ctContain, "café"), true},  // converted from Latin-1
      {Header(htBody, ctNoContain, "world"), false},
      {Header(htBody, ctNoContain, "absent"), true},
      {Header(htBody, ctContain, "world", saAll), false},
      {Header(htBody, ctContain, "world", saAny), true},
      {Header(htBody, ctContain, "<b>world", 0), true},
      {Header(htBody, ctContain, "hello world", saHTMLToText), true},
      {Header(htAttachment, ctEnd, ".exe"), true},
      {Header(htAttachment, ctNoEnd, ".exe"), false},
      {Header(htAttachment, ctIs, ""), true},  // the part known by its disposition
      {Header(htHasAttachment, ctIs, ""), true},
  };
  for (const Case& k : cases) {
    TContentFilterRecord record;
    EXPECT_EQ(MatchContentFilterConditions(c, {k.Condition}, record), k.Result) << k.Condition.Contain;
    FreeContentFilterRecord(record);
  }

  // A global-style record built from two filters with the same condition:
  // one entry, both lookups answered from it; the part counts are kept.
  TContentFilterRecord record;
  record.Bypass = true;
  record.SpamProcess = true;
  AddConditionIndexEntries(record, {Header(htBody, ctContain, "offert"), Header(htBody, ctContain, "offert")});
  EXPECT_EQ(record.Filters, ConditionIndexEntry(htBody, ctContain, "offert", 0));
  EXPECT_TRUE(LookupConditionIndex(c, htBody, ctContain, 0, "offert", record));
  EXPECT_TRUE(record.Read);
  EXPECT_EQ(record.HasHTMLPart, 1);
  EXPECT_EQ(record.HasTextPart, 1);
  EXPECT_EQ(record.Base64PartsCount, 3);
  EXPECT_TRUE(record.HasImage);
  EXPECT_EQ(record.Attachments, "run.exe\r\npic.png\r\n");
  ASSERT_TRUE(record.WordList);
  EXPECT_TRUE(record.AnyBody);
  // A condition not in the index answers its starting value.
  EXPECT_TRUE(LookupConditionIndex(c, htBody, ctNoContain, 0, "never indexed", record));
  FreeContentFilterRecord(record);
  EXPECT_FALSE(record.WordList);
  EXPECT_TRUE(record.Filters.empty());

  TSMTPConnection plain;
  plain.FileName = WriteMessage("plain.eml", "Subject: x\n\nonly text\n");
  TContentFilterRecord none;
  EXPECT_FALSE(MatchContentFilterConditions(plain, {Header(htHasAttachment, ctIs, "")}, none));
}

// A changed list is answered as it now reads, never from what was prepared
// for its earlier text: not when the rule's text is rewritten in place (the
// same object, the same length), not through the index of a record that a
// rule list is evaluated against again, and not from the thread's cache.
TEST_F(ContentFilterConditionsTest, ChangedListNotAnsweredFromStalePreparation) {
  TSMTPConnection c;
  c.FileName = WriteMessage("parts.eml", kTwoParts);
  TContentFilterConditions rules = {Header(htBody, ctContainList, "absent;offert")};
  std::string& list = rules[0].Contain;
  const char* const address = list.data();
  TContentFilterRecord record;
  EXPECT_TRUE(MatchContentFilterConditions(c, rules, record));
  // One letter changed in place: the word is no longer in the body.
  list[list.size() - 1] = 'x';
  ASSERT_EQ(list.data(), address);
  EXPECT_FALSE(MatchContentFilterConditions(c, rules, record));
  EXPECT_FALSE(CachedListContains(list, "Un caf\xC3\xA9 offert", false, true));
  EXPECT_TRUE(CachedListContains(list, "Un caf\xC3\xA9 offerx", false, true));
  // Changed back to a word the body holds, of another length.
  list = "absent;HELLO";
  EXPECT_TRUE(MatchContentFilterConditions(c, rules, record));
  FreeContentFilterRecord(record);

  // A preparation answers for the text it was made from; a new one for the
  // changed text.
  std::string text = "alpha;beta";
  const TPreparedPattern before(text, ctContainList, 0);
  text[0] = 'g';
  text.replace(6, 4, "bet!");
  const TPreparedPattern after(text, ctContainList, 0);
  EXPECT_EQ(before.Text(), "alpha;beta");
  EXPECT_TRUE(MatchContainText(ctContainList, before, "a beta test", 0, true));
  EXPECT_FALSE(MatchContainText(ctContainList, after, "a beta test", 0, true));
  EXPECT_TRUE(MatchContainText(ctContainList, after, "a bet! test", 0, true));
  EXPECT_EQ(MatchContainText(ctContainList, text, "a beta test", 0, true),
            MatchContainText(ctContainList, after, "a beta test", 0, true));

  // A preparation outlives the thread cache starting afresh.
  const TPreparedPattern kept("kept;words", ctContainList, 0);
  for (size_t i = 0; i <= kPatternCacheEntries; ++i)
    CachedListContains("filler" + std::to_string(i) + ";x", "text", false, true);
  EXPECT_TRUE(MatchContainText(ctContainList, kept, "the WORDS", 0, true));
  EXPECT_FALSE(MatchContainText(ctContainList, kept, "the word", 0, true));
}

// Words with high bytes in a part that names no charset mark the word list
// when the switch is on.
TEST_F(ContentFilterConditionsTest, MissingCharsetMark) {
  TSMTPConnection c;
  c.FileName = WriteMessage("raw.eml", "Subject: x\nContent-Type: text/plain\n\nna\xEFve words here\n");
  for (bool on : {false, true}) {
    TContentSecuritySettings settings;
    settings.ContentFilterFlagMissingCharset = on;
    PublishContentSecuritySettings(MailServer(), settings);
    TContentFilterRecord record;
    record.Bypass = true;
    record.SpamProcess = true;
    PrepareContentFilterRecord(c, record);
    ASSERT_TRUE(record.WordList);
    EXPECT_EQ(record.WordList->MissingCharsetHigher, on);
    EXPECT_TRUE(record.AnyBody);
  }
  PublishContentSecuritySettings(MailServer());
}

TEST_F(ContentFilterConditionsTest, StripAndRenameAfterRead) {
  TSMTPConnection c;
  c.FileName = WriteMessage("strip.eml", kTwoParts);
  TContentFilterRecord record;
  EXPECT_TRUE(MatchContentFilterConditions(
      c, {Header(htStripAttachment, ctEnd, ".exe"), Header(htBody, ctContain, "offert", 0)}, record));
  std::string text = LoadFileToString(c.FileName, false, true, false);
  EXPECT_EQ(text.find("run.exe"), std::string::npos);
  EXPECT_NE(text.find("pic.png"), std::string::npos);
  EXPECT_NE(text.find("offert"), std::string::npos);

  TContentFilterRecord again;
  EXPECT_TRUE(MatchContentFilterConditions(c, {Header(htRenameAttachment, ctEnd, "renamed-*;.png")}, again));
  text = LoadFileToString(c.FileName, false, true, false);
  EXPECT_NE(text.find("renamed-pic.png"), std::string::npos);
  EXPECT_EQ(ApplyRenameMask("x-*-y", "a"), "x-a-y");
  EXPECT_EQ(ApplyRenameMask("fixed", "a"), "fixed");
}

// A part named only in its Content-Disposition is judged under that file
// name (RFC 2231 forms decoded); the Content-Type name wins where both are
// given. Leaving out name= must not step around a name rule.
TEST_F(ContentFilterConditionsTest, AttachmentNamedOnlyInItsDisposition) {
  const auto message = [](const std::string& partHeaders) {
    return "From: a@b.c\nSubject: t\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
           "--XX\nContent-Type: text/plain\n\nsee attached\n"
           "--XX\n" + partHeaders + "Content-Transfer-Encoding: base64\n\nTVo=\n--XX--\n";
  };
  const std::string octet = "Content-Type: application/octet-stream\n";
  struct Case {
    std::string Part;
    TContentFilterCondition Condition;
    bool Result;
  };
  const std::vector<Case> cases = {
      {octet + "Content-Disposition: attachment; filename=\"run.exe\"\n", Header(htAttachment, ctEnd, ".exe"), true},
      {octet + "Content-Disposition: attachment; filename=\"run.exe\"\n", Header(htAttachment, ctNoEnd, ".exe"),
       false},
      {octet + "Content-Disposition: attachment; filename=run.exe\n", Header(htAttachment, ctIs, "run.exe"), true},
      {octet + "Content-Disposition: ATTACHMENT;\n filename=\"Run.EXE\"\n", Header(htAttachment, ctEnd, ".exe"),
       true},
      {octet + "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.exe\n",
       Header(htAttachment, ctIs, "r\xC3\xA9sum\xC3\xA9.exe"), true},
      {octet + "Content-Disposition: attachment; filename*0=\"in\"; filename*1=\"voice.exe\"\n",
       Header(htAttachment, ctIs, "invoice.exe"), true},
      {octet + "Content-Disposition: attachment; filename=\"=?utf-8?Q?f=C3=BCr.exe?=\"\n",
       Header(htAttachment, ctIs, "f\xC3\xBCr.exe"), true},
      {octet + "Content-Disposition: attachment; filename=\"run.exe\"\n", Header(htHasAttachment, ctIs, ""), true},
      // Both named: the Content-Type name is the one judged.
      {"Content-Type: application/octet-stream; name=\"notes.txt\"\n"
       "Content-Disposition: attachment; filename=\"run.exe\"\n",
       Header(htAttachment, ctEnd, ".exe"), false},
      {"Content-Type: application/octet-stream; name=\"notes.txt\"\n"
       "Content-Disposition: attachment; filename=\"run.exe\"\n",
       Header(htAttachment, ctIs, "notes.txt"), true},
      // An attachment without any name still goes by the empty name.
      {octet + "Content-Disposition: attachment\n", Header(htAttachment, ctIs, ""), true},
  };
  int n = 0;
  for (const Case& k : cases) {
    TSMTPConnection c;
    c.FileName = WriteMessage("disposition" + std::to_string(n++) + ".eml", message(k.Part));
    TContentFilterRecord record;
    EXPECT_EQ(MatchContentFilterConditions(c, {k.Condition}, record), k.Result) << k.Part << k.Condition.Contain;
    FreeContentFilterRecord(record);
  }

  // The name reaches the spam word list's attachment names, and a strip
  // condition removes the part it matched.
  TSMTPConnection c;
  c.FileName = WriteMessage("strip-disposition.eml",
                            message(octet + "Content-Disposition: attachment; filename=\"Run.exe\"\n"));
  TContentFilterRecord words;
  words.Bypass = true;
  words.SpamProcess = true;
  PrepareContentFilterRecord(c, words);
  EXPECT_EQ(words.Attachments, "run.exe\r\n");
  FreeContentFilterRecord(words);
  TContentFilterRecord record;
  EXPECT_TRUE(MatchContentFilterConditions(c, {Header(htStripAttachment, ctEnd, ".exe")}, record));
  const std::string text = LoadFileToString(c.FileName, false, true, false);
  EXPECT_EQ(text.find("Run.exe"), std::string::npos);
  EXPECT_NE(text.find("see attached"), std::string::npos);
}

TEST_F(ContentFilterConditionsTest, ExternalProgramVerdict) {
  TSMTPConnection c;
  c.FileName = WriteMessage("ext.eml", "Subject: x\n\nbody\n");
  const std::string marker = Dir / "ext.ran";
  // The message file is the last argument: the script copies it.
  const std::string copier = Dir / "copy.sh";
  std::ofstream(copier) << "#!/bin/sh\ncp \"$1\" '" << marker << "'\nexit 3\n";
  chmod(copier.c_str(), 0755);
  EXPECT_TRUE(RunExternalFilter(c, eftExecutable, copier));
  EXPECT_TRUE(FileExistsUtf8(marker, true));
  EXPECT_FALSE(RunExternalFilter(c, eftExecutable, Script("ok.sh", marker, 0)));
  EXPECT_FALSE(RunExternalFilter(c, eftExecutable, Dir / "missing-program"));
  EXPECT_FALSE(RunExternalFilter(c, static_cast<TExternalFilterType>(9), copier));
}

class ContentFilterSQLTest : public DBKindTest {};

// A value holding a quote is bound as data and matches itself.
TEST_P(ContentFilterSQLTest, ConditionBindsVariables) {
  test::RunSQL(*query, "CREATE TABLE cfsenders (addr VARCHAR(100))");
  test::RunSQL(*query, "INSERT INTO cfsenders (addr) VALUES ('<o''neil@example.org>')");
  const std::string text = GetParam().ConnectionText(tmp, "kind");
  TSMTPConnection c;
  c.From = "<o'neil@example.org>";
  TContentFilterCondition k = Cond(sreDB);
  k.Contain = text;
  k.Value = "SELECT addr FROM cfsenders WHERE addr = '%%sender%%'";
  TContentFilterRecord record;
  EXPECT_TRUE(MatchContentFilterCondition(c, k, record, -1));
  c.From = "<other@example.org>";
  EXPECT_FALSE(MatchContentFilterCondition(c, k, record, -1));
  c.From = "<x' OR '1'='1>";
  EXPECT_FALSE(MatchContentFilterCondition(c, k, record, -1));
  k.Value = "SELECT nothing FROM no_such_table";
  EXPECT_FALSE(MatchContentFilterCondition(c, k, record, -1));
  test::RunSQL(*query, "DROP TABLE cfsenders");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContentFilterSQLTest, ::testing::Values(kSQLite, kMariaDB, kPostgreSQL),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace gs
