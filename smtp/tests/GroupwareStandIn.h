// A scripted groupware service on the command pipe's socket, for the suites
// of the SMTP engine and of the units that reach the groupware through it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "net/PipeObjs.h"

namespace gs::test {

// The pipe name the suites give the calendar service.
inline constexpr char kCalendarPipe[] = "TarnvekCalendar";

// The groupware service: each connection brings one command (eight Base64
// fields joined by ";": the name, then its arguments); the reply comes from
// Script by the command's name.
class TGroupwareStandIn {
public:
  using TScript = std::function<std::string(const std::vector<std::string>& Args)>;

  explicit TGroupwareStandIn(std::map<std::string, TScript> Script)
      : FScript(std::move(Script)), FServer(kCalendarPipe, 0), FThread([this] { Serve(); }) {}
  ~TGroupwareStandIn() {
    FServer.Disconnect();
    FThread.join();
  }

  // Each command as "Name a1|a2|..." (trailing empty arguments left out;
  // calendar texts shown as <cal>, kept whole in Calendars).
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCalls;
  }
  std::vector<std::string> Calendars() {
    std::lock_guard<std::mutex> guard(FLock);
    return FCalendars;
  }

private:
  static bool ReadCommand(TPipe& pipe, std::string& payload) {
    std::string head;
    if (!pipe.ReadStr(head, 8, true) || head.size() != 8) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const uint32_t len = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
    return len >= 4 && (len == 4 || pipe.ReadStr(payload, len - 4, true));
  }

  void Serve() {
    while (FServer.Connect()) {
      std::string payload;
      if (!ReadCommand(FServer, payload)) continue;
      std::vector<std::string> args;
      for (const std::string& field : Split(payload, ';')) args.push_back(Base64DecodeStr(field));
      args.resize(6);
      const auto script = FScript.find(args[0]);
      const std::string reply = script == FScript.end() ? std::string() : script->second(args);
      Record(args);
      FServer.WriteLenStr(reply);
    }
  }

  static std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
      if (c == separator)
        parts.emplace_back();
      else
        parts.back() += c;
    }
    return parts;
  }

  void Record(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> guard(FLock);
    size_t last = args.size();
    while (last > 1 && args[last - 1].empty()) --last;
    std::string line = args[0];
    for (size_t k = 1; k < last; ++k) {
      line += k == 1 ? " " : "|";
      if (args[k].rfind("BEGIN:VCALENDAR", 0) == 0) {
        line += "<cal>";
        FCalendars.push_back(args[k]);
      } else {
        line += args[k];
      }
    }
    FCalls.push_back(line);
  }

  std::map<std::string, TScript> FScript;
  TPipeServer FServer;
  std::mutex FLock;
  std::vector<std::string> FCalls, FCalendars;
  std::thread FThread;
};

}  // namespace gs::test
