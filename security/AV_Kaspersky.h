// The Kaspersky adapter: the engine library in "kaspersky/bin" under the
// installation folder. Its scanner is initialised lazily (at most one server
// process at a time, under the mutex "Global\KasperskyMutex"), failing
// initialisations are retried three times and then at most every 10
// minutes, and a broken engine is reinitialised at most every 15 minutes.
// The last database information is kept in "bases/avdbinfo.dat" under the
// engine folder.
#pragma once

#include <cstdint>
#include <string>

#include "security/AVEngineShared.h"

namespace gs {

// The engine library's entry points (C calls).
extern "C" {
typedef int32_t (*TScanner_Load)(const char* Folder);
typedef int32_t (*TScanner_Unload)();
typedef int32_t (*TScanner_Init)(const char* TempFolder, int32_t Reserved1, uint32_t Flags, int32_t Reserved2,
                                 int32_t Threads, int32_t Reserved3, void* Callback, int32_t Mode);
typedef int32_t (*TScanner_Uninit)();
// Fills Status and, for a virus, Name (255 bytes, zero-terminated).
typedef int32_t (*TScanner_ScanFile)(const char* FileName, int32_t Mode, uint32_t Flags, int32_t Reserved,
                                     int32_t TimeoutMs, int32_t* Status, char* Name, const char* Context);
// Fills a 28-byte record: count at 0, year at 4, month at 8, day at 12.
typedef uint32_t (*TScanner_GetDatabaseInfo)(uint8_t* Information);
typedef int32_t (*TScanner_GetVersion)(uint32_t* High, uint32_t* Low);
}

inline constexpr const char* kKasperskyFolder = "kaspersky/bin";
inline constexpr const char* kKasperskyMutexName = "Global\\KasperskyMutex";
inline constexpr const char* kKasperskyCacheFile = "bases/avdbinfo.dat";
inline constexpr size_t kKasperskyNameSize = 255;
inline constexpr size_t kKasperskyDBRecordSize = 28;
inline constexpr int32_t kKasperskyDefaultTimeoutMs = 30000;
inline constexpr int32_t kKasperskyMaxAttempts = 3;
inline constexpr int64_t kKasperskyRetryMs = 10 * 60 * 1000;
inline constexpr int64_t kKasperskyReinitMs = 15 * 60 * 1000;
// A placeholder for the context text of a scan without a sender.
inline constexpr const char* kKasperskyNoSender = "nobody@localhost";

// Loads the library from Folder ("" for the default folder), resolves its
// entry points and loads the scanner; True when loaded (also when it already
// was). The scanner is not initialised here.
bool KasperskyLoad(const std::string& Folder);
bool KasperskyLoaded();
bool KasperskyInitialised();
// The engine folder of the last load ("" before one).
std::string KasperskyFolder();
// Uninitialises and frees the library (under the AV lock).
void KasperskyUnload();

// Initialises the scanner under the AV lock when it is not, within the
// attempt limit.
void KasperskyInit();
// Uninitialises and initialises the scanner again, at most every 15 minutes.
void KasperskyReinit();
// The scanner's initialisation under the system-wide mutex.
void KasperskyInitLocked();
bool KasperskyScannerInit();
void KasperskyUninit();

// True when the engine reports the file; Code gets the engine's status (0
// to 10), or 8 when the engine is not available.
bool KasperskyScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t TimeoutMs,
                       int32_t* Code, const std::string& Sender);
bool KasperskyDBInfo(TAVDBInfo& Info, bool UseCache);

// The background initialisation: a thread that runs KasperskyInit once.
// Started under the AV lock; stopped and joined by its owner here.
void KasperskyStartBackgroundInit();
void KasperskyStopBackgroundInit();

// The clock of the attempt and reinitialisation limits, in milliseconds
// from any fixed point (tests turn it); nullptr: the monotonic clock.
using TKasperskyClock = int64_t (*)();
TKasperskyClock SetKasperskyClock(TKasperskyClock Clock);

void InitializeAVKaspersky();
void FinalizeAVKaspersky();

}  // namespace gs
