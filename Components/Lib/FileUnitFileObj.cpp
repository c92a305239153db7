// Part of unit FileUnit: the buffered file object.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Components/Lib/FileUnit.h"

namespace gs {

namespace {

// Reads a file through one window of it held in memory, and writes straight to the file.
// FBufferPosition is the file offset of the window's first byte, and FBufferIndex is the next byte
// to hand out. While FBufferValid is set, their sum is the logical position, and the file
// variable's own position may differ from it. The reading methods call EnsureData first, which
// loads a new window through Refill once the old one is used up. BlockWrite and DeallocateBuffer
// hand the logical position back to the file through InvalidateBuffer before they go on.
constexpr intptr_t kFileObjBufferSize = 0x20000;
constexpr int64_t kMinCopyBlock = 65536;

[[noreturn]] void Fail(const char* text) { throw Exception(text); }

}  // namespace

std::unique_ptr<TFileObj> TFileObj::CreateReset(const std::string& aFileName) {
  std::unique_ptr<TFileObj> obj(new TFileObj);
  obj->OpenReset(aFileName);
  return obj;
}

std::unique_ptr<TFileObj> TFileObj::CreateRewrite(const std::string& aFileName, bool /*dummy*/) {
  std::unique_ptr<TFileObj> obj(new TFileObj);
  obj->OpenRewrite(aFileName);
  return obj;
}

void TFileObj::OpenReset(const std::string& aFileName) {
  AssignFileName(aFileName);
  OpenFileVar(FF, 2, 1);
  // The result is fetched after each open, so that the second attempt is judged by its own
  // outcome. Errors other than these two are not retried.
  int32_t err = IOResult();
  if (err == static_cast<int32_t>(kErrAccessDenied) || err == static_cast<int32_t>(kErrWriteProtect)) {
    // A reader never writes: a file it may only read is still readable.
    OpenFileVar(FF, 0, 1);
    err = IOResult();
  }
  if (err != 0) throw Exception("I/O error " + std::to_string(err));
  FOpened = true;
  FWriteEnabled = false;
}

void TFileObj::OpenRewrite(const std::string& aFileName) {
  AssignFileName(aFileName);
  OpenFileVar(FF, 3, 1);
  const int32_t err = IOResult();
  if (err != 0) throw Exception("I/O error " + std::to_string(err));
  FOpened = true;
  FWriteEnabled = true;
}

TFileObj::~TFileObj() {
  // When opening throws, the factory's pointer destroys the object with FOpened still false, so a
  // file that never opened is not closed.
  if (FOpened) Close();
  FBufferValid = false;
  FBuffer.reset();
}

void TFileObj::AssignFileName(const std::string& aFileName) {
  AssignFileUtf8(FF, aFileName, true);
  FBufferSize = kFileObjBufferSize;
}

void TFileObj::Close() {
  CloseFileVar(FF);
  IOResult();
  FOpened = false;
}

void TFileObj::AllocateBuffer(intptr_t aBufSize) {
  // Zero means the size set earlier, or the default if there is none. A buffer that already has
  // this size is kept along with its contents.
  intptr_t size = aBufSize != 0 ? aBufSize : FBufferSize != 0 ? FBufferSize : kFileObjBufferSize;
  if (FBuffer && FBufferAllocated == size) return;
  // Must come before the new allocation: it moves the file to the logical position while the
  // window's fields still describe the old buffer.
  DeallocateBuffer();
  FBuffer.reset(new char[static_cast<size_t>(size)]);
  FBufferAllocated = size;
  FBufferSize = size;
}

void TFileObj::DeallocateBuffer() {
  InvalidateBuffer();
  FBuffer.reset();
  FBufferAllocated = 0;
}

// With 131072 bytes loaded from offset 0 and 10 of them consumed, the file stands at 131072 and is
// moved back to 10. Without a valid window the file's position already counts, and nothing is
// done.
void TFileObj::InvalidateBuffer() {
  if (!FBufferValid) return;
  // The file's own position takes over the logical one.
  Seek64(FF, FBufferPosition + FBufferIndex);
  IOResult();
  FBufferValid = false;
}

int64_t TFileObj::Position() {
  if (FBufferValid) return FBufferPosition + FBufferIndex;
  const int64_t pos = FilePos64(FF);
  IOResult();
  return pos < 0 ? 0 : pos;
}

void TFileObj::SetPosition(int64_t value) {
  if (value == Position()) return;
  // A target inside the window costs no file access: with 1000 bytes loaded from offset 131072,
  // position 131500 just sets the index to 428.
  if (FBufferValid && value >= FBufferPosition && value < FBufferPosition + FBufferCount) {
    FBufferIndex = static_cast<intptr_t>(value - FBufferPosition);
    return;
  }
  // The window can be dropped without InvalidateBuffer because the seek that follows sets the
  // file's position anyway.
  FBufferValid = false;
  Seek64(FF, value);
  IOResult();
}

int64_t TFileObj::FileSize() {
  // Zero also stands for "not measured yet", so an empty file is measured at each call, while a
  // nonzero size is kept.
  if (FFileSize == 0) {
    const int64_t size = FileSize64(FF);
    IOResult();
    FFileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  return static_cast<int64_t>(FFileSize);
}

bool TFileObj::Refill() {
  if (!FBuffer) AllocateBuffer(0);
  const int64_t pos = Position();
  // Never asks for more than the file has left: at position 262144 of a 300000-byte file, a
  // 131072-byte buffer loads 37856 bytes.
  const int64_t want = std::max<int64_t>(0, std::min<int64_t>(FBufferSize, FileSize() - pos));
  Seek64(FF, pos);
  IOResult();
  int64_t got = 0;
  if (want > 0) BlockReadFull64(FF, FBuffer.get(), want, got);
  // Set only after the read, so an I/O error raised there leaves the old window's fields as they
  // were.
  FBufferPosition = pos;
  FBufferCount = static_cast<intptr_t>(got);
  FBufferIndex = 0;
  FBufferValid = true;
  return got > 0;
}

bool TFileObj::EnsureData() {
  if (FBufferValid && FBufferIndex < FBufferCount) return true;
  return !Eof() && Refill();
}

void TFileObj::BlockRead(void* buffer, int64_t count, int64_t& bytesRead) {
  bytesRead = 0;
  char* out = static_cast<char*>(buffer);
  // Each round copies what the window still holds, so a request may span several windows. It ends
  // early at the end of the file, with bytesRead telling how much arrived.
  while (bytesRead < count && EnsureData()) {
    const int64_t n = std::min<int64_t>(count - bytesRead, FBufferCount - FBufferIndex);
    std::memcpy(out + bytesRead, FBuffer.get() + FBufferIndex, static_cast<size_t>(n));
    FBufferIndex += static_cast<intptr_t>(n);
    bytesRead += n;
  }
}

void TFileObj::BlockRead(void* buffer, int64_t count) {
  int64_t got = 0;
  BlockRead(buffer, count, got);
  if (got < count) Fail("Not enough data in file!");
}

void TFileObj::BlockWrite(const void* buffer, int64_t count) {
  if (!FWriteEnabled) Fail("File is read only!");
  if (!FOpened) Fail("File isn't opened!");
  // Writes land at the logical position, not behind what was read ahead.
  InvalidateBuffer();
  BlockWriteCheck64(FF, buffer, count);
}

void TFileObj::Write(const std::string& s) {
  if (!s.empty()) BlockWrite(s.data(), static_cast<int64_t>(s.size()));
}

void TFileObj::Writeln(const std::string& s) { Write(s + "\r\n"); }

char TFileObj::LookAnsiChar() {
  if (!EnsureData()) Fail("End of file!");
  return FBuffer[FBufferIndex];
}

char TFileObj::ReadAnsiChar() {
  const char c = LookAnsiChar();
  // LookAnsiChar has made sure a byte is buffered, or has raised, so the index cannot pass
  // FBufferCount.
  ++FBufferIndex;
  return c;
}

uint8_t TFileObj::ReadByte() { return static_cast<uint8_t>(ReadAnsiChar()); }

std::string TFileObj::Readln() {
  std::string s;
  Readln(s);
  return s;
}

void TFileObj::Readln(std::string& s) {
  s.clear();
  while (EnsureData()) {
    if (!FBuffer) Fail("TFileObj.Readln: p=nil!");
    const char* p = FBuffer.get() + FBufferIndex;
    const intptr_t avail = FBufferCount - FBufferIndex;
    // CR ends a line; a lone LF is ordinary text. "a\nb\r\nc" therefore reads as "a\nb" and then
    // "c".
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(avail)));
    if (!cr) {
      s.append(p, static_cast<size_t>(avail));
      // Marks the window as used up, so the next EnsureData loads the following one and the line
      // continues across the boundary. At the end of the file the loop stops with whatever was
      // gathered.
      FBufferIndex = FBufferCount;
      continue;
    }
    s.append(p, static_cast<size_t>(cr - p));
    FBufferIndex += static_cast<intptr_t>(cr - p) + 1;
    // Only a LF right after the CR belongs to the line end.
    if (EnsureData() && FBuffer[FBufferIndex] == '\n') ++FBufferIndex;
    return;
  }
}

bool TFileObj::GetBufferData(const char*& p, intptr_t& count) {
  if (!EnsureData()) {
    p = nullptr;
    count = 0;
    return false;
  }
  // The pointer leads into FBuffer itself, so the next refill overwrites what it shows. Nothing is
  // consumed until the caller reports its progress through SetBufferPosition.
  p = FBuffer.get() + FBufferIndex;
  count = FBufferCount - FBufferIndex;
  return count > 0;
}

void TFileObj::SetBufferPosition(const char* p) {
  if (!FBuffer) Fail("TFileObj.SetBufferPosition: p=nil!");
  if (!FBufferValid) Fail("TFileObj.SetBufferPosition: Buffer data not valid!");
  const intptr_t index = p - FBuffer.get();
  if (index < 0) Fail("TFileObj.SetBufferPosition: BufferIndex<0!");
  // A pointer past the buffered bytes moves the file instead of the index.
  if (index > FBufferCount) SetPosition(FBufferPosition + index);
  else FBufferIndex = index;
}

void TFileObj::CopyFrom(TFileObj& aSrcFile, int64_t byteCount) {
  if (byteCount <= 0) return;
  // The block is at least 65536 bytes unless less is wanted. With a source buffer size of 131072,
  // copying 200000 bytes takes rounds of 131072 and 68928.
  const int64_t block = std::min<int64_t>(byteCount, std::max<int64_t>(kMinCopyBlock, aSrcFile.FBufferSize));
  std::vector<char> tmp(static_cast<size_t>(block));
  aSrcFile.AllocateBuffer(0);
  InvalidateBuffer();
  int64_t remaining = byteCount;
  // A source that ends before byteCount ends the copy without an error.
  while (!aSrcFile.Eof() && remaining > 0) {
    int64_t got = 0;
    aSrcFile.BlockRead(tmp.data(), std::min(remaining, block), got);
    if (got == 0) Fail("TFileObj.CopyFrom: Error loading data!");
    BlockWrite(tmp.data(), got);
    remaining -= got;
  }
}

}  // namespace gs
