// Calls from the foundation, crypto and networking units up into the server
// runtime core (and the layers above it), and the runtime values they read.
// The runtime fills these in at its unit start-up; until then the defaults
// keep the lower units working on their own:
//   WriteLogLine             the foundation's LogError hook
//   SaveStringToFileCached   makes the folder and saves (no directory-cache
//                            bookkeeping)
//   ServiceTypeName          empty text
//   CallServiceCommand       False (no command pipe below the runtime)
// The settings they read are in the settings snapshot
// (Components/Lib/ServerSettings.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {


struct TRuntimeHooks {
  void (*WriteLogLine)(uint32_t ThreadId, uint32_t LogType, const std::string& Source, const std::string& Msg,
                       uint32_t Level, uint32_t Flags);
  bool (*SaveStringToFileCached)(const std::string& S, const std::string& FileName, bool DeleteIfEmpty, bool Append,
                                 bool UTF8, bool Safe);
  std::string (*ServiceTypeName)(uint8_t Service, bool Short, bool Alt);
  // One command over the service's command pipe: Name and the first further
  // argument (the other six empty), a new connection, no time-out.
  bool (*CallServiceCommand)(uint8_t Service, int32_t Command, std::string& Reply, const std::string& Name,
                             const std::string& Arg1);
};

// The process's hooks (the defaults until someone assigns them).
TRuntimeHooks& RuntimeHooks();
// Back to the defaults (noted for SEAMS.md).
void ResetRuntimeHooks();
// Notes each hook served when it differs from its default; its filler calls
// it after assigning them.
void NoteRuntimeHooks();

}  // namespace gs
