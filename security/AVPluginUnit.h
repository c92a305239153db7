// The antivirus engine dispatcher: hands a file to the engines the server is
// set to use (Avast, Symantec, AVG, Kaspersky, in that order, until one
// reports it) and reports their virus databases. The engines are brought up
// on first use and taken down at unload; at most as many scans run at once
// as the "AVThreadSession" pool lets in.
#pragma once

#include <cstdint>
#include <string>

#include "security/AVEngineShared.h"

namespace gs {

inline constexpr const char* kAVScanPerformanceText = "AVSCANFILE:";
inline constexpr const char* kAVDBInfoPerformanceText = "AVGetDBInfo";
inline constexpr const char* kAVNoEngineText =
    "Antivirus: no engine could be brought up, files are not scanned by any engine";

// Brings up the switched-on engines once; True when an engine is ready.
// StartBackground starts Kaspersky's initialisation on a thread of its own.
bool AVInitEngines(bool StartBackground);
// True when an engine reports the file (a virus, or password-protected
// content the server refuses). TimeoutMs bounds the wait for an engine
// session and the scan (0: no limit). Code (if given) gets 8 when no engine
// is available or FileName is empty, 99 when no session could be had in
// time, or Kaspersky's status; Waited (if given) the time spent waiting.
bool AVScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t TimeoutMs,
                int32_t* Code, int32_t* Waited, const std::string& Sender);
// The database information of the ready engines: the last one asked wins.
bool AVGetDBInfo(TAVDBInfo& Info, bool UseCache);
// Takes every engine down; waits for the scans under way. Returns True.
bool AVDoneEngines();
bool AVEnginesReady();

// The time left of a scan's budget after Spent ms of waiting: -1 (nothing
// left) when it is used up exactly, negative when overrun.
int32_t AVRemainingTime(int32_t TimeoutMs, int32_t Spent);

void InitializeAVPluginUnit();
void FinalizeAVPluginUnit();

}  // namespace gs
