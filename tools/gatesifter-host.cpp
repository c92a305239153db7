// gatesifter-host: loads libgatesifter.so as a mail server would and plays the
// host side of MilterProc. One-shot mode calls one stage and prints the
// commands exchanged; --listen runs a minimal SMTP front on a loopback port,
// one thread per client, so that the plug-in can be tried with a real client.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "plugin/MilterProc.h"

namespace {

using TMilterProc = decltype(&MilterProc);
using TClock = std::chrono::steady_clock;

// RFC 5321 4.5.3.1: a command line is at most 512 octets with its CR LF, a
// text line of a message at most 1000.
constexpr size_t kMaxCommandLine = 510;
constexpr size_t kMaxTextLine = 998;
// Beyond this many open sessions a new client is turned away at once.
constexpr size_t kMaxSessions = 256;

constexpr const char* kBanner = "220 gatesifter-host ESMTP";
constexpr const char* kTooLong = "500 5.5.2 Error: line too long";
constexpr const char* kNulByte = "500 5.5.2 Error: NUL byte in command line";
constexpr const char* kTimeout = "421 4.4.2 gatesifter-host Error: timeout exceeded";
constexpr const char* kBusy = "421 4.3.2 gatesifter-host Error: too many connections";
constexpr const char* kShutdown = "421 4.3.2 gatesifter-host Error: shutting down";

std::mutex logLock;

// Log lines go to the operator's terminal: bytes from clients are shown as
// \xNN unless printable ASCII, so no client can send terminal controls.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// One whole line on stdout. A closed stdout must not stop the host (SIGPIPE
// is ignored), so write errors are only remembered by stdio.
__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
  std::lock_guard<std::mutex> guard(logLock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct THostContext {
  std::string Greeting;
  std::map<std::string, std::string> Properties;
  std::string LastReply;
  bool Verbose = true;
};

std::string ElementText(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = xml.find(open);
  if (a == std::string::npos) return {};
  const size_t b = xml.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return xml.substr(a + open.size(), b - a - open.size());
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// The host's answer to one command of the plug-in. The reply stays valid
// until the next command: the plug-in copies it at once.
const char* HostCallback(void* context, const char* command) {
  auto* host = static_cast<THostContext*>(context);
  const std::string text = command ? command : "";
  const std::string name = ElementText(text, "name");
  if (name == "getprop") {
    const std::string variable = ElementText(text, "arg1");
    host->LastReply = "<result>" + (variable == "%%temp%%" ? XmlEscape(host->Greeting) : std::string()) + "</result>";
  } else if (name == "setprop") {
    host->Properties[ElementText(text, "arg1")] = ElementText(text, "arg2");
    host->LastReply = "<result>1</result>";
  } else {
    host->LastReply = "<result></result>";
  }
  if (host->Verbose) Log("> %s\n< %s", Printable(text).c_str(), Printable(host->LastReply).c_str());
  return host->LastReply.c_str();
}

std::string OwnFolder(const char* argv0) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Beside the host in the build tree; in the library folder once installed.
std::string DefaultLibrary(const char* argv0) {
  const std::string folder = OwnFolder(argv0);
  const std::string beside = folder + "/libgatesifter.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + "/" GS_BIN_TO_LIB "/libgatesifter.so";
}

constexpr const char* kUsage =
    "usage: gatesifter-host [--library PATH] --stage STAGE [--greeting TEXT]\n"
    "       gatesifter-host [--library PATH] [--timeout SECONDS] --listen ADDRESS:PORT\n"
    "ADDRESS is an IPv4 address or an IPv6 address in brackets; stop --listen with Ctrl-C.\n";

// Parses a whole decimal number within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

bool ParseAddress(const std::string& text, sockaddr_storage& address, socklen_t& length) {
  const size_t colon = text.rfind(':');
  long port = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), 0, 65535, port)) return false;
  std::string host = text.substr(0, colon);
  address = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

// One client's SMTP session, run on its own thread.
class TSession {
public:
  TSession(int fd, unsigned id, TMilterProc milterProc, int timeoutSeconds, const std::atomic<bool>& stopping)
      : FFd(fd), FId(id), FMilterProc(milterProc), FTimeout(std::chrono::seconds(timeoutSeconds)),
        FStopping(stopping) {
    // A client that stops reading blocks our send only this long.
    timeval tv{timeoutSeconds, 0};
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  // Returns why the session ended, for the log.
  const char* Run() {
    if (!Send(kBanner)) return "send failed";
    std::string line;
    bool greeted = false;
    for (;;) {
      switch (ReadLine(line, kMaxCommandLine)) {
        case TRead::Closed: return Ended();
        case TRead::TimedOut: Send(kTimeout); return "timeout";
        case TRead::TooLong:
          if (!Refuse("(a line over 512 octets)", kTooLong)) return "send failed";
          continue;
        case TRead::Line: break;
      }
      if (line.find('\0') != std::string::npos) {
        if (!Refuse(line, kNulByte)) return "send failed";
        continue;
      }
      const std::string verb = UpperVerb(line);
      std::string reply;
      if (verb == "HELO" || verb == "EHLO") {
        if (line.find_first_not_of(kBlanks, 4) == std::string::npos) {
          if (!Refuse(line, "501 5.5.4 Syntax: " + verb + " hostname")) return "send failed";
          continue;
        }
        if (Screen(line, reply)) {
          Send(reply);
          return "rejected";
        }
        greeted = true;
      } else if (verb == "QUIT") {
        Send("221 2.0.0 Bye");
        return "quit";
      } else if (verb == "MAIL" || verb == "RCPT" || verb == "DATA") {
        if (!greeted) {
          if (!Refuse(line, "503 5.5.1 Error: send HELO/EHLO first")) return "send failed";
          continue;
        }
        if (verb == "DATA") {
          if (!Send("354 End data with <CR><LF>.<CR><LF>")) return "send failed";
          if (const char* end = SkipMessage()) return end;
          reply = "250 2.0.0 OK: message discarded";
        } else {
          reply = "250 2.0.0 OK";
        }
      } else if (verb == "RSET" || verb == "NOOP") {
        reply = "250 2.0.0 OK";
      } else {
        if (!Refuse(line, "502 5.5.2 Error: command not recognized")) return "send failed";
        continue;
      }
      if (!Send(reply)) return "send failed";
    }
  }

private:
  enum class TRead { Line, TooLong, Closed, TimedOut };

  // A verb ends at a blank: a space, or a tab as some clients send.
  static constexpr const char* kBlanks = " \t";

  static std::string UpperVerb(const std::string& line) {
    std::string verb = line.substr(0, line.find_first_of(kBlanks));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
  }

  // The greeting as the plug-in sees it: the blanks between the verb and its
  // argument are spaces, so a tab there hides no name from the screen.
  static std::string GreetingForScreen(const std::string& line) {
    std::string greeting = line;
    for (size_t i = greeting.find_first_of(kBlanks); i < greeting.size() && (greeting[i] == ' ' || greeting[i] == '\t');
         ++i)
      greeting[i] = ' ';
    return greeting;
  }

  // Answers a refused command and logs it; false when the answer cannot be sent.
  bool Refuse(const std::string& line, const std::string& reply) {
    Log("[%u] %s -> answered %s", FId, Printable(line).c_str(), reply.c_str());
    return Send(reply);
  }

  // The read side closed: by the client, or by the host stopping, which
  // tells the client before it goes.
  const char* Ended() {
    if (!FStopping) return "client closed";
    Send(kShutdown);
    return "host stopping";
  }

  // Hands the greeting to the plug-in; true when it rejects the client, with
  // the plug-in's response in `reply`.
  bool Screen(const std::string& line, std::string& reply) {
    THostContext host;
    host.Greeting = GreetingForScreen(line);
    host.Verbose = false;
    const int32_t rc = FMilterProc(&host, HostCallback, "helo");
    const std::string response = host.Properties["responsestr"];
    if (rc == 3) {
      reply = response.empty() ? "550 5.7.1 rejected" : response;
      Log("[%u] %s -> %d, answered %s", FId, Printable(line).c_str(), rc, Printable(reply).c_str());
      return true;
    }
    Log("[%u] %s -> %d", FId, Printable(line).c_str(), rc);
    reply = "250 gatesifter-host";
    return false;
  }

  // Reads and drops the message up to the line ".", at most one time-out
  // apart per line. Returns null, or why the session ended.
  const char* SkipMessage() {
    std::string line;
    for (;;) {
      switch (ReadLine(line, kMaxTextLine)) {
        case TRead::Closed: return Ended();
        case TRead::TimedOut: Send(kTimeout); return "timeout";
        case TRead::TooLong: continue;
        case TRead::Line:
          if (line == ".") return nullptr;
      }
    }
  }

  bool Send(const std::string& line) {
    const std::string data = line + "\r\n";
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(FFd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one line ending in LF (a CR before it is dropped) within one
  // time-out. A line longer than `limit` is read to its end and dropped
  // whole, so its tail never counts as a line of its own.
  TRead ReadLine(std::string& line, size_t limit) {
    const auto deadline = TClock::now() + FTimeout;
    bool tooLong = false;
    for (;;) {
      const size_t lf = FBuffer.find('\n');
      if (lf != std::string::npos) {
        line.assign(FBuffer, 0, lf);
        FBuffer.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (tooLong || line.size() > limit) return TRead::TooLong;
        return TRead::Line;
      }
      // Keep one byte for a CR that may precede the LF.
      if (FBuffer.size() > limit + 1) {
        tooLong = true;
        FBuffer.clear();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) return TRead::TimedOut;
      pollfd p{FFd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return TRead::Closed;
      if (ready == 0) return TRead::TimedOut;
      char chunk[4096];
      const ssize_t n = recv(FFd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return TRead::Closed;
      FBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  int FFd;
  unsigned FId;
  TMilterProc FMilterProc;
  std::chrono::seconds FTimeout;
  const std::atomic<bool>& FStopping;
  std::string FBuffer;
};

// The accept loop: one thread per session, joined when it ends and on stop
// (SIGINT or SIGTERM), when every open session is shut down. The stop
// signals are blocked in every thread and read from a descriptor, so no
// handler ever interrupts a thread: nothing runs in signal context, and a
// thread's state is never restored from a signal frame (under user-mode
// emulation of i386, returning from a handler could reload the main thread's
// thread pointer with that of the newest session thread).
class TServer {
public:
  TServer(TMilterProc milterProc, int timeoutSeconds) : FMilterProc(milterProc), FTimeout(timeoutSeconds) {}

  int Run(const std::string& addressText) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!ParseAddress(addressText, address, length)) {
      std::fprintf(stderr, "bad listen address: %s\n%s", Printable(addressText).c_str(), kUsage);
      return 2;
    }
    // Blocked before the first session thread starts, which inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stop = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    const int server = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (stop < 0 || server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server, SOMAXCONN) != 0) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", addressText.c_str(), std::strerror(errno));
      return 1;
    }
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    Log("listening on %s", AddressText(address).c_str());

    for (;;) {
      pollfd p[2] = {{server, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
      Reap(false);
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof(peer);
      const int client = accept4(server, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
      if (client < 0) continue;
      Start(client, AddressText(peer));
    }
    Log("stopping");
    close(server);
    close(stop);
    Reap(true);
    return 0;
  }

private:
  struct TEntry {
    std::mutex Lock;  // guards Fd between the session and a stop
    int Fd;
    std::atomic<bool> Done{false};
    std::atomic<bool> Stopping{false};  // set by the stop before it shuts the reading down
    std::thread Thread;
  };

  // Ends a session without losing its last reply: a close with unread input
  // would reset the connection, so the input is drained (briefly) first.
  static void Finish(TEntry& entry) {
    std::lock_guard<std::mutex> guard(entry.Lock);
    shutdown(entry.Fd, SHUT_WR);
    const auto deadline = TClock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (size_t drained = 0; drained < (1u << 20) && TClock::now() < deadline;) {
      pollfd p{entry.Fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      const ssize_t n = recv(entry.Fd, sink, sizeof(sink), 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    close(entry.Fd);
    entry.Fd = -1;
  }

  void Start(int client, const std::string& peer) {
    const unsigned id = ++FNextId;
    if (FSessions.size() < kMaxSessions) {
      Log("[%u] connect from %s", id, peer.c_str());
      auto entry = std::make_unique<TEntry>();
      entry->Fd = client;
      TEntry* raw = entry.get();
      try {
        raw->Thread = std::thread([this, raw, id] {
          TSession session(raw->Fd, id, FMilterProc, FTimeout, raw->Stopping);
          const char* why = session.Run();
          Finish(*raw);
          raw->Done = true;  // counted out before the log line, which tests wait for
          Log("[%u] closed: %s", id, why);
        });
        FSessions.push_back(std::move(entry));
        return;
      } catch (const std::system_error&) {
        // Out of threads: turned away like a client over the limit.
      }
    }
    const std::string busy = std::string(kBusy) + "\r\n";
    [[maybe_unused]] ssize_t n = send(client, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(client);
    Log("[%u] connect from %s refused: too many connections", id, peer.c_str());
  }

  // Joins finished sessions. On stop, every open session is told first (its
  // reading side shut, so it answers 421 and ends); one that cannot end
  // within a second (a client that reads nothing) is cut off.
  void Reap(bool all) {
    if (all) {
      for (auto& entry : FSessions) Shut(*entry, SHUT_RD);
      const auto deadline = TClock::now() + std::chrono::seconds(1);
      while (TClock::now() < deadline &&
             std::any_of(FSessions.begin(), FSessions.end(), [](const auto& e) { return !e->Done; }))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (auto& entry : FSessions) Shut(*entry, SHUT_RDWR);
    }
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      if (!all && !(*it)->Done) {
        ++it;
        continue;
      }
      (*it)->Thread.join();
      it = FSessions.erase(it);
    }
  }

  static void Shut(TEntry& entry, int how) {
    std::lock_guard<std::mutex> guard(entry.Lock);
    entry.Stopping = true;
    if (entry.Fd >= 0) shutdown(entry.Fd, how);
  }

  TMilterProc FMilterProc;
  int FTimeout;
  unsigned FNextId = 0;
  std::list<std::unique_ptr<TEntry>> FSessions;
};

}  // namespace

int main(int argc, char** argv) {
  // A client or reader that goes away is an error result, never a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string library = DefaultLibrary(argv[0]), stage, greeting, listenAddress;
  long timeout = 30;
  bool haveStage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg != "--library" && arg != "--stage" && arg != "--greeting" && arg != "--listen" && arg != "--timeout") {
      std::fprintf(stderr, "unknown option: %s\n%s", Printable(arg).c_str(), kUsage);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--library") library = value;
    else if (arg == "--stage") { stage = value; haveStage = true; }
    else if (arg == "--greeting") greeting = value;
    else if (arg == "--listen") listenAddress = value;
    else if (arg == "--timeout" && ParseNumber(value, 1, 3600, timeout)) {}
    else {
      std::fprintf(stderr, "bad argument: %s %s\n%s", Printable(arg).c_str(), Printable(value).c_str(), kUsage);
      return 2;
    }
  }
  if (haveStage == !listenAddress.empty()) {
    std::fprintf(stderr, "%s\n%s", haveStage ? "--stage and --listen exclude each other" : "missing --stage or --listen",
                 kUsage);
    return 2;
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "Cannot load library: %s (%s)\n", library.c_str(), dlerror());
    return 1;
  }
  auto milterProc = reinterpret_cast<TMilterProc>(dlsym(handle, "MilterProc"));
  if (!milterProc) {
    std::fprintf(stderr, "MilterProc not found in %s\n", library.c_str());
    return 1;
  }
  if (!listenAddress.empty()) return TServer(milterProc, static_cast<int>(timeout)).Run(listenAddress);

  THostContext host;
  host.Greeting = greeting;
  const int32_t rc = milterProc(&host, HostCallback, stage.c_str());
  Log("return code: %d", rc);
  for (const auto& [name, value] : host.Properties) Log("setprop %s = %s", Printable(name).c_str(), Printable(value).c_str());
  dlclose(handle);
  if (std::ferror(stdout)) {
    std::fprintf(stderr, "cannot write the output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
