#include "platform/LibraryLoader.h"

#include <dlfcn.h>

#include <utility>

namespace gs {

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
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      FHandle = handle;
      FName = name;
      return true;
    }
    const char* why = dlerror();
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

void TLoadedLibrary::Unload() {
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
  FName.clear();
}

void* TLoadedLibrary::Symbol(const char* name) const {
  if (!FHandle || !name) return nullptr;
  return dlsym(FHandle, name);
}

}  // namespace gs
