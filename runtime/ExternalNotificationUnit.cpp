/*
 * Passes object changes to a plug-in library loaded at run time and reads its text answers.
 * InitFromFile finds and binds the library, then asks it to initialise; ProcessNotification builds
 * a URL-encoded parameter string and sends it through CallFunction, the one path to the plug-in.
 * With nothing bound that path gives an empty answer, so a notification reports False. The folder
 * behind the default path has its own lock, but calls on the library object are not serialised
 * here.
 */
#include "runtime/ExternalNotificationUnit.h"

#include <cstdio>
#include <mutex>

#include "mime/MimeUnit.h"

namespace gs {

namespace {

constexpr const char kObjChangedTemplate[] = "account=%s&na=%u&params=%s&flags=%u";

std::mutex gFolderLock;
constinit std::string* gInstallationFolder = nullptr;
constinit TExternalNotificationLibrary* gLibrary = nullptr;

}  // namespace

void SetInstallationFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(gFolderLock);
  if (!gInstallationFolder) gInstallationFolder = new std::string;
  *gInstallationFolder = folder;
}

std::string InstallationFolder() {
  std::lock_guard<std::mutex> guard(gFolderLock);
  return gInstallationFolder ? *gInstallationFolder : std::string();
}

TExternalNotificationLibrary::~TExternalNotificationLibrary() {
  // The farewell call goes through NotifFunction, so it must come before Unbind clears that
  // pointer and unloads the code behind it.
  Finalize();
  Unbind();
}

void TExternalNotificationLibrary::Unbind() {
  NotifFunction = nullptr;
  FreeResultFunction = nullptr;
  LB.Unload();
}

bool TExternalNotificationLibrary::InitFromFile(const std::string& dllPath) {
  if (InitializationCalled) return FInitialised;
  // Set before the attempt, so a failed load is final too: a second call returns False without
  // trying again.
  InitializationCalled = true;
  std::string path = dllPath;
  if (path.empty()) {
    const std::string folder = InstallationFolder();
    if (!folder.empty()) path = folder + kExternalNotificationLibrary;
  }
  // A bare name would make the loader search its library path; only a
  // configured absolute path is trusted.
  bool success = !path.empty() && path.front() == '/' && LB.Load({path}) &&
                 LB.Bind(NotifFunction, kExternalNotificationFunctionName) &&
                 LB.Bind(FreeResultFunction, kExternalNotificationFreeResultName);
  // The short circuit keeps the plug-in from being called unless both entry points are bound. An
  // answer other than "1" counts as failure and unloads it again.
  success = success && CallFunction(kNotifyInitialize, std::string()) == kNotifyAccepted;
  FInitialised = success;
  if (!success) Unbind();
  return success;
}

std::string TExternalNotificationLibrary::CallFunction(const std::string& functionName, const std::string& params) {
  if (!NotifFunction) return std::string();
  const char* answer = NotifFunction(functionName.c_str(), params.c_str());
  if (!answer) return std::string();
  // Copied before FreeResultFunction hands the buffer back to the plug-in, after which answer must
  // not be read.
  std::string result(answer);
  if (FreeResultFunction) FreeResultFunction(answer);
  return result;
}

bool TExternalNotificationLibrary::ProcessNotification(const std::string& account, uint32_t na,
                                                       const std::string& params, int32_t flags) {
  const std::string encodedAccount = URLEncode(account), encodedParams = URLEncode(params);
  // The template's %u needs unsigned values, so negative flags go out wrapped: -1 is sent as
  // 4294967295.
  const unsigned naValue = na, flagsValue = static_cast<uint32_t>(flags);
  // Room for the template, both texts and two numbers of up to 10 digits.
  std::string text(sizeof(kObjChangedTemplate) + encodedAccount.size() + encodedParams.size() + 20, '\0');
  const int size = std::snprintf(text.data(), text.size(), kObjChangedTemplate, encodedAccount.c_str(), naValue,
                                 encodedParams.c_str(), flagsValue);
  if (size < 0) return false;
  text.resize(static_cast<size_t>(size));
  return CallFunction(kNotifyObjChanged, text) == kNotifyAccepted;
}

void TExternalNotificationLibrary::Finalize() {
  if (FInitialised) CallFunction(kNotifyFinalize, std::string());
}

TExternalNotificationLibrary* ExternalNotificationLibrary() { return gLibrary; }

void InitializeExternalNotificationUnit() {
  if (!gLibrary) gLibrary = new TExternalNotificationLibrary;
}

void FinalizeExternalNotificationUnit() {
  delete gLibrary;
  gLibrary = nullptr;
  std::lock_guard<std::mutex> guard(gFolderLock);
  // InstallationFolder() gives an empty string from here on, until a folder is set again.
  delete gInstallationFolder;
  gInstallationFolder = nullptr;
}

}  // namespace gs
