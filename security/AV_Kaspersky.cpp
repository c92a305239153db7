/*
 * Runs a scan engine through function pointers bound at load, all held in one heap record that
 * InitializeAVKaspersky creates and FinalizeAVKaspersky deletes. The engine passes through two
 * stages: loading binds the entry points and sets Loaded, and the first scan, database query or
 * background thread that needs the scanner initialises it and sets Initialised. Both flags are
 * atomic so that callers can test them without the AV lock, while the attempt limits are worked
 * out under it. Scans themselves run without taking that lock here. A bad scan status or database
 * result leads to KasperskyReinit, which has a time limit of its own.
 */
#include "security/AV_Kaspersky.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "mime/MimeUnitAddress.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/ServiceUnit.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

constexpr const char* kTooOftenText = "Kaspersky initialization not performed - requested too often";
constexpr const char* kReinitText = "Kaspersky reinitialization performed";
constexpr const char* kUninitText = "AV uninitialization called from ";
constexpr const char* kInitErrorText = "AntiVirus Initialization Error ";
constexpr const char* kDBInfoErrorText = "Control Anti-Virus DBInfo ";
constexpr const char* kDateErrorText = "Control Anti-Virus DBInfo date error: ";
constexpr const char* kDateConversionText = "Control Anti-Virus Date conversion exception ";
constexpr const char* kDateFieldsText = "year=%d, month=%d, day=%d";
constexpr const char* kContextText = "[from:%s]";
// Marks a time that was not taken yet. Zero would not do, as a replaced clock may start there.
constexpr int64_t kNever = -1;
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// Database queries that fail with these leave the engine as it is.
constexpr uint32_t kNoReinitResults[] = {0x80040258, 0x80040259, 0x8004025C, 0x8004025D, 0x8004025E,
                                         0x80040260, 0x80040262, 0x80040263, 0x80040264};

class TBackgroundInitThread : public TSafeThread {
public:
  TBackgroundInitThread() : TSafeThread(false) {}

protected:
  void Execute() override;
};

// The pointers lead into Library, so they are of use only while it stays loaded.
struct TKasperskyEngine {
  TLoadedLibrary Library;
  TScanner_Load ScannerLoad = nullptr;
  TScanner_Unload ScannerUnload = nullptr;
  TScanner_Init ScannerInit = nullptr;
  TScanner_Uninit ScannerUninit = nullptr;
  TScanner_ScanFile ScanFile = nullptr;
  TScanner_GetDatabaseInfo DatabaseInfo = nullptr;
  TScanner_GetVersion Version = nullptr;
  std::atomic<bool> Loaded{false};
  std::atomic<bool> Initialised{false};
  // Under the AV lock.
  std::string Folder;
  // Counts finished initialisations, successful or not, and stops at kKasperskyMaxAttempts.
  int32_t Attempts = 0;
  int64_t LastAttempt = kNever;
  int64_t LastReinit = kNever;
  // The background thread; its own lock, since the thread's stop may not
  // wait for the AV lock.
  std::mutex BackgroundLock;
  TThreadPtr<TBackgroundInitThread> Background;
};

TKasperskyEngine* gKaspersky = nullptr;
std::atomic<TKasperskyClock> gClock{nullptr};

int64_t Now() {
  // The clock is read once into a local, so a swap to nullptr between the test and the call does
  // no harm.
  if (const TKasperskyClock clock = gClock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// KasperskyInit's work; the caller holds the AV lock.
void InitHoldingLock() {
  TKasperskyEngine& engine = *gKaspersky;
  // Tested again under the lock, since another thread may have initialised the scanner while this
  // one waited.
  if (!engine.Loaded.load() || engine.Initialised.load()) return;
  // The first three attempts run freely, later ones need more than 600000 ms since the last. With
  // attempts ending at 0, 1000 and 2000 ms, a call at 602000 is still refused and one at 602001
  // runs.
  if (engine.Attempts >= kKasperskyMaxAttempts && engine.LastAttempt != kNever &&
      Now() - engine.LastAttempt <= kKasperskyRetryMs) {
    WriteLog(ltAV, kLogSystemSource, kTooOftenText, 1, 0);
    return;
  }
  try {
    KasperskyInitLocked();
    // Taken after the attempt, so the waiting time counts from its end. A scanner that merely
    // refuses to initialise throws nothing and is counted here as well.
    engine.LastAttempt = Now();
    if (engine.Attempts < kKasperskyMaxAttempts) ++engine.Attempts;
  } catch (const std::exception& e) {
    LogErrorException(kInitErrorText, e);
  }
}

std::string CacheFileName() {
  // An empty name tells KasperskyDBInfo to work without a cache. The parts are joined with no
  // separator, so the folder has to end with one.
  const std::string folder = KasperskyFolder();
  return folder.empty() ? folder : folder + kKasperskyCacheFile;
}

// The running thread, taken out under its lock; joined by the caller.
TThreadPtr<TBackgroundInitThread> TakeBackground() {
  std::lock_guard<std::mutex> guard(gKaspersky->BackgroundLock);
  return std::move(gKaspersky->Background);
}

}  // namespace

void TBackgroundInitThread::Execute() {
  // The AV lock is waited for in steps, so that a stop made under that lock
  // ends this thread instead of waiting for it.
  while (!IsTerminated()) {
    if (AVSessionTryLock()) {
      try {
        // A stop may have come between the loop's test and the lock. Exceptions are swallowed so
        // that the unlock below is reached.
        if (!IsTerminated()) InitHoldingLock();
      } catch (...) {
      }
      AVSessionUnlock();
      return;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The folder is stored before the library is tried, so KasperskyFolder and the cached database
// information work even when loading fails.
bool KasperskyLoad(const std::string& Folder) {
  if (!gKaspersky) return false;
  TKasperskyEngine& engine = *gKaspersky;
  if (engine.Loaded.load()) return true;
  const std::string folder = Folder.empty() ? AVEngineFolder(kKasperskyFolder) : AVFolderPath(Folder);
  if (folder.empty()) return false;
  {
    TAVSessionGuard lock;
    engine.Folder = folder;
  }
  if (!AVLoadEngineLibrary(engine.Library, folder, ContentSecuritySettings().KasperskyLibrary) ||
      !AVBindEntryPoints(engine.Library, std::pair{&engine.ScannerLoad, "Scanner_Load"},
                         std::pair{&engine.ScannerUnload, "Scanner_Unload"},
                         std::pair{&engine.ScannerInit, "Scanner_Init"},
                         std::pair{&engine.ScannerUninit, "Scanner_Uninit"},
                         std::pair{&engine.ScanFile, "Scanner_ScanFile"},
                         std::pair{&engine.DatabaseInfo, "Scanner_GetDatabaseInfo"},
                         std::pair{&engine.Version, "Scanner_GetVersion"}))
    return false;
  // The engine is told its folder; the process's working folder stays.
  engine.ScannerLoad(folder.c_str());
  // Set last, because a thread that sees Loaded may call the entry points at once.
  engine.Loaded.store(true);
  return true;
}

bool KasperskyLoaded() { return gKaspersky && gKaspersky->Loaded.load(); }
bool KasperskyInitialised() { return gKaspersky && gKaspersky->Initialised.load(); }

std::string KasperskyFolder() {
  if (!gKaspersky) return std::string();
  TAVSessionGuard lock;
  return gKaspersky->Folder;
}

void KasperskyUnload() {
  if (!KasperskyLoaded()) return;
  // Joined before the lock is taken, so the thread cannot initialise a scanner that is being
  // freed.
  KasperskyStopBackgroundInit();
  TAVSessionGuard lock;
  KasperskyUninit();
  // Cleared before the library goes, so later callers turn back at the KasperskyLoaded test.
  gKaspersky->Loaded.store(false);
  gKaspersky->Library.Unload();
}

// Needs bound entry points and an existing engine record, and tests neither. The flags combine two
// settings: with KasperskyNoHost off and the second option on they are 6 | 0x200 = 0x206.
bool KasperskyScannerInit() {
  TKasperskyEngine& engine = *gKaspersky;
  const std::string temp = ServiceTempPath(stAntivirus, true);
  ForceDirectory(temp, true);
  uint32_t flags = ServerSettings().KasperskyNoHost ? 4 : 6;
  if (ContentSecuritySettings().KasperskySecondOption) flags |= 0x200;
  return engine.ScannerInit(temp.c_str(), 0, flags, 0, 8, 0, nullptr, 1) == 0;
}

// The AV lock holds off threads of this process and the named mutex other processes. Callers take
// the AV lock first, and that order must stay. A refusal by the engine ends as Initialised =
// false, while an exception is passed on after the mutex is released.
void KasperskyInitLocked() {
  TSystemProcessMutex mutex(kKasperskyMutexName);
  mutex.Lock();
  try {
    gKaspersky->Initialised.store(KasperskyScannerInit());
  } catch (...) {
    mutex.Unlock();
    throw;
  }
  mutex.Unlock();
}

// Reports nothing, so callers test KasperskyInitialised afterwards.
void KasperskyInit() {
  if (!gKaspersky) return;
  TAVSessionGuard lock;
  InitHoldingLock();
}

void KasperskyReinit() {
  if (!KasperskyLoaded()) return;
  TKasperskyEngine& engine = *gKaspersky;
  bool done = false;
  {
    TAVSessionGuard lock;
    try {
      // The first call passes, later ones need more than 15 minutes since the last: after one at
      // minute 0, a call at minute 10 does nothing and one at minute 16 runs.
      if (engine.LastReinit == kNever || Now() - engine.LastReinit > kKasperskyReinitMs) {
        // Cleared first, so an exception below leaves the scanner marked uninitialised and the
        // next scan goes through KasperskyInit.
        engine.Initialised.store(false);
        engine.ScannerUninit();
        // Called directly, so the attempt limit of InitHoldingLock does not apply here.
        KasperskyInitLocked();
        engine.LastReinit = Now();
        done = true;
      }
    } catch (...) {
    }
  }
  // Logged after the AV lock is released.
  if (done) WriteLog(ltAV, kLogSystemSource, kReinitText, 1, 0);
}

// Undoes the two stages in reverse. ScannerUnload is called even when the scanner was not
// initialised, as KasperskyLoad has already called ScannerLoad.
void KasperskyUninit() {
  TKasperskyEngine& engine = *gKaspersky;
  if (engine.Initialised.load()) {
    WriteLog(ltAV, kLogSystemSource, kUninitText + ParamStrOf(0, true), 1, 0);
    engine.ScannerUninit();
  }
  engine.ScannerUnload();
  engine.Initialised.store(false);
}

bool KasperskyScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t TimeoutMs,
                       int32_t* Code, const std::string& Sender) {
  const auto unavailable = [&] {
    if (Code) *Code = kAVCodeNoEngine;
    return false;
  };
  if (!KasperskyLoaded()) return unavailable();
  if (!KasperskyInitialised()) KasperskyInit();
  if (!KasperskyInitialised()) return unavailable();
  TKasperskyEngine& engine = *gKaspersky;

  char name[kKasperskyNameSize];
  std::memset(name, ' ', sizeof name);
  const int32_t timeout = TimeoutMs == 0 ? kKasperskyDefaultTimeoutMs : TimeoutMs;
  const int32_t level = ContentSecuritySettings().KasperskyScanLevel;
  // Level 1 and level 2 have their own flags and every other value takes 0x2063. Level 2 with the
  // second option gives 0x8063 | 0x100000 = 0x108063.
  uint32_t flags = level == 1 ? 0x4063 : level == 2 ? 0x8063 : 0x2063;
  if (ContentSecuritySettings().KasperskySecondOption) flags |= 0x100000;
  const std::string address = Sender.empty() ? std::string(kKasperskyNoSender) : ExtractAddress(Sender, true);
  const std::string context = FormatAnsi(kContextText, {address});

  int32_t status = 0;
  // A nonzero return means that the scan itself failed: Status is not looked at, and VirusName and
  // Flags stay as the caller passed them.
  if (engine.ScanFile(FileName.c_str(), 4, flags, 1, timeout, &status, name, context.c_str()) != 0)
    return unavailable();
  bool found = false;
  if (status == 1 || status == 3) {
    Flags |= kAVFlagVirus;
    // The engine leaves the name zero-terminated in the blank-filled buffer.
    VirusName = TrimRight(std::string_view(name, strnlen(name, sizeof name)));
    found = true;
  }
  // A status outside 0 to 10 leaves Code untouched.
  if (status >= 0 && status <= 10 && Code) *Code = status;
  // Password protection is reported through Flags alone; the result stays false.
  if (status == 10) Flags |= kAVFlagPasswordProtected;
  // Done after the answer is taken. The file is not scanned again, so this call still returns
  // false.
  if (status == 4) KasperskyReinit();
  return found;
}

bool KasperskyDBInfo(TAVDBInfo& Info, bool UseCache) {
  Info = TAVDBInfo();
  const std::string cacheFile = CacheFileName();
  // The cache is asked before the engine, so this path needs no loaded library.
  if (UseCache && !cacheFile.empty()) {
    const std::string cached = AVReadFileHead(cacheFile, kAVDBInfoSize);
    if (!cached.empty()) {
      Info = AVDBInfoFromBytes(cached);
      return true;
    }
  }
  if (!KasperskyLoaded()) return false;
  bool result = false;
  try {
    if (!KasperskyInitialised()) KasperskyInit();
    if (!KasperskyInitialised()) return false;
    TKasperskyEngine& engine = *gKaspersky;
    // From here on true means that the engine was asked. When the query fails, Info stays empty.
    result = true;
    // Removed before the query, so a failed one leaves no outdated information behind.
    if (!cacheFile.empty()) DeleteFileUtf8(cacheFile, true);
    uint8_t record[kKasperskyDBRecordSize] = {};
    const uint32_t rc = engine.DatabaseInfo(record);
    uint32_t high = 0, low = 0;
    engine.Version(&high, &low);
    if (rc != 0) {
      // The listed results leave the engine alone; any other failure asks for a reinitialisation.
      bool known = false;
      for (uint32_t value : kNoReinitResults) known = known || value == rc;
      if (!known) KasperskyReinit();
      return result;
    }
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
    Info.Version = version;
    Info.Count = static_cast<int32_t>(AVLoadLE32(record));
    const int32_t year = static_cast<int32_t>(AVLoadLE32(record + 4));
    const int32_t month = AVLoadLE16(record + 8);
    const int32_t day = AVLoadLE16(record + 12);
    // A zero year is logged and leaves the date empty, but version and count are still returned
    // and cached.
    if (year != 0) {
      if (!AVDateText(year, month, day, Info.Date))
        WriteLog(ltError, kLogSystemSource, kDateConversionText + FormatAnsi(kDateFieldsText, {year, month, day}), 1,
                 0);
    } else {
      WriteLog(ltError, kLogSystemSource, kDateErrorText + FormatAnsi(kDateFieldsText, {0, month, day}), 1, 0);
    }
    if (!cacheFile.empty()) SaveStringToFile(AVDBInfoToBytes(Info), cacheFile, false, false, true, true);
  } catch (const std::exception& e) {
    WriteLog(ltError, kLogSystemSource, kDBInfoErrorText + std::string(e.what()), 1, 0);
  }
  return result;
}

void KasperskyStartBackgroundInit() {
  if (!gKaspersky) return;
  // The earlier thread is ended before a new one is made, and outside BackgroundLock.
  TThreadPtr<TBackgroundInitThread> previous = TakeBackground();
  previous.reset();
  TThreadPtr<TBackgroundInitThread> thread = MakeThread<TBackgroundInitThread>();
  std::lock_guard<std::mutex> guard(gKaspersky->BackgroundLock);
  gKaspersky->Background = std::move(thread);
}

void KasperskyStopBackgroundInit() {
  if (!gKaspersky) return;
  TakeBackground().reset();
}

// Returns the previous clock so that the caller can put it back.
TKasperskyClock SetKasperskyClock(TKasperskyClock Clock) { return gClock.exchange(Clock); }

void InitializeAVKaspersky() {
  if (!gKaspersky) gKaspersky = new TKasperskyEngine();
}

void FinalizeAVKaspersky() {
  if (!gKaspersky) return;
  // The thread uses gKaspersky, so it has to end before the record is deleted.
  KasperskyStopBackgroundInit();
  delete gKaspersky;
  gKaspersky = nullptr;
}

}  // namespace gs
