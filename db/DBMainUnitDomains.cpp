/*
 * Moves domain settings between table Domains and TDomainConfig, and builds the domain list that
 * the process serves from. One column table drives both directions: each entry pairs a column name
 * with a reader and a writer, so load and save walk the same rows. The functions ending in On work
 * on a query the caller holds; most of their namesakes borrow one through WithAccountsQuery and
 * delegate. Loading the list also takes the domains lock and then the pool lock, in that order,
 * before any query.
 */
#include "db/DBMainUnitDomains.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBMainUnit.h"
#include "db/DBMainUnitRows.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

using namespace dbrows;

// The list loaders take this lock before kPoolThreadLock; code that needs both has to keep that
// order, or two threads can block each other.
constexpr int kDomainsThreadLock = 7;
constexpr int kPoolThreadLock = 0;

void ReadDomainTo(TRowReader& row, const char* column, TDomainConfig& c) {
  // The whole text, not cut to the short store's width.
  SetDomainConfigDomainTo(c, row.Text(column));
}
TColumnValue WriteDomainTo(const TDomainConfig& c, bool) { return TColumnValue::Text(DomainConfigDomainTo(c)); }

// Read only: the column table pairs it with NotWritten, so saving a config loaded earlier cannot
// put an old count over the increments of DBTouchDomainOn.
void ReadEditCounter(TRowReader& row, const char* column, TDomainConfig& c) {
  c.Set(TDomainConfig::EditCounter, row.TextInt(column));
}

void ReadABQStatus(TRowReader& row, const char* column, TDomainConfig& c) {
  // The field takes one character: a stored "10" becomes "1", and an empty text stays empty.
  c.Set(TDomainConfig::ABQStatus, row.Text(column).substr(0, 1));
}

void ReadTresholds(TRowReader& row, const char* column, TDomainConfig& c) {
  // The text is unpacked into a local buffer of fixed size, which is then set as a whole; kSize is
  // passed along as the limit. WriteTresholds packs the same number of bytes, so both must use the
  // same size.
  TAntiSpamTresholds tresholds;
  UnpackTextToBuffer(row.Text(column), tresholds.Data(), TAntiSpamTresholds::kSize);
  c.Set(TDomainConfig::AntiSpamTresholds, tresholds);
}
TColumnValue WriteTresholds(const TDomainConfig& c, bool) {
  const TAntiSpamTresholds tresholds = c.Get(TDomainConfig::AntiSpamTresholds);
  return TColumnValue::Text(PackBufferToText(tresholds.Data(), TAntiSpamTresholds::kSize));
}

// The remote lookup password is a secret: bound, and masked wherever the
// statement is shown.
TColumnValue WriteRovletPassword(const TDomainConfig& c, bool) {
  TColumnValue value = TColumnValue::Text(c.Get(TDomainConfig::RovletPassword));
  value.Secret = true;
  return value;
}

using TDomainColumn = TRecordColumn<TDomainConfig>;
// One entry for a column whose form (Text, Int, Bool, Date) supplies both reader and writer.
// Columns that need their own handling are spelled out in the table as name, reader, writer.
#define GS_DCOL(Name, Form, Field) GS_RECORD_COLUMN(TDomainConfig, Name, Form, TDomainConfig::Field, false)

// Table order: the update's statement order and the load's read order.
const TDomainColumn kDomainColumns[] = {
    GS_DCOL("D_Description", Text, Description),
    GS_DCOL("D_DiskQuota", Int, DiskQuota),
    GS_DCOL("D_OtherAccess", Int, OtherAccess),
    GS_DCOL("D_Flags", Int, Flags),
    GS_DCOL("D_AccountNumber", Int, AccountNumber),
    GS_DCOL("D_DomainType", Int, DomainType),
    {"D_DomainTo", ReadDomainTo, WriteDomainTo},
    GS_DCOL("D_PostMaster", Text, PostMaster),
    GS_DCOL("D_AdminEmail", Text, AdminEmail),
    GS_DCOL("D_UnknownUsersForward", Int, UnknownUsersForward),
    GS_DCOL("D_UnknownUsersForwardTo", Text, UnknownUsersForwardTo),
    GS_DCOL("D_IM", Bool, IM),
    GS_DCOL("D_Calendar", Bool, GW),
    GS_DCOL("D_ChallengeResponse", Bool, CR),
    GS_DCOL("D_MIAS", Bool, AS_),
    GS_DCOL("D_DisableAllUsers", Bool, DisableAllUsers),
    GS_DCOL("D_UserMailbox", Int, UserMailbox),
    GS_DCOL("D_UserMB", Int, UserMB),
    GS_DCOL("D_UserNumber", Int, UserNumber),
    GS_DCOL("D_UserMsg", Int, UserMsg),
    GS_DCOL("D_InfoToAdmin", Bool, InfoToAdmin),
    GS_DCOL("D_Expires", Bool, Expires),
    GS_DCOL("D_ExpiresOn", Date, ExpiresOn),
    GS_DCOL("D_Notify", Bool, NotifyExpire),
    GS_DCOL("D_NotifyBefore", Int, NotifyBeforeExpires),
    GS_DCOL("D_DeleteExpired", Bool, DeleteExpires),
    GS_DCOL("D_Hostname", Text, HostName),
    GS_DCOL("D_FolderPath", Text, FolderPath),
    GS_DCOL("D_VerifyType", Int, VerifyType),
    GS_DCOL("D_NumberLimit", Int, NumberLimit),
    GS_DCOL("D_VolumeLimit", Int, VolumeLimit),
    {"D_RovletPassword", ReadText<TDomainConfig, decltype(TDomainConfig::RovletPassword)>, WriteRovletPassword},
    {"D_EditCounter", ReadEditCounter, NotWritten<TDomainConfig>},
    {"D_ABQStatus", ReadABQStatus, WriteText<TDomainConfig, decltype(TDomainConfig::ABQStatus)>},
    {"D_AntiSpamTresholds", ReadTresholds, WriteTresholds},
};

// Atomic because DomainListLoaded reads it without taking either lock.
std::atomic<bool> gDomainListLoaded{false};

// Runs body on an accounts query with the accounts lock; fallback when no
// query is to be had.
template <typename T, typename F>
T WithAccountsQuery(T fallback, F body) {
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return fallback;
  // Starts as the fallback, so a body that throws gives the caller the same answer as having no
  // query.
  T result = fallback;
  try {
    result = body(*query);
  } catch (const std::exception& e) {
    LogDBError(e.what(), "");
  }
  UnlockAndReleaseQuery(query);
  return result;
}

// Pass open as true for a SELECT whose rows are read afterwards and as false for an UPDATE. A
// failure comes back as false with its text in err, and logging it is left to the caller.
bool Run(TDBQuery& query, const TDBQueryBuilder& builder, bool open, std::string& err) {
  return builder.ProcessQuery(query, err, open, nullptr, false, true);
}

}  // namespace

bool DBLoadDomainOn(TDBQuery& query, const std::string& domain, TDomainConfig& config) {
  TDBQueryBuilder select;
  select.Append("SELECT * FROM Domains WHERE D_Domain = %s", {LowerCaseAscii(domain)});
  std::string err;
  if (!Run(query, select, true, err)) {
    LogDBError(err, select.GetQueryPattern());
    return false;
  }
  bool result = false;
  try {
    TRowReader row(query);
    // A row whose D_Set is off exists but holds no saved settings. It counts as not loaded, and
    // config is left untouched.
    if (!query.Eof() && row.Bool("D_Set")) {
      result = true;
      for (const TDomainColumn& column : kDomainColumns) column.Read(row, column.Name, config);
    }
    query.Close();
  } catch (const std::exception& e) {
    LogDBError(e.what(), select.GetQueryPattern());
  }
  return result;
}

bool DBSaveDomainOn(TDBQuery& query, const std::string& domain, const TDomainConfig& config) {
  TDBQueryBuilder update;
  // Setting D_Set makes the row count as saved for DBLoadDomainOn. Standing first, it also lets
  // each later column begin with a comma, with no special case for the first one:
  // "D_Set=%s,D_Description=" and so on.
  update.Append("UPDATE Domains SET D_Set=%s", {std::string("1")});
  for (const TDomainColumn& column : kDomainColumns) {
    const TColumnValue value = column.Write(config, false);
    // A skipped value leaves its column out of the statement, so the stored value stays.
    if (!value.Skipped) AppendValue(update, std::string(",") + column.Name + "=", value);
  }
  update.Append(" WHERE D_Domain = %s", {LowerCaseAscii(DBCleanText(domain))});
  std::string err;
  if (Run(query, update, false, err)) return true;
  LogDBError(err, update.GetQueryPattern());
  return false;
}

bool DBTouchDomainOn(TDBQuery& query, const std::string& domain) {
  TDBQueryBuilder touch;
  // The database does the addition itself, so two touches at the same time both count; reading the
  // counter, adding and writing it back could lose one.
  touch.Append("UPDATE Domains SET D_EditCounter = D_EditCounter + 1, D_LastChange=%s WHERE D_Domain =%s ;",
               {static_cast<int64_t>(std::time(nullptr)), LowerCaseAscii(DBCleanText(domain))});
  std::string err;
  // Unlike the load and the save, a failed statement is not logged here, only returned.
  return Run(query, touch, false, err);
}

// An empty table and a failed statement both give 0; only the failure leaves a log entry.
int32_t DBDomainCountOn(TDBQuery& query) {
  TDBQueryBuilder count;
  count.Append(kDomainCountSQL);
  std::string err;
  if (!Run(query, count, true, err)) {
    LogDBError(err, kDomainCountSQL);
    return 0;
  }
  const int32_t n = query.Eof() ? 0 : TRowReader(query).Int("SingleValue");
  query.Close();
  return n;
}

bool DBLoadDomainListOn(TDBQuery& query, std::vector<TDomainEntry>* destination, int32_t capacity) {
  // DBLoadDomainList already holds both locks when it calls this, so they must let the same thread
  // enter again.
  TThreadLockGuard domainsLock(kDomainsThreadLock, "DBMainUnit_2616");
  TThreadLockGuard poolLock(kPoolThreadLock, "DBMainUnit_2618");
  TDBQueryBuilder list;
  list.Append(kDomainListSQL);
  std::string err;
  if (!Run(query, list, true, err)) {
    LogDBError(err, kDomainListSQL);
    return false;
  }
  // Set once the statement has run and before the rows are read, so true does not prove that a
  // list was installed.
  gDomainListLoaded = true;
  std::vector<TDomainEntry> entries;
  try {
    size_t primary = 0;
    while (!query.Eof()) {
      TRowReader row(query);
      const std::string name = LowerCaseAscii(row.Text("D_Domain"));
      // A longer name would run into the entry's has-IP flag: it is not
      // served rather than served cut to another name.
      if (name.size() > kDomainEntryFlagByte - 1) {
        WriteLog(ltMaintenance, kLogSystemSource, kDomainNameTooLongText + name, 1, 0);
      } else if (!name.empty()) {
        // The size before the push is the index this entry will get: with two entries already
        // kept, primary becomes 2. If the name of row 1 is empty or too long, primary stays 0 and
        // no swap follows.
        if (row.Int("D_ID") == 1) primary = entries.size();
        entries.push_back(MakeDomainEntry(name, !row.Text("D_IP").empty()));
      }
      query.Next();
    }
    query.Close();
    // The primary domain comes first, its has-IP flag with it.
    if (primary != 0) std::swap(entries[0], entries[primary]);
  } catch (const std::exception&) {
    // A broken walk installs nothing.
    return false;
  }
  // The hook gets the full list whatever the capacity, and an empty table installs an empty list
  // even though the result is then false.
  AccountsDBHooks().InstallDomainList(entries);
  if (destination) {
    // A negative capacity counts as 0; cast directly to size_t it would become a huge number. Five
    // entries with capacity 3 copy three, with capacity -1 none.
    const size_t n = std::min(entries.size(), static_cast<size_t>(std::max(capacity, 0)));
    destination->assign(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(n));
  }
  return !entries.empty();
}

bool DomainListLoaded() { return gDomainListLoaded; }

// Rows are added to what the vector already holds. If the walk breaks off, those added so far
// remain although the result is false.
bool DBAliasDomainsOn(TDBQuery& query, std::vector<TAliasDomainRow>& rows) {
  TDBQueryBuilder select;
  select.Append(kAliasDomainsSQL, {static_cast<int32_t>(dtAlias)});
  std::string err;
  if (!Run(query, select, true, err)) {
    LogDBError(err, select.GetQueryPattern());
    return false;
  }
  try {
    while (!query.Eof()) {
      TRowReader row(query);
      TAliasDomainRow relation{row.Text("D_Domain"), row.Text("D_DomainTo")};
      // A row with only one of the two names describes no relation and is passed over silently.
      if (!relation.Domain.empty() && !relation.DomainTo.empty()) rows.push_back(std::move(relation));
      query.Next();
    }
    query.Close();
  } catch (const std::exception& e) {
    LogDBError(e.what(), select.GetQueryPattern());
    return false;
  }
  return true;
}

bool DBAliasDomains(std::vector<TAliasDomainRow>& rows) {
  TDBQuery* query = GetQueryLocked(true, std::string(), kAccountsBand);
  if (!query) return false;
  bool result = false;
  try {
    result = DBAliasDomainsOn(*query, rows);
  } catch (const std::exception& e) {
    LogDBError(e.what(), "");
  }
  UnlockAndReleaseQuery(query);
  return result;
}

bool DBLoadDomain(const std::string& domain, TDomainConfig& config) {
  return WithAccountsQuery(false, [&](TDBQuery& q) { return DBLoadDomainOn(q, domain, config); });
}

bool DBSaveDomain(const std::string& domain, const TDomainConfig& config) {
  return WithAccountsQuery(false, [&](TDBQuery& q) { return DBSaveDomainOn(q, domain, config); });
}

bool DBTouchDomain(const std::string& domain) {
  return WithAccountsQuery(false, [&](TDBQuery& q) { return DBTouchDomainOn(q, domain); });
}

int32_t DBDomainCount() {
  return WithAccountsQuery(0, [](TDBQuery& q) { return DBDomainCountOn(q); });
}

bool DBLoadDomainList(std::vector<TDomainEntry>* destination, int32_t capacity) {
  // The locks come before the query, as every reader of the list takes them.
  TThreadLockGuard domainsLock(kDomainsThreadLock, "DBMainUnit_2616");
  TThreadLockGuard poolLock(kPoolThreadLock, "DBMainUnit_2618");
  return WithAccountsQuery(false, [&](TDBQuery& q) { return DBLoadDomainListOn(q, destination, capacity); });
}

// The argument is evaluated before the call, so the count has already returned its query when the
// two list locks are taken. Without a destination the capacity limits nothing.
bool DBReloadDomainList() { return DBLoadDomainList(nullptr, DBDomainCount()); }

}  // namespace gs
