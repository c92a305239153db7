/*
 * Loads shared libraries through dlopen, trying a list of names against an optional process-wide
 * search folder and then the system's search. The folder is guarded by a mutex and read again for
 * each plain name, so a change affects later loads only. Each object owns one dlopen reference,
 * which moves with it.
 */
#include "platform/LibraryLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>

namespace gs {

namespace {
std::mutex gSearchDirLock;
std::string* gSearchDir = nullptr;  // made on first use; null: none set

void* Open(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }
}  // namespace

bool SetLibrarySearchDir(const std::string& path) {
  struct stat st;
  if (!path.empty() && (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return false;
  std::lock_guard<std::mutex> lock(gSearchDirLock);
  delete gSearchDir;
  // Stored with a closing slash, so Load can simply put the name behind it.
  gSearchDir = path.empty() ? nullptr : new std::string(path.back() == '/' ? path : path + "/");
  return true;
}

std::string LibrarySearchDir() {
  std::lock_guard<std::mutex> lock(gSearchDirLock);
  return gSearchDir ? *gSearchDir : std::string();
}

TLoadedLibrary::~TLoadedLibrary() { Unload(); }

TLoadedLibrary::TLoadedLibrary(TLoadedLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)), FName(std::move(other.FName)), FError(std::move(other.FError)) {}

TLoadedLibrary& TLoadedLibrary::operator=(TLoadedLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    FHandle = std::exchange(other.FHandle, nullptr);
    FName = std::move(other.FName);
    FError = std::move(other.FError);
  }
  return *this;
}

bool TLoadedLibrary::Load(const std::vector<std::string>& names) {
  Unload();
  FError.clear();
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const std::string dir = name.find('/') == std::string::npos ? LibrarySearchDir() : std::string();
    void* handle = dir.empty() ? nullptr : Open(dir + name);
    if (!handle) handle = Open(name);
    if (handle) {
      FHandle = handle;
      FName = name;
      return true;
    }
    const char* why = dlerror();
    // Holds the error of the system's search, since that attempt comes last even when the folder
    // was tried.
    FError = why ? why : name;
  }
  return false;
}

bool TLoadedLibrary::Load(std::initializer_list<const char*> names) {
  std::vector<std::string> list;
  for (const char* n : names)
    if (n) list.emplace_back(n);
  return Load(list);
}

// Addresses obtained from Symbol or Bind must not be used afterwards unless something else keeps
// the library mapped.
void TLoadedLibrary::Unload() {
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
  FName.clear();
}

bool TLoadedLibrary::KeepLoaded() {
  link_map* map = nullptr;
  // The library must still be open here, because RTLD_NOLOAD finds only what is already mapped.
  if (!FHandle || dlinfo(FHandle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  // Opening the same file again with RTLD_NODELETE marks it for good; the
  // extra reference is given back at once.
  void* pin = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (!pin) return false;
  dlclose(pin);
  return true;
}

void* TLoadedLibrary::Symbol(const char* name) const {
  if (!FHandle || !name) return nullptr;
  return dlsym(FHandle, name);
}

}  // namespace gs
