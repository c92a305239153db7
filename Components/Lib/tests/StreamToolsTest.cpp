#include "Components/Lib/StreamTools.h"

#include <gtest/gtest.h>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Keeps every byte it is fed, so a test sees exactly what a digest would.
class TByteRecorder : public IHash {
public:
  void Init() override { FBytes.clear(); }
  void Calc(const void* data, intptr_t dataSize) override {
    FBytes.append(static_cast<const char*>(data), static_cast<size_t>(dataSize));
  }
  void Done() override {}
  std::string DigestBase16() const override { return FBytes; }

private:
  std::string FBytes;
};

std::vector<std::string> AllLines(TStreamReader& r) {
  std::vector<std::string> lines;
  for (int guard = 0; !r.Eof() && guard < 1000; ++guard) lines.push_back(r.Readline());
  return lines;
}

TEST(StreamReaderTest, LineEnds) {
  const struct {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\n", {"a\rb"}},        // a lone CR stays in the line
      {"a\r\r\n", {"a\r"}},        // only one CR before the LF goes
      {"\n\r\n", {"", ""}},
      {"", {""}},                  // empty stream: one empty line, then Eof
      {"x\n", {"x"}},
  };
  for (const auto& c : cases) {
    TStringStream s(c.data);
    TStreamReader r(&s, false);
    EXPECT_EQ(AllLines(r), c.lines) << c.data;
    EXPECT_TRUE(r.Eof());
    EXPECT_EQ(r.Position(), static_cast<int64_t>(c.data.size()));
  }
}

TEST(StreamReaderTest, LongLineIsCutAndHashSeesEveryByte) {
  std::string data(70000, 'x');
  data += "\nend\r\nlast";
  for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);
  auto* s = new TStringStream(data);
  TStreamReader r(s, true);  // owns the stream
  TByteRecorder hash;
  r.SetHash(&hash);
  const std::string first = r.Readline();
  EXPECT_GE(first.size(), 65535u);
  const std::string second = r.Readline();
  EXPECT_EQ(first.size() + second.size(), 70000u);
  EXPECT_EQ(first + second, data.substr(0, 70000));
  EXPECT_EQ(r.Readline(), "end");
  EXPECT_EQ(r.Readline(), "last");
  EXPECT_TRUE(r.Eof());
  // Every line is fed with its line end: the digest sees the whole stream.
  EXPECT_EQ(hash.DigestBase16(), data);
}

TEST(StreamReaderTest, RawReadsBypassTheLineBuffer) {
  std::string data = "line\n";
  data += std::string("\x01\x02\x03\x04", 4);
  TStringStream s(data);
  TStreamReader r(&s, false);
  // The first read-ahead takes the whole small stream into the buffer, so a
  // raw read after Readline finds nothing more.
  EXPECT_EQ(r.Readline(), "line");
  EXPECT_EQ(r.ReadU32(), 0u);

  TStringStream s2(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 15) + "ab" +
                   std::string("a\0b\0", 4));
  TStreamReader r2(&s2, false);
  EXPECT_EQ(r2.ReadByte(), 1);
  EXPECT_EQ(r2.ReadU16(), 0x0302);
  EXPECT_EQ(r2.ReadU32(), 0x07060504u);
  EXPECT_EQ(r2.ReadU64(), 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(r2.ReadAnsiString(2), "ab");
  EXPECT_EQ(r2.ReadWideString(2), u"ab");
  EXPECT_EQ(r2.Position(), 21);
  // At the end: missing bytes read as zero, strings keep their length.
  EXPECT_EQ(r2.ReadU32(), 0u);
  EXPECT_EQ(r2.ReadAnsiString(3), std::string(3, '\0'));
  TStringStream one("\x05");
  EXPECT_EQ(TStreamReader(&one, false).ReadU32(), 5u);  // the missing high bytes are zero
}

// A file read line by line goes to the stream in large reads, not one per
// couple of kilobytes: each read is a system call on a file stream.
TEST(StreamReaderTest, ShortLinesComeFromFewReads) {
  class TCountedReads : public TStringStream {
  public:
    using TStringStream::TStringStream;
    int32_t Read(void* buffer, int32_t count) override {
      ++Reads;
      return TStringStream::Read(buffer, count);
    }
    int Reads = 0;
  };
  std::string data;
  for (int i = 0; i < 200; ++i) data += std::string(98, static_cast<char>('a' + i % 26)) + "\r\n";
  TCountedReads s(data);
  TStreamReader r(&s, false);
  const std::vector<std::string> lines = AllLines(r);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[199], std::string(98, static_cast<char>('a' + 199 % 26)));
  EXPECT_LE(s.Reads, 2);  // the text, then the end
}

TEST(StreamReaderTest, SeekRecordsTheAbsolutePosition) {
  TStringStream s("one\ntwo\nthree\nfour\n");
  TStreamReader r(&s, false);
  EXPECT_EQ(r.Readline(), "one");
  EXPECT_EQ(r.Position(), 4);
  // From the current position: counted from what the reader handed out,
  // although the stream itself has read ahead to the end.
  EXPECT_EQ(r.Seek(4, soCurrent), 8);
  EXPECT_EQ(r.Position(), 8);
  EXPECT_EQ(r.Readline(), "three");
  EXPECT_EQ(r.Seek(-5, soEnd), 14);
  EXPECT_EQ(r.Readline(), "four");
  r.SetPosition(0);
  EXPECT_FALSE(r.Eof());
  EXPECT_EQ(r.Readline(), "one");
}

TEST(StreamWriterTest, WritesAndOwnership) {
  TStringStream s;
  {
    TStreamWriter w(&s, false);
    w.Write("ab");
    w.Write("");
    w.Writeln("c");
    EXPECT_EQ(w.Write("xyz", 2), 2);
  }
  EXPECT_EQ(s.DataString(), "abc\r\nxy");
  // An owning writer frees its stream (the leak check would catch it).
  TStreamWriter owner(new TMemoryStream, true);
  owner.Writeln("x");
}

TEST(StreamToolsTest, CopyStringsAndFiles) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 8));
  TStringStream src(data);
  TMemoryStream dst;
  EXPECT_EQ(TStreamTools::Copy(src, dst, 10, 5), 5);
  std::string out;
  TStreamTools::MemoryStreamToString(dst, out);
  EXPECT_EQ(out, data.substr(10, 5));
  // Length 0: to the end, from the current position with offset -1.
  src.SetPosition(100000);
  TMemoryStream rest;
  EXPECT_EQ(TStreamTools::Copy(src, rest), 100000);
  EXPECT_EQ(TStreamTools::StreamToString(rest), data.substr(100000));
  // A length across the block size.
  TMemoryStream mid;
  EXPECT_EQ(TStreamTools::Copy(src, mid, 1, 70000), 70000);
  EXPECT_EQ(TStreamTools::StreamToString(mid), data.substr(1, 70000));

  // StreamToString reads from position 0 whatever the position.
  src.SetPosition(500);
  EXPECT_EQ(TStreamTools::StreamToString(src), data);
  EXPECT_EQ(TStreamTools::StreamToString(src, 3), data.substr(0, 3));

  test::TempDir dir;
  src.SetPosition(199990);
  TStreamTools::StreamToFile(src, dir / "out.bin");
  TFileStream f(dir / "out.bin", fmOpenRead);
  EXPECT_EQ(TStreamTools::StreamToString(f), data.substr(199990));
  EXPECT_THROW(TStreamTools::StreamToFile(src, dir / "no/such/file"), EFCreateError);

  TStringStream t("0123");
  t.SetPosition(2);
  TStreamTools::StringToStream("ab", t);
  TStreamTools::BufferToStream("cd", 2, t);
  EXPECT_EQ(t.DataString(), "01abcd");
}

TEST(LateStreamTest, MadeOnlyOnFirstUse) {
  class TCounted : public TLateStream {
  public:
    int Made = 0;

  protected:
    std::unique_ptr<TStream> CreateStream() override {
      ++Made;
      return std::make_unique<TStringStream>("hello");
    }
  };
  {
    TCounted unused;
    EXPECT_FALSE(unused.HasStream());
    EXPECT_EQ(unused.Made, 0);
  }
  TCounted late;
  EXPECT_EQ(late.Size(), 5);  // a size query goes through Seek
  EXPECT_EQ(late.Made, 1);
  char buf[5];
  EXPECT_EQ(late.Read(buf, 5), 5);
  late.Write("!", 1);
  EXPECT_EQ(late.Size(), 6);
  EXPECT_EQ(late.Made, 1);
}

}  // namespace
}  // namespace gs
