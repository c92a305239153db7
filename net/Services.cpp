/*
 * Hosts service objects in one process: Run either writes or removes their systemd units or starts
 * one entry thread per service and joins them all. An entry thread starts the service's worker
 * thread and waits for it, while control codes from the signal router are queued by Control and
 * carried out on the worker by DoRequest. The queue, the status and the check point are shared
 * between these threads under FLock, and FWake wakes a worker waiting for a request.
 * InitializeServices has to run before ServiceApplication gives an object. The process helpers at
 * the end look up, kill and probe a process by its id.
 */
#include "net/Services.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "platform/ServiceControl.h"

namespace gs {

bool RunAsDaemon = true;

namespace {

// Owned here: InitializeServices makes it, FinalizeServices deletes it together with the services
// it holds.
TServiceApplication* gApplication = nullptr;

constexpr const char* kFailedOn = "Service failed on %s: %s";
constexpr const char* kFailedCustom = "Service failed in custom message(%d): %s";
constexpr const char* kInstallFailed = "Service \"%s\" failed to install with error: \"%s\"";
constexpr const char* kUninstallFailed = "Service \"%s\" failed to uninstall with error: \"%s\"";
constexpr const char* kInstalled = "Service installed successfully";
constexpr const char* kUninstalled = "Service uninstalled successfully";
// Stands in for Win32ErrCode when ErrCode is set and points the reader to ServiceSpecificExitCode.
constexpr uint32_t kServiceSpecificError = 1066;

// Codes count from 1, so 1 gives "stop" and 5 gives "shutdown"; 0 or 6 gives an empty text.
const char* ActionName(uint32_t code) {
  static const char* const kNames[] = {"stop", "pause", "continue", "interrogate", "shutdown"};
  return code >= 1 && code <= 5 ? kNames[code - 1] : "";
}

// Rethrows to get the type back. The pointer must not be null, as rethrowing a null one is
// undefined.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

class EServiceInstall : public Exception {
public:
  using Exception::Exception;
};

}  // namespace

// One plain service gives 16; two services in an interactive process give 32 | 256 = 288. Device
// and file system types ignore the other two arguments.
uint32_t ServiceTypeCode(Services::TServiceType Type, bool Interactive, size_t ServicesInProcess) {
  switch (Type) {
    case Services::stDevice:
      return 1;
    case Services::stFileSystem:
      return 2;
    default:
      return (ServicesInProcess >= 2 ? 32 : 16) | (Interactive ? 256 : 0);
  }
}

// Boot and system starts are kept for devices; with another type they turn into 2, the value of
// stAuto. The cast relies on the order of the enum.
uint32_t StartTypeCode(Services::TStartType Start, Services::TServiceType Type) {
  if ((Start == Services::stBoot || Start == Services::stSystem) && Type != Services::stDevice) return 2;
  return static_cast<uint32_t>(Start);
}

uint32_t ErrorControlCode(TErrorSeverity Severity) { return static_cast<uint32_t>(Severity); }

// The enum counts from 0 and the codes from 1: csStopped gives 1, csRunning 4, csPaused 7.
// Reordering the enum would change the reported codes.
uint32_t StatusCode(TCurrentStatus Status) { return static_cast<uint32_t>(Status) + 1; }

// ---- event log -------------------------------------------------------------

TEventLogger::TEventLogger(std::string Name, std::string SocketPath)
    : FName(std::move(Name)), FSocketPath(std::move(SocketPath)) {}

void TEventLogger::LogMessage(const std::string& Message, uint32_t EventType, uint32_t, uint32_t) {
  if (!FEventLog) FEventLog = std::make_unique<TSyslogSender>(FSocketPath, FName);
  // Syslog severities: error 3, warning 4, information 6, and notice 5 for an event type outside
  // these three.
  const int severity = EventType == 1 ? 3 : EventType == 2 ? 4 : EventType == 4 ? 6 : 5;
  FEventLog->Send(severity, Message);
}

// ---- service ---------------------------------------------------------------

TService::TService(std::string Name_) : Name(std::move(Name_)) {}

// The lock covers the making of the logger, so two first calls cannot make two. Name and
// SyslogSocket are taken at that moment; changing them later does not reach an existing logger.
void TService::LogMessage(const std::string& Message, uint32_t EventType, uint32_t Category, uint32_t ID) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FEventLogger) FEventLogger = std::make_unique<TEventLogger>(Name, SyslogSocket);
  }
  FEventLogger->LogMessage(Message, EventType, Category, ID);
}

TCurrentStatus TService::Status() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FStatus;
}

// A normal start shows the check point at work: HandleStart sets csStartPending (0), Execute sets
// it again (1), and csRunning brings it back to 0.
void TService::SetStatus(TCurrentStatus Value) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The check point counts reports while a start is pending, else it is 0.
    FCheckPoint = Value == csStartPending && FStatus == csStartPending ? FCheckPoint + 1 : 0;
    FStatus = Value;
  }
  // Outside the block above because StatusRecord takes FLock again, and a std::mutex locked twice
  // by one thread would hang.
  ReportStatus();
}

bool TService::Terminated() const { return FServiceThread && FServiceThread->IsTerminated(); }

TServiceStatusRecord TService::StatusRecord() const {
  std::lock_guard<std::mutex> guard(FLock);
  TServiceStatusRecord r;
  r.ServiceType = ServiceTypeCode(ServiceType, Interactive, ServicesInProcess);
  r.CurrentState = StatusCode(FStatus);
  // With both Allow flags set this is 4 | 1 | 2 = 7. While the start is pending the field stays 0,
  // so no control is offered yet.
  if (FStatus != csStartPending) r.ControlsAccepted = 4 | (AllowStop ? 1 : 0) | (AllowPause ? 2 : 0);
  r.Win32ExitCode = ErrCode != 0 ? kServiceSpecificError : Win32ErrCode;
  r.ServiceSpecificExitCode = ErrCode;
  r.CheckPoint = FCheckPoint;
  r.WaitHint = static_cast<uint32_t>(WaitHint);
  return r;
}

void TService::ReportStatus() {
  // A foreground daemon has no manager to tell: the status is read through
  // StatusRecord, and a pending or stopped state is noted at debug level.
  const TServiceStatusRecord r = StatusRecord();
  LogDebug(FormatAnsi("Service %s status %d", {Name, static_cast<int32_t>(r.CurrentState)}));
}

// Returns when the service has ended, since HandleStart waits for the worker thread.
void TService::ServiceEntry(const std::vector<std::string>& Args) {
  FParams.insert(FParams.end(), Args.begin(), Args.end());
  HandleStart();
}

// Only queues, so it can be called from another thread; the handlers run later on the worker, in
// order of arrival.
void TService::Control(uint32_t CtrlCode) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRequests.push_back(CtrlCode);
  }
  FWake.notify_all();
}

// With Wait, False means that the thread was terminated while the queue was empty; without Wait it
// just means an empty queue. A queued request is handed out even after termination.
bool TService::NextRequest(uint32_t& CtrlCode, bool Wait) {
  std::unique_lock<std::mutex> guard(FLock);
  if (Wait)
    FWake.wait(guard, [this] { return !FRequests.empty() || (FServiceThread && FServiceThread->IsTerminated()); });
  if (FRequests.empty()) return false;
  CtrlCode = FRequests.front();
  FRequests.pop_front();
  return true;
}

// The status from before is put back when a handler refuses or throws: a running service whose
// OnStop clears its flag goes from csStopPending back to csRunning. Exceptions end here, so a
// failing handler does not end the worker's loop.
void TService::DoRequest(uint32_t CtrlCode) {
  const TCurrentStatus before = Status();
  try {
    bool accepted = true;
    switch (CtrlCode) {
      case kControlStop:
        accepted = HandleStop();
        break;
      case kControlPause:
        accepted = HandlePause();
        break;
      case kControlContinue:
        accepted = HandleContinue();
        break;
      case kControlInterrogate:
        HandleInterrogate();
        break;
      case kControlShutdown:
        HandleShutdown();
        break;
      default:
        accepted = HandleCustomControl(CtrlCode);
    }
    if (!accepted) SetStatus(before);
  } catch (...) {
    const std::string text = ExceptionText(std::current_exception());
    // A shutdown is not taken back: its status stays as the handler left it.
    if (CtrlCode != kControlShutdown) SetStatus(before);
    if (CtrlCode >= 1 && CtrlCode <= 5)
      LogMessage(FormatAnsi(kFailedOn, {ActionName(CtrlCode), text}));
    else
      LogMessage(FormatAnsi(kFailedCustom, {static_cast<int32_t>(CtrlCode), text}));
  }
}

void TService::HandleStart() {
  try {
    SetStatus(csStartPending);
    auto thread = MakeThread<TServiceThread>(this);
    // Set before Resume, so that handlers on the new thread already find it through ServiceThread
    // and Terminated.
    FServiceThread = thread.get();
    thread->Resume();
    // A failure from WaitFor is dropped so that the pointer is still cleared and the status still
    // reaches csStopped.
    try {
      thread->WaitFor();
    } catch (...) {
    }
    {
      // The pointer goes to null under the lock before the thread object is freed, because
      // NextRequest's wait condition reads it under the same lock.
      std::lock_guard<std::mutex> guard(FLock);
      FServiceThread = nullptr;
    }
    thread.reset();
    SetStatus(csStopped);
  } catch (...) {
    LogMessage(FormatAnsi(kFailedOn, {"execute", ExceptionText(std::current_exception())}));
  }
}

// Terminate only marks the thread; the worker leaves its loop afterwards, and HandleStart sets
// csStopped once the thread has ended. Without an OnStop event the stop is accepted.
bool TService::HandleStop() {
  SetStatus(csStopPending);
  bool stopped = true;
  if (OnStop) OnStop(*this, stopped);
  if (stopped && FServiceThread) {
    FServiceThread->Terminate();
    FWake.notify_all();
  }
  return stopped;
}

// A missing event counts as agreement. On refusal the pending status stays here, and DoRequest
// puts the earlier one back.
bool TService::PendingThen(TCurrentStatus Pending, const TFlagEvent& Event, TCurrentStatus Done) {
  SetStatus(Pending);
  bool accepted = true;
  if (Event) Event(*this, accepted);
  if (accepted) SetStatus(Done);
  return accepted;
}

bool TService::HandlePause() { return PendingThen(csPausePending, OnPause, csPaused); }

bool TService::HandleContinue() { return PendingThen(csContinuePending, OnContinue, csRunning); }

void TService::HandleInterrogate() { ReportStatus(); }

// Unlike a stop, this cannot be refused: an exception from OnShutdown is swallowed and the thread
// is terminated all the same.
void TService::HandleShutdown() {
  SetStatus(csStopPending);
  try {
    if (OnShutdown) OnShutdown(*this);
  } catch (...) {
  }
  if (FServiceThread) {
    FServiceThread->Terminate();
    FWake.notify_all();
  }
}

bool TService::HandleCustomControl(uint32_t) { return true; }

// ---- service thread ----------------------------------------------------------

void TServiceThread::ProcessRequests(bool WaitForMessage) {
  // Without WaitForMessage the loop drains the queue and returns. If one of those requests pauses
  // the service, the next round waits, and the loop goes on only after a continue or stop arrives.
  uint32_t code = 0;
  for (;;) {
    if (IsTerminated() && WaitForMessage) break;
    // A paused service is held until a request moves it on.
    const bool wait = WaitForMessage || FService->Status() == csPaused;
    if (!FService->NextRequest(code, wait)) {
      if (!wait || IsTerminated()) break;
      continue;
    }
    FService->DoRequest(code);
    // Codes queued behind an accepted stop are left unserved by this call.
    if (IsTerminated()) break;
  }
}

void TServiceThread::Execute() {
  bool started = true;
  // Names the step for the log message, so a failing OnStart and a failing OnExecute can be told
  // apart.
  const char* stage = "start";
  try {
    FService->SetStatus(csStartPending);
    if (FService->OnStart) FService->OnStart(*FService, started);
    if (!started) return;
    stage = "execute";
    FService->SetStatus(csRunning);
    // An OnExecute handler takes over the request loop: unless it calls ProcessRequests itself,
    // queued codes wait until it returns and the last call below serves them.
    if (FService->OnExecute)
      FService->OnExecute(*FService);
    else
      ProcessRequests(true);
    ProcessRequests(false);
  } catch (...) {
    FService->LogMessage(FormatAnsi(kFailedOn, {stage, ExceptionText(std::current_exception())}));
  }
}

// ---- application -------------------------------------------------------------

TServiceApplication::TServiceApplication() = default;

TService& TServiceApplication::CreateForm(std::unique_ptr<TService> Service) {
  FServices.push_back(std::move(Service));
  // The count feeds ServiceTypeCode, so adding a second service also changes the first one's code
  // from 16 to 32.
  for (auto& s : FServices) s->ServicesInProcess = FServices.size();
  return *FServices.back();
}

// BeforeInstall runs before the fields are read, so it can still change them.
void TServiceApplication::InstallOne(TService& S) {
  if (S.BeforeInstall) S.BeforeInstall(S);
  TServiceUnitFile unit;
  unit.Name = S.Name;
  unit.Description = S.Description.empty() ? S.DisplayName : S.Description;
  unit.ExecStart = {ProgramPath.empty() ? ParamStrOf(0, true) : ProgramPath};
  // The account's password is never written: the unit runs as that user.
  unit.User = S.ServiceStartName;
  // A dependency "db" becomes "db.service", or "db.target" when it is a group.
  for (const TDependency& d : S.Dependencies) unit.Requires.push_back(d.Name + (d.IsGroup ? ".target" : ".service"));
  unit.RestartOnFailure = S.RestartOnFailure;
  unit.Enabled = S.StartType != Services::stManual && S.StartType != Services::stDisabled;
  std::string error;
  if (!WriteServiceUnit(UnitFolder, unit, error)) throw EServiceInstall(error);
  try {
    if (S.AfterInstall) S.AfterInstall(S);
  } catch (...) {
    // When AfterInstall throws, the unit just written is taken back and the first exception goes
    // on to the caller.
    RemoveServiceUnit(UnitFolder, S.Name, error);
    throw;
  }
}

void TServiceApplication::UninstallOne(TService& S) {
  if (S.BeforeUninstall) S.BeforeUninstall(S);
  std::string error;
  if (!RemoveServiceUnit(UnitFolder, S.Name, error)) throw EServiceInstall(error);
  if (S.AfterUninstall) S.AfterUninstall(S);
}

// One failing service does not keep the others from their turn, but the success line and a True
// result need all of them to work.
bool TServiceApplication::InstallOrUninstall(bool Install) {
  bool ok = true;
  for (auto& s : FServices) {
    try {
      Install ? InstallOne(*s) : UninstallOne(*s);
    } catch (...) {
      ok = false;
      if (!SilentMode)
        std::cerr << FormatAnsi(Install ? kInstallFailed : kUninstallFailed,
                                {s->DisplayName.empty() ? s->Name : s->DisplayName,
                                 ExceptionText(std::current_exception())})
                  << std::endl;
    }
  }
  if (ok && !SilentMode) std::cout << (Install ? kInstalled : kUninstalled) << std::endl;
  return ok;
}

int TServiceApplication::Run(const std::vector<std::string>& Args) {
  // Takes "-" or "/" and ignores case: "/Install" matches "install", while "--install" does not.
  // Index 0, the program's name, is skipped.
  auto has = [&](const char* name) {
    for (size_t i = 1; i < Args.size(); ++i) {
      const std::string& a = Args[i];
      if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && LowerCaseAscii(a.substr(1)) == name) return true;
    }
    return false;
  };
  if (has("silent")) SilentMode = true;
  if (has("install")) return InstallOrUninstall(true) ? 0 : 1;
  if (has("uninstall")) return InstallOrUninstall(false) ? 0 : 1;

  TEventLogger logger(Title.empty() ? ParamStrOf(0, true) : Title, SyslogSocket);
  TSignalControlRouter router;
  router.Start([this](int code) {
    for (auto& s : FServices) s->Control(static_cast<uint32_t>(code));
  });
  std::vector<std::thread> entries;
  const std::vector<std::string> params(Args.size() > 1 ? Args.begin() + 1 : Args.end(), Args.end());
  for (auto& s : FServices) {
    s->SyslogSocket = SyslogSocket;
    // The lambda holds references to the list element, params and logger, so FServices must not
    // change until the joins below are done. An exception leaving a std::thread would end the
    // process, hence the catch.
    entries.emplace_back([&s, &params, &logger] {
      try {
        s->ServiceEntry(params);
      } catch (...) {
        logger.LogMessage(ExceptionText(std::current_exception()));
      }
    });
  }
  // Joined before the router stops, so signals still reach the services while they run.
  for (std::thread& t : entries) t.join();
  router.Stop();
  return 0;
}

TServiceApplication* ServiceApplication() { return gApplication; }

// ---- process functions -------------------------------------------------------

pid_t GetServiceProcessId(const std::string& ServiceName) {
  // The service manager's code for a service it does not know.
  constexpr int32_t kServiceDoesNotExist = 1060;
  TServiceStatus status;
  if (!QueryServiceStatus(ServiceName, status)) {
    LogError("GetServiceProcessId failure, err=" + std::to_string(kServiceDoesNotExist));
    return 0;
  }
  return status.ProcessId;
}

// True means that the process was already gone or the signal was delivered, not that it has ended;
// ServiceReallyStopped answers that. Signal 0 only probes.
bool KillProcess(pid_t ProcessId) {
  SetProcessPrivilege("SeDebugPrivilege", true);
  if (kill(ProcessId, 0) != 0) {
    if (errno == ESRCH) return true;  // already gone
    LogErrorFmt("kill - Error opening Process %d, err=%d", {static_cast<int32_t>(ProcessId), errno});
    return false;
  }
  bool done = kill(ProcessId, SIGKILL) == 0;
  if (!done) {
    // Kept before logging, which may change errno.
    const int err = errno;
    LogErrorFmt("kill - TerminateProcess Failed %d, err=%d", {static_cast<int32_t>(ProcessId), err});
    if (err == EPERM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      done = kill(ProcessId, SIGKILL) == 0;
    }
  }
  return done;
}

bool ServiceReallyStopped(pid_t ProcessId) {
  SetProcessPrivilege("SeDebugPrivilege", true);
  if (kill(ProcessId, 0) != 0 && errno == ESRCH) return true;
  // A process that has ended but is not reaped yet counts as stopped; so
  // does one that went away meanwhile.
  std::ifstream stat("/proc/" + std::to_string(ProcessId) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the name in parentheses, and the name may itself hold spaces or
  // parentheses, so the last one counts: in "42 (a) b) Z 1" the letter two places after it is Z.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    LogErrorFmt("ServiceReallyStopped - Error Getting Process Exit Code %u, err=%u",
                {static_cast<uint32_t>(ProcessId), static_cast<uint32_t>(EINVAL)});
    return true;
  }
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

void InitializeServices() {
  std::string value;
  RunAsDaemon = !FindCmdLineValue("systray", value) && !FindCmdLineValue(kNoDaemonSwitch, value);
  gApplication = new TServiceApplication;
}

void FinalizeServices() {
  // Frees the services too, so references from CreateForm end here; call it after Run has
  // returned.
  delete gApplication;
  gApplication = nullptr;
}

}  // namespace gs
