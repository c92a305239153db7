/*
 * Checks how header values are found in raw message text, held in a string or in a file. A test
 * builds its message, writes it to a temporary directory where a file is needed, and compares what
 * the readers return. Both sources must give the same answers, apart from how a header block ends
 * and which line ends count. The part reader works on an open text variable instead, which is
 * assigned, reset and checked with IOResult before reading, and is left standing at the body.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "mime/MimeUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Binary mode keeps CR LF and lone CR as given, which the line end tests rely on. The stream is a
// temporary, so it is flushed and closed when the statement ends and the next call can read the
// file. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

const std::string kMessage =
    "Received: a\r\n"
    "Subject: hello\r\n"
    "\tworld\r\n"
    "Received: b\r\n"
    "X-Marker: 1\r\n"
    "Received: c\r\n"
    "\r\n"
    "Received: body\r\n";

// The same answers from a message in a string and from the same message in a file.
TEST(RawHeaderTest, ModesFromTextAndFile) {
  test::TempDir dir;
  const std::string file = dir / "m.eml";
  WriteFile(file, kMessage);
  const struct {
    std::string name;
    int32_t mode;
    // Where set, the search starts only behind the header with this prefix: with "X-Marker:" the
    // first two Received lines are passed over and the joined value is "c", not "abc".
    std::string after;
    std::string want;
  } cases[] = {
      {"Received: ", rhFirst, "", "a"},
      {"Received: ", rhLast, "", "c"},
      {"received:", rhCount, "", "3"},
      {"Received: ", rhJoined, "", "abc"},
      {"Received: ", rhRaw, "", "Received: a\r\nReceived: b\r\nReceived: c\r\n"},
      {"Received: ", rhRawMarked, "", "Received: a\r\n\xFFReceived: b\r\n\xFFReceived: c\r\n\xFF"},
      {"Subject: ", rhFirst, "", "hello world"},
      {"Subject: ", rhRaw, "", "Subject: hello\r\n\tworld\r\n"},
      {"Received: ", rhJoined, "X-Marker:", "c"},
      {"subject", rhFirst, "", ": hello world"},  // a prefix match: no colon given, the colon stays
      {"Missing: ", rhCount, "", "0"},
      {"Missing: ", rhFirst, "", ""},
      {"Received: ", 9, "", ""},
  };
  for (const auto& c : cases) {
    bool found = false;
    EXPECT_EQ(ReadHeaderValue("", c.name, found, c.mode, c.after, kMessage), c.want) << c.name << " " << c.mode;
    // The row with mode 9 gives an empty value and still expects the header to be reported as
    // found, so an empty result alone does not mean a missing header.
    EXPECT_EQ(found, c.name != "Missing: ");
    EXPECT_EQ(GetHeaderValue(file, c.name, c.mode, c.after, ""), c.want) << "file: " << c.name << " " << c.mode;
  }
  bool found = true;
  // With neither file nor text the count comes back empty, while a file that does not exist gives
  // "0". The flag starts as true to show that the call clears it.
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, rhCount, "", ""), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadHeaderValue(dir / "none.eml", "Subject: ", found, rhCount, "", ""), "0");
  EXPECT_FALSE(found);
  EXPECT_EQ(GetStringHeader("Subject-Extra: 1\nX: 2", "subject"), "-Extra: 1");
  EXPECT_EQ(GetFileHeader(file, "SUBJECT: "), "hello world");
}

TEST(RawHeaderTest, BlankLinesAndLineEndsDifferBySource) {
  // A line of blanks ends the block of a string, not of a file.
  const std::string message = "A: 1\r\n   \r\nB: 2\r\n\r\n";
  EXPECT_EQ(GetStringHeader(message, "B: "), "");
  test::TempDir dir;
  WriteFile(dir / "m", message);
  EXPECT_EQ(GetFileHeader(dir / "m", "B: "), "2");
  // Files may end lines with CR alone; a last line needs no line end.
  WriteFile(dir / "cr", "A: 1\rB: 2\r\tmore\rC: 3");
  EXPECT_EQ(GetFileHeader(dir / "cr", "B: "), "2 more");
  EXPECT_EQ(GetFileHeader(dir / "cr", "C: "), "3");
}

TEST(RawHeaderTest, ScanLimits) {
  std::string lines;
  for (int i = 0; i < 2047; ++i) lines += "X: 1\r\n";
  const std::string within = lines + "Last: yes\r\n";           // line 2048
  const std::string beyond = lines + "X: 1\r\nLast: yes\r\n";  // line 2049
  test::TempDir dir;
  WriteFile(dir / "within", within);
  WriteFile(dir / "beyond", beyond);
  EXPECT_EQ(GetStringHeader(within, "Last: "), "yes");
  EXPECT_EQ(GetStringHeader(beyond, "Last: "), "");
  EXPECT_EQ(GetFileHeader(dir / "within", "Last: "), "yes");
  EXPECT_EQ(GetFileHeader(dir / "beyond", "Last: "), "");

  // 65535 bytes of line text; one byte more hides the header after it.
  const std::string filler = "F: " + std::string(65535 - 3 - 8, 'x') + "\r\n";
  // The filler line has 65527 characters and "Last: ok" adds 8, which makes exactly 65535; "Last:
  // ok2" brings it to 65536. The CR LF pairs are not counted.
  EXPECT_EQ(GetStringHeader(filler + "Last: ok\r\n", "Last: "), "ok");
  EXPECT_EQ(GetStringHeader(filler + "Last: ok2\r\n", "Last: "), "");
  WriteFile(dir / "long", "F: " + std::string(200000, 'x') + "\r\nLast: ok\r\n");
  EXPECT_EQ(GetFileHeader(dir / "long", "Last: "), "");
  EXPECT_EQ(GetFileHeader(dir / "long", "F: ").size(), 0u);  // the line itself is over the limit

  // Endless continuation lines are bounded too.
  std::string folded = "Subject: a\r\n";
  for (int i = 0; i < 5000; ++i) folded += " b\r\n";
  bool found = false;
  // The Subject line takes one of the 2048 lines, which leaves 2047 continuations. Each adds a
  // blank and a "b" to the first "a", so the value has 1 + 4094 = 4095 characters.
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, rhFirst, "", folded).size(), 1 + 2 * 2047u);
}

TEST(RawHeaderTest, HeaderLineValue) {
  // A line counts only when its line end is there, so a header cut off before it gives nothing.
  EXPECT_EQ(GetHeaderLineValue("Host: a.example", "Host: "), "");
  EXPECT_EQ(GetHeaderLineValue("Host: a.example\r\n", "Host: "), "a.example");
  EXPECT_EQ(GetHeaderLineValue("GET / HTTP/1.1\r\nhost:  b \r\nX: 1\r\n", "Host: "), "b");
  // A later line wins over the very first one.
  EXPECT_EQ(GetHeaderLineValue("Host: first\r\nHost: second\r\n", "Host: "), "second");
  EXPECT_EQ(GetHeaderLineValue("X: 1\r\n", "Host: "), "");
}

TEST(RawHeaderTest, MessageFileCharsetAndSignature) {
  test::TempDir dir;
  const struct {
    std::string headers;
    // Taken from the charset parameter of Content-Type or, without one, from the encoded word in
    // the Subject.
    std::string charset;
    // True for multipart/signed in any letter case, and for the x-pkcs7-mime type even when its
    // smime-type says enveloped-data.
    bool isSigned;
  } cases[] = {
      {"Content-Type: text/plain; charset=\"ISO-8859-2\"\r\n", "ISO-8859-2", false},
      {"Content-Type: text/plain\r\nSubject: =?koi8-r?B?8NLJ18XU?=\r\n", "koi8-r", false},
      {"Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"\r\n", "", true},
      {"Content-Type: application/x-pkcs7-mime; smime-type=enveloped-data\r\n", "", true},
      {"Content-Type: Multipart/SIGNED\r\n", "", true},
      {"Subject: plain\r\n", "", false},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "m", c.headers + "\r\nbody\r\n");
    EXPECT_EQ(GetMessageFileCharset(dir / "m"), c.charset) << c.headers;
    EXPECT_EQ(IsSignedMessageFile(dir / "m"), c.isSigned) << c.headers;
  }
  EXPECT_EQ(GetMessageFileCharset(dir / "none"), "");
  EXPECT_FALSE(IsSignedMessageFile(dir / "none"));
}

TEST(PartHeadersTest, ReadsOnePartsHeaders) {
  test::TempDir dir;
  const std::string part =
      "\r\n"
      "content-type: Text/Plain;\r\n"
      "\tcharset=utf-8; name*0=\"a \"; name*1=\"b.txt\"\r\n"
      "Content-Transfer-Encoding:  Base64 \r\n"
      "Content-Disposition: attachment; filename=\"other.txt\"\r\n"
      "Content-ID: <id@x>\r\n"
      "\r\n"
      "body line\r\n";
  WriteFile(dir / "p", part);
  TTextRec f;
  AssignTextUtf8(f, dir / "p", true);
  ResetTextVar(f);
  ASSERT_EQ(IOResult(), 0);
  std::string type, charset, boundary, name, encoding, typeLine, disposition, id;
  const std::string raw = ReadPartHeaders(f, type, charset, boundary, name, encoding, &typeLine, &disposition, &id,
                                          "", true);
  EXPECT_EQ(type, "text/plain");
  EXPECT_EQ(charset, "utf-8");
  EXPECT_EQ(name, "a b.txt");  // the Content-Type name wins over the disposition's
  // Type and encoding come back trimmed and in lower case, while the unfolded type line below
  // keeps its spelling.
  EXPECT_EQ(encoding, "base64");
  EXPECT_EQ(typeLine, "content-type: Text/Plain; charset=utf-8; name*0=\"a \"; name*1=\"b.txt\"");
  EXPECT_EQ(disposition, "attachment; filename=\"other.txt\"");
  EXPECT_EQ(id, "<id@x>");
  // The expected text runs up to "body", so the blank line that closes the headers is included.
  EXPECT_EQ(raw, part.substr(2, part.find("body") - 2));  // the leading blank line is not part of it
  std::string next;
  ReadLnTextVar(f, next);
  EXPECT_EQ(next, "body line");  // the file stands at the body
  CloseTextVar(f);

  // A blank line after the headers still ends them when skipping is asked.
  WriteFile(dir / "q", "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\nX-Body: 1\r\n\r\n");
  EXPECT_EQ(ReadFilePartHeaders(dir / "q", true), "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n");
  EXPECT_EQ(ReadFilePartHeaders(dir / "none", false), "");
}

TEST(PartHeadersTest, FirstLineAndDispositionName) {
  test::TempDir dir;
  WriteFile(dir / "p", "Content-Disposition: attachment;\r\n filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n");
  TTextRec f;
  AssignTextUtf8(f, dir / "p", true);
  ResetTextVar(f);
  ASSERT_EQ(IOResult(), 0);
  std::string type, charset, boundary, name, encoding;
  // The file holds no Content-Type, so the type can only come from the first line passed in, which
  // also leads the returned raw text. Null is accepted for the three optional outputs.
  const std::string raw = ReadPartHeaders(f, type, charset, boundary, name, encoding, nullptr, nullptr, nullptr,
                                          "Content-Type: application/pdf", false);
  CloseTextVar(f);
  EXPECT_EQ(type, "application/pdf");
  EXPECT_EQ(DecodeHeaderText(name), "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_TRUE(raw.starts_with("Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"));
}

}  // namespace
}  // namespace gs
