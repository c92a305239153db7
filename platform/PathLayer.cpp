/*
 * Translates between callers' paths and the Linux file system: encodings, separators, attribute
 * bits, error numbers and folder listings by mask. A path passes NativePath first; the stat,
 * attribute and search calls below take its result. StatAt fills the entries for both StatEntry
 * and TDirFinder, with FillFromStat supplying the mode, size and time part. Failures are read from
 * errno, mapped by WinErrorFromErrno and kept in a thread-local, so the mapping must run before
 * another system call overwrites errno. A search is First, then Next until it returns nonzero.
 */
#include "platform/PathLayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/CharsetConverter.h"

namespace gs {

namespace {

thread_local uint32_t tLastError = 0;

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Tells Utf8ToCp1252 how many bytes to drop for one lost character. ASCII and stray continuation
// bytes (0x80 to 0xBF) count as 1, so the caller's loop still advances.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// On a mismatch the latest "*" takes one more byte and matching resumes after it. Mask "a*bc" on
// "abbc": "*" first takes nothing, "c" fails against the second "b", then "*" takes one "b" and
// "bc" fits. Earlier stars need no retry, so there is no recursion.
bool MatchAt(const char* m, const char* n) {
  // Iterative glob with one backtrack point.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    // "*" is excluded from the literal comparison, so a name that itself contains "*" still meets
    // the wildcard branch.
    if (*m == '?' || (*m && *m != '*' && *m == *n)) {
      ++m;
      ++n;
    } else if (*m == '*') {
      star = m++;
      resume = n;
    } else if (star) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == 0;
}

// Assigns Attr rather than adding to it, so the hidden and link bits must be set after this call.
// Name and IsLink are left untouched.
void FillFromStat(const struct stat& st, TFindEntry& e) {
  e.Attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) e.Attr |= faReadOnly;
  e.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  e.MTime = static_cast<int64_t>(st.st_mtime);
}

// Here path is what the system resolves, relative to dirFd, while name is what the entry shows and
// what decides the hidden bit.
bool StatAt(int dirFd, const char* path, std::string_view name, TFindEntry& e) {
  struct stat st {};
  if (fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastOsErrorFromErrno();
    return false;
  }
  e.Name.assign(name);
  e.IsLink = S_ISLNK(st.st_mode);
  if (e.IsLink) {
    // A second stat follows the link. If the target is missing, the link's own size and time are
    // kept and Attr is reset to a plain file before the link bit is added.
    struct stat target {};
    if (fstatat(dirFd, path, &target, 0) == 0) FillFromStat(target, e);
    else FillFromStat(st, e), e.Attr = faArchive;
    e.Attr |= faSymLink;
  } else {
    FillFromStat(st, e);
  }
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") e.Attr |= faHidden;
  return true;
}

// A path ending in "/" gives an empty string, which is why callers that want the folder's name
// strip the slashes first.
std::string LastPart(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  return slash == std::string::npos ? native : native.substr(slash + 1);
}

}  // namespace

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrSuccess;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE: case ENFILE: return kErrTooManyOpenFiles;
    case EACCES: case EPERM: case EISDIR: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EXDEV: return kErrNotSameDevice;
    case EROFS: return kErrWriteProtect;
    case EBUSY: case ETXTBSY: return kErrSharingViolation;
    case EEXIST: return kErrFileExists;
    case EINVAL: return kErrInvalidParameter;
    case EPIPE: return kErrBrokenPipe;
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case ENAMETOOLONG: return kErrFilenameTooLong;
    // Any errno outside the table becomes a general device error, so a failure is never reported
    // as 0.
    default: return 1117;  // ERROR_IO_DEVICE
  }
}

uint32_t GetLastOsError() { return tLastError; }
void SetLastOsError(uint32_t code) { tLastError = code; }

uint32_t SetLastOsErrorFromErrno() {
  tLastError = WinErrorFromErrno(errno);
  return tLastError;
}

uint32_t SetLastOsErrorForPath(const std::string& native) {
  uint32_t err = SetLastOsErrorFromErrno();
  if (err == kErrFileNotFound) {
    // The folder is checked with stat, which may change errno; the code was already taken above.
    // For "a/b.txt" with no "a", the result turns from 2 into 3. A bare name has no folder part
    // and stays 2.
    const std::string folder = NativeDirPart(native);
    struct stat st {};
    if (!folder.empty() && stat(folder.c_str(), &st) != 0) err = kErrPathNotFound;
    tLastError = err;
  }
  return err;
}

std::string SysErrorMessage(uint32_t code) {
  switch (code) {
    case kErrSuccess: return "The operation completed successfully.";
    case kErrFileNotFound: return "The system cannot find the file specified.";
    case kErrPathNotFound: return "The system cannot find the path specified.";
    case kErrTooManyOpenFiles: return "The system cannot open the file.";
    case kErrAccessDenied: return "Access is denied.";
    case kErrInvalidHandle: return "The handle is invalid.";
    case kErrNotSameDevice: return "The system cannot move the file to a different disk drive.";
    case kErrNoMoreFiles: return "There are no more files.";
    case kErrWriteProtect: return "The media is write protected.";
    case kErrSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case kErrFileExists: return "The file exists.";
    case kErrInvalidParameter: return "The parameter is incorrect.";
    case kErrDiskFull: return "There is not enough space on the disk.";
    case kErrDirNotEmpty: return "The directory is not empty.";
    case kErrFilenameTooLong: return "The filename or extension is too long.";
    // Codes without a text of their own land here too: kErrNotEnoughMemory gives "System error 8."
    default: return "System error " + std::to_string(code) + ".";
  }
}

std::string Cp1252ToUtf8(const std::string& s) {
  // ASCII bytes are the same in both encodings, so the common case skips opening a converter.
  if (IsAscii(s)) return s;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  TCharsetConversion cv("UTF-8", "WINDOWS-1252");
  std::string copy = s;
  char* in = copy.data();
  size_t left = copy.size();
  while (left > 0) {
    // The loop relies on a failed conversion leaving in and left at the byte that stopped it; that
    // byte is written by hand and conversion resumes after it. Byte 0x81 becomes C2 81.
    if (cv.Ok() && cv.ConvertAppend(in, left, out)) break;
    // The five bytes the code page leaves undefined stand for the C1 controls
    // U+0081..U+009D, two bytes each in UTF-8.
    out.push_back(static_cast<char>(0xC2));
    out.push_back(*in);
    ++in;
    --left;
  }
  return out;
}

std::string Utf8ToCp1252(const std::string& s) {
  if (IsAscii(s)) return s;
  std::string out;
  out.reserve(s.size());
  TCharsetConversion cv("WINDOWS-1252", "UTF-8");
  std::string copy = s;
  char* in = copy.data();
  size_t left = copy.size();
  while (left > 0) {
    if (cv.Ok() && cv.ConvertAppend(in, left, out)) break;
    const unsigned char lead = static_cast<unsigned char>(*in);
    // U+0080..U+009F map back onto the undefined bytes; anything else is lost.
    if (lead == 0xC2 && left >= 2 && static_cast<unsigned char>(in[1]) >= 0x80 &&
        static_cast<unsigned char>(in[1]) < 0xA0) {
      out.push_back(in[1]);
      in += 2;
      left -= 2;
      continue;
    }
    out.push_back('?');
    // Skipping the whole sequence gives one "?" per lost character, not one per byte. The limit to
    // left keeps a sequence cut off at the end from wrapping the unsigned count.
    const size_t skip = std::min(Utf8SequenceLength(lead), left);
    in += skip;
    left -= skip;
  }
  return out;
}

std::string NativePath(const std::string& path, bool utf8) {
  std::string out = utf8 ? path : Cp1252ToUtf8(path);
  // Replacing bytes after the conversion is sound because in UTF-8 the byte of "\" never occurs
  // inside a multi-byte character.
  ReplaceEachByte(out, '\\', '/');
  return out;
}

std::string NameFromNative(const std::string& name, bool utf8) { return utf8 ? name : Utf8ToCp1252(name); }

std::string NativeDirPart(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  return slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
}

bool MaskMatches(const std::string& mask, const std::string& name) {
  if (MatchAt(mask.c_str(), name.c_str())) return true;
  // "*.*" on "README" fails the plain match for want of a dot; without ".*" the mask is "*", which
  // fits, and the name has no dot, so it matches.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0)
    return MatchAt(mask.substr(0, mask.size() - 2).c_str(), name.c_str()) && name.find('.') == std::string::npos;
  return false;
}

bool StatEntry(const std::string& native, TFindEntry& entry) {
  // Trailing slashes go because "link/" would make the system follow the link instead of reporting
  // it. A lone "/" is kept.
  std::string path = native;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return StatAt(AT_FDCWD, path.c_str(), LastPart(path), entry);
}

int32_t NativeAttributes(const std::string& native) {
  struct stat st {};
  // stat follows links, so the link bit is never set here and a dangling link gives -1. The hidden
  // bit goes by the name in the path, not the target's.
  if (stat(native.c_str(), &st) != 0) {
    SetLastOsErrorFromErrno();
    return -1;
  }
  TFindEntry e;
  FillFromStat(st, e);
  const std::string name = LastPart(native);
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") e.Attr |= faHidden;
  return e.Attr;
}

bool SetNativeAttributes(const std::string& native, int32_t attr) {
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) return SetLastOsErrorFromErrno(), false;
  // chmod would follow the link and change its target, so a link counts as done.
  if (S_ISLNK(st.st_mode)) return true;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all three write bits, clearing it gives back the owner's alone: 0664
  // becomes 0444, then 0644.
  if (attr & faReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  if (chmod(native.c_str(), mode) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

TDirFinder::~TDirFinder() { Close(); }

void TDirFinder::Close() {
  if (FDir) closedir(FDir);
  FDir = nullptr;
  FSingle = false;
}

uint32_t TDirFinder::First(const std::string& nativePattern, TFindEntry& entry, bool noFollowFolder) {
  // Drops any earlier search, so one finder can be used again.
  Close();
  const std::string mask = LastPart(nativePattern);
  if (!HasWildcards(mask)) {
    std::string path = nativePattern;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!StatAt(AT_FDCWD, path.c_str(), LastPart(path), entry)) return SetLastOsErrorForPath(path);
    // "name/" names a folder; a file of that name does not answer to it.
    if (path.size() < nativePattern.size() && (entry.Attr & faDirectory) == 0) {
      SetLastOsError(kErrPathNotFound);
      return kErrPathNotFound;
    }
    // FDir stays null, so the following Next reports the end at once.
    FSingle = true;
    return 0;
  }
  FFolder = NativeDirPart(nativePattern);
  FMask = mask;
  // The slash must go here as well: with it, O_NOFOLLOW and the lstat below would see the link's
  // target. An empty folder part means the current directory.
  std::string folder = FFolder.empty() ? std::string(".") : FFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollowFolder ? O_NOFOLLOW : 0));
  FDir = fd >= 0 ? fdopendir(fd) : nullptr;
  // After a successful fdopendir the stream owns the descriptor and closedir closes it; only on
  // failure must it be closed here.
  if (fd >= 0 && !FDir) ::close(fd);
  if (!FDir) {
    uint32_t err = SetLastOsErrorFromErrno();
    struct stat st {};
    // The folder is a link and links were not to be followed.
    if (noFollowFolder && lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = kErrAccessDenied;
    SetLastOsError(err == kErrFileNotFound ? kErrPathNotFound : err);
    return GetLastOsError();
  }
  const uint32_t err = Next(entry);
  if (err != 0) {
    Close();
    return err == kErrNoMoreFiles ? kErrFileNotFound : err;
  }
  return 0;
}

uint32_t TDirFinder::Next(TFindEntry& entry) {
  if (!FDir) return kErrNoMoreFiles;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* d = readdir(FDir);
    if (!d) return errno ? SetLastOsErrorFromErrno() : kErrNoMoreFiles;
    // "*" takes every name: no match to run for each entry of a large folder.
    if (FMask != "*" && !MaskMatches(FMask, d->d_name)) continue;
    // An entry that vanished between listing and stat is skipped.
    if (StatAt(dirfd(FDir), d->d_name, d->d_name, entry)) return 0;
  }
}

}  // namespace gs
