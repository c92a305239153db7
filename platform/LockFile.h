// A lock shared between processes, held by keeping a file open with an
// exclusive flock(2). The file is never unlinked: removing a lock file that
// another process has already opened would let a third process lock a new
// file of the same name at the same time. A holder that dies releases the
// lock with its descriptor.
#pragma once

#include <string>

namespace gs {

class TLockFile {
public:
  TLockFile() = default;
  ~TLockFile() { Close(); }
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  // Opens the file, creating it (0600) when missing.
  bool Open(const std::string& path);
  // Takes the lock; without wait, False at once when another open file holds it.
  bool Lock(bool wait);
  void Unlock();
  // Closes the file (which gives up the lock); the file stays.
  void Close();
  // Open and Lock in one; on failure the file is closed again.
  bool Acquire(const std::string& path, bool wait);

  bool IsOpen() const { return FFd >= 0; }
  int Descriptor() const { return FFd; }

private:
  int FFd = -1;
};

}  // namespace gs
