// The sample host's SMTP session: reads a client's command lines, hands the
// greeting to the plug-in and answers. Shared by the host program and the
// fuzz harness that feeds the session a client's bytes.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/DescriptorIO.h"
#include "plugin/MilterProc.h"

namespace gs::host {

using TMilterProc = decltype(&MilterProc);
using TClock = std::chrono::steady_clock;

// RFC 5321 4.5.3.1: a command line is at most 512 octets with its CR LF, a
// text line of a message at most 1000.
inline constexpr size_t kMaxCommandLine = 510;
inline constexpr size_t kMaxTextLine = 998;

inline constexpr const char* kBanner = "220 gatesifter-host ESMTP";
inline constexpr const char* kTooLong = "500 5.5.2 Error: line too long";
inline constexpr const char* kNulByte = "500 5.5.2 Error: NUL byte in command line";
inline constexpr const char* kTimeout = "421 4.4.2 gatesifter-host Error: timeout exceeded";
inline constexpr const char* kShutdown = "421 4.3.2 gatesifter-host Error: shutting down";

inline std::mutex logLock;
// Off for programs that drive sessions without an operator (the fuzz harness).
inline std::atomic<bool> LogEnabled{true};

// Log lines go to the operator's terminal: bytes from clients are shown as
// \xNN unless printable ASCII, so no client can send terminal controls.
inline std::string Printable(const std::string& text) {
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
__attribute__((format(printf, 1, 2))) inline void Log(const char* format, ...) {
  if (!LogEnabled) return;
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

inline std::string ElementText(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = xml.find(open);
  if (a == std::string::npos) return {};
  const size_t b = xml.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return xml.substr(a + open.size(), b - a - open.size());
}

inline std::string XmlEscape(const std::string& text) {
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
inline const char* HostCallback(void* context, const char* command) {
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

// One client's SMTP session, run on its own thread.
class TSession {
public:
  TSession(int fd, unsigned id, TMilterProc milterProc, int timeoutSeconds, const std::atomic<bool>& stopping)
      : FFd(fd), FId(id), FMilterProc(milterProc), FTimeout(std::chrono::seconds(timeoutSeconds)),
        FStopping(stopping) {}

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

  // A client that stops reading holds each part of the reply at most one
  // time-out.
  bool Send(const std::string& line) {
    const std::string data = line + "\r\n";
    return SendFully(FFd, data.data(), data.size(), static_cast<int>(std::chrono::milliseconds(FTimeout).count()));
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
      const int ready = WaitDescriptor(FFd, POLLIN, static_cast<int>(left));
      if (ready < 0) return TRead::Closed;
      if (ready == 0) return TRead::TimedOut;
      char chunk[4096];
      const ssize_t n = ReceiveSome(FFd, chunk, sizeof(chunk), 0);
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

}  // namespace gs::host
