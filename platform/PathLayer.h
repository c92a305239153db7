// How the framework's file paths meet the Linux file system. Decided once here:
//
// - The UTF-8 flag: with it set the path bytes are UTF-8 and pass through as
//   they are; with it clear they are in the "system code page", which is
//   Windows-1252, converted to UTF-8 with iconv. Names coming back from the
//   system are UTF-8, or Windows-1252 for callers without the flag (characters
//   it lacks become "?").
// - "\" and "/" are both delimiters on input; paths handed to the system and
//   delimiters the code adds are "/". There are no drive letters: "C:" is an
//   ordinary name. Names are case-sensitive, wildcard masks too.
// - Attributes: a name starting with "." (other than "." and "..") is hidden;
//   a file without any write permission bit is read-only; a symbolic link has
//   the reparse-point bit besides the bits of what it points to.
// - Errors are the Windows error numbers callers know (2 file not found, 3 path
//   not found, 5 access denied, 18 no more files, ...), mapped from errno in one
//   table and kept per thread as the last error.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

struct __dirstream;

namespace gs {

// Windows error numbers used by the file layer.
enum : uint32_t {
  kErrSuccess = 0,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrNotSameDevice = 17,
  kErrNoMoreFiles = 18,
  kErrWriteProtect = 19,
  kErrSharingViolation = 32,
  kErrHandleEof = 38,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrBrokenPipe = 109,
  kErrDiskFull = 112,
  kErrDirNotEmpty = 145,
  kErrAlreadyExists = 183,
  kErrFilenameTooLong = 206,
};

// Windows attribute bits.
enum : int32_t {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faVolumeID = 0x08,
  faDirectory = 0x10,
  faArchive = 0x20,
  faSymLink = 0x400,
  faAnyFile = 0x1FF,
};

uint32_t WinErrorFromErrno(int err);
// The calling thread's last error, set by every failing call of this layer.
uint32_t GetLastOsError();
void SetLastOsError(uint32_t code);
// Sets the last error from errno and returns it.
uint32_t SetLastOsErrorFromErrno();
// As SetLastOsErrorFromErrno for a failed access to `native`: a missing file
// whose folder is missing too is 3 (path not found), not 2.
uint32_t SetLastOsErrorForPath(const std::string& native);
// Text for a Windows error number.
std::string SysErrorMessage(uint32_t code);

std::string Cp1252ToUtf8(const std::string& s);
std::string Utf8ToCp1252(const std::string& s);

inline bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// Every `from` in text becomes `to`; the search skips the runs between.
inline void ReplaceEachByte(std::string& text, char from, char to) {
  char* const end = text.data() + text.size();
  for (char* c = text.data(); (c = static_cast<char*>(std::memchr(c, from, static_cast<size_t>(end - c)))); ++c)
    *c = to;
}

// The path as the system takes it: decoded per the flag, "\" turned into "/".
std::string NativePath(const std::string& path, bool utf8);
// A name from the system in the caller's encoding.
std::string NameFromNative(const std::string& name, bool utf8);
// Directory part of a native path including its last "/" ("" when none).
std::string NativeDirPart(const std::string& native);

// Windows-style mask match: "*" any run, "?" one byte, a trailing ".*" also
// matches names without an extension ("*.*" matches every name).
bool MaskMatches(const std::string& mask, const std::string& name);

// One directory entry as the system reports it.
struct TFindEntry {
  std::string Name;  // native (UTF-8)
  int32_t Attr = 0;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix seconds of the last write
  bool IsLink = false;
};

// Attributes, size and time of a native path; a link is reported as a link
// (faSymLink) with the data of its target when that exists.
bool StatEntry(const std::string& native, TFindEntry& entry);
// Attributes of what the path names (links followed); -1 when it cannot be read.
int32_t NativeAttributes(const std::string& native);
// Only the read-only bit is honoured: it removes or restores the write bits.
// Links are left alone.
bool SetNativeAttributes(const std::string& native, int32_t attr);

// Enumeration of the entries of one directory that match a mask.
class TDirFinder {
public:
  TDirFinder() = default;
  ~TDirFinder();
  TDirFinder(const TDirFinder&) = delete;
  TDirFinder& operator=(const TDirFinder&) = delete;

  // Opens the search for a native path whose last part may hold wildcards and
  // returns the first match: 0, or 2 (nothing matches), 3 (no such folder), ...
  // With `noFollowFolder` a folder that is a symbolic link is not listed (5),
  // so a tree walk cannot be led out of its tree by a swapped-in link.
  uint32_t First(const std::string& nativePattern, TFindEntry& entry, bool noFollowFolder = false);
  // 0 and the next match, or 18 at the end.
  uint32_t Next(TFindEntry& entry);
  void Close();
  bool IsOpen() const { return FDir != nullptr || FSingle; }

private:
  __dirstream* FDir = nullptr;
  std::string FFolder;
  std::string FMask;
  bool FSingle = false;  // a name without wildcards: one entry, no listing
};

}  // namespace gs
