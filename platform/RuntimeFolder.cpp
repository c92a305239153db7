/*
 * Keeps the process-wide path of the run-time folder behind a mutex and creates that folder on
 * request.
 */
#include "platform/RuntimeFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace gs {

namespace {
std::mutex gFolderLock;
// Set once and kept for the process's life (reachable, so no leak report).
std::string* gFolder = nullptr;
}  // namespace

std::string RuntimeFolder() {
  std::lock_guard<std::mutex> guard(gFolderLock);
  return gFolder ? *gFolder : std::string(kDefaultRuntimeFolder);
}

void SetRuntimeFolder(const std::string& path) {
  // "/run/x//" becomes "/run/x", while "/" alone stays as it is.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::lock_guard<std::mutex> guard(gFolderLock);
  if (gFolder) {
    *gFolder = folder;
  } else {
    gFolder = new std::string(folder);
  }
}

bool EnsureRuntimeFolder() {
  const std::string folder = RuntimeFolder();
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  struct stat st {};
  // An existing folder, also one reached through a symbolic link, counts as success; a plain file
  // of that name does not.
  return errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace gs
