// The vCard object: cards built in code and written in 4.0 and 2.1, cards
// of each version read into fields, and what passes through a read and a
// write unchanged. Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Components/Lib/Base64.h"
#include "testsupport/ZoneFixture.h"
#include "testsupport/TestSupport.h"
#include "versit/tests/CardTypes.h"
#include "versit/VersitUnitCard.h"

namespace gs {
namespace {

using VersitCards = test::ZoneTest;

using test::TypesOf;
using test::TypeWords;

// The picture holds a zero byte and two bytes above 0x7F, so a path that treated the value as a C
// string would cut it after four bytes. Its ten bytes encode to sixteen Base64 characters, the
// last two of them padding.
const std::string kPhoto = test::Bytes({0x89, 'P', 'N', 'G', 0, 1, 2, 3, 0xFF, 0xFE});

// Scalar fields are overwritten, but addresses, URLs, phones, e-mails and IM entries are appended.
// Call it once on a fresh card, because a second call would double the lists. The texts in
// BuiltInCodeAndWritten spell out these values, so a change here has to be carried into both of
// them.
void FillCard(TvCard& card, const TDateTime modified, const TDateTime birthday) {
  card.FN = "Jos\xC3\xA9 M\xC3\xBCller";
  card.Name = TvCardName{"M\xC3\xBCller", "Jos\xC3\xA9", "Maria", "Dr.", "Jr."};
  card.Categories = "friends, work";
  card.Note = "line1\nline2";
  card.UID = "u1";
  card.Class_ = vcPrivate;
  card.NickName = "Pepe";
  // The field and the X-WAB-GENDER property number the sexes the other way round: 2 here is
  // written as SEX:2 but as X-WAB-GENDER:1.
  card.Sex = 2;
  card.Photo = TvCardPicture{kPhoto, "image/png"};
  card.BDay = birthday;
  card.Modified = modified;
  card.Org.Title = "CTO";
  // The comma tests escaping: 4.0 writes it as "\," in ORG, 2.1 leaves it bare, and both must read
  // back as the same name.
  card.Org.OrgName = "ACME, Inc.";
  card.Org.OrgUnit = "R&D";
  TvCardAddress& home = card.Address.emplace_back();
  home.Types = TypesOf(VersitAddressTypes, {"HOME"});
  home.Street = "Hauptstr. 1";
  home.Locality = "Berlin";
  home.PostalCode = "10115";
  home.Country = "Germany";
  home.Label_ = "Hauptstr. 1\n10115 Berlin";
  TvCardAddress& box = card.Address.emplace_back();  // post office and extended only: not written
  box.PostOffice = "PO 5";
  box.Extended = "c/o";
  // A label goes out only with its address. Neither an ADR nor a LABEL line appears for this
  // entry, which is why the cards read back below have one address and not two.
  box.Label_ = "lost";
  card.URL.push_back(TvCardURL{TypesOf(VersitURLTypes, {"WORK"}), "http://a.example"});
  card.Phone.push_back(TvCardPhone{TypesOf(VersitPhoneTypes, {"WORK", "VOICE"}), "+49 30 1"});
  card.Phone.push_back(TvCardPhone{TypesOf(VersitPhoneTypes, {"CELL"}), "+49 170 2"});
  card.Email.push_back(TvCardEmail{TypesOf(VersitEmailTypes, {"INTERNET", "PREF"}), false, "jose@example.org", ""});
  card.IM.push_back(TvCardIM{TypesOf(VersitIMTypes, {"HOME"}), "xmpp:jose@example.org"});
}

TEST_F(VersitCards, BuiltInCodeAndWritten) {
  TvCard card;
  FillCard(card, At(2024, 1, 15, 10), At(1980, 4, 15));
  // Berlin is an hour ahead of UTC in January, so 10:00 becomes 090000Z. FillCard sets no DTStamp,
  // yet DTSTAMP is written, with the modification time. The blank after the comma in the
  // categories is dropped. ORG ends in an empty third part, and ADR begins with two empty ones for
  // the post office and the extended address.
  EXPECT_EQ(card.GetVersit(true),
            "BEGIN:VCARD\r\nVERSION:4.0\r\n"
            "CATEGORIES:friends,work\r\n"
            "FN:Jos\xC3\xA9 M\xC3\xBCller\r\n"
            "N:M\xC3\xBCller;Jos\xC3\xA9;Maria;Dr.;Jr.\r\n"
            "NOTE:line1\\nline2\r\n"
            "UID:u1\r\nCLASS:PRIVATE\r\nNICKNAME:Pepe\r\nSEX:2\r\nX-WAB-GENDER:1\r\n"
            "PHOTO;TYPE=image/png;ENCODING=BASE64;VALUE=BINARY:" +
                Base64EncodeStr(kPhoto) +
                "\r\n"
                "BDAY:19800415\r\nREV:20240115T090000Z\r\nDTSTAMP:20240115T090000Z\r\n"
                "TITLE:CTO\r\nORG:ACME\\, Inc.;R&D;\r\n"
                "ADR;TYPE=HOME:;;Hauptstr. 1;Berlin;;10115;Germany\r\n"
                "LABEL;TYPE=HOME:Hauptstr. 1\\n10115 Berlin\r\n"
                "URL;TYPE=WORK:http://a.example\r\n"
                "TEL;TYPE=WORK,VOICE:+49 30 1\r\nTEL;TYPE=CELL:+49 170 2\r\n"
                "EMAIL;TYPE=INTERNET,PREF:jose@example.org\r\n"
                "IMPP;TYPE=HOME:xmpp:jose@example.org\r\n"
                "END:VCARD\r\n");
  // Written again, the same text: nothing accumulates.
  EXPECT_EQ(card.GetVersit(true), card.GetVersit(true));

  TvCard old;
  // The format alone decides the version written: vf7bit gives 2.1, and the untouched default of
  // the first card gives 4.0.
  old.Data.Format = vf7bit;
  FillCard(old, At(2024, 1, 15, 10), At(1980, 4, 15));
  // Where 2.1 differs: values with non-ASCII bytes get CHARSET and quoted-printable, while a value
  // with just a line break gets quoted-printable alone. Type words stand bare as separate
  // parameters, and SEX is left out. The URL loses its WORK type altogether, so URL types are not
  // among the fields compared after reading back.
  EXPECT_EQ(old.GetVersit(true),
            "BEGIN:VCARD\r\nVERSION:2.1\r\n"
            "CATEGORIES:friends,work\r\n"
            "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=C3=A9 M=C3=BCller\r\n"
            "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Jos=C3=A9;Maria;Dr.;Jr.\r\n"
            "NOTE;ENCODING=QUOTED-PRINTABLE:line1=0Aline2\r\n"
            "UID:u1\r\nCLASS:PRIVATE\r\nNICKNAME:Pepe\r\nX-WAB-GENDER:1\r\n"
            "PHOTO;TYPE=image/png;ENCODING=BASE64;VALUE=BINARY:" +
                Base64EncodeStr(kPhoto) +
                "\r\n"
                "BDAY:19800415\r\nREV:20240115T090000Z\r\nDTSTAMP:20240115T090000Z\r\n"
                "TITLE:CTO\r\nORG:ACME, Inc.;R&D;\r\n"
                "ADR;HOME:;;Hauptstr. 1;Berlin;;10115;Germany\r\n"
                "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:Hauptstr. 1=0A10115 Berlin\r\n"
                "URL:http://a.example\r\n"
                "TEL;WORK;VOICE:+49 30 1\r\nTEL;CELL:+49 170 2\r\n"
                "EMAIL;INTERNET;PREF:jose@example.org\r\n"
                "IMPP;HOME:xmpp:jose@example.org\r\n"
                "END:VCARD\r\n");

  // Each reads back into the same fields.
  for (TvCard* written : {&card, &old}) {
    // Both texts are compared with the fields of the first card, since FillCard gave the two the
    // same values. Just the line breaks differ by version, hence the tests on which card was
    // written.
    TvCard back;
    ASSERT_TRUE(back.SetVersit(written->GetVersit(true)));
    EXPECT_EQ(back.FN, card.FN);
    EXPECT_EQ(back.Name.FamilyName, card.Name.FamilyName);
    EXPECT_EQ(back.Name.SuffixName, "Jr.");
    // 4.0 writes the line break as "\n", which reads as CR LF; 2.1 as =0A.
    EXPECT_EQ(back.Note, written == &card ? "line1\r\nline2" : "line1\nline2");
    EXPECT_EQ(back.Class_, vcPrivate);
    // The 2.1 text has no SEX line, so there the 2 comes back from X-WAB-GENDER:1.
    EXPECT_EQ(back.Sex, 2u);
    EXPECT_EQ(back.Photo.Data, kPhoto);
    EXPECT_EQ(back.Photo.Type_, "image/png");
    EXPECT_EQ(back.BDay, At(1980, 4, 15));
    // The time has gone to UTC text and back to local time, and that arithmetic may leave a
    // rounding difference in a floating-point value. The birthday above is a plain date and is
    // compared exactly.
    EXPECT_NEAR(back.Modified, At(2024, 1, 15, 10), 1e-9);
    EXPECT_EQ(back.Org.OrgName, "ACME, Inc.");
    EXPECT_EQ(back.Org.OrgUnit, "R&D");
    ASSERT_EQ(back.Address.size(), 1u);
    EXPECT_EQ(back.Address[0].Street, "Hauptstr. 1");
    EXPECT_EQ(back.Address[0].Label_, written == &card ? "Hauptstr. 1\r\n10115 Berlin" : "Hauptstr. 1\n10115 Berlin");
    EXPECT_EQ(TypeWords(back.Address[0].Types, VersitAddressTypes), "HOME");
    ASSERT_EQ(back.Phone.size(), 2u);
    EXPECT_EQ(TypeWords(back.Phone[0].Types, VersitPhoneTypes), "WORK,VOICE");
    ASSERT_EQ(back.Email.size(), 1u);
    EXPECT_EQ(TypeWords(back.Email[0].Types, VersitEmailTypes), "INTERNET,PREF");
  }
}

// GetVersitText writes the text from the fields without the property list
// where it can: the same bytes as GetVersit(true), which rebuilds the list,
// and for the cards it does not handle itself GetVersit(true) outright.
// Each card is made twice, once for each path.
TEST_F(VersitCards, TextFromFieldsIsTheRebuiltListsText) {
  // One value that brings together long runs, two- and three-byte UTF-8 characters, the characters
  // that need escaping, a CR LF, a tab and a control byte. Mind the letters after hex escapes:
  // "\x01g" ends at the g because g is no hex digit, while a letter from a to f there would be
  // taken into the escape.
  const std::string longNote = "Notes: " + std::string(150, 'x') + "\xC3\xA9\xC3\xA9 a,b;c\\d\r\ne\tf\x01g " +
                               std::string(200, 'y') + "\xE2\x82\xAC";
  const struct {
    const char* Name;
    // Make runs once for each of the two cards, so it has to build the same card every time and
    // must not depend on state it changes itself.
    std::function<void(TvCard&)> Make;
    bool Direct;  // written from the fields, the property list left empty
  } cases[] = {
      {"empty", [](TvCard&) {}, true},
      {"full", [&](TvCard& c) { FillCard(c, At(2024, 1, 15, 10), At(1980, 4, 15)); }, true},
      {"escapes, folding and control bytes",
       [&](TvCard& c) {
         c.FN = " lead and trail ";
         c.Note = longNote;
         c.Name.FamilyName = "a;b,c\\d";
         // Empty entries, outer blanks, a backslash and a semicolon within one list. The exact
         // result is not spelled out here; the test asks that both ways of writing agree on it.
         c.Categories = " , one ,, two\\three;four , ";
         c.Org.OrgUnit = "unit only";
         c.Mailer = "m";
         c.Geo = "1.5;2.5";
         c.SortString = "s";
         c.FBURL = "http://fb";
         c.ServerUID = "srv";
         c.AssistantName = "as";
         c.ManagerName = "ma";
         c.SpouseName = "sp";
         c.OfficeLocation = "of";
         c.Org.Role = "role";
         c.Class_ = vcConfidential;
         c.Sex = 1;
         c.Anniversary = At(2001, 2, 3);
         c.Created = At(2020, 5, 6, 7);
         c.Modified = At(2021, 5, 6, 7);
         // Unlike FillCard, this case gives DTStamp a time of its own, so a path that put the
         // modification time there regardless would show up.
         c.DTStamp = At(2022, 5, 6, 7);
         c.Phone.push_back(TvCardPhone{{}, "no type"});
         // Entries with an empty value or without types are here because both paths must agree on
         // whether such a line is written and how it looks.
         c.Phone.push_back(TvCardPhone{{}, ""});
         c.URL.push_back(TvCardURL{TypesOf(VersitURLTypes, {"HOME"}), "http://h"});
         c.URL.push_back(TvCardURL{{}, ""});
         c.Email.push_back(TvCardEmail{{}, false, "plain@example.org", ""});
         c.IM.push_back(TvCardIM{{}, "im:x"});
         c.Address.emplace_back().Locality = "only a town";
       },
       true},
      {"categories of blanks and commas only", [](TvCard& c) { c.Categories = " , ,"; }, true},
      {"binary values, HTML note, attachments",
       [](TvCard& c) {
         c.Key = test::Bytes({0, 1, 2, 0xFF});
         // A logo without a media type, next to a photo that has one and is long enough to need
         // folding.
         c.Org.Logo = TvCardPicture{"logo bytes", ""};
         c.Photo = TvCardPicture{std::string(300, 'p'), "image/gif"};
         c.AltNote = "<p>a;b</p>";
         c.Attachments.push_back(TvAttachment{vtURL, "a \"file\".txt", "http://x/a", "text/plain", 12});
         c.Attachments.push_back(TvAttachment{vtBinary, "", "raw bytes", "", 0});
       },
       true},
      {"group",
       [](TvCard& c) {
         c.Kind = vkGroup;
         c.FN = "Team";
         // The name of a group member is written into the CN parameter, where a quote, semicolon
         // or colon taken literally would end the parameter early.
         c.Email.push_back(TvCardEmail{{}, false, "ann@example.org", "Ann \"A\"; B: C"});
         c.Email.push_back(TvCardEmail{{}, false, "bob@example.org", ""});
       },
       true},
      {"3.0 card with kind, URLs by position and extensions read",
       [](TvCard& c) {
         // A failed ASSERT inside a lambda leaves the lambda and not the test, so the comparisons
         // below still run on whatever the card then holds. Extensions that merely pass through,
         // such as X-SKYPE and RELATED, do not keep a card from being written directly.
         ASSERT_TRUE(c.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\nX-KIND:org\r\nURL:http://h\r\n"
                                 "URL:http://w\r\nX-SKYPE:joe.s\r\nRELATED:urn:uuid:1\r\nX-EMPTY:\r\n"
                                 "TZ:-05:00\r\nEND:VCARD\r\n"));
       },
       true},
      {"4.0 card read with a yearless birthday",
       [](TvCard& c) {
         ASSERT_TRUE(c.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nBDAY:--0203\r\nEND:VCARD\r\n"));
       },
       true},
      {"remembered parameters and groups",
       [](TvCard& c) {
         // The group prefix, the X-ABC parameter and the word "text" have no field of their own.
         // They are remembered from the reading, and a card with such leftovers is written through
         // the rebuilt list.
         ASSERT_TRUE(c.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\n"
                                 "item1.EMAIL;type=INTERNET;X-ABC=1:joe@example.org\r\nitem1.X-ABLabel:x\r\n"
                                 "TEL;TYPE=text,cell:+1 555\r\nEND:VCARD\r\n"));
       },
       false},
      {"2.1 card", [&](TvCard& c) { c.Data.Format = vf7bit; FillCard(c, At(2024, 1, 15, 10), At(1980, 4, 15)); },
       false},
      {"output filter", [](TvCard& c) { c.FN = "F"; c.UID = "u"; c.Filter = "UID"; }, false},
      {"an all-day modification time", [](TvCard& c) { c.FN = "F"; c.Modified = -At(2024, 1, 15); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Two separate cards are needed because writing changes a card: GetVersit(true) fills the
    // property list, and had one card served both paths, the check for an empty list would say
    // nothing.
    TvCard direct, rebuilt;
    c.Make(direct);
    c.Make(rebuilt);
    const std::string text = direct.GetVersitText();
    EXPECT_EQ(text, rebuilt.GetVersit(true));
    // This has to come before GetVersit(true) is called on the same card below, since that call
    // rebuilds the list. For the cases marked false it proves that the fallback was really taken.
    EXPECT_EQ(direct.Data.Items.empty(), c.Direct);
    // The card is left as the rebuilding leaves it: written again either
    // way, the same text.
    EXPECT_EQ(direct.GetVersitText(), text);
    EXPECT_EQ(direct.GetVersit(true), text);
    // Writing may also set fields, so the time stamp and version left behind are compared as well
    // as the text.
    EXPECT_EQ(direct.DTStamp, rebuilt.DTStamp);
    EXPECT_EQ(direct.Data.Version, rebuilt.Data.Version);
  }
}

TEST_F(VersitCards, GroupCardsByVersion) {
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "4.0" : "2.1");
    TvCard group;
    if (!v4) group.Data.Format = vf7bit;
    group.Kind = vkGroup;
    group.FN = "Team";
    group.Email.push_back(TvCardEmail{{}, false, "ann@example.org", "Ann"});
    group.Email.push_back(TvCardEmail{{}, false, "bob@example.org", ""});
    // KIND and MEMBER carry these plain names in 4.0; in 2.1 the same lines go out under X- names,
    // and the reader has to map those back.
    const std::string kind = v4 ? "KIND" : "X-KIND", member = v4 ? "MEMBER" : "X-MEMBER";
    const std::string text = group.GetVersit(true);
    EXPECT_EQ(text, "BEGIN:VCARD\r\nVERSION:" + std::string(v4 ? "4.0" : "2.1") + "\r\n" + kind +
                        ":group\r\nFN:Team\r\nN:;;;;\r\n" + member + ";CN=Ann:mailto:ann@example.org\r\n" + member +
                        ":mailto:bob@example.org\r\nEND:VCARD\r\n");

    TvCard back;
    ASSERT_TRUE(back.SetVersit(text));
    EXPECT_EQ(back.Kind, vkGroup);
    ASSERT_EQ(back.Email.size(), 2u);
    EXPECT_EQ(back.Email[0].Email, "ann@example.org");
    EXPECT_EQ(back.Email[0].Name, "Ann");
    EXPECT_EQ(back.Email[1].Email, "bob@example.org");
    // The extension names it maps are not kept a second time.
    EXPECT_EQ(back.GetVersit(true), text);
  }
}

TEST_F(VersitCards, ReadingByVersion) {
  // The telephone lines give their types once as bare words and once as a lower-case TYPE list,
  // which must read alike. The first two URLs have no type at all and get one from their position.
  const std::string card21 =
      "BEGIN:VCARD\r\nVERSION:2.1\r\n"
      "N:Doe;John,Paul;;Mr.\r\n"
      "TEL;HOME;VOICE:111\r\nTEL;TYPE=home,voice:222\r\nTEL;X-CUSTOM;CELL:333\r\n"
      "EMAIL:a@x.org\r\nEMAIL;TYPE=PREF:MAILTO:B@X.org\r\nEMAIL;CHARSET=UTF-8;WORK:c@x.org\r\n"
      "URL:http://home\r\nURL:http://work\r\nURL:http://third\r\n"
      "ADR;WORK:;;Street 1;Town;;1;Land\r\nADR;HOME:;;Street 2;Town;;2;Land\r\nLABEL;WORK:Label 1\r\n"
      "X-WAB-GENDER:1\r\nCLASS:confidential\r\nX-KIND:org\r\n"
      "END:VCARD\r\n";
  TvCard card;
  ASSERT_TRUE(card.SetVersit(card21));
  EXPECT_EQ(card.Data.Format, vf7bit);
  EXPECT_EQ(card._VKind, "X-KIND");
  EXPECT_EQ(card.Name.GivenName, "John,Paul");  // below 4.0 the five parts as they are
  EXPECT_EQ(card.Name.PrefixName, "Mr.");
  ASSERT_EQ(card.Phone.size(), 3u);
  EXPECT_EQ(TypeWords(card.Phone[0].Types, VersitPhoneTypes), "HOME,VOICE");
  EXPECT_EQ(TypeWords(card.Phone[1].Types, VersitPhoneTypes), "HOME,VOICE");
  // X-CUSTOM is not in the list of phone types, so the field shows CELL alone.
  EXPECT_EQ(TypeWords(card.Phone[2].Types, VersitPhoneTypes), "CELL");
  ASSERT_EQ(card.Email.size(), 3u);
  // An address without type words counts as INTERNET; one that has words gets just those, as the
  // next entry with PREF shows.
  EXPECT_EQ(TypeWords(card.Email[0].Types, VersitEmailTypes), "INTERNET");
  EXPECT_EQ(card.Email[1].Email, "b@x.org");
  EXPECT_EQ(TypeWords(card.Email[1].Types, VersitEmailTypes), "PREF");
  EXPECT_EQ(TypeWords(card.Email[2].Types, VersitEmailTypes), "");  // WORK is no e-mail type
  ASSERT_EQ(card.URL.size(), 3u);
  // Below 4.0 untyped URLs are typed by their order: the first is HOME, the second WORK, further
  // ones stay without a type.
  EXPECT_EQ(TypeWords(card.URL[0].Types, VersitURLTypes), "HOME");
  EXPECT_EQ(TypeWords(card.URL[1].Types, VersitURLTypes), "WORK");
  EXPECT_EQ(TypeWords(card.URL[2].Types, VersitURLTypes), "");
  ASSERT_EQ(card.Address.size(), 2u);
  // The single LABEL line carries WORK and lands on the WORK address; the HOME address is left
  // with an empty label.
  EXPECT_EQ(card.Address[0].Label_, "Label 1");
  EXPECT_EQ(card.Address[1].Label_, "");
  EXPECT_EQ(card.Sex, 2u);
  EXPECT_EQ(card.Class_, vcConfidential);
  EXPECT_EQ(card.Kind, vkOrg);

  const std::string card40 =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Doe;John,Paul;Mr.;Jr.\r\nURL;TYPE=work:http://w\r\nURL:http://x\r\n"
      "KIND:INDIVIDUAL\r\nSEX:1\r\nX-WAB-GENDER:1\r\nEND:VCARD\r\n";
  // The same card object is read into again, so values of the 2.1 card that survived would show.
  // In this four-part 4.0 name the second part is split at its comma into given and additional
  // name, and prefix and suffix move up one place.
  ASSERT_TRUE(card.SetVersit(card40));
  EXPECT_EQ(card.Name.GivenName, "John");
  EXPECT_EQ(card.Name.AddName, "Paul");
  EXPECT_EQ(card.Name.PrefixName, "Mr.");
  EXPECT_EQ(card.Name.SuffixName, "Jr.");
  ASSERT_EQ(card.URL.size(), 2u);
  EXPECT_EQ(TypeWords(card.URL[0].Types, VersitURLTypes), "WORK");
  // By position this second URL would have been WORK; from 4.0 on a missing type stays missing.
  EXPECT_EQ(TypeWords(card.URL[1].Types, VersitURLTypes), "");
  EXPECT_EQ(card.Sex, 1u);  // SEX wins over X-WAB-GENDER
  EXPECT_EQ(card.Kind, vkIndividual);
  EXPECT_EQ(card.Address.size(), 0u);  // an absent property empties its field

  // 1 and 2 change places between property and field, and change back on writing. Another number
  // such as 7 reads as 1 and therefore goes out as "2". Zero and text that is no number give 0,
  // for which no line is written.
  const struct {
    const char* Gender;
    uint32_t Sex;
    const char* Written;  // X-WAB-GENDER written again
  } genders[] = {{"1", 2, "1"}, {"2", 1, "2"}, {"0", 0, nullptr}, {"7", 1, "2"}, {"x", 0, nullptr}};
  for (const auto& g : genders) {
    TvCard c;
    ASSERT_TRUE(c.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nX-WAB-GENDER:" + std::string(g.Gender) + "\r\nEND:VCARD"));
    EXPECT_EQ(c.Sex, g.Sex) << g.Gender;
    const std::string out = c.GetVersit(true);
    EXPECT_EQ(out.find("SEX:"), std::string::npos) << out;  // SEX only from 4.0 on
    if (g.Written)
      EXPECT_NE(out.find("X-WAB-GENDER:" + std::string(g.Written) + "\r\n"), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("X-WAB-GENDER"), std::string::npos) << out;
  }
}

TEST_F(VersitCards, PassThroughAndMappedExtensions) {
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\n"
      "X-SKYPE;X-SERVICE-TYPE=Skype:joe.s\r\n"
      "RELATED;TYPE=spouse:urn:uuid:1\r\nTZ:-05:00\r\n"
      "X-MS-ASSISTANT:Old\r\nX-MS-ASSISTANT:Ann\r\nX-SERVER-UID:s-1\r\n"
      "X-ALT-NOTE;FMTTYPE=text/plain:not html\r\n"
      "item1.EMAIL;type=INTERNET;X-ABC=1:joe@example.org\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
      "END:VCARD\r\n";
  TvCard card;
  ASSERT_TRUE(card.SetVersit(text));
  // Of two lines with the same mapped name the later wins, and a single line is written back.
  EXPECT_EQ(card.AssistantName, "Ann");
  EXPECT_EQ(card.ServerUID, "s-1");
  // The field takes HTML alone. The text/plain note is not kept as a pass-through line either: it
  // is absent from the text expected below.
  EXPECT_EQ(card.AltNote, "");
  ASSERT_EQ(card.Email.size(), 1u);
  EXPECT_EQ(card.Email[0].Email, "joe@example.org");
  // Lines made from fields come first, including an N line the source did not have. The lines
  // passed through follow in the order they were read. Group and property names come out in
  // capitals, while values stay as they were.
  EXPECT_EQ(card.GetVersit(true),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Joe\r\nN:;;;;\r\nX-SERVER-UID:s-1\r\nX-MS-ASSISTANT:Ann\r\n"
            "ITEM1.EMAIL;TYPE=INTERNET;X-ABC=1:joe@example.org\r\n"
            "X-SKYPE;X-SERVICE-TYPE=Skype:joe.s\r\nRELATED;TYPE=spouse:urn:uuid:1\r\nTZ:-05:00\r\n"
            "ITEM1.X-ABLABEL:_$!<Other>!$_\r\nEND:VCARD\r\n");

  // The HTML is written with FMTTYPE=text/html, the mark by which the reader accepts it again.
  card.AltNote = "<b>hi</b>";
  const std::string withHtml = card.GetVersit(true);
  EXPECT_NE(withHtml.find("X-ALT-NOTE;FMTTYPE=text/html:<b>hi</b>\r\n"), std::string::npos) << withHtml;
  TvCard back;
  ASSERT_TRUE(back.SetVersit(withHtml));
  EXPECT_EQ(back.AltNote, "<b>hi</b>");
}

// Kept TYPE words that hold a ":" or ";" go back quoted: written as they
// stand they ended the parameter early, and the rest of the line, read
// again, became part of the phone number. Quotes, which a reader takes out
// of every value, are left out rather than unbalance the line.
TEST_F(VersitCards, KeptTypeWordsCannotEndTheirParameter) {
  TvCard card;
  ASSERT_TRUE(card.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\n"
                             "TEL;TYPE=\"cell,a:b;c\":+1 555 0100\r\nTEL;TYPE=home;x\"\"y:+1 555 0101\r\n"
                             "END:VCARD\r\n"));
  ASSERT_EQ(card.Phone.size(), 2u);
  const std::string text = card.GetVersit(true);
  EXPECT_NE(text.find("\r\nTEL;TYPE=\"CELL,a:b;c\":+1 555 0100\r\n"), std::string::npos) << text;
  // A parameter without an equals sign counts as a type word, so x""y joins home in one TYPE list,
  // without its quotes and in capitals.
  EXPECT_NE(text.find("\r\nTEL;TYPE=HOME,XY:+1 555 0101\r\n"), std::string::npos) << text;
  TvCard again;
  ASSERT_TRUE(again.SetVersit(text));
  ASSERT_EQ(again.Phone.size(), 2u);
  EXPECT_EQ(again.Phone[0].Phone, "+1 555 0100");
  EXPECT_EQ(again.Phone[1].Phone, "+1 555 0101");
  EXPECT_EQ(again.GetVersit(true), text);
}

// What the fields cannot hold travels with the property it belongs to: a
// group (so that a label keeps its address), TYPE words the lists have no
// place for, a birthday without a year. The fields still get what they can.
TEST_F(VersitCards, GroupsTypeWordsAndYearlessDatesSurvive) {
  TvCard card;
  ASSERT_TRUE(card.SetVersit(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\n"
      "item1.EMAIL;type=INTERNET;type=WORK:Ann@Example.org\r\nitem1.X-ABLabel:_$!<Work>!$_\r\n"
      "item2.EMAIL;TYPE=home:mailto:ann@home.example\r\nitem2.X-ABLabel:private\r\n"
      "TEL;TYPE=text,cell:+1 555 0100\r\nTEL;TYPE=voice:+1 555 0101\r\n"
      "BDAY:--0203\r\nANNIVERSARY;VALUE=date:--1124\r\nEND:VCARD\r\n"));
  ASSERT_EQ(card.Email.size(), 2u);
  EXPECT_EQ(card.Email[0].Email, "ann@example.org");
  EXPECT_EQ(card.Email[1].Email, "ann@home.example");
  ASSERT_EQ(card.Phone.size(), 2u);
  // Just the known word reaches the field. On writing, known words come first and kept ones after
  // them, so "text,cell" turns into "CELL,text".
  EXPECT_EQ(TypeWords(card.Phone[0].Types, VersitPhoneTypes), "CELL");
  // A date without a year cannot be held in the field, which stays 0; the original text is kept
  // beside it and written again.
  EXPECT_EQ(card.BDay, 0);
  const std::string text = card.GetVersit(true);
  // Each expected line starts with the preceding line break, so that it matches from the beginning
  // of a line and not the tail of a longer one.
  for (const char* line :
       {"\r\nITEM1.EMAIL;TYPE=INTERNET,WORK:ann@example.org\r\n", "\r\nITEM1.X-ABLABEL:_$!<Work>!$_\r\n",
        "\r\nITEM2.EMAIL;TYPE=home:ann@home.example\r\n", "\r\nITEM2.X-ABLABEL:private\r\n",
        "\r\nTEL;TYPE=CELL,text:+1 555 0100\r\n", "\r\nTEL;TYPE=VOICE:+1 555 0101\r\n", "\r\nBDAY:--0203\r\n",
        "\r\nANNIVERSARY;VALUE=date:--1124\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // Read again, the same text: nothing doubled, nothing lost.
  TvCard again;
  ASSERT_TRUE(again.SetVersit(text));
  EXPECT_EQ(again.GetVersit(true), text);
  // A birthday set since replaces the one kept; a changed address has no
  // kept words or group to go with.
  ASSERT_TRUE(TryEncodeDate(1990, 2, 3, again.BDay));
  again.Email[0].Email = "new@example.org";
  const std::string changed = again.GetVersit(true);
  EXPECT_EQ(changed.find("--0203"), std::string::npos) << changed;
  EXPECT_NE(changed.find("\r\nBDAY:19900203\r\n"), std::string::npos) << changed;
  // The leading line break matters here: it shows that the ITEM1 prefix is gone, not just that the
  // new address appears somewhere. WORK, a kept word, is gone too, while INTERNET comes from the
  // field.
  EXPECT_NE(changed.find("\r\nEMAIL;TYPE=INTERNET:new@example.org\r\n"), std::string::npos) << changed;
}

TEST_F(VersitCards, Pictures) {
  const std::string png = Base64EncodeStr(kPhoto);
  // The expected type comes from TYPE or from the data: prefix. Where neither names one,
  // image/jpeg is assumed, even if MEDIATYPE says image/png. Base64 is recognised without a mark
  // and across a folded line. A web address, or data that is no Base64 picture, leaves the field
  // empty and passes through, the latter with its comma escaped.
  const struct {
    std::string Line;
    std::string Data, Type;
    std::string Kept;  // a reference passes through as it came
  } cases[] = {
      {"PHOTO;ENCODING=b;TYPE=image/png:" + png, kPhoto, "image/png", ""},
      {"PHOTO:" + png.substr(0, 6) + "\r\n " + png.substr(6), kPhoto, "image/jpeg", ""},  // not marked Base64
      {"PHOTO:data:image/gif;base64," + png, kPhoto, "image/gif", ""},
      {"PHOTO;MEDIATYPE=image/png:DATA:;BASE64," + png, kPhoto, "image/jpeg", ""},
      {"PHOTO;VALUE=uri:http://example.org/me.jpg", "", "", "PHOTO;VALUE=uri:http://example.org/me.jpg"},
      {"PHOTO:data:text/plain,hello", "", "", "PHOTO:data:text/plain\\,hello"},
      {"X-MS-CARDPICTURE;TYPE=image/bmp:" + png, kPhoto, "image/bmp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TvCard card;
    ASSERT_TRUE(card.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:P\r\n" + c.Line + "\r\nEND:VCARD"));
    EXPECT_EQ(card.Photo.Data, c.Data);
    EXPECT_EQ(card.Photo.Type_, c.Type);
    const std::string out = card.GetVersit(true);
    if (!c.Kept.empty()) {
      EXPECT_NE(out.find(c.Kept + "\r\n"), std::string::npos) << out;
    } else {
      // Whatever form the picture came in, it goes out in this one form, and X-MS-CARDPICTURE
      // turns into PHOTO without being repeated under its old name.
      EXPECT_NE(out.find("PHOTO;TYPE=" + c.Type + ";ENCODING=BASE64;VALUE=BINARY:" + png + "\r\n"), std::string::npos)
          << out;
      EXPECT_EQ(out.find("X-MS-CARDPICTURE"), std::string::npos) << out;
    }
  }
  TvCard logo;
  ASSERT_TRUE(logo.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nLOGO;ENCODING=B;TYPE=image/png:" + png + "\r\nEND:VCARD"));
  EXPECT_EQ(logo.Org.Logo.Data, kPhoto);
  EXPECT_EQ(logo.Photo.Data, "");
}

TEST_F(VersitCards, BoundsOnOutsideText) {
  std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  for (int i = 0; i < 30; ++i) text += "TEL:" + std::to_string(i) + "\r\nEMAIL:" + std::to_string(i) + "@x\r\n";
  text += "ADR:;;a;b;c;d;e\r\nADR:;;a;b;c;d;f\r\nADR:;;a;b;c;d;g\r\n";
  // Four Base64 characters carry three bytes: 3000 / 4 * 3 = 2250, with no padding.
  const std::string photo(3000, 'A');  // 2250 bytes once decoded
  text += "PHOTO;ENCODING=b:" + photo + "\r\nLOGO:" + photo + "\r\nKEY;ENCODING=b:" + photo + "\r\nEND:VCARD\r\n";

  TvCard card;
  // The bound holds for each list by itself: two phones, two e-mails and two addresses remain, six
  // entries in all. What exceeds it is dropped, and the read still succeeds.
  card.Limits.MaxEntries = 2;
  card.Limits.MaxBinarySize = 2250;
  ASSERT_TRUE(card.SetVersit(text));
  EXPECT_EQ(card.Phone.size(), 2u);
  EXPECT_EQ(card.Email.size(), 2u);
  EXPECT_EQ(card.Address.size(), 2u);
  EXPECT_EQ(card.Photo.Data.size(), 2250u);
  EXPECT_EQ(card.Org.Logo.Data.size(), 2250u);

  // The size bound is inclusive: 2250 bytes passed at 2250. One less and the value is left out
  // whole, not cut short, while SetVersit still returns true. The reuse also shows that the
  // earlier picture does not linger.
  card.Limits.MaxBinarySize = 2249;
  ASSERT_TRUE(card.SetVersit(text));
  EXPECT_EQ(card.Photo.Data, "");
  EXPECT_EQ(card.Org.Logo.Data, "");
  EXPECT_EQ(card.Key, "");

  // Within the default bounds every entry comes through, in document order,
  // also when the lists together run longer than a usual card's.
  TvCard all;
  ASSERT_TRUE(all.SetVersit(text));
  ASSERT_EQ(all.Phone.size(), 30u);
  ASSERT_EQ(all.Email.size(), 30u);
  ASSERT_EQ(all.Address.size(), 3u);
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(all.Phone[i].Phone, std::to_string(i));
    EXPECT_EQ(all.Email[i].Email, std::to_string(i) + "@x");
  }
  // The country is the seventh and last part of ADR, and the three lines differ in nothing else,
  // so "efg" proves both the number of entries and their order.
  EXPECT_EQ(all.Address[0].Country + all.Address[1].Country + all.Address[2].Country, "efg");
}

// Each text property lands in its own field; the mapped extensions leave
// the pass-through list, so they come out once, from their fields.
TEST(VersitCardBasics, TextPropertiesToTheirFields) {
  const struct {
    const char* Property;
    // A pointer to member lets one loop check every field. The value of each property contains its
    // own name, so a value that landed in the wrong field would be noticed.
    std::string TvCard::*Field;
    bool Extension;
  } cases[] = {
      {"CATEGORIES", &TvCard::Categories, false},   {"FN", &TvCard::FN, false},
      {"MAILER", &TvCard::Mailer, false},           {"GEO", &TvCard::Geo, false},
      {"SORT-STRING", &TvCard::SortString, false},  {"NOTE", &TvCard::Note, false},
      {"KEY", &TvCard::Key, false},                 {"FBURL", &TvCard::FBURL, false},
      {"UID", &TvCard::UID, false},                 {"NICKNAME", &TvCard::NickName, false},
      {"OFFICE", &TvCard::OfficeLocation, false},   {"X-SERVER-UID", &TvCard::ServerUID, true},
      {"X-MS-ASSISTANT", &TvCard::AssistantName, true}, {"X-MS-MANAGER", &TvCard::ManagerName, true},
      {"X-MS-SPOUSE", &TvCard::SpouseName, true},
  };
  std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  for (const auto& c : cases) text += std::string(c.Property) + ":v-" + c.Property + "\r\n";
  text += "END:VCARD\r\n";
  TvCard card;
  ASSERT_TRUE(card.SetVersit(text));
  for (const auto& c : cases) EXPECT_EQ(card.*c.Field, std::string("v-") + c.Property) << c.Property;
  const std::string out = card.GetVersit(true);
  for (const auto& c : cases) {
    if (!c.Extension) continue;
    const std::string line = std::string(c.Property) + ":v-" + c.Property + "\r\n";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    // The second search starts one character past the first hit, so it finds another copy of the
    // line. If the first search failed, npos + 1 wraps to 0 and the whole text is simply searched
    // again.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
}

TEST(VersitCardBasics, EmptyAndForeignText) {
  TvCard card;
  // A card with nothing set still gets an N line with its five empty parts, and 4.0 is the default
  // version.
  EXPECT_EQ(card.GetVersit(true), "BEGIN:VCARD\r\nVERSION:4.0\r\nN:;;;;\r\nEND:VCARD\r\n");
  card.FN = "x";
  card.Phone.emplace_back().Phone = "1";
  // A failed read does not leave the card as it was: the fields have been emptied by the time
  // false is returned. A caller that wants to keep the old contents has to read into another card.
  EXPECT_FALSE(card.SetVersit("no card here"));
  EXPECT_EQ(card.FN, "");
  EXPECT_TRUE(card.Phone.empty());
  EXPECT_EQ(card.Kind, vkIndividual);
}

}  // namespace
}  // namespace gs
