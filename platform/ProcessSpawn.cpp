/*
 * Starts a child program with fork and execve, then feeds, reads, times and ends it through one
 * object. Spawn prepares everything before the fork, RunChild sets up descriptors and credentials
 * on the child side, and a separate error pipe tells Spawn whether execve went through. FPid and
 * FReaped together decide whether a child counts as running; it is reaped in Wait, which Stop and
 * a failed Spawn both go through. RunProgram chains the calls: spawn, drain the output, wait.
 */
#include "platform/ProcessSpawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace gs {

namespace {

using TClock = std::chrono::steady_clock;

// Never negative, as poll takes a negative value for no limit. Callers without a limit pass -1
// themselves, since the time left until time_point::max() does not fit an int.
int RemainingMs(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

TClock::time_point DeadlineAfter(int timeoutMs) {
  return timeoutMs < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(timeoutMs);
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSpawnKilledBase + WTERMSIG(status);
  return -1;
}

// The environment for the child: the parent's, with the given entries
// replacing those of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The "=" takes part in the comparison, so an extra "PATHEXT=x" leaves an inherited PATH
    // alone.
    for (const std::string& x : extra)
      if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The child side after fork: only async-signal-safe calls until execve.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, const TSpawnOptions& o, int inFd,
                           int outFd, int errPipe) {
  // errno is saved first because the writes may change it. _exit skips the exit handlers and stdio
  // buffers that the fork copied from the parent.
  auto fail = [errPipe](const char* step) {
    const int err = errno;
    (void)!write(errPipe, &err, sizeof(err));
    (void)!write(errPipe, step, strlen(step));
    _exit(127);
  };
  if (o.NewProcessGroup && setpgid(0, 0) != 0) fail("setpgid");
  // A blocked signal mask and an ignored SIGPIPE would both survive execve, so the program gets
  // the defaults back.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (inFd >= 0) {
    // The copy dup2 makes carries no close-on-exec flag, so it stays open in the program while the
    // pipe's own descriptors close.
    if (dup2(inFd, 0) < 0) fail("dup2 stdin");
  } else if (o.NullStdin) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
  }
  if (outFd >= 0) {
    if (dup2(outFd, 1) < 0) fail("dup2 stdout");
    if (o.MergeStderr && dup2(outFd, 2) < 0) fail("dup2 stderr");
  }
  if (o.Gid >= 0 || o.Uid >= 0) {
    // Order matters: once setuid has given up root, the groups can no longer be changed. The
    // working folder is entered afterwards, so with the new user's rights.
    if (setgroups(0, nullptr) != 0) fail("setgroups");
    if (o.Gid >= 0 && setgid(static_cast<gid_t>(o.Gid)) != 0) fail("setgid");
    if (o.Uid >= 0 && setuid(static_cast<uid_t>(o.Uid)) != 0) fail("setuid");
  }
  if (!o.WorkDir.empty() && chdir(o.WorkDir.c_str()) != 0) fail("chdir");
  execve(path, argv, envp);
  fail("execve");
  _exit(127);
}

}  // namespace

std::string TSpawnedProcess::FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  size_t start = 0;
  // "<=" lets a trailing colon count: "/bin:" gives "/bin" and then an empty entry, which stands
  // for the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start);
    if (candidate.empty()) candidate = ".";
    candidate += "/" + name;
    struct stat st {};
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

TSpawnedProcess::~TSpawnedProcess() {
  if (Running()) Stop(2000);
  CloseFds();
}

void TSpawnedProcess::CloseFds() {
  if (FIn >= 0) close(FIn);
  if (FOut >= 0) close(FOut);
  FIn = FOut = -1;
}

bool TSpawnedProcess::Spawn(const std::vector<std::string>& argv, const TSpawnOptions& options) {
  // One object holds one child at a time: a former one is stopped and its pipes closed before the
  // state is reset.
  if (Running()) Stop();
  CloseFds();
  FPid = -1;
  FReaped = false;
  FExitCode = -1;
  FError.clear();
  if (argv.empty()) {
    FError = "no program given";
    return false;
  }
  const std::string path = FindProgram(argv[0]);
  if (path.empty()) {
    FError = "program not found: " + argv[0];
    return false;
  }
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = MergedEnvironment(options.Environment);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closePair = [](int p[2]) {
    for (int i = 0; i < 2; ++i)
      if (p[i] >= 0) close(p[i]);
  };
  // The flag is set as the pipe is made, so a program that another thread starts meanwhile cannot
  // inherit an end and hold the pipe open.
  if ((options.PipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.CaptureOutput && pipe2(outPipe, O_CLOEXEC) != 0) || pipe2(errPipe, O_CLOEXEC) != 0) {
    FError = std::string("pipe: ") + strerror(errno);
    closePair(inPipe);
    closePair(outPipe);
    closePair(errPipe);
    return false;
  }
  int fileFd = -1;
  if (!options.CaptureOutput && !options.OutputFile.empty()) {
    fileFd = open(options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fileFd < 0) {
      FError = options.OutputFile + ": " + strerror(errno);
      closePair(inPipe);
      closePair(errPipe);
      return false;
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    if (fileFd >= 0) close(fileFd);
    FError = std::string("fork: ") + strerror(errno);
    closePair(inPipe);
    closePair(outPipe);
    closePair(errPipe);
    return false;
  }
  if (pid == 0)
    RunChild(path.c_str(), args.data(), envp.data(), options, inPipe[0], fileFd >= 0 ? fileFd : outPipe[1], errPipe[1]);
  if (fileFd >= 0) close(fileFd);

  // The parent's copies of the child's ends must go: with a write end still open here, the loop
  // below and later reads of FOut would never see end of file.
  close(errPipe[1]);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  FIn = inPipe[1];
  FOut = outPipe[0];
  FPid = pid;
  FGroup = options.NewProcessGroup;
  // The error pipe closes on a successful exec; otherwise it carries errno
  // and the step that failed.
  // The child's report comes in two writes: read to the end of the pipe.
  char report[128];
  ssize_t n = 0;
  for (;;) {
    const ssize_t r = read(errPipe[0], report + n, sizeof(report) - static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += r;
    if (static_cast<size_t>(n) == sizeof(report)) break;
  }
  close(errPipe[0]);
  // An execve that fails with ENOENT arrives as the bytes of errno followed by "execve", and reads
  // "execve: No such file or directory".
  if (n >= static_cast<ssize_t>(sizeof(int))) {
    int err = 0;
    std::memcpy(&err, report, sizeof(err));
    FError = std::string(report + sizeof(err), static_cast<size_t>(n) - sizeof(err)) + ": " + strerror(err);
    // The child leaves through _exit(127) after its report; reaping it avoids a zombie and makes
    // Running() false.
    Wait(-1);
    CloseFds();
    return false;
  }
  return true;
}

bool TSpawnedProcess::Write(std::string_view data) {
  while (!data.empty() && FIn >= 0) {
    const ssize_t n = write(FIn, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return data.empty();
}

void TSpawnedProcess::CloseInput() {
  if (FIn >= 0) close(FIn);
  FIn = -1;
}

// A time-out or an interrupted poll also gives true, with nothing appended. End of file or a read
// error closes FOut, which is what ends later reads.
bool TSpawnedProcess::ReadSome(std::string& into, int timeoutMs) {
  if (FOut < 0) return false;
  pollfd p{FOut, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[65536];
  ssize_t n;
  do n = read(FOut, buf, sizeof(buf));
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    close(FOut);
    FOut = -1;
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  return true;
}

bool TSpawnedProcess::ReadOutput(std::string& into, int timeoutMs) {
  const auto deadline = DeadlineAfter(timeoutMs);
  while (FOut >= 0) {
    // The limit covers the whole read, not each chunk: every pass gets just the time left. What
    // came in before a time-out stays in `into`.
    const int wait = timeoutMs < 0 ? -1 : RemainingMs(deadline);
    if (!ReadSome(into, wait)) return true;
    if (timeoutMs >= 0 && TClock::now() >= deadline) return false;
  }
  return true;
}

bool TSpawnedProcess::Wait(int timeoutMs) {
  if (FPid <= 0) return false;
  if (FReaped) return true;
  const auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    int status = 0;
    // Without a limit waitpid blocks; with one it is asked about every 5 ms, and a limit of 0 asks
    // once.
    const pid_t r = waitpid(FPid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == FPid) {
      FReaped = true;
      FExitCode = DecodeStatus(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (timeoutMs >= 0) {
      if (TClock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void TSpawnedProcess::Signal(int sig) {
  if (!Running()) return;
  // The group's number is the child's pid, from setpgid in RunChild. That call precedes execve,
  // which Spawn waits for, so the group exists by now.
  if (FGroup)
    kill(-FPid, sig);
  else
    kill(FPid, sig);
}

void TSpawnedProcess::Detach() {
  CloseFds();
  // Running() is false from here on, so the destructor sends no signal.
  FPid = -1;
}

int TSpawnedProcess::Stop(int graceMs) {
  if (!Running()) return FExitCode;
  Signal(SIGTERM);
  if (!Wait(graceMs)) {
    // SIGKILL cannot be caught or ignored, so the second wait has no limit.
    Signal(SIGKILL);
    Wait(-1);
  }
  return FExitCode;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutMs, const TSpawnOptions& options) {
  TSpawnedProcess child;
  TSpawnOptions o = options;
  // A given output string takes precedence over OutputFile; without one, OutputFile still applies.
  o.CaptureOutput = output != nullptr;
  if (output) output->clear();
  if (!child.Spawn(argv, o)) {
    if (output) *output = child.LastError();
    return -1;
  }
  const auto deadline = DeadlineAfter(timeoutMs);
  // Draining comes before waiting, since a child blocked on a full pipe would never end. With a
  // limit of 60000 ms and output that ends after 45000, Wait gets about 15000.
  if (output && !child.ReadOutput(*output, timeoutMs)) {
    child.Stop(1000);
    return -1;
  }
  if (!child.Wait(timeoutMs < 0 ? -1 : RemainingMs(deadline))) {
    child.Stop(1000);
    return -1;
  }
  return child.ExitCode();
}

}  // namespace gs
