/*
 * Authenticates accounts, changes their passwords and lists them through synchronization
 * libraries, either loaded from shared files or built in over the phone-system helper. The
 * External calls split an account's value into library name and login, and get the library from a
 * shared table that loads it on first use. Both kinds of library are reached through the same
 * function pointers, filled once by Initialize. InitializeGeneralSyncUnit must run first: it
 * creates the table and installs the two layers through which the account code calls in.
 */
#include "sync/GeneralSyncUnit.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitCalls.h"
#include "accounts/AccountUnitSave.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoCUCMHelper.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// Null before InitializeGeneralSyncUnit and after FinalizeGeneralSyncUnit; the External calls then
// report failure.
std::atomic<TSynchronizationLibraries*> gSyncLibraries{nullptr};

void SyncLibDirLog(const std::string& message, uint8_t level, uint32_t flags = 0) {
  WriteLog(ltADsync, kLogSystemSource, message, level, flags);
}

// ---- the built-in library over the phone-system integration ----

uint8_t CiscoInitialize(TSyncLibraryLogProc, const char*) { return CiscoHelper() != nullptr; }

// Counterpart of the strdup in CiscoGetAccountList, whose memory has to be released with free.
void CiscoDestroyString(const char* Str) { std::free(const_cast<char*>(Str)); }

// The library name is already off when this is reached through ExternalAuthenticate: "lib;a;b"
// arrives as "a;b", and the helper gets "a" and "b".
uint8_t CiscoAuthenticate(const char* AuthModeValue, const char* Pass) {
  TCISCOHelper* helper = CiscoHelper();
  if (!helper) return 0;
  const std::string value = AuthModeValue ? AuthModeValue : "";
  return helper->AuthenticateUser(GetToken(value, 0, ';'), GetToken(value, 1, ';'), Pass ? Pass : "");
}

// Does nothing and reports failure, but has to exist: Initialize accepts no library without this
// function.
uint8_t CiscoEditConfiguration(const char*) { return 0; }

// ConfigFile is a file in a domain's configuration folder: the domain is the
// first folder after the configuration folder.
const char* CiscoGetAccountList(const char* ConfigFile, int32_t StartIndex, int32_t PageSize, uint8_t* pFull) {
  TCISCOHelper* helper = CiscoHelper();
  if (!helper) return nullptr;
  // Backslashes are turned first, so that the prefix comparison and the split at "/" work for
  // either style. With the configuration path "/c/", "\c\dom\x" becomes "/c/dom/x", then "dom/x",
  // and the domain is "dom".
  std::string file = ConfigFile ? ConfigFile : "";
  for (char& c : file)
    if (c == '\\') c = '/';
  const std::string config = ConfigPath();
  if (file.compare(0, config.size(), config) == 0) file.erase(0, config.size());
  bool full = false;
  const std::string list = helper->GetAccountList(GetToken(file, 0, '/'), StartIndex, PageSize, full);
  if (pFull) *pFull = full;
  // The list is local, so the caller gets a heap copy and must return it through
  // DestroyStringProcedure.
  return strdup(list.c_str());
}

// ---- the account code's two calls ----

class TLibraryAccountCalls final : public TAccountCallsLayer {
public:
  bool SyncLibraryAuthenticate(const std::string& address, const std::string& authModeValue,
                               const std::string& password, const std::string& remoteIP,
                               const std::string& protocol) override {
    return ExternalAuthenticate(address, authModeValue, password, remoteIP, protocol);
  }
};

class TLibrarySaveCalls final : public TAccountSaveCallsLayer {
public:
  bool ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                             const std::string& password) override {
    return ExternalChangePassword(address, authModeValue, password);
  }
};

// constinit guarantees that both objects are set up before any dynamic initialisation runs; they
// take effect only with Install.
constinit TLibraryAccountCalls gLibraryAccountCalls;
constinit TLibrarySaveCalls gLibrarySaveCalls;

}  // namespace

// ---- one library ----

TSynchronizationLibrary::~TSynchronizationLibrary() {
  // A failed Initialize has cleaned up after itself, so only a started library is unloaded here.
  if (Initialized) LB.Unload();
}

bool TSynchronizationLibrary::Initialize(const std::string& DllPath) {
  if (Initialized) return true;
  // The built-in library offers no AuthenticateEx, ChangePassword or InitializeEx, so Authenticate
  // takes the plain function and ChangePassword its fallback.
  if (DllPath == kBuiltInSyncLibrary) {
    DestroyStringProcedure = CiscoDestroyString;
    AuthenticateFunction = CiscoAuthenticate;
    EditConfigurationFunction = CiscoEditConfiguration;
    GetAccountListFunction = CiscoGetAccountList;
    InitFunction = CiscoInitialize;
  } else {
    // Only a regular file is loaded: a symbolic link could lead out of the
    // libraries' folder.
    struct stat st {};
    if (lstat(DllPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!LB.Load(std::vector<std::string>{DllPath})) return false;
    LB.Bind(DestroyStringProcedure, "DestroyString");
    LB.Bind(AuthenticateFunction, "Authenticate");
    LB.Bind(AuthenticateExFunction, "AuthenticateEx");
    LB.Bind(ChangePasswordFunction, "ChangePassword");
    LB.Bind(EditConfigurationFunction, "EditConfiguration");
    LB.Bind(GetAccountListFunction, "GetAccountList");
    LB.Bind(InitFunction, "Initialize");
    LB.Bind(InitExFunction, "InitializeEx");
  }
  // Authenticate and Initialize may each come in either form and ChangePassword may be absent; the
  // rest is required. Later methods therefore call the required pointers without testing them,
  // once Initialized is set.
  if (DestroyStringProcedure && (AuthenticateFunction || AuthenticateExFunction) && EditConfigurationFunction &&
      GetAccountListFunction && (InitFunction || InitExFunction)) {
    const std::string install = InstallPath(), config = ConfigPath();
    // A library that refuses to start is not used; the next request tries
    // it again.
    const bool started = InitExFunction ? InitExFunction(SyncLibraryLog, install.c_str(), config.c_str()) != 0
                                        : InitFunction(SyncLibraryLog, install.c_str()) != 0;
    if (started) {
      Initialized = true;
      return true;
    }
  }
  // Reached when a required function is missing or the start was refused. Initialized stays false,
  // so the methods below keep refusing to call into the library.
  LB.Unload();
  return false;
}

// The extended function is preferred, as only it learns the remote address and protocol.
bool TSynchronizationLibrary::Authenticate(const std::string& AuthModeValue, const std::string& Password,
                                           const std::string& RemoteIP, const std::string& Protocol) {
  if (!Initialized) return false;
  if (AuthenticateExFunction)
    return AuthenticateExFunction(AuthModeValue.c_str(), Password.c_str(), RemoteIP.c_str(), Protocol.c_str()) != 0;
  return AuthenticateFunction(AuthModeValue.c_str(), Password.c_str()) != 0;
}

bool TSynchronizationLibrary::ChangePassword(const std::string& AuthModeValue, const std::string& NewPassword) {
  if (!Initialized) return false;
  if (ChangePasswordFunction) return ChangePasswordFunction(AuthModeValue.c_str(), NewPassword.c_str()) != 0;
  // Taken as accepted, as the library interface defines it; the log shows
  // that nothing changed outside.
  SyncLibDirLog(FormatAnsi(kSyncLibNoChangePassword, {AuthModeValue}), 2);
  return true;
}

bool TSynchronizationLibrary::EditConfiguration(const std::string& ConfFile) {
  if (!Initialized) return false;
  return EditConfigurationFunction(ConfFile.c_str()) != 0;
}

bool TSynchronizationLibrary::GetAccountList(const std::string& ConfFile, int32_t StartIndex, int32_t PageSize,
                                             bool& Full, std::string& ResultData) {
  // Cleared before any return, so a failed call never leaves an earlier page in ResultData.
  ResultData.clear();
  if (!Initialized) {
    SyncLibDirLog(kSyncLibNotInitialized, 2);
    return false;
  }
  // Full goes both ways: its present value is passed in as a byte, and the library's answer
  // replaces it even when no text comes back.
  uint8_t full = Full;
  const char* text = GetAccountListFunction(ConfFile.c_str(), StartIndex, PageSize, &full);
  Full = full != 0;
  if (!text) {
    SyncLibDirLog(kSyncLibNoAccountList, 2);
    return false;
  }
  // The text is copied before it is released, and the release goes to the library itself because
  // its allocator may differ from this program's.
  ResultData = text;
  DestroyStringProcedure(text);
  return true;
}

// ---- the table ----

TSynchronizationLibrary* TSynchronizationLibraries::InitLibrary(const std::string& LibName) {
  try {
    // The lock is held through loading, so two requests cannot load the same library twice. The
    // returned pointer stays owned by the table and is valid until the table is deleted.
    std::lock_guard guard(CS);
    // Spellings that differ only in case share one entry; the file itself is looked up with the
    // spelling of the request that loads it.
    const std::string key = LowerCaseAscii(LibName);
    if (auto found = Hash.find(key); found != Hash.end()) return found->second.get();
    // Checked before a path is built from the name. Only a started library enters the table, so a
    // failed one is tried afresh next time.
    if (!IsSyncLibraryName(LibName)) return nullptr;
    auto library = std::make_unique<TSynchronizationLibrary>();
    if (!library->Initialize(LibName == kBuiltInSyncLibrary ? LibName : SyncLibraryFile(LibName))) return nullptr;
    TSynchronizationLibrary* result = library.get();
    Hash[key] = std::move(library);
    return result;
  } catch (...) {
    return nullptr;
  }
}

TSynchronizationLibraries* SynchronizationLibraries() { return gSyncLibraries.load(); }

// The built-in name is accepted before the character test and need not pass it. Dots and slashes
// are refused, so a name such as "../x" cannot leave the libraries' folder.
bool IsSyncLibraryName(const std::string& LibName) {
  if (LibName == kBuiltInSyncLibrary) return true;
  if (LibName.empty()) return false;
  // Unsigned, because isalnum is undefined for negative values other than EOF.
  for (unsigned char c : LibName)
    if (!std::isalnum(c) && c != ' ' && c != '_' && c != '-') return false;
  return true;
}

std::string SyncLibraryFile(const std::string& LibName) {
  return InstallPath() + kSyncLibraryFolder + LibName + kSyncLibrarySuffix;
}

// "lib; joe" gives "lib" and "joe". Without a semicolon the whole text is the library and the
// login becomes Address; ";joe" takes the default library. Only the first semicolon splits, so a
// login may contain more.
void SplitAuthModeValue(const std::string& Address, const std::string& AuthModeValue, std::string& LibName,
                        std::string& Login) {
  const size_t semicolon = AuthModeValue.find(';');
  LibName = Trim(AuthModeValue.substr(0, semicolon));
  Login = semicolon == std::string::npos ? std::string() : Trim(AuthModeValue.substr(semicolon + 1));
  if (LibName.empty()) LibName = SyncSettings().DefaultSyncLibrary;
  if (Login.empty()) Login = Address;
}

// Handed to libraries as their log callback. A null message is logged as empty text, and flags is
// 1 where the unit's own lines pass 0.
void SyncLibraryLog(const char* Msg, uint8_t Level) { SyncLibDirLog(Msg ? Msg : "", Level, 1); }

// An unavailable table, a refused library name and a rejected password all end in the same false.
// The log lines carry the login or the account's value, not the password.
bool ExternalAuthenticate(const std::string& Address, const std::string& AuthModeValue, const std::string& Password,
                          const std::string& RemoteIP, const std::string& Protocol) {
  std::string libName, login;
  SplitAuthModeValue(Address, AuthModeValue, libName, login);
  SyncLibDirLog(FormatAnsi(kSyncLibAuthenticating, {libName, login}), 1);
  TSynchronizationLibraries* libraries = SynchronizationLibraries();
  TSynchronizationLibrary* library = libraries ? libraries->InitLibrary(libName) : nullptr;
  const bool result = library && library->Authenticate(login, Password, RemoteIP, Protocol);
  if (result)
    SyncLibDirLog(FormatAnsi(kSyncLibAuthenticated, {AuthModeValue}), 1);
  else
    SyncLibDirLog(FormatAnsi(kSyncLibNotAuthenticated, {AuthModeValue}), 2);
  return result;
}

// Also true when the library has no ChangePassword function, since the library's method then
// reports acceptance.
bool ExternalChangePassword(const std::string& Address, const std::string& AuthModeValue,
                            const std::string& NewPassword) {
  std::string libName, login;
  SplitAuthModeValue(Address, AuthModeValue, libName, login);
  SyncLibDirLog(FormatAnsi(kSyncLibChanging, {libName, login}), 1);
  TSynchronizationLibraries* libraries = SynchronizationLibraries();
  TSynchronizationLibrary* library = libraries ? libraries->InitLibrary(libName) : nullptr;
  const bool result = library && library->ChangePassword(login, NewPassword);
  if (result)
    SyncLibDirLog(FormatAnsi(kSyncLibChanged, {AuthModeValue}), 1);
  else
    SyncLibDirLog(FormatAnsi(kSyncLibNotChanged, {AuthModeValue}), 2);
  return result;
}

// The table is stored before the layers are installed, so the first call through them already
// finds it. A repeated call keeps the existing table and its loaded libraries.
void InitializeGeneralSyncUnit() {
  if (!gSyncLibraries.load()) gSyncLibraries.store(new TSynchronizationLibraries);
  gLibraryAccountCalls.Install();
  gLibrarySaveCalls.Install();
}

// Reverse order of the start: the layers go first so that no new call arrives through them, then
// the table, which unloads its libraries. No call may still be using a library at this point.
void FinalizeGeneralSyncUnit() {
  gLibrarySaveCalls.Remove();
  gLibraryAccountCalls.Remove();
  delete gSyncLibraries.exchange(nullptr);
}

}  // namespace gs
