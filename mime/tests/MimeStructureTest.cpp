/*
 * Exercises the message tree: building it in memory, searching it, and reading text, previews and
 * recipients from it. Adding parts numbers them and sets bits in the root's Modified mask;
 * accessors called with true create a missing header, which can set bits too. The search and text
 * tests start from parsed messages instead and describe the wanted parts with TMimeFindAttributes.
 */
#include "mime/MimeStructure.h"

#include <gtest/gtest.h>

#include <regex>

#include "mime/tests/MimeTestMessages.h"

namespace gs {
namespace {

using test::ParseText;

TEST(MimeStructureTest, BuildingNumbersAndFlags) {
  TRetained<TMailStructure> root(new TMailStructure(nullptr, true));
  EXPECT_NE(root->GetHeader("mime-version:"), nullptr);
  EXPECT_NE(root->Date(false), nullptr);
  // Clears the mask after construction, which has already added headers, so that the checks below
  // see just the changes made from here on.
  root->SetModified(0);

  TMailStructure* mixed = root->AddMultiPart("");
  EXPECT_EQ(mixed->ContentType(false)->MimeType(), "multipart/mixed");
  EXPECT_TRUE(std::regex_match(mixed->ContentType(false)->Boundary(), std::regex("[0-9a-f]{32}")));
  root->AddBodyPartString("text/plain", "b", me8bit, "utf-8", me7bit);
  TMailStructure* third = root->AddPart(new TContentTypeHeader("text/plain", "", "", ""));
  EXPECT_EQ(mixed->PartId(), "1");
  EXPECT_EQ(third->PartId(), "3");
  // The new parts' own headers count as part header changes.
  EXPECT_EQ(root->Modified(), mmParts | mmPartHeaders);

  // Part takes an index from 0 while part numbers count from 1, so Part(1) is number 2 and its
  // children become 2.1 and 2.2.
  TMailStructure* second = root->Part(1);
  EXPECT_EQ(second->AddMultiPart("multipart/alternative")->PartId(), "2.1");
  EXPECT_EQ(second->AddMultiPart("")->PartId(), "2.2");
  EXPECT_EQ(second->Part(1)->Level(), 2);
  // The owner is the root of the whole tree, not the part directly above.
  EXPECT_EQ(second->Part(1)->Owner(), root.get());

  root->MessageId(true);
  EXPECT_EQ(root->Modified(), mmParts | mmPartHeaders | mmRootHeaders);

  TRecipientHeader* from = root->From(true);
  ASSERT_EQ(from->Count(), 1);
  EXPECT_EQ(from->First(false)->Email(), "");
  EXPECT_EQ(root->To_(true)->Count(), 0);
  EXPECT_EQ(root->Priority(true)->Priority(), 3);
  EXPECT_EQ(root->ContentTransferEncoding(true)->Encoding(), me7bit);
  EXPECT_THROW(root->GetPart(7), Exception);

  // A multipart built in memory has no body window; its size is its header block.
  EXPECT_EQ(mixed->BodySize(), 0);
  // The 2 is the CR LF of the empty line that ends a header block, which GetAllHeaders leaves out.
  EXPECT_EQ(mixed->Size(), static_cast<int64_t>(mixed->Headers()->GetAllHeaders().size()) + 2);

  TMimePart* gone = root->Part(2);
  // The removed part is not freed: its reference passes to the caller, hence the Release below.
  root->DeletePart(gone);
  EXPECT_EQ(root->PartCount(), 2);
  TRetainableObject::Release(gone);
}

TEST(MimeStructureTest, FindParts) {
  auto msg = ParseText(test::kMixedMessage);
  TMimeFindAttributes plain;
  plain.MatchMimeType = "text/plain";
  TMailStructure* found = msg->FindPart(plain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PartId(), "1.1");

  // The attached message's text part is found only when it is searched.
  TMimeFindAttributes inner;
  inner.MatchMimeType = "^text/plain$";
  std::vector<TMailStructure*> all;
  EXPECT_TRUE(msg->FindAllParts(inner, all, 0));
  EXPECT_EQ(all.size(), 2u);
  // Skipping the attached message also skips what lies below it, so its inner text part drops out
  // and the count goes from 2 to 1.
  inner.SkipMimeType = "message/rfc822";
  all.clear();
  msg->FindAllParts(inner, all, 0);
  EXPECT_EQ(all.size(), 1u);

  TMimeFindAttributes byName;
  byName.MatchFileName = "DATA\\.BIN";
  ASSERT_NE(msg->FindPart(byName), nullptr);
  EXPECT_EQ(msg->FindPart(byName)->PartId(), "3");
  TMimeFindAttributes byId;
  byId.PartID = "1.2";
  EXPECT_EQ(msg->FindPart(byId)->ContentType(false)->MimeType(), "text/html");
  EXPECT_TRUE(msg->HasAttachment());

  auto named = ParseText(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; name=notes.txt\r\n\r\nnamed\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nunnamed\r\n--b--\r\n");
  TMimeFindAttributes text;
  text.MatchMimeType = "text/plain";
  // A name on the content type is enough to count as an attachment here, even without a
  // disposition, so the search passes over notes.txt.
  text.SkipAttachments = true;
  EXPECT_EQ(named->FindPart(text)->BodyText(false), "unnamed");

  auto inlineOnly = ParseText(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=a.png\r\n\r\nx\r\n--b--\r\n");
  EXPECT_FALSE(inlineOnly->HasAttachment());
}

TEST(MimeStructureTest, BodyTextPreviewOutline) {
  auto latin = ParseText("Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9");
  EXPECT_EQ(latin->BodyText(false), "caf\xC3\xA9");
  auto utf8 = ParseText("Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xE9");
  // E9 alone is not valid UTF-8; the byte is passed through unchanged rather than replaced or
  // dropped.
  EXPECT_EQ(utf8->BodyText(false), "caf\xE9");
  auto html = ParseText("Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>there</b></p>");
  EXPECT_EQ(html->BodyText(true).find('<'), std::string::npos);

  // The tenth byte starts a two-byte character: the preview stops before it.
  auto preview = ParseText("Subject: p\r\n\r\n123456789\xC3\xA9xyz");
  EXPECT_EQ(preview->BodyPreview(10), "123456789");
  // A limit of 0 means no limit, not an empty preview.
  EXPECT_EQ(preview->BodyPreview(0), "123456789\xC3\xA9xyz");

  auto two = ParseText(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\na\r\n"
      "--b\r\nContent-Type: text/html; name=\"x.html\"\r\n\r\nb\r\n--b--\r\n");
  EXPECT_EQ(two->BodyStructure(), "  MULTIPART/MIXED\r\n   1 TEXT/PLAIN\r\n   2 TEXT/HTML \"x.html\"\r\n");

  std::vector<std::string> emails;
  auto cc = ParseText("To: a@x.org, b@x.org\r\nCc: c@x.org\r\nTo: d@x.org\r\n\r\n");
  for (TRecipientItem* item : cc->GetAllRecipients()) emails.push_back(item->Email());
  EXPECT_EQ(emails, (std::vector<std::string>{"a@x.org", "b@x.org", "d@x.org", "c@x.org"}));
}

}  // namespace
}  // namespace gs
