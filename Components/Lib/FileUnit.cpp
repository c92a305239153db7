/*
 * Answers questions about files and directories and changes them, for names that NativePath first
 * turns into native paths. Lookups of a single name mostly take the first hit of a directory
 * finder, and listings keep such a finder alive inside the search record between FindFirstUtf8 and
 * FindCloseUtf8. Changes go to POSIX calls or to native helpers for copying, moving and whole
 * trees; where a POSIX call fails here, errno is kept as the last OS error. The path tests at the
 * top only compare text and never touch the disk.
 */
#include "Components/Lib/FileUnit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"

namespace gs {

const char* const kUnknownExt = ".unknown";

namespace {

constexpr const char* kDeleteFailedText = "DeleteDirRec: Could not delete file ";
constexpr const char* kMoveLogText = "MoveFile %s,%s ";

// Puts the current directory in front of a relative path; if getcwd fails, the path comes back
// unchanged.
std::string AbsoluteNative(const std::string& native) {
  if (!native.empty() && native[0] == '/') return native;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return native;
  return WithTrailingSlash(cwd) + native;
}

// The finder lives only for this call, so the caller gets a filled entry and has nothing to close.
bool FirstEntry(const std::string& native, TFindEntry& entry) {
  TDirFinder finder;
  return finder.First(native, entry) == 0;
}

// Uses the bias in force now for any stamp, whatever its own date. A listing's Time comes from
// here, its TZTime from DosTimeAtDate, so the two can differ.
int32_t DosTimeWithBiasNow(int64_t unixSeconds) { return ListedFileDate(unixSeconds, LocalBiasMinutesNow()); }

int32_t DosTimeAtDate(int64_t unixSeconds) {
  TDateTime local = 0;
  int32_t fd = 0;
  // A stamp that either conversion refuses becomes 0.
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

// FindHandle holds the finder's address as an integer, so this is valid only while the handle is
// not kFindHandleClosed.
TDirFinder* Finder(const TSearchRecUTF8& f) { return reinterpret_cast<TDirFinder*>(f.FindHandle); }

// Steps on past entries that carry an excluded attribute. An error, the end of the listing
// included, stops the loop and is returned, and then e is not to be used.
uint32_t SkipExcluded(TSearchRecUTF8& f, uint32_t err, TFindEntry& e) {
  while (err == 0 && (e.Attr & f.ExcludeAttr) != 0) err = Finder(f)->Next(e);
  return err;
}

}  // namespace

// ---- path tests --------------------------------------------------------------

bool IsPathPrefix(const std::string& base, const std::string& path, char delim) {
  if (base.empty() || base == ".") return true;
  std::string b = base, p = path;
  // Both sides end in the delimiter before they are compared, so only whole components match: with
  // a backslash, C:\Foo is a prefix of c:\foo and c:\foo\x but not of c:\foobar.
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
  // With dotIsRoot the base "." contains every path; proper then leaves out only "." itself.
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
  // A record may be reused without closing it first; a finder left from the previous search is
  // freed here.
  FindCloseUtf8(f);
  f.Time = f.TZTime = 0;
  f.Size = 0;
  f.Attr = 0;
  f.Name.clear();
  f.FindData = TFindEntry{};
  // Attributes within 0x1E that the caller did not ask for exclude an entry. With attr 0x10 the
  // mask is 0x0E, so an entry with bit 0x02 is skipped; bits outside 0x1E never exclude one.
  f.ExcludeAttr = ~attr & 0x1E;
  auto* finder = new TDirFinder;
  // From here f owns the finder. It is stored before the search starts because SkipExcluded
  // reaches it through the handle and the error path frees it the same way.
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
  // At the end or on an error the record keeps the last entry found, and the finder stays open
  // until FindCloseUtf8 or the destructor.
  if (err == 0) FillSearchRec(f, e);
  return err;
}

void FindCloseUtf8(TSearchRecUTF8& f) {
  if (f.FindHandle != kFindHandleClosed) delete Finder(f);
  // Marking the handle closed makes a second close harmless, and the destructor always makes one.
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
    // The comma expression saves errno as the last OS error and then yields -1.
    if (stat(native.c_str(), &st) != 0) return SetLastOsErrorFromErrno(), -1;
    e.Attr = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
    e.MTime = st.st_mtime;
  }
  if (e.Attr & faDirectory) return -1;
  const int32_t t = DosTimeWithBiasNow(e.MTime);
  // A date that could not be converted arrives as 0 and is reported as -1, the same as a missing
  // file or a directory.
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

// This and FileDateByNameUtf8 call each other, but only with the flag value that the other handles
// itself, so the calls end. A missing file gives 0 with utf8 and -1 without.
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

int32_t ListedFileDate(int64_t unixSeconds, int32_t biasMinutes) {
  int32_t fd = 0;
  // The bias is what must be added to local time to get UTC, so it is subtracted here: with a bias
  // of -60, second 1000 becomes local second 4600.
  return TryLocalSecondsToFileDate(unixSeconds - int64_t{biasMinutes} * 60, fd) ? fd : 0;
}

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
  // Success is judged by looking again, so a directory that something else created in the meantime
  // counts too.
  return IsNativeDir(native);
}

bool FileSetDateUtf8(const std::string& fileName, int32_t age, bool utf8) {
  TDateTime local = 0;
  if (!TryFileDateToDateTime(age, local)) return false;
  int64_t seconds = 0;
  // Local to UTC with the bias in force now, the reverse of what FileAgeUtf8 does.
  if (!TryDateTimeToUnixSeconds(local + LocalBiasMinutesNow() / 1440.0, seconds)) return false;
  // Opening for writing means that a directory, or a file the process may not write, fails here
  // and keeps its date.
  const int fd = ::open(NativePath(fileName, utf8).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return SetLastOsErrorFromErrno(), false;
  // UTIME_OMIT leaves the access time alone; only the modification time is set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  const bool ok = futimens(fd, times) == 0;
  // Saved before the close, which could change errno.
  if (!ok) SetLastOsErrorFromErrno();
  ::close(fd);
  return ok;
}

bool CopyFileUtf8(const std::string& src, const std::string& dst, bool failIfExists, bool utf8, bool viaTemp) {
  const std::string s = NativePath(src, utf8);
  const std::string d = NativePath(dst, utf8);
  if (!viaTemp) return CopyNative(s, d, failIfExists, false);
  // The test has to come before the copy, because the later steps work on the temporary name and
  // replace what they find.
  if (failIfExists && LstatExists(d)) return SetLastOsError(kErrFileExists), false;
  // The copy grows under a name beside the target and is moved over it only when complete, so a
  // failed copy does not leave a partial file under dst.
  const std::string tmp = d + kCopyTempSuffix;
  if (!CopyNative(s, tmp, false, false)) return false;
  if (MoveNative(tmp, d, true)) return true;
  // The error of the move is put back after the cleanup, so the caller sees why the move failed
  // and not what unlink left behind.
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
  // Read once, so a level that changes during the move cannot pair an end time with a start that
  // was never taken.
  const bool perf = IsPerfLogLevel(6);
  const uint64_t start = perf ? MonotonicMilliseconds() : 0;
  const bool ok = MoveNative(NativePath(src, utf8), NativePath(dst, utf8), writeThrough);
  if (perf)
    LogPerformance(static_cast<int32_t>(MonotonicMilliseconds() - start), FormatAnsi(kMoveLogText, {src, dst}),
                   true);
  return ok;
}

// ---- directory trees ---------------------------------------------------------------

bool DeleteDirRec(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                  bool logFailures, bool resetAttributes, TDeleteDirCounters* counters) {
  // An empty name is refused before it is turned into a path, so it cannot end up naming some real
  // directory.
  if (dir.empty()) return false;
  // Only the UTF-8 form keeps the subfolders too when the root is kept.
  TTreeDeleteReport report;
  // Without logFailures the callback stays unset. With it, the native name is turned back into the
  // caller's encoding before it is logged.
  if (logFailures)
    report.Failed = [utf8](const std::string& native) { LogError(kDeleteFailedText + NameFromNative(native, utf8)); };
  // The report points straight into the caller's counters, which must therefore live until the
  // deletion returns.
  if (counters) {
    report.DirCount = &counters->DirCount;
    report.FileCount = &counters->FileCount;
  }
  return DeleteTreeNative(NativePath(dir, utf8), NativePath(mask, utf8), recurse, keepRoot, utf8, resetAttributes,
                          report);
}

bool DeleteDirRecUtf8(const std::string& dir, const std::string& mask, bool recurse, bool utf8, bool keepRoot,
                      bool logFailures, bool resetAttributes, TDeleteDirCounters* counters) {
  return DeleteDirRec(dir, mask, recurse, utf8, keepRoot, logFailures, resetAttributes, counters);
}

bool CopyDirRec(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                bool move, bool utf8, std::string* errText, bool skipExisting) {
  return CopyTreeNative(NativePath(src, utf8), NativePath(dst, utf8), NativePath(subPath, utf8), recurse,
                                move, errText, skipExisting, utf8);
}

bool CopyDirRecUtf8(const std::string& src, const std::string& dst, const std::string& subPath, bool recurse,
                    bool move, bool utf8, std::string* errText, bool skipExisting) {
  return CopyDirRec(src, dst, subPath, recurse, move, utf8, errText, skipExisting);
}

// Looks at one level only: subfolders are passed over and not entered, so a directory whose files
// all lie in subfolders gives true. An empty name, or a listing that fails at its first entry,
// gives true as well.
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
