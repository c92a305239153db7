// Byte streams: the abstract TStream and its file, handle, memory and string
// descendants, as the framework's stream users expect them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public Exception {
public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// Abstract byte stream. Read returns the count read (0 at the end), Write the
// count written, Seek the new position. Size works through Seek, so a
// descendant needs only the three primitives.
class TStream : public TObject {
public:
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  virtual int64_t Size();
  // Streams that cannot change their size ignore the call.
  virtual void SetSize(int64_t newSize);

  // Whole-count forms: a short read or write raises EReadError/EWriteError.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes from source's position; count 0 copies the whole of
  // source from its start. Returns the count copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Stream over an open file descriptor, which it does not own.
class THandleStream : public TStream {
public:
  explicit THandleStream(int handle) : FHandle(handle) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int Handle() const { return FHandle; }

protected:
  int FHandle;
};

// Open modes: one access mode, optionally or-ed with a share mode. Share
// modes are accepted for the callers' sake; Linux has no sharing locks.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
// Create or truncate, then read and write.
constexpr uint16_t fmCreate = 0xFF00;

// File opened by name (bytes of the path as given, UTF-8 on this system);
// the descriptor is owned and closed on destruction.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
};

// Growable block of memory; Memory() stays valid until the next size change.
class TMemoryStream : public TStream {
public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// Stream over an 8-bit string, which DataString returns whole.
class TStringStream : public TStream {
public:
  TStringStream() = default;
  explicit TStringStream(std::string data) : FData(std::move(data)) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  const std::string& DataString() const { return FData; }
  // Reads up to count bytes from the position as a string.
  std::string ReadString(int32_t count);
  void WriteString(const std::string& s);

private:
  std::string FData;
  int64_t FPosition = 0;
};

}  // namespace gs
