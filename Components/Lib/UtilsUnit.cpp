/*
 * Loads and saves whole files, reshapes path strings and answers a few directory and disk
 * questions. A save takes one of four routes: deletion for empty content, a safe replacement, an
 * append through a raw descriptor, or a plain rewrite. The last two create a missing directory and
 * try the open once more. The directory queries start from the environment or the program's own
 * location and pass their result through NormalizeDirPath, so it ends in a delimiter unless it is
 * empty.
 */
#include "Components/Lib/UtilsUnit.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "platform/DescriptorIO.h"
#include "platform/PathLayer.h"
#include "platform/PrivateFile.h"
#include "platform/SafeSave.h"

namespace gs {

const char* const kSafeSaveSuffix = ".tmpmvx";

namespace {

constexpr const char* kSaveLogText = "SaveStringToFile %s, size=%u bytes";

// Cuts at the last delimiter of either kind; a bare file name gives an empty string.
std::string DirPartOf(const std::string& fileName) {
  const size_t delim = fileName.find_last_of("\\/");
  return delim == std::string::npos ? std::string() : fileName.substr(0, delim);
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return DirPartOf(std::string(buf, static_cast<size_t>(n)));
}

// start counts only when perf is set; the caller leaves it at 0 otherwise and so spares the clock
// call.
void LogSave(bool perf, uint64_t start, const std::string& fileName, size_t size) {
  if (!perf) return;
  LogPerformance(static_cast<int32_t>(MonotonicMilliseconds() - start),
                 FormatAnsi(kSaveLogText, {fileName, static_cast<uint32_t>(size)}), true);
}

}  // namespace

// ---- whole files -------------------------------------------------------------

std::string LoadFileToString(const std::string& fileName, bool deleteAfter, bool utf8, bool stripBOM,
                             bool* shortRead) {
  // Set to true up front, so an empty name or a failed open also reports an incomplete read.
  if (shortRead) *shortRead = true;
  std::string result;
  if (!fileName.empty()) {
    TFileRec f;
    AssignFileUtf8(f, fileName, utf8);
    ResetFileUtf8(f, 0, 1, utf8);
    if (IOResult() == 0) {
      const int64_t size = FileSize64(f);
      int64_t read = 0;
      if (size > 0) {
        result.resize(static_cast<size_t>(size));
        try {
          BlockReadFull64(f, result.data(), size, read);
        } catch (const EInOutError&) {
          // A read that raises counts as nothing read, so the buffer is cut to empty below instead
          // of returning partly filled bytes.
          read = 0;
        }
      }
      // An empty file is a complete read: size 0 and read 0 give false. With size 100 and read 60
      // it gives true and the result is cut to 60 bytes.
      if (shortRead) *shortRead = read != std::max<int64_t>(size, 0);
      CloseFileVar(f);
      if (read < static_cast<int64_t>(result.size())) result.resize(static_cast<size_t>(read));
      InOutCheck();
    }
    if (stripBOM) StripUTF8BOM(result);
  }
  if (deleteAfter && !fileName.empty()) DeleteFileUtf8(fileName, utf8);
  return result;
}

std::string LoadFileToUTF8String(const std::string& fileName, bool deleteAfter, bool utf8, bool stripBOM,
                                 bool* shortRead) {
  // Strings carry no code-page mark here; the bytes are the same.
  return LoadFileToString(fileName, deleteAfter, utf8, stripBOM, shortRead);
}

bool SaveStringToFile(const std::string& s, const std::string& fileName, bool deleteIfEmpty, bool append, bool utf8,
                      bool safe) {
  if (fileName.empty()) return false;
  const bool perf = IsPerfLogLevel(6);
  const uint64_t start = perf ? MonotonicMilliseconds() : 0;
  bool ok;
  // Tested before the other routes, so empty content deletes the file even when append or safe is
  // set. An append never takes the safe route.
  if (deleteIfEmpty && s.empty()) {
    ok = DeleteFileUtf8(fileName, utf8);
  } else if (safe && !append) {
    // The target only ever receives a complete content, by a rename; through
    // a symbolic link its target is replaced, keeping its mode and owner.
    ok = SaveFileSafely(NativePath(fileName, utf8), s, kSafeSaveSuffix);
  } else {
    ok = WriteStringToFileRaw(s, fileName, append, utf8);
  }
  LogSave(perf, start, fileName, s.size());
  return ok;
}

namespace {

// Appends with O_APPEND in one write: the kernel puts each write at the end
// as it is then, so lines from other threads and processes appending to the
// same file are neither overwritten nor interleaved (a seek to the end and a
// later write let another writer's line land in between and be overwritten).
bool AppendWhole(const std::string& s, const std::string& fileName, bool utf8) {
  const std::string native = NativePath(fileName, utf8);
  int fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // Only a missing path is worth a second try; other errors, such as denied access, fail at once.
  if (fd < 0 && errno == ENOENT && ForceDirectory(DirPartOf(fileName), utf8))
    fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteFully(fd, s);
  // close comes first in the expression so that it runs even after a failed write; an error from
  // either makes the result false.
  return close(fd) == 0 && written;
}

}  // namespace

bool WriteStringToFileRaw(const std::string& s, const std::string& fileName, bool append, bool utf8) {
  if (append) return AppendWhole(s, fileName, utf8);
  TFileRec f;
  if (!OpenFileForWrite(f, fileName, append, utf8)) return false;
  bool ok = false;
  try {
    int64_t done = 0;
    BlockWriteFull64(f, s.data(), static_cast<int64_t>(s.size()), done);
    // The byte count decides success, so a write that stops early without raising still returns
    // false.
    ok = done == static_cast<int64_t>(s.size());
  } catch (const EInOutError&) {
    ok = false;
  }
  CloseFileVar(f);
  InOutCheck();
  return ok;
}

bool OpenFileForWrite(TFileRec& f, const std::string& fileName, bool append, bool utf8) {
  AssignFileUtf8(f, fileName, utf8);
  if (append) {
    ResetFileUtf8(f, 2, 1, utf8);
    if (IOResult() == 0) {
      Seek64(f, FileSize64(f));
      if (IOResult() == 0) return true;
      CloseFileVar(f);
      IOResult();
    }
  }
  RewriteFileUtf8(f, 1, utf8);
  if (IOResult() == 0) return true;
  // The outcome of creating the directory is not tested here; the second rewrite shows whether it
  // helped.
  ForceDirectory(DirPartOf(fileName), utf8);
  RewriteFileUtf8(f, 1, utf8);
  return IOResult() == 0;
}

// ---- paths -------------------------------------------------------------------------

std::string NormalizeDirPath(const std::string& path, bool trailingDelim, bool slashToBackslash, bool replaceSlashes,
                             bool collapse) {
  if (path.empty()) return path;
  const bool toBackslash = slashToBackslash || replaceSlashes;
  std::string s = toBackslash ? ConvertPathDelimiters(path, true) : path;
  // Adding the delimiter before collapsing means the string surely ends in one, which the pop_back
  // below relies on.
  if (!IsPathDelimiter(s.back())) s.push_back(toBackslash ? '\\' : '/');
  if (collapse) {
    s = CollapseBackslashes(s);
    // "/" is a delimiter here too: its runs collapse the same way.
    std::string out;
    // Position 1 is exempt, so a leading pair stays: "//srv//x" becomes "//srv/x/" before the last
    // delimiter is dropped or kept.
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] != '/' || out.empty() || out.back() != '/' || i == 1) out.push_back(s[i]);
    s.swap(out);
  }
  if (!trailingDelim) s.pop_back();
  return s;
}

std::string CollapseBackslashes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Only a byte equal to the last one kept is dropped, so a run of any length shrinks to one, or
  // to two at the very start.
  for (size_t i = 0; i < s.size(); ++i) {
    // A leading "\\" (network path) stays.
    if (s[i] == '\\' && !out.empty() && out.back() == '\\' && i != 1) continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string ConvertPathDelimiters(const std::string& s, bool toBackslash) {
  std::string out = s;
  const char from = toBackslash ? '/' : '\\';
  const char to = toBackslash ? '\\' : '/';
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

// A colon at any position also counts, which covers drive paths such as "C:dir".
bool IsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  return IsPathDelimiter(path[0]) || path.find(':') != std::string::npos;
}

// A replaceChar of 0 drops the unwanted characters: "a<b>?c" becomes "abc", and with '_' it
// becomes "a_b__c". allowSlash merely refrains from adding '/', which extraSet may still contain.
std::string RemoveCharsInSet(const std::string& s, char replaceChar, const std::bitset<256>& extraSet,
                             bool allowSlash) {
  std::bitset<256> set = extraSet;
  for (unsigned char c : std::string("\"*<>?|")) set.set(c);
  if (!allowSlash) set.set('/');
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast keeps bytes above 127 from turning into negative values and thus huge indexes, for
    // which test would throw.
    if (!set.test(static_cast<unsigned char>(c))) out.push_back(c);
    else if (replaceChar != 0) out.push_back(replaceChar);
  }
  return out;
}

std::string URLHostPart(const std::string& url) {
  const size_t start = url.find("//");
  if (start == std::string::npos) return std::string();
  std::string host = url.substr(start + 2);
  // The path is cut off before '@' is looked for, so an '@' in the path cannot be taken for the
  // end of the user part. "//me@srv:81/a@b" gives "srv:81"; the port stays.
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  const size_t at = host.find('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  return host;
}

std::string GetTempDir(bool noFallback, bool utf8) {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string dir = env && *env ? env : "/tmp";
  // With noFallback a missing directory yields an empty string, which NormalizeDirPath returns
  // unchanged rather than turning it into "/".
  if (!DirectoryExistsUtf8(dir, true)) dir = noFallback ? std::string() : ProgramDir();
  return NameFromNative(NormalizeDirPath(dir, true, false, false, true), utf8);
}

std::string GetSystemDir(bool noFallback, bool utf8) {
  if (noFallback) return std::string();
  return NameFromNative(NormalizeDirPath(ProgramDir(), true, false, false, true), utf8);
}

uint64_t DiskTotalBytes(const std::string& path, bool utf8) {
  // No drive letters: a one-character path is a path like any other.
  const std::string native = path.empty() ? ProgramDir() : NativePath(path, utf8);
  struct statvfs st {};
  if (statvfs(native.c_str(), &st) != 0) return 0;
  // f_blocks counts units of f_frsize, and widening it first keeps the product in 64 bits: 1000000
  // blocks of 4096 give 4096000000. A result of 0 also stands for a failed query.
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

}  // namespace gs
