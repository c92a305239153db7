// Run-time library loading: every binding that loads a library by name (the
// charset converter, OpenSSL, the database clients, the archive engine) goes
// through this one loader.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace gs {

// A loaded shared library; unloaded when the object goes.
class TLoadedLibrary {
public:
  TLoadedLibrary() = default;
  ~TLoadedLibrary();
  TLoadedLibrary(const TLoadedLibrary&) = delete;
  TLoadedLibrary& operator=(const TLoadedLibrary&) = delete;
  TLoadedLibrary(TLoadedLibrary&& other) noexcept;
  TLoadedLibrary& operator=(TLoadedLibrary&& other) noexcept;

  // Tries each file name in order and keeps the first that loads; True on
  // success. LastError() then holds the loader's text for the last failure.
  // A name without "/" is tried in the search folder first (when one is
  // set), then by the system's own search.
  bool Load(const std::vector<std::string>& names);
  bool Load(std::initializer_list<const char*> names);
  void Unload();
  // Keeps the loaded file mapped until the process ends, however often it is
  // unloaded later: for libraries whose process-wide state (global options,
  // TLS contexts) has no teardown and would be lost by unmapping. False when
  // nothing is loaded.
  bool KeepLoaded();
  bool Loaded() const { return FHandle != nullptr; }
  // The file name that loaded ("" when none).
  const std::string& Name() const { return FName; }
  const std::string& LastError() const { return FError; }

  // The address of an exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  // The symbol as a typed function pointer: Bind(fn, "SSL_new") with
  // decltype(&SSL_new) fn; False (and fn null) when it is missing.
  template <typename F>
  bool Bind(F& fn, const char* name) const {
    fn = reinterpret_cast<F>(Symbol(name));
    return fn != nullptr;
  }

private:
  void* FHandle = nullptr;
  std::string FName;
  std::string FError;
};

// The folder that names without "/" are tried in first; an empty path goes
// back to the system's search alone. False (nothing changed) for a path that
// is not an existing folder.
bool SetLibrarySearchDir(const std::string& path);
std::string LibrarySearchDir();

}  // namespace gs
