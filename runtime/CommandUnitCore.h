// Part of unit CommandUnit: the runtime core's shared objects. This part
// holds the log types and the locks every component shares: the 18
// numbered, re-entrant thread locks taken with an owner tag
// (Components/Lib/ThreadLocks.h, where the lower subsystems take them too),
// and thread-session pools that bound how many threads run one kind of work
// at once; and the unit's start-up (CommandUnit.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadLocks.h"
#include "platform/VclBase.h"
#include "Components/Lib/ServerSettings.h"

namespace gs {

enum TLogType : uint8_t {
  ltSMTP = 0, ltPOP3, ltIMAP, ltControl, ltAV, ltIM, ltIMArchive, ltCalendar, ltFTP, ltAS,
  ltSIP = 10, ltMaintenance, ltError, ltSpamReport, ltWebClient, ltSyncML, ltIMPresence, ltCalDAV, ltNone, ltOther,
  ltMailQueue = 20, ltSMS, ltLDAP, ltPHPError, ltSyncPush, ltActiveSync, ltLogAnalyzer, ltSIPCalls, ltAPI, ltDNS,
  ltVovizo = 30, ltRovlet, ltPerformance, ltSQL, ltADsync, ltKerberos, ltTunnel, ltPHPFPM, ltMeeting,
  ltDirectoryCache,
  ltVoipConf = 40, ltVoipEcho, ltVoipVoicemail, ltVoipIvr, ltVoipServices, ltISAPI, ltAuth, ltSOCKS, ltCiscoSync,
  ltMigrator = 49,
};

// ---- thread-session pools ------------------------------------------------------

inline constexpr const char* kAVThreadSessionName = "AVThreadSession";
inline constexpr const char* kASThreadSessionName = "ASThreadSession";
inline constexpr const char* kFilterThreadSessionName = "FilterThreadSession";
inline constexpr const char* kWebThreadSessionName = "WebThreadSession";
inline constexpr const char* kDBThreadSessionName = "DBThreadSession";
inline constexpr const char* kThreadSessionWaitText = "waiting for ThreadSession(%s)";
inline constexpr const char* kThreadSessionTimeoutText = "timeout waiting for ThreadSession(%s)";

// One pool. Semaphore and CS are not owned by the record: the unit owns those
// of its own pools, others belong to whoever made them.
struct TThreadSession {
  TPoolSemaphore* Semaphore = nullptr;
  std::recursive_mutex* CS = nullptr;  // the pool's critical section; guards Info
  bool Initialized = false;        // used by the web service's per-script pools
  std::string Info;                // the last non-empty info given on entry
};

// The five pools of this unit (made by its initialisation, freed by its
// finalisation).
TThreadSession& AVThreadSession();
TThreadSession& ASThreadSession();
TThreadSession& FilterThreadSession();
TThreadSession& WebThreadSession();
TThreadSession& DBThreadSessionPool();

namespace detail {
// The entries that time themselves, nest or record their info.
bool ThreadSessionEnter(TThreadSession& pool, int32_t& counter, const std::string& info, uint32_t timeOut);
}  // namespace detail
// Enters (enter set) or leaves the pool. `counter` is the caller's per-thread
// nesting count: only the outermost entry takes a slot and only the outermost
// leave gives it back. timeOut in ms, 0 = no limit. False only when entering
// timed out; the counter is then unchanged and the caller must not leave.
// Inline: every pooled operation enters and leaves, mostly without nesting,
// info or timing, and then this is the semaphore's own fast path.
inline bool ThreadSessionLock(TThreadSession& pool, bool enter, int32_t& counter, const std::string& info,
                              uint32_t timeOut) {
  if (!enter) {
    if (--counter == 0) pool.Semaphore->Leave();
    return true;
  }
  if (counter != 0 || !info.empty() || ServerSettings().PerformanceLogLevel > 0)
    return detail::ThreadSessionEnter(pool, counter, info, timeOut);
  if (!pool.Semaphore->Enter(timeOut)) return false;
  counter = 1;
  return true;
}
// The "DBThreadSession" pool with the calling thread's own counter; brackets
// every database operation.
bool DBThreadSession(bool enter);
// The pool's name for log lines; "" for a pool nobody knows.
std::string ThreadSessionName(const TThreadSession& pool);

// The web service (a higher subsystem) names its own pools through this hook.
using TThreadSessionNamer = std::string (*)(const TThreadSession& pool);
void SetWebThreadSessionNamer(TThreadSessionNamer namer);

// ---- unit start-up ---------------------------------------------------------------

// Makes the pools and readies the locks. Finalisation frees the pools but not
// the locks, which live in static storage: units finalised later can still
// take them, and an unloaded library leaves nothing behind.
class TCSBoolean;
// The unit's flag: made at start-up and freed at shut-down; nothing reads it.
TCSBoolean* UnitFlag();
void InitializeCommandUnit();
void FinalizeCommandUnit();

}  // namespace gs
