/*
 * Saves and loads small files whole, reporting failure as false without saying why.
 */
#include "platform/DescriptorIO.h"
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gs {

bool WritePrivateFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  // The data is flushed before the rename, so the target's name is not given to contents still
  // unwritten.
  bool ok = fchmod(fd, 0600) == 0 && WriteFully(fd, data) && fsync(fd) == 0;
  // close comes first in the expression so it runs even after a failure.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool ReadSmallFile(const std::string& path, std::string& data, size_t maxBytes, bool ownerOnly) {
  data.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  if (ownerOnly) ok = ok && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > maxBytes) {
        ok = false;  // grew while read
        break;
      }
    }
  }
  close(fd);
  // A failed read hands back no partial data.
  if (!ok) data.clear();
  return ok;
}

}  // namespace gs
