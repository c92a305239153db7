// Unit UtilsUnit, process part: running other programs (with a time-out, or
// with their output captured), command-line switches and tokens, and the
// unit's start-up flags.
//
// Programs always start from an argument vector split by NextCmdLineToken,
// never through a shell. A command line may carry "|user;domain;password"
// for another account: the password is checked through PAM and the child
// drops to that user (which needs root); when the logon fails nothing starts,
// never silently as the current user. Local accounts have no domain, so a
// domain other than empty or "." fails the logon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "platform/UserLogon.h"

namespace gs {

extern bool IsWinNT;  // the unit's platform flag: True on Linux
inline constexpr int32_t kShowHidden = 0, kShowNormal = 5;
extern const char* const kNoDaemonSwitch;  // "nodaemon"

// A started process handed to the caller (RunProcess with NoWait keeps it
// running; the caller owns Process and may wait for or stop it).
struct TProcessInformation {
  pid_t ProcessId = 0;
  std::unique_ptr<TSpawnedProcess> Process;
};

// Told of every process started with Notify set.
class IProcessStartObserver {
public:
  virtual ~IProcessStartObserver() = default;
  virtual void ProcessStarted(const TProcessInformation& Info) = 0;
};
extern IProcessStartObserver* ProcessStartObserver;

// True when the process started. ExitCode is -1 until it ends within
// TimeoutMs (-1: no limit); a child that outlives the time-out is killed and
// ExitCode stays -1. With NoWait it returns at once.
bool RunProcess(const std::string& CommandLine, int32_t& ExitCode, int32_t ShowCmd = kShowHidden,
                int32_t TimeoutMs = -1, bool NoWait = false, bool Notify = false,
                TProcessInformation* ProcessInfo = nullptr, const std::string& CurrentDir = std::string(),
                bool UTF8 = true, bool NullStdHandles = false);
// True when the process started; Output holds its standard output and error
// in the order written. A child still running at the end is killed and its
// ExitCode is 128 + the signal, never 0.
bool RunProcessCaptured(const std::string& CommandLine, int32_t& ExitCode, int32_t ShowCmd, std::string& Output,
                        int32_t TimeoutMs = -1, bool Notify = false, const std::string& CurrentDir = std::string(),
                        bool UTF8 = true, bool WaitForData = false);

// As RunProcessCaptured, from arguments already split: each item of Argv is
// one argument as it stands (no quoting applies). Account, when not empty,
// is "user;domain;password" as after a command line's "|".
bool RunArgumentsCaptured(const std::vector<std::string>& Argv, const std::string& Account, int32_t& ExitCode,
                          std::string& Output, int32_t TimeoutMs = -1);
// True when PAM accepts the password for the account (see above for Domain).
bool CheckUserLogon(const std::string& UserName, const std::string& Domain, const std::string& Password);
// The PAM service the logons use (tests point it at a folder of their own).
void SetLogonConfig(const TLogonConfig& Config);
TLogonConfig GetLogonConfig();

// Linux has no named privileges: the one the service host asks for
// ("SeDebugPrivilege", to inspect and end other processes) needs none, any
// other name is unknown and fails.
bool SetProcessPrivilege(const std::string& Name, bool Enable);

// The next argument from position Pos (0-based) of S; returns the position
// after it. An empty Token means there are no more.
size_t NextCmdLineToken(const std::string& S, size_t Pos, std::string& Token);
int32_t ParamCountOf(const std::string& CmdLine);
std::string ParamStrOf(int32_t Index, bool UTF8, const std::optional<std::string>& CmdLine = std::nullopt);
bool FindCmdLineValue(const std::string& Name, std::string& Value, bool CaseSensitive = false, bool UTF8 = false,
                      const std::optional<std::string>& CmdLine = std::nullopt);

void SetMultiThreaded(bool Value);
bool IsMultiThreaded();

// Relative library names are tried in Path first (the platform loader's
// search folder); an empty Path goes back to the system's search. False when
// Path is not a folder.
bool SetDllSearchDir(const std::string& Path);

// What SetSocketBindAddress needs of a socket; the socket layer's sockets
// implement it, so this unit does not reach up to them.
class IBindableSocket {
public:
  virtual void SetBindAddress(const std::string& Address) = 0;

protected:
  ~IBindableSocket() = default;
};
// The configured bind address; else the first ";"-entry of the host setting
// unless that is "127.0.0.1" (then the socket keeps its address).
void SetSocketBindAddress(IBindableSocket& Socket);

void InitializeUtilsUnit();
void FinalizeUtilsUnit();

}  // namespace gs
