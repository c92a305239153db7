// 64-bit file offsets and sizes on 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "platform/FileTransfer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/PathLayer.h"

namespace gs {

namespace {

// Makes a new link with the same target text instead of following it, so a relative target is then
// resolved from the new place.
bool CopyLink(const std::string& src, const std::string& dst) {
  // readlink adds no terminating zero, so one byte is held back for it.
  char target[PATH_MAX];
  const ssize_t n = readlink(src.c_str(), target, sizeof(target) - 1);
  if (n < 0) return SetLastOsErrorFromErrno(), false;
  target[n] = 0;
  struct stat st {};
  // symlink refuses a name that exists, so an old file or link is removed first. A real folder is
  // left alone, and symlink then fails on it.
  if (lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(dst.c_str());
  if (symlink(target, dst.c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// An empty text becomes "/", the root, so callers must rule it out where that matters.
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

// Looks at the name itself, so a link whose target is gone counts as existing; IsNativeDir follows
// links instead.
bool LstatExists(const std::string& native) {
  struct stat st {};
  return lstat(native.c_str(), &st) == 0;
}

bool IsNativeDir(const std::string& native) {
  struct stat st {};
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing parents first by calling itself: for "/a/b/c" it makes "/a", then "/a/b",
// then the folder itself. There is no result; a failure shows only in the last OS error and in the
// calls that go on to need the folder.
void ForceNativeDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/" || IsNativeDir(p)) return;
  const size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ForceNativeDir(p.substr(0, slash));
  if (mkdir(p.c_str(), 0777) != 0) SetLastOsErrorFromErrno();
}

// For a folder this makes its entries durable, which a rename needs in addition to the sync of the
// file's own data.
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

bool CopyNative(const std::string& src, const std::string& dst, bool failIfExists, bool sync) {
  // Non-blocking, so that a FIFO cannot stall the copy; only plain files are copied.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return SetLastOsErrorFromErrno(), false;
  struct stat st {};
  struct stat dstSt {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The second fstat tells the two cases apart: if it succeeds, the source is simply no plain
    // file and gets a fixed error; if not, errno holds the cause.
    if (fstat(in, &st) == 0) SetLastOsError(kErrAccessDenied);
    else SetLastOsErrorFromErrno();
    ::close(in);
    return false;
  }
  // Device and inode identify the file however it is spelled or linked. The test has to precede
  // the open below, whose O_TRUNC empties the destination.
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
    // Null offsets make the call use and advance both file positions, so the read and write loop
    // further down can take over at the right byte even after part of the file was copied.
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
  // The times were taken before the copy began and are set after the last write, since writing
  // would change them again. Failing to set them does not fail the copy.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) futimens(out, times);
  if (ok && sync && fsync(out) != 0) ok = false, SetLastOsErrorFromErrno();
  // close can be the first call to report a delayed write error, so its result counts towards
  // success.
  if (::close(out) != 0 && ok) ok = false, SetLastOsErrorFromErrno();
  ::close(in);
  // A partial copy is removed. Whatever stood under dst was already emptied by O_TRUNC, which is
  // why MoveNative copies to a temporary name instead.
  if (!ok) unlink(dst.c_str());
  return ok;
}

bool MoveNative(const std::string& src, const std::string& dst, bool writeThrough) {
  // The data is synced before the rename and the parent folder after it, so that the new name does
  // not reach the disk ahead of the content.
  if (writeThrough) FsyncPath(src, IsNativeDir(src));
  if (rename(src.c_str(), dst.c_str()) == 0) {
    if (writeThrough) FsyncPath(ParentDirOf(dst), true);
    return true;
  }
  SetLastOsErrorFromErrno();
  struct stat srcSt {};
  if (stat(src.c_str(), &srcSt) != 0) return false;
  // A failed rename leads to copying whatever the reason was, not only when the two paths lie on
  // different file systems.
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
    // The source goes only after the whole tree was copied. Its result is not used, so leftovers
    // in the source still count as a successful move.
    DeleteTreeNative(src, "*", true, false, false, false, {});
    return true;
  }
  // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards. It lies
  // beside the destination, so the final rename shows the folder there only once it is complete.
  std::string pattern = WithoutTrailingSlash(dst) + kCopyTempSuffix + "XXXXXX";
  ForceNativeDir(NativeDirPart(pattern));
  if (!mkdtemp(pattern.data())) return SetLastOsErrorFromErrno(), false;
  const std::string tmp = WithTrailingSlash(pattern);
  if (!CopyTreeNative(src, tmp, "", true, false, nullptr, false, false) ||
      rename(pattern.c_str(), WithoutTrailingSlash(dst).c_str()) != 0) {
    // Saved first, because the clean-up may overwrite the last OS error.
    const uint32_t err = GetLastOsError();
    DeleteTreeNative(tmp, "*", true, false, false, false, {});
    SetLastOsError(err);
    return false;
  }
  DeleteTreeNative(src, "*", true, false, false, false, {});
  return true;
}

// Deletes the matching entries and then the folder itself unless keepRoot is set. A failed entry
// does not stop the walk: it goes to report.Failed, and the folder that still holds it makes rmdir
// fail, which is what the result tells.
bool DeleteTreeNative(const std::string& dir, const std::string& mask, bool recurse, bool keepRoot,
                      bool passKeepRoot, bool resetAttributes, const TTreeDeleteReport& report, bool nested) {
  // Normalizing an empty text would give "/", and the walk would start at the root.
  if (dir.empty()) return false;
  const std::string root = NormalizedNativeDir(dir);
  const std::string m = mask.empty() ? "*.*" : mask;
  TDirFinder finder;
  TFindEntry e;
  for (uint32_t err = finder.First(root + m, e, nested); err == 0; err = finder.Next(e)) {
    if (IsDotName(e.Name)) continue;
    const std::string path = root + e.Name;
    // Links to folders are not entered but unlinked below, so what they point to stays.
    if ((e.Attr & faDirectory) != 0 && !e.IsLink) {
      // Without passKeepRoot, keepRoot spares the top folder only and the subfolders are removed;
      // with it, they are kept too.
      if (recurse)
        DeleteTreeNative(path + "/", m, recurse, passKeepRoot && keepRoot, passKeepRoot, resetAttributes, report,
                         true);
      continue;
    }
    bool deleted = unlink(path.c_str()) == 0;
    if (!deleted && resetAttributes && SetNativeAttributes(path, ~faReadOnly))
      deleted = unlink(path.c_str()) == 0;
    if (!deleted && report.Failed) report.Failed(path);
    // Counts each entry tried, including those that could not be deleted.
    if (report.FileCount) ++*report.FileCount;
  }
  finder.Close();
  if (report.DirCount) ++*report.DirCount;
  if (keepRoot) return true;
  if (rmdir(root.c_str()) != 0) return SetLastOsErrorFromErrno(), false;
  return true;
}

// Paths are joined by plain concatenation, so src, dst and a non-empty subPath must end in "/":
// "/a/" and "b/" give "/a/b/". A failed entry makes the result false but the rest is still copied.
// With move, entries leave the source one by one while its folders remain.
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
    // A skipped entry is no failure, and with move it stays in the source.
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

}  // namespace gs
