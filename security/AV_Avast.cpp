/*
 * Loads the Avast library, scans files through its entry points and reads its virus database
 * information. Each scan makes its own work handle and gets its verdict in a TAvastScanResult,
 * whose flags and virus number AvastFileCallback sets. The first successful scan leaves its handle
 * in the shared KeptHandle slot, and AvastUnload closes it. InitializeAVAvast must run before
 * anything can load, and no scan may be running during the unload.
 */
#include "security/AV_Avast.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnit.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

// Work-handle slot values: none yet, and reserved by the scan that will
// keep its handle.
constexpr uintptr_t kNoHandle = 0;
constexpr uintptr_t kReservedHandle = 1;

// The function pointers are usable only while Library is loaded; Loaded tells the other threads
// when that is so.
struct TAvastEngine {
  TLoadedLibrary Library;
  TavworkInitialize Initialize = nullptr;
  TavworkClose Close = nullptr;
  TavworkCleanup Cleanup = nullptr;
  TavfilesScanReal ScanReal = nullptr;
  TavscanGetVirusDetails VirusDetails = nullptr;
  TavscanGetVpsInformation VpsInformation = nullptr;
  TfsSetAvastDataPath SetDataPath = nullptr;
  std::atomic<bool> Loaded{false};
  // The first scan's handle stays open until unload, so that the engine
  // stays initialised between scans.
  std::atomic<uintptr_t> KeptHandle{kNoHandle};
};

TAvastEngine* gAvast = nullptr;

// True for the caller that finds the slot empty and reserves it.
bool AvastReserveHandle() {
  // The test and the store must be one step, or two scans could both reserve the slot and one
  // handle would be lost.
  TAVSessionGuard lock;
  if (gAvast->KeptHandle.load() != kNoHandle) return false;
  gAvast->KeptHandle.store(kReservedHandle);
  return true;
}

// A reserving scan whose handle could not be made gives the slot back: the
// mark must never reach avworkClose, and a later scan may keep its handle.
void AvastReleaseReservation() {
  TAVSessionGuard lock;
  if (gAvast->KeptHandle.load() == kReservedHandle) gAvast->KeptHandle.store(kNoHandle);
}

// A text field of an engine record: up to its first zero byte, trimmed.
std::string RecordText(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  return Trim(std::string_view(text, strnlen(text, size)));
}

}  // namespace

// An encrypted item is flagged even when Skip is set, but a virus counts only with Skip zero and a
// non-zero Value. That value is kept as Id, with which the scan later asks for the name.
int32_t AvastFileCallback(void* /*Unused*/, uint32_t Value, uint32_t Code, int32_t Skip, TAvastScanResult* Result,
                          uint8_t* Stop) {
  if (!Result) return 0;
  if (Code == kAvastEncryptedCode) Result->ResultFlags |= kAVFlagPasswordProtected;
  if (!Skip && Value != 0) {
    if (Stop) *Stop = 1;
    Result->ResultFlags |= kAVFlagVirus;
    Result->Id = Value;
  }
  return 0;
}

// A size of exactly kAvastSizeLimit is still accepted, and without Limited there is no bound.
int32_t AvastSizeCallback(int32_t Limited, uint32_t Size) { return Limited && Size > kAvastSizeLimit ? 0 : 1; }

bool AvastLoad(const std::string& Folder) {
  if (!gAvast) return false;
  if (gAvast->Loaded.load()) return true;
  const std::string folder = Folder.empty() ? AVEngineFolder(kAvastFolder) : AVFolderPath(Folder);
  if (folder.empty()) return false;
  TAvastEngine& engine = *gAvast;
  // A missing required entry point unloads the library again and leaves Loaded false, so a later
  // call can retry.
  if (!AVLoadEngineLibrary(engine.Library, folder, ContentSecuritySettings().AvastLibrary) ||
      !AVBindEntryPoints(engine.Library, std::pair{&engine.Initialize, "avworkInitialize"},
                         std::pair{&engine.Close, "avworkClose"}, std::pair{&engine.ScanReal, "avfilesScanReal"},
                         std::pair{&engine.VirusDetails, "avscanGetVirusDetails"},
                         std::pair{&engine.VpsInformation, "avscanGetVpsInformation"}))
    return false;
  // Optional: the clean-up and the data folder.
  engine.Library.Bind(engine.Cleanup, "avworkCleanup");
  engine.Library.Bind(engine.SetDataPath, "fsSetAvastDataPath");
  // The engine finds its data through the folder it is told, never through
  // the process's working folder.
  if (engine.SetDataPath) engine.SetDataPath(folder.c_str());
  // Set last, so that a thread seeing it true also finds the entry points bound and the data
  // folder set.
  engine.Loaded.store(true);
  return true;
}

bool AvastLoaded() { return gAvast && gAvast->Loaded.load(); }

bool AvastScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags) {
  if (!AvastLoaded()) return false;
  TAvastEngine& engine = *gAvast;
  const bool keep = AvastReserveHandle();
  uintptr_t handle = kNoHandle;
  if (engine.Initialize(0, 0xFFFFFFFFu, 0x80FD, 0x820000, 32, AvastFileCallback, AvastSizeCallback, nullptr,
                        &handle) != 0) {
    // A non-zero result means there is no handle to close, only the reservation to undo.
    if (keep) AvastReleaseReservation();
    return false;
  }
  // Replaces the mark with the real handle, which from now on belongs to AvastUnload.
  if (keep) engine.KeptHandle.store(handle);
  // Closes an unkept handle on every way out, exceptions included, and only after VirusDetails has
  // used it.
  struct TCloser {
    TAvastEngine& Engine;
    uintptr_t Handle;
    bool Keep;
    ~TCloser() {
      if (!Keep) Engine.Close(Handle);
    }
  } closer{engine, handle, keep};

  TAvastScanResult result{};
  engine.ScanReal(handle, FileName.c_str(), &result, nullptr);
  if (result.ResultFlags & kAVFlagVirus) {
    Flags |= kAVFlagVirus;
    uint8_t details[kAvastDetailsSize] = {};
    engine.VirusDetails(handle, result.Id, details);
    // The length bound makes a name without a zero byte end at kAvastNameSize.
    VirusName = RecordText(details, kAvastNameSize);
    if (VirusName.empty()) VirusName = kAVUnknownVirus;
    return true;
  }
  if (result.ResultFlags & kAVFlagPasswordProtected) {
    // The flag reaches the caller in either case, but only the reject setting turns it into a
    // report; otherwise AVScanFile goes on to the next engine.
    Flags |= kAVFlagPasswordProtected;
    if (ContentSecuritySettings().AVRejectPasswordProtected) {
      VirusName = kAVPasswordProtected;
      return true;
    }
  }
  return false;
}

// Reads the version at byte 4, the count at 8 and up to 11 bytes of date at 12. "17.05.2024"
// splits into day, month and year and is passed on in reverse order; if that makes no date, the
// engine's text stays.
TAVDBInfo AvastVpsInfo(const uint8_t* Information) {
  TAVDBInfo info;
  info.Date = AVShortText(RecordText(Information + 12, 11), kAVDBDateMax);
  if (!info.Date.empty()) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t dot; (dot = info.Date.find('.', from)) != std::string::npos; from = dot + 1)
      parts.push_back(info.Date.substr(from, dot - from));
    parts.push_back(info.Date.substr(from));
    if (parts.size() == 3) AVDateText(AnsiToInt(parts[2]), AnsiToInt(parts[1]), AnsiToInt(parts[0]), info.Date);
  }
  const uint32_t version = AVLoadLE32(Information + 4);
  char text[24];
  // 0x00240517 becomes "2405-17". Leading zeros are dropped, so a low byte of 0x05 prints as "5".
  std::snprintf(text, sizeof text, "%x-%x", version >> 8, version & 0xFF);
  info.Version = text;
  info.Count = static_cast<int32_t>(AVLoadLE32(Information + 8));
  return info;
}

bool AvastDBInfo(TAVDBInfo& Info) {
  Info = TAVDBInfo();
  if (!AvastLoaded()) return false;
  uint8_t information[kAvastVpsSize] = {};
  gAvast->VpsInformation(information);
  Info = AvastVpsInfo(information);
  return true;
}

void AvastUnload() {
  if (!AvastLoaded()) return;
  TAvastEngine& engine = *gAvast;
  // Cleared first, so that later callers see the engine as gone before its handle and code are.
  engine.Loaded.store(false);
  const uintptr_t kept = engine.KeptHandle.exchange(kNoHandle);
  // The reservation mark is no handle and must not be passed to Close.
  if (kept != kNoHandle && kept != kReservedHandle) {
    engine.Close(kept);
    if (engine.Cleanup) engine.Cleanup();
  }
  // Must come last, because Close and Cleanup are code inside this library.
  engine.Library.Unload();
}

void InitializeAVAvast() {
  if (!gAvast) gAvast = new TAvastEngine();
}

// Does not close the kept handle; AvastUnload has to run before this for that.
void FinalizeAVAvast() {
  delete gAvast;
  gAvast = nullptr;
}

}  // namespace gs
