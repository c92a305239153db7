/*
 * Checks what the MIME writer puts out: line lengths and breaks of the body encodings, whole
 * messages built in memory or parsed and then changed, and partial copies of one part. Encoded
 * bodies go through a small tree with a single part, so source and target encoding can be chosen
 * freely. Some sizes are picked around the 3024-byte chunks in which the writer encodes, and
 * results are decoded or parsed again to show that the content survives.
 */
#include <gtest/gtest.h>

#include "Components/Lib/Base64.h"
#include "mime/MimeStructure.h"
#include "mime/tests/MimeTestMessages.h"

namespace gs {
namespace {

using test::ParseText;
using test::SaveText;

// A CR LF at the very end adds no empty line, while text behind the last one counts as a line, so
// a missing final break does not hide the last line from the counts below.
std::vector<std::string> SplitCRLF(const std::string& text) {
  std::vector<std::string> lines;
  size_t p = 0;
  for (size_t e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2) lines.push_back(text.substr(p, e - p));
  if (p < text.size()) lines.push_back(text.substr(p));
  return lines;
}

// The data is taken as already encoded in `from`; the body is decoded from that and written in
// `to`.
std::string EncodedBody(const std::string& data, TMIMEEncoding from, TMIMEEncoding to) {
  TRetained<TMailStructure> root(new TMailStructure());
  TMailStructure* part = root->AddBodyPartString("application/octet-stream", data, from, "", to);
  std::string out;
  part->MimeStream()->SeekBody();
  TStringStream s;
  part->MimeStream()->Save(s, to);
  return s.DataString();
}

TEST(MimeWriterTest, Base64LinesOf72) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i % 256);
  const std::string out = EncodedBody(data, me8bit, meBase64);
  const auto lines = SplitCRLF(out);
  // The first 3024 bytes give 4032 characters, 56 full lines. The other 1976 bytes give 2636
  // characters, 36 full lines and one of 44. Together that is 93 lines and 6668 characters.
  ASSERT_EQ(lines.size(), 93u);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  size_t chars = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), i == 92 ? 44u : 72u) << i;
    chars += lines[i].size();
  }
  EXPECT_EQ(chars, 6668u);
  // Each 3024-byte chunk is encoded by itself.
  std::string joined;
  for (const auto& l : lines) joined += l;
  // 3024 is a multiple of 3, so the first chunk ends without padding at character 4032, which is
  // also the end of a full line.
  EXPECT_EQ(Base64DecodeStr(joined.substr(0, 4032)) + Base64DecodeStr(joined.substr(4032)), data);
}

TEST(MimeWriterTest, QuotedPrintable70) {
  const auto lines = SplitCRLF(EncodedBody(std::string(200, 'a'), me8bit, meQuoted));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(70, 'a') + "=");
  EXPECT_EQ(lines[1], std::string(70, 'a') + "=");
  EXPECT_EQ(lines[2], std::string(60, 'a'));

  // A CR LF pair split by the 3024-byte chunking stays one hard break.
  std::string text = std::string(3023, 'x') + "\r\n" + std::string(10, 'y') + "\r";
  const std::string out = EncodedBody(text, me8bit, meQuoted);
  // The CR is byte 3024, the last of its chunk, and the LF opens the next one. A soft break put
  // between the two would look like this.
  EXPECT_EQ(out.find("\r=\r\n\n"), std::string::npos);
  EXPECT_EQ(QuotedPrintableDecode(out, false), text);
  for (const auto& line : SplitCRLF(out)) EXPECT_LE(line.size(), 71u);

  // A blank that ends a line is encoded, or a gateway would strip it.
  const std::string blanks = "a \r\nb  \nc\t\r\nend ";
  const std::string encoded = EncodedBody(blanks, me8bit, meQuoted);
  // Of several blanks only the last before the break is encoded. A lone LF counts as a line end
  // too, and so does the end of the text.
  EXPECT_EQ(encoded, "a=20\r\nb =20\nc=09\r\nend=20");
  EXPECT_EQ(QuotedPrintableDecode(encoded, false), blanks);
}

TEST(MimeWriterTest, DecodedSourceBodies) {
  auto b64 = ParseText("Content-Transfer-Encoding: base64\r\n\r\naGVsbG8g\r\nd29ybGQ=\r\n");
  std::string decoded;
  b64->MimeStream()->SaveToString(decoded);
  // The soft break ends the first source line, so its five decoded bytes and the "!" are encoded
  // and padded separately.
  EXPECT_EQ(decoded, "hello world");
  // Re-encoding a decoded source, one decoded line at a time: QP to Base64.
  EXPECT_EQ(EncodedBody("caf=C3=A9=\r\n!", meQuoted, meBase64), "Y2Fmw6k=\r\nIQ==\r\n");
}

TEST(MimeWriterTest, BuiltMessage) {
  TRetained<TMailStructure> root(new TMailStructure(new TContentTypeHeader("multipart/mixed", "", "bnd", ""), false));
  root->Subject(true)->SetFormatted("Hi");
  root->AddBodyPartString("text/plain", "line one\r\nline two", me8bit, "utf-8", meQuoted);
  root->AddAttachmentPart("application/octet-stream", new TStringStream("\x01\x02\x03"), "a.bin", true, "attachment");
  const std::string out = SaveText(*root);
  // The Base64 body ends its own line and another CR LF leads to the boundary, hence the empty
  // line after AQID. The quoted-printable text has only the second of these.
  EXPECT_EQ(out,
            "Content-Type: multipart/mixed; boundary=\"bnd\"\r\nSubject: Hi\r\n\r\n"
            "--bnd\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "line one\r\nline two\r\n"
            "--bnd\r\n"
            "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
            "AQID\r\n\r\n"
            "--bnd--\r\n");
  // What was written parses back to the same parts.
  auto again = ParseText(out);
  ASSERT_EQ(again->PartCount(), 2);
  EXPECT_EQ(again->Part(0)->BodyText(false), "line one\r\nline two");
  EXPECT_EQ(again->Part(1)->BodyText(false), "\x01\x02\x03");
}

TEST(MimeWriterTest, ChangedHeadersAndSinglePart) {
  auto msg = ParseText("Subject: old\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nbody line\r\n");
  EXPECT_EQ(SaveText(*msg), "Subject: old\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nbody line");
  msg->ContentType(false)->SetCharset("utf-8");
  msg->Subject(false)->SetFormatted("new");
  // Changed headers keep their places in the block, and the charset is now written in quotes.
  EXPECT_EQ(SaveText(*msg), "Subject: new\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nbody line");
  std::string bodyOnly;
  msg->SaveToString(bodyOnly, true);
  EXPECT_EQ(bodyOnly, "body line");
}

TEST(MimeWriterTest, CopyToStreamStaysInsideThePart) {
  auto msg = ParseText(test::kMixedMessage);
  TMailStructure* html = msg->Part(0)->Part(1);
  const std::string whole = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>";
  // A part built in memory has no end mark: its body is all of its source,
  // and its header block comes from the list.
  TRetained<TMailStructure> root(new TMailStructure());
  TMailStructure* built = root->AddBodyPartString("text/plain", "xyz", me8bit, "", me8bit);
  const std::string head = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  const auto headSize = static_cast<int64_t>(head.size());
  const struct {
    TMailStructure* part;
    // The offset counts from the start of the header block, or from the body if bodyOnly is set.
    // Length 0 means up to the end, and a length that reaches past it is cut. <p>html</p> has 11
    // bytes, so offset 11 already copies nothing.
    int64_t offset, length;
    bool bodyOnly;
    std::string want;
  } cases[] = {
      {html, 0, 0, false, whole},
      {html, 8, 0, false, whole.substr(8)},
      {html, 8, 5, false, whole.substr(8, 5)},
      {html, 8, 10000, false, whole.substr(8)},
      {html, 0, 0, true, "<p>html</p>"},
      {html, 3, 0, true, "html</p>"},
      {html, 11, 0, true, ""},
      {html, 500, 0, true, ""},
      {built, 0, 0, false, head + "xyz"},
      {built, 0, 0, true, "xyz"},
      {built, 1, 0, true, "yz"},
      {built, 1, 1, true, "y"},
      {built, headSize - 2, 3, false, "\r\nx"},
      {built, headSize + 1, 0, false, "yz"},
  };
  for (const auto& c : cases) {
    TStringStream out;
    c.part->CopyToStream(out, c.offset, c.length, c.bodyOnly);
    EXPECT_EQ(out.DataString(), c.want) << c.part->PartId() << " " << c.offset << " " << c.length << " " << c.bodyOnly;
  }
  // An empty body copies nothing rather than the rest of the source.
  auto empty = ParseText("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX: y\r\n\r\n--b--\r\ntrailing\r\n");
  TStringStream out;
  empty->Part(0)->CopyToStream(out, 0, 0, true);
  EXPECT_EQ(out.DataString(), "");
}

}  // namespace
}  // namespace gs
