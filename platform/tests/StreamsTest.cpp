#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The memory and string streams must behave alike; run the same checks on both.
template <typename T>
class ByteStreamTest : public ::testing::Test {};
using ByteStreams = ::testing::Types<TMemoryStream, TStringStream>;
TYPED_TEST_SUITE(ByteStreamTest, ByteStreams);

TYPED_TEST(ByteStreamTest, ReadWriteSeekAndSize) {
  TypeParam s;
  EXPECT_EQ(s.Write("hello world", 11), 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Seek(-5, soEnd), 6);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(s.Read(buf, 16), 0);  // at the end

  // Overwrite in the middle keeps the tail; writing past the end grows.
  s.SetPosition(0);
  s.Write("J", 1);
  s.Seek(2, soCurrent);
  EXPECT_EQ(s.Position(), 3);
  s.Seek(0, soEnd);
  s.Write("!", 1);
  EXPECT_EQ(s.Size(), 12);
  s.SetPosition(0);
  char all[12];
  s.ReadBuffer(all, 12);
  EXPECT_EQ(std::string(all, 12), "Jello world!");

  // Shrinking pulls the position back; a short ReadBuffer raises.
  s.SetSize(4);
  EXPECT_EQ(s.Position(), 4);
  s.SetPosition(2);
  EXPECT_THROW(s.ReadBuffer(all, 3), EReadError);
  // A position before the start reads nothing.
  s.SetPosition(-3);
  EXPECT_EQ(s.Read(all, 1), 0);
}

TEST(StreamsTest, StringStreamKeepsBinaryData) {
  TStringStream s(std::string("a\0b", 3));
  EXPECT_EQ(s.ReadString(10), std::string("a\0b", 3));
  s.WriteString(std::string("\0z", 2));
  EXPECT_EQ(s.DataString(), std::string("a\0b\0z", 5));
}

TEST(StreamsTest, FileStreamCreateOpenAndTruncate) {
  test::TempDir dir;
  const std::string name = dir / "f.bin";
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.Size(), 10);
    f.SetSize(4);
    EXPECT_EQ(f.Position(), 4);
  }
  {
    TFileStream f(name, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(f.Size(), 4);
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // A read-only stream cannot be written.
    EXPECT_THROW(f.Write("x", 1), EWriteError);
  }
  {
    // fmCreate truncates an existing file.
    TFileStream f(name, fmCreate);
    EXPECT_EQ(f.Size(), 0);
  }
  EXPECT_THROW(TFileStream(dir / "missing", fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir / "no/such/dir", fmCreate), EFCreateError);
}

TEST(StreamsTest, CopyFromAndMemoryFileRoundTrip) {
  test::TempDir dir;
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  TStringStream src(data);
  src.SetPosition(123);
  TMemoryStream mem;
  // Count 0 copies all of the source from its start, whatever its position.
  EXPECT_EQ(mem.CopyFrom(src, 0), static_cast<int64_t>(data.size()));
  mem.SaveToFile(dir / "m.bin");
  TMemoryStream back;
  back.LoadFromFile(dir / "m.bin");
  ASSERT_EQ(back.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.Memory()), data.size()), data);

  // A counted copy starts at the source's position and fails on a short source.
  src.SetPosition(data.size() - 10);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(src, 10), 10);
  EXPECT_THROW(part.CopyFrom(src, 1), EReadError);
}

TEST(StreamsTest, BaseSizeWorksThroughSeek) {
  // A stream that implements only the primitives still reports its size and
  // keeps its position.
  class TCounting : public TStream {
  public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override { return count; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
      FPos = origin == soBeginning ? offset : origin == soCurrent ? FPos + offset : 42 + offset;
      return FPos;
    }
    int64_t FPos = 0;
  } s;
  s.SetPosition(7);
  EXPECT_EQ(s.Size(), 42);
  EXPECT_EQ(s.Position(), 7);
}

}  // namespace
}  // namespace gs
