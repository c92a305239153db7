/*
 * Implements byte streams over descriptors, files, memory and strings. The base class builds its
 * size query, the all-or-nothing transfers and copying on the Read, Write and Seek of the derived
 * classes. Memory and string streams share the container templates at the top, each with its own
 * data and position. Read may return fewer bytes at the end of the data, while ReadBuffer and
 * WriteBuffer throw on a short count.
 */
#include "platform/Streams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace gs {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Read, write and seek over a byte container with its own position; shared by
// the memory and string streams.
template <typename Container>
int32_t ReadFrom(const Container& data, int64_t& pos, void* buffer, int32_t count) {
  const int64_t size = static_cast<int64_t>(data.size());
  // A position at or past the end, or a negative one left by a seek, reads nothing instead of
  // failing.
  if (count <= 0 || pos < 0 || pos >= size) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - pos));
  std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
  pos += n;
  return n;
}

template <typename Container>
int32_t WriteTo(Container& data, int64_t& pos, const void* buffer, int32_t count) {
  if (count <= 0 || pos < 0) return 0;
  const size_t end = static_cast<size_t>(pos) + static_cast<size_t>(count);
  // Grows the data when the write passes its end: 3 bytes at position 10 of a 4-byte container
  // make it 13 long, with resize filling the gap.
  if (end > data.size()) data.resize(end);
  std::memcpy(data.data() + pos, buffer, static_cast<size_t>(count));
  pos += count;
  return count;
}

template <typename Container>
void ResizeTo(Container& data, int64_t& pos, int64_t newSize) {
  // A negative size counts as 0, and a position beyond the new end is pulled back to it.
  data.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  pos = std::min(pos, static_cast<int64_t>(data.size()));
}

// The position is not limited to the data: offset -4 from the end of 10 bytes gives 6, but 5 past
// the end is accepted as well. ReadFrom and WriteTo deal with such positions.
int64_t SeekIn(int64_t size, int64_t& pos, int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: pos = offset; break;
    case soCurrent: pos += offset; break;
    case soEnd: pos = size + offset; break;
  }
  return pos;
}

}  // namespace

// ---- TStream ----------------------------------------------------------------

int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// Does nothing by default, so a stream without a size of its own to change ignores the request.
void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A count of 0 copies the whole source from its start; any other count copies from the current
// position. A source that ends early raises EReadError, with the blocks before it already written.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int32_t kBlock = 65536;
  // The buffer is no larger than needed: 200000 bytes go in three blocks of 65536 and one of 3392.
  // The lower limit of 1 keeps a negative count from becoming a huge size; the loop then copies
  // nothing.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), kBlock)));
  int64_t done = 0;
  while (done < count) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, static_cast<int64_t>(block.size())));
    source.ReadBuffer(block.data(), n);
    WriteBuffer(block.data(), n);
    done += n;
  }
  return done;
}

// ---- THandleStream ----------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  // One read() may give less than asked, for instance on a pipe, so it repeats until count is
  // reached or the data ends. On a pipe or terminal this can block until all of it has come.
  while (done < count) {
    const ssize_t n = ::read(FHandle, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read is not the end of the data; callers must not mistake it.
      throw EReadError("Stream read error: " + ErrnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  // Partial writes are continued, so the result is the full count or an exception.
  while (done < count) {
    const ssize_t n = ::write(FHandle, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Stream write error: " + ErrnoText(errno));
    }
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off64_t pos = ::lseek64(FHandle, static_cast<off64_t>(offset), whence);
  return static_cast<int64_t>(pos);  // -1 on failure, as the platform reports it
}

void THandleStream::SetSize(int64_t newSize) {
  // ftruncate() leaves the file position alone. It is moved only when it lies past the new end:
  // position 100 with new size 40 becomes 40. Otherwise the next write would leave a gap of zeros.
  const int64_t pos = Position();
  if (::ftruncate64(FHandle, static_cast<off64_t>(newSize)) != 0)
    throw EStreamError("Stream size change failed: " + ErrnoText(errno));
  if (pos > newSize) Seek(newSize, soBeginning);
}

// ---- TFileStream ------------------------------------------------------------

namespace {

int OpenFile(const std::string& fileName, uint16_t mode) {
  int flags = O_CLOEXEC;
  // fmCreate is compared as a whole value, before the low two bits are taken as the access mode.
  // Other bits are not looked at and no lock is taken, so share flags have no effect here.
  if (mode == fmCreate) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    switch (mode & 0x3) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  int fd;
  do {
    // The permissions 0666 are reduced by the process's umask. An open interrupted by a signal is
    // repeated.
    fd = ::open64(fileName.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Taken before the message is put together, as later calls could change errno.
    const std::string reason = ErrnoText(errno);
    if (mode == fmCreate) throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
  }
  return fd;
}

}  // namespace

// OpenFile throws on failure, so a constructed stream starts with an open descriptor, which it
// owns and closes in its destructor.
TFileStream::TFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(OpenFile(fileName, mode)), FFileName(fileName) {}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

// ---- TMemoryStream ----------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) { return ReadFrom(FData, FPosition, buffer, count); }

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  return WriteTo(FData, FPosition, buffer, count);
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  return SeekIn(Size(), FPosition, offset, origin);
}

void TMemoryStream::SetSize(int64_t newSize) { ResizeTo(FData, FPosition, newSize); }

void TMemoryStream::Clear() {
  FData.clear();
  // clear() alone would keep the memory reserved.
  FData.shrink_to_fit();
  FPosition = 0;
}

// Replaces the contents with the whole source, wherever its position was, and ends at position 0.
// A source that gives fewer bytes than its size raises EReadError.
void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t size = stream.Size();
  SetSize(size);
  int64_t done = 0;
  while (done < size) {
    // ReadBuffer takes a 32-bit count, so larger contents go in several pieces.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - done, INT32_MAX));
    stream.ReadBuffer(FData.data() + done, n);
    done += n;
  }
  FPosition = 0;
}

// Writes everything from the first byte at the target's current position; our own position is
// neither used nor moved.
void TMemoryStream::SaveToStream(TStream& stream) {
  int64_t done = 0;
  const int64_t size = Size();
  while (done < size) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - done, INT32_MAX));
    stream.WriteBuffer(FData.data() + done, n);
    done += n;
  }
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  // fmCreate empties an existing file before the first byte is written.
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---- TStringStream ----------------------------------------------------------

int32_t TStringStream::Read(void* buffer, int32_t count) { return ReadFrom(FData, FPosition, buffer, count); }

int32_t TStringStream::Write(const void* buffer, int32_t count) {
  return WriteTo(FData, FPosition, buffer, count);
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  return SeekIn(Size(), FPosition, offset, origin);
}

void TStringStream::SetSize(int64_t newSize) { ResizeTo(FData, FPosition, newSize); }

std::string TStringStream::ReadString(int32_t count) {
  std::string s(static_cast<size_t>(std::max(count, 0)), '\0');
  // Cuts the string to the bytes really read, so near the end it is shorter than count. A negative
  // count gives an empty string.
  s.resize(static_cast<size_t>(Read(s.data(), count)));
  return s;
}

// Overwrites from the current position onward and extends the data only past its end; it does not
// insert.
void TStringStream::WriteString(const std::string& s) {
  WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
}

}  // namespace gs
