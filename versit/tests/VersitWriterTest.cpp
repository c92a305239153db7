// The versit writer: header and property lines, folding, Base64, the 7-bit
// parameters, parameter quoting, the filter, and text that reads back as written.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/TestSupport.h"
#include "versit/VersitTypes.h"

namespace gs {
namespace {

struct TCard : TVersitParser {
  explicit TCard(TVersitFormat format = vf8bit) {
    Data.ObjectType = "VCARD";
    Data.Format = format;
  }
};

std::string OnlyLine(TVersitParser& p, TVersitItem& item) { return p.GetVersitItem(item); }

TEST(VersitWriter, ObjectLines) {
  TCard p;
  p.Data.Version = "3.0";
  p.AddItem("FN", "A", veNone);
  EXPECT_EQ(p.GetVersit(), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n");
  p.Data.Method = "PUBLISH";
  p.Data.ProdID = "-//gs//";
  p.Data.Other = "X-RAW:1\r\n";
  EXPECT_EQ(p.GetVersit(),
            "BEGIN:VCARD\r\nMETHOD:PUBLISH\r\nVERSION:3.0\r\nPRODID:-//gs//\r\nX-RAW:1\r\nFN:A\r\nEND:VCARD\r\n");
}

TEST(VersitWriter, FoldsLongValuesAt160Bytes) {
  TCard p;
  p.AddItem("NOTE", std::string(400, 'a'), veNone);
  EXPECT_EQ(OnlyLine(p, p.Data.Items[0]), "NOTE:" + std::string(160, 'a') + "\r\n " + std::string(160, 'a') +
                                              "\r\n " + std::string(80, 'a'));

  // A cut never splits a UTF-8 sequence, and the folded text reads back whole.
  const std::string text = std::string(159, 'b') + "\xE2\x82\xAC" + std::string(200, 'c');
  TCard q;
  q.AddItem("NOTE", text, veNone);
  const std::string line = OnlyLine(q, q.Data.Items[0]);
  EXPECT_EQ(line.substr(0, 5 + 159 + 2), "NOTE:" + std::string(159, 'b') + "\r\n");
  TVersitParser back;
  ASSERT_TRUE(back.SetVersit(q.GetVersit()));
  EXPECT_EQ(back.GetItemValue("NOTE"), text);

  // Bytes that are no UTF-8 at all still give pieces of 160 bytes.
  TCard r;
  r.AddItem("NOTE", std::string(400, '\x80'), veNone);
  EXPECT_EQ(OnlyLine(r, r.Data.Items[0]).size(), 5u + 400u + 2u * 3u);

  // The final trim takes trailing spaces of a folded value.
  TCard s;
  s.AddItem("NOTE", std::string(170, 'd') + "   ", veNone);
  EXPECT_EQ(OnlyLine(s, s.Data.Items[0]), "NOTE:" + std::string(160, 'd') + "\r\n " + std::string(10, 'd'));
}

TEST(VersitWriter, SevenBitFormatAddsCharsetAndEncoding) {
  TCard p(vf7bit);
  p.AddItem("NOTE", "\xC3\xA9", veNone);
  p.AddItem("FN", "line1\nline2", veNone);
  p.AddItem("ORG", "plain", veNone);
  EXPECT_EQ(OnlyLine(p, p.Data.Items[0]), "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=A9");
  EXPECT_EQ(OnlyLine(p, p.Data.Items[1]), "FN;ENCODING=QUOTED-PRINTABLE:line1=0Aline2");
  EXPECT_EQ(OnlyLine(p, p.Data.Items[2]), "ORG:plain");
  // Written again, the parameters are replaced, not doubled.
  EXPECT_EQ(OnlyLine(p, p.Data.Items[0]), "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=A9");

  TCard q(vf8bit);
  q.AddItem("NOTE", "\xC3\xA9", veNone);
  EXPECT_EQ(OnlyLine(q, q.Data.Items[0]), "NOTE:\xC3\xA9");
}

TEST(VersitWriter, Base64In72ColumnLines) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7);
  TCard p;
  p.AddItem("PHOTO", data, veBase64);
  const std::string line = OnlyLine(p, p.Data.Items[0]);
  const std::string head = "PHOTO;ENCODING=BASE64;VALUE=BINARY:";
  ASSERT_EQ(line.substr(0, head.size()), head);
  const std::string body = line.substr(head.size());
  ASSERT_EQ(body.size(), 72u + 2u + 2u + 64u);
  EXPECT_EQ(body.substr(72, 4), "\r\n  ");
  // The parameters are appended on every write.
  EXPECT_EQ(OnlyLine(p, p.Data.Items[0]).substr(0, 70),
            "PHOTO;ENCODING=BASE64;VALUE=BINARY;ENCODING=BASE64;VALUE=BINARY:" + body.substr(0, 6));

  TVersitParser back;
  ASSERT_TRUE(back.SetVersit("BEGIN:VCARD\r\n" + line + "\r\nEND:VCARD"));
  EXPECT_EQ(back.GetItemValue("PHOTO"), data);
}

TEST(VersitWriter, ParametersAndPlainValues) {
  TCard p;
  PVersitItem item = p.AddItem("TEL", "1", veNone);
  p.AddAttribute(*item, "TYPE", "HOME,WORK");
  p.AddAttribute(*item, "PREF", "");
  p.AddAttribute(*item, "X-Q", "say \"a:b\"");
  p.AddAttribute(*item, "X-RAW", "a,b", vePlain);
  EXPECT_EQ(OnlyLine(p, *item), "TEL;TYPE=\"HOME,WORK\";PREF;X-Q=\"say a:b\";X-RAW=a,b:1");

  PVersitItem plain = p.AddItem("N", "a\\;b;c", vePlain);
  EXPECT_EQ(OnlyLine(p, *plain), "N:a\\;b;c");

  // Names that would move the separators (hostile text reads such names) are
  // left out; the value stays the value.
  PVersitItem odd = p.AddItem("ATTACH", "v:1", veNone);
  for (const char* name : {"X-A:B", "X-Q\"", "X-C;D", "X-E,F", "X-\tG", ""}) p.AddAttribute(*odd, name, "x");
  p.AddAttribute(*odd, "X-OK", "y");
  const std::string line = OnlyLine(p, *odd);
  EXPECT_EQ(line, "ATTACH;X-OK=y:v:1");
  TVersitParser back;
  ASSERT_TRUE(back.SetVersit("BEGIN:VCARD\r\n" + line + "\r\nEND:VCARD"));
  EXPECT_EQ(back.GetItemValue("ATTACH"), "v:1");
}

// A parameter value never ends its line: a line break (CR, LF or CR LF)
// becomes one space and NUL is dropped, whatever the parameter's encoding, so
// a display name cannot add a property of the sender's choosing.
TEST(VersitWriter, ParameterValuesStayOnTheirLine) {
  const struct {
    std::string value;
    std::string written;  // as the reader gets it back
  } cases[] = {
      {"Eve\r\nATTACH:http://x.test/a", "Eve ATTACH:http://x.test/a"},
      {"a\nEND:VCARD\nBEGIN:VCARD", "a END:VCARD BEGIN:VCARD"},
      {"a\rb\n\nc", "a b  c"},
      {"x\r\nX-EVIL\r\ny", "x X-EVIL y"},
      {std::string("a\0b", 3), "ab"},
  };
  for (const auto& c : cases)
    for (TVersitEncoding encoding : {veNone, veQuoted, vePlain, veBase64}) {
      // A verbatim value is the caller's to keep free of separators.
      const bool verbatim = encoding == vePlain || encoding == veBase64;
      if (verbatim && c.value.find_first_of(":;,") != std::string::npos) continue;
      SCOPED_TRACE(c.written + " / encoding " + std::to_string(encoding));
      TCard p;
      PVersitItem item = p.AddItem("ATTENDEE", "mailto:eve@x.test", veNone);
      p.AddAttribute(*item, "CN", c.value, encoding);
      const std::string line = OnlyLine(p, *item);
      EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << line;
      TVersitParser back;
      ASSERT_TRUE(back.SetVersit("BEGIN:VCARD\r\n" + line + "\r\nEND:VCARD\r\n"));
      ASSERT_EQ(back.Data.Items.size(), 1u);
      EXPECT_EQ(back.GetItemValue("ATTENDEE"), "mailto:eve@x.test");
      ASSERT_EQ(back.Data.Items[0].Attributes.size(), 1u);
      EXPECT_EQ(back.Data.Items[0].Attributes[0].Value, c.written);
    }
}

TEST(VersitWriter, FilterIncludesOrExcludes) {
  TCard p;
  p.AddItem("FN", "A", veNone);
  p.AddItem("N", "B", veNone);
  p.AddItem("PHOTO", "C", veNone);
  p.AddItem("ITEM1.EMAIL", "D", veNone);
  p.Filter = "+FN, n";
  EXPECT_EQ(p.GetVersitItems(), "FN:A\r\nN:B\r\n");
  p.Filter = "PHOTO,EMAIL";
  EXPECT_EQ(p.GetVersitItems(), "FN:A\r\nN:B\r\nITEM1.EMAIL:D\r\n");
  // The whole text filters its lines alike.
  EXPECT_EQ(p.GetVersit(), "BEGIN:VCARD\r\nFN:A\r\nN:B\r\nITEM1.EMAIL:D\r\nEND:VCARD\r\n");
}

TEST(VersitWriter, RemovedItemsAreNotWritten) {
  TCard p;
  p.AddItem("FN", "A", veNone);
  p.AddItem("NOTE", "gone", veNone);
  p.RemoveItem(p.Data.Items[1]);
  EXPECT_EQ(p.GetVersitItems(), "FN:A\r\n");
}

TEST(VersitWriter, SetVersion) {
  TVersitParser p;
  p.Data.DefaultFormatVersion = "3.0";
  p.SetVersion("4.0");
  EXPECT_EQ(p.Data.Format, vf8bit);
  p.SetVersion("2.1");
  EXPECT_EQ(p.Data.Version, "2.1");
  EXPECT_EQ(p.Data.Format, vf7bit);
  p.SetVersion("4.0");
  EXPECT_EQ(p.Data.Format, vf7bit);
  p.SetVersion("");
  EXPECT_EQ(p.Data.Version, "4.0");
}

TEST(VersitWriter, NestedObjectsComeOutLineForLine) {
  TVersitParser alarm;
  alarm.Data.ObjectType = "VALARM";
  alarm.AddItem("DESCRIPTION", "a,b", veNone);
  TVersitParser event;
  event.Data.ObjectType = "VEVENT";
  event.Data.Format = vf7bit;
  event.AddItem("SUMMARY", "s", veNone);
  event.AddNestedObject(alarm);
  EXPECT_EQ(alarm.Data.Format, vf7bit);
  EXPECT_EQ(event.GetVersit(),
            "BEGIN:VEVENT\r\nSUMMARY:s\r\nBEGIN:VALARM\r\nDESCRIPTION:a,b\r\nEND:VALARM\r\nEND:VEVENT\r\n");
}

// What the writer produces reads back as the same values, in both formats.
TEST(VersitWriter, ValuesReadBackAsWritten) {
  const std::string values[] = {
      "plain",
      "a;b,c\\d:e",
      "two\r\nlines",
      "tab\there",
      "caf\xC3\xA9 = ? _",
      std::string(300, 'x') + "\xC3\xA9" + std::string(300, ';'),
      std::string(158, 'w') + "  \t word " + std::string(170, 'v'),  // blanks where the first line is cut
  };
  for (TVersitFormat format : {vf8bit, vf7bit}) {
    TCard p(format);
    for (const std::string& v : values) p.AddItem("NOTE", v, veNone);
    TVersitParser back;
    ASSERT_TRUE(back.SetVersit(p.GetVersit()));
    ASSERT_EQ(back.Data.Items.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) {
      // Quoted-printable values too: decoding adds no line break of its own.
      EXPECT_EQ(back.Data.Items[i].Value, values[i]) << int(format) << "/" << i;
    }
  }
}

}  // namespace
}  // namespace gs
