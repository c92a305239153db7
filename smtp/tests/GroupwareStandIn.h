// A scripted groupware service on the command pipe's socket, for the tests
// of every caller that works in the groupware over the pipe: it answers from
// canned texts by the command's name and records every command it got.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "platform/RuntimeFolder.h"

namespace gs {
namespace test {

constexpr char kCalendarPipe[] = "TarnvekCalendar";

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

// Routes the groupware's command pipe to the stand-in: the run-time folder
// under Folder, the groupware service named kCalendarPipe. Restores both.
class TGroupwarePipeRoute {
public:
  explicit TGroupwarePipeRoute(const std::string& Folder)
      : FOldFolder(RuntimeFolder()), FOldNames(RuntimeHooks().ServiceTypeName) {
    ForceDirectory(Folder, true);
    SetRuntimeFolder(Folder);
    RuntimeHooks().ServiceTypeName = [](uint8_t service, bool, bool) {
      return service == kServiceCalendar ? std::string(kCalendarPipe) : std::string();
    };
  }
  ~TGroupwarePipeRoute() {
    RuntimeHooks().ServiceTypeName = FOldNames;
    SetRuntimeFolder(FOldFolder);
  }
  TGroupwarePipeRoute(const TGroupwarePipeRoute&) = delete;
  TGroupwarePipeRoute& operator=(const TGroupwarePipeRoute&) = delete;

private:
  std::string FOldFolder;
  decltype(TRuntimeHooks::ServiceTypeName) FOldNames;
};

}  // namespace test
}  // namespace gs
