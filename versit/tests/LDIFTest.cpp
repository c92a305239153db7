// Directory entries as contact cards and back: the attribute mapping, the
// value preparation (Base64, proxy addresses, DNs), entry splitting, and the
// LDIF written from a card, which every LDIF reader must read back.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "testsupport/TestSupport.h"
#include "versit/LDAPUnit.h"
#include "versit/LDIFUnit.h"

namespace gs {
namespace {

std::unique_ptr<TvCard> Card(const std::string& ldif, bool remember = false, std::string* text = nullptr) {
  std::unique_ptr<TvCard> card;
  const std::string vcard = LDIFToVCard(ldif, nullptr, &card, remember);
  if (text) *text = vcard;
  return card;
}

// The phone's set type positions, as their words.
std::vector<std::string> TypeWords(const TvCardPhone& phone) {
  std::vector<std::string> words;
  for (size_t i = 0; i < phone.Types.size(); ++i)
    if (phone.Types[i]) words.emplace_back(VersitPhoneTypes[i]);
  return words;
}

// "name=value" of the card's extra properties (those with lower-case names).
std::vector<std::string> Extras(const TvCard& card) {
  std::vector<std::string> extras;
  for (const TVersitItem& item : card.Data.Items)
    if (!item.Name.empty() && item.Name[0] >= 'a' && item.Name[0] <= 'z') extras.push_back(item.Name + "=" + item.Value);
  return extras;
}

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(GS_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LDIFToVCard, PersonAttributesInAnyCase) {
  const auto card = Card(
      "dn: cn=Jane Roe,ou=people,dc=example,dc=org\r\nCN: Jane Roe\r\nSN: Roe\r\ngivenName: Jane\r\n"
      "MAIL: jane@example.org\r\ntelephoneNumber: +49 30 1234\r\n");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->FN, "Jane Roe");
  EXPECT_EQ(card->Name.FamilyName, "Roe");
  EXPECT_EQ(card->Name.GivenName, "Jane");
  ASSERT_EQ(card->Email.size(), 1u);
  EXPECT_EQ(card->Email[0].Email, "jane@example.org");
  EXPECT_TRUE(card->Email[0].Primary);
  EXPECT_TRUE(card->Email[0].Types[0]);  // INTERNET
  ASSERT_EQ(card->Phone.size(), 1u);
  EXPECT_EQ(card->Phone[0].Phone, "+49 30 1234");
  EXPECT_EQ(TypeWords(card->Phone[0]), (std::vector<std::string>{"PREF", "WORK", "VOICE"}));
}

TEST(LDIFToVCard, DirectoryEntryOfAnotherMaker) {
  // An entry as an Active Directory export gives it (tests/data).
  std::string text;
  const auto card = Card(Fixture("ad-person.ldif"), false, &text);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->FN, "Smith, John (Sales)");  // displayName after cn
  EXPECT_EQ(card->Name.PrefixName, "Dr.");
  EXPECT_EQ(card->Org.OrgName, "Example Corp");
  EXPECT_EQ(card->Org.OrgUnit, "Sales");  // ou wins over an earlier department
  EXPECT_EQ(card->Org.Title, "Account Manager");
  EXPECT_EQ(card->ManagerName, "Lee, Ann");  // escaped comma unescaped
  EXPECT_EQ(card->AssistantName, "Bob Miller");
  EXPECT_EQ(card->OfficeLocation, "B 2.14");
  EXPECT_EQ(card->Note, "Key account\nNorth region");

  std::vector<std::string> emails;
  for (const TvCardEmail& e : card->Email) emails.push_back(e.Email + (e.Primary ? " primary" : ""));
  // Only the smtp proxy addresses, without their prefix; a value without a
  // prefix is kept as it is.
  EXPECT_EQ(emails, (std::vector<std::string>{"john.smith@example.com primary", "jsmith@example.com",
                                              "john@old.example.com", "plain@example.com"}));

  std::vector<std::string> phones;
  for (const TvCardPhone& p : card->Phone) {
    std::string words;
    for (const std::string& w : TypeWords(p)) words += w + ",";
    phones.push_back(words + p.Phone);
  }
  EXPECT_EQ(phones, (std::vector<std::string>{"PREF,WORK,VOICE,+1 555 0100", "WORK,VOICE,+1 555 0101",
                                              "PREF,HOME,VOICE,+1 555 0102", "HOME,VOICE,+1 555 0103",
                                              "CELL,+1 555 0104", "CELL,+1 555 0105", "PAGER,+1 555 0106",
                                              "FAX,+1 555 0107", "WORK,FAX,+1 555 0108", "FAX,+1 555 0109",
                                              "X-TELEX,+1 555 0110"}));

  // The separate address attributes make one WORK address; the first value
  // of each field wins.
  ASSERT_EQ(card->Address.size(), 1u);
  EXPECT_TRUE(card->Address[0].Types[6]);  // WORK
  EXPECT_EQ(card->Address[0].Street, "1 Main Street");
  EXPECT_EQ(card->Address[0].Locality, "Springfield");
  EXPECT_EQ(card->Address[0].Region, "IL");
  EXPECT_EQ(card->Address[0].PostalCode, "62701");
  EXPECT_EQ(card->Address[0].Country, "United States");

  // labeledURI replaces the wWWHomePage read before it.
  ASSERT_EQ(card->URL.size(), 2u);
  EXPECT_TRUE(card->URL[0].Types[1]);
  EXPECT_EQ(card->URL[0].URL, "https://home.example.com/john");
  EXPECT_TRUE(card->URL[1].Types[2]);
  EXPECT_EQ(card->URL[1].URL, "https://example.com/sales");

  EXPECT_EQ(card->Photo.Data, test::Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}));
  EXPECT_EQ(card->Photo.Type_, "image/jpeg");

  // Unmapped attributes are kept as extra properties under their lower-cased
  // names, in the order they came, and written before the card's fields: the
  // dn, the object classes, a department after ou, jpegPhoto, which is not
  // mapped, and the GUID (both as Base64).
  EXPECT_EQ(Extras(*card),
            (std::vector<std::string>{"dn=CN=Smith\\, John,OU=Sales,DC=example,DC=com", "objectclass=top",
                                      "objectclass=person", "objectclass=user", "department=Sales Support",
                                      "jpegphoto=" + Base64EncodeStr(test::Bytes({0xFF, 0xD8, 0xFF})),
                                      "objectguid=" + Base64EncodeStr(test::Bytes({1, 2, 3, 4, 5, 6, 7, 8}))}));
  EXPECT_LT(text.find("\r\ndn:"), text.find("\r\nFN:"));
}

TEST(LDIFToVCard, RememberKnownFieldsKeepsEveryAttribute) {
  const std::string ldif = "dn: cn=Jane,dc=org\r\ncn: Jane\r\nmail: jane@example.org\r\nobjectClass: person\r\n";
  const auto card = Card(ldif, true);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->FN, "Jane");
  EXPECT_EQ(card->Email.size(), 1u);
  EXPECT_EQ(Extras(*card), (std::vector<std::string>{"dn=cn=Jane,dc=org", "cn=Jane", "mail=jane@example.org",
                                                     "objectclass=person"}));
  EXPECT_EQ(Extras(*Card(ldif, false)), (std::vector<std::string>{"dn=cn=Jane,dc=org", "objectclass=person"}));
}

TEST(LDIFToVCard, ValueForms) {
  const std::string photo = test::Bytes({0xFF, 0xD8, 0x00, 0x0A, 0x0D, 0xFF});
  struct TCase {
    std::string LDIF;
    std::string Note, Street, Locality, Country;
    size_t Addresses;
    std::string Photo;
  } cases[] = {
      // "::" text, folded over two lines.
      {"description:: " + Base64EncodeStr("two\nlines").substr(0, 6) + "\r\n " +
           Base64EncodeStr("two\nlines").substr(6) + "\r\n",
       "two\nlines", "", "", "", 0, ""},
      {"description:   padded  \r\n", "padded", "", "", "", 0, ""},
      // A postal address with missing pieces; and the HOME one.
      {"postalAddress: 1 Main St $ Springfield\r\n", "", "1 Main St", "Springfield", "", 1, ""},
      {"homePostalAddress: $$$$Norway$extra\r\n", "", "", "", "Norway", 1, ""},
      // A second street does not change the split address.
      {"streetAddress: A\r\nstreet: B\r\nl: C\r\n", "", "A", "C", "", 1, ""},
      // A thumbnail as our writer gives it (one colon) or as others do (two).
      {"thumbnailPhoto: " + Base64EncodeStr(photo) + "\r\n", "", "", "", "", 0, photo},
      {"thumbnailPhoto:: " + Base64EncodeStr(photo) + "\r\n", "", "", "", "", 0, photo},
  };
  for (const TCase& c : cases) {
    const auto card = Card(c.LDIF);
    ASSERT_NE(card, nullptr) << c.LDIF;
    EXPECT_EQ(card->Note, c.Note) << c.LDIF;
    ASSERT_EQ(card->Address.size(), c.Addresses) << c.LDIF;
    if (c.Addresses) {
      EXPECT_EQ(card->Address[0].Street, c.Street) << c.LDIF;
      EXPECT_EQ(card->Address[0].Locality, c.Locality) << c.LDIF;
      EXPECT_EQ(card->Address[0].Country, c.Country) << c.LDIF;
    }
    EXPECT_EQ(card->Photo.Data, c.Photo) << c.LDIF;
  }
  // The address types.
  EXPECT_TRUE(Card("postalAddress: a\r\n")->Address[0].Types[6]);
  EXPECT_TRUE(Card("homePostalAddress: a\r\n")->Address[0].Types[5]);
  // The last of cn and displayName wins.
  EXPECT_EQ(Card("displayName: A\r\ncn: B\r\n")->FN, "B");
}

TEST(LDIFToVCards, EntriesAreSeparatedByCRLFCRLF) {
  TLDIFTovCardDefault mapping(false);
  const std::string two = LDIFToVCards("dn: cn=a\r\ncn: A\r\n\r\ndn: cn=b\r\ncn: B\r\n\r\n\r\n", &mapping);
  std::unique_ptr<TvCard> a, b;
  EXPECT_EQ(two, LDIFToVCard("dn: cn=a\r\ncn: A", nullptr, &a, false) + "\r\n" +
                     LDIFToVCard("dn: cn=b\r\ncn: B", nullptr, &b, false) + "\r\n");
  // The last value of an entry ends where the entry does.
  EXPECT_EQ(a->FN, "A");
  EXPECT_EQ(b->FN, "B");
  // LF-only separators do not split: one card, the later cn winning.
  const std::string one = LDIFToVCards("dn: cn=a\ncn: A\n\ndn: cn=b\ncn: B\n", nullptr);
  EXPECT_EQ(one.find("BEGIN:VCARD"), one.rfind("BEGIN:VCARD"));
  EXPECT_NE(one.find("FN:B"), std::string::npos);
  // No entries, no cards; a mapping holds no card between calls.
  EXPECT_EQ(LDIFToVCards("\r\n\r\n", nullptr), "");
  EXPECT_EQ(LDIFToVCard("", &mapping, nullptr, false), "");
  EXPECT_FALSE(mapping.FParsing);
  EXPECT_EQ(mapping.GetvCard(nullptr), "");
}

std::unique_ptr<TvCard> EmptyCard() { return std::make_unique<TvCard>(); }

TEST(VCardToLDIF, FieldsAsInetOrgPersonLines) {
  auto card = EmptyCard();
  card->FN = "Jane Roe";
  EXPECT_EQ(VCardToLDIF(*card), "cn: Jane Roe\r\ndisplayName: Jane Roe\r\n");

  card->Note = "two\nlines";
  card->Name.GivenName = "Jane";
  card->Name.FamilyName = "Roe";
  card->Org.OrgName = "Example";
  card->Org.OrgUnit = "Sales";
  card->Org.Title = "Manager";
  auto phone = [&](const std::string& number, std::initializer_list<size_t> flags) {
    TvCardPhone& p = card->Phone.emplace_back();
    for (size_t f : flags) p.Types[f] = true;
    p.Phone = number;
  };
  phone("1", {3, 4});  // HOME VOICE
  phone("2", {3});     // HOME alone
  phone("1", {7});     // the same number again
  phone("3", {7});
  phone("4", {8});
  phone("5", {5, 2});
  phone("6", {17});
  for (const char* mail : {"a@example.org", "b@example.org", "a@example.org"})
    card->Email.emplace_back().Email = mail;
  TvCardAddress& home = card->Address.emplace_back();
  home.Types[5] = true;
  home.Street = "1 Main St";
  home.Locality = "Springfield";
  home.Country = "US";
  TvCardAddress& noStreet = card->Address.emplace_back();
  noStreet.Locality = "Nowhere";
  noStreet.Country = "XX";
  TvCardAddress& work = card->Address.emplace_back();
  work.Types[6] = true;
  work.Street = "2 Side St";
  EXPECT_EQ(VCardToLDIF(*card),
            "description:: " + Base64EncodeStr("two\nlines") +
                "\r\ncn: Jane Roe\r\ndisplayName: Jane Roe\r\ngivenName: Jane\r\nsn: Roe\r\no: Example\r\n"
                "ou: Sales\r\ntitle: Manager\r\nhomePostalAddress: 1 Main St$Springfield$$$US\r\n"
                "postalAddress: 2 Side St$$$$\r\nhomePhone: 1\r\ntelephoneNumber: 2\r\nmobile: 3\r\npager: 4\r\n"
                "facsimileTelephoneNumber: 5\r\ntelexNumber: 6\r\nmail: a@example.org\r\nmail: b@example.org\r\n");
}

TEST(VCardToLDIF, URLSlotsReadBackByPosition) {
  auto card = EmptyCard();
  TvCardURL& work = card->URL.emplace_back();
  work.Types[2] = true;
  work.URL = "https://example.com";
  const std::string ldif = VCardToLDIF(*card);
  EXPECT_EQ(ldif, "labeledURI: ,https://example.com,,\r\n");
  const auto back = Card(ldif);
  ASSERT_EQ(back->URL.size(), 3u);
  EXPECT_TRUE(back->URL[0].Types[1] && back->URL[0].URL.empty());
  EXPECT_TRUE(back->URL[1].Types[2] && back->URL[1].URL == "https://example.com");
  EXPECT_EQ(back->URL[2].URL, "");
  EXPECT_FALSE(back->URL[2].Types[1] || back->URL[2].Types[2]);

  // Later entries replace earlier ones of the same slot; no text, no slot.
  for (const char* url : {"https://a", "https://b", ""}) card->URL.emplace_back().URL = url;
  EXPECT_EQ(VCardToLDIF(*card), "labeledURI: ,https://example.com,https://b,\r\n");
  card->URL.clear();
  card->URL.emplace_back();
  EXPECT_EQ(VCardToLDIF(*card), "");
}

TEST(VCardToLDIF, UnsafeValuesGoAsBase64AndReadBack) {
  // Values that no LDIF reader may take as they are: leading blank, colon or
  // "<", trailing blank, text outside ASCII, a line break.
  const std::vector<std::string> values = {" leading", ":colon", "<angle", "trailing ", "M\xC3\xBCller \xF0\x9F\x98\x80",
                                           "cr\rlf", "plain"};
  for (const std::string& value : values) {
    auto card = EmptyCard();
    card->Org.Title = value;
    const std::string ldif = VCardToLDIF(*card);
    if (value == "plain") EXPECT_EQ(ldif, "title: plain\r\n");
    else EXPECT_EQ(ldif, "title:: " + Base64EncodeStr(value) + "\r\n") << value;
    // Our two readers give the value back.
    TLDAPAttribs attribs;
    LDAPReadLDIFAttribs(ldif, true, false, attribs);
    ASSERT_EQ(attribs.size(), 1u);
    EXPECT_EQ(attribs[0].mod_strvals, std::vector<std::string>{value});
    EXPECT_EQ(Card(ldif)->Org.Title, value);
  }
}

}  // namespace
}  // namespace gs
