/*
 * Wraps streams for writing text and reading lines, delays the making of a stream until it is
 * used, and copies, hashes and converts whole streams in blocks. The reader's Readline works on a
 * buffer that Refill fills and Consume hands out, moving FPosition and feeding the hash; its raw
 * reads go to the stream directly. Because of that buffer the stream usually stands ahead of
 * FPosition, which Seek corrects. TStreamTools builds its conversions to strings and files on
 * Copy.
 */
#include "Components/Lib/StreamTools.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace gs {

namespace {

constexpr int32_t kCopyBlock = 65535;
constexpr int32_t kBufferStep = 2048;
// The first room read into: a message file read line by line goes in reads
// of this size rather than one per 2 KB (a multiple of the step, so an
// over-long line is cut where it always was).
constexpr int32_t kFirstBuffer = 16 * kBufferStep;
constexpr int32_t kMaxLineRun = 65534;

}  // namespace

// ---- TStreamWriter ----------------------------------------------------------

TStreamWriter::~TStreamWriter() {
  if (FFreeStream) {
    FFreeStream = false;
    delete FStream;
  }
}

int32_t TStreamWriter::Write(const void* buffer, int32_t count) { return FStream->Write(buffer, count); }

void TStreamWriter::Write(const std::string& str) {
  if (!str.empty()) FStream->WriteBuffer(str.data(), static_cast<int32_t>(str.size()));
}

void TStreamWriter::Writeln(const std::string& str) { Write(str + "\r\n"); }

// ---- TStreamReader ----------------------------------------------------------

TStreamReader::~TStreamReader() {
  if (FFreeStream) delete FStream;
}

int32_t TStreamReader::ReadFromStream(void* dest, int32_t count) {
  if (count <= 0) return 0;
  const int32_t n = FStream->Read(dest, count);
  // Only a read that brings nothing sets the end flag; a short one does not. A request for no
  // bytes leaves the flag alone.
  FEof = n <= 0;
  return std::max(n, 0);
}

int64_t TStreamReader::Seek(int64_t offset, TSeekOrigin origin) {
  // The stream stands past the bytes buffered but not handed out yet.
  if (origin == soCurrent) offset -= std::max(FBufferEnd - FBufferStart + 1, 0);
  const int64_t result = FStream->Seek(offset, origin);
  FPosition = result;
  FEof = false;
  ResetBuffer();
  return result;
}

int32_t TStreamReader::Read(void* buffer, int32_t count) {
  const int32_t n = ReadFromStream(buffer, count);
  FPosition += n;
  return n;
}

uint8_t TStreamReader::ReadByte() {
  uint8_t b = 0;
  Read(&b, 1);
  return b;
}

uint16_t TStreamReader::ReadU16() { return static_cast<uint16_t>(ReadU64Bytes(2)); }
uint32_t TStreamReader::ReadU32() { return static_cast<uint32_t>(ReadU64Bytes(4)); }
uint64_t TStreamReader::ReadU64() { return ReadU64Bytes(8); }

uint64_t TStreamReader::ReadU64Bytes(int32_t size) {
  uint8_t b[8] = {};
  Read(b, size);
  uint64_t v = 0;
  // Goes from the last byte down, so the first ends up lowest: bytes 34 12 (hex) give 0x1234 on
  // any machine.
  for (int32_t i = size - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::string TStreamReader::ReadAnsiString(int32_t size) {
  std::string s(static_cast<size_t>(std::max(size, 0)), '\0');
  Read(s.data(), size);
  return s;
}

std::u16string TStreamReader::ReadWideString(int32_t size) {
  const std::string raw = ReadAnsiString(size * 2);
  std::u16string s(static_cast<size_t>(std::max(size, 0)), u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  return s;
}

void TStreamReader::Refill() {
  const int32_t room = static_cast<int32_t>(FBuffer.size()) - FBufferEnd;
  FBufferEnd += ReadFromStream(FBuffer.data() + FBufferEnd, room);
}

void TStreamReader::Consume(int32_t count) {
  FPosition += count;
  // Must run before FBufferStart moves, as it hashes from there. Line ends are included, since
  // Readline consumes them too.
  if (FHash && count > 0) FHash->Calc(FBuffer.data() + FBufferStart - 1, count);
  FBufferStart += count;
}

// Looks for LF in the buffer and, while there is none, makes room and reads more. Unread bytes are
// first moved to the front; the buffer grows only when they already start there, so each Refill
// has room to read into.
std::string TStreamReader::Readline() {
  for (;;) {
    const int32_t buffered = FBufferEnd - FBufferStart + 1;
    const char* start = FBuffer.data() + FBufferStart - 1;
    const void* lf = buffered > 0 ? std::memchr(start, '\n', static_cast<size_t>(buffered)) : nullptr;
    if (lf) {
      const int32_t lineLen = static_cast<int32_t>(static_cast<const char*>(lf) - start);
      // Copied out before Consume and Refill, which may overwrite these bytes.
      std::string line(start, static_cast<size_t>(lineLen));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Consume(lineLen + 1);
      // Reading ahead here lets Eof turn true right after the last line: for "a" and LF, the next
      // read brings nothing, and a loop on Eof gets no extra empty line.
      if (FBufferStart > FBufferEnd) {
        ResetBuffer();
        Refill();  // read ahead
      }
      return line;
    }
    // With full reads a new buffer grows from 32768 in steps of 2048, so a line without LF is cut
    // at 65536, the first size above the limit.
    if (buffered > kMaxLineRun || FEof) break;
    if (FBufferStart == 1) {
      FBuffer.resize(FBuffer.empty() ? kFirstBuffer : FBuffer.size() + kBufferStep);
    } else {
      if (buffered > 0) std::memmove(FBuffer.data(), start, static_cast<size_t>(buffered));
      FBufferEnd = std::max(buffered, 0);
      FBufferStart = 1;
    }
    Refill();
  }
  // The last line without a line end, or the cut-off part of an over-long line.
  const int32_t buffered = std::max(FBufferEnd - FBufferStart + 1, 0);
  // Unlike a line ended by LF, this part keeps a CR at its end.
  std::string rest(FBuffer.data() + FBufferStart - 1, static_cast<size_t>(buffered));
  Consume(buffered);
  ResetBuffer();
  return rest;
}

// ---- TLateStream ------------------------------------------------------------

TStream& TLateStream::Real() {
  // The first Read, Write or Seek makes the stream. CreateStream must not return null, as the
  // result is dereferenced at once.
  if (!FStream) FStream = CreateStream();
  return *FStream;
}

int32_t TLateStream::Read(void* buffer, int32_t count) { return Real().Read(buffer, count); }
int32_t TLateStream::Write(const void* buffer, int32_t count) { return Real().Write(buffer, count); }
int64_t TLateStream::Seek(int64_t offset, TSeekOrigin origin) { return Real().Seek(offset, origin); }

// ---- TStreamTools -----------------------------------------------------------

int64_t TStreamTools::Copy(TStream& source, TStream& dest, int64_t offsetStart, int64_t length) {
  if (offsetStart != -1) source.SetPosition(offsetStart);
  std::vector<uint8_t> block(kCopyBlock);
  int64_t copied = 0;
  do {
    const int32_t n = source.Read(block.data(), kCopyBlock);
    if (n <= 0) break;
    // The last block may be read past length; its surplus is not written.
    const int32_t take = length != 0 ? static_cast<int32_t>(std::min<int64_t>(n, length - copied)) : n;
    // For length 70000 the blocks written are 65535 and 4465 bytes. The source may then stand past
    // the copied range.
    dest.WriteBuffer(block.data(), take);
    copied += take;
  } while (length == 0 || copied < length);
  return copied;
}

std::string TStreamTools::Hash(TStream& source, const THashClass& hashCls) {
  std::unique_ptr<IHash> h = CreateHash(hashCls);
  if (!h) return std::string();
  h->Init();
  std::vector<uint8_t> block(kCopyBlock);
  for (;;) {
    const int32_t n = source.Read(block.data(), kCopyBlock);
    if (n <= 0) break;
    h->Calc(block.data(), n);
  }
  h->Done();
  return h->DigestBase16();
}

void TStreamTools::MemoryStreamToString(TMemoryStream& mem, std::string& str) {
  str.assign(reinterpret_cast<const char*>(mem.Memory()), static_cast<size_t>(mem.Size()));
}

void TStreamTools::StreamToString(TStream& stream, std::string& str, int64_t length) {
  TMemoryStream mem;
  // Starts from position 0 wherever the stream stood, unlike StreamToFile, which passes -1.
  Copy(stream, mem, 0, length);
  MemoryStreamToString(mem, str);
}

std::string TStreamTools::StreamToString(TStream& stream, int64_t length) {
  std::string s;
  StreamToString(stream, s, length);
  return s;
}

void TStreamTools::StreamToFile(TStream& stream, const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  Copy(stream, file, -1, 0);
}

void TStreamTools::StringToStream(const std::string& str, TStream& stream) {
  BufferToStream(str.data(), static_cast<int32_t>(str.size()), stream);
}

void TStreamTools::BufferToStream(const void* buffer, int32_t size, TStream& stream) {
  stream.WriteBuffer(buffer, size);
}

}  // namespace gs
