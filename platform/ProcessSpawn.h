// Starting child programs: always with an argument vector (never through a
// shell), optionally with pipes to its standard input and output, another
// working folder, extra environment entries and another user.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace gs {

struct TSpawnOptions {
  bool PipeStdin = false;       // the parent writes the child's stdin
  bool CaptureOutput = false;   // the child's stdout (and stderr, see below) go to a pipe
  std::string OutputFile;       // without CaptureOutput: stdout (and stderr) append here
  bool MergeStderr = true;      // stderr goes where stdout goes
  bool NullStdin = true;        // without PipeStdin, stdin reads /dev/null
  bool NewProcessGroup = true;  // Stop() signals the whole group
  std::string WorkDir;          // "" keeps the parent's
  std::vector<std::string> Environment;  // "NAME=value", overriding the inherited ones
  int Uid = -1;                 // with Gid: drop to this user (needs root)
  int Gid = -1;
};

// Exit codes as Wait reports them: the program's own code, or 128 + the
// signal number for a child that a signal ended (so a killed child never
// looks like a success).
inline constexpr int kSpawnKilledBase = 128;

class TSpawnedProcess {
public:
  TSpawnedProcess() = default;
  // Stops a child that is still running and reaps it.
  ~TSpawnedProcess();
  TSpawnedProcess(const TSpawnedProcess&) = delete;
  TSpawnedProcess& operator=(const TSpawnedProcess&) = delete;

  // Starts argv[0] (looked up in PATH when it holds no "/"). False with
  // LastError() when the program could not be started.
  bool Spawn(const std::vector<std::string>& argv, const TSpawnOptions& options = {});
  bool Running() const { return FPid > 0 && !FReaped; }
  pid_t Pid() const { return FPid; }
  int OutputFd() const { return FOut; }
  int InputFd() const { return FIn; }

  // Writes all of data to the child's stdin; False when the pipe is closed.
  bool Write(std::string_view data);
  void CloseInput();
  // Appends what the child writes until it closes its output or timeoutMs
  // passes (-1: no limit). True when the output ended.
  bool ReadOutput(std::string& into, int timeoutMs);
  // Appends what is available within timeoutMs; False at end of output.
  bool ReadSome(std::string& into, int timeoutMs);

  // Waits up to timeoutMs (-1: no limit) for the child to end. True once it
  // has ended; ExitCode() then holds its code.
  bool Wait(int timeoutMs = -1);
  int ExitCode() const { return FExitCode; }
  // Sends a signal to the child (its group when it has one).
  void Signal(int sig);
  // SIGTERM, up to graceMs for it to end, then SIGKILL; returns the exit code.
  int Stop(int graceMs = 5000);
  // Lets a child that must outlive this object run on: its pipes are closed
  // and the object forgets it without stopping or reaping it.
  void Detach();

  const std::string& LastError() const { return FError; }

  // The full path of a program found in PATH ("" when none).
  static std::string FindProgram(const std::string& name);

private:
  void CloseFds();
  pid_t FPid = -1;
  bool FReaped = false;
  bool FGroup = false;
  int FIn = -1;
  int FOut = -1;
  int FExitCode = -1;
  std::string FError;
};

// Runs a program to its end; returns its exit code (see TSpawnedProcess::Wait)
// or -1 when it could not start or outlived timeoutMs (it is then killed).
// Its stdout and stderr replace *output when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 60000,
               const TSpawnOptions& options = {});

}  // namespace gs
