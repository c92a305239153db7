// The format converter: target formats with options and parameters, the
// generic XML rendering with its filter placeholders and Unix times, the
// way back from it (which takes only versit names and no line breaks from
// a client), the ActiveSync and SIF forms, and the kind of an XML item.
// Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/XMLUnit.h"
#include "testsupport/ZoneFixture.h"
#include "versit/EASCalendar.h"
#include "versit/EASContacts.h"
#include "versit/EASNotes.h"
#include "versit/FileItems.h"
#include "versit/VCardTemp.h"
#include "versit/VersitConvert.h"
#include "versit/VersitUnitCard.h"
#include "versit/tests/XMLPath.h"
#include "versit/tests/XmllintCheck.h"

namespace gs {
namespace {

using VersitConvert = test::ZoneTest;

// Later checks count on this layout. VERSION and PRODID are header lines, not items, so VEVENT is
// item 0 of the calendar; inside it UID is 0, DTSTART 1 and ATTACH 2. The attachment aGVsbG8=
// decodes to the five bytes of "hello". Moving a line or changing the data changes the attachment
// id and size expected below.
constexpr char kEvent[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar//EN\r\n"
    "BEGIN:VEVENT\r\nUID:event-1\r\nDTSTART:20240710T080000Z\r\n"
    "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY:aGVsbG8=\r\n"
    "X-ALT-DESC;FMTTYPE=text/html:<b>hi</b>\r\nSUMMARY:Lunch\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Paths begin with the root element's own name. A path that leads nowhere gives nullptr, which the
// filter test uses to prove that a property is gone.
const TXMLObject* Node(const TXMLObject& doc, const std::string& path) { return test::XMLNodeAt(&doc, path); }

TEST_F(VersitConvert, TargetFormatSelectsFormAndOptions) {
  TvCalendar calendar;
  calendar.SetVersit(kEvent);
  const std::string want = VCalendarToEASXML(calendar, true, 72);
  // The target text is read leniently: blanks around the name and the number and the case of "eas"
  // do not matter, and the filter option does not change this form. The 72 reaches the writer as
  // its options argument.
  EXPECT_EQ(ConvertVersitFormat(kEvent, " EAS = 72 ;filter=ATTACH"), want);
  // The number is read up to the first character that is no digit, so 72abc counts as 72.
  EXPECT_EQ(ConvertVersitFormat(kEvent, "eas=72abc"), want);
  TvCalendar again;
  again.SetVersit(kEvent);
  // SIF comes from the same writer function as ActiveSync, with the flag false and options 0.
  EXPECT_EQ(ConvertVersitFormat(kEvent, "sif"), VCalendarToEASXML(again, false, 0));
  EXPECT_EQ(ConvertVersitFormat(kEvent, "ics"), "");
  // An unknown form gives an empty string. This one shows that the name must match as a whole;
  // beginning with "xml" is not enough.
  EXPECT_EQ(ConvertVersitFormat(kEvent, "xmlx"), "");
  // A card is no calendar: the contact forms take it.
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann\r\nFN:Ann Lee\r\nEND:VCARD\r\n";
  TvCard parsed;
  parsed.SetVersit(card);
  EXPECT_EQ(ConvertVersitFormat(card, "sif"), VCardToEASXML(parsed, false, 0));
}

TEST_F(VersitConvert, FilterLeavesPlaceholdersForAttachments) {
  // %2C is a percent-encoded comma, so the filter names two properties.
  const std::string xml = ConvertVersitFormat(kEvent, "xml;filter=ATTACH%2CX-ALT-DESC");
  TXMLObject doc;
  ASSERT_TRUE(doc.ParseXML(xml)) << xml;
  EXPECT_EQ(Node(doc, "VCALENDAR/VERSION")->Value(), "2.0");
  EXPECT_EQ(Node(doc, "VCALENDAR/PRODID")->Value(), "-//Example//Calendar//EN");
  // The two filtered names are treated differently: X-ALT-DESC leaves no element at all, while
  // ATTACH leaves an empty one that carries attributes about the data left out.
  EXPECT_EQ(Node(doc, "VCALENDAR/VEVENT/X-ALT-DESC"), nullptr) << xml;
  const TXMLObject* attach = Node(doc, "VCALENDAR/VEVENT/ATTACH");
  ASSERT_NE(attach, nullptr) << xml;
  EXPECT_EQ(attach->Value(), "");
  // The id lists item positions from the calendar downwards: 0 is the VEVENT, 2 is the ATTACH
  // inside it. The size counts the decoded bytes, 5, not the 8 Base64 characters.
  EXPECT_EQ(attach->Attribute("TK_ATTACH_ID"), "_0_2");
  EXPECT_EQ(attach->Attribute("TK_ATTACH_SIZE"), "5");
  EXPECT_EQ(attach->Attribute("FMTTYPE"), "text/plain");
  EXPECT_EQ(Node(doc, "VCALENDAR/VEVENT/SUMMARY")->Value(), "Lunch");

  // A name ending in ATTACH filters ATTACH as well: the test is a substring
  // test. Without a filter the data comes in Base64 lines.
  const std::string other = ConvertVersitFormat(kEvent, "xml;filter=X-ATTACH");
  EXPECT_NE(other.find("TK_ATTACH_ID"), std::string::npos) << other;
  const std::string plain = ConvertVersitFormat(kEvent, "xml");
  TXMLObject all;
  ASSERT_TRUE(all.ParseXML(plain));
  EXPECT_EQ(Node(all, "VCALENDAR/VEVENT/ATTACH")->Value(), "aGVsbG8=\r\n");
  EXPECT_EQ(Node(all, "VCALENDAR/VEVENT/X-ALT-DESC")->Value(), "<b>hi</b>");
  test::ExpectXmllintAccepts({xml, other, plain});
}

TEST_F(VersitConvert, UnixTimesOnZonedAndUTCTimesOnly) {
  struct TCase {
    const char* Start;
    const char* Zone;
    const char* Want;
    // The default end serves the two rows with a fixed instant. The floating row replaces it, so
    // that its start and end are of one kind.
    const char* End = "DTEND:20240710T090000Z";
  };
  // 08:00 UTC on 10 July 2024 is 1720598400, and 10:00 in a zone fixed at +02:00 is the same
  // instant. The last row has neither Z nor TZID. Read in the machine's zone, Berlin in summer, it
  // would give that number too, so its empty result shows that the machine zone is not assumed.
  const TCase cases[] = {
      {"DTSTART:20240710T080000Z", "", "1720598400"},
      {"DTSTART;TZID=Custom:20240710T100000", "BEGIN:VTIMEZONE\r\nTZID:Custom\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
       "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n", "1720598400"},
      {"DTSTART:20240710T100000", "", "", "DTEND:20240710T110000"},
  };
  for (const TCase& c : cases) {
    const std::string text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n") + c.Zone + "BEGIN:VEVENT\r\n" + c.Start +
                             "\r\n" + c.End + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    TXMLObject doc;
    ASSERT_TRUE(doc.ParseXML(ConvertVersitFormat(text, "xml")));
    const TXMLObject* start = Node(doc, "VCALENDAR/VEVENT/DTSTART");
    ASSERT_NE(start, nullptr) << text;
    EXPECT_EQ(start->Attribute("X-UNIXTIME"), c.Want) << text;
  }
}

TEST_F(VersitConvert, InvalidNamesAndBareParameterWordsDropped) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lee;Ann\r\nTEL;WORK;VOICE:123\r\nX-A$B:odd\r\n"
                           "EMAIL;TYPE=INTERNET:ann@example.org\r\nEND:VCARD\r\n";
  const std::string xml = ConvertVersitFormat(card, "xml");
  // The name itself is searched for: a property whose parameters are the bare words WORK and VOICE
  // disappears as a whole, not just its parameters.
  EXPECT_EQ(xml.find("TEL"), std::string::npos) << xml;
  // "odd" is the value of X-A$B. The dollar sign cannot stand in an XML element name, and the
  // value must go with the name.
  EXPECT_EQ(xml.find("odd"), std::string::npos) << xml;
  EXPECT_NE(xml.find("ann@example.org"), std::string::npos) << xml;
  test::ExpectXmllintAccepts({xml});
}

// The properties of a text as name, parameters and value, in order.
std::vector<std::string> Properties(const std::string& text) {
  TVersitParser p;
  p.SetVersit(text);
  // The first entry holds the object's type and version, so properties start at index 1. The
  // round-trip test relies on this when it edits entry 4, the EMAIL after FN, N and TEL.
  std::vector<std::string> out{p.Data.ObjectType + " " + p.Data.Version};
  for (const TVersitItem& item : p.Data.Items) {
    std::string line = item.Name;
    for (const TVersitAttribute& a : item.Attributes) line += ";" + a.Name + "=" + a.Value;
    out.push_back(line + ":" + item.Value);
  }
  return out;
}

TEST_F(VersitConvert, GenericXMLBackToVersit) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
                           "TEL;TYPE=WORK:+49 30 1\r\nEMAIL;TYPE=INTERNET;TYPE=PREF:ann@example.org\r\n"
                           "NOTE:two\\nlines\\, and more\r\nX-EMPTY:\r\nEND:VCARD\r\n";
  // An empty target form selects the way back from XML to versit, so the inner call writes the XML
  // and the outer one reads it.
  const std::string back = ConvertVersitFormat(ConvertVersitFormat(card, "xml"), "");
  std::vector<std::string> want = Properties(card);
  want.pop_back();  // the empty value has no property to come back as
  // Two parameters of one name are one attribute in XML: the last stays.
  want[4] = "EMAIL;TYPE=PREF:ann@example.org";
  EXPECT_EQ(Properties(back), want) << back;

  // Nested blocks come back as nested blocks; a placeholder as nothing.
  const std::string event = ConvertVersitFormat(ConvertVersitFormat(kEvent, "xml;filter=ATTACH"), ";x=1");
  TvCalendar calendar;
  calendar.SetVersit(event);
  ASSERT_EQ(calendar.Objects.size(), 1u) << event;
  EXPECT_EQ(calendar.Object0()->Summary, "Lunch");
  EXPECT_EQ(calendar.Object0()->AltDesc, "<b>hi</b>");
  EXPECT_TRUE(calendar.Object0()->Attachments.empty());
}

TEST_F(VersitConvert, ClientXMLCannotAddLines) {
  // &#13;&#10; are character references that the XML parser turns into a real CR LF. Copied
  // unchanged into versit text, they would start a new line and with it a new property.
  const std::string xml =
      "<VCARD><VERSION>3.0&#13;&#10;X-INJECTED:1</VERSION><FN TYPE=\"a&#13;&#10;X-EVIL:1\" LANGUAGE=\"en\">Ann</FN>"
      "<BAD_NAME>x</BAD_NAME><NOTE x_y=\"1\">text&#13;&#10;X-LINE:2</NOTE></VCARD>";
  const std::string text = ConvertVersitFormat(xml, "");
  EXPECT_EQ(text.find("X-INJECTED"), std::string::npos) << text;
  EXPECT_EQ(text.find("X-EVIL"), std::string::npos) << text;
  // The line feed belongs to the search: the words X-LINE:2 do stay in the text, but as part of
  // the NOTE value, where the break is written as the escape \n.
  EXPECT_EQ(text.find("\nX-LINE"), std::string::npos) << text;
  EXPECT_EQ(text.find("BAD_NAME"), std::string::npos) << text;
  // A parameter with a line break in its value is dropped alone; LANGUAGE of the same property
  // stays.
  EXPECT_NE(text.find("FN;LANGUAGE=en:Ann"), std::string::npos) << text;
  // The colon right after NOTE also shows that x_y is gone, since an underscore is not allowed in
  // a versit name.
  EXPECT_NE(text.find("NOTE:text\\nX-LINE:2"), std::string::npos) << text;
  EXPECT_EQ(ConvertVersitFormat("<V_CARD><FN>Ann</FN></V_CARD>", ""), "");
  // Nesting past the parser's depth gives nothing instead of a deep call.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<VX>";
  deep += "<FN>x</FN>";
  for (int i = 0; i < 100; ++i) deep += "</VX>";
  EXPECT_EQ(ConvertVersitFormat(deep, "").find("FN:x"), std::string::npos);
}

TEST_F(VersitConvert, ItemClass) {
  struct TCase {
    std::string XML;
    bool Prefix;
    const char* Class;
  };
  // With Prefix set, the class is a namespace taken from a child element, written as a prefix or
  // as xmlns. AirSyncBase: counts only when no child has another one. Without Prefix it is the
  // root element's name, which must start the text: a leading blank gives an empty class.
  const TCase cases[] = {
      {"<ApplicationData><AirSyncBase:Body/><Contacts:FileAs>x</Contacts:FileAs></ApplicationData>", true, "Contacts:"},
      {"<ApplicationData><AirSyncBase:Body/><FileAs xmlns=\"Contacts2:\">x</FileAs></ApplicationData>", true,
       "Contacts2:"},
      {"<ApplicationData><AirSyncBase:Body/></ApplicationData>", true, "AirSyncBase:"},
      {"<ApplicationData/>", true, ""},
      {"<appointment><Subject>x</Subject></appointment>", false, "appointment"},
      {"<![CDATA[<task><Subject>x</Subject></task>]]>", false, "task"},
      {"<<![CDATA[task><Subject>x</Subject></task>]]>", false, "task"},
      {" <task/>", false, ""},
  };
  for (const TCase& c : cases) {
    // The function takes the text by reference and cuts the CDATA opening out of it, so it works
    // on a copy and c.XML stays whole for the message.
    std::string xml = c.XML;
    // A value left from before must not survive when no class is found, as in the
    // <ApplicationData/> row.
    std::string itemClass = "stale";
    GetXMLItemClass(xml, itemClass, c.Prefix);
    EXPECT_EQ(itemClass, c.Class) << c.XML;
  }
  std::string xml = "<a><![CDATA[x]]></a>";
  std::string itemClass;
  GetXMLItemClass(xml, itemClass, false);
  EXPECT_EQ(xml, "<a>x]]></a>");
}

// Old writers send vCard 2.1 and vCalendar 1.0 text without CHARSET in
// their code page. Every XML writer sends well-formed UTF-8: such bytes are
// read as Windows-1252; a declared charset was already applied on reading.
TEST_F(VersitConvert, EveryXMLWriterSendsWellFormedUTF8) {
  const std::string latin = "M\xFCller \x80";                   // Latin-1 u-umlaut, Windows-1252 euro
  const std::string utf8 = "M\xC3\xBCller \xE2\x82\xAC";
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + latin + ";Ann\r\nFN:" + latin +
                           "\r\nNOTE;CHARSET=ISO-8859-2:\xB1\r\nEMAIL;INTERNET:a@x.test\r\nEND:VCARD\r\n";
  // In LOCATION the byte E9 opens a three-byte UTF-8 sequence and BB continues it, but the third
  // byte is missing. A check that looks at lead bytes alone would let this pass.
  const std::string event = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:" + latin +
                            "\r\nLOCATION:\xE9\xBB\r\nDTSTART:20240710T080000Z\r\nDTEND:20240710T090000Z\r\n"
                            "ATTENDEE;CN=" + latin + ":mailto:b@x.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  TvCard vcard;
  ASSERT_TRUE(vcard.SetVersit(card));
  EXPECT_EQ(vcard.Note, "\xC4\x85");  // ISO-8859-2 a-ogonek, converted by the reader
  TvNote note;
  note.Summary = latin;
  note.Body = "caf\xE9";
  note.Attachments.push_back({vtBinary, latin + ".txt", "data", "text/plain", 0});
  std::vector<std::string> documents;
  for (bool eas : {true, false}) {
    documents.push_back(VCardToEASXML(vcard, eas, eas ? easFullItem : 0));
    TvCalendar calendar;
    ASSERT_TRUE(calendar.SetVersit(event));
    documents.push_back(VCalendarToEASXML(calendar, eas, eas ? easFullItem | easStructuredBody : 0));
    documents.push_back(VNoteToEASXML(note, eas, 0));
  }
  documents.push_back(VCardToVCardTemp(vcard, true));
  documents.push_back(FileNoteToXML(note, 0));
  documents.push_back(ConvertVersitFormat(card, "xml"));
  documents.push_back(ConvertVersitFormat(event, "xml"));
  for (const std::string& xml : documents) {
    SCOPED_TRACE(xml);
    std::string checked = xml;
    RecodeInvalidUTF8(checked);
    // RecodeInvalidUTF8 changes only malformed text, so an unchanged copy proves that the document
    // was well-formed.
    EXPECT_EQ(checked, xml);  // nothing left to re-code
    // The name must also be there in converted form; otherwise a writer that simply dropped the
    // bad bytes would pass.
    EXPECT_NE(xml.find(utf8), std::string::npos);
  }
  // The first document is the ActiveSync contact. Its note was converted on reading and must come
  // out as it is, not be re-coded a second time.
  EXPECT_NE(documents[0].find("\xC4\x85"), std::string::npos);
  test::ExpectXmllintAccepts(documents);
}

}  // namespace
}  // namespace gs
