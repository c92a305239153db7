/*
 * Starts child programs from split argument vectors and reads command-line switches, building on
 * TSpawnedProcess and the PAM logon. A command line goes through PrepareCommand, which splits the
 * text and resolves an account; Start then spawns the child, Announce tells the observer, and the
 * caller waits, collects output or leaves the child running. Children left running without an
 * owner sit in a shared list that the next RunProcess call reaps. That list and the logon settings
 * each have a mutex, and these four objects exist only between InitializeUtilsUnit and
 * FinalizeUtilsUnit. Outside that span the list is skipped and the logon settings read as
 * defaults.
 */
#include "Components/Lib/UtilsUnitProcess.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/iconvunit.h"
#include "platform/LibraryLoader.h"

namespace gs {

bool IsWinNT = false;
IProcessStartObserver* ProcessStartObserver = nullptr;
const char* const kNoDaemonSwitch = "nodaemon";

namespace {

std::atomic<bool> gMultiThreaded{false};

// Children started with NoWait that nobody took: reaped when they end,
// let go at unload.
std::mutex* gLeftLock = nullptr;
// Owns the process objects and is touched under gLeftLock, except at start-up and unload.
std::vector<std::unique_ptr<TSpawnedProcess>>* gLeftRunning = nullptr;

// Drops each child that has ended, polling with a zero wait so a running one never blocks the
// caller, then takes over `add` if there is one. Without the lock nothing is stored and `add` is
// destroyed on return.
void ReapLeftRunning(std::unique_ptr<TSpawnedProcess> add) {
  if (!gLeftLock) return;
  std::lock_guard<std::mutex> guard(*gLeftLock);
  auto& list = *gLeftRunning;
  for (auto it = list.begin(); it != list.end();) it = (*it)->Wait(0) ? list.erase(it) : std::next(it);
  if (add) list.push_back(std::move(add));
}

// The flag describes the input: False means the text is Windows-1252 and must be converted before
// it reaches the child.
std::string ToUtf8(const std::string& s, bool utf8) {
  return utf8 ? s : IconvConvert("windows-1252", "utf-8", s);
}

std::mutex* gLogonLock = nullptr;
TLogonConfig* gLogonConfig = nullptr;

bool LocalDomain(const std::string& domain) { return domain.empty() || domain == "."; }

// Runs the child as the account of "user;domain;password"; False when the
// logon fails.
bool ApplyAccount(const std::string& credentials, TSpawnOptions& options);

// The argument vector of a command line, and the account it names after a
// "|" (user;domain;password). False when nothing may start: an empty command
// or an account whose logon fails.
bool PrepareCommand(const std::string& commandLine, bool utf8, std::vector<std::string>& argv,
                    TSpawnOptions& options) {
  // The first "|" ends the command, even inside quotes, because the search runs before any token
  // is split. "ls -l|bob;.;pw" gives the text "ls -l" and the credentials "bob;.;pw"; without a
  // bar, npos makes substr take the whole line.
  const size_t bar = commandLine.find('|');
  const std::string text = ToUtf8(commandLine.substr(0, bar), utf8);
  std::string token;
  for (size_t pos = NextCmdLineToken(text, 0, token); !token.empty(); pos = NextCmdLineToken(text, pos, token))
    argv.push_back(token);
  if (argv.empty()) return false;
  if (bar == std::string::npos) return true;
  return ApplyAccount(commandLine.substr(bar + 1), options);
}

// The options change only after the logon succeeds; on False the callers give up before spawning,
// so the child cannot start under the current user instead.
bool ApplyAccount(const std::string& credentials, TSpawnOptions& options) {
  // Fields count from 0: "bob;.;a;b" gives user "bob", domain "." and password "a;b".
  const std::string user = Trim(GetToken(credentials, 0, ';')), domain = Trim(GetToken(credentials, 1, ';'));
  // The password is the rest, so it may itself hold ";".
  const std::string password = Trim(GetToken(credentials, 2, ';', true));
  TLogonAccount account;
  // The domain is tested first, so a foreign one fails without a PAM call.
  if (!LocalDomain(domain) || !CheckPamLogon(GetLogonConfig(), user, password, &account)) return false;
  options.Uid = static_cast<int>(account.Uid);
  options.Gid = static_cast<int>(account.Gid);
  return true;
}

// The kernel ends each argument with a NUL, the program name first. The bytes "app", NUL, "-x",
// NUL, NUL give "app", "-x" and an empty argument; the last NUL adds no further entry.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t from = 0;
  while (from < all.size()) {
    const size_t end = all.find('\0', from);
    args.push_back(all.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return args;
}

std::string OwnExecutable() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; a failure
  // gives an empty string.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Takes the options by value because PrepareCommand may add the account's ids to them. False
// covers an empty command, a failed logon and a failed spawn alike.
bool Start(TSpawnedProcess& process, const std::string& commandLine, bool utf8, const std::string& currentDir,
           TSpawnOptions options) {
  std::vector<std::string> argv;
  if (!PrepareCommand(commandLine, utf8, argv, options)) return false;
  if (!currentDir.empty()) options.WorkDir = ToUtf8(currentDir, utf8);
  return process.Spawn(argv, options);
}

// The observer gets the process id only: Process stays null, since ownership remains with the
// caller. Both run functions call this before they wait, so the observer hears of the child at its
// start.
void Announce(bool notify, TSpawnedProcess& process) {
  if (!notify || !ProcessStartObserver) return;
  TProcessInformation info;
  info.ProcessId = process.Pid();
  ProcessStartObserver->ProcessStarted(info);
}

}  // namespace

bool RunProcess(const std::string& CommandLine, int32_t& ExitCode, int32_t, int32_t TimeoutMs, bool NoWait,
                bool Notify, TProcessInformation* ProcessInfo, const std::string& CurrentDir, bool UTF8,
                bool NullStdHandles) {
  // Set before the first early return, so a failed start, a NoWait run and a time-out leave -1.
  ExitCode = -1;
  ReapLeftRunning(nullptr);
  auto process = std::make_unique<TSpawnedProcess>();
  TSpawnOptions options;
  if (NullStdHandles) options.OutputFile = "/dev/null";
  if (!Start(*process, CommandLine, UTF8, CurrentDir, options)) return false;
  Announce(Notify, *process);
  if (ProcessInfo) ProcessInfo->ProcessId = process->Pid();
  if (NoWait) {
    // With a ProcessInfo the caller becomes the owner; otherwise the shared list keeps the object
    // until a later reap finds the child ended.
    if (ProcessInfo)
      ProcessInfo->Process = std::move(process);
    else
      ReapLeftRunning(std::move(process));
    return true;
  }
  // Every negative time-out means no limit, while 0 checks once and kills a child that is still
  // running.
  if (process->Wait(TimeoutMs < 0 ? -1 : TimeoutMs)) {
    ExitCode = process->ExitCode();
  } else {
    process->Signal(SIGKILL);
    // Waits again after the kill so the dead child is collected and does not stay behind as a
    // zombie.
    process->Wait(-1);
  }
  return true;
}

namespace {

// Collects a started child's output and waits for its end (see
// RunProcessCaptured).
void CollectOutput(TSpawnedProcess& process, int32_t& ExitCode, std::string& Output, int32_t TimeoutMs,
                   bool WaitForData);

}  // namespace

bool RunProcessCaptured(const std::string& CommandLine, int32_t& ExitCode, int32_t, std::string& Output,
                        int32_t TimeoutMs, bool Notify, const std::string& CurrentDir, bool UTF8, bool WaitForData) {
  Output.clear();
  // A failed start also leaves 0 here, unlike RunProcess, so callers must test the result before
  // they trust ExitCode.
  ExitCode = 0;
  TSpawnedProcess process;
  TSpawnOptions options;
  options.CaptureOutput = true;
  if (!Start(process, CommandLine, UTF8, CurrentDir, options)) return false;
  Announce(Notify, process);
  CollectOutput(process, ExitCode, Output, TimeoutMs, WaitForData);
  return true;
}

bool RunArgumentsCaptured(const std::vector<std::string>& Argv, const std::string& Account, int32_t& ExitCode,
                          std::string& Output, int32_t TimeoutMs) {
  Output.clear();
  ExitCode = 0;
  // An empty program name is refused before any logon is tried.
  if (Argv.empty() || Argv.front().empty()) return false;
  TSpawnOptions options;
  options.CaptureOutput = true;
  if (!Account.empty() && !ApplyAccount(Account, options)) return false;
  TSpawnedProcess process;
  if (!process.Spawn(Argv, options)) return false;
  // Any time-out other than -1 turns on the timed reading, so this entry point needs no separate
  // WaitForData flag.
  CollectOutput(process, ExitCode, Output, TimeoutMs, TimeoutMs != -1);
  return true;
}

namespace {

void CollectOutput(TSpawnedProcess& process, int32_t& ExitCode, std::string& Output, int32_t TimeoutMs,
                   bool WaitForData) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool ended = false;  // the child closed its output
  // The time limit counts only with WaitForData; otherwise output is read with no limit.
  if (TimeoutMs != -1 && WaitForData) {
    // One budget for the whole run, counted from the start.
    for (;;) {
      // Recomputed each round: with a budget of 250 ms and 180 ms gone, the next read may wait 70
      // ms. Longer remainders are cut into slices of at most 100 ms.
      const auto left =
          TimeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (left <= 0) break;
      if (!process.ReadSome(Output, static_cast<int>(std::min<int64_t>(left, 100)))) {
        ended = true;
        break;
      }
    }
  } else {
    ended = process.ReadOutput(Output, -1);
  }
  // A child that closed its output is usually exiting: give it a moment so
  // its own exit code is reported rather than the kill.
  if (!process.Wait(ended ? 1000 : 0)) {
    // Reached when the budget ran out with the child still running, or when it closed its output
    // but lived on for another second. The unlimited wait must come before ExitCode is read, so
    // that it reports the kill.
    process.Signal(SIGKILL);
    process.Wait(-1);
  }
  ExitCode = process.ExitCode();
}

}  // namespace

bool SetProcessPrivilege(const std::string& Name, bool) { return Name == "SeDebugPrivilege"; }

bool CheckUserLogon(const std::string& UserName, const std::string& Domain, const std::string& Password) {
  return LocalDomain(Domain) && CheckPamLogon(GetLogonConfig(), UserName, Password);
}

void SetLogonConfig(const TLogonConfig& Config) {
  // Before InitializeUtilsUnit and after FinalizeUtilsUnit there is nowhere to store the settings,
  // and the call has no effect.
  if (!gLogonLock) return;
  std::lock_guard<std::mutex> guard(*gLogonLock);
  *gLogonConfig = Config;
}

// Returns a copy made under the lock, so a slow PAM check never holds up other threads here.
TLogonConfig GetLogonConfig() {
  if (!gLogonLock) return TLogonConfig();
  std::lock_guard<std::mutex> guard(*gLogonLock);
  return *gLogonConfig;
}

// Quotes group but are not kept, and may open in mid-token: from `a "b c"d` come `a` and then `b
// cd`. An unclosed quote runs to the end of the text.
size_t NextCmdLineToken(const std::string& S, size_t Pos, std::string& Token) {
  Token.clear();
  const size_t n = S.size();
  for (;;) {
    if (Pos >= n) return Pos;
    const unsigned char c = static_cast<unsigned char>(S[Pos]);
    if (c >= 1 && c <= 32)
      ++Pos;
    else if (c == '"' && Pos + 1 < n && S[Pos + 1] == '"')
      Pos += 2;
    else
      break;
  }
  bool quoted = false;
  for (; Pos < n; ++Pos) {
    const unsigned char c = static_cast<unsigned char>(S[Pos]);
    // Pos stays on the NUL, so further calls keep returning an empty token.
    if (c == 0) break;  // the end of the text
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c <= 32) break;
    Token.push_back(static_cast<char>(c));
  }
  return Pos;
}

int32_t ParamCountOf(const std::string& CmdLine) {
  std::string token;
  // The first token is the program name and is not counted: "app -x v" gives 2.
  size_t pos = NextCmdLineToken(CmdLine, 0, token);
  int32_t count = 0;
  for (pos = NextCmdLineToken(CmdLine, pos, token); !token.empty(); pos = NextCmdLineToken(CmdLine, pos, token))
    ++count;
  return count;
}

std::string ParamStrOf(int32_t Index, bool, const std::optional<std::string>& CmdLine) {
  if (Index < 0) return std::string();
  // Index 0 is the running executable's path, even when a CmdLine is given.
  if (Index == 0) return OwnExecutable();
  if (!CmdLine) {
    const std::vector<std::string> args = OwnArguments();
    return static_cast<size_t>(Index) < args.size() ? args[Index] : std::string();
  }
  std::string token;
  size_t pos = 0;
  // Each round replaces the token, round 0 reading the program name. In "app -x v" Index 2 ends on
  // "v"; past the last argument the token is empty.
  for (int32_t i = 0; i <= Index; ++i) {
    pos = NextCmdLineToken(*CmdLine, pos, token);
    if (token.empty()) break;
  }
  return token;
}

bool FindCmdLineValue(const std::string& Name, std::string& Value, bool CaseSensitive, bool UTF8,
                      const std::optional<std::string>& CmdLine) {
  Value.clear();
  const std::string name = CaseSensitive ? Name : LowerCaseAscii(Name);
  std::vector<std::string> args;
  if (CmdLine) {
    const int32_t count = ParamCountOf(*CmdLine);
    for (int32_t i = 1; i <= count; ++i) args.push_back(ParamStrOf(i, UTF8, CmdLine));
  } else {
    args = OwnArguments();
    if (!args.empty()) args.erase(args.begin());
  }
  auto isMark = [](char c) { return c == '-' || c == '/'; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.size() <= 1 || !isMark(arg[0])) continue;
    // One or two marks are removed, so "-port", "--port", "/port" all name "port". A lone mark was
    // passed over above.
    arg.erase(0, arg.size() > 1 && isMark(arg[1]) ? 2 : 1);
    const size_t eq = arg.find('=');
    // "-x=a=b" gives "a=b", as only the first "=" splits. Without "=" the next argument is taken
    // even if it is a switch itself, and a switch in last place gives an empty value but still
    // returns True.
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
    } else if (i + 1 < args.size()) {
      // The value of "-x v" comes from the same argument list as the switch.
      value = args[i + 1];
    }
    if ((CaseSensitive ? arg : LowerCaseAscii(arg)) == name) {
      Value = value;
      return true;
    }
  }
  return false;
}

void SetMultiThreaded(bool Value) { gMultiThreaded.store(Value); }
bool IsMultiThreaded() { return gMultiThreaded.load(); }

// Call once before other threads use the unit; a second call would replace the pointers without
// freeing the objects.
void InitializeUtilsUnit() {
  IsWinNT = true;
  SetMultiThreaded(true);
  gLeftLock = new std::mutex;
  gLeftRunning = new std::vector<std::unique_ptr<TSpawnedProcess>>;
  gLogonLock = new std::mutex;
  gLogonConfig = new TLogonConfig;
}

// No lock is taken, so no other thread may still be inside these functions. Resetting each pointer
// lets later calls take their early returns and makes a second call harmless.
void FinalizeUtilsUnit() {
  delete gLogonConfig;
  gLogonConfig = nullptr;
  delete gLogonLock;
  gLogonLock = nullptr;
  if (!gLeftLock) return;
  // Children started to run on are not stopped by unloading.
  for (auto& process : *gLeftRunning) process->Detach();
  delete gLeftRunning;
  gLeftRunning = nullptr;
  delete gLeftLock;
  gLeftLock = nullptr;
}

bool SetDllSearchDir(const std::string& Path) { return SetLibrarySearchDir(Path); }

void SetSocketBindAddress(IBindableSocket& Socket) {
  const TServerSettings& settings = ServerSettings();
  const std::string& configured = settings.BindIPAddress;
  if (!configured.empty()) {
    Socket.SetBindAddress(configured);
    return;
  }
  const std::string& host = settings.ServerHostSetting;
  // Without a ";" the whole setting is used, so an empty one passes an empty address to the
  // socket.
  const std::string first = host.substr(0, host.find(';'));
  if (first != "127.0.0.1") Socket.SetBindAddress(first);
}

}  // namespace gs
