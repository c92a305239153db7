// Unit StreamTools: a writer and a line reader over TStream, a stream that
// makes its real stream on first use, and class-level copy/hash/convert
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/HashInterface.h"
#include "platform/Streams.h"
#include "platform/VclBase.h"

namespace gs {

class TStreamWriter : public TObject {
public:
  TStreamWriter(TStream* stream, bool freeStream) : FStream(stream), FFreeStream(freeStream) {}
  ~TStreamWriter() override;
  TStreamWriter(const TStreamWriter&) = delete;
  TStreamWriter& operator=(const TStreamWriter&) = delete;

  int32_t Write(const void* buffer, int32_t count);
  void Write(const std::string& str);
  // str followed by CR LF, in one write.
  void Writeln(const std::string& str);
  TStream* Stream() const { return FStream; }

private:
  TStream* FStream;
  bool FFreeStream;
};

// Reads lines through a growing buffer, and raw bytes straight from the
// stream (bytes already buffered by Readline are not seen by the raw reads).
class TStreamReader : public TObject {
public:
  TStreamReader(TStream* stream, bool freeStream) : FStream(stream), FFreeStream(freeStream) {}
  ~TStreamReader() override;
  TStreamReader(const TStreamReader&) = delete;
  TStreamReader& operator=(const TStreamReader&) = delete;

  virtual int32_t ReadFromStream(void* dest, int32_t count);
  // Seeks the stream and records the resulting absolute position; soCurrent
  // counts from the reader's position (what it has handed out), not from the
  // read-ahead. Empties the buffer and clears the end flag.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin);

  int32_t Read(void* buffer, int32_t count);
  // Little-endian values; bytes missing at the end of the stream read as 0.
  uint8_t ReadByte();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  // size bytes (size UTF-16 units); the string keeps its length when the
  // stream ends first, the missing part being zeros.
  std::string ReadAnsiString(int32_t size);
  std::u16string ReadWideString(int32_t size);
  // The next line without LF and without one CR right before it.
  std::string Readline();
  bool Eof() const { return FEof && FBufferEnd - FBufferStart + 1 <= 0; }

  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t value) { Seek(value, soBeginning); }
  TStream* Stream() const { return FStream; }
  int64_t ShiftStreamOffset() const { return FShiftStreamOffset; }
  void SetShiftStreamOffset(int64_t value) { FShiftStreamOffset = value; }
  // Not owned; every byte Readline consumes is fed to it.
  IHash* Hash() const { return FHash; }
  void SetHash(IHash* hash) { FHash = hash; }

protected:
  TStream* FStream;
  bool FFreeStream;
  IHash* FHash = nullptr;
  std::string FBuffer;         // its length is the capacity
  int32_t FBufferStart = 1;    // 1-based first unread byte
  int32_t FBufferEnd = 0;      // 1-based last valid byte
  bool FEof = false;
  int64_t FPosition = 0;
  int64_t FShiftStreamOffset = 0;

private:
  void Refill();
  uint64_t ReadU64Bytes(int32_t size);
  void ResetBuffer() {
    FBufferStart = 1;
    FBufferEnd = 0;
  }
  // Hands out count buffered bytes from FBufferStart, feeding the hash.
  void Consume(int32_t count);
};

// Stands for a stream that is made (by CreateStream) only on first use.
class TLateStream : public TStream {
public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  bool HasStream() const { return FStream != nullptr; }

protected:
  virtual std::unique_ptr<TStream> CreateStream() = 0;

private:
  TStream& Real();
  std::unique_ptr<TStream> FStream;
};

class TStreamTools {
public:
  // offsetStart -1 copies from the current position; length 0 to the end.
  static int64_t Copy(TStream& source, TStream& dest, int64_t offsetStart = -1, int64_t length = 0);
  // Lowercase hex digest of the stream from its current position to its end;
  // '' while no hash factory is registered (crypto's start-up registers it).
  static std::string Hash(TStream& source, const THashClass& hashCls);
  static void MemoryStreamToString(TMemoryStream& mem, std::string& str);
  // Content from position 0, at most length bytes (0 = all).
  static void StreamToString(TStream& stream, std::string& str, int64_t length);
  static std::string StreamToString(TStream& stream, int64_t length = 0);
  // fileName in UTF-8; created or truncated; copies from the current position.
  static void StreamToFile(TStream& stream, const std::string& fileName);
  static void StringToStream(const std::string& str, TStream& stream);
  static void BufferToStream(const void* buffer, int32_t size, TStream& stream);
};

}  // namespace gs
