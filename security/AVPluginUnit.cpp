#include "security/AVPluginUnit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <shared_mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnit.h"
#include "security/AV_AVG.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

struct TDispatcher {
  // Scans and queries hold it shared while they call into the engines; the
  // take-down holds it alone, so that no library is freed under a scan.
  std::shared_mutex InUse;
  // Under the AV lock: the missing engines were logged since the last
  // take-down.
  bool NoEngineLogged = false;
};

TDispatcher* gDispatcher = nullptr;
std::atomic<bool> gEnginesReady{false};
// The calling thread's nesting in the "AVThreadSession" pool.
thread_local int32_t tAVSessionCounter = 0;

// Enters the pool; False when the wait ran out.
bool EnterPool(const std::string& name, int32_t timeoutMs) {
  return ThreadSessionLock(AVThreadSession(), true, tAVSessionCounter, name, static_cast<uint32_t>(timeoutMs));
}

void LeavePool() { ThreadSessionLock(AVThreadSession(), false, tAVSessionCounter, std::string(), 0); }

// Tries the switched-on engines; the caller holds the AV lock.
bool LoadEngines(bool startBackground) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  bool result = false;
  const auto ready = [&] {
    gEnginesReady.store(true);
    result = true;
  };
  try {
    if (settings.AvastEnabled && AvastLoad(std::string())) ready();
    if (settings.SymantecEnabled && SymantecLoad()) ready();
    if (settings.AVGEnabled) {
      AVGStart();
      ready();
    }
    if (ServerSettings().KasperskyEnabled && KasperskyLoad(std::string())) {
      ready();
      if (startBackground) KasperskyStartBackgroundInit();
    }
  } catch (const std::exception&) {
    // A failed load ends the bring-up; what came up stays up.
  }
  return result;
}

}  // namespace

int32_t AVRemainingTime(int32_t TimeoutMs, int32_t Spent) {
  const int64_t left = static_cast<int64_t>(TimeoutMs) - Spent;
  if (left == 0) return -1;
  return static_cast<int32_t>(std::max<int64_t>(left, INT32_MIN));
}

bool AVInitEngines(bool StartBackground) {
  if (gEnginesReady.load()) return true;
  if (!gDispatcher) return false;
  TAVSessionGuard lock;
  // Another thread may have brought the engines up while this one waited.
  if (gEnginesReady.load()) return true;
  const bool result = LoadEngines(StartBackground);
  if (!result && !gDispatcher->NoEngineLogged) {
    // The scans pass unscanned from now on: said once until the take-down.
    gDispatcher->NoEngineLogged = true;
    WriteLog(ltError, kLogSystemSource, kAVNoEngineText, 1, 0);
  }
  return result;
}

bool AVEnginesReady() { return gEnginesReady.load(); }

bool AVScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t TimeoutMs,
                int32_t* Code, int32_t* Waited, const std::string& Sender) {
  VirusName.clear();
  Flags = 0;
  const uint32_t start = TickCount();
  if (TimeoutMs == 0 && Waited) *Waited = 0;
  if (FileName.empty() || !AVInitEngines(false)) {
    if (Code) *Code = kAVCodeNoEngine;
    return false;
  }
  // A budget already overrun waits for nothing.
  if (TimeoutMs < 0 || !EnterPool(kAVThreadSessionName, TimeoutMs)) {
    if (Code) *Code = kAVCodeNoSession;
    if (Waited) *Waited = TimeoutMs;
    return false;
  }
  bool result = false;
  try {
    if (TimeoutMs != 0) {
      const int32_t spent = static_cast<int32_t>(TickCount() - start);
      TimeoutMs = AVRemainingTime(TimeoutMs, spent);
      if (Waited) *Waited = spent;
    }
    if (TimeoutMs < 0) {
      if (Code) *Code = kAVCodeNoSession;
    } else {
      std::shared_lock<std::shared_mutex> inUse(gDispatcher->InUse);
      const uint32_t scanStart = TickCount();
      if (AvastLoaded()) result = AvastScanFile(FileName, VirusName, Flags);
      if (!result && SymantecReady()) result = SymantecScanFile(FileName, VirusName, Flags);
      if (!result && AVGReady()) result = AVGScanFile(FileName, VirusName, Flags, Code);
      if (!result && KasperskyLoaded())
        result = KasperskyScanFile(FileName, VirusName, Flags, TimeoutMs, Code, Sender);
      LogPerformance(static_cast<int32_t>(TickCount() - scanStart), kAVScanPerformanceText + FileName, true);
    }
  } catch (const std::exception&) {
    // The verdict stays as far as it was reached.
  }
  LeavePool();
  return result;
}

bool AVGetDBInfo(TAVDBInfo& Info, bool UseCache) {
  Info = TAVDBInfo();
  if (!AVInitEngines(false)) return false;
  EnterPool(std::string(), 0);
  bool result = false;
  try {
    std::shared_lock<std::shared_mutex> inUse(gDispatcher->InUse);
    const uint32_t start = TickCount();
    if (AvastLoaded()) result = AvastDBInfo(Info);
    if (AVGReady()) result = AVGDBInfo(Info);
    if (KasperskyLoaded()) result = KasperskyDBInfo(Info, UseCache);
    LogPerformance(static_cast<int32_t>(TickCount() - start), kAVDBInfoPerformanceText, true);
  } catch (const std::exception&) {
  }
  LeavePool();
  return result;
}

bool AVDoneEngines() {
  if (!gDispatcher) return true;
  // Kaspersky's background thread takes the AV lock: it is stopped first.
  KasperskyStopBackgroundInit();
  std::unique_lock<std::shared_mutex> inUse(gDispatcher->InUse);
  TAVSessionGuard lock;
  try {
    if (AvastLoaded()) AvastUnload();
    if (SymantecLoaded()) SymantecUnload();
    if (AVGReady()) AVGStop();
    if (KasperskyLoaded()) KasperskyUnload();
  } catch (const std::exception&) {
  }
  gEnginesReady.store(false);
  gDispatcher->NoEngineLogged = false;
  return true;
}

void InitializeAVPluginUnit() {
  if (!gDispatcher) gDispatcher = new TDispatcher();
}

void FinalizeAVPluginUnit() {
  AVDoneEngines();
  delete gDispatcher;
  gDispatcher = nullptr;
}

}  // namespace gs
