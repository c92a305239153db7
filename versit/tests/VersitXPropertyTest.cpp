// The X-property layer: extension properties and parameters remembered on
// parse and put back after the document class rebuilt its property list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/MD5.h"
#include "versit/VersitUnit.h"
#include "versit/VersitUnitCard.h"

namespace gs {
namespace {

const char kCard[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\nX-SKYPE:joe\r\nEMAIL;TYPE=HOME:a@x\r\n"
    "EMAIL;TYPE=WORK;X-PRIMARY=1:b@x\r\nX-PHOTO;ENCODING=b:AAEC\r\nX-URL;VALUE=URI:http://h/a,b\r\n"
    "X-NOTE;VALUE=TEXT:a,b\r\nEND:VCARD\r\n";

// What a document class does before writing: rebuild the mapped properties
// from its fields (here FN and the e-mail addresses) on a cleared list.
void Rebuild(TXVersitParser& p, std::initializer_list<const char*> emails) {
  p.ClearVersit(true);
  p.Data.ObjectType = "VCARD";
  p.AddItem("FN", "Joe", veNone);
  for (const char* e : emails) p.AddItem("EMAIL", e, veNone);
}

TEST(VersitXProperties, RememberedAndRestoredAfterRebuild) {
  TXVersitParser p(kCard);
  Rebuild(p, {"a@x", "b@x"});
  EXPECT_EQ(p.GetVersit(),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\nEMAIL:a@x\r\nEMAIL;X-PRIMARY=1:b@x\r\nX-SKYPE:joe\r\n"
            "X-PHOTO;ENCODING=BASE64:AAEC\r\nX-URL;VALUE=URI:http://h/a,b\r\nX-NOTE;VALUE=TEXT:a\\,b\r\n"
            "END:VCARD\r\n");
}

// A value that is not text goes back as it was read, unless it holds a line
// break: written as it is, its second line would come back as a property
// of its own.
TEST(VersitXProperties, AVerbatimValueKeepsItsLineBreaksInside) {
  for (const char* version : {"2.1", "3.0"}) {
    const std::string card = std::string("BEGIN:VCARD\r\nVERSION:") + version +
                             "\r\nFN:Joe\r\nX-URL;VALUE=URI;ENCODING=QUOTED-PRINTABLE:http://h/=0D=0A"
                             "ATTENDEE:mailto:e@x\r\nEND:VCARD\r\n";
    TXVersitParser p(card);
    Rebuild(p, {});
    const std::string text = p.GetVersit();
    EXPECT_EQ(text.find("\nATTENDEE"), std::string::npos) << text;
    TXVersitParser back(text);
    ASSERT_EQ(back.X.size(), 1u) << text;
    EXPECT_EQ(back.X[0].Name, "X-URL");
    EXPECT_EQ(back.X[0].Value, "http://h/\r\nATTENDEE:mailto:e@x") << text;
    EXPECT_EQ(back.FindItem("ATTENDEE"), nullptr) << text;
  }
}

TEST(VersitXProperties, ParametersFollowAChangedValue) {
  TXVersitParser p(kCard);
  ASSERT_TRUE(p.AttributeExists("X-PRIMARY", "EMAIL", MD5String("b@x", true)));
  // Without moving them, the remembered parameters stay with the old value.
  Rebuild(p, {"a@x", "c@x"});
  EXPECT_EQ(p.GetVersit().find("X-PRIMARY"), std::string::npos);

  TXVersitParser q(kCard);
  q.AttributesChangeHash("EMAIL", MD5String("b@x", true), MD5String("c@x", true));
  Rebuild(q, {"a@x", "c@x"});
  EXPECT_NE(q.GetVersit().find("EMAIL;X-PRIMARY=1:c@x\r\n"), std::string::npos);
}

TEST(VersitXProperties, FindAndDelete) {
  TXVersitParser p("BEGIN:VCARD\r\nX-A:1\r\nX-B:2\r\nX-A:3\r\nEND:VCARD");
  EXPECT_EQ(p.FindX("X-A"), 0);
  EXPECT_EQ(p.FindX("X-A", false, true), 2);
  EXPECT_EQ(p.FindX("x-a"), -1);
  EXPECT_TRUE(p.DeleteX("X-A", true));
  EXPECT_FALSE(p.DeleteX("X-A"));
  EXPECT_EQ(p.FindX("X-B"), 1);
  Rebuild(p, {});
  EXPECT_EQ(p.GetVersit(), "BEGIN:VCARD\r\nFN:Joe\r\nX-B:2\r\nEND:VCARD\r\n");
}

// A listed name is remembered only for a key that is the whole name:
// names of its length with its first byte (NOTE beside NAME), a longer or
// shorter one, and a grouped property by its key.
TEST(VersitXProperties, RelatedNamesMatchWholeKeys) {
  TXVersitParser p;
  p.X_Related = {"NAME", "TZ"};
  ASSERT_TRUE(p.SetVersit("BEGIN:VCARD\r\nNOTE:n\r\nNAMES:s\r\nTZ:+01:00\r\nNAM:m\r\nT:t\r\nNAME:a\r\n"
                          "ITEM1.NAME:g\r\nTZA:z\r\nEND:VCARD"));
  std::vector<std::string> names;
  for (const TVersitAttribute& x : p.X) names.push_back(x.Name + "=" + x.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"TZ=+01:00", "NAME=a", "ITEM1.NAME=g"}));
}

// Cards share one list of related names until one is given its own: the
// list given to one card reaches neither the others nor cards made later,
// and a copy keeps what it was copied from.
TEST(VersitXProperties, CardRelatedNamesSharedUntilAssigned) {
  const std::vector<std::string> kDefault = {"RELATED", "SOURCE", "NAME", "DDAY", "BIRTH",
                                             "DEATH",   "LANG",   "CALURI", "TZ"};
  const char kText[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:f\r\nTZ:+01:00\r\nLANG:de\r\nEND:VCARD\r\n";
  auto remembered = [](const TXVersitParser& p) {
    std::vector<std::string> names;
    for (const TVersitAttribute& x : p.X) names.push_back(x.Name);
    return names;
  };
  TvCard own, other;
  EXPECT_EQ(own.X_Related.Names(), kDefault);
  own.X_Related = {"LANG"};
  EXPECT_EQ(other.X_Related.Names(), kDefault);
  EXPECT_EQ(TvCard().X_Related.Names(), kDefault);

  ASSERT_TRUE(own.SetVersit(kText));
  ASSERT_TRUE(other.SetVersit(kText));
  EXPECT_EQ(remembered(own), (std::vector<std::string>{"LANG"}));
  EXPECT_EQ(remembered(other), (std::vector<std::string>{"TZ", "LANG"}));

  TVersitNameList copy = own.X_Related;
  own.X_Related = other.X_Related;
  EXPECT_EQ(copy.Names(), (std::vector<std::string>{"LANG"}));
  EXPECT_EQ(own.X_Related.Names(), kDefault);
  own.X_Related = std::vector<std::string>{"TZ"};
  ASSERT_EQ(own.X_Related.size(), 1u);
  EXPECT_EQ(own.X_Related[0], "TZ");
  EXPECT_EQ(other.X_Related.size(), kDefault.size());
}

TEST(VersitXProperties, RelatedNamesAccumulationAndClearing) {
  TXVersitParser p;
  p.X_Related = {"RELATED"};
  ASSERT_TRUE(p.SetVersit("BEGIN:VCARD\r\nRELATED;TYPE=friend:urn:x\r\nX-A:1\r\nEND:VCARD"));
  ASSERT_TRUE(p.SetVersit("BEGIN:VCARD\r\nX-B:2\r\nEND:VCARD"));
  ASSERT_EQ(p.X.size(), 3u);
  EXPECT_EQ(p.X[0].Name, "RELATED");
  EXPECT_TRUE(p.AttributeExists("TYPE", "RELATED", MD5String("urn:x", true)));
  Rebuild(p, {});
  EXPECT_EQ(p.GetVersit(),
            "BEGIN:VCARD\r\nFN:Joe\r\nRELATED;TYPE=friend:urn:x\r\nX-A:1\r\nX-B:2\r\nEND:VCARD\r\n");

  p.ClearVersit(false);
  EXPECT_TRUE(p.X.empty());
  EXPECT_TRUE(p.X_Attributes.empty());
  EXPECT_EQ(p.X_Related.size(), 1u);

  TVersitAttributeList list;
  TVersitAttribute* a = AddVersitAttribute(list, "X-K", "v", "TEL", "h");
  EXPECT_EQ(a->PropName, "TEL");
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace gs
