/*
 * Writes language files below a temporary install folder and checks which text TServerLocalization
 * finds for a key and a language. Lookups go from the requested language, or the server's if none
 * is given, to "en" and then to an empty text. The files are loaded once and kept, so a test must
 * write them before its first lookup or call RestartLocalization.
 */
#include <algorithm>

#include "config/tests/ConfigTestSupport.h"

namespace gs {
namespace {

using LocalizationTest = test::InstallFolderTest;

TEST_F(LocalizationTest, FallsBackFromRequestedToServerToEnglish) {
  WriteLanguage("en", "<welcome_message_hello>Hello</welcome_message_hello><only_en>English only</only_en>");
  WriteLanguage("de", "<welcome_message_hello>Hallo</welcome_message_hello><only_de>Nur Deutsch</only_de>");
  SetLocalizationSettings({"de", "", ""});
  struct Case {
    const char* key;
    const char* lang;
    const char* want;
  } cases[] = {
      {"welcome_message_hello", "", "Hallo"},    // the server's language
      {"welcome_message_hello", "DE", "Hallo"},  // codes compare lower-cased
      {"welcome_message_hello", "en", "Hello"},
      {"only_en", "de", "English only"},         // missing in the language: "en"
      {"only_de", "en", ""},                     // "en" has no second try
      {"WELCOME_MESSAGE_HELLO", "de", "Hallo"},  // keys compare lower-cased
      {"welcome_message_hello", "fr", "Hello"},  // unknown language: "en"
      {"missing", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TServerLocalization::GetString(c.key, c.lang), c.want) << c.key << " in " << c.lang;

  // With default settings no server language is set, so an empty request ends at "en".
  SetLocalizationSettings({});
  EXPECT_EQ(TServerLocalization::GetString("welcome_message_hello", ""), "Hello");
}

TEST_F(LocalizationTest, ReadsEntriesAsTheFileHoldsThem) {
  // The file starts with a UTF-8 byte order mark, which must not disturb the parser. The literal
  // is split before the "e" because a hex escape takes all the hex digits that follow it, so
  // "\x9Fe" would be read as one escape.
  test::WriteFile(FInstall / "xml/server/en/lang.xml",
                  "\xEF\xBB\xBF" + test::LangXML("<Mixed_Case>upper</Mixed_Case>"
                                                 "<dup>first</dup><dup>second</dup>"
                                                 "<escaped>&lt;b&gt;bold&lt;/b&gt; &amp; more</escaped>"
                                                 "<cdata><![CDATA[<p>para & more</p>]]></cdata>"
                                                 "<utf8>Gr\xC3\xBC\xC3\x9F" "e</utf8>"
                                                 "<attr lang=\"x\">value</attr>"));
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"mixed_case", "upper"},
      {"dup", "second"},
      {"escaped", "<b>bold</b> & more"},
      {"cdata", "<p>para & more</p>"},
      {"utf8", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"attr", "value"},
  };
  for (const auto& c : cases) EXPECT_EQ(TServerLocalization::GetString(c.key, "en"), c.want) << c.key;
}

TEST_F(LocalizationTest, BrokenOrMissingFilesGiveEmptyLanguages) {
  WriteLanguage("en", "<k>english</k>");
  // The second argument names the root element. A root in lower case does not count, so this
  // well-formed file still gives no entries.
  test::WriteFile(FInstall / "xml/server/xx/lang.xml", test::LangXML("<k>lower root</k>", "strings"));
  test::WriteFile(FInstall / "xml/server/yy/lang.xml", "<STRINGS><k>unclosed");
  std::filesystem::create_directories(FInstall / "xml/server/zz");  // no lang.xml
  test::WriteFile(FInstall / "xml/server/plainfile", "not a folder");
  // All four names behave like an unknown language: the lookup falls through to "en" and raises
  // nothing.
  for (const char* lang : {"xx", "yy", "zz", "plainfile"})
    EXPECT_EQ(TServerLocalization::GetString("k", lang), "english") << lang;
}

TEST_F(LocalizationTest, LanguagesAreReadOnceAndListedLowerCased) {
  WriteLanguage("en", "<k>en</k>");
  WriteLanguage("De", "<k>de</k>");
  // A folder whose name starts with a dot is no language and must be missing from the list below.
  WriteLanguage(".hidden", "<k>hidden</k>");
  EXPECT_EQ(TServerLocalization::GetString("k", "de"), "de");
  auto list = TServerLocalization::GetAvailableLanguages();
  std::vector<std::string> codes;
  for (int32_t i = 0; i < list->GetCount(); ++i) codes.push_back(list->Get(i));
  // Folders are listed in no fixed order, so the codes are sorted before the comparison.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "en"}));

  // Added or edited after the first lookup: not seen until a restart.
  WriteLanguage("fr", "<k>fr</k>");
  WriteLanguage("en", "<k>changed</k>");
  // The languages were loaded by the first lookup, so "fr" is still unknown here and the text
  // comes from "en".
  EXPECT_EQ(TServerLocalization::GetString("k", "fr"), "en");
  RestartLocalization();
  EXPECT_EQ(TServerLocalization::GetString("k", "fr"), "fr");
}

TEST_F(LocalizationTest, NoLanguageFolderGivesEmptyTexts) {
  // Here even the "en" fallback is missing, and the result is an empty text, not an error.
  EXPECT_EQ(TServerLocalization::GetString("k", ""), "");
  EXPECT_EQ(TServerLocalization::GetAvailableLanguages()->GetCount(), 0);
}

}  // namespace
}  // namespace gs
