#include "runtime/CommandUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/RuntimeHooks.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

using detail::gThreadLocks;

enum : int { kAVPool, kASPool, kFilterPool, kWebPool, kDBPool, kPoolCount };

// A pool of this unit with what it owns.
struct TOwnedPool {
  TPoolSemaphore Semaphore;
  std::recursive_mutex CS;
  TThreadSession Session;
};
TOwnedPool* gPools[kPoolCount] = {};
constexpr const char* kPoolNames[kPoolCount] = {kAVThreadSessionName, kASThreadSessionName,
                                                kFilterThreadSessionName, kWebThreadSessionName,
                                                kDBThreadSessionName};

std::atomic<TThreadSessionNamer> gWebNamer{nullptr};

thread_local int32_t tDBSessionCounter = 0;

}  // namespace

// ---- pools -----------------------------------------------------------------------

TThreadSession& AVThreadSession() { return gPools[kAVPool]->Session; }
TThreadSession& ASThreadSession() { return gPools[kASPool]->Session; }
TThreadSession& FilterThreadSession() { return gPools[kFilterPool]->Session; }
TThreadSession& WebThreadSession() { return gPools[kWebPool]->Session; }
TThreadSession& DBThreadSessionPool() { return gPools[kDBPool]->Session; }

namespace {

// Out of line: the report's strings would weigh on every untimed entry.
[[gnu::noinline]] bool TimedSessionEnter(TThreadSession& pool, uint32_t timeOut) {
  const uint32_t start = TickCount();
  const bool entered = pool.Semaphore->Enter(timeOut);
  const uint32_t elapsed = TickCount() - start;
  if (IsPerfThresholdExceeded(static_cast<int32_t>(elapsed))) {
    detail::ReportLockPerformance(elapsed, entered ? kThreadSessionWaitText : kThreadSessionTimeoutText, {ThreadSessionName(pool)});
  }
  return entered;
}

}  // namespace

bool detail::ThreadSessionEnter(TThreadSession& pool, int32_t& counter, const std::string& info, uint32_t timeOut) {
  if (counter == 0) {
    const bool entered =
        ServerSettings().PerformanceLogLevel > 0 ? TimedSessionEnter(pool, timeOut) : pool.Semaphore->Enter(timeOut);
    if (!entered) return false;
  }
  ++counter;
  if (!info.empty()) {
    std::lock_guard<std::recursive_mutex> guard(*pool.CS);
    pool.Info = info;
  }
  return true;
}

bool DBThreadSession(bool enter) {
  // Outside load..unload there is no pool to bound anything.
  if (!gPools[kDBPool]) return true;
  static const std::string kNoInfo;
  return ThreadSessionLock(gPools[kDBPool]->Session, enter, tDBSessionCounter, kNoInfo, 0);
}

std::string ThreadSessionName(const TThreadSession& pool) {
  for (int i = 0; i < kPoolCount; ++i) {
    if (gPools[i] && &gPools[i]->Session == &pool) return kPoolNames[i];
  }
  const TThreadSessionNamer namer = gWebNamer.load();
  return namer ? namer(pool) : std::string();
}

void SetWebThreadSessionNamer(TThreadSessionNamer namer) {
  NoteSeam("SetWebThreadSessionNamer", namer != nullptr);
  gWebNamer.store(namer);
}

// ---- unit start-up -----------------------------------------------------------------

namespace {

// The foundation and networking units name services, save files, send
// service commands and write log lines through these hooks (SEAMS.md); from
// here on they reach the runtime's own.
std::string HookedServiceTypeName(uint8_t service, bool Short, bool detailed) {
  return ServiceTypeName(service, Short, detailed);
}
// The small-files cache's remote invalidation: a new connection, no time-out.
bool HookedCallServiceCommand(uint8_t service, int32_t command, std::string& reply, const std::string& name,
                              const std::string& arg1) {
  TServiceCommandArgs args;
  args.A[0] = name;
  args.A[1] = arg1;
  return CallServiceCommand(service, command, reply, args, nullptr, 0, nullptr, false, nullptr);
}

// The lower units' log lines and the runtime's own failures go to the
// central log writer; failures to the error log, as "SYSTEM", level 1.
void HookedWriteLogLine(uint32_t threadId, uint32_t logType, const std::string& source, const std::string& msg,
                        uint32_t level, uint32_t flags) {
  if (logType >= kLogTypeCount) return;
  WriteLogLine(threadId, static_cast<TLogType>(logType), source, msg, static_cast<uint8_t>(std::min(level, 255u)),
               flags);
}
bool HookedErrorLog(const std::string& text) {
  WriteLog(ltError, kLogSystemSource, text, 1, 0);
  return true;
}

}  // namespace

namespace {
TCSBoolean* gUnitFlag = nullptr;
}  // namespace

TCSBoolean* UnitFlag() { return gUnitFlag; }

void InitializeCommandUnit() {
  TRuntimeHooks& hooks = RuntimeHooks();
  hooks.ServiceTypeName = HookedServiceTypeName;
  hooks.SaveStringToFileCached = SaveStringToFileCached;
  hooks.CallServiceCommand = HookedCallServiceCommand;
  hooks.WriteLogLine = HookedWriteLogLine;
  NoteRuntimeHooks();
  SetRuntimeErrorLog(HookedErrorLog);
  for (int i = 0; i < kPoolCount; ++i) {
    if (gPools[i]) continue;
    auto* pool = new TOwnedPool();
    pool->Session.Semaphore = &pool->Semaphore;
    pool->Session.CS = i == kDBPool ? &gThreadLocks[kDBThreadLock].Lock : &pool->CS;
    gPools[i] = pool;
  }
  CreateFolderSets();
  if (!gUnitFlag) gUnitFlag = new TCSBoolean(false);
  CreateLocalAddressListLock();
  detail::InitializeLogWriter();
}

void FinalizeCommandUnit() {
  // Buffered lines are written out first: the locks that guard them stay.
  detail::FinalizeLogWriter();
  // Nothing runs inside a pool at unload; the locks stay.
  for (TOwnedPool*& pool : gPools) {
    delete pool;
    pool = nullptr;
  }
  FreeFolderSets();
  delete gUnitFlag;
  gUnitFlag = nullptr;
  FreeLocalAddressListLock();
  FreeRelayListCache();
  ReleaseServerIdentity();
  // The lower units' lines go to their own hooks again.
  SetRuntimeErrorLog(nullptr);
  ResetRuntimeHooks();
}

}  // namespace gs
