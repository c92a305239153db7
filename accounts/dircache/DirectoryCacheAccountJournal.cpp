// The account cache journal: the account changes of every process, kept in
// the directory cache's database so that the account caches of the other
// processes reload only the accounts that changed.
#include <mutex>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheMemory.h"

namespace gs {

namespace {

constexpr const char* kFieldSep = "%FIELDSEP%";
// Rows more than three days outside a reader's window are pruned, by each
// process at most once per domain in ten hours.
constexpr int64_t kJournalKeepSeconds = 259200;
constexpr uint32_t kJournalPruneIntervalMs = 36000000;

}  // namespace

bool TDirectoryCache::InsertIntoAccountCacheJournal(const std::string& domain,
                                                    const std::vector<TAccountChangeInfo>& changes) {
  if (!DBCacheInit(false)) return false;
  if (changes.empty()) return true;
  TDBQuery* query = GetQuery();
  if (!query) return false;
  const std::string q = query->ProcessTypesSQLFunc(kFieldSep);
  const std::string sql = "INSERT INTO AccountCacheJournals (change_timestamp," + q + "domain" + q +
                          ",alias,operation) VALUES(%s,%s,%s,%s)";
  bool result = BeginDBTransaction(*query);
  if (result) {
    for (const TAccountChangeInfo& change : changes) {
      try {
        if (!TDBQueryCache::GeneralProcessQueryWithTemplate(
                sql, {FileDateToUnixTimeDef(change.TimeStamp), domain, change.Alias, static_cast<int32_t>(change.ChangeType)},
                *query, true))
          result = false;
      } catch (const std::exception& e) {
        // The batch is kept whole or not at all: an exception ends it too.
        LogSQLException(e.what(), sql);
        result = false;
        break;
      }
    }
    if (result) {
      CommitDBTransaction(*query);
    } else {
      RollbackDBTransaction(*query);
    }
  }
  CloseQuery(query);
  return result;
}

bool TDirectoryCache::GetAccountCacheJournal(const std::string& domain, int32_t oldStamp, int32_t newStamp,
                                             std::vector<TAccountChangeInfo>& changes) {
  changes.clear();
  if (!DBCacheInit(false)) return false;
  TDBQuery* query = GetQuery();
  if (!query) return false;
  EnterTransactionLock(*query, false);
  const std::string q = query->ProcessTypesSQLFunc(kFieldSep);
  const int64_t oldSeconds = FileDateToUnixTimeDef(oldStamp), newSeconds = FileDateToUnixTimeDef(newStamp);
  std::string sql = "SELECT * FROM AccountCacheJournals WHERE " + q + "domain" + q +
                    "=%s AND change_timestamp>%s AND change_timestamp<=%s";
  bool result = false;
  try {
    std::string traced;
    result = ExecuteSelect(sql, {domain, oldSeconds, newSeconds}, *query, &traced);
    if (DirCacheSettings().DirectoryCacheLogMode == 4) DirectoryCacheLog(traced, 4);
    for (; !query->Eof(); query->Next()) {
      TAccountChangeInfo change;
      change.ChangeType = static_cast<TAccountChangeType>(AnsiToInt(query->FieldByName("operation")->AsString()));
      change.Alias = query->FieldByName("alias")->AsString();
      change.TimeStamp =
          UnixTimeToFileDate(static_cast<uint32_t>(AnsiToInt64(query->FieldByName("change_timestamp")->AsString())));
      changes.push_back(std::move(change));
    }
    query->Close();

    bool prune = false;
    {
      const uint32_t now = static_cast<uint32_t>(DirCacheNowMs());
      std::lock_guard<TCriticalSection> guard(CS);
      const auto [at, first] = AccountJournalCleared.emplace(domain, now);
      if (!first && now - at->second > kJournalPruneIntervalMs) {
        at->second = now;
        prune = true;
      }
    }
    // Only the asking domain's rows: a reader of another domain may still
    // need its own older rows to cover the window since its last read.
    if (prune && oldStamp > 0 && newStamp > 0) {
      sql = "DELETE FROM AccountCacheJournals WHERE " + q + "domain" + q +
            "=%s AND ((change_timestamp < %s) OR (change_timestamp > %s))";
      TDBQueryCache::GeneralProcessQueryWithTemplate(
          sql, {domain, oldSeconds - kJournalKeepSeconds, newSeconds + kJournalKeepSeconds}, *query, true);
    }
  } catch (const std::exception& e) {
    LogSQLException(e.what(), sql);
    result = false;
    try {
      query->Close();
    } catch (const std::exception&) {
    }
  }
  LeaveTransactionLock(*query, false);
  CloseQuery(query);
  if (!result) changes.clear();
  return result;
}

}  // namespace gs
