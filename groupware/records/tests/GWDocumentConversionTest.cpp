// What the conversion makes of a file name, the queue keys and the queue
// file's text.
#include "groupware/records/GWDocumentConversion.h"

#include <gtest/gtest.h>

#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"

namespace gs {
namespace {

// The extension counts whatever its case, and only in the last path part: "dir.pdf/file" and the
// bare name "pdf" both have none.
TEST(DocumentConversion, ConversionTypeByExtension) {
  struct Case {
    const char* Name;
    bool Converted;
    int32_t Type;
  } cases[] = {
      {"a.pdf", true, gwctPDFToImage},      {"A.PDF", true, gwctPDFToImage},
      {"page.HTML", true, gwctHTMLToImage}, {"page.htm", false, -1},
      {"report.docx", true, gwctOfficeToPDF}, {"sheet.Ods", true, gwctOfficeToPDF},
      {"photo.jpg", false, -1},             {"pdf", false, -1},
      {"dir.pdf/file", false, -1},          {"", false, -1},
  };
  for (const Case& c : cases) {
    // Rows that are not converted expect -1 as well, so a refused name must not leave some other
    // type in the output argument.
    int32_t type = -1;
    EXPECT_EQ(c.Converted, TGWDocumentConversion::GetConversionType(c.Name, type)) << c.Name;
    EXPECT_EQ(c.Type, type) << c.Name;
  }
  // Thumbnail names cover more than convertible ones: a PNG passes here although an image such as
  // photo.jpg has no conversion type.
  EXPECT_TRUE(TGWDocumentConversion::IsThumbnailName("x.PNG"));
  EXPECT_TRUE(TGWDocumentConversion::IsThumbnailName("x.odt"));
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailName("x.gif"));
}

TEST(DocumentConversion, OnlyTheFirstFileAttachmentGetsAThumbnail) {
  const std::string file = CalendarDefinition(kAttachmentFileKey);
  TAttachments list(2);
  list[0].Name = "a.pdf";
  list[1].Name = "b.pdf";
  list[0].Type_ = list[1].Type_ = file;
  EXPECT_TRUE(TGWDocumentConversion::IsThumbnailAtt(list, 0));
  // b.pdf would qualify by name and type, but the file attachment before it takes the thumbnail.
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailAtt(list, 1));
  // An index past the end of the list is answered with false.
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailAtt(list, 5));
  list[0].Type_ = CalendarDefinition(kAttachmentThumbnailKey);
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailAtt(list, 0));
  list[0].Type_ = file;
  list[0].Name = "notes.txt";
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailAtt(list, 0));
  EXPECT_FALSE(TGWDocumentConversion::IsThumbnailAtt(TAttachments(), 0));
}

TEST(DocumentConversion, QueueKeyJoinsTheFieldsAndTheTypeInHex) {
  // The type is appended as two hex digits, so gwctConvert gives "03", with no separator between
  // the fields.
  EXPECT_EQ(MD5String("/f/a.pdfg1item03", true), QueueKey("/f/a.pdf", "g1", "item", gwctConvert));
  EXPECT_EQ(32u, QueueKey("", "", "", 0).size());
  EXPECT_NE(QueueKey("/f/a.pdf", "g1", "item", gwctPDFToImage), QueueKey("/f/a.pdf", "g1", "item", gwctOfficeToPDF));
}

TEST(DocumentConversion, QueueFileRoundTrip) {
  // The initializers run Data, OriginalFile, Ticket, Type_, while a written line runs file,
  // ticket, type, data.
  const std::vector<TGWDocumentConversionQueueItem> items = {
      {"", "/files/a b;c.docx", "t=1&x=%", gwctOfficeToPDF},
      {"new name.pdf", "/files/r\xc3\xa9sum\xc3\xa9.docx", "ticket", gwctConvert},
      {"", "/files/c.pdf", "", gwctPDFToImage}};
  const std::string text = FormatConversionQueue(items);
  EXPECT_EQ("/files/c.pdf;;1;;\r\n", text.substr(text.rfind("/files/c")));
  // Semicolons end fields, so one inside a name is written as %3B, and "%" itself as %25, which
  // lets the parser split before decoding.
  EXPECT_NE(std::string::npos, text.find("/files/a%20b%3Bc.docx;t%3D1%26x%3D%25;0;;\r\n"));
  const auto back = ParseConversionQueue(text);
  ASSERT_EQ(items.size(), back.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].OriginalFile, back[i].OriginalFile);
    EXPECT_EQ(items[i].Ticket, back[i].Ticket);
    EXPECT_EQ(items[i].Type_, back[i].Type_);
    EXPECT_EQ(items[i].Data, back[i].Data);
  }
  EXPECT_EQ("", FormatConversionQueue({}));
}

// Missing fields stay empty, a type that is no number reads as 0, a broken escape such as "%zz" is
// kept literally, and blank lines give no item.
TEST(DocumentConversion, MalformedQueueLines) {
  struct Case {
    const char* Text;
    size_t Count;
    const char* File;
    int32_t Type;
  } cases[] = {
      {"", 0, "", 0},
      {"\r\n\r\n  \n", 0, "", 0},
      {"only-a-file", 1, "only-a-file", 0},
      {"f;t;notanumber;d;", 1, "f", 0},
      {"  f%zz;t;2;d;  \n", 1, "f%zz", 2},
      {"f;;3\nbare LF;;1;", 2, "f", 3},
  };
  for (const Case& c : cases) {
    const auto items = ParseConversionQueue(c.Text);
    ASSERT_EQ(c.Count, items.size()) << c.Text;
    // Blank texts give an empty list, so there is no first item to look at.
    if (c.Count == 0) continue;
    EXPECT_EQ(c.File, items[0].OriginalFile) << c.Text;
    EXPECT_EQ(c.Type, items[0].Type_) << c.Text;
  }
}

}  // namespace
}  // namespace gs
