#include "Components/Lib/FileUnit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnitInternal.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

const char* const kCopyTempSuffix = ".cpy";
const char* const kUnknownExt = ".unknown";

namespace {

constexpr const char* kDeleteFailedText = "DeleteDirRec: Could not delete file ";
constexpr const char* kMoveLogText = "MoveFile %s,%s ";

std::string WithTrailingSlash(std::string native) {
  if (native.empty() || native.back() != '/') native.push_back('/');
  return native;
}

std::string WithoutTrailingSlash(std::string native) {
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

// One "/" between parts, one at the end.
std::string NormalizedNativeDir(const std::string& native) {
  std::string out;
  out.reserve(native.size() + 1);
  for (char c : native)
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  return WithTrailingSlash(out);
}

bool LstatExists(const std::string& native) {
  struct stat st {};
  return lstat(native.c_str(), &st) == 0;
}

bool IsNativeDir(const std::string& native) {
  struct stat st {};
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsoluteNative(const std::string& native) {
  if (!native.empty() && native[0] == '/') return native;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return native;
  return WithTrailingSlash(cwd) + native;
}

bool FirstEntry(const std::string& native, TFindEntry& entry) {
  TDirFinder finder;
  return finder.First(native, entry) == 0;
}

int32_t DosTimeWithBiasNow(int64_t unixSeconds) {
  const TDateTime local = UnixSecondsToDateTime(unixSeconds) - LocalBiasMinutesNow() / 1440.0;
  int32_t fd = 0;
  return TryDateTimeToFileDate(local, fd) ? fd : 0;
}

int32_t DosTimeAtDate(int64_t unixSeconds) {
  TDateTime local = 0;
  int32_t fd = 0;
  return TryUnixSecondsToLocal(unixSeconds, local) && TryDateTimeToFileDate(local, fd) ? fd : 0;
}

void FillSearchRec(TSearchRecUTF8& f, const TFindEntry& e) {
  f.Time = DosTimeWithBiasNow(e.MTime);
  f.TZTime = DosTimeAtDate(e.MTime);
  f.Size = e.Size;
  f.Attr = e.Attr;
  f.Name = e.Name;
  f.FindData = e;
}

TDirFinder* Finder(const TSearchRecUTF8& f) { return reinterpret_cast<TDirFinder*>(f.FindHandle); }

uint32_t SkipExcluded(TSearchRecUTF8& f, uint32_t err, TFindEntry& e) {
  while (err == 0 && (e.Attr & f.ExcludeAttr) != 0) err = Finder(f)->Next(e);
  return err;
}

void ForceNativeDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/" || IsNativeDir(p)) return;
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ForceNativeDir(p.substr(0, slash));
  if (mkdir(p.c_str(), 0777) != 0) SetLastOsErrorFromErrno();
}

bool FsyncPath(const std::string& native, bool directory) {
  const int fd = ::open(native.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string ParentDirOf(const std::string& native) {
  const std::string dir = NativeDirPart(WithoutTrailingSlash(native));
  return dir.empty() ? std::string(".") : dir;
}

bool CopyLink(const std::string& src, const std::string& dst) {
  char target[PATH_MAX];
  const ssize_t n = readlink(src.c_str(), target, sizeof(target) - 1);
  if (n < 0) return SetLastOsErrorFromErrno(), false;
  target[n] = 0;
  struct stat st {};
  if (lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(dst.c_str());
  if (symlink(target, dst.c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

namespace detail {

bool CopyNative(const std::string& src, const std::string& dst, bool failIfExists, bool sync) {
  // Non-blocking, so that a FIFO cannot stall the copy; only plain files are copied.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return SetLastOsErrorFromErrno(), false;
  struct stat st {};
  struct stat dstSt {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fstat(in, &st) == 0) SetLastOsError(kErrAccessDenied);
    else SetLastOsErrorFromErrno();
    ::close(in);
    return false;
  }
  if (stat(dst.c_str(), &dstSt) == 0 && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) {
    // Copying a file onto itself would truncate it.
    ::close(in);
    SetLastOsError(kErrSharingViolation);
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  const int out = ::open(dst.c_str(), flags, st.st_mode & 0777);
  if (out < 0) {
    SetLastOsErrorFromErrno();
    ::close(in);
    return false;
  }
  bool ok = true;
  std::string buf;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      ok = false;
      break;
    }
    // The kernel cannot copy here; move the bytes ourselves.
    buf.resize(1 << 17);
    for (;;) {
      const ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    break;
  }
  if (!ok) SetLastOsErrorFromErrno();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) futimens(out, times);
  if (ok && sync && fsync(out) != 0) ok = false, SetLastOsErrorFromErrno();
  if (::close(out) != 0 && ok) ok = false, SetLastOsErrorFromErrno();
  ::close(in);
  if (!ok) unlink(dst.c_str());
  return ok;
}

bool MoveNative(const std::string& src, const std::string& dst, bool writeThrough) {
  if (writeThrough) FsyncPath(src, IsNativeDir(src));
  if (rename(src.c_str(), dst.c_str()) == 0) {
    if (writeThrough) FsyncPath(ParentDirOf(dst), true);
    return true;
  }
  SetLastOsErrorFromErrno();
  struct stat srcSt {};
  if (stat(src.c_str(), &srcSt) != 0) return false;
  if (S_ISDIR(srcSt.st_mode)) return MoveDirByCopy(WithTrailingSlash(src), WithTrailingSlash(dst));
  if (IsNativeDir(dst)) return SetLastOsError(kErrAccessDenied), false;
  // Copy next to the destination first; the destination is only ever
  // replaced by a rename, and only once the source is gone.
  const std::string tmp = dst + kCopyTempSuffix;
  if (!CopyNative(src, tmp, false, writeThrough)) return false;
  if (unlink(src.c_str()) != 0) {
    SetLastOsErrorFromErrno();
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), dst.c_str()) == 0) {
    if (writeThrough) FsyncPath(ParentDirOf(dst), true);
    return true;
  }
  const uint32_t err = SetLastOsErrorFromErrno();
  // Put the source back; if even that fails the data stays in the copy.
  if (CopyNative(tmp, src, true, true)) unlink(tmp.c_str());
  SetLastOsError(err);
  return false;
}

bool MoveDirByCopy(const std::string& src, const std::string& dst) {
  if (LstatExists(WithoutTrailingSlash(dst))) {
    // Merging into a folder that was there: on failure nothing of it is removed.
    if (!CopyTreeNative(src, dst, "", true, false, nullptr, false, false)) return false;
    DeleteTreeNative(src, "*", true, false, false, false, false, nullptr, true);
    return true;
  }
  std::string pattern = WithoutTrailingSlash(dst) + kCopyTempSuffix + "XXXXXX";
  ForceNativeDir(NativeDirPart(pattern));
  if (!mkdtemp(pattern.data())) return SetLastOsErrorFromErrno(), false;
  const std::string tmp = WithTrailingSlash(pattern);
  if (!CopyTreeNative(src, tmp, "", true, false, nullptr, false, false) ||
      rename(pattern.c_str(), WithoutTrailingSlash(dst).c_str()) != 0) {
    const uint32_t err = GetLastOsError();
    DeleteTreeNative(tmp, "*", true, false, false, false, false, nullptr, true);
    SetLastOsError(err);
    return false;
  }
  DeleteTreeNative(src, "*", true, false, false, false, false, nullptr, true);
  return true;
}

bool DeleteTreeNative(const std::string& dir, const std::string& mask, bool recurse, bool keepRoot,
                      bool passKeepRoot, bool logFailures, bool resetAttributes, TDeleteDirCounters* counters,
                      bool utf8, bool nested) {
  if (dir.empty()) return false;
  const std::string root = NormalizedNativeDir(dir);
  const std::string m = mask.empty() ? "*.*" : mask;
  TDirFinder finder;
  TFindEntry e;
  for (uint32_t err = finder.First(root + m, e, nested); err == 0; err = finder.Next(e)) {
    if (IsDotName(e.Name)) continue;
    const std::string path = root + e.Name;
    if ((e.Attr & faDirectory) != 0 && !e.IsLink) {
      if (recurse)
        DeleteTreeNative(path + "/", m, recurse, passKeepRoot && keepRoot, passKeepRoot, logFailures,
                         resetAttributes, counters, utf8, true);
      continue;
    }
    bool deleted = unlink(path.c_str()) == 0;
    if (!deleted && resetAttributes && SetNativeAttributes(path, ~faReadOnly))
      deleted = unlink(path.c_str()) == 0;
    if (!deleted && logFailures) LogError(kDeleteFailedText + NameFromNative(path, utf8));
    if (counters) ++counters->FileCount;
  }
  finder.Close();
  if (counters) ++counters->DirCount;
  if (keepRoot) return true;
  if (rmdir(root.c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool CopyTreeNative(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, std::string* errText, bool skipExisting, bool utf8Names) {
  bool result = true;
  const std::string srcDir = src + subPath;
  const std::string dstDir = dst + subPath;
  ForceNativeDir(dstDir);
  TDirFinder finder;
  TFindEntry e;
  for (uint32_t err = finder.First(srcDir + "*", e, !subPath.empty()); err == 0; err = finder.Next(e)) {
    if (IsDotName(e.Name)) continue;
    if ((e.Attr & faDirectory) != 0 && !e.IsLink) {
      if (recurse && !CopyTreeNative(src, dst, subPath + e.Name + "/", recurse, move, errText, skipExisting,
                                     utf8Names))
        result = false;
      continue;
    }
    const std::string target = dstDir + e.Name;
    if (skipExisting && LstatExists(target)) continue;
    bool ok;
    if (move) ok = MoveNative(srcDir + e.Name, target, false);
    else if (e.IsLink) ok = CopyLink(srcDir + e.Name, target);
    else ok = CopyNative(srcDir + e.Name, target, false, false);
    if (!ok) {
      result = false;
      if (errText && !utf8Names)
        *errText += NameFromNative(subPath + e.Name, false) + ": " + SysErrorMessage(GetLastOsError()) + "\r\n";
    }
  }
  return result;
}

}  // namespace detail

// ---- path tests --------------------------------------------------------------

bool IsPathPrefix(const std::string& base, const std::string& path, char delim) {
  if (base.empty() || base == ".") return true;
  std::string b = base, p = path;
  if (b.back() != delim) b.push_back(delim);
  if (p.empty() || p.back() != delim) p.push_back(delim);
  if (p.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (LowerAscii(b[i]) != LowerAscii(p[i])) return false;
  return true;
}

bool IsSubPath(const std::string& base, const std::string& path, bool proper, bool dotIsRoot) {
  const std::string b = LowerCaseAscii(base);
  std::string p = LowerCaseAscii(path);
  if (dotIsRoot && b == ".") return !proper || p != ".";
  if (proper) {
    while (p.size() >= 2 && p[p.size() - 1] == '\\' && p[p.size() - 2] == '\\') p.pop_back();
    if (p.size() <= b.size()) return false;
  } else if (p.size() < b.size()) {
    return false;
  }
  return p.compare(0, b.size(), b) == 0;
}

// ---- enumeration ---------------------------------------------------------------

TSearchRecUTF8::~TSearchRecUTF8() { FindCloseUtf8(*this); }

uint32_t FindFirstUtf8(const std::string& path, int32_t attr, TSearchRecUTF8& f) {
  FindCloseUtf8(f);
  f.Time = f.TZTime = 0;
  f.Size = 0;
  f.Attr = 0;
  f.Name.clear();
  f.FindData = TFindEntry{};
  f.ExcludeAttr = ~attr & 0x1E;
  auto* finder = new TDirFinder;
  f.FindHandle = reinterpret_cast<uintptr_t>(finder);
  TFindEntry e;
  const uint32_t err = SkipExcluded(f, finder->First(NativePath(path, true), e), e);
  if (err != 0) {
    FindCloseUtf8(f);
    return err;
  }
  FillSearchRec(f, e);
  return 0;
}

uint32_t FindNextUtf8(TSearchRecUTF8& f) {
  if (f.FindHandle == kFindHandleClosed) return kErrNoMoreFiles;
  TFindEntry e;
  const uint32_t err = SkipExcluded(f, Finder(f)->Next(e), e);
  if (err == 0) FillSearchRec(f, e);
  return err;
}

void FindCloseUtf8(TSearchRecUTF8& f) {
  if (f.FindHandle != kFindHandleClosed) delete Finder(f);
  f.FindHandle = kFindHandleClosed;
}

// ---- queries ---------------------------------------------------------------------

bool FileExistsUtf8(const std::string& fileName, bool utf8) {
  // Any file counts, whatever its time stamp (older files have no DOS date).
  TFindEntry e;
  if (utf8) return FirstEntry(NativePath(fileName, true), e) && (e.Attr & faDirectory) == 0;
  const int32_t attr = NativeAttributes(NativePath(fileName, false));
  return attr != -1 && (attr & faDirectory) == 0;
}

int32_t FileAgeUtf8(const std::string& fileName, bool utf8) {
  const std::string native = NativePath(fileName, utf8);
  TFindEntry e;
  if (utf8) {
    if (!FirstEntry(native, e)) return -1;
  } else {
    struct stat st {};
    if (stat(native.c_str(), &st) != 0) return SetLastOsErrorFromErrno(), -1;
    e.Attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
    e.MTime = st.st_mtime;
  }
  if (e.Attr & faDirectory) return -1;
  const int32_t t = DosTimeWithBiasNow(e.MTime);
  return t == 0 ? -1 : t;
}

bool DirectoryExistsUtf8(const std::string& dir, bool utf8) {
  const int32_t attr = NativeAttributes(NativePath(dir, utf8));
  return attr != -1 && (attr & faDirectory) != 0;
}

int32_t FileGetAttrUtf8(const std::string& fileName, bool utf8) {
  TFindEntry e;
  return FirstEntry(AbsoluteNative(NativePath(fileName, utf8)), e) ? e.Attr : -1;
}

int32_t FileGetAttrByName(const std::string& fileName, bool utf8) { return FileGetAttrUtf8(fileName, utf8); }

int64_t FileSizeByNameUtf8(const std::string& fileName, bool utf8) {
  TFindEntry e;
  return FirstEntry(AbsoluteNative(NativePath(fileName, utf8)), e) ? e.Size : -1;
}

int64_t FileSizeByName(const std::string& fileName, bool utf8) { return FileSizeByNameUtf8(fileName, utf8); }

int32_t FileDateByName(const std::string& fileName, bool utf8) {
  return utf8 ? FileDateByNameUtf8(fileName, true) : FileAgeUtf8(fileName, false);
}

int32_t FileDateByNameUtf8(const std::string& fileName, bool utf8) {
  if (!utf8) return FileDateByName(fileName, false);
  TFindEntry e;
  return FirstEntry(NativePath(fileName, true), e) ? DosTimeWithBiasNow(e.MTime) : 0;
}

int64_t SearchRecSize(const TSearchRecUTF8& f) { return f.Size; }
int64_t SearchRecUtf8Size(const TSearchRecUTF8& f) { return f.Size; }
int32_t SearchRecTime(const TSearchRecUTF8& f) { return f.Time; }

// ---- changes ---------------------------------------------------------------------

bool DeleteFileUtf8(const std::string& fileName, bool utf8) {
  if (unlink(NativePath(fileName, utf8).c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool CreateDirUtf8(const std::string& dir, bool utf8) {
  if (mkdir(NativePath(dir, utf8).c_str(), 0777) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool RemoveDirUtf8(const std::string& dir, bool utf8) {
  if (rmdir(NativePath(dir, utf8).c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool ForceDirectory(const std::string& dir, bool utf8) {
  if (dir.empty()) return false;
  const std::string native = NativePath(dir, utf8);
  if (IsNativeDir(native)) return true;
  ForceNativeDir(native);
  return IsNativeDir(native);
}

bool FileSetDateUtf8(const std::string& fileName, int32_t age, bool utf8) {
  TDateTime local = 0;
  if (!TryFileDateToDateTime(age, local)) return false;
  int64_t seconds = 0;
  // Local to UTC with the bias in force now, the reverse of what FileAgeUtf8 does.
  if (!TryDateTimeToUnixSeconds(local + LocalBiasMinutesNow() / 1440.0, seconds)) return false;
  const int fd = ::open(NativePath(fileName, utf8).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return SetLastOsErrorFromErrno(), false;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  const bool ok = futimens(fd, times) == 0;
  if (!ok) SetLastOsErrorFromErrno();
  ::close(fd);
  return ok;
}

bool CopyFileUtf8(const std::string& src, const std::string& dst, bool failIfExists, bool utf8, bool viaTemp) {
  const std::string s = NativePath(src, utf8);
  const std::string d = NativePath(dst, utf8);
  if (!viaTemp) return detail::CopyNative(s, d, failIfExists, false);
  if (failIfExists && LstatExists(d)) return SetLastOsError(kErrFileExists), false;
  const std::string tmp = d + kCopyTempSuffix;
  if (!detail::CopyNative(s, tmp, false, false)) return false;
  if (detail::MoveNative(tmp, d, true)) return true;
  const uint32_t err = GetLastOsError();
  unlink(tmp.c_str());
  SetLastOsError(err);
  return false;
}

bool MoveFileUtf8(const std::string& src, const std::string& dst, bool utf8) {
  return MoveFileUtf8Ex(src, dst, utf8, false);
}

bool MoveFileWriteThrough(const std::string& src, const std::string& dst, bool utf8) {
  return MoveFileUtf8Ex(src, dst, utf8, true);
}

bool MoveFileUtf8Ex(const std::string& src, const std::string& dst, bool utf8, bool writeThrough) {
  const bool perf = IsPerfLogLevel(6);
  const uint64_t start = perf ? MonotonicMilliseconds() : 0;
  const bool ok = detail::MoveNative(NativePath(src, utf8), NativePath(dst, utf8), writeThrough);
  if (perf)
    LogPerformance(static_cast<int32_t>(MonotonicMilliseconds() - start), FormatAnsi(kMoveLogText, {src, dst}),
                   true);
  return ok;
}

// ---- directory trees ---------------------------------------------------------------

bool DeleteDirRec(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                  bool logFailures, bool resetAttributes, TDeleteDirCounters* counters) {
  if (dir.empty()) return false;
  // Only the UTF-8 form keeps the subfolders too when the root is kept.
  return detail::DeleteTreeNative(NativePath(dir, utf8), NativePath(mask, utf8), recurse, keepRoot, utf8,
                                  logFailures, resetAttributes, counters, utf8);
}

bool DeleteDirRecUtf8(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                      bool logFailures, bool resetAttributes, TDeleteDirCounters* counters) {
  return DeleteDirRec(dir, mask, recurse, utf8, keepRoot, logFailures, resetAttributes, counters);
}

bool CopyDirRec(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                bool move, bool utf8, std::string* errText, bool skipExisting) {
  return detail::CopyTreeNative(NativePath(src, utf8), NativePath(dst, utf8), NativePath(subPath, utf8), recurse,
                                move, errText, skipExisting, utf8);
}

bool CopyDirRecUtf8(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, bool utf8, std::string* errText, bool skipExisting) {
  return CopyDirRec(src, dst, subPath, recurse, move, utf8, errText, skipExisting);
}

bool DirHasNoFiles(const std::string& dir) {
  if (dir.empty()) return true;
  TDirFinder finder;
  TFindEntry e;
  for (uint32_t err = finder.First(NormalizedNativeDir(NativePath(dir, true)) + "*", e); err == 0;
       err = finder.Next(e))
    if ((e.Attr & faDirectory) == 0) return false;
  return true;
}

}  // namespace gs
