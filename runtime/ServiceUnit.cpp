/*
 * Turns a service type number into the names of the process that hosts it, and checks or changes
 * that process through the platform's service layer. One table, indexed by type, feeds the name,
 * window and reverse lookups, and several types share one host, so stIMAP yields the service name
 * of stPOP3. The running check starts from such a name and tries the service layer, then this
 * process's own window, then the command socket; a notice goes out only after that check passes.
 * Two globals carry state between calls: the main window and the start modes applied last.
 */
#include "runtime/ServiceUnit.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "net/ServiceCommand.h"
#include "net/Services.h"
#include "platform/ServiceControl.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

// While this is false, IsServiceRunning skips the service layer and relies on the window and the
// socket, and SetServiceStartMode changes nothing because ServiceExists is false.
bool RunAsServices = false;

namespace {

// The fields point to string literals. A name that does not exist is "" and not null, because the
// lookups build a std::string straight from the pointer.
struct TServiceNames {
  const char* ServiceName;
  const char* ShortName;
  const char* DetailedName;
  const char* WindowClass;
  const char* WindowCaption;
};

// The service name is also the name of the command socket, so types that share one of these
// constants are reached through the same process.
constexpr const char* kSMTPName = "TarnvekSMTP";
constexpr const char* kPOP3Name = "TarnvekPOP3";
constexpr const char* kControlName = "TarnvekControl";
constexpr const char* kIMName = "TarnvekIM";
constexpr const char* kCalendarName = "TarnvekCalendar";
constexpr const char* kSMTPForm = "TSMTPForm";
constexpr const char* kPOP3Form = "TPOP3Form";
constexpr const char* kControlForm = "TControlForm";
constexpr const char* kIMForm = "TIMForm";
constexpr const char* kGroupWareForm = "TGroupWareForm";
constexpr const char* kControl = "Control";
constexpr const char* kIMCaption = "Instant Messaging";
constexpr const char* kGroupWareCaption = "GroupWare";

// Indexed by TServiceType; stAntivirus's service name and stNone's short name
// are decided at run time.
constexpr TServiceNames kServiceNames[kServiceTypeCount] = {
    /* stSMTP */ {kSMTPName, "SMTP", "SMTP", kSMTPForm, "SMTP"},
    /* stPOP3 */ {kPOP3Name, "POP3", "POP3", kPOP3Form, "POP3"},
    /* stControl */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stIM */ {kIMName, "IM", "IM", kIMForm, kIMCaption},
    /* stCalendar */ {kCalendarName, "GW", "GW", kGroupWareForm, kGroupWareCaption},
    /* stDummy */ {"", "", "", "", ""},
    /* stSocks */ {kControlName, kControl, "SOCKS", kControlForm, kControl},
    /* stLDAP */ {kControlName, kControl, "LDAP", kControlForm, kControl},
    /* stIMAP */ {kPOP3Name, "POP3", "IMAP", kPOP3Form, "POP3"},
    /* stAntivirus */ {"", "SMTP", "SMTP", "", ""},
    /* stFTP */ {kControlName, kControl, "FTP", kControlForm, kControl},
    /* stAntiSpam */ {"", "SMTP", "SMTP", "", ""},
    /* stSIP */ {kIMName, "IM", "SIP", kIMForm, kIMCaption},
    /* stSyncML */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stWebClient */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stCalDAV */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stSMS */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stSyncPush */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stCommtouch */ {"", "", "", "", ""},
    /* stTunnels */ {kControlName, "", "", kControlForm, kControl},
    /* stSIPCall */ {kIMName, "IM", "SIPCall", kIMForm, kIMCaption},
    /* stActiveSync */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stAntiSpamReports */ {"", "", "", "", ""},
    /* stVovizo */ {"", "", "", "", ""},
    /* stRovlet */ {kControlName, kControl, "Rovlet", kControlForm, kControl},
    /* stAll */ {"", "", "", "", ""},
    /* stNone */ {"", "", "", "", ""},
    /* stSNMP */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stProxy */ {kControlName, kControl, kControl, kControlForm, kControl},
    /* stVoicemail */ {"", "", "", "", ""},
    /* stTarnvekD */ {"TarnvekTarnvekD", "TarnvekD", "TarnvekD", "", ""},
    /* stMeeting */ {kCalendarName, "IM", "IM", kGroupWareForm, kGroupWareCaption},
    /* stKasperskyUpdater */ {"TarnvekKasperskyUpdater", "KasperskyUpdater", "KasperskyUpdater", "", ""},
};

// Callers pass a plain int, so the range is checked before indexing: 32 gives the last row, 33 and
// -1 give null.
const TServiceNames* NamesOf(int serviceType) {
  return serviceType >= 0 && serviceType < kServiceTypeCount ? &kServiceNames[serviceType] : nullptr;
}

// The running program's file name with its extension.
std::string ProgramFileName() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  const std::string full(path, static_cast<size_t>(n));
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  return full.substr(full.rfind('/') + 1);
}

// Stays 0 until SetServiceMainWindow is called; ServiceWindow hands it out for the current type
// only.
uintptr_t gMainWindow = 0;
// The start modes applied last; all automatic at load.
uint8_t gAppliedStartModes[5] = {};

// The service layer's state (4 running) compared with the expected one; with
// the process check a service whose process still lives counts as running.
bool ServiceStateIs(const std::string& serviceName, uint32_t state, bool processCheck) {
  TServiceStatus status;
  // A failed query is false for every expected state, so it cannot serve as proof that a service
  // is stopped.
  if (!QueryServiceStatus(serviceName, status)) return false;
  if (status.State == state) return true;
  return state == kServiceStateRunning && processCheck && ProcessAlive(status.ProcessId);
}

// How long a busy command socket is waited for.
constexpr uint32_t kBusySocketWaitMs = 2000;

}  // namespace

void SetCurrentServiceType(TServiceType type) {
  // Goes through the settings because CurrentServiceType() reads the snapshot, not a variable of
  // this unit.
  ChangeServerSettings([type](TServerSettings& s) { s.CurrentServiceType = type; });
}

// Detailed matters only when Short is true. For stIMAP the results are "TarnvekPOP3" (Short
// false), "POP3" (short) and "IMAP" (short and detailed).
std::string ServiceTypeName(int serviceType, bool Short, bool Detailed) {
  const TServiceNames* names = NamesOf(serviceType);
  if (!names) return std::string();
  if (!Short) {
    // This type has a service name only while the engine is enabled and its separate host is not
    // switched off; otherwise the name is empty, as for a type without a service.
    if (serviceType == stAntivirus) {
      const TServerSettings& settings = ServerSettings();
      return settings.KasperskyEnabled && !settings.KasperskyNoHost ? kKasperskyHostServiceName : "";
    }
    return names->ServiceName;
  }
  if (serviceType == stNone) return ProgramFileName();
  return Detailed ? names->DetailedName : names->ShortName;
}

bool ServiceTypeByName(const std::string& name, TServiceType& type) {
  // At most two digits get through, so stoi can neither throw nor overflow. "07" gives type 7,
  // while "33" to "99" are refused by the count check. On failure type is left untouched.
  if (!name.empty() && name.size() <= 2 && name.find_first_not_of("0123456789") == std::string::npos) {
    const int number = std::stoi(name);
    if (number >= kServiceTypeCount) return false;
    type = static_cast<TServiceType>(number);
    return true;
  }
  // Ascending order decides between rows with the same detailed name: "IM" gives stIM (3), not
  // stMeeting (31).
  for (int candidate = 0; candidate < kServiceTypeCount; ++candidate) {
    const std::string_view detailed = kServiceNames[candidate].DetailedName;
    // Rows without a detailed name are skipped, or an empty text would match stDummy. Such types
    // can be named by number only.
    if (!detailed.empty() && SameTextAscii(detailed, name)) {
      type = static_cast<TServiceType>(candidate);
      return true;
    }
  }
  return false;
}

std::string ServiceWindowClass(int serviceType) {
  const TServiceNames* names = NamesOf(serviceType);
  return names ? names->WindowClass : "";
}

std::string ServiceWindowCaption(int serviceType) {
  const TServiceNames* names = NamesOf(serviceType);
  return names ? names->WindowCaption : "";
}

uintptr_t ServiceWindow(int serviceType) {
  // A type without a window class gets 0 even when it is the current one.
  return serviceType == CurrentServiceType() && !ServiceWindowClass(serviceType).empty() ? gMainWindow : 0;
}

void SetServiceMainWindow(uintptr_t window) { gMainWindow = window; }

TLogType ServiceLogType(int serviceType) {
  // Types that share a host have no log of their own here: stIMAP itself yields ltNone.
  switch (serviceType) {
    case stSMTP: return ltSMTP;
    case stPOP3: return ltIMAP;  // the POP3 host logs with its IMAP service
    case stControl: return ltControl;
    case stIM: return ltIM;
    case stCalendar: return ltCalendar;
    default: return ltNone;
  }
}

bool ServiceExists(const std::string& serviceName) { return RunAsServices && ServiceRegistered(serviceName); }

bool IsServiceRunning(int serviceType, uint32_t state, const std::string& serviceName, bool processCheck) {
  const std::string name = serviceName.empty() ? ServiceTypeName(serviceType, false, false) : serviceName;
  bool result = RunAsServices && ServiceStateIs(name, state, processCheck);
  if (!result) result = ServiceWindow(serviceType) != 0;
  // An answering socket only proves that the service runs, so it is not asked about other states.
  // It also covers servers started as plain programs, which the service layer check leaves out.
  if (!result && state == kServiceStateRunning && !name.empty()) {
    result = ServiceSocketAnswers(name, kBusySocketWaitMs);
  }
  return result;
}

bool NotifyService(int serviceType, uint32_t msg, uint32_t wParam, uint32_t lParam) {
  // The type travels as one byte: without the range check 256 would be cut to 0 and the notice
  // would go to stSMTP.
  if (serviceType < 0 || serviceType > 255 || !IsServiceRunning(serviceType, kServiceStateRunning, "", false))
    return false;
  return NotifyServiceOverPipe(static_cast<uint8_t>(serviceType), msg, wParam, lParam, false, 0) != 0;
}

void SetServiceStartMode(int serviceType, uint8_t mode, const std::string& serviceName) {
  const std::string name = serviceName.empty() ? ServiceTypeName(serviceType, false, false) : serviceName;
  if (!ServiceExists(name)) return;
  // Automatic is the starting value, so mode 0 and any mode above 2 end up with it.
  uint32_t startType = kServiceAutoStart;
  if (mode == 1) startType = kServiceDemandStart;
  if (mode == 2) startType = kServiceDisabled;
  SetServiceStartType(name, startType);
}

void ApplyServiceStartModes() {
  const TServerSettings& settings = ServerSettings();
  uint8_t modes[5];
  for (int type = 0; type < 5; ++type) {
    // Each mode is read once into a local, so the value compared, passed on and remembered is the
    // same one.
    modes[type] = settings.ServiceStartModes[static_cast<size_t>(type)];
    // The remembered modes start at 0, so a first call with modes 0, 2, 0, 0, 0 touches only type
    // 1.
    if (modes[type] != gAppliedStartModes[type]) SetServiceStartMode(type, modes[type], std::string());
  }
  for (int type = 0; type < 5; ++type) gAppliedStartModes[type] = modes[type];
}

void KillOwnProcess() {
  // SIGKILL ends the process without running destructors or exit handlers, so nothing buffered is
  // flushed.
  kill(getpid(), SIGKILL);
  // Keeps the [[noreturn]] promise for the compiler; 137 is 128 + 9, the shell's code for a
  // process ended by SIGKILL.
  _exit(137);  // not reached: SIGKILL cannot be caught
}

bool KillCurrentProcess() { return KillProcess(getpid()); }

}  // namespace gs
