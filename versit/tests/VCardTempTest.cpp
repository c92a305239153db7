// The instant-messaging vcard-temp form of a card: the elements always
// written, type flags as empty child elements, and the split texts.
#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/Base64.h"
#include "testsupport/ZoneFixture.h"
#include "versit/VCardTemp.h"
#include "versit/tests/CardTypes.h"

namespace gs {
namespace {

using VCardTemp = test::ZoneTest;
using test::TypesOf;

// The match is exact, line breaks and indentation included, so a fragment spanning several
// elements also fixes their order and that nothing stands between them.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without the root the whole text is compared, so an added element fails here too. With it, the
// same elements move in by two blanks.
TEST_F(VCardTemp, EmptyElementsAreAlwaysWritten) {
  TvCard card;
  card.FN = "Ann & Bob";
  const std::string body =
      "<FN>Ann &amp; Bob</FN>\r\n<N>\r\n  <FAMILY/>\r\n  <GIVEN/>\r\n  <MIDDLE/>\r\n  <PREFIX/>\r\n  <SUFFIX/>\r\n"
      "</N>\r\n<NICKNAME/>\r\n<ORG>\r\n  <ORGNAME/>\r\n  <ORGUNIT/>\r\n</ORG>\r\n<TITLE/>\r\n<ROLE/>\r\n<DESC/>\r\n"
      "<MAILER/>\r\n<CLASS>PUBLIC</CLASS>\r\n";
  EXPECT_EQ(VCardToVCardTemp(card, false), body);
  const std::string rooted = VCardToVCardTemp(card, true);
  // rfind with position 0 can only match at the very start, so any text before the root element
  // fails this.
  EXPECT_EQ(rooted.rfind("<vCard xmlns=\"vcard-temp\">\r\n  <FN>Ann &amp; Bob</FN>\r\n", 0), 0u) << rooted;
  EXPECT_TRUE(Contains(rooted, "\r\n  <CLASS>PUBLIC</CLASS>\r\n</vCard>")) << rooted;
}

TEST_F(VCardTemp, FilledCard) {
  TvCard card;
  card.FN = "Ann";
  card.Class_ = vcConfidential;
  card.BDay = -At(1980, 5, 8);  // the date-only form
  // Splitting keeps the empty piece in the middle but adds none after the last comma: "a,,b,"
  // gives a, an empty keyword and b, three in all.
  card.Categories = "a,,b,";
  // The blanks around both numbers are expected to be gone in LAT and LNG.
  card.Geo = " 52.5 ; 13.4 ";
  card.Key = "key text";
  // The length is passed explicitly: four bytes, 0x89 and "PNG", which Base64 turns into eight
  // characters ending in "==".
  card.Photo = TvCardPicture{std::string("\x89PNG", 4), "image/png"};
  card.URL.push_back(TvCardURL{{}, "http://a.example"});
  // An empty URL is not dropped; it appears as an empty element after the first.
  card.URL.push_back(TvCardURL{{}, ""});
  card.Phone.push_back(TvCardPhone{TypesOf(VersitPhoneTypes, {"PREF", "WORK", "VOICE"}), "+49 30 1"});
  TvCardPhone plain;
  plain.Types[0] = true;  // flag 0 has no word: no element
  plain.Phone = "2";
  card.Phone.push_back(plain);
  card.Email.push_back(TvCardEmail{TypesOf(VersitEmailTypes, {"INTERNET", "PREF"}), true, "ann@example.com", ""});
  TvCardAddress home;
  // HOME is named first here, yet POSTAL is expected first below: the flags only mark positions,
  // and the words come out in the order of the type table.
  home.Types = TypesOf(VersitAddressTypes, {"HOME", "POSTAL"});
  home.Street = "Main St 1";
  home.Country = "DE";
  card.Address.push_back(home);

  const std::string xml = VCardToVCardTemp(card, false);
  // Several fragments run into the neighbouring element, such as PHOTO into NICKNAME, to check the
  // order as well as the content.
  for (const char* part : {
           "<PHOTO>\r\n  <TYPE>image/png</TYPE>\r\n  <BINVAL>iVBORw==</BINVAL>\r\n</PHOTO>\r\n<NICKNAME/>",
           "<URL>http://a.example</URL>\r\n<URL/>\r\n<BDAY>1980-05-08</BDAY>\r\n<ORG>",
           "<CATEGORIES>\r\n  <KEYWORD>a</KEYWORD>\r\n  <KEYWORD/>\r\n  <KEYWORD>b</KEYWORD>\r\n</CATEGORIES>",
           "<GEO>\r\n  <LAT>52.5</LAT>\r\n  <LNG>13.4</LNG>\r\n</GEO>\r\n<KEY>\r\n  <CRED>key text</CRED>\r\n</KEY>",
           "<CLASS>CONFIDENTIAL</CLASS>",
           "<TEL>\r\n  <PREF/>\r\n  <WORK/>\r\n  <VOICE/>\r\n  <NUMBER>+49 30 1</NUMBER>\r\n</TEL>",
           "<TEL>\r\n  <NUMBER>2</NUMBER>\r\n</TEL>",
           "<EMAIL>\r\n  <INTERNET/>\r\n  <PREF/>\r\n  <USERID>ann@example.com</USERID>\r\n</EMAIL>",
           "<ADR>\r\n  <POSTAL/>\r\n  <HOME/>\r\n  <POBOX/>\r\n  <EXTADD/>\r\n  <STREET>Main St 1</STREET>",
           "<CTRY>DE</CTRY>\r\n</ADR>",
       })
    EXPECT_TRUE(Contains(xml, part)) << part << "\n" << xml;
  // A picture that is not set leaves no element at all, unlike NICKNAME or TITLE, which are
  // written empty.
  EXPECT_FALSE(Contains(xml, "<LOGO>"));

  // A geo text without ";" leaves the longitude empty; no birthday, no BDAY.
  card.Geo = "52.5";
  card.BDay = 0;
  const std::string second = VCardToVCardTemp(card, false);
  EXPECT_TRUE(Contains(second, "<LAT>52.5</LAT>\r\n  <LNG/>")) << second;
  EXPECT_FALSE(Contains(second, "<BDAY>"));
}

}  // namespace
}  // namespace gs
