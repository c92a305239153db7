// Hands groupware object changes to an outside plug-in library, as
// URL-encoded parameter strings through two C entry points.
#pragma once

#include <cstdint>
#include <string>

#include "platform/LibraryLoader.h"

namespace gs {

inline constexpr const char* kExternalNotificationLibrary = "externalnotification.dll";
inline constexpr const char* kExternalNotificationFunctionName = "ExternalNotificationFunction";
inline constexpr const char* kExternalNotificationFreeResultName = "ExternalNotificationFreeResult";
inline constexpr const char* kNotifyInitialize = "initialize";
inline constexpr const char* kNotifyFinalize = "finalize";
inline constexpr const char* kNotifyObjChanged = "objchanged";
inline constexpr const char* kNotifyAccepted = "1";

extern "C" {
using TExternalNotificationFunction = const char* (*)(const char* functionName, const char* params);
using TExternalNotificationFreeResult = void (*)(const char* result);
}

class TExternalNotificationLibrary {
public:
  TExternalNotificationLibrary() = default;
  ~TExternalNotificationLibrary();
  TExternalNotificationLibrary(const TExternalNotificationLibrary&) = delete;
  TExternalNotificationLibrary& operator=(const TExternalNotificationLibrary&) = delete;

  // Loads and initialises the library once per object, whatever the path:
  // later calls give the first outcome. An empty path means the library in
  // the installation folder. Only an absolute path loads (no search of the
  // loader's library path).
  bool InitFromFile(const std::string& dllPath);
  // The library's answer; empty when none is bound or it answered null.
  std::string CallFunction(const std::string& functionName, const std::string& params);
  // Sends "objchanged"; True when the library answered "1".
  bool ProcessNotification(const std::string& account, uint32_t na, const std::string& params, int32_t flags);
  void Finalize();

  bool Initialised() const { return FInitialised; }

private:
  void Unbind();
  TLoadedLibrary LB;
  TExternalNotificationFunction NotifFunction = nullptr;
  TExternalNotificationFreeResult FreeResultFunction = nullptr;
  bool FInitialised = false;
  bool InitializationCalled = false;
};

// The server's installation folder (ending in "/"); "" (the default) means
// none is configured and an empty path loads nothing.
void SetInstallationFolder(const std::string& folder);
std::string InstallationFolder();

// The process-wide instance (made at unit start-up; null outside it).
TExternalNotificationLibrary* ExternalNotificationLibrary();
void InitializeExternalNotificationUnit();
void FinalizeExternalNotificationUnit();

}  // namespace gs
