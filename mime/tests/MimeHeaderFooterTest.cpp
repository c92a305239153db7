/*
 * Adds header, footer and top texts to parsed messages through AddHeaderFooter and compares the
 * resulting bodies or saved text. The six streams come in text and HTML pairs for header, footer
 * and top, and a null stream adds nothing. The call returns the root to use from then on, which is
 * a new one when the old root had to be wrapped. The last argument says whether the call takes
 * over the streams.
 */
#include <gtest/gtest.h>

#include "mime/tests/MimeTestMessages.h"

namespace gs {
namespace {

using test::ParseText;
using test::SaveText;

// The caller keeps no pointer to the stream, so each call that uses this passes true as the last
// argument.
TStream* Text(const std::string& s) { return new TStringStream(s); }

// Gives the decoded body in the part's own charset, with no conversion to UTF-8.
std::string Body(TMailStructure* part) {
  std::string s;
  part->MimeStream()->SaveToString(s);
  return s;
}

TEST(HeaderFooterTest, PlainPartInItsOwnCharset) {
  auto msg = ParseText("Subject: s\r\nContent-Type: text/plain; charset=ISO-8859-2\r\n\r\n\r\n  old body \r\n\r\n");
  TMailStructure* out = TMailStructure::AddHeaderFooter(msg.get(), Text("\xC5\x98 head"), Text("<b>h</b>"),
                                                        Text("foot"), nullptr, nullptr, nullptr, true);
  EXPECT_EQ(out, msg.get());
  // The UTF-8 pair C5 98 becomes the single byte D8 of ISO-8859-2. Blank lines and spaces around
  // the old body are trimmed, each piece ends in CRLF, and the HTML header is left out of a plain
  // part.
  EXPECT_EQ(Body(msg.get()), "\xD8 head\r\nold body\r\nfoot\r\n");
  EXPECT_NE(SaveText(*msg).find("old body"), std::string::npos);
}

const std::string kAlternative =
    "Subject: s\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n"
    "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>html</body></html>\r\n"
    "--a--\r\n";

TEST(HeaderFooterTest, AlternativeGetsBothAndFragmentsBecomeDocuments) {
  auto msg = ParseText(kAlternative);
  TMailStructure::AddHeaderFooter(msg.get(), Text("TH"), Text("<i>HH</i>"), Text("TF"), Text("<i>HF</i>"), nullptr,
                                  nullptr, true);
  EXPECT_EQ(Body(msg->Part(0)), "TH\r\nplain\r\nTF\r\n");
  // The body here is a whole HTML document, so each fragment is wrapped as a document of its own
  // and placed before or after it, leaving the original markup as it was.
  EXPECT_EQ(Body(msg->Part(1)),
            "<html><body><i>HH</i></body></html>\r\n<html><body>html</body></html>\r\n"
            "<html><body><i>HF</i></body></html>\r\n");
}

TEST(HeaderFooterTest, LevelRulesForPlainBesideNestedHtml) {
  struct Case {
    const char* container;
    bool htmlDecorated;
  } cases[] = {{"multipart/related", true}, {"multipart/alternative", false}};
  // The plain part beside the container is decorated in both cases. The HTML inside is decorated
  // too when the container is related, but not when it is alternative.
  for (const Case& c : cases) {
    auto msg = ParseText(std::string("Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                                     "--m\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                                     "--m\r\nContent-Type: ") +
                         c.container +
                         "; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--r--\r\n"
                         "--m\r\nContent-Type: message/rfc822\r\n\r\nContent-Type: text/plain\r\n\r\ninner\r\n"
                         "--m--\r\n");
    TMailStructure::AddHeaderFooter(msg.get(), Text("T"), Text("H"), nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(Body(msg->Part(0)), "T\r\nplain\r\n") << c.container;
    // The body is itself a fragment here, so the header is expected bare, without html and body
    // tags.
    EXPECT_EQ(Body(msg->Part(1)->Part(0)) == "H\r\n<p>x</p>\r\n", c.htmlDecorated) << c.container;
    EXPECT_EQ(Body(msg->Part(2)->Part(0)), "inner") << c.container;  // attached messages never
  }
}

TEST(HeaderFooterTest, TopTextWithoutSplitFollowsTheBody) {
  auto msg = ParseText("Content-Type: text/plain\r\n\r\nbody\r\n");
  TMailStructure::AddHeaderFooter(msg.get(), nullptr, nullptr, nullptr, nullptr, Text("top"), nullptr, true);
  // Although it is called a top text, it lands after the body when it is the only stream given.
  EXPECT_EQ(Body(msg.get()), "body\r\ntop\r\n");
}

TEST(HeaderFooterTest, NoStreamsLeaveTheMessageAlone) {
  auto msg = ParseText(kAlternative);
  // Saved before the call, so the comparison shows the effect of AddHeaderFooter alone.
  const std::string before = SaveText(*msg);
  EXPECT_EQ(TMailStructure::AddHeaderFooter(msg.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true),
            msg.get());
  EXPECT_EQ(SaveText(*msg), before);
}

TEST(HeaderFooterTest, RootWithDispositionIsWrapped) {
  auto msg = ParseText(
      "From: a@x\r\nTo: b@x\r\nSubject: s\r\nContent-Type: application/pdf; name=a.pdf\r\n"
      "Content-Disposition: attachment; filename=a.pdf\r\n\r\nPDF\r\n");
  // These streams live on the stack, so the call below passes false and must not delete them.
  TStringStream textHeader("TH"), textFooter("TF"), htmlTop("HT");
  TRetained<TMailStructure> root(TMailStructure::AddHeaderFooter(msg.get(), &textHeader, nullptr, &textFooter,
                                                                 nullptr, nullptr, &htmlTop, false));
  // The new root now owns the old one, so msg has to let go of it or it would be freed twice.
  TMailStructure* inner = msg.release();  // now the new root's
  ASSERT_NE(root.get(), inner);
  EXPECT_EQ(root->ContentType(false)->MimeType(), "multipart/mixed");
  EXPECT_EQ(root->GetHeaderFirstAnsiString("Subject: "), "s");
  EXPECT_EQ(root->GetHeaderFirstAnsiString("From: "), "a@x");
  // The message headers move to the new root, while those describing the content, such as
  // Content-Disposition, stay with the PDF part.
  EXPECT_EQ(inner->GetHeader("Subject: "), nullptr);
  EXPECT_NE(inner->ContentDisposition(false), nullptr);
  // The four parts are the text header, the old root, the HTML top and the text footer, in that
  // order.
  ASSERT_EQ(root->PartCount(), 4);
  EXPECT_EQ(root->Part(1), inner);
  // The HTML top is not a direct child of the root: it sits as the first part inside a container.
  EXPECT_EQ(root->Part(2)->Part(0)->ContentType(false)->MimeType(), "text/html");
  const std::string saved = SaveText(*root);
  const size_t th = saved.find("TH"), pdf = saved.find("PDF"), ht = saved.find("HT"), tf = saved.find("TF");
  EXPECT_TRUE(th < pdf && pdf < ht && ht < tf) << saved;
}

}  // namespace
}  // namespace gs
