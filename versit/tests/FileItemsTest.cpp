// File items as "File" XML: which elements a note gives, links in place of
// the bytes, the encodings read back, and a write-read round trip.
// Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/XMLUnit.h"
#include "testsupport/ZoneFixture.h"
#include "versit/FileItems.h"
#include "testsupport/XmllintCheck.h"

namespace gs {
namespace {

using FileItems = test::ZoneTest;

// Checks file items, each a note whose attachment holds the file's bytes, as they are written to
// XML and read back. The writing tests look for elements in the output, the reading test feeds
// short texts in, and the last test joins both ways on the sample note from FillFileNote. Whether
// the body holds bytes or a link depends on the flag together with the callback data.
bool HasElement(const std::string& xml, const std::string& name) {
  TXMLObject doc;
  EXPECT_TRUE(doc.ParseXML(xml)) << xml;
  const TXMLObject* file = FirstXMLElement(doc);
  return file && file->Child(name);
}

// Adds the date as whole days and the time as a fraction of a day. Impossible parts fail the test
// here.
TDateTime LocalDateTime(int y, int mo, int d, int h, int mi, int s) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
  return date + time;
}

void FillFileNote(TvNote& note) {
  note.Class_ = vcPrivate;
  note.Summary = "report <final>.pdf";
  note.Body = "Quarterly & yearly";
  note.Categories = "Work,Finance";
  note.Created = LocalDateTime(2024, 3, 1, 9, 30, 0);
  note.Modified = LocalDateTime(2024, 3, 2, 17, 5, 10);
  TvAttachment a;
  a.ValueType = vtBinary;
  // The length is given because the data contains a zero byte; without it the string would end
  // after "%PDF". The size field is left unset, so the 14 expected later has to come from the
  // data.
  a.Value = std::string("%PDF\0\x01\xff binary", 14);
  a.Type_ = "application/pdf";
  note.Attachments.push_back(a);
}

TEST_F(FileItems, ElementsByAttachmentAndLink) {
  TvNote bare;
  bare.Summary = "empty";
  const std::string plain = FileNoteToXML(bare, 0);
  for (const char* name : {"size", "contenttype", "body"}) EXPECT_FALSE(HasElement(plain, name)) << name;
  // These six are written even where the note has no value for them.
  for (const char* name : {"sensitivity", "name", "created", "modified", "description", "categories"})
    EXPECT_TRUE(HasElement(plain, name)) << name;

  TvNote note;
  FillFileNote(note);
  // A link is asked for but no address is supplied, so the body is left out and the bytes are not
  // sent in its place.
  EXPECT_FALSE(HasElement(FileNoteToXML(note, easFileLink), "body"));
  TReminderCallbackData data;
  data.AttachmentURL = "https://example.org/dav/report.pdf";
  const std::string linked = FileNoteToXML(note, easFileLink, &data);
  EXPECT_NE(linked.find("<body enc=\"webdav\">https://example.org/dav/report.pdf</body>"), std::string::npos)
      << linked;
  // The size stays that of the file's bytes, not of the link.
  EXPECT_NE(linked.find("<size>14</size>"), std::string::npos) << linked;
  test::ExpectXmllintAccepts({plain, linked, FileNoteToXML(note, 0)});
}

TEST_F(FileItems, ReadingEncodingsAndDefaults) {
  auto note = XMLToFileNote("<File><name>a.txt</name><body enc=\"webdav\">/dav/a.txt</body></File>");
  ASSERT_EQ(note->Attachments.size(), 1u);
  EXPECT_EQ(note->Attachments[0].Value, "/dav/a.txt");
  EXPECT_EQ(note->Attachments[0].ValueType, vtBinary);
  // The link itself is kept as the value, and its 10 characters are the size.
  EXPECT_EQ(note->Attachments[0].Size, 10);
  EXPECT_EQ(note->Attachments[0].Name, "a.txt");
  EXPECT_EQ(note->Class_, vcPublic);

  note = XMLToFileNote("<File><sensitivity>2</sensitivity><body enc=\"BASE64\">aGk=</body></File>");
  EXPECT_EQ(note->Class_, vcPrivate);
  EXPECT_EQ(note->Attachments[0].Value, "aGk=");  // only "base64" exactly decodes

  // A missing body still gives an attachment, an empty one; input that is no XML, below, gives a
  // note without attachments and not a null pointer.
  note = XMLToFileNote("<File><name>no body</name></File>");
  ASSERT_EQ(note->Attachments.size(), 1u);
  EXPECT_EQ(note->Attachments[0].Value, "");
  EXPECT_EQ(note->Attachments[0].Size, 0);

  note = XMLToFileNote("not xml at all");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->Attachments.empty());
}

TEST_F(FileItems, WriteAndReadBack) {
  TvNote note;
  FillFileNote(note);
  const auto back = XMLToFileNote(FileNoteToXML(note, 0));
  EXPECT_EQ(back->Summary, note.Summary);
  EXPECT_EQ(back->Body, note.Body);
  EXPECT_EQ(back->Categories, note.Categories);
  EXPECT_EQ(back->Class_, note.Class_);
  // The tolerance is in days, about 0.09 seconds, so a lost second would fail.
  EXPECT_NEAR(back->Created, note.Created, 1e-6);
  EXPECT_NEAR(back->Modified, note.Modified, 1e-6);
  ASSERT_EQ(back->Attachments.size(), 1u);
  EXPECT_EQ(back->Attachments[0].Type_, "application/pdf");
  EXPECT_EQ(back->Attachments[0].Value, note.Attachments[0].Value);
  EXPECT_EQ(back->Attachments[0].Size, 14);
}

}  // namespace
}  // namespace gs
