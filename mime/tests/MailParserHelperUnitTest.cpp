/*
 * Extracts, renames, replaces and removes the named parts of small parsed messages, and checks the
 * outcome on disk or in the message saved again. Most tests parse a text, build an attachment list
 * over the resulting tree and then call the list. Items point at parts of that tree, so the
 * message is declared before the list and is destroyed after it. Files go into a temporary folder
 * made for the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testsupport/FileTestHelpers.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

TRetained<TMailParser> Parse(const std::string& text) {
  return TRetained<TMailParser>(TMailParser::Parse(new TStreamReader(new TStringStream(text), true), true, false));
}

// The first attachment is named only by its Content-Type, the second only by its
// Content-Disposition, so both sources of a name are covered. The text part has no name and is not
// listed, hence a count of 2 from three parts.
std::string Message(const std::string& name1, const std::string& name2) {
  return "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"" + name1 + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nUERGREFUQQ==\r\n"
         "--b\r\nContent-Type: application/msword\r\n"
         "Content-Disposition: attachment; filename=\"" + name2 + "\"\r\n\r\nDOC\r\n"
         "--b--\r\n";
}

TEST(AttachmentsTest, ListsNamedPartsInTreeOrderAndExtractsDecoded) {
  test::TempDir dir;
  auto msg = Parse(Message("a.pdf", "b.doc"));
  // A folder given here makes the constructor extract at once; the tests that pass an empty string
  // extract by a later call.
  TMailParserAttachments list(msg.get(), dir.Path() + "/", nullptr);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0)->Name, "a.pdf");
  EXPECT_EQ(list.Item(1)->Name, "b.doc");
  EXPECT_EQ(test::Get(dir / "a.pdf"), "PDFDATA");
  // The size is that of the decoded data: 12 base64 characters give the 7 bytes of PDFDATA.
  EXPECT_EQ(list.Item(0)->Size, 7);
  EXPECT_EQ(list.Item(0)->FileName, dir / "a.pdf");
  TMimeFindAttributes byName;
  byName.MatchFileName = "^b\\.";
  EXPECT_EQ(list.FindItem(byName), list.Item(1));
}

TEST(AttachmentsTest, BaseNames) {
  // A backslash path is cut to its last element, but forward slashes are just dropped, so the dots
  // before etc stay. Reserved device names gain an @ in either case, control characters vanish,
  // UTF-8 is kept, and a name with nothing usable left becomes unknown.dat.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\tmp\\..\\x.exe", "x.exe"}, {"../../etc/passwd", "....etcpasswd"}, {"\"*?|", "unknown.dat"},
      {"CON", "CON@"},                 {"com1", "com1@"},                     {"..", "unknown.dat"},
      {".", "unknown.dat"},            {"a\x01\nb.txt", "ab.txt"},            {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"", "unknown.dat"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(AttachmentBaseName(in), out) << in;
}

TEST(AttachmentsTest, FreeNamesByCounterOrRandomDigits) {
  test::TempDir dir;
  const std::string to = dir.Path() + "/";
  auto msg = Parse(Message("a.txt", "a.txt"));
  TMailParserAttachments list(msg.get(), "", nullptr);
  // The last flag picks the counter, which is the item's position: the second a.txt, at position
  // 1, becomes a1.txt.
  list.ExtractAll(to, false, false, true);
  EXPECT_EQ(test::Get(dir / "a.txt"), "PDFDATA");
  EXPECT_EQ(test::Get(dir / "a1.txt"), "DOC");
  // Both names taken: position 1 keeps trying a1.txt and gives up.
  EXPECT_FALSE(list.ExtractItem(list.Item(1), to, false, false, true, 1));
  EXPECT_EQ(list.Item(1)->FileName, dir / "a1.txt");
  ASSERT_TRUE(list.ExtractItem(list.Item(1), to, false, false, false, 1));
  const std::string name = list.Item(1)->FileName.substr(to.size());
  // Nine characters are the a, four random digits and .txt.
  ASSERT_EQ(name.size(), 9u) << name;
  EXPECT_TRUE(name.starts_with("a") && name.ends_with(".txt")) << name;
  // Searching from index 1, the first character that is no digit must be the dot at 5, so 1 to 4
  // are digits.
  EXPECT_EQ(name.find_first_not_of("0123456789", 1), 5u) << name;
}

// A link planted under the attachment's name is neither followed nor
// overwritten; the name counts as taken.
TEST(AttachmentsTest, NeverWritesThroughALink) {
  test::TempDir dir;
  const std::string to = dir.Path() + "/";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // link is made.
  std::ofstream(dir / "victim") << "keep";
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "a.pdf").c_str()), 0);
  auto msg = Parse(Message("a.pdf", "b.doc"));
  TMailParserAttachments list(msg.get(), "", nullptr);
  // With overwriting on, no other name is tried, so the link makes the call throw.
  EXPECT_THROW(list.ExtractItem(list.Item(0), to, true, false, false, 0), EFCreateError);
  ASSERT_TRUE(list.ExtractItem(list.Item(0), to, false, false, true, 0));
  EXPECT_EQ(list.Item(0)->FileName, dir / "a0.pdf");
  EXPECT_EQ(test::Get(dir / "victim"), "keep");
}

TEST(AttachmentsTest, ExtractAllLogsAFailureAndGoesOn) {
  test::TempDir dir;
  auto msg = Parse(Message("a.pdf", "b.doc"));
  TMailParserAttachments list(msg.get(), "", nullptr);
  // A folder with the attachment's name makes creating the file fail even though overwriting is
  // allowed.
  ASSERT_EQ(mkdir((dir / "a.pdf").c_str(), 0700), 0);
  {
    test::TErrorLogCapture log;
    list.ExtractAll(dir.Path() + "/", true, false, false);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("Attachment Extraction Failed  ")) << log.Lines()[0];
  }
  EXPECT_EQ(test::Get(dir / "b.doc"), "DOC");
  // One level of folder is made when asked.
  list.ExtractAll(dir / "new/", true, true, false);
  EXPECT_EQ(test::Get(dir / "new/b.doc"), "DOC");
}

TEST(AttachmentsTest, RenameReplaceRemove) {
  auto msg = Parse(Message("a.pdf", "b.doc"));
  TMailParserAttachments list(msg.get(), "", nullptr);
  list.RenameItem(list.Item(0), "c.pdf");
  EXPECT_EQ(list.Item(0)->Part->ContentType(false)->Name(), "c.pdf");
  // Renaming changes the headers a part has but adds no Content-Disposition; the second part below
  // does gain a Content-Type name.
  EXPECT_EQ(list.Item(0)->Part->ContentDisposition(false), nullptr);
  list.RenameItem(list.Item(1), "d.doc");
  EXPECT_EQ(list.Item(1)->Part->ContentType(false)->Name(), "d.doc");
  EXPECT_EQ(list.Item(1)->Part->ContentDisposition(false)->FileName(), "d.doc");
  // The item keeps the name it was listed with; only the part's headers change.
  EXPECT_EQ(list.Item(0)->Name, "a.pdf");

  list.ReplaceItemStream(list.Item(1), new TStringStream("NEW"), true);
  list.RemoveItemFromMail(list.Item(0));
  // The removed part has left the tree, but its item stays in the list until DeleteItem.
  EXPECT_TRUE(list.Item(0)->FreePart());
  std::string saved;
  msg->SaveToString(saved, false);
  EXPECT_EQ(saved.find("c.pdf"), std::string::npos);
  EXPECT_NE(saved.find("d.doc"), std::string::npos);
  EXPECT_NE(saved.find("NEW"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("DOC"), std::string::npos);
  TMailParserAttachment* first = list.Item(0);
  list.DeleteItem(first, true);
  EXPECT_EQ(list.Count(), 1);
}

TEST(AttachmentsTest, RemovingASinglePartMessageEmptiesItsBody) {
  auto msg = Parse("Content-Type: application/pdf; name=x.pdf\r\n\r\nPDFDATA\r\n");
  TMailParserAttachments list(msg.get(), "", nullptr);
  ASSERT_EQ(list.Count(), 1);
  list.RemoveItemFromMail(list.Item(0));
  // The root has no parent to be taken out of, so only its body is emptied and its headers, with
  // x.pdf, are still saved.
  EXPECT_FALSE(list.Item(0)->FreePart());
  std::string saved;
  msg->SaveToString(saved, false);
  EXPECT_EQ(saved.find("PDFDATA"), std::string::npos);
  EXPECT_NE(saved.find("x.pdf"), std::string::npos);
}

}  // namespace
}  // namespace gs
