// Unit Services: service programs hosted on Linux. A TService's events hold
// the service's work; TServiceApplication installs and uninstalls its
// services as systemd units, or runs them in the foreground with control
// requests arriving as signals (see platform/ServiceHost.h), and reports
// errors to syslog. Also the process helpers the runtime uses to watch and
// end service processes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "platform/ServiceHost.h"

namespace gs {

namespace Services {
// The kind of a service (the server's own service-type list is another enum).
enum TServiceType : uint8_t { stWin32, stDevice, stFileSystem };
}  // namespace Services

namespace Services {
enum TStartType : uint8_t { stBoot, stSystem, stAuto, stManual, stDisabled };
}  // namespace Services
enum TErrorSeverity : uint8_t { esIgnore, esNormal, esSevere, esCritical };
enum TCurrentStatus : uint8_t {
  csStopped, csStartPending, csStopPending, csRunning, csContinuePending, csPausePending, csPaused
};

// The status as a service manager is told it.
struct TServiceStatusRecord {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
};

uint32_t ServiceTypeCode(Services::TServiceType Type, bool Interactive, size_t ServicesInProcess);
uint32_t StartTypeCode(Services::TStartType Start, Services::TServiceType Type);
uint32_t ErrorControlCode(TErrorSeverity Severity);
uint32_t StatusCode(TCurrentStatus Status);

class TEventLogger {
public:
  TEventLogger(std::string Name, std::string SocketPath);
  // EventType 1 error, 2 warning, 4 information (as syslog severities).
  void LogMessage(const std::string& Message, uint32_t EventType = 1, uint32_t Category = 0, uint32_t ID = 0);

private:
  std::string FName;
  std::string FSocketPath;
  std::unique_ptr<TSyslogSender> FEventLog;  // made on first use
};

struct TDependency {
  std::string Name;
  bool IsGroup = false;
};

class TService;

// Runs one service: its start, its work and its control requests.
class TServiceThread : public TSafeThread {
public:
  explicit TServiceThread(TService* Service) : TSafeThread(true), FService(Service) {}
  // Serves queued control requests; with WaitForMessage it waits for more
  // until the thread is terminated. A paused service waits here until it is
  // continued or stopped.
  void ProcessRequests(bool WaitForMessage);

protected:
  void Execute() override;

private:
  TService* FService;
};

class TService {
public:
  using TServiceEvent = std::function<void(TService& Sender)>;
  using TFlagEvent = std::function<void(TService& Sender, bool& Flag)>;

  explicit TService(std::string Name);
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  void LogMessage(const std::string& Message, uint32_t EventType = 1, uint32_t Category = 0, uint32_t ID = 0);
  TServiceStatusRecord StatusRecord() const;
  void ReportStatus();
  // The service's main entry: keeps the arguments and runs it to its end.
  void ServiceEntry(const std::vector<std::string>& Args);
  // A control request from outside (a signal, a test): queued for the
  // service's thread, in place of a thread message.
  void Control(uint32_t CtrlCode);

  TCurrentStatus Status() const;
  void SetStatus(TCurrentStatus Value);
  bool Terminated() const;
  TServiceThread* ServiceThread() const { return FServiceThread; }
  const std::vector<std::string>& Params() const { return FParams; }

  std::string Name;
  std::string DisplayName;
  std::string Description;
  bool RestartOnFailure = true;
  bool AllowStop = true;
  bool AllowPause = true;
  bool Interactive = false;
  std::vector<TDependency> Dependencies;
  uint32_t ErrCode = 0;
  uint32_t Win32ErrCode = 0;
  TErrorSeverity ErrorSeverity = esNormal;
  std::string LoadGroup;
  std::string ServiceStartName;  // the account; empty: root
  Services::TServiceType ServiceType = Services::stWin32;
  Services::TStartType StartType = Services::stAuto;
  int32_t WaitHint = 5000;
  size_t ServicesInProcess = 1;
  std::string SyslogSocket = kDefaultSyslogSocket;

  TServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall, OnExecute, OnShutdown;
  TFlagEvent OnStart, OnStop, OnPause, OnContinue;

protected:
  virtual void HandleStart();
  virtual bool HandleStop();
  virtual bool HandlePause();
  virtual bool HandleContinue();
  virtual void HandleInterrogate();
  virtual void HandleShutdown();
  virtual bool HandleCustomControl(uint32_t CtrlCode);

private:
  friend class TServiceThread;
  bool NextRequest(uint32_t& CtrlCode, bool Wait);
  void DoRequest(uint32_t CtrlCode);
  // Pending status, the event, and the final status when the event agrees.
  bool PendingThen(TCurrentStatus Pending, const TFlagEvent& Event, TCurrentStatus Done);

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<uint32_t> FRequests;
  TCurrentStatus FStatus = csStopped;
  uint32_t FCheckPoint = 0;
  TServiceThread* FServiceThread = nullptr;
  std::vector<std::string> FParams;
  std::unique_ptr<TEventLogger> FEventLogger;
};

class TServiceApplication {
public:
  TServiceApplication();
  TService& CreateForm(std::unique_ptr<TService> Service);
  size_t ServiceCount() const { return FServices.size(); }
  TService& Service(size_t Index) { return *FServices[Index]; }

  // "-install" / "-uninstall" (with "-silent") or, without them, runs every
  // service in the foreground until each has stopped. Returns the exit code.
  int Run(const std::vector<std::string>& Args);
  bool InstallOrUninstall(bool Install);

  std::string Title;
  std::string ProgramPath;  // the installed program; empty: this program
  std::string UnitFolder = kDefaultUnitFolder;
  std::string SyslogSocket = kDefaultSyslogSocket;
  bool SilentMode = false;

private:
  void InstallOne(TService& S);
  void UninstallOne(TService& S);
  std::vector<std::unique_ptr<TService>> FServices;
};

// The application object of the process (made at unit start-up).
TServiceApplication* ServiceApplication();
// True unless "systray" or "nodaemon" is on the command line.
extern bool RunAsDaemon;

// The running process of a registered service (read from its pid file), 0
// when it is stopped; an unknown service logs and gives 0.
pid_t GetServiceProcessId(const std::string& ServiceName);
bool KillProcess(pid_t ProcessId);
bool ServiceReallyStopped(pid_t ProcessId);

void InitializeServices();
void FinalizeServices();

}  // namespace gs
