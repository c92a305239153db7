/*
 * Keeps the index, flags and expunged contents of mail folders in a shared database table and lets
 * several services take turns at each folder's row. A TIMAPDbCacheItem locks its row, fills a
 * TIMAPFilesContents from it and, on unlocking, writes back what was changed in between. The lock
 * has two layers: a named database lock bound to one connection, and the locked_by and locked_when
 * columns, which outlast it. TIMAPDBCacheService lends the connections and records a heartbeat
 * from its own thread; these heartbeats decide when the row of a dead holder may be taken over.
 * Items point to their service and must be freed before it.
 */
#include "imap/IMAPIndexCacheUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/SmallFilesCache.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "imap/IMAPFolderSettings.h"
#include "platform/DateTimeCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kInvalidRequest = "Refused invalidate request outside the mail root: ";
constexpr int32_t kUnlockRetries = 21;
constexpr int32_t kRetrySleepMs = 500;
constexpr int32_t kFirstPauseMs = 300;
// A database without GET_LOCK fails each try at once: tries are spaced so.
constexpr int32_t kFailedLockTryPauseMs = 100;
constexpr int32_t kInvalidateTimeOut = 10;

int64_t SystemUnixTime() { return static_cast<int64_t>(time(nullptr)); }

std::atomic<TIMAPCacheClock> gClock{nullptr};
std::atomic<TIMAPCacheKillHook> gKillHook{nullptr};

void CacheSleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The row's text columns: "1" and the content, or NULL when too long.
void AppendCachedContent(TDBQueryBuilder& Builder, const char* Column, const std::string& Content) {
  // The leading "1" tells an empty content from no content: an empty file is stored as "1", while
  // a NULL column reads as empty text and FillFromRow leaves the field unset. FillFromRow cuts the
  // mark off again.
  if (Content.size() > kMaxCachedContent)
    Builder.Append(std::string(",") + Column + "= NULL");
  else
    Builder.Append(std::string(",") + Column + "= %s", {"1" + Content});
}

// The column as text; nullopt for NULL or a missing column.
// (The driver reads NULL as empty text, which the row reader treats alike.)
std::optional<std::string> CacheColumn(TDBQuery& Query, const char* Name) {
  TField* field = Query.Fields().FindField(Name);
  if (!field) return std::nullopt;
  return field->AsString();
}

bool CacheRun(TDBQuery& Query, const std::string& Templ, std::initializer_list<TVarRec> Params, bool Open,
         bool Reconnect, int64_t* Affected = nullptr) {
  try {
    return TDBQueryCache::GeneralProcessQueryWithTemplate(Templ, Params, Query, true, Open, Reconnect, Affected);
  } catch (const std::exception&) {
    return false;
  }
}

// Pauses between lock passes: 300, 250, 200, 150, 100, 100, ... ms.
void CachePause(int32_t& PauseMs) {
  CacheSleep(PauseMs);
  if (PauseMs > 110) PauseMs -= 50;
}

}  // namespace

void SetIMAPCacheClock(TIMAPCacheClock Clock) { gClock.store(Clock); }
void SetIMAPCacheKillHook(TIMAPCacheKillHook Hook) { gKillHook.store(Hook); }

int64_t IMAPCacheNow() {
  // Loaded once into a local, so that a hook reset by another thread between the test and the call
  // cannot lead to a call through null.
  const TIMAPCacheClock clock = gClock.load();
  return clock ? clock() : SystemUnixTime();
}

// ---- TIMAPFilesContents -------------------------------------------------------

void TIMAPFilesContents::SetIMAPIndexFile(const std::string& Value) {
  if (FIMAPIndexFileIsSet && Value == FIMAPIndexFile) return;
  // The tail is counted from what the row holds. Once an unsaved change exists, FIMAPIndexFile is
  // no longer the row's content: after 100 bytes loaded, 150 set and 180 set, a tail of 30 would
  // lose 50 bytes, so the whole is written.
  if (FIMAPIndexFileChanged) {
    FIMAPIndexIncrementalSize = 0;
  } else if (FIMAPIndexFileIsSet && Value.size() > FIMAPIndexFile.size() &&
             std::memcmp(Value.data(), FIMAPIndexFile.data(), FIMAPIndexFile.size()) == 0) {
    // Only a true byte prefix may be extended by its tail alone.
    FIMAPIndexIncrementalSize = static_cast<int32_t>(Value.size() - FIMAPIndexFile.size());
  } else {
    FIMAPIndexIncrementalSize = 0;
  }
  FIMAPIndexFile = Value;
  FIMAPIndexFileChanged = true;
  FIMAPIndexFileIsSet = true;
}

void TIMAPFilesContents::SetIMAPExpungedFile(const std::string& Value) {
  // The first value set counts as a change even when it is empty, so an empty file is written from
  // a fresh object. The change mark stays until ClearChanges, even if the old value is set again.
  if (!FIMAPExpungedFileIsSet || Value != FIMAPExpungedFile) {
    FIMAPExpungedFile = Value;
    FIMAPExpungedFileChanged = true;
  }
  FIMAPExpungedFileIsSet = true;
}

void TIMAPFilesContents::SetIMAPFlagsFile(const std::string& Value) {
  if (!FIMAPFlagsFileIsSet || Value != FIMAPFlagsFile) {
    FIMAPFlagsFile = Value;
    FIMAPFlagsFileChanged = true;
  }
  FIMAPFlagsFileIsSet = true;
}

void TIMAPFilesContents::SetIMAPIndexTime(int32_t Value) {
  if (!FIMAPIndexTimeIsSet || Value != FIMAPIndexTime) {
    FIMAPIndexTime = Value;
    FIMAPIndexTimeChanged = true;
  }
  FIMAPIndexTimeIsSet = true;
}

void TIMAPFilesContents::SetIMAPFlagsExtExists(bool Value) {
  if (!FIMAPFlagsExtExistsIsSet || Value != FIMAPFlagsExtExists) {
    FIMAPFlagsExtExists = Value;
    FIMAPFlagsExtExistsChanged = true;
  }
  FIMAPFlagsExtExistsIsSet = true;
}

void TIMAPFilesContents::FillFromRow(const TIMAPCacheRow& Row, bool Short) {
  if (!Short) {
    if (Row.IndexData && !Row.IndexData->empty()) SetIMAPIndexFile(Row.IndexData->substr(1));
    if (Row.ExpungedData && !Row.ExpungedData->empty()) SetIMAPExpungedFile(Row.ExpungedData->substr(1));
    if (Row.FlagsData && !Row.FlagsData->empty()) SetIMAPFlagsFile(Row.FlagsData->substr(1));
  }
  if (Row.IndexTime && !Row.IndexTime->empty() && *Row.IndexTime != "0")
    SetIMAPIndexTime(static_cast<int32_t>(AnsiToInt64(*Row.IndexTime)));
  // The column has three states: 1 is true, 2 or another non-zero number is false, and 0 is
  // unknown, which leaves the field unset.
  const int64_t flagsExt = Row.FlagsExtExist ? AnsiToInt64(*Row.FlagsExtExist) : 0;
  if (flagsExt != 0) SetIMAPFlagsExtExists(flagsExt == 1);
  // The setters mark what they fill as changed. Without this the next UnlockAndSave would write
  // the row's own content back to it.
  ClearChanges();
}

void TIMAPFilesContents::FillFromQuery(TDBQuery& Query, bool Short) {
  TIMAPCacheRow row;
  if (!Short) {
    row.IndexData = CacheColumn(Query, "index_data");
    row.ExpungedData = CacheColumn(Query, "expunged_data");
    row.FlagsData = CacheColumn(Query, "flags_data");
  }
  row.IndexTime = CacheColumn(Query, "index_time");
  row.FlagsExtExist = CacheColumn(Query, "flagsext_exist");
  FillFromRow(row, Short);
}

void TIMAPFilesContents::GenerateUpdateStatement(TDBQueryBuilder& QueryBuilder) const {
  if (FIMAPIndexTimeChanged) QueryBuilder.Append(",index_time= %s", {static_cast<int64_t>(FIMAPIndexTime)});
  if (FIMAPFlagsExtExistsChanged) QueryBuilder.Append(",flagsext_exist= %s", {FIMAPFlagsExtExists ? 1 : 2});
  if (FIMAPFlagsFileChanged) AppendCachedContent(QueryBuilder, "flags_data", FIMAPFlagsFile);
  if (FIMAPIndexFileChanged) {
    // An index grown from 1000 to 1092 bytes sends just the last 92 to CONCAT, which leaves the
    // leading "1" in place. If the loaded index was empty, the tail equals the whole size and the
    // full content is written with its mark.
    const size_t tail = static_cast<size_t>(FIMAPIndexIncrementalSize);
    if (FIMAPIndexFile.size() > kMaxCachedContent)
      QueryBuilder.Append(",index_data= NULL");
    else if (tail != 0 && tail < FIMAPIndexFile.size())
      QueryBuilder.Append(",index_data=CONCAT(index_data , %s)", {FIMAPIndexFile.substr(FIMAPIndexFile.size() - tail)});
    else
      AppendCachedContent(QueryBuilder, "index_data", FIMAPIndexFile);
  }
  if (FIMAPExpungedFileChanged) AppendCachedContent(QueryBuilder, "expunged_data", FIMAPExpungedFile);
}

void TIMAPFilesContents::ClearChanges() {
  FIMAPIndexFileChanged = FIMAPExpungedFileChanged = FIMAPFlagsFileChanged = FIMAPIndexTimeChanged =
      FIMAPFlagsExtExistsChanged = false;
  FIMAPIndexIncrementalSize = 0;
}

// ---- THeartbeatThread ---------------------------------------------------------

void THeartbeatThread::Wake() {
  // Terminate must come before this call. Taking FWaitLock keeps the notification from falling
  // between the thread's test of IsTerminated and its wait, where it would be lost and the thread
  // would sleep out its pause.
  std::lock_guard<std::mutex> guard(FWaitLock);
  FWait.notify_all();
}

void THeartbeatThread::Execute() {
  while (!IsTerminated()) {
    // An exception is logged and the loop goes on, since a thread that ended here would stop the
    // heartbeats and let other services take this one's locks for expired.
    try {
      FParentService->HeartBeat();
    } catch (const std::exception& e) {
      LogExceptionTrace("", e, "SYSTEM");
    }
    std::unique_lock<std::mutex> lock(FWaitLock);
    FWait.wait_for(lock, std::chrono::milliseconds(kHeartBeatPauseMs), [this] { return IsTerminated(); });
  }
}

// ---- TIMAPDBCacheService ------------------------------------------------------

TIMAPDBCacheService::TIMAPDBCacheService(const std::string& ConnectionString, const std::string& BasePath,
                                         const std::string& ServerId)
    : FQueryCache(std::make_unique<TDBQueryCache>(kQueryPoolCapacity, BasePath)),
      FConnectionString(ConnectionString),
      FServerId("s_" + ServerId),
      FCreateTime(IMAPCacheNow()) {
  FInitialized = CreateTables();
  // Without the tables there is no thread, and CreateDBCacheItem returns null. Otherwise the first
  // beat runs here in the constructor, so the heartbeats are looked up before an item can be
  // locked; the thread repeats it from then on.
  if (!FInitialized) return;
  HeartBeat();
  FHeartBeatThread = MakeThread<THeartbeatThread>(this);
  FHeartBeatThread->Resume();
}

TIMAPDBCacheService::~TIMAPDBCacheService() {
  // The thread calls HeartBeat on this object, so it is stopped before the hash and the
  // connections go. Wake cuts its pause short.
  if (FHeartBeatThread) {
    FHeartBeatThread->Terminate();
    FHeartBeatThread->Wake();
    FHeartBeatThread.reset();
  }
  FHeartBeatHash.ClearAndFree();
  FQueryCache->CloseConnections();
}

TDBQuery* TIMAPDBCacheService::GetQuery() {
  try {
    return FQueryCache->GetQuery(FConnectionString);
  } catch (...) {
    // The error text may carry the connection text: it is not passed on.
    return nullptr;
  }
}

void TIMAPDBCacheService::ReleaseQuery(TDBQuery*& Query) {
  if (Query) FQueryCache->CloseQuery(Query);
  Query = nullptr;
}

bool TIMAPDBCacheService::TableExists(TDBQuery& Query, const std::string& Table) {
  try {
    Query.SQL().Clear();
    Query.SQL().Add(std::string("SELECT * FROM ") + Table + " LIMIT 1");
    Query.ExecSQL(true, false, false, true);
    Query.Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TIMAPDBCacheService::CreateTables() {
  TDBQuery* query = GetQuery();
  bool result = false;
  if (query) {
    const bool saved = query->SQLTypesProcessing;
    query->SQLTypesProcessing = true;
    auto ensure = [&](const char* table, const char* create) {
      if (TableExists(*query, table)) return true;
      try {
        TDBQueryCache::GeneralProcessQuery(create, *query, true);
      } catch (const std::exception&) {
      }
      // The second probe decides, not the create: if another service made the table in the
      // meantime, the create fails and the result is still true.
      return TableExists(*query, table);
    };
    result = ensure(kIMAPHeartBeatTable, kCreateHeartBeatTable) && ensure(kIMAPLockCacheTable, kCreateLockCacheTable);
    query->SQLTypesProcessing = saved;
    ReleaseQuery(query);
  }
  if (!result) LogError(kCacheInitFailed);
  return result;
}

void TIMAPDBCacheService::HeartBeat() {
  const int64_t now = IMAPCacheNow();
  TDBQuery* query = GetQuery();
  if (query) {
    int64_t affected = 0;
    const bool updated = CacheRun(*query, "UPDATE IMAPHeartBeat SET heartbeat_time=%s, start_time=%s WHERE service_id=%s",
                             {now, FCreateTime, FServerId}, false, true, &affected);
    if (!updated || affected == 0)
      CacheRun(*query, "INSERT INTO IMAPHeartBeat (service_id, heartbeat_time, start_time) VALUES (%s,%s,%s);",
          {FServerId, now, FCreateTime}, false, true);
    std::vector<std::unique_ptr<THeartBeatItem>> items;
    bool read = false;
    try {
      query->SQL().Clear();
      query->SQL().Add("SELECT * FROM IMAPHeartBeat");
      query->ExecSQL(true, false, true, false);
      while (!query->Eof()) {
        auto item = std::make_unique<THeartBeatItem>();
        item->ServiceId = query->FieldByName("service_id")->AsString();
        item->StartTime = AnsiToLargeInt(query->FieldByName("start_time")->AsString());
        item->HeartBeatTime = AnsiToLargeInt(query->FieldByName("heartbeat_time")->AsString());
        items.push_back(std::move(item));
        query->Next();
      }
      query->Close();
      read = true;
    } catch (const std::exception&) {
    }
    ReleaseQuery(query);
    // The hash is replaced only after a complete read. After a failure the old entries stay, so
    // LockExpired keeps judging by the last known heartbeats.
    if (read) {
      std::lock_guard<std::mutex> guard(FCS);
      FHeartBeatHash.ClearAndFree();
      for (auto& item : items) {
        const std::string key = item->ServiceId;
        FHeartBeatHash.Add(key, item.release(), true);
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(FCS);
    // The time is taken from what was read back, not from now, so a write that did not arrive
    // leaves the old value. Once that is more than kSelfKillSeconds old the process is ended,
    // because other services judge its locks by the same row.
    if (THeartBeatItem* own = FHeartBeatHash.Get(FServerId)) FLastConfirmedHeartBeatTime = own->HeartBeatTime;
  }
  if (FLastConfirmedHeartBeatTime > 0 && FLastConfirmedHeartBeatTime < now - kSelfKillSeconds) KillYourSelf();
}

bool TIMAPDBCacheService::LockExpired(const std::string& ServiceId, int64_t LockTime) {
  const int64_t now = IMAPCacheNow();
  std::lock_guard<std::mutex> guard(FCS);
  THeartBeatItem* item = FHeartBeatHash.Get(ServiceId);
  // A holder with a known heartbeat loses its lock if it restarted after taking it (a lock of 500,
  // a start at 600) or if its heartbeat is too old; the age of the lock itself does not count
  // then. Without a heartbeat only the lock's age is left to judge by.
  if (!item) return LockTime < now - kLockExpirySeconds;
  return LockTime < item->StartTime || item->HeartBeatTime < now - kLockExpirySeconds;
}

void TIMAPDBCacheService::KillYourSelf() {
  WriteLog(ltError, "SYSTEM", kOutOfSync, 1, 0);
  const TIMAPCacheKillHook hook = gKillHook.load();
  if (hook)
    hook();
  else
    KillCurrentProcess();
}

std::unique_ptr<TIMAPDbCacheItem> TIMAPDBCacheService::CreateDBCacheItem(const std::string& Path) {
  if (!FInitialized) return nullptr;
  return std::make_unique<TIMAPDbCacheItem>(Path, this);
}

// Value is a command and a path, each in Base64, divided by a semicolon. The answer is empty for
// no command, -1 for an unknown command or a refused path, 1 for done and 0 for a failed update.
void TIMAPDBCacheService::PipeProc(const std::string& Value, std::string& FResult) {
  FResult.clear();
  const std::string command = LowerCaseAscii(Base64DecodeStr(GetToken(Value, 0, ';')));
  if (command.empty()) return;
  if (command != kInvalidateCommandName) {
    FResult = "-1";
    return;
  }
  std::string path = Base64DecodeStr(GetToken(Value, 1, ';'));
  ReplaceEachByte(path, '\\', '/');
  const std::string& root = IMAPFolderSettings().MailRoot;
  // Only journals of the mail folders may be named.
  if (root.empty() || path.find('\0') != std::string::npos || !PathIsBelow(root, path, true)) {
    WriteLog(ltError, "SYSTEM", kInvalidRequest + path, 1, 0);
    FResult = "-1";
    return;
  }
  FResult = InvalidateFlagsExt(path, kInvalidateTimeOut) ? "1" : "0";
}

bool TIMAPDBCacheService::InvalidateFlagsExt(const std::string& Path, int32_t TimeOut) {
  TDBQuery* query = GetQuery();
  if (!query) return false;
  // The row is looked up by folder with the closing slash, so "/mail/a/flags" becomes "/mail/a/".
  // True means that the statement ran, not that a row matched.
  const size_t slash = Path.rfind('/');
  const std::string lockPath = slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
  const bool locked = TIMAPDbCacheItem::GetDBLock(*query, lockPath, TimeOut);
  const bool result =
      CacheRun(*query, "UPDATE IMAPLockCache SET flagsext_exist=1 WHERE lock_path=%s", {lockPath}, false, true);
  if (locked) TIMAPDbCacheItem::ReleaseDBLock(*query, lockPath);
  ReleaseQuery(query);
  return result;
}

void TIMAPDBCacheService::ClearIMAPDBCache(const std::string& Conn) {
  const std::string conn = Conn.empty() ? IMAPFolderSettings().IMAPDBCacheConnection : Conn;
  TDBQuery* query = TDBQueryCache::GetQueryWithoutCache(ServerSettings().ConfigPath, conn);
  if (!query) return;
  try {
    TDBQueryCache::GeneralProcessQuery("DELETE FROM IMAPLockCache", *query, true);
  } catch (const std::exception&) {
  }
  TDBQueryCache::CloseQueryWithoutCache(query);
}

// ---- TIMAPDbCacheItem ---------------------------------------------------------

TIMAPDbCacheItem::TIMAPDbCacheItem(const std::string& Path, TIMAPDBCacheService* ParentService)
    : FPath(Path), FServerId(ParentService->ServerId()), FParentService(ParentService) {}

TIMAPDbCacheItem::~TIMAPDbCacheItem() {
  // An item freed while holding gives its connection back; closing it drops
  // the named lock.
  if (FLockQuery) {
    try {
      if (FLockQuery->Connection) FLockQuery->Connection->Close();
    } catch (...) {
    }
    FParentService->ReleaseQuery(FLockQuery);
  }
}

bool TIMAPDbCacheItem::GetDBLock(TDBQuery& Query, const std::string& Path, int32_t TimeOut) {
  const uint64_t start = MonotonicMilliseconds();
  // At least one try is made, even with a time-out of 0. GET_LOCK waits on the server for up to
  // TimeOut seconds by itself; the loop covers tries that come back sooner.
  const uint64_t limit = static_cast<uint64_t>(TimeOut < 0 ? 0 : TimeOut) * 1000;
  for (bool first = true;; first = false) {
    bool failed = false;
    int64_t value = 0;
    try {
      value = TDBQueryCache::GeneralProcessIntegerQueryWithTemplate(
          "SELECT  GET_LOCK(%s, %s) AS locked;", {Path, TimeOut}, Query, "locked", first, true, false);
    } catch (const std::exception&) {
      failed = true;
    }
    if (value == 1) return true;
    const uint64_t elapsed = MonotonicMilliseconds() - start;
    if (elapsed >= limit) return false;
    // A statement that fails outright (a database without named locks) is
    // neither repeated back to back nor logged at every try.
    if (failed) CacheSleep(static_cast<int32_t>(std::min<uint64_t>(kFailedLockTryPauseMs, limit - elapsed)));
  }
}

bool TIMAPDbCacheItem::ReleaseDBLock(TDBQuery& Query, const std::string& Path) {
  int64_t value = 0;
  try {
    // RELEASE_LOCK gives 1 when the lock was freed and 0 when another connection holds it, so with
    // 1 added the values are 2 and 1. Only 1 makes the result false, and UnlockAndSave then closes
    // the connection.
    value = TDBQueryCache::GeneralProcessIntegerQueryWithTemplate("SELECT RELEASE_LOCK(%s)+1 AS locked;", {Path},
                                                                  Query, "locked", true, false, false);
  } catch (const std::exception&) {
  }
  return value != 1;
}

std::unique_ptr<TIMAPLockInfo> TIMAPDbCacheItem::LockAndGetInfo(int32_t TimeOut, bool ExtraShort) {
  const uint64_t start = MonotonicMilliseconds();
  const uint64_t limit = static_cast<uint64_t>(TimeOut < 0 ? 0 : TimeOut) * 1000;
  auto elapsed = [&] { return MonotonicMilliseconds() - start; };
  TDBQuery* query = FParentService->GetQuery();
  while (!query && elapsed() <= limit) {
    CacheSleep(kRetrySleepMs);
    query = FParentService->GetQuery();
  }
  if (!query) return nullptr;
  auto contents = std::make_unique<TIMAPFilesContents>();
  const std::string columns = ExtraShort ? "locked_by,locked_when" : "*";
  int32_t pause = kFirstPauseMs;
  for (;;) {
    // The named lock makes the reading and the taking of the row one step among services, and
    // locked_by then records the holder. The winner leaves the loop with both: its connection
    // stays in FLockQuery until UnlockAndSave.
    if (!GetDBLock(*query, FPath, TimeOut)) break;
    bool won = false;
    bool pauseNext = false;
    bool read = false;
    bool hasRow = false;
    std::string lockedBy;
    int64_t lockedWhen = 0;
    try {
      // The statements of this pass run without reconnecting: the named lock belongs to the
      // connection, and a new one would not hold it.
      read = CacheRun(*query, "SELECT " + columns + " FROM " + kIMAPLockCacheTable + " WHERE lock_path=%s", {FPath}, true,
                 false);
      if (read && !query->Eof()) {
        hasRow = true;
        lockedBy = query->FieldByName("locked_by")->AsString();
        lockedWhen = AnsiToLargeInt(query->FieldByName("locked_when")->AsString());
        if (!ExtraShort) contents->FillFromQuery(*query, false);
      }
      if (read) query->Close();
    } catch (const std::exception&) {
      read = false;
    }
    const int64_t now = IMAPCacheNow();
    int64_t affected = 0;
    if (!read) {
      pauseNext = true;
    } else if (!hasRow) {
      won = CacheRun(*query, "INSERT INTO IMAPLockCache (lock_path,locked_by,locked_when) VALUES (%s,%s,%s);",
                {FPath, FServerId, now}, false, false);
    } else if (!lockedBy.empty()) {
      if (!FParentService->LockExpired(lockedBy, lockedWhen)) {
        pauseNext = true;
      } else {
        // The old holder and time are repeated in the condition, so the row is taken over only if
        // it still is as it was read; affected tells whether it was.
        won = CacheRun(*query,
                  "UPDATE IMAPLockCache SET locked_by=%s,locked_when=%s WHERE lock_path=%s AND (locked_by=%s) AND "
                  "(locked_when=%s)",
                  {FServerId, now, FPath, lockedBy, lockedWhen}, false, false, &affected) &&
              affected == 1;
      }
    } else {
      won = CacheRun(*query,
                "UPDATE IMAPLockCache SET locked_by=%s,locked_when=%s WHERE (lock_path=%s) AND (locked_by='' OR "
                "locked_by IS NULL)",
                {FServerId, now, FPath}, false, false, &affected) &&
            affected == 1;
    }
    if (won) {
      FLockQuery = query;
      auto info = std::make_unique<TIMAPLockInfo>();
      info->ImapFiles = std::move(contents);
      return info;
    }
    ReleaseDBLock(*query, FPath);
    // Passes end with the time-out: a row that cannot be read, or one held
    // by a live service, never keeps the caller waiting longer.
    if (elapsed() > limit) break;
    if (pauseNext) CachePause(pause);
    // Columns found empty do not reset a field, so old contents would survive into the next pass
    // if the object were used again.
    if (!ExtraShort) contents = std::make_unique<TIMAPFilesContents>();
  }
  FParentService->ReleaseQuery(query);
  return nullptr;
}

bool TIMAPDbCacheItem::UnlockAndSave(TIMAPLockInfo& LockInfo) {
  if (!FLockQuery) return false;
  TDBQueryBuilder builder;
  builder.Append("UPDATE IMAPLockCache SET locked_by=NULL,locked_when=NULL ");
  // Unlocking and saving are one statement, so no other service can see the row free but with the
  // old contents. Columns without a change are not named and keep their value.
  if (LockInfo.ImapFiles) LockInfo.ImapFiles->GenerateUpdateStatement(builder);
  builder.Append(" WHERE lock_path=%s", {FPath});
  auto run = [&](TDBQuery& query) {
    try {
      std::string err;
      const bool ok = builder.ProcessQuery(query, err, false, nullptr, false, true);
      if (!ok) LogError(err);
      return ok;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Tried first on the connection that holds the named lock. After a failure that connection is
  // closed, which frees the lock, and the retries use other connections from the pool.
  bool ok = run(*FLockQuery);
  if (ok) {
    if (!ReleaseDBLock(*FLockQuery, FPath)) {
      try {
        FLockQuery->Connection->Close();
      } catch (...) {
      }
    }
  } else {
    try {
      if (FLockQuery->Connection) FLockQuery->Connection->Close();
    } catch (...) {
    }
    for (int32_t attempt = 0; attempt < kUnlockRetries && !ok; ++attempt) {
      TDBQuery* query = FParentService->GetQuery();
      if (query) {
        ok = run(*query);
        FParentService->ReleaseQuery(query);
      }
      if (!ok) CacheSleep(kRetrySleepMs);
    }
  }
  FParentService->ReleaseQuery(FLockQuery);
  // While this service keeps beating, LockExpired lets no other one take the row, so a row that
  // could not be freed would stay locked. Ending the process lets its heartbeat grow old and the
  // lock expire.
  if (!ok) FParentService->KillYourSelf();
  return ok;
}

std::unique_ptr<TIMAPLockInfo> TIMAPDbCacheItem::FileSyncLock(bool Wait) {
  // ExtraShort loads no contents, so nothing is marked as changed and a plain unlock clears the
  // lock columns alone. Without Wait, GET_LOCK is asked with a time-out of 0.
  return LockAndGetInfo(Wait ? kFileSyncLockSeconds : 0, true);
}

void TIMAPDbCacheItem::FileSyncUnlock(std::unique_ptr<TIMAPLockInfo>& LockInfo) {
  // LockInfo stays with the caller and is not reset; a second call changes nothing, as FLockQuery
  // is null by then.
  if (LockInfo) UnlockAndSave(*LockInfo);
}

std::unique_ptr<TIMAPFilesContents> TIMAPDbCacheItem::GetInfo() {
  TDBQuery* query = FParentService->GetQuery();
  if (!query) return nullptr;
  std::unique_ptr<TIMAPFilesContents> result;
  try {
    // Takes no lock, so it also answers while another service holds the row. Null means no
    // connection, no row or a failed read.
    if (CacheRun(*query, "SELECT index_time,flagsext_exist FROM IMAPLockCache WHERE lock_path=%s", {FPath}, true, true)) {
      if (!query->Eof()) {
        result = std::make_unique<TIMAPFilesContents>();
        result->FillFromQuery(*query, true);
      }
      query->Close();
    }
  } catch (const std::exception&) {
    result.reset();
  }
  FParentService->ReleaseQuery(query);
  return result;
}

void InitializeIMAPIndexCacheUnit() {
  // Null brings back the system clock and KillCurrentProcess.
  gClock.store(nullptr);
  gKillHook.store(nullptr);
}

void FinalizeIMAPIndexCacheUnit() {
  gClock.store(nullptr);
  gKillHook.store(nullptr);
}

}  // namespace gs
