#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Components/Lib/FileUnit.h"
#include "testsupport/TestSupport.h"
#include "testsupport/FileTestHelpers.h"

namespace gs {
namespace {

using test::Get;
using test::Put;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no exception";
}

TEST(FileObj, ReadlnEndsAtCarriageReturn) {
  test::TempDir tmp;
  Put(tmp / "a", "x\ny\r\nz");
  auto f = TFileObj::CreateReset(tmp / "a");
  EXPECT_EQ(f->Readln(), "x\ny");
  EXPECT_EQ(f->Readln(), "z");
  EXPECT_TRUE(f->Eof());
  EXPECT_EQ(f->Readln(), "");

  // A CR as the last byte of a buffer still eats the LF at the start of the next.
  Put(tmp / "b", "abc\r\ndef\rghi");
  f = TFileObj::CreateReset(tmp / "b");
  f->AllocateBuffer(4);
  EXPECT_EQ(f->Readln(), "abc");
  EXPECT_EQ(f->Position(), 5);
  EXPECT_EQ(f->Readln(), "def");
  EXPECT_EQ(f->Readln(), "ghi");
}

TEST(FileObj, BlockReadsCharsAndPositions) {
  test::TempDir tmp;
  Put(tmp / "d", "0123456789");
  auto f = TFileObj::CreateReset(tmp / "d");
  EXPECT_FALSE(f->WriteEnabled());
  EXPECT_TRUE(f->Opened());
  EXPECT_EQ(f->FileSize(), 10);
  f->Seek(6);
  char buf[16] = {};
  int64_t got = 0;
  f->BlockRead(buf, 10, got);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  f->Seek(6);
  EXPECT_EQ(Message([&] { f->BlockRead(buf, 10); }), "Not enough data in file!");
  EXPECT_EQ(Message([&] { f->ReadAnsiChar(); }), "End of file!");

  f->Seek(2);
  EXPECT_EQ(f->LookAnsiChar(), '2');
  EXPECT_EQ(f->ReadAnsiChar(), '2');
  EXPECT_EQ(f->ReadByte(), '3');
  f->SeekBack(3);
  EXPECT_EQ(f->ReadAnsiChar(), '1');

  // Inside the buffered range only the index moves: a change on disk is not seen.
  Put(tmp / "d", "abcdefghij");
  f->Seek(8);
  EXPECT_EQ(f->ReadAnsiChar(), '8');
  f->DeallocateBuffer();
  f->Seek(4);  // outside any buffer: the next read refills from there
  EXPECT_EQ(f->ReadAnsiChar(), 'e');

  EXPECT_EQ(Message([&] { f->Write("x"); }), "File is read only!");
  EXPECT_EQ(Message([] { TFileObj::CreateReset("/no/such/file"); }), "I/O error 3");
}

TEST(FileObj, BufferPointersForParsers) {
  test::TempDir tmp;
  Put(tmp / "p", "key=value;rest");
  auto f = TFileObj::CreateReset(tmp / "p");
  const char* p = nullptr;
  intptr_t count = 0;
  ASSERT_TRUE(f->GetBufferData(p, count));
  EXPECT_EQ(count, 14);
  const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(count)));
  f->SetBufferPosition(semi + 1);
  EXPECT_EQ(f->Position(), 10);
  EXPECT_EQ(f->Readln(), "rest");
  EXPECT_FALSE(f->GetBufferData(p, count));
  f->DeallocateBuffer();
  EXPECT_EQ(Message([&] { f->SetBufferPosition(p); }), "TFileObj.SetBufferPosition: p=nil!");
}

TEST(FileObj, WritesAndCopies) {
  test::TempDir tmp;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Put(tmp / "src", data);
  auto src = TFileObj::CreateReset(tmp / "src");
  {
    auto dst = TFileObj::CreateRewrite(tmp / "dst");
    EXPECT_TRUE(dst->WriteEnabled());
    dst->Writeln("head");
    src->Seek(100);
    dst->CopyFrom(*src, 200000);
    EXPECT_EQ(src->Position(), 200100);
    dst->CopyFrom(*src, 1000000);  // more than is left: copies the rest quietly
    dst->CopyFrom(*src, 5);        // at the end: nothing
    dst->Write("");
  }
  EXPECT_EQ(Get(tmp / "dst"), "head\r\n" + data.substr(100));

  // A writer may read back what it wrote; a write after a read lands where the read stopped.
  auto rw = TFileObj::CreateRewrite(tmp / "rw");
  rw->Write("abcdef");
  rw->Seek(0);
  EXPECT_EQ(rw->FileSize(), 6);
  EXPECT_EQ(rw->ReadAnsiChar(), 'a');
  rw->Write("X");
  rw->Close();
  EXPECT_FALSE(rw->Opened());
  EXPECT_EQ(Message([&] { rw->Write("y"); }), "File isn't opened!");
  EXPECT_EQ(Get(tmp / "rw"), "aXcdef");
}

}  // namespace
}  // namespace gs
