// What a service program needs from Linux in place of a service manager:
// systemd unit files for install and uninstall, control requests delivered
// by signals, and event-log lines over a syslog socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
inline constexpr const char* kDefaultSyslogSocket = "/dev/log";

struct TServiceUnitFile {
  std::string Name;  // the unit is Name + ".service"
  std::string Description;
  std::vector<std::string> ExecStart;  // program and arguments
  std::string User;                    // empty: root
  std::vector<std::string> Requires;   // other units, with their suffix
  bool RestartOnFailure = false;
  bool Enabled = true;  // wanted by multi-user.target
};

// The unit file's text; every value is checked first (no line breaks, no
// control characters), so a setting can never add directives of its own.
bool ServiceUnitText(const TServiceUnitFile& unit, std::string& text, std::string& error);
// Writes Folder/Name.service through a temporary file and a rename.
bool WriteServiceUnit(const std::string& folder, const TServiceUnitFile& unit, std::string& error);
bool RemoveServiceUnit(const std::string& folder, const std::string& name, std::string& error);

// Control requests carried by signals: SIGTERM and SIGINT stop, SIGTSTP
// pauses, SIGCONT continues, SIGHUP asks for the status again.
inline constexpr int kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4,
                     kControlShutdown = 5;
int ControlCodeOfSignal(int sig);  // 0 for other signals

// Routes those signals to Handler, called on a thread of its own (never in
// the signal handler itself), until Stop. One router per process.
class TSignalControlRouter {
public:
  TSignalControlRouter() = default;
  ~TSignalControlRouter();
  TSignalControlRouter(const TSignalControlRouter&) = delete;
  TSignalControlRouter& operator=(const TSignalControlRouter&) = delete;
  bool Start(std::function<void(int code)> Handler);
  void Stop();

private:
  struct TState;
  TState* FState = nullptr;
};

// Syslog lines (RFC 3164 framing, facility daemon) on a Unix datagram socket.
class TSyslogSender {
public:
  TSyslogSender(std::string socketPath, std::string ident);
  ~TSyslogSender();
  TSyslogSender(const TSyslogSender&) = delete;
  TSyslogSender& operator=(const TSyslogSender&) = delete;
  // Severity 0 (emergency) .. 7 (debug). False when the socket is missing.
  bool Send(int severity, const std::string& message);

private:
  std::string FPath;
  std::string FIdent;
  int FSocket = -1;
};

}  // namespace gs
