// Service names and service control: which process hosts a service type, its
// names (service name = command socket name, short names, window), and the
// checks and start-mode changes made on those processes through the
// platform's service layer.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/CommandUnitCore.h"

namespace gs {

// Stored as one byte; the values are fixed.
enum TServiceType : uint8_t {
  stSMTP = 0, stPOP3, stControl, stIM, stCalendar, stDummy, stSocks, stLDAP, stIMAP, stAntivirus,
  stFTP = 10, stAntiSpam, stSIP, stSyncML, stWebClient, stCalDAV, stSMS, stSyncPush, stCommtouch, stTunnels,
  stSIPCall = 20, stActiveSync, stAntiSpamReports, stVovizo, stRovlet, stAll, stNone, stSNMP, stProxy,
  stVoicemail, stTarnvekD = 30, stMeeting, stKasperskyUpdater = 32,
};
inline constexpr int kServiceTypeCount = 33;

// Set by the hosting process at start; stNone until then. Kept in the
// settings snapshot, where the lower subsystems read it too.
inline TServiceType CurrentServiceType() { return static_cast<TServiceType>(ServerSettings().CurrentServiceType); }
void SetCurrentServiceType(TServiceType type);
// The server's processes run as registered services (not as plain programs).
extern bool RunAsServices;

inline constexpr uint32_t kServiceStateRunning = 4;
inline constexpr const char* kKasperskyHostServiceName = "kavehost";

// The service name (Short false), or the short name, plain or detailed.
// Types outside the table have no names.
std::string ServiceTypeName(int serviceType, bool Short, bool Detailed);
// The type whose detailed short name is the text (any letter case; the
// first in type order: "SMTP" is stSMTP), or whose number it is. False for
// any other text.
bool ServiceTypeByName(const std::string& name, TServiceType& type);
// The hidden window's class and caption ("" for none).
std::string ServiceWindowClass(int serviceType);
std::string ServiceWindowCaption(int serviceType);
// The process's own main window when the type is the running one, else 0:
// no other process shows a window on this platform.
uintptr_t ServiceWindow(int serviceType);
void SetServiceMainWindow(uintptr_t window);
TLogType ServiceLogType(int serviceType);

// False unless RunAsServices; then True when the service is registered.
bool ServiceExists(const std::string& serviceName);
// `state` is a service state (4 running); an empty name means the type's
// service name. See the platform's service layer for what each check reads.
bool IsServiceRunning(int serviceType, uint32_t state, const std::string& serviceName, bool processCheck);
// A notice without reply to a running service over its pipe; False when it
// does not run or the notice could not be written. (Every process here has
// named pipes, so the window-message road is never taken.)
bool NotifyService(int serviceType, uint32_t msg, uint32_t wParam, uint32_t lParam);
// Mode 0 automatic, 1 manual, 2 disabled; any other value automatic.
void SetServiceStartMode(int serviceType, uint8_t mode, const std::string& serviceName);
// Applies the start modes of types 0 to 4 that changed since the last call.
void ApplyServiceStartModes();
// Ends the current process at once.
[[noreturn]] void KillOwnProcess();
// Ends the current process through the process-kill routine (net/Services.h:
// one more try after 500 ms when refused); False when it could not.
bool KillCurrentProcess();

}  // namespace gs
