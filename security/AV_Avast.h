// The Avast adapter: the engine library in the folder "avast" under the
// installation folder, called through the entry points below.
#pragma once

#include <cstdint>
#include <string>

#include "security/AVEngineShared.h"

namespace gs {

// The record a scan fills through the file callback.
struct TAvastScanResult {
  uint32_t Id;
  uint32_t ResultFlags;  // bit 0 virus (Id names it), bit 1 password-protected
};

// The engine's entry points as the library exports them (C calls).
extern "C" {
// Called by the engine for what it meets in a file; returns 0. Skip is a
// Boolean; Stop points at a byte the callback sets to 1 to end the scan.
typedef int32_t (*TAvastFileCallback)(void* Unused, uint32_t Value, uint32_t Code, int32_t Skip,
                                      TAvastScanResult* Result, uint8_t* Stop);
// Whether a file of Size bytes is scanned (Boolean in and out).
typedef int32_t (*TAvastSizeCallback)(int32_t Limited, uint32_t Size);
typedef int32_t (*TavworkInitialize)(int32_t Reserved, uint32_t Mask, uint32_t Options, uint32_t Areas,
                                     int32_t Depth, TAvastFileCallback FileCallback, TAvastSizeCallback SizeCallback,
                                     void* Context, uintptr_t* Handle);
typedef int32_t (*TavworkClose)(uintptr_t Handle);
typedef int32_t (*TavworkCleanup)();
typedef int32_t (*TavfilesScanReal)(uintptr_t Handle, const char* FileName, TAvastScanResult* Result, void* Extra);
// Fills a 36-byte record whose first 30 bytes are the virus name.
typedef int32_t (*TavscanGetVirusDetails)(uintptr_t Handle, uint32_t Id, uint8_t* Details);
// Fills a 23-byte record: version at 4, record count at 8, date text at 12.
typedef int32_t (*TavscanGetVpsInformation)(uint8_t* Information);
typedef int32_t (*TfsSetAvastDataPath)(const char* Folder);
}

inline constexpr const char* kAvastFolder = "avast";
inline constexpr uint32_t kAvastEncryptedCode = 0xA448;
inline constexpr uint32_t kAvastSizeLimit = 0x1000000;
inline constexpr size_t kAvastDetailsSize = 36;
inline constexpr size_t kAvastNameSize = 30;
inline constexpr size_t kAvastVpsSize = 23;

// Loads the library from Folder ("" for the default folder) and resolves its
// entry points; True when loaded (also when it already was).
bool AvastLoad(const std::string& Folder);
bool AvastLoaded();
// True when the engine reports the file (or refused password-protected
// content); fills VirusName and Flags. Nothing when not loaded.
bool AvastScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags);
bool AvastDBInfo(TAVDBInfo& Info);
// Closes the kept work handle and frees the library (under the AV lock).
void AvastUnload();

// The engine's callbacks, also for the tests of what they record.
int32_t AvastFileCallback(void* Unused, uint32_t Value, uint32_t Code, int32_t Skip, TAvastScanResult* Result,
                          uint8_t* Stop);
int32_t AvastSizeCallback(int32_t Limited, uint32_t Size);
// The database information of a filled 23-byte record.
TAVDBInfo AvastVpsInfo(const uint8_t* Information);

void InitializeAVAvast();
void FinalizeAVAvast();

}  // namespace gs
