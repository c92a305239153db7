/*
 * Holds an exclusive flock(2) on a file it opens or creates. Open must succeed before Lock can,
 * and Acquire does both.
 */
#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace gs {

bool TLockFile::Open(const std::string& path) {
  Close();
  FFd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return FFd >= 0;
}

bool TLockFile::Lock(bool wait) {
  if (FFd < 0) return false;
  int rc;
  // A signal can interrupt a waiting flock, so it is asked again instead of being reported as a
  // failure.
  do {
    rc = flock(FFd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void TLockFile::Unlock() {
  if (FFd >= 0) flock(FFd, LOCK_UN);
}

void TLockFile::Close() {
  if (FFd < 0) return;
  close(FFd);
  FFd = -1;
}

bool TLockFile::Acquire(const std::string& path, bool wait) {
  if (Open(path) && Lock(wait)) return true;
  Close();
  return false;
}

}  // namespace gs
