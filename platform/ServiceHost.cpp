/*
 * Gives a service program its Linux surroundings: it builds, writes and removes systemd unit
 * files, turns signals into control codes and sends log lines to syslog. A signal travels from the
 * handler through a pipe as one byte to a reader thread, which maps it to a code and calls the
 * program's function there. The write end of that pipe is a process-wide variable, which ties the
 * process to one running router. Unit files and log lines share nothing with the router.
 */
#include "platform/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/SafeSave.h"

namespace gs {

namespace {

// The index into this list is also the index into TState::Old, where each signal's earlier action
// is kept.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kFacilityDaemon = 3;

// The write end of the running router's pipe (only the signal handler and
// Start/Stop touch it).
volatile sig_atomic_t gSignalPipe = -1;

// Does only what a signal handler may do: it writes the signal number as one byte. The pipe is
// non-blocking, so a full pipe drops the byte instead of hanging the interrupted thread, and errno
// is put back for the code that was interrupted.
void OnSignal(int sig) {
  const int saved = errno;
  const int fd = gSignalPipe;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

bool PlainValue(const std::string& s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

// The name becomes a file name and a word in a list of units, so "/" and blanks are refused. With
// ".service" added, 200 characters stay below Linux's 255-byte limit for a file name.
bool UnitName(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr(":_.-@\\", c)) return false;
  return true;
}

// One ExecStart word: quoted, with systemd's specifier and variable
// characters doubled so they stay literal.
std::string ExecWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Checks all values before building anything, so on failure text is empty and error names the
// reason. In the return lines the comma operator sets error and then yields false.
bool ServiceUnitText(const TServiceUnitFile& unit, std::string& text, std::string& error) {
  text.clear();
  if (!UnitName(unit.Name)) return error = "invalid service name", false;
  if (unit.ExecStart.empty() || unit.ExecStart[0].empty() || unit.ExecStart[0][0] != '/')
    return error = "the program needs an absolute path", false;
  for (const std::string& dependency : unit.Requires)
    if (!UnitName(dependency)) return error = "invalid dependency name", false;
  for (const std::string* value : {&unit.Description, &unit.User})
    if (!PlainValue(*value)) return error = "control characters in a setting", false;
  for (const std::string& word : unit.ExecStart)
    if (!PlainValue(word)) return error = "control characters in the command", false;

  // Each dependency gets a leading blank: db.service gives "After=network.target db.service", and
  // substr(1) cuts that blank for "Requires=db.service". Both lines are needed, since Requires
  // alone sets no starting order in systemd.
  std::string needed;
  for (const std::string& dependency : unit.Requires) needed += " " + dependency;
  text = "[Unit]\nDescription=" + (unit.Description.empty() ? unit.Name : unit.Description) + "\n";
  text += "After=network.target" + needed + "\n";
  if (!needed.empty()) text += "Requires=" + needed.substr(1) + "\n";
  text += "\n[Service]\nType=simple\nExecStart=";
  for (size_t i = 0; i < unit.ExecStart.size(); ++i) text += (i ? " " : "") + ExecWord(unit.ExecStart[i]);
  text += "\n";
  if (!unit.User.empty()) text += "User=" + unit.User + "\n";
  if (unit.RestartOnFailure) text += "Restart=on-failure\nRestartSec=0\n";
  // Without an [Install] section, systemctl enable has nothing to link the unit to.
  if (unit.Enabled) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return true;
}

bool WriteServiceUnit(const std::string& folder, const TServiceUnitFile& unit, std::string& error) {
  std::string text;
  // This also checks the name, so it has to run before the path is built from it.
  if (!ServiceUnitText(unit, text, error)) return false;
  const std::string path = folder + "/" + unit.Name + ".service";
  if (!SaveFileSafely(path, text, ".tmp")) return error = std::string("cannot write ") + path + ": " + strerror(errno), false;
  return true;
}

bool RemoveServiceUnit(const std::string& folder, const std::string& name, std::string& error) {
  if (!UnitName(name)) return error = "invalid service name", false;
  const std::string path = folder + "/" + name + ".service";
  if (unlink(path.c_str()) != 0) return error = std::string("cannot remove ") + path + ": " + strerror(errno), false;
  return true;
}

// The reader thread skips the 0 given for other signals. No signal maps to kControlShutdown.
int ControlCodeOfSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      return kControlStop;
    case SIGTSTP:
      return kControlPause;
    case SIGCONT:
      return kControlContinue;
    case SIGHUP:
      return kControlInterrogate;
    default:
      return 0;
  }
}

// Lives from Start to Stop: the pipe (read end first), the earlier signal actions and the reader
// thread.
struct TSignalControlRouter::TState {
  int Pipe[2] = {-1, -1};
  struct sigaction Old[kSignalCount];
  std::thread Reader;
};

TSignalControlRouter::~TSignalControlRouter() { Stop(); }

bool TSignalControlRouter::Start(std::function<void(int code)> Handler) {
  // Refuses a second Start on this router and a Start while another router holds the process-wide
  // pipe.
  if (FState || gSignalPipe >= 0) return false;
  auto* state = new TState;
  if (pipe2(state->Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete state;
    return false;
  }
  FState = state;
  // Set before the handlers are installed, so the first signal already finds the pipe; its byte
  // waits there until the reader runs.
  gSignalPipe = state->Pipe[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by these signals resume where the kernel allows it, instead of
  // failing with EINTR all over the program.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &state->Old[i]);
  const int readFd = state->Pipe[0];
  state->Reader = std::thread([readFd, Handler = std::move(Handler)] {
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char byte;
      // Empties the pipe before polling again. The read end is non-blocking, so the loop ends once
      // no byte is left. No signal has number 0, which leaves that byte free for Stop.
      while (read(readFd, &byte, 1) == 1) {
        if (byte == 0) return;  // Stop
        if (const int code = ControlCodeOfSignal(byte)) Handler(code);
      }
    }
  });
  return true;
}

// The old actions come back first, then the stop byte follows any signals already queued, so those
// still reach Handler. The pipe is closed only after the reader has ended. Must not be called from
// Handler, as the thread would then join itself. A second call does nothing.
void TSignalControlRouter::Stop() {
  if (!FState) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &FState->Old[i], nullptr);
  const unsigned char stop = 0;
  [[maybe_unused]] const ssize_t n = write(FState->Pipe[1], &stop, 1);
  FState->Reader.join();
  gSignalPipe = -1;
  close(FState->Pipe[0]);
  close(FState->Pipe[1]);
  delete FState;
  FState = nullptr;
}

TSyslogSender::TSyslogSender(std::string socketPath, std::string ident)
    : FPath(std::move(socketPath)), FIdent(std::move(ident)) {
  FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

TSyslogSender::~TSyslogSender() {
  if (FSocket >= 0) close(FSocket);
}

bool TSyslogSender::Send(int severity, const std::string& message) {
  sockaddr_un address{};
  if (FSocket < 0 || FPath.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, FPath.c_str(), FPath.size() + 1);
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
  // The number in front is facility * 8 + severity: an error (3) gives 3 * 8 + 3 = 27, so "<27>".
  // The mask keeps the severity within 0 to 7.
  std::string line = "<" + std::to_string(kFacilityDaemon * 8 + (severity & 7)) + ">" + stamp + " " + FIdent + "[" +
                     std::to_string(getpid()) + "]: ";
  // One record per line: breaks inside the message would forge records.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  // The address goes with each datagram instead of a lasting connection, so sending works again
  // once a restarted syslog daemon has its socket back.
  return sendto(FSocket, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                sizeof(address)) == static_cast<ssize_t>(line.size());
}

}  // namespace gs
