#include "mime/MimeStreams.h"

#include <gtest/gtest.h>

#include "Components/Lib/Base64.h"
#include "mime/tests/MimeTestMessages.h"

namespace gs {
namespace {

// A window over "HEAD\r\n" + body + "\r\nTAIL", as the parser would mark it.
struct Window {
  Window(const std::string& body, TMIMEEncoding enc)
      : reader(new TStringStream("HEAD\r\n" + body + "\r\nTAIL"), true), stream(new TMimeStream(&reader, enc, false)) {
    stream->SetStartBodyPos(6);
    stream->SetEndPos(6 + static_cast<int64_t>(body.size()) - 1);
  }
  std::string ReadAll(int32_t chunk) {
    TMimeStreamStream s(stream.get(), 0);
    s.Seek(0, soBeginning);
    std::string out;
    std::string buf(static_cast<size_t>(chunk), '\0');
    for (int32_t n; (n = s.Read(buf.data(), chunk)) > 0;) {
      EXPECT_LE(n, chunk);
      out.append(buf, 0, static_cast<size_t>(n));
    }
    return out;
  }
  TStreamReader reader;
  TRetained<TMimeStream> stream;
};

std::string Payload(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

std::string Lines(const std::string& text, size_t width) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + (i + width < text.size() ? "\r\n" : "");
  return out;
}

TEST(MimeStreamTest, DecodedReadsAcrossLines) {
  const std::string data = Payload(6000);
  // 60-character lines split Base64 groups; one blank line in between.
  std::string b64 = Lines(Base64EncodeStr(data), 60);
  b64.insert(b64.find("\r\n", 600) + 2, "\r\n");
  Window w(b64, meBase64);
  EXPECT_EQ(w.ReadAll(10), data);
  EXPECT_EQ(w.ReadAll(4096), data);

  Window qp("caf=C3=A9 soft=\r\nbreak\r\nlast=", meQuoted);
  EXPECT_EQ(qp.ReadAll(3), "caf\xC3\xA9 softbreak\r\nlast");

  // A window that ends with a line break keeps it.
  Window ending("a=3D\r\n", meQuoted);
  EXPECT_EQ(ending.ReadAll(64), "a=\r\n");

  Window raw("raw body", me8bit);
  EXPECT_EQ(raw.ReadAll(3), "raw body");
  TMimeStreamStream headers(raw.stream.get(), TMimeStreamStream::msFromHeaders | TMimeStreamStream::msRaw);
  headers.Seek(0, soBeginning);
  char buf[64];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(headers.Read(buf, 64))), "HEAD\r\nraw body");
}

// Reads deliver at most one decoded line each; gather n bytes.
std::string ReadN(TStream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  for (int32_t r; got < n && (r = s.Read(out.data() + got, static_cast<int32_t>(n - got))) > 0;)
    got += static_cast<size_t>(r);
  out.resize(got);
  return out;
}

TEST(MimeStreamTest, SeekAndBookmark) {
  const std::string data = Payload(9000);
  Window w(Lines(Base64EncodeStr(data), 76), meBase64);
  TMimeStreamStream s(w.stream.get(), 0);
  EXPECT_EQ(s.Seek(5000, soBeginning), 5000);
  EXPECT_EQ(ReadN(s, 100), data.substr(5000, 100));
  // The size cannot be known: the end is where the stream stands.
  EXPECT_EQ(s.Seek(0, soEnd), 5100);

  s.BookmarkSet();
  ReadN(s, 500);
  s.BookmarkGoto();
  EXPECT_EQ(ReadN(s, 50), data.substr(5100, 50));

  // A reader stepping back over its read-ahead gets there by a new pass.
  EXPECT_EQ(s.Seek(-150, soCurrent), 5000);
  EXPECT_EQ(ReadN(s, 10), data.substr(5000, 10));
}

TEST(MimeStreamTest, RawReadsStayInTheWindow) {
  Window w("0123456789", me8bit);
  char buf[64];
  w.stream->SetStartPos(4);
  w.reader.SetPosition(2);  // before the part
  EXPECT_EQ(w.stream->Read(buf, 64), 0);
  w.stream->SeekBody();
  EXPECT_EQ(w.stream->Read(buf, 64), 10);
  EXPECT_EQ(w.stream->Read(buf, 64), 0);  // past the end mark

  // A line read leaves read-ahead behind; the raw read still starts at the
  // reader's position.
  w.stream->SetStartPos(0);
  w.stream->SeekStart();
  EXPECT_EQ(w.stream->ReadLine(), "HEAD");
  EXPECT_EQ(w.stream->Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");

  // Without an end mark the window runs to the end of its reader.
  TStreamReader reader(new TStringStream("all of it"), true);
  TRetained<TMimeStream> open(new TMimeStream(&reader, me8bit, false));
  EXPECT_EQ(open->Read(buf, 64), 9);
}

}  // namespace
}  // namespace gs
