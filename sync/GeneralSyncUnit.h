// Outside synchronisation libraries: shared libraries in the installation's
// "externalsync/" folder that check and change the passwords of accounts
// kept in an outside directory, and list its accounts. A library is loaded
// by name on first use, its entry points bound, and it stays loaded for the
// life of the process. The name "cisco call manager" is served in process
// by the phone-system integration instead of a file.
//
// Calls into a loaded library are not serialised: a library must accept
// calls from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/LibraryLoader.h"

namespace gs {

// The entry points (C calling convention; Booleans are one byte, 0 = False).
using TSyncLibraryLogProc = void (*)(const char* Msg, uint8_t Level);
using TDestroyStringProcedure = void (*)(const char* Str);
using TAuthenticateFunction = uint8_t (*)(const char* AuthModeValue, const char* Pass);
using TAuthenticateExFunction = uint8_t (*)(const char* AuthModeValue, const char* Pass, const char* RemoteIP,
                                            const char* Protocol);
using TChangePasswordFunction = uint8_t (*)(const char* AuthModeValue, const char* NewPass);
using TEditConfigurationFunction = uint8_t (*)(const char* ConfigFile);
using TGetAccountListFunction = const char* (*)(const char* ConfigFile, int32_t StartIndex, int32_t PageSize,
                                                uint8_t* pFull);
using TInitFunction = uint8_t (*)(TSyncLibraryLogProc LogProc, const char* InstallPath);
using TInitExFunction = uint8_t (*)(TSyncLibraryLogProc LogProc, const char* InstallPath, const char* ConfigPath);

inline constexpr const char* kBuiltInSyncLibrary = "cisco call manager";
inline constexpr const char* kSyncLibraryFolder = "externalsync/";
inline constexpr const char* kSyncLibrarySuffix = sizeof(void*) == 8 ? "64.so" : "32.so";

inline constexpr const char* kSyncLibNotInitialized = "Could not get accounts list - dll not initialized";
inline constexpr const char* kSyncLibNoAccountList = "Could not get accounts list from external synchronization library";
inline constexpr const char* kSyncLibAuthenticating = "Authenticating %s - %s";
inline constexpr const char* kSyncLibAuthenticated = "Authenticated %s";
inline constexpr const char* kSyncLibNotAuthenticated = "Could not authenticate %s";
inline constexpr const char* kSyncLibChanging = "Changing Password %s - %s";
inline constexpr const char* kSyncLibChanged = "Password Changed %s";
inline constexpr const char* kSyncLibNotChanged = "Could not Change Password %s";
// Our own note that a library without a password change took one as done.
inline constexpr const char* kSyncLibNoChangePassword =
    "External synchronization library has no ChangePassword; the outside password of %s is unchanged";

class TSynchronizationLibrary {
public:
  TSynchronizationLibrary() = default;
  ~TSynchronizationLibrary();
  TSynchronizationLibrary(const TSynchronizationLibrary&) = delete;
  TSynchronizationLibrary& operator=(const TSynchronizationLibrary&) = delete;

  bool Initialize(const std::string& DllPath);
  bool Authenticate(const std::string& AuthModeValue, const std::string& Password, const std::string& RemoteIP,
                    const std::string& Protocol);
  bool ChangePassword(const std::string& AuthModeValue, const std::string& NewPassword);
  bool EditConfiguration(const std::string& ConfFile);
  bool GetAccountList(const std::string& ConfFile, int32_t StartIndex, int32_t PageSize, bool& Full,
                      std::string& ResultData);

  TLoadedLibrary LB;
  bool Initialized = false;
  TDestroyStringProcedure DestroyStringProcedure = nullptr;
  TAuthenticateFunction AuthenticateFunction = nullptr;
  TAuthenticateExFunction AuthenticateExFunction = nullptr;
  TChangePasswordFunction ChangePasswordFunction = nullptr;
  TEditConfigurationFunction EditConfigurationFunction = nullptr;
  TGetAccountListFunction GetAccountListFunction = nullptr;
  TInitFunction InitFunction = nullptr;
  TInitExFunction InitExFunction = nullptr;
  std::string LibraryFile;
};

class TSynchronizationLibraries {
public:
  // The initialised library of that name (letter case ignored once loaded),
  // or null; a failed load is not remembered.
  TSynchronizationLibrary* InitLibrary(const std::string& LibName);

private:
  std::mutex CS;
  std::map<std::string, std::unique_ptr<TSynchronizationLibrary>> Hash;
};

// The process-wide table; null outside the unit's lifetime.
TSynchronizationLibraries* SynchronizationLibraries();

// Splits an account's AuthModeValue ("library;login") into the library name
// and the login, both trimmed; an empty name becomes the default library
// setting and an empty login the address.
void SplitAuthModeValue(const std::string& Address, const std::string& AuthModeValue, std::string& LibName,
                        std::string& Login);
// Whether a library of that name may be loaded: the built-in name, or
// letters, digits, blanks, "_" and "-" only (the name comes from account
// settings and becomes part of a file path).
bool IsSyncLibraryName(const std::string& LibName);
// The library's file: the installation folder, "externalsync/", the name
// and the build's suffix.
std::string SyncLibraryFile(const std::string& LibName);

// The log function handed to the libraries: directory synchronisation log.
void SyncLibraryLog(const char* Msg, uint8_t Level);

bool ExternalAuthenticate(const std::string& Address, const std::string& AuthModeValue, const std::string& Password,
                          const std::string& RemoteIP, const std::string& Protocol);
bool ExternalChangePassword(const std::string& Address, const std::string& AuthModeValue,
                            const std::string& NewPassword);

void InitializeGeneralSyncUnit();
void FinalizeGeneralSyncUnit();

}  // namespace gs
