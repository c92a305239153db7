// gatesifter-host: loads libgatesifter.so as a mail server would and plays the
// host side of MilterProc. One-shot mode calls one stage and prints the
// commands exchanged; --listen runs a minimal SMTP front on a loopback port,
// one thread per client, so that the plug-in can be tried with a real client,
// and drives the library's periodic work with the stage "tick" once a second.
// --config, --service and --runtime tell the library, before it is loaded,
// its configuration folder, the kind of service process it runs in and its
// run-time folder.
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
#include <condition_variable>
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
#include "tools/HostSession.h"

namespace {

using namespace gs::host;

// Beyond this many open sessions a new client is turned away at once.
constexpr size_t kMaxSessions = 256;
constexpr const char* kBusy = "421 4.3.2 gatesifter-host Error: too many connections";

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
    "usage: gatesifter-host [OPTIONS] --stage STAGE [--greeting TEXT]\n"
    "       gatesifter-host [OPTIONS] [--timeout SECONDS] --listen ADDRESS:PORT\n"
    "       gatesifter-host --help\n"
    "OPTIONS: --library PATH, --config FOLDER, --service NAME (SMTP, Control, ...), --runtime FOLDER\n"
    "PATH is the plug-in's file, a relative one from the current folder (default: libgatesifter.so\n"
    "beside the host, or in the library folder once installed). SECONDS (1-3600, default 30) is how\n"
    "long a silent client is kept. ADDRESS is an IPv4 address or an IPv6 address in brackets; stop\n"
    "--listen with Ctrl-C.\n";

// --library names a file: one without a folder is the one in the current
// folder, not a name for the loader to search its library folders for.
std::string LibraryFile(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// The stage that runs the library's periodic work, and how often.
constexpr const char* kTickStage = "tick";
constexpr auto kTickInterval = std::chrono::seconds(1);

// What the library reads from the host's environment when it is loaded.
struct THostSetting {
  const char* Option;
  const char* Variable;
};
constexpr THostSetting kHostSettings[] = {
    {"--config", "GATESIFTER_CONFIG"},
    {"--service", "GATESIFTER_SERVICE"},
    {"--runtime", "GATESIFTER_RUNTIME"},
};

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

// SIGINT and SIGTERM, which stop --listen.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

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
    // Blocked since before the library was loaded (main), so no thread of
    // the library or of a session takes them.
    const sigset_t stopSignals = StopSignals();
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

    // The library's periodic work on a thread of its own: a slow run never
    // keeps a client from its banner.
    std::thread ticker([this] { TickLoop(); });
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
    {
      std::lock_guard<std::mutex> guard(FTickLock);
      FStopTicks = true;
    }
    FTickWake.notify_all();
    ticker.join();
    close(server);
    close(stop);
    Reap(true);
    return 0;
  }

private:
  // The library's periodic work, a second apart until the stop.
  void TickLoop() {
    THostContext quiet;
    quiet.Verbose = false;
    std::unique_lock<std::mutex> guard(FTickLock);
    while (!FStopTicks) {
      guard.unlock();
      FMilterProc(&quiet, HostCallback, kTickStage);
      guard.lock();
      FTickWake.wait_for(guard, kTickInterval, [this] { return FStopTicks; });
    }
  }
  std::mutex FTickLock;
  std::condition_variable FTickWake;
  bool FStopTicks = false;  // under FTickLock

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
    const THostSetting* setting = nullptr;
    for (const THostSetting& s : kHostSettings)
      if (arg == s.Option) setting = &s;
    if (!setting && arg != "--library" && arg != "--stage" && arg != "--greeting" && arg != "--listen" &&
        arg != "--timeout") {
      std::fprintf(stderr, "unknown option: %s\n%s", Printable(arg).c_str(), kUsage);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (setting) {
      setenv(setting->Variable, value.c_str(), 1);
      continue;
    }
    if (arg == "--library") library = LibraryFile(value);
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
  if (!listenAddress.empty()) {
    // Before the library starts threads of its own, which inherit the mask.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  }
  // Kept mapped after dlclose: its unload hook does the cleaning up, and the
  // memory goes with the process.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    std::fprintf(stderr, "Cannot load library: %s (%s)\n", library.c_str(), dlerror());
    return 1;
  }
  auto milterProc = reinterpret_cast<TMilterProc>(dlsym(handle, "MilterProc"));
  if (!milterProc) {
    std::fprintf(stderr, "MilterProc not found in %s\n", library.c_str());
    return 1;
  }
  if (!listenAddress.empty()) {
    const int rc = TServer(milterProc, static_cast<int>(timeout)).Run(listenAddress);
    // Unloaded, the library closes and removes the sockets it made in the
    // run-time folder: a stop by SIGTERM leaves none behind.
    dlclose(handle);
    return rc;
  }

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
