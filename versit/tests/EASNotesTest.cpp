// Notes between the vNote object and the mobile-sync XML forms: as note,
// calendar and task items, bodies, categories and subjects by form, the
// location pass-through, the SIF text, and plain text as a note.
// Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "platform/DateTimeCore.h"
#include "testsupport/ZoneFixture.h"
#include "versit/EASNotes.h"
#include "testsupport/XmllintCheck.h"

namespace gs {
namespace {

using EASNotes = test::ZoneTest;

// Converts notes to XML and back and compares single elements or fields on each side. The boolean
// argument picks the mobile-sync form or SIF, and the flag bits pick the kind of item and how its
// body is written. Input is wrapped in one root element, and output is parsed again so that
// elements can be looked up by name. Several tests pass one note through a row of calls, each
// starting from what the last one left in it, so their steps cannot be reordered.
std::string Item(const std::string& children) {
  return "<ApplicationData xmlns:Notes=\"urn:Notes\">" + children + "</ApplicationData>";
}

// Matches the full tag name, so a wrong or missing prefix counts as absent. The marker for a
// missing element differs from the empty string that an empty element gives, and the value is
// copied out before the document goes away.
std::string Element(const std::string& xml, const std::string& name) {
  TXMLObject doc;
  EXPECT_TRUE(doc.ParseXML(xml)) << xml;
  const TXMLObject* root = FirstXMLElement(doc);
  for (const TXMLObject* c : root ? root->Children() : TXMLChildren())
    if (c->XMLTagName() == name) return c->Value(xetXML);
  return "<absent>";
}

// The line break becomes a backslash and an n, because a real one would end the BODY property.
TEST_F(EASNotes, TextToVNote) {
  EXPECT_EQ(TextToVNote("first\r\nsecond"),
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:first\\nsecond\r\nCLASS:PUBLIC\r\nEND:VNOTE\r\n");
}

TEST_F(EASNotes, HTMLBodyBothWays) {
  TvNote note;
  EASNoteToVNote(Item("<AirSyncBase:Body><AirSyncBase:Type>2</AirSyncBase:Type><AirSyncBase:Data>"
                      "&lt;p&gt;Hello &lt;b&gt;there&lt;/b&gt;&lt;/p&gt;</AirSyncBase:Data></AirSyncBase:Body>"
                      "<Notes:Subject>s</Notes:Subject>"),
                 true, easStructuredBody, &note);
  // The HTML is kept as it came, while Body gets the text without its tags.
  EXPECT_EQ(note.AltDesc, "<p>Hello <b>there</b></p>");
  EXPECT_NE(note.Body.find("Hello there"), std::string::npos) << note.Body;
  // The HTML flag is what asks for a type 2 body; the structured flag puts it into a Body element
  // with Type and Data children.
  const std::string xml = VNoteToEASXML(note, true, easStructuredBody | easHTMLBody);
  TXMLObject doc;
  ASSERT_TRUE(doc.ParseXML(xml));
  const TXMLObject* body = FirstXMLElement(doc)->Child("AirSyncBase:Body");
  ASSERT_NE(body, nullptr) << xml;
  EXPECT_EQ(XMLChildValue(body, "Type", xetXML, "", false), "2");
  EXPECT_EQ(XMLChildValue(body, "Data", xetXML, "", false), "<p>Hello <b>there</b></p>");
  EXPECT_EQ(Element(xml, "AirSyncBase:NativeBodyType"), "2");
}

TEST_F(EASNotes, UpdatingAStoredNote) {
  TvNote note;
  note.Summary = "stored";
  note.Categories = "Work";
  const std::string xml = Item("<Notes:Subject>new</Notes:Subject><Notes:Categories/>");
  // For a full item the stored subject stays and the empty element clears the categories. With
  // flags 0 below, the same XML does the reverse: it replaces the subject and leaves the
  // categories.
  EASNoteToVNote(xml, true, easFullItem, &note);
  EXPECT_EQ(note.Summary, "stored");
  EXPECT_EQ(note.Categories, "");
  // Set again because the call above cleared it; otherwise the check that it is kept would have
  // nothing to keep.
  note.Categories = "Work";
  EASNoteToVNote(xml, true, 0, &note);
  EXPECT_EQ(note.Summary, "new");
  EXPECT_EQ(note.Categories, "Work");
  EASNoteToVNote(Item("<Notes:Categories><Notes:Category>A</Notes:Category><Notes:Category>B</Notes:Category>"
                      "</Notes:Categories><Notes:Sensitivity>3</Notes:Sensitivity>"),
                 true, 0, &note);
  EXPECT_EQ(note.Categories, "A,B");
  EXPECT_EQ(note.Class_, vcConfidential);
  // XML without an element gives an empty result and leaves the note alone.
  EXPECT_EQ(EASNoteToVNote("<!-- none -->", true, 0, &note), "");
  EXPECT_EQ(note.Categories, "A,B");
}

TEST_F(EASNotes, NotesAsCalendarItems) {
  TvNote note;
  // Longer than the 64 characters that the plain calendar form writes; the call with more flags
  // below writes all 70.
  note.UID = std::string(70, 'n');
  note.Summary = "Idea";
  const std::string text =
      EASNoteToVNote(Item("<Cal:Location>~Desk</Cal:Location><Cal:Subject>Idea</Cal:Subject>"), true,
                     easNotesAsCalendar, &note);
  // The leading tilde is taken off for the note and put back when the item is written, so this
  // note must be read before it is written.
  EXPECT_NE(text.find("X-EVENT-LOCATION:Desk"), std::string::npos) << text;
  std::string xml = VNoteToEASXML(note, true, easNotesAsCalendar);
  EXPECT_EQ(Element(xml, "Cal:UID"), std::string(64, 'n'));
  EXPECT_EQ(Element(xml, "Cal:Location"), "~Desk");
  EXPECT_EQ(Element(xml, "Cal:Sensitivity"), "0");
  EXPECT_EQ(Element(xml, "Cal:AllDayEvent"), "1");
  const TDateTime today = std::trunc(NowLocal());
  EXPECT_EQ(Element(xml, "Cal:Start"), FormatEASDateTime(today, true, tfUTC, nullptr, false, false));
  // An all-day item ends at the midnight after its day, hence today + 1.
  EXPECT_EQ(Element(xml, "Cal:End"), FormatEASDateTime(today + 1, true, tfUTC, nullptr, false, false));
  xml = VNoteToEASXML(note, true, easNotesAsCalendar | easYearAhead | easStructuredBody);
  EXPECT_EQ(Element(xml, "Cal:UID"), std::string(70, 'n'));
  EXPECT_EQ(Element(xml, "Cal:Start"), FormatEASDateTime(today + 365, true, tfUTC, nullptr, false, false));
}

TEST_F(EASNotes, NotesAsTasksAndAsNotes) {
  // No note is passed in, so the result is seen in the returned text alone.
  const std::string text = EASNoteToVNote(Item("<Tasks:Subject>~Buy milk</Tasks:Subject>"), true, easNotesAsTasks);
  EXPECT_NE(text.find("SUMMARY:Buy milk"), std::string::npos) << text;
  TvNote note;
  note.Summary = "n";
  note.Class_ = vcPrivate;
  std::string xml = VNoteToEASXML(note, true, easNotesAsTasks);
  EXPECT_EQ(Element(xml, "Tasks:Sensitivity"), "2");
  EXPECT_EQ(Element(xml, "Tasks:Complete"), "0");
  xml = VNoteToEASXML(note, true, 0);
  // The class is still private: the note form leaves out what the task form wrote as 2.
  EXPECT_EQ(Element(xml, "Notes:Sensitivity"), "<absent>");
  EXPECT_EQ(Element(xml, "Notes:MessageClass"), "IPM.StickyNote");
  EXPECT_EQ(Element(xml, "Notes:Subject"), "n");
  // A full item carries no prefixes and no dressing.
  xml = VNoteToEASXML(note, true, easFullItem | easNotesAsTasks);
  EXPECT_EQ(Element(xml, "Subject"), "n");
  EXPECT_EQ(Element(xml, "Sensitivity"), "2");
  EXPECT_EQ(Element(xml, "Tasks:Complete"), "<absent>");
}

TEST_F(EASNotes, SIFForm) {
  TvNote note;
  note.Summary = "Ann's \"list\"";
  note.Body = "a & b";
  const std::string xml = VNoteToEASXML(note, false, 0);
  // Position 0 means that the root element comes first, with no XML declaration before it.
  EXPECT_EQ(xml.find("<note>"), 0u) << xml;
  // Quotes and apostrophes stay as they are in element text, while the ampersand below must be
  // escaped.
  EXPECT_NE(xml.find("<Subject>Ann's \"list\"</Subject>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Body>a &amp; b</Body>"), std::string::npos) << xml;
  TvNote back;
  EASNoteToVNote(xml, false, 0, &back);
  EXPECT_EQ(back.Summary, note.Summary);
  EXPECT_EQ(back.Body, note.Body);
  test::ExpectXmllintAccepts({xml, VNoteToEASXML(note, true, easNotesAsCalendar),
                              VNoteToEASXML(note, true, easStructuredBody | easHTMLBody)});
}

}  // namespace
}  // namespace gs
