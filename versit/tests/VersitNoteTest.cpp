// The vNote object: the minimal note, the fields read from peers' notes,
// and the extension properties it maps. Machine time Europe/Berlin.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/ZoneFixture.h"
#include "versit/VersitUnitNote.h"

namespace gs {
namespace {

using VersitNotes = test::ZoneTest;

TEST_F(VersitNotes, WrittenFromFields) {
  TvNote note;
  note.Body = "Buy milk; eggs";
  // A note with nothing but a body still gets a version and CLASS:PUBLIC. Dates left at zero write
  // no line, and the semicolon in the body is escaped.
  EXPECT_EQ(note.GetVersit(true),
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:Buy milk\\; eggs\r\nCLASS:PUBLIC\r\nEND:VNOTE\r\n");

  TvNote full;
  full.Summary = "Plan";
  full.Body = "Body";
  full.AltDesc = "<p>Body</p>";
  full.Categories = "a, b";
  full.UID = "n1";
  full.ServerUID = "s1";
  full.Class_ = vcConfidential;
  full.Document = true;
  full.Created = At(2024, 1, 14, 9);
  full.Modified = At(2024, 1, 15, 10);
  full.Attachments.push_back(TvAttachment{vtURL, "f.txt", "http://x/f.txt", "text/plain", 3});
  const std::string text = full.GetVersit(true);
  // Times are held as Berlin time and written in UTC: 9:00 in January becomes 08:00Z. DTStamp was
  // never set, so DTSTAMP takes the value of Modified. The blank after the comma in the categories
  // is dropped, and the attachment's name goes out under two parameter names.
  EXPECT_EQ(text,
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Plan\r\nBODY:Body\r\nX-ALT-DESC;FMTTYPE=text/html:<p>Body</p>\r\n"
            "CATEGORIES:a,b\r\nUID:n1\r\nX-SERVER-UID:s1\r\nCLASS:CONFIDENTIAL\r\nX-DOCUMENT:1\r\n"
            "CREATED:20240114T080000Z\r\nLAST-MODIFIED:20240115T090000Z\r\nDTSTAMP:20240115T090000Z\r\n"
            "ATTACH;X-FILENAME=f.txt;X-ORACLE-FILENAME=f.txt;X-SIZE=3;FMTTYPE=text/plain:http://x/f.txt\r\n"
            "END:VNOTE\r\n");

  // Read and written again: the mapped extensions are written once.
  TvNote back;
  ASSERT_TRUE(back.SetVersit(text));
  EXPECT_EQ(back.Summary, "Plan");
  EXPECT_EQ(back.AltDesc, "<p>Body</p>");
  EXPECT_EQ(back.ServerUID, "s1");
  EXPECT_EQ(back.Class_, vcConfidential);
  EXPECT_TRUE(back.Document);
  // Times are fractions of a day, so they are compared with a tolerance; 1e-9 of a day is under a
  // tenth of a millisecond.
  EXPECT_NEAR(back.Created, At(2024, 1, 14, 9), 1e-9);
  EXPECT_NEAR(back.DTStamp, At(2024, 1, 15, 10), 1e-9);
  ASSERT_EQ(back.Attachments.size(), 1u);
  EXPECT_EQ(back.Attachments[0].Name, "f.txt");
  EXPECT_EQ(back.GetVersit(true), text);
}

TEST_F(VersitNotes, ReadFromPeers) {
  TvNote note;
  ASSERT_TRUE(
      note.SetVersit("BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:b\r\nX-ALT-DESC:<b>no type</b>\r\n"
                     "X-DOCUMENT:2\r\nCLASS:private\r\nLAST-MODIFIED:20240115T090000Z\r\nX-OTHER:kept\r\n"
                     "END:VNOTE"));
  EXPECT_EQ(note.AltDesc, "");
  EXPECT_FALSE(note.Document);
  EXPECT_EQ(note.Class_, vcPrivate);
  EXPECT_EQ(note.DTStamp, 0);
  // X-OTHER is unknown and goes back out unchanged. The untyped X-ALT-DESC and the X-DOCUMENT that
  // is not 1 are known names whose values were not taken, so they do not return. DTSTAMP is again
  // filled from the modification time.
  EXPECT_EQ(note.GetVersit(true),
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:b\r\nCLASS:PRIVATE\r\nLAST-MODIFIED:20240115T090000Z\r\n"
            "DTSTAMP:20240115T090000Z\r\nX-OTHER:kept\r\nEND:VNOTE\r\n");

  // A note below version 1.1 is written in the 7-bit format.
  TvNote old;
  ASSERT_TRUE(
      old.SetVersit("BEGIN:VNOTE\r\nVERSION:1.0\r\nBODY;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:caf=C3=A9=0Ax\r\n"
                    "X-DOCUMENT:1\r\nEND:VNOTE"));
  EXPECT_EQ(old.Data.Format, vf7bit);
  EXPECT_EQ(old.Body, "caf\xC3\xA9\nx");
  EXPECT_TRUE(old.Document);
  EXPECT_EQ(old.GetVersit(true),
            "BEGIN:VNOTE\r\nVERSION:1.0\r\nBODY;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:caf=C3=A9=0Ax\r\n"
            "CLASS:PUBLIC\r\nX-DOCUMENT:1\r\nEND:VNOTE\r\n");

  TvNote empty;
  empty.Data.Format = vf7bit;
  // The format alone decides the version here: 7-bit gives 1.0.
  EXPECT_EQ(empty.GetVersit(true), "BEGIN:VNOTE\r\nVERSION:1.0\r\nCLASS:PUBLIC\r\nEND:VNOTE\r\n");
  // False reports the missing BEGIN line, yet the fields are still filled.
  EXPECT_FALSE(empty.SetVersit("BODY:x"));
  EXPECT_EQ(empty.Body, "x");  // what text there is, is read
}

}  // namespace
}  // namespace gs
