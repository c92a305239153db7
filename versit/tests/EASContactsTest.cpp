// Contacts between the vCard object and the mobile-sync XML forms, both
// ways: fresh and stored cards, the phone, address, e-mail and IM rules,
// distribution lists, the option-selected output forms, limits on what a
// device may send, and every written document checked by xmllint.
// Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "testsupport/ZoneFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"
#include "versit/tests/CardTypes.h"
#include "testsupport/XmllintCheck.h"
#include "versit/EASContacts.h"

namespace gs {
namespace {

using EASContacts = test::ZoneTest;

using test::TypesOf;
using test::TypeWords;

// Makes one phone entry from type words of the VersitPhoneTypes table. The number is taken as it
// is, so tests can compare it literally. A flag that has no word in the table must be set on the
// result by its index, as FillFull does with flag 0.
TvCardPhone Phone(std::initializer_list<const char*> types, const std::string& number) {
  TvCardPhone p;
  p.Types = TypesOf(VersitPhoneTypes, types);
  p.Phone = number;
  return p;
}

// The phone numbers of the card by their type words, "WORK,VOICE=123".
std::vector<std::string> Phones(const TvCard& card) {
  std::vector<std::string> out;
  // The words come out in the table's order, not in the order a test gave them: WORK, VOICE, PREF
  // in FillStored reads back as "PREF,WORK,VOICE". Expected strings must be written that way. An
  // entry without flags gives just "=9" for the number 9.
  for (const TvCardPhone& p : card.Phone) out.push_back(TypeWords(p.Types, VersitPhoneTypes) + "=" + p.Phone);
  return out;
}

// Wraps child elements in the root of an ActiveSync item. The children go in unescaped, so callers
// encode any markup characters themselves. Only the Contacts prefixes are declared; tests that use
// AirSyncBase or another prefix inside rely on the reader matching names with their prefix as
// written.
std::string EAS(const std::string& children) {
  return "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\">" + children +
         "</ApplicationData>";
}

// The text of the first element of that name (prefix included) in xml;
// "<absent>" when there is none.
std::string Element(const std::string& xml, const std::string& name) {
  // Only the direct children of the root are searched, so nested elements such as Category or
  // Member need a search in the raw text instead. With duplicates the first one wins. A document
  // that does not parse fails the test but still runs on and usually ends in "<absent>".
  TXMLObject doc;
  EXPECT_TRUE(doc.ParseXML(xml)) << xml;
  for (const TXMLObject* root : doc.Children())
    for (const TXMLObject* c : root->Children())
      if (c->XMLTagName() == name) return c->Value(xetXML);
  // Kept apart from the empty string on purpose: the writer sends some elements empty and leaves
  // others out, and the tests check which of the two happens.
  return "<absent>";
}

// Lists the element names below the root in document order, prefixes included and duplicates kept.
// Nodes without a tag name are left out.
std::vector<std::string> ElementNames(const std::string& xml) {
  TXMLObject doc;
  EXPECT_TRUE(doc.ParseXML(xml)) << xml;
  std::vector<std::string> out;
  for (const TXMLObject* root : doc.Children())
    for (const TXMLObject* c : root->Children())
      if (!c->XMLTagName().empty()) out.push_back(c->XMLTagName());
  return out;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- reading ------------------------------------------------------------------------

TEST_F(EASContacts, NothingToReadLeavesTheCard) {
  // One card goes through all four inputs, so a change made by an earlier one would also show in
  // the later checks. Empty text, blanks, a bare declaration and a lone comment each give an empty
  // result and leave the card alone.
  TvCard card;
  card.FN = "kept";
  for (const char* xml : {"", "   ", "<?xml version=\"1.0\"?>", "<!-- only a comment -->"}) {
    EXPECT_EQ(EASContactToVCard(xml, true, 0, &card), "") << xml;
    EXPECT_EQ(card.FN, "kept") << xml;
  }
}

TEST_F(EASContacts, SIFNamesOnlyIntoAFreshCard) {
  TvCard card;
  // The return value is the card as vCard text, while the card behind the pointer is filled at the
  // same time; both are checked. In the text the family name comes first, hence "N:Lee;Ann".
  const std::string text =
      EASContactToVCard("<contact><FirstName>Ann</FirstName><LastName>Lee</LastName></contact>", false, 0, &card);
  EXPECT_NE(text.find("N:Lee;Ann"), std::string::npos) << text;
  EXPECT_EQ(card.Name.GivenName, "Ann");
  EXPECT_EQ(card.Name.FamilyName, "Lee");
  // Every address kind and the business web page are written back empty,
  // and every phone element the SIF form always carries.
  ASSERT_EQ(card.Address.size(), 3u);
  EXPECT_EQ(TypeWords(card.Address[0].Types, VersitAddressTypes), "WORK");
  EXPECT_EQ(TypeWords(card.Address[1].Types, VersitAddressTypes), "HOME");
  EXPECT_EQ(TypeWords(card.Address[2].Types, VersitAddressTypes), "-");
  for (const TvCardAddress& a : card.Address) EXPECT_TRUE(a.Street.empty() && a.Locality.empty());
  ASSERT_EQ(card.URL.size(), 1u);
  EXPECT_EQ(TypeWords(card.URL[0].Types, VersitURLTypes), "WORK");
  const std::vector<std::string> expected = {
      "X-ASSISTANT=",  "WORK,FAX=",  "PREF,WORK,VOICE=", "WORK,VOICE=", "CAR=",   "WORK=",
      "HOME,FAX=",     "PREF,HOME,VOICE=", "HOME,VOICE=", "CELL=", "PAGER=", "X-RADIO=",
      "X-CALLBACK=",   "ISDN=",      "FAX=",             "PREF=",       "X-TELEX=",
  };
  // The input holds no phone at all, so this order is that of the reader's own rules, not of the
  // XML. There is no entry without flags here; one appears only when OtherTelephoneNumber is
  // really given, as a later test shows.
  EXPECT_EQ(Phones(card), expected);
  EXPECT_TRUE(card.Email.empty());
  EXPECT_TRUE(card.IM.empty());
}

// The stored card for the two update tests, which differ only in easFullItem. The first three
// phones have nested flag sets (PREF+WORK+VOICE, WORK+VOICE, WORK), so an update that matched on a
// subset of the flags would overwrite the wrong entry.
void FillStored(TvCard& card) {
  card.Name.GivenName = "Old";
  card.Categories = "Friends";
  card.Key = "stored key";
  card.Class_ = vcConfidential;
  card.Sex = 1;
  card.Phone = {Phone({"WORK", "VOICE", "PREF"}, "100"), Phone({"WORK", "VOICE"}, "200"), Phone({"WORK"}, "300"),
                Phone({"CELL"}, "400")};
  TvCardIM im;
  im.IM = "old@im";
  card.IM.push_back(im);
  card.Photo.Data = "old photo";
}

// Leaves out first name, categories, mobile number and picture on purpose, to show what absence
// does in each mode. The second IM address is missing too, which makes a gap between the first and
// the third. The third is spelled IM3Address here, while the writer produces IMAddress3; the tests
// expect the reader to take both.
const std::string kUpdate = EAS(
    "<Contacts:LastName>New</Contacts:LastName>"
    "<Contacts:BusinessTelephoneNumber>101</Contacts:BusinessTelephoneNumber>"
    "<Contacts:Business2TelephoneNumber>201</Contacts:Business2TelephoneNumber>"
    "<Contacts2:CompanyMainTelephoneNumber>301</Contacts2:CompanyMainTelephoneNumber>"
    "<Certificate>new key</Certificate><Sensitivity>0</Sensitivity><Gender>1</Gender>"
    "<Contacts2:IMAddress>a@im</Contacts2:IMAddress><Contacts2:IM3Address>c@im</Contacts2:IM3Address>");

TEST_F(EASContacts, UpdatingAStoredCardWithoutFullItem) {
  TvCard card;
  FillStored(card);
  EASContactToVCard(kUpdate, true, 0, &card);
  EXPECT_EQ(card.Name.FamilyName, "New");
  EXPECT_EQ(card.Name.GivenName, "");      // absent: cleared
  EXPECT_EQ(card.Categories, "Friends");   // absent: kept
  EXPECT_EQ(card.Key, "stored key");       // only full items carry it
  EXPECT_EQ(card.Class_, vcConfidential);  // likewise
  // Gender 1 would have turned this into 2, as in the full item test below, so the unchanged 1
  // proves that the element was not read.
  EXPECT_EQ(card.Sex, 1u);
  // The flags pick the entry; the absent mobile number stays.
  const std::vector<std::string> phones = {"PREF,WORK,VOICE=101", "WORK,VOICE=201", "WORK=301", "CELL=400"};
  EXPECT_EQ(Phones(card), phones);
  ASSERT_EQ(card.IM.size(), 2u);  // emptied, then each given one appended
  EXPECT_EQ(card.IM[0].IM, "a@im");
  EXPECT_EQ(card.IM[1].IM, "c@im");
  // A missing picture keeps the stored photo here, but clears it in a full item.
  EXPECT_EQ(card.Photo.Data, "old photo");
}

TEST_F(EASContacts, UpdatingAStoredCardWithFullItem) {
  TvCard card;
  FillStored(card);
  EASContactToVCard(kUpdate, true, easFullItem, &card);
  EXPECT_EQ(card.Categories, "");  // absent: cleared
  EXPECT_EQ(card.Key, "new key");
  EXPECT_EQ(card.Class_, vcPublic);
  EXPECT_EQ(card.Sex, 2u);  // "1" is the male form
  EXPECT_EQ(card.Photo.Data, "");
  // Entries are updated in place, so the mobile number is still at index 3 although its element is
  // missing.
  std::vector<std::string> phones = Phones(card);
  EXPECT_EQ(phones[3], "CELL=");  // absent: cleared
  // The three IM elements are the first three entries, by position.
  ASSERT_EQ(card.IM.size(), 3u);
  EXPECT_EQ(card.IM[0].IM, "a@im");
  // An empty entry fills the gap, so that the third address keeps its place. Without the full item
  // the same input gives two entries with no gap.
  EXPECT_EQ(card.IM[1].IM, "");
  EXPECT_EQ(card.IM[2].IM, "c@im");
  EXPECT_TRUE(card.IM[2].Types[0]);
}

TEST_F(EASContacts, SensitivityKeepsTheStoredLevelOnItsSide) {
  // The form only tells two sides apart: 0 and 1 are public, 2 and 3 are private or confidential.
  // A stored level already on the incoming side stays, so confidential with "2" remains
  // confidential. On a change of side the incoming number decides: public with "2" becomes
  // private, with "3" confidential. Text that is no number, such as "x", counts as public.
  struct TCase {
    TVersitClass Stored;
    const char* Incoming;
    TVersitClass Result;
  } cases[] = {
      {vcConfidential, "2", vcConfidential}, {vcConfidential, "0", vcPublic}, {vcPublic, "3", vcConfidential},
      {vcPublic, "1", vcPublic},             {vcPrivate, "x", vcPublic},      {vcPublic, "2", vcPrivate},
  };
  for (const TCase& c : cases) {
    TvCard card;
    card.Class_ = c.Stored;
    // The SIF form is used because it carries Sensitivity without any option; in the ActiveSync
    // form the element is read only from full items.
    EASContactToVCard("<contact><Sensitivity>" + std::string(c.Incoming) + "</Sensitivity></contact>", false, 0,
                      &card);
    EXPECT_EQ(card.Class_, c.Result) << c.Stored << " + " << c.Incoming;
  }
}

TEST_F(EASContacts, ScalarsDatesAndEmails) {
  TvCard card;
  const std::string text = EASContactToVCard(
      EAS("<Contacts:FileAs>Lee, Ann</Contacts:FileAs><Contacts:Birthday>1980-05-17T22:00:00.000Z</Contacts:Birthday>"
          "<Contacts:Anniversary>2010-06-01T00:00:00.000Z</Contacts:Anniversary>"
          "<Contacts:CompanyName>A &amp; B</Contacts:CompanyName><Contacts:Title>Dr.</Contacts:Title>"
          "<Contacts:Email1Address>\"Ann Lee\" &lt;ann@example.com&gt;</Contacts:Email1Address>"
          "<Contacts:Email2Address>&lt;&gt;</Contacts:Email2Address>"
          "<Contacts:Email3Address>bob@example.com</Contacts:Email3Address>"
          "<Contacts:Categories><Contacts:Category>A</Contacts:Category><Contacts:Category>B</Contacts:Category>"
          "</Contacts:Categories><Contacts:WebPage>http://work.example</Contacts:WebPage>"),
      true, 0, &card);
  EXPECT_EQ(card.FN, "Lee, Ann");
  EXPECT_EQ(card.Org.OrgName, "A & B");
  EXPECT_EQ(card.Name.PrefixName, "Dr.");
  EXPECT_EQ(card.Categories, "A,B");
  EXPECT_DOUBLE_EQ(card.BDay, At(1980, 5, 18));  // UTC 22:00 is local midnight
  // A time of exactly 00:00 UTC is taken as the date itself. Converted to Berlin summer time it
  // would be 02:00 and no longer a plain date.
  EXPECT_DOUBLE_EQ(card.Anniversary, At(2010, 6, 1));
  // Unlike the IM addresses of a full item, e-mail entries close up: the second element yields
  // nothing, so the third element becomes entry 1.
  ASSERT_EQ(card.Email.size(), 2u);  // "<>" cleans to nothing
  EXPECT_EQ(card.Email[0].Email, "ann@example.com");
  // The quotes around the display name belong to the mailbox syntax and do not reach the card.
  EXPECT_EQ(card.Email[0].Name, "Ann Lee");
  EXPECT_TRUE(card.Email[0].Types[0]);
  EXPECT_EQ(card.Email[1].Email, "bob@example.com");
  ASSERT_EQ(card.URL.size(), 1u);
  EXPECT_EQ(card.URL[0].URL, "http://work.example");
  EXPECT_NE(text.find("ann@example.com"), std::string::npos);

  // The same kinds of value in the SIF form, plus the elements that the ActiveSync form reads only
  // from full items or not at all under these names.
  TvCard sif;
  EASContactToVCard("<contact><Birthday>1980-05-18</Birthday><HomeWebpage>http://home</HomeWebpage>"
                    "<SecondWebpage>http://other</SecondWebpage><OtherTelephoneNumber>9</OtherTelephoneNumber>"
                    "<Photo TYPE=\"image/png\">" + Base64EncodeStr("PNG") + "</Photo></contact>",
                    false, 0, &sif);
  // A date without a time is stored negated, so only the absolute value is compared with the day.
  EXPECT_DOUBLE_EQ(std::fabs(sif.BDay), At(1980, 5, 18));
  // Entry 0 is the business page, which is created empty because its element is missing; the
  // second and the home page follow it.
  ASSERT_EQ(sif.URL.size(), 3u);
  EXPECT_EQ(sif.URL[1].URL, "http://other");
  EXPECT_EQ(TypeWords(sif.URL[2].Types, VersitURLTypes), "HOME");
  EXPECT_EQ(Phones(sif).back(), "=9");  // a phone without any flag
  EXPECT_EQ(sif.Photo.Data, "PNG");
  EXPECT_EQ(sif.Photo.Type_, "image/png");
}

// The mailbox of an e-mail element is read twice over: a "<" left after the
// first reading is read as an address again, else one final "." goes.
TEST_F(EASContacts, EmailMailboxesReadTwice) {
  const struct {
    const char* Text;  // the element's text, unescaped
    const char* Email;  // "" when no entry is made
    const char* Name;
  } cases[] = {
      {"a@b.c", "a@b.c", ""},
      {"a@b.c.", "a@b.c", ""},
      {"a@b.c..", "a@b.c", ""},
      {"a@b.c...", "a@b.c.", ""},
      {"Name <x@y.z>.", "x@y.z", "Name"},
      {"\"N\" <x@y.z.>", "x@y.z", "N"},
      {"<q@r.s>", "q@r.s", ""},
      {"<<q@r.s>>", "q@r.s", "<"},
      {"<<q@r.s.>.>", "q@r.s", "<"},
      {"<a<b@c>", "", ""},
      {"<<a@b>", "", ""},
      {"x <y", "", ""},
      {"<>", "", ""},
      {".", "", ""},
      {"..", "", ""},
      {"Q@R.S", "Q@R.S", ""},  // the card keeps the case
  };
  for (const auto& c : cases) {
    TvCard card;
    // The samples contain angle brackets, so they must be encoded, or the XML parser would take
    // them for tags.
    EASContactToVCard(EAS("<Contacts:Email1Address>" + XMLEncodeText(c.Text) + "</Contacts:Email1Address>"), true, 0,
                      &card);
    if (*c.Email == 0) {
      EXPECT_TRUE(card.Email.empty()) << c.Text;
      continue;
    }
    ASSERT_EQ(card.Email.size(), 1u) << c.Text;
    EXPECT_EQ(card.Email[0].Email, c.Email) << c.Text;
    EXPECT_EQ(card.Email[0].Name, c.Name) << c.Text;
  }
}

// Each plain text element lands in its own field of the card, in both
// forms, and comes back in its own element.
TEST_F(EASContacts, TextElementsToTheirFields) {
  // Prefix is the namespace prefix in the ActiveSync form; manager and nickname live under
  // Contacts2. The lambdas capture nothing and so convert to plain function pointers. A new text
  // element needs a row here with the field it belongs to.
  const struct {
    const char* Element;
    const char* Prefix;  // in the ActiveSync form
    std::string (*Field)(const TvCard&);
  } cases[] = {
      {"AssistantName", "Contacts:", [](const TvCard& c) { return c.AssistantName; }},
      {"CompanyName", "Contacts:", [](const TvCard& c) { return c.Org.OrgName; }},
      {"Department", "Contacts:", [](const TvCard& c) { return c.Org.OrgUnit; }},
      {"FileAs", "Contacts:", [](const TvCard& c) { return c.FN; }},
      {"FirstName", "Contacts:", [](const TvCard& c) { return c.Name.GivenName; }},
      {"JobTitle", "Contacts:", [](const TvCard& c) { return c.Org.Title; }},
      {"LastName", "Contacts:", [](const TvCard& c) { return c.Name.FamilyName; }},
      {"ManagerName", "Contacts2:", [](const TvCard& c) { return c.ManagerName; }},
      {"MiddleName", "Contacts:", [](const TvCard& c) { return c.Name.AddName; }},
      {"NickName", "Contacts2:", [](const TvCard& c) { return c.NickName; }},
      {"OfficeLocation", "Contacts:", [](const TvCard& c) { return c.OfficeLocation; }},
      {"Spouse", "Contacts:", [](const TvCard& c) { return c.SpouseName; }},
      {"Suffix", "Contacts:", [](const TvCard& c) { return c.Name.SuffixName; }},
      {"Title", "Contacts:", [](const TvCard& c) { return c.Name.PrefixName; }},
  };
  // All elements go into one item instead of one item each, so that a value landing in a
  // neighbour's field is noticed.
  for (const bool eas : {true, false}) {
    std::string children;
    for (const auto& c : cases) {
      const std::string name = (eas ? std::string(c.Prefix) : std::string()) + c.Element;
      children += "<" + name + ">v-" + c.Element + "</" + name + ">";
    }
    TvCard card;
    EASContactToVCard(eas ? EAS(children) : "<contact>" + children + "</contact>", eas, 0, &card);
    const std::string back = VCardToEASXML(card, eas, 0);
    for (const auto& c : cases) {
      // Each value names its own element, so a mix-up shows at once which two fields were swapped.
      EXPECT_EQ(c.Field(card), std::string("v-") + c.Element) << c.Element << (eas ? " EAS" : " SIF");
      const std::string name = (eas ? std::string(c.Prefix) : std::string()) + c.Element;
      EXPECT_EQ(Element(back, name), std::string("v-") + c.Element) << back;
    }
  }
}

// Contact dates are dates on both sides of UTC, whether a device sends its
// local midnight as UTC or the date at 00:00 "Z" comes back as written.
TEST_F(EASContacts, ContactDatesKeepTheirDay) {
  // 17 May 22:00Z in Berlin (+2), 18 May 04:00Z in New York (-4) and 17 May 12:00Z in Auckland
  // (+12) are all local midnight of 18 May. 00:00Z must be taken as the date as written: converted
  // to New York time it would be 20:00 on 17 May. The 11:00Z rows are neither and must still fall
  // on the same day.
  struct TCase {
    const char *Zone, *Text;
  } cases[] = {
      {"Europe/Berlin", "1980-05-18T00:00:00.000Z"},    {"Europe/Berlin", "1980-05-17T22:00:00.000Z"},
      {"Europe/Berlin", "1980-05-18T11:00:00.000Z"},    {"America/New_York", "1980-05-18T00:00:00.000Z"},
      {"America/New_York", "1980-05-18T04:00:00.000Z"}, {"America/New_York", "1980-05-18T11:00:00.000Z"},
      {"Pacific/Auckland", "1980-05-17T12:00:00.000Z"}, {"Pacific/Auckland", "1980-05-18T00:00:00.000Z"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Zone) + " " + c.Text);
    // The zone must be switched before the item is read, since the conversion from UTC depends on
    // it.
    UseZone(c.Zone);
    TvCard card;
    EASContactToVCard(EAS(std::string("<Contacts:Birthday>") + c.Text + "</Contacts:Birthday>"), true, 0, &card);
    EXPECT_DOUBLE_EQ(card.BDay, At(1980, 5, 18));
    // Written and read again, the date stays.
    for (int trip = 0; trip < 3; ++trip) EASContactToVCard(VCardToEASXML(card, true, 0), true, 0, &card);
    // A shift of one day per trip would have added up to three days by now, so a drift in either
    // direction cannot hide.
    EXPECT_DOUBLE_EQ(card.BDay, At(1980, 5, 18));
  }
}

// UTC midnights in their usual and less usual spellings read as their date;
// a date that does not exist reads as none.
TEST_F(EASContacts, UTCMidnightForms) {
  // A sloppy fraction or a doubled Z does not matter as long as the time is midnight. Year 1604
  // comes back as 1904. A day past the end of its month rolls over, so 29 February 1981 becomes 1
  // March, while month 13 gives 0, the value for no date.
  struct TCase {
    const char* Text;
    TDateTime Want;
  } cases[] = {
      {"1980-05-18T00:00:00Z", At(1980, 5, 18)},       {"1980-05-18T00:00:00.5Z", At(1980, 5, 18)},
      {"1980-05-18T00:00:00.000ZZ", At(1980, 5, 18)},  {"1980-05-18T00:00:00.00xZ", At(1980, 5, 18)},
      {"1604-05-18T00:00:00.000Z", At(1904, 5, 18)},   {"1980-02-29T00:00:00.000Z", At(1980, 2, 29)},
      {"1981-02-29T00:00:00.000Z", At(1981, 3, 1)},    {"1980-13-18T00:00:00.000Z", 0},
  };
  UseZone("Europe/Berlin");
  for (const TCase& c : cases) {
    TvCard card;
    EASContactToVCard(EAS(std::string("<Contacts:Birthday>") + c.Text + "</Contacts:Birthday>"), true, 0, &card);
    EXPECT_DOUBLE_EQ(card.BDay, c.Want) << c.Text;
  }
}

TEST_F(EASContacts, BodiesByOption) {
  TvCard card;
  // An old alternative note must not survive a new body, whatever type the new body has.
  card.AltNote = "stale";
  EASContactToVCard(EAS("<AirSyncBase:Body><AirSyncBase:Type>2</AirSyncBase:Type><AirSyncBase:Data>"
                        "&lt;p&gt;Hi&lt;/p&gt;</AirSyncBase:Data></AirSyncBase:Body>"),
                    true, easStructuredBody, &card);
  // An HTML body (type 2) fills two fields: Note gets text made from it, AltNote the HTML itself.
  // Note is only searched for "Hi", so the exact conversion is left open.
  EXPECT_NE(card.Note.find("Hi"), std::string::npos);
  EXPECT_EQ(card.AltNote, "<p>Hi</p>");
  // The same card is used again: a plain body replaces Note and must also clear AltNote, or the
  // card would keep HTML that belongs to the previous note.
  EASContactToVCard(EAS("<Contacts:Body>plain</Contacts:Body>"), true, 0, &card);
  EXPECT_EQ(card.Note, "plain");
  EXPECT_EQ(card.AltNote, "");
  card.Note = "kept";
  EASContactToVCard(EAS("<Contacts:FirstName>x</Contacts:FirstName>"), true, 0, &card);
  EXPECT_EQ(card.Note, "kept");  // no body element: the note stays
}

TEST_F(EASContacts, DistributionLists) {
  TvCard card;
  // An entry from before the read. It must disappear, because the members of a list replace the
  // card's addresses instead of being added to them.
  card.Email.push_back(TvCardEmail{{}, false, "stale@example.com", ""});
  // The presence of DLName turns the item into a group. The contact's own elements, such as first
  // name and mobile number, are then not read. Members are matched by their full name, so
  // "x:Member" is passed over.
  EASContactToVCard(EAS("<DLName>Team</DLName><Contacts:FirstName>ignored</Contacts:FirstName>"
                        "<Contacts:MobileTelephoneNumber>1</Contacts:MobileTelephoneNumber>"
                        "<Members><Member><Address>a@example.com</Address><Name>A</Name></Member>"
                        "<x:Member><Address>skipped@example.com</Address></x:Member>"
                        "<Member><Address>b@example.com</Address><Name>B</Name></Member></Members>"
                        "<Sensitivity>2</Sensitivity>"),
                    true, easFullItem, &card);
  EXPECT_EQ(card.Kind, vkGroup);
  EXPECT_EQ(card.FN, "Team");
  EXPECT_EQ(card.Class_, vcPrivate);
  EXPECT_EQ(card.Name.GivenName, "");
  EXPECT_TRUE(card.Phone.empty());
  ASSERT_EQ(card.Email.size(), 2u);
  EXPECT_EQ(card.Email[0].Email, "a@example.com");
  EXPECT_EQ(card.Email[0].Name, "A");
  EXPECT_EQ(card.Email[1].Email, "b@example.com");
}

TEST_F(EASContacts, AttachmentsInFullItems) {
  // Type 0 is a reference whose value is plain text, type 1 is Base64 data. The binary sample
  // begins with a zero byte, so its length of 6 is given explicitly; without it the string would
  // end up empty.
  TvCard card;
  EASContactToVCard(EAS("<Attachments><Attachment><Type>0</Type><Value>http://x.example/a.pdf</Value>"
                        "<Name>a.pdf</Name></Attachment><Attachment><Type>1</Type><Value>" +
                        Base64EncodeStr(std::string("\0\1data", 6)) +
                        "</Value><Name>b.bin</Name></Attachment></Attachments>"),
                    true, easFullItem, &card);
  ASSERT_EQ(card.Attachments.size(), 2u);
  // A reference is kept as the text it is, as the writer sends it.
  EXPECT_EQ(card.Attachments[0].ValueType, vtURL);
  EXPECT_EQ(card.Attachments[0].Value, "http://x.example/a.pdf");
  EXPECT_EQ(card.Attachments[0].Name, "a.pdf");
  EXPECT_EQ(card.Attachments[1].ValueType, vtBinary);
  EXPECT_EQ(card.Attachments[1].Value, std::string("\0\1data", 6));
  // Without full item attachments are not read.
  TvCard partial;
  EASContactToVCard(EAS("<Attachments><Attachment><Type>0</Type><Value>v</Value></Attachment></Attachments>"),
                    true, 0, &partial);
  EXPECT_TRUE(partial.Attachments.empty());
}

// Large items and cards: children past the first few dozen are found, and
// phones past the first dozen are written by their kind.
TEST_F(EASContacts, LargeItemsAndCards) {
  std::string filler;
  // The extra elements have distinct names, so the wanted one really is the 61st child. Extra0
  // comes a second time after it, which puts a duplicate name into a large item as well.
  for (int i = 0; i < 60; ++i) filler += "<Contacts:Extra" + std::to_string(i) + ">x</Contacts:Extra" + std::to_string(i) + ">";
  TvCard read;
  EASContactToVCard(EAS(filler + "<Contacts:FirstName>Ann</Contacts:FirstName><Contacts:Extra0>y</Contacts:Extra0>"),
                    true, 0, &read);
  EXPECT_EQ(read.Name.GivenName, "Ann");

  TvCard card;
  card.Name.FamilyName = "Lee";
  for (int i = 0; i < 20; ++i) {
    // The reference is valid only until the next emplace_back may move the entries, so it is used
    // within this one pass.
    TvCardPhone& p = card.Phone.emplace_back();
    p.Phone = "+1 " + std::to_string(i);
    p.Types[4] = true;  // VOICE only: no kind of its own
  }
  // The 18th phone now has VOICE and CELL. It is the only one of a known kind, so its number must
  // be found behind 17 entries that match no mobile rule.
  card.Phone[17].Types[7] = true;  // CELL
  EXPECT_EQ(Element(VCardToEASXML(card, true, 0), "Contacts:MobileTelephoneNumber"), "+1 17");
}

TEST_F(EASContacts, DeviceInputIsBounded) {
  TvCard card;
  // The limits belong to the card that is read into, so they must be set before the call. Of the
  // five members the first two fit and the others are dropped, without the list as a whole being
  // refused.
  card.Limits.MaxEntries = 2;
  card.Limits.MaxBinarySize = 8;
  std::string members;
  for (int i = 0; i < 5; ++i) members += "<Member><Address>m" + std::to_string(i) + "@x</Address></Member>";
  EASContactToVCard(EAS("<DLName>L</DLName><Members>" + members + "</Members>"), true, easFullItem, &card);
  EXPECT_EQ(card.Email.size(), 2u);

  TvCard pictures;
  pictures.Limits.MaxBinarySize = 8;
  // Nine bytes and eight bytes both encode to 12 Base64 characters, the latter with one "=". The
  // limit of 8 must therefore be applied to the decoded size; a check on the length of the text
  // could not tell these two apart.
  EASContactToVCard(EAS("<Contacts:Picture>" + Base64EncodeStr("123456789") + "</Contacts:Picture>"), true, 0,
                    &pictures);
  EXPECT_EQ(pictures.Photo.Data, "");  // too large: not decoded
  EASContactToVCard(EAS("<Contacts:Picture>" + Base64EncodeStr("12345678") + "</Contacts:Picture>"), true, 0,
                    &pictures);
  EXPECT_EQ(pictures.Photo.Data, "12345678");

  TvCard small;
  small.Limits.MaxValueLength = 64;
  small.FN = "kept";
  // A text above MaxValueLength is not cut to size: the whole item is refused, the result is empty
  // and the card stays as it was.
  EXPECT_EQ(EASContactToVCard(EAS("<Contacts:FileAs>" + std::string(100, 'x') + "</Contacts:FileAs>"), true, 0,
                              &small),
            "");
  EXPECT_EQ(small.FN, "kept");

  // Nesting past the XML reader's depth bound reads as no document.
  std::string deep;
  for (int i = 0; i < TXMLObject::MaxParseDepth + 5; ++i) deep += "<a>";
  // The card argument may be left out when only the returned text matters.
  EXPECT_EQ(EASContactToVCard(deep, true, 0), "");
}

// ---- writing ------------------------------------------------------------------------

void FillFull(TvCard& card) {
  // A card with something for most of the writer's rules. Several tests depend on its exact values
  // and on the order of its entries, so a change here means checking their expectations too.
  card.FN = "Ann Lee";
  card.Name.GivenName = "Ann";
  card.Name.FamilyName = "Lee";
  card.Name.PrefixName = "Dr.";
  card.Org.OrgName = "ACME";
  card.Org.Role = "Engineer";
  card.NickName = "Annie";
  card.Categories = "A, B";
  // Holds a line break, both kinds of quote, an ampersand and angle brackets, because the two
  // forms escape these differently.
  card.Note = "line 1\nit's \"quoted\" & <b>";
  TryEncodeDate(1980, 5, 18, card.BDay);
  card.BDay = -card.BDay;  // date only
  card.Sex = 1;
  card.Class_ = vcConfidential;
  card.Phone = {Phone({"WORK", "VOICE"}, "200"), Phone({"CELL"}, "400"), Phone({"WORK", "FAX"}, "500"),
                Phone({}, "900")};
  // Flag 0 has no type word, so it is set by index. This must directly follow the assignment
  // above, while the phone with number 900 is still the last entry.
  card.Phone.back().Types[0] = true;
  TvCardAddress home;
  home.Types = TypesOf(VersitAddressTypes, {"HOME"});
  home.Street = "Main St 1";
  home.Locality = "Town";
  home.PostOffice = "PO 7";
  card.Address.push_back(home);
  card.URL.push_back(TvCardURL{TypesOf(VersitURLTypes, {"WORK"}), "http://work.example"});
  card.URL.push_back(TvCardURL{TypesOf(VersitURLTypes, {"HOME"}), "http://home.example"});
  // The repeated address must go out only once; then the remaining three fill the three e-mail
  // elements exactly. The semicolon in it forces the quoting that the ActiveSync tests look for.
  for (const char* mail : {"x;y@example.com", "x;y@example.com", "z@example.com", "w@example.com"})
    card.Email.push_back(TvCardEmail{TypesOf(VersitEmailTypes, {"INTERNET"}), false, mail, ""});
  // Four distinct addresses and one repeat: with the repeat skipped, a, b and c take the three
  // places and d is left over.
  for (const char* im : {"a@im", "b@im", "a@im", "c@im", "d@im"}) card.IM.push_back(TvCardIM{{}, im});
  // The length is given because the data ends in a zero byte, which must survive the Base64 round
  // trip.
  card.Photo = TvCardPicture{std::string("\x89PNG\0", 5), "image/png"};
  TvAttachment link;
  link.ValueType = vtURL;
  link.Value = "http://x.example/a.pdf";
  link.Name = "a.pdf";
  card.Attachments.push_back(link);
  // Two Base64 lines between the markers, so tests can tell whether a form keeps the inner line
  // break or joins the lines.
  card.Key = "-----BEGIN CERTIFICATE-----\r\nTUlJ\r\nQ0VS\r\n-----END CERTIFICATE-----\r\n";
}

// The written date form at its edges: the last day there is, a time of day
// kept, half seconds rounded (into the next day too), a date-only
// value (stored negated) by its date, and nothing for a value past 9999.
TEST_F(EASContacts, WrittenDateForms) {
  TDateTime day9999 = 0, day2016 = 0, noon = 0;
  ASSERT_TRUE(TryEncodeDate(9999, 12, 31, day9999));
  ASSERT_TRUE(TryEncodeDate(2016, 1, 28, day2016));
  ASSERT_TRUE(TryEncodeTime(12, 5, 9, 0, noon));
  // A TDateTime counts days, so one second is 1/86400.
  const TDateTime second = 1.0 / 86400;
  // The time goes out as stored, with "Z" added and no zone conversion. 12:05:09.6 rounds to
  // 12:05:10, and 23:59:59.6 on 28 January to midnight of the 29th. The same rounding on the last
  // day of 9999 would reach year 10000, so the element is written but empty, unlike a date of 0,
  // which gives no element at all.
  const struct {
    TDateTime Value;
    const char* Text;
  } cases[] = {
      {day9999 + noon, "9999-12-31T12:05:09.000Z"},
      {day2016 + noon, "2016-01-28T12:05:09.000Z"},
      {-(day2016), "2016-01-28T00:00:00.000Z"},
      {day2016 + noon + 0.6 * second, "2016-01-28T12:05:10.000Z"},
      {day2016 + 1 - 0.4 * second, "2016-01-29T00:00:00.000Z"},
      {day9999 + 1 - 0.4 * second, ""},
  };
  for (const auto& c : cases) {
    TvCard card;
    card.Name.FamilyName = "Lee";
    card.BDay = c.Value;
    EXPECT_EQ(Element(VCardToEASXML(card, true, 0), "Contacts:Birthday"), c.Text) << c.Text;
  }
}

TEST_F(EASContacts, ActiveSyncContactForm) {
  TvCard card;
  FillFull(card);
  const std::string xml = VCardToEASXML(card, true, 0);
  // Searching backwards from position 0 can only match at the very start, so this tests that the
  // document begins with the text.
  EXPECT_EQ(xml.rfind("<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
                      "xmlns:AirSyncBase=\"urn:AirSyncBase\">",
                      0),
            0u)
      << xml;
  EXPECT_EQ(Element(xml, "Contacts:Birthday"), "1980-05-18T00:00:00.000Z");
  EXPECT_EQ(Element(xml, "Contacts:Anniversary"), "<absent>");  // 0: not written
  EXPECT_EQ(Element(xml, "Contacts:LastName"), "Lee");
  EXPECT_EQ(Element(xml, "Contacts:WebPage"), "http://work.example");
  // Addresses a device would split are quoted; each goes out once.
  EXPECT_EQ(Element(xml, "Contacts:Email1Address"), "\"x;y@example.com\"");
  EXPECT_EQ(Element(xml, "Contacts:Email2Address"), "z@example.com");
  EXPECT_EQ(Element(xml, "Contacts:Email3Address"), "w@example.com");
  // Three distinct IM addresses at most; the number ends the name.
  EXPECT_EQ(Element(xml, "Contacts2:IMAddress"), "a@im");
  EXPECT_EQ(Element(xml, "Contacts2:IMAddress2"), "b@im");
  EXPECT_EQ(Element(xml, "Contacts2:IMAddress3"), "c@im");
  // WORK VOICE without PREF is the second business number.
  EXPECT_EQ(Element(xml, "Contacts:BusinessTelephoneNumber"), "");
  EXPECT_EQ(Element(xml, "Contacts:Business2TelephoneNumber"), "200");
  EXPECT_EQ(Element(xml, "Contacts2:CompanyMainTelephoneNumber"), "");
  EXPECT_EQ(Element(xml, "Contacts:HomeAddressStreet"), "Main St 1");
  EXPECT_EQ(Element(xml, "Contacts:Picture"), Base64EncodeStr(card.Photo.Data));
  const std::vector<std::string> names = ElementNames(xml);
  // These are missing for different reasons: some are sent only in full items, such as the
  // certificate and the post office box, and the business address because the card has no address
  // of that kind.
  for (const char* sifOnly : {"Certificate", "Sensitivity", "Gender", "Attachments", "OtherTelephoneNumber",
                              "Contacts:HomeAddressPostOfficeBox", "Contacts:BusinessAddressCity"})
    EXPECT_FALSE(Has(names, sifOnly)) << sifOnly;
  ASSERT_TRUE(Has(names, "Contacts:Categories"));
  // Category lies one level below the children that Element looks at, hence the search in the
  // text. The card's "A, B" is split at the comma into separate elements, which carry no prefix.
  EXPECT_NE(xml.find("<Category>A</Category>"), std::string::npos) << xml;
}

TEST_F(EASContacts, ActiveSyncFullItemForm) {
  TvCard card;
  FillFull(card);
  const std::string xml = VCardToEASXML(card, true, easFullItem);
  // The markers and the line breaks next to them are gone, but the break between the two Base64
  // lines stays. The recipient form further down removes that one too.
  EXPECT_EQ(Element(xml, "Certificate"), "TUlJ\r\nQ0VS");
  EXPECT_EQ(Element(xml, "Sensitivity"), "2");
  // The numbers are crossed: Sex 1 is written as Gender 2 and Sex 2 as Gender 1. The reader
  // crosses them back, so the round trip below ends at 1 again.
  EXPECT_EQ(Element(xml, "Gender"), "2");
  EXPECT_EQ(Element(xml, "Profession"), "Engineer");
  EXPECT_EQ(Element(xml, "OtherTelephoneNumber"), "900");  // flag 0 has no type word
  // The card's only fax number is a WORK one, which must not appear here as well.
  EXPECT_EQ(Element(xml, "OtherFaxNumber"), "");
  EXPECT_EQ(Element(xml, "HomeWebpage"), "http://home.example");
  EXPECT_EQ(Element(xml, "Contacts:HomeAddressPostOfficeBox"), "PO 7");
  EXPECT_NE(xml.find("<Value>http://x.example/a.pdf</Value>"), std::string::npos) << xml;

  // Read back, the card keeps what the form carries.
  TvCard back;
  EASContactToVCard(xml, true, easFullItem, &back);
  EXPECT_EQ(back.FN, card.FN);
  EXPECT_EQ(back.Name.GivenName, "Ann");
  EXPECT_EQ(back.Sex, 1u);
  EXPECT_EQ(back.Class_, vcPrivate);  // the form knows only normal and private
  EXPECT_EQ(back.Categories, "A,B");
  EXPECT_DOUBLE_EQ(back.BDay, At(1980, 5, 18));
  EXPECT_EQ(back.Photo.Data, card.Photo.Data);
  ASSERT_EQ(back.Attachments.size(), 1u);
  EXPECT_EQ(back.Attachments[0].Value, "http://x.example/a.pdf");
  // Three instead of the original four, because the repeated address was written only once.
  ASSERT_EQ(back.Email.size(), 3u);
  EXPECT_EQ(back.Email[1].Email, "z@example.com");
  // A quoted address keeps one pair of quotes however often it travels.
  EXPECT_EQ(Element(VCardToEASXML(back, true, easFullItem), "Contacts:Email1Address"), "\"x;y@example.com\"");
  ASSERT_EQ(back.IM.size(), 3u);
  EXPECT_EQ(back.IM[2].IM, "c@im");
  EXPECT_EQ(back.Note, card.Note);
}

// Every phone element of a full item comes back in its own element alone,
// read straight from the item and read back from the card's text: each
// rule's type flags, up to the highest positions, pick out its number.
TEST_F(EASContacts, EachPhoneElementComesBackToItself) {
  // The second column is the prefix the writer uses. The item that is read below carries the names
  // without any prefix, which the reader is expected to accept in a full item. A new phone element
  // belongs in this table.
  const char* const kElements[][2] = {
      {"AssistnameTelephoneNumber", "Contacts:"}, {"BusinessFaxNumber", "Contacts:"},
      {"BusinessTelephoneNumber", "Contacts:"},   {"Business2TelephoneNumber", "Contacts:"},
      {"CarTelephoneNumber", "Contacts:"},        {"CompanyMainTelephoneNumber", "Contacts2:"},
      {"HomeFaxNumber", "Contacts:"},             {"HomeTelephoneNumber", "Contacts:"},
      {"Home2TelephoneNumber", "Contacts:"},      {"MobileTelephoneNumber", "Contacts:"},
      {"PagerNumber", "Contacts:"},               {"RadioTelephoneNumber", "Contacts:"},
      {"CallbackTelephoneNumber", ""},            {"ISDNNumber", ""},
      {"OtherFaxNumber", ""},                     {"PrimaryTelephoneNumber", ""},
      {"TelexNumber", ""},                        {"HearingTelephoneNumber", ""},
      {"OtherTelephoneNumber", ""}};
  for (const auto& [element, prefix] : kElements) {
    // The number contains the name of its element, so it is unique and a failure shows where it
    // came from.
    const std::string number = std::string("+1 ") + element;
    TvCard read;
    const std::string vcard = EASContactToVCard(
        EAS("<FileAs>P</FileAs><" + std::string(element) + ">" + number + "</" + element + ">"), true, easFullItem,
        &read);
    TvCard back;
    // Second way round: the card's text is parsed into another card. This only works if the text
    // form can express each flag by which the phone rules tell their entries apart.
    ASSERT_TRUE(back.SetVersit(vcard)) << element;
    for (const TvCard* card : {&read, &back}) {
      const std::string xml = VCardToEASXML(*card, true, easFullItem);
      EXPECT_EQ(Element(xml, std::string(prefix) + element), number) << element << "\n" << vcard;
      size_t found = 0;
      // Counts how often the number is the complete text of an element. The brackets on both sides
      // keep a longer text that merely contains it from counting, and the step of one moves past
      // the hit just found.
      for (size_t at = 0; (at = xml.find(">" + number + "<", at)) != std::string::npos; ++at) ++found;
      // More than one hit would mean that a second phone rule also claimed the entry, and the
      // number would multiply with every sync.
      EXPECT_EQ(found, 1u) << element << "\n" << xml;
    }
  }
}

TEST_F(EASContacts, SIFForm) {
  TvCard card;
  FillFull(card);
  const std::string xml = VCardToEASXML(card, false, 0);
  EXPECT_EQ(xml.rfind("<contact>", 0), 0u) << xml;
  // SIF readers want line breaks, quotes and apostrophes raw.
  EXPECT_NE(xml.find("<Body>line 1\nit's \"quoted\" &amp; &lt;b&gt;</Body>"), std::string::npos) << xml;
  // The quoting of addresses that contain a semicolon belongs to the ActiveSync form; here the
  // address stays bare.
  EXPECT_NE(xml.find("<Email1Address>x;y@example.com</Email1Address>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Birthday>19800518</Birthday>"), std::string::npos) << xml;
  // A date of 0 gives an empty element here, while the ActiveSync form leaves the element out.
  EXPECT_NE(xml.find("<Anniversary/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Photo TYPE=\"image/png\">"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("Gender"), std::string::npos);
  EXPECT_EQ(xml.find("Attachments"), std::string::npos);
  EXPECT_EQ(xml.find("Contacts:"), std::string::npos);

  TvCard back;
  EASContactToVCard(xml, false, 0, &back);
  EXPECT_EQ(back.Note, card.Note);
  EXPECT_EQ(back.Photo.Type_, "image/png");
  // The fresh card starts without a stored confidential level, so the "2" in the form can only
  // come back as private.
  EXPECT_EQ(back.Class_, vcPrivate);
}

TEST_F(EASContacts, NameOnlyCardsAndGroups) {
  TvCard card;
  card.FN = "Only FN";
  const std::string partial = VCardToEASXML(card, true, 0);
  // A card with nothing but FN would reach the device without a name, so its FN is also sent as
  // the last name. The full item below leaves the last name empty, because there an invented one
  // would be stored on reading back.
  EXPECT_EQ(Element(partial, "Contacts:LastName"), "Only FN");
  EXPECT_EQ(Element(partial, "Contacts:FileAs"), "Only FN");
  EXPECT_EQ(Element(VCardToEASXML(card, true, easFullItem), "Contacts:LastName"), "");

  TvCard group;
  group.Kind = vkGroup;
  group.FN = "Team";
  group.Email.push_back(TvCardEmail{{}, false, "a@example.com", "A"});
  // A group can only be expressed as an ActiveSync full item. Every other form tried here gives an
  // empty string, so callers must be ready for no document at all.
  EXPECT_EQ(VCardToEASXML(group, false, easFullItem), "");
  EXPECT_EQ(VCardToEASXML(group, true, 0), "");
  const std::string list = VCardToEASXML(group, true, easFullItem);
  EXPECT_EQ(Element(list, "DLName"), "Team");
  EXPECT_NE(list.find("<Member>"), std::string::npos) << list;
  TvCard back;
  EASContactToVCard(list, true, easFullItem, &back);
  EXPECT_EQ(back.Kind, vkGroup);
  ASSERT_EQ(back.Email.size(), 1u);
  EXPECT_EQ(back.Email[0].Name, "A");
}

TEST_F(EASContacts, RecipientAndGALForms) {
  TvCard card;
  FillFull(card);
  // With both options set the recipient form wins over the GAL form.
  const std::string recipient = VCardToEASXML(card, true, easRecipient | easGAL);
  EXPECT_EQ(recipient.rfind("<Recipient>", 0), 0u) << recipient;
  EXPECT_EQ(Element(recipient, "Name"), "Ann Lee");
  EXPECT_EQ(Element(recipient, "Email1Address"), "\"x;y@example.com\"");
  EXPECT_EQ(Element(recipient, "Certificate"), "TUlJQ0VS");  // re-encoded without line breaks

  const std::string gal = VCardToEASXML(card, true, easGAL);
  EXPECT_EQ(gal.rfind("<Properties>", 0), 0u) << gal;
  EXPECT_EQ(Element(gal, "Gal:LastName"), "Lee");
  // The GAL form has a single business number and takes the WORK VOICE entry even without PREF.
  // The contact form sends that same entry as the second business number.
  EXPECT_EQ(Element(gal, "Gal:BusinessTelephoneNumber"), "200");
  EXPECT_EQ(Element(gal, "Gal:MobileTelephoneNumber"), "400");
  EXPECT_EQ(Element(gal, "Gal:Email1Address"), "\"x;y@example.com\"");
  // Only the first address is sent in this form, although the card has three distinct ones.
  EXPECT_EQ(Element(gal, "Gal:Email2Address"), "<absent>");
}

TEST_F(EASContacts, CertificateMarkers) {
  const std::string body(30, 'Q');
  // The begin marker is 27 characters long. In the second case the text before the body is 28
  // characters and the first 26 are dropped, so its last two digits, "67", stay in front of the
  // body. Without the end marker, or with nothing between the markers, the certificate is empty.
  struct TCase {
    std::string Key, Certificate;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----", body},
      // Without the begin marker the body starts where the marker's end
      // would be, at the 27th character.
      {"0123456789012345678901234567" + body + "-----END CERTIFICATE-----", "67" + body},
      {"-----BEGIN CERTIFICATE-----" + body, ""},
      {body, ""},
      {"-----BEGIN CERTIFICATE----------END CERTIFICATE-----", ""},
  };
  for (const TCase& c : cases) {
    TvCard card;
    card.Key = c.Key;
    // The SIF form writes Certificate without any option, which makes it the shortest way to the
    // marker handling.
    EXPECT_EQ(Element(VCardToEASXML(card, false, 0), "Certificate"), c.Certificate) << c.Key;
  }
}

TEST_F(EASContacts, StructuredBodies) {
  TvCard card;
  card.Note = "a < b";
  const std::string plain = VCardToEASXML(card, true, easStructuredBody);
  EXPECT_NE(plain.find("<Type>1</Type>"), std::string::npos) << plain;
  EXPECT_EQ(Element(plain, "AirSyncBase:NativeBodyType"), "2");
  const std::string html = VCardToEASXML(card, true, easStructuredBody | easHTMLBody);
  EXPECT_NE(html.find("<Type>2</Type>"), std::string::npos) << html;
  // The note is escaped twice: "<" becomes "&lt;" for the HTML, and its ampersand is then escaped
  // again for the XML around it. Reading must undo both steps to get "a < b" back.
  EXPECT_NE(html.find("a &amp;lt; b"), std::string::npos) << html;
  TvCard back;
  EASContactToVCard(html, true, easStructuredBody, &back);
  EXPECT_EQ(back.Note.find("a < b") != std::string::npos, true) << back.Note;
  // An empty note gives no native body type in the plain form, while the HTML option still sends
  // an empty HTML document.
  card.Note.clear();
  EXPECT_EQ(Element(VCardToEASXML(card, true, easStructuredBody), "AirSyncBase:NativeBodyType"), "<absent>");
  EXPECT_NE(VCardToEASXML(card, true, easStructuredBody | easHTMLBody).find("&lt;HTML&gt;&lt;/HTML&gt;"),
            std::string::npos);
}

TEST_F(EASContacts, SIFUnescapes) {
  // Only the quotes and line break characters are turned back, by exact lower-case name. "&amp;"
  // must stay, since a raw ampersand would make the document invalid XML.
  EXPECT_EQ(SIFUnescapeXML("&apos;&quot;&#13;&#10;&amp;&APOS;"), "'\"\r\n&amp;&APOS;");
}

// A third-party reader accepts every document the writer produces.
TEST_F(EASContacts, WrittenDocumentsAreWellFormed) {
  // Name and member carry markup characters and quotes, so the list form is checked for escaping
  // too.
  TvCard group;
  group.Kind = vkGroup;
  group.FN = "T & <x>";
  group.Email.push_back(TvCardEmail{{}, false, "a@example.com", "\"A\""});
  TvCard card;
  FillFull(card);
  // One document for each kind of output: contact, full item with HTML body, SIF, recipient, GAL
  // and distribution list. A new output form should be added here.
  const std::vector<std::string> documents = {
      VCardToEASXML(card, true, 0),
      VCardToEASXML(card, true, easFullItem | easStructuredBody | easHTMLBody),
      VCardToEASXML(card, false, 0),
      VCardToEASXML(card, true, easRecipient),
      VCardToEASXML(card, true, easGAL),
      VCardToEASXML(group, true, easFullItem),
  };
  test::ExpectXmllintAccepts(documents);
}

}  // namespace
}  // namespace gs
