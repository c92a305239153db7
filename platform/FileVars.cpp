/*
 * Performs untyped and buffered text I/O on POSIX descriptors and leaves failures as numbers in a
 * per-thread result. A variable is assigned a name, opened, used and closed; text variables work
 * through the handlers that OpenText installs. While a result is pending, block transfers and
 * buffered text calls do nothing until it is cleared, as IOResult, InOutCheck or a successful open
 * does. Closing goes ahead regardless, so the descriptor is released even after an error.
 */
#include "platform/FileVars.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/PathLayer.h"

namespace gs {

namespace {

thread_local int32_t tInOutRes = 0;
std::atomic<bool> gTextCRLF{true};

int32_t ErrnoResult() { return static_cast<int32_t>(SetLastOsErrorFromErrno()); }

// Makes one read, repeated only after a signal. The count can be short, so BlockReadVar loops
// while text input takes what came.
ssize_t ReadAll(int fd, char* buf, size_t count) {
  ssize_t r;
  do r = ::read(fd, buf, count);
  while (r < 0 && errno == EINTR);
  return r;
}

// Once some bytes are out, a failure returns their count instead of -1, so callers compare the
// result with what they asked for.
ssize_t WriteAll(int fd, const char* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t w = ::write(fd, buf + done, count - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done > 0 ? static_cast<ssize_t>(done) : w;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

bool FileOpen(const TFileRec& f) { return f.Mode == fmInput || f.Mode == fmOutput || f.Mode == fmInOut; }

int32_t TextWriteBuffer(TTextRec& t) {
  const size_t n = t.BufPos;
  // Emptied before the write, so bytes that fail to go out are dropped and a later close does not
  // send them again.
  t.BufPos = 0;
  if (n == 0) return 0;
  const ssize_t w = WriteAll(t.Handle, t.BufPtr, n);
  if (w < 0) return ErrnoResult();
  // A write that stops part way counts as disk full, whatever stopped it: 100 of 128 bytes gives
  // 101.
  return static_cast<size_t>(w) == n ? 0 : kIoDiskFull;
}

int32_t TextReadBuffer(TTextRec& t) {
  t.BufPos = 0;
  t.BufEnd = 0;
  const ssize_t r = ReadAll(t.Handle, t.BufPtr, t.BufSize);
  // EPIPE counts as the end of input: BufEnd stays 0, which PeekText takes as no more data.
  if (r < 0) return errno == EPIPE ? 0 : ErrnoResult();
  t.BufEnd = static_cast<size_t>(r);
  return 0;
}

int32_t TextNoFlush(TTextRec&) { return 0; }

int32_t TextClose(TTextRec& t) {
  if (::close(t.Handle) != 0) return ErrnoResult();
  return 0;
}

// Replaces the pending result on every path, including one left by closing the file that was open
// before.
void OpenText(TTextRec& t, uint16_t mode) {
  if (t.Mode != fmClosed) CloseTextVar(t);
  int flags = O_CLOEXEC;
  if (mode == fmInput) flags |= O_RDONLY;
  else if (mode == fmOutput) flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else flags |= O_RDWR;  // append: the file must exist
  const int fd = ::open(t.Name.c_str(), flags, 0666);
  if (fd < 0) {
    tInOutRes = static_cast<int32_t>(SetLastOsErrorForPath(t.Name));
    return;
  }
  t.Handle = fd;
  t.BufPtr = t.Buffer;
  t.BufSize = kTextBufSize;
  t.BufPos = 0;
  t.BufEnd = 0;
  t.FlushFunc = TextNoFlush;
  t.CloseFunc = TextClose;
  t.InOutFunc = mode == fmInput ? TextReadBuffer : TextWriteBuffer;
  // An appended file is recorded as fmOutput, so the write calls accept it.
  t.Mode = mode == fmInput ? fmInput : fmOutput;
  // ErrnoResult() in the argument runs before fd is closed here, so the close cannot disturb the
  // errno being reported.
  auto fail = [&](int32_t code) {
    ::close(fd);
    t.Handle = -1;
    t.Mode = fmClosed;
    tInOutRes = code;
  };
  if (mode == fmInOut) {
    // Old editors ended text with Ctrl-Z; appending goes in front of it.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Only the last 128 bytes are searched. In a 1000-byte file the search starts at 872, and a
    // Ctrl-Z at buffer index 100 cuts the file at 972.
    const off_t from = size > static_cast<off_t>(kTextBufSize) ? size - static_cast<off_t>(kTextBufSize) : 0;
    if (size < 0 || ::lseek(fd, from, SEEK_SET) < 0) return fail(ErrnoResult());
    const ssize_t r = ReadAll(fd, t.Buffer, kTextBufSize);
    if (r < 0) return fail(ErrnoResult());
    const void* eof = std::memchr(t.Buffer, 26, static_cast<size_t>(r));
    if (eof) {
      const off_t cut = from + (static_cast<const char*>(eof) - t.Buffer);
      if (::lseek(fd, cut, SEEK_SET) < 0 || ::ftruncate(fd, cut) != 0) return fail(ErrnoResult());
    } else if (::lseek(fd, 0, SEEK_END) < 0) {
      return fail(ErrnoResult());
    }
  }
  if (mode != fmInput) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(ErrnoResult());
    if (S_ISDIR(st.st_mode)) return fail(kErrAccessDenied);
    // A terminal or similar device gets every write at once.
    if (S_ISCHR(st.st_mode)) t.FlushFunc = TextWriteBuffer;
  }
  tInOutRes = 0;
}

// Next input byte without consuming it; -1 at the end or on an error.
int PeekText(TTextRec& t) {
  // An empty refill means the end of the data; nothing remembers it, so the next call asks the
  // file again.
  if (t.BufPos >= t.BufEnd) {
    const int32_t r = t.InOutFunc(t);
    if (r != 0) {
      tInOutRes = r;
      return -1;
    }
    if (t.BufEnd == 0) return -1;
  }
  return static_cast<unsigned char>(t.BufPtr[t.BufPos]);
}

bool TextReady(TTextRec& t, uint16_t mode) {
  // An earlier error wins over a wrong mode, so the first failure is the one reported.
  if (tInOutRes != 0) return false;
  if (t.Mode != mode) {
    tInOutRes = t.Mode == fmClosed ? kIoFileNotOpen : (mode == fmInput ? 104 : 105);
    return false;
  }
  return true;
}

}  // namespace

int32_t& InOutRes() { return tInOutRes; }

int32_t IOResult() {
  const int32_t r = tInOutRes;
  tInOutRes = 0;
  return r;
}

void RaiseInOutError(int32_t code) {
  switch (code) {
    case kIoReadBeyondEof: throw EInOutError(code, "Read beyond end of file");
    case kIoDiskFull: throw EInOutError(code, "Disk full");
    default: throw EInOutError(code, "I/O error " + std::to_string(code));
  }
}

void InOutCheck() {
  // Cleared before the throw, so a handler can start new I/O at once.
  const int32_t r = IOResult();
  if (r != 0) RaiseInOutError(r);
}

void AssignFileVar(TFileRec& f, const std::string& nativeName) {
  // Forgets the handle without closing it, so an open variable has to be closed first.
  f = TFileRec{};
  f.Name = nativeName;
}

void OpenFileVar(TFileRec& f, int mode, uint32_t recSize) {
  if (FileOpen(f)) CloseFileVar(f);
  f.RecSize = recSize == 0 ? 1 : recSize;
  static constexpr int kFlags[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_CREAT | O_TRUNC};
  static constexpr uint16_t kModes[4] = {fmInOut, fmOutput, fmInOut, fmInOut};
  // Keeps the index inside both four-entry tables: 6 acts as 2.
  const int m = mode & 3;
  const int fd = ::open(f.Name.c_str(), kFlags[m] | O_CLOEXEC, 0666);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      // open(2) accepts a folder for reading, so folders are turned away here. errno is set after
      // the close, which could change it.
      errno = EISDIR;
    } else {
      f.Handle = fd;
      f.Mode = kModes[m];
      tInOutRes = 0;
      return;
    }
  }
  f.Mode = fmClosed;
  f.Handle = -1;
  tInOutRes = static_cast<int32_t>(SetLastOsErrorForPath(f.Name));
}

void CloseFileVar(TFileRec& f) {
  if (!FileOpen(f)) {
    tInOutRes = kIoFileNotOpen;
    return;
  }
  if (::close(f.Handle) != 0) tInOutRes = ErrnoResult();
  f.Handle = -1;
  f.Mode = fmClosed;
}

void BlockReadVar(TFileRec& f, void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (tInOutRes != 0) return;
  if (!FileOpen(f) || f.Mode == fmOutput) {
    tInOutRes = FileOpen(f) ? 104 : kIoFileNotOpen;
    return;
  }
  const int64_t want = count * f.RecSize;
  int64_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < want) {
    const ssize_t r = ReadAll(f.Handle, p + got, static_cast<size_t>(want - got));
    if (r < 0) {
      tInOutRes = ErrnoResult();
      break;
    }
    if (r == 0) break;
    got += r;
  }
  // Steps back over a partial record, so the next read starts at its first byte. With RecSize 128,
  // 3 records wanted and 300 bytes left, 44 bytes are given back and 2 records are reported.
  if (got % f.RecSize != 0) ::lseek(f.Handle, -(got % f.RecSize), SEEK_CUR);
  if (done) *done = got / f.RecSize;
  else if (tInOutRes == 0 && got < want) tInOutRes = kIoReadBeyondEof;
}

void BlockWriteVar(TFileRec& f, const void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (tInOutRes != 0) return;
  if (!FileOpen(f) || f.Mode == fmInput) {
    tInOutRes = FileOpen(f) ? 105 : kIoFileNotOpen;
    return;
  }
  const int64_t want = count * f.RecSize;
  const ssize_t w = WriteAll(f.Handle, static_cast<const char*>(buf), static_cast<size_t>(want));
  // A full disk counts as zero bytes written, so it shows in done, or as 101 without it, like any
  // other short write.
  if (w < 0 && errno != ENOSPC) {
    tInOutRes = ErrnoResult();
    return;
  }
  const int64_t wrote = w < 0 ? 0 : w;
  if (done) *done = wrote / f.RecSize;
  else if (wrote < want) tInOutRes = kIoDiskFull;
}

// Counts whole records: 300 bytes at RecSize 128 give 2. On failure the comma expression stores
// the error and then yields -1.
int64_t FileSizeVar(TFileRec& f) {
  if (!FileOpen(f)) return tInOutRes = kIoFileNotOpen, -1;
  struct stat st {};
  if (fstat(f.Handle, &st) != 0) return tInOutRes = ErrnoResult(), -1;
  return static_cast<int64_t>(st.st_size) / f.RecSize;
}

int64_t FilePosVar(TFileRec& f) {
  if (!FileOpen(f)) return tInOutRes = kIoFileNotOpen, -1;
  const off_t pos = ::lseek(f.Handle, 0, SEEK_CUR);
  if (pos < 0) return tInOutRes = ErrnoResult(), -1;
  return static_cast<int64_t>(pos) / f.RecSize;
}

void SeekVar(TFileRec& f, int64_t record) {
  if (!FileOpen(f)) {
    tInOutRes = kIoFileNotOpen;
    return;
  }
  if (record < 0 || ::lseek(f.Handle, static_cast<off_t>(record * f.RecSize), SEEK_SET) < 0)
    tInOutRes = record < 0 ? static_cast<int32_t>(kErrInvalidParameter) : ErrnoResult();
}

void TruncateVar(TFileRec& f) {
  if (!FileOpen(f)) {
    tInOutRes = kIoFileNotOpen;
    return;
  }
  const off_t pos = ::lseek(f.Handle, 0, SEEK_CUR);
  // A position beyond the end lengthens the file instead of cutting it.
  if (pos < 0 || ::ftruncate(f.Handle, pos) != 0) tInOutRes = ErrnoResult();
}

void SetDefaultTextLineBreakCRLF(bool crlf) { gTextCRLF.store(crlf); }
bool DefaultTextLineBreakCRLF() { return gTextCRLF.load(); }

void AssignTextVar(TTextRec& t, const std::string& nativeName) {
  t = TTextRec{};
  t.Name = nativeName;
  // Taken once here; a later change of the default leaves this variable alone.
  t.CRLF = DefaultTextLineBreakCRLF();
  // Points into this object, so a plain copy of the variable would still use the original's
  // buffer.
  t.BufPtr = t.Buffer;
}

void ResetTextVar(TTextRec& t) { OpenText(t, fmInput); }
void RewriteTextVar(TTextRec& t) { OpenText(t, fmOutput); }
void AppendTextVar(TTextRec& t) { OpenText(t, fmInOut); }

void CloseTextVar(TTextRec& t) {
  if (t.Mode != fmInput && t.Mode != fmOutput) {
    tInOutRes = kIoFileNotOpen;
    return;
  }
  if (t.Mode == fmOutput) {
    // Writes to plain files go out only when the buffer fills, so the tail is still waiting here.
    const int32_t r = t.InOutFunc(t);
    if (r != 0) tInOutRes = r;
  }
  const int32_t r = t.CloseFunc(t);
  if (r != 0) tInOutRes = r;
  t.Handle = -1;
  t.Mode = fmClosed;
}

void WriteTextVar(TTextRec& t, const std::string& s) {
  if (!TextReady(t, fmOutput)) return;
  size_t i = 0;
  while (i < s.size()) {
    // At least 1, because a full buffer is emptied before the next pass. 300 bytes into an empty
    // buffer go out as 128 and 128, and 44 stay.
    const size_t n = std::min(t.BufSize - t.BufPos, s.size() - i);
    std::memcpy(t.BufPtr + t.BufPos, s.data() + i, n);
    t.BufPos += n;
    i += n;
    if (t.BufPos == t.BufSize) {
      const int32_t r = t.InOutFunc(t);
      if (r != 0) {
        tInOutRes = r;
        return;
      }
    }
  }
  const int32_t r = t.FlushFunc(t);
  if (r != 0) tInOutRes = r;
}

void WriteLnTextVar(TTextRec& t, const std::string& s) { WriteTextVar(t, t.CRLF ? s + "\r\n" : s + "\n"); }

void FlushTextVar(TTextRec& t) {
  if (!TextReady(t, fmOutput)) return;
  // Calls InOutFunc because FlushFunc does nothing unless the output is a character device.
  const int32_t r = t.InOutFunc(t);
  if (r != 0) tInOutRes = r;
}

// Pending output goes first to keep the byte order. Failures show only in the return value, not in
// the I/O result.
bool WriteTextDirectVar(TTextRec& t, const std::string& s) {
  if (t.Mode != fmOutput) return false;
  const int32_t pending = TextWriteBuffer(t);
  const ssize_t w = WriteAll(t.Handle, s.data(), s.size());
  return pending == 0 && w == static_cast<ssize_t>(s.size());
}

// The end of the data also ends a line and sets no error, so callers need EofTextVar to tell an
// empty line from the end.
void ReadLnTextVar(TTextRec& t, std::string& line) {
  line.clear();
  if (!TextReady(t, fmInput)) return;
  for (;;) {
    const int c = PeekText(t);
    if (c < 0) return;
    if (c == '\n' || c == '\r') {
      ++t.BufPos;
      // PeekText may refill the buffer here, so a CR LF split across two reads still counts as one
      // line end.
      if (c == '\r' && PeekText(t) == '\n') ++t.BufPos;
      return;
    }
    // Take the run up to the next line end in one go.
    const char* start = t.BufPtr + t.BufPos;
    size_t n = 0;
    while (t.BufPos + n < t.BufEnd && start[n] != '\n' && start[n] != '\r') ++n;
    line.append(start, n);
    t.BufPos += n;
  }
}

// Also True with a pending error or a variable not open for input, so a loop waiting for the end
// stops.
bool EofTextVar(TTextRec& t) {
  if (!TextReady(t, fmInput)) return true;
  return PeekText(t) < 0;
}

}  // namespace gs
