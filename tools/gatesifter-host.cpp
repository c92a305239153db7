// gatesifter-host: loads libgatesifter.so as a mail server would and plays the
// host side of MilterProc. One-shot mode calls one stage and prints the
// commands exchanged; --listen runs a minimal SMTP front on a loopback port.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "plugin/MilterProc.h"

namespace {

using TMilterProc = decltype(&MilterProc);

struct HostContext {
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

// The host's answer to one command of the plug-in.
const char* HostCallback(void* context, const char* command) {
  auto* host = static_cast<HostContext*>(context);
  const std::string text = command ? command : "";
  const std::string name = ElementText(text, "name");
  if (name == "getprop") {
    const std::string variable = ElementText(text, "arg1");
    host->LastReply = "<result>" + (variable == "%%temp%%" ? host->Greeting : std::string()) + "</result>";
  } else if (name == "setprop") {
    host->Properties[ElementText(text, "arg1")] = ElementText(text, "arg2");
    host->LastReply = "<result>1</result>";
  } else {
    host->LastReply = "<result></result>";
  }
  if (host->Verbose) {
    std::printf("> %s\n< %s\n", text.c_str(), host->LastReply.c_str());
    std::fflush(stdout);
  }
  return host->LastReply.c_str();
}

std::string DefaultLibrary(const char* argv0) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/libgatesifter.so";
}

void Usage() {
  std::fprintf(stderr,
               "usage: gatesifter-host [--library PATH] --stage STAGE [--greeting TEXT]\n"
               "       gatesifter-host [--library PATH] --listen 127.0.0.1:PORT\n");
}

bool SendLine(int fd, const std::string& line) {
  const std::string data = line + "\r\n";
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one line (without its CR LF); false at end of input. Lines are cut at
// 4096 bytes so a client cannot grow the buffer without bound.
bool ReadLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const size_t lf = buffer.find('\n');
    if (lf != std::string::npos || buffer.size() >= 4096) {
      const size_t end = lf == std::string::npos ? buffer.size() : lf;
      line = buffer.substr(0, end);
      buffer.erase(0, lf == std::string::npos ? end : end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    char chunk[1024];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string UpperVerb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

void ServeSession(int fd, TMilterProc milterProc) {
  std::string buffer, line;
  SendLine(fd, "220 gatesifter-host ESMTP");
  while (ReadLine(fd, buffer, line)) {
    const std::string verb = UpperVerb(line);
    if (verb == "HELO" || verb == "EHLO") {
      HostContext host;
      host.Greeting = line;
      host.Verbose = false;
      const int32_t rc = milterProc(&host, HostCallback, "helo");
      std::printf("%s -> %d\n", line.c_str(), rc);
      std::fflush(stdout);
      if (rc == 3) {
        SendLine(fd, host.Properties["responsestr"]);
        return;
      }
      SendLine(fd, "250 gatesifter-host");
    } else if (verb == "DATA") {
      SendLine(fd, "354 End data with <CR><LF>.<CR><LF>");
      while (ReadLine(fd, buffer, line) && line != ".") {
      }
      SendLine(fd, "250 OK");
    } else if (verb == "QUIT") {
      SendLine(fd, "221 Bye");
      return;
    } else {
      SendLine(fd, "250 OK");
    }
  }
}

int Listen(const std::string& address, TMilterProc milterProc) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    Usage();
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad listen address: %s\n", address.c_str());
    return 2;
  }
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(server, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof(sa);
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("listening on %s:%u\n", address.substr(0, colon).c_str(), ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = accept(server, nullptr, nullptr);
    if (client < 0) continue;
    ServeSession(client, milterProc);
    close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = DefaultLibrary(argv[0]), stage, greeting, listenAddress;
  bool haveStage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--library") library = value();
    else if (arg == "--stage") { stage = value(); haveStage = true; }
    else if (arg == "--greeting") greeting = value();
    else if (arg == "--listen") listenAddress = value();
    else {
      Usage();
      return 2;
    }
  }
  if (!haveStage && listenAddress.empty()) {
    Usage();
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
  if (!listenAddress.empty()) return Listen(listenAddress, milterProc);

  HostContext host;
  host.Greeting = greeting;
  const int32_t rc = milterProc(&host, HostCallback, stage.c_str());
  std::printf("return code: %d\n", rc);
  for (const auto& [name, value] : host.Properties) std::printf("setprop %s = %s\n", name.c_str(), value.c_str());
  dlclose(handle);
  return 0;
}
