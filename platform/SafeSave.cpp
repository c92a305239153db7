// 64-bit file offsets and sizes on 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "platform/SafeSave.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/FileTransfer.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;

// A fresh temporary file: an old one (a crash's leftover, or anything put
// there) is removed first, so the data never goes through a planted link.
int CreateTemp(const std::string& temp) {
  unlink(temp.c_str());
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

bool WriteWholeFd(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) return errno = ENOSPC, false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::string ResolveLinkTarget(const std::string& native) {
  std::string path = native;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n < 0) return path;
    const std::string link(target, static_cast<size_t>(n));
    path = !link.empty() && link[0] == '/' ? link : NativeDirPart(path) + link;
  }
  return std::string();
}

bool SaveFileSafely(const std::string& native, const std::string& data, const char* tempSuffix) {
  return SaveFileSafelyWith(native, tempSuffix, [&data](int fd) { return WriteWholeFd(fd, data.data(), data.size()); });
}

bool SaveFileSafelyWith(const std::string& native, const char* tempSuffix, const std::function<bool(int fd)>& fill) {
  const std::string target = ResolveLinkTarget(native);
  if (target.empty()) return SetLastOsError(WinErrorFromErrno(ELOOP)), false;
  const std::string temp = target + tempSuffix;
  int fd = CreateTemp(temp);
  if (fd < 0 && errno == ENOENT) {
    ForceNativeDir(NativeDirPart(temp));
    fd = CreateTemp(temp);
  }
  if (fd < 0) return SetLastOsErrorForPath(temp), false;
  bool ok = true;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    // The owner first: a change of owner may clear the set-id bits.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    ok = fchmod(fd, st.st_mode & 07777) == 0;
  }
  ok = ok && fill(fd) && fsync(fd) == 0;
  if (!ok) SetLastOsErrorFromErrno();
  if (::close(fd) != 0 && ok) ok = false, SetLastOsErrorFromErrno();
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false, SetLastOsErrorFromErrno();
  if (!ok) {
    const uint32_t err = GetLastOsError();
    unlink(temp.c_str());
    SetLastOsError(err);
    return false;
  }
  FsyncPath(ParentDirOf(target), true);
  return true;
}

}  // namespace gs
