// What our writer produces must read as the same tree in GMime.
#include <gtest/gtest.h>

#include "crypto/MD5.h"
#include "mime/tests/MimeTestMessages.h"
#include "testsupport/TestSupport.h"

#ifdef GS_HAVE_GMIME
#include <gmime/gmime.h>
#endif

namespace gs {
namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decoded body in the outline: its size and digest.
std::string Digest(const std::string& body) { return std::to_string(body.size()) + " " + MD5String(body, true); }

// One line per part: its type; leaves add their file name and decoded body.
void Outline(TMailStructure& part, std::string& out) {
  TContentTypeHeader* ct = part.ContentType(false);
  // A part without Content-Type counts as text/plain, the default that MIME sets, so both outlines
  // name a type for it.
  const std::string type = ct ? ct->MimeType() : "text/plain";
  out += type;
  if (ct && ct->IsMultiPart()) {
    out += "\n";
    for (int32_t i = 0; i < part.PartCount(); ++i) Outline(*part.Part(i), out);
  } else if (type == "message/rfc822") {
    out += "\n";
    // Part(0) is used unchecked, so an attached message must already have been parsed into a
    // child.
    TMailStructure* nested = part.Part(0);
    out += "subject " + nested->GetHeaderFirstAnsiString("Subject: ") + "\n";
    Outline(*nested, out);
  } else {
    TContentDispositionHeader* cd = part.ContentDisposition(false);
    std::string body;
    part.MimeStream()->SaveToString(body);
    // A leaf reads like "text/plain [] 10 " plus the digest for the body "inner body"; without a
    // Content-Disposition the brackets stay empty.
    out += " [" + (cd ? cd->FileName() : std::string()) + "] " + Digest(body) + "\n";
  }
}

// A message built with the writer: nested alternative, encodings, an
// attached message, encoded words and a long UTF-8 file name.
TRetained<TMailStructure> BuildMessage() {
  TRetained<TMailStructure> root(new TMailStructure(new TContentTypeHeader("multipart/mixed", "", "", ""), true));
  // The literal is split because a hex escape takes in every hex digit after it, and the e would
  // become part of \x9F. The file name below is split before its b for the same reason.
  root->Subject(true)->SetFormatted("Gr\xC3\xBC\xC3\x9F" "e aus dem Test");
  root->From(true)->First(false)->SetEmail("sender@example.org");
  root->To_(true)->AddPair("J\xC3\xBCrgen", "j@example.org");
  TMailStructure* alt = root->AddMultiPart("multipart/alternative");
  std::string text;
  // Long lines with non-ASCII letters and equals signs make quoted-printable both escape
  // characters and insert soft line breaks.
  for (int i = 0; i < 40; ++i) text += "Zeile " + std::to_string(i) + " mit \xC3\xA4 und = und einer langen Fortsetzung, die umbrochen wird.\r\n";
  alt->AddBodyPartString("text/plain", text, me8bit, "utf-8", meQuoted);
  alt->AddBodyPartString("text/html", "<p>Hallo</p>", me8bit, "utf-8", me7bit);
  std::string binary;
  // As 31 is odd, each run of 256 steps yields every byte value once (0, 31, 62 and so on), so
  // NUL, CR and LF must survive the encoding too.
  for (int i = 0; i < 7000; ++i) binary += static_cast<char>((i * 31) & 0xFF);
  root->AddAttachmentPart("application/octet-stream", new TStringStream(binary),
                          "Bericht \xC3\xBC" "ber das Jahr.bin", true, "attachment");
  TMailStructure* attached = root->AddPart(new TContentTypeHeader("message/rfc822", "", "", ""));
  attached->ReplaceStream(
      new TStringStream("Subject: inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\ninner body"), me8bit,
      true);
  return root;
}

#ifdef GS_HAVE_GMIME
// Builds the same lines as Outline from GMime's tree. The two strings are compared whole, so a
// change of format in one must be made in the other.
void GOutline(GMimeObject* obj, std::string& out) {
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
  out += Lower(type);
  g_free(type);
  if (GMIME_IS_MULTIPART(obj)) {
    out += "\n";
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) GOutline(g_mime_multipart_get_part(mp, i), out);
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    out += "\n";
    GMimeMessage* msg = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    const char* subject = g_mime_message_get_subject(msg);
    out += std::string("subject ") + (subject ? subject : "") + "\n";
    GOutline(g_mime_message_get_mime_part(msg), out);
  } else {
    GMimePart* part = GMIME_PART(obj);
    const char* name = g_mime_part_get_filename(part);
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing the wrapper out undoes the transfer encoding, so decoded bytes are compared; a part
    // without content leaves the stream empty and counts as size 0.
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) g_mime_data_wrapper_write_to_stream(content, mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    out += " [" + std::string(name ? name : "") + "] " +
           Digest(std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)) + "\n";
    // The byte array belongs to the memory stream, so the stream is released only after the digest
    // is taken.
    g_object_unref(mem);
  }
}
#endif

TEST(GMimePeerTest, ReadsWhatWeWrite) {
#ifndef GS_HAVE_GMIME
  // A missing library fails the test under CI, where a skip could pass unnoticed, and skips it
  // elsewhere.
  if (test::UnderCI()) FAIL() << "GMime (libgmime-3.0-dev) is required under CI";
  GTEST_SKIP() << "GMime (libgmime-3.0-dev) is not installed";
#else
  auto built = BuildMessage();
  const std::string text = test::SaveText(*built);
  // Our side is parsed from the saved text, not taken from the built tree, so both readers start
  // from the same bytes.
  auto ours = test::ParseText(text);
  std::string want;
  // Outline writes a subject only for attached messages, so the top one is added by hand on both
  // sides.
  want += "subject " + ours->GetHeaderFirstAnsiString("Subject: ") + "\n";
  Outline(*ours, want);
  // Checked on our side first, since a name lost by both readers alike would still give equal
  // outlines.
  EXPECT_NE(want.find("Bericht \xC3\xBC" "ber das Jahr.bin"), std::string::npos);

  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(msg, nullptr);
  std::string got;
  const char* subject = g_mime_message_get_subject(msg);
  got += std::string("subject ") + (subject ? subject : "") + "\n";
  GOutline(g_mime_message_get_mime_part(msg), got);
  // The address list belongs to the message, so it is read before the message is released.
  InternetAddressList* to = g_mime_message_get_to(msg);
  ASSERT_EQ(internet_address_list_length(to), 1);
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 0)), "J\xC3\xBCrgen");
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
  g_mime_shutdown();

  EXPECT_EQ(got, want);
#endif
}

}  // namespace
}  // namespace gs
