// The run-time's file variables over POSIX descriptors: untyped files with a
// record size and buffered text files with their handlers, and the calling
// thread's pending I/O result.
//
// Every operation leaves its outcome in the I/O result (0 or a Windows error
// number, or 100/101 for a short read/write) instead of raising; InOutCheck
// turns a pending result into EInOutError, as the run-time's I/O checks do.
// Names are native paths (see PathLayer.h), as long as the kernel takes them
// (PATH_MAX); a longer one fails to open with 206 (file name too long).
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

enum : uint16_t { fmClosed = 0xD7B0, fmInput = 0xD7B1, fmOutput = 0xD7B2, fmInOut = 0xD7B3 };

enum : int32_t { kIoReadBeyondEof = 100, kIoDiskFull = 101, kIoFileNotOpen = 103 };

class EInOutError : public Exception {
public:
  EInOutError(int32_t code, std::string message) : Exception(std::move(message)), ErrorCode(code) {}
  int32_t ErrorCode;
};

// The pending I/O result of the calling thread.
int32_t& InOutRes();
// Returns the pending I/O result and clears it.
int32_t IOResult();
// Raises EInOutError for a pending I/O result (and clears it).
void InOutCheck();
[[noreturn]] void RaiseInOutError(int32_t code);

// Untyped file variable.
struct TFileRec {
  int Handle = -1;
  uint16_t Mode = fmClosed;
  uint32_t RecSize = 128;
  std::string Name;  // native path
};

void AssignFileVar(TFileRec& f, const std::string& nativeName);
// Mode 0 read, 1 write, 2 read/write (existing file), 3 read/write, created
// or truncated. Files are never locked against other openers.
void OpenFileVar(TFileRec& f, int mode, uint32_t recSize);
void CloseFileVar(TFileRec& f);
// Record counts; `done` null makes a short transfer set 100 / 101.
void BlockReadVar(TFileRec& f, void* buf, int64_t count, int64_t* done);
void BlockWriteVar(TFileRec& f, const void* buf, int64_t count, int64_t* done);
int64_t FileSizeVar(TFileRec& f);
int64_t FilePosVar(TFileRec& f);
void SeekVar(TFileRec& f, int64_t record);
// Cuts the file at the current position.
void TruncateVar(TFileRec& f);

// Text file variable.
struct TTextRec;
using TTextFunc = int32_t (*)(TTextRec& t);

constexpr size_t kTextBufSize = 128;

struct TTextRec {
  int Handle = -1;
  uint16_t Mode = fmClosed;
  size_t BufSize = kTextBufSize;
  size_t BufPos = 0;  // output: bytes buffered; input: next byte
  size_t BufEnd = 0;  // input: end of the data read
  char* BufPtr = nullptr;
  TTextFunc InOutFunc = nullptr;
  TTextFunc FlushFunc = nullptr;
  TTextFunc CloseFunc = nullptr;
  bool CRLF = true;  // line end CR LF, else LF
  std::string Name;
  char Buffer[kTextBufSize] = {};
};

// Whether new text variables write CR LF (set at load) or LF.
void SetDefaultTextLineBreakCRLF(bool crlf);
bool DefaultTextLineBreakCRLF();

void AssignTextVar(TTextRec& t, const std::string& nativeName);
void ResetTextVar(TTextRec& t);    // input, existing file
void RewriteTextVar(TTextRec& t);  // output, created or truncated
// Output at the end of an existing file; a Ctrl-Z in its last 128 bytes cuts
// the file there.
void AppendTextVar(TTextRec& t);
void CloseTextVar(TTextRec& t);
// Buffers the bytes (the buffer goes out when full), then runs the flush handler.
void WriteTextVar(TTextRec& t, const std::string& s);
void WriteLnTextVar(TTextRec& t, const std::string& s);
// Hands the buffered output to the file.
void FlushTextVar(TTextRec& t);
// Writes the buffered output, then the bytes of `s`, straight to the handle;
// True when both went out whole.
bool WriteTextDirectVar(TTextRec& t, const std::string& s);
// One line, ended by LF, CR LF or CR (consumed, not returned).
void ReadLnTextVar(TTextRec& t, std::string& line);
bool EofTextVar(TTextRec& t);

}  // namespace gs
