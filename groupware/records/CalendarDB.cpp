/*
 * Runs groupware SQL over a fixed pool of database connections, with a bounded number of extra
 * connections when the pool is full. AcquireGWQuery claims a slot or makes a separate query,
 * OpenGWQuery or ExecGWSQL runs the statement, and ReleaseGWQuery frees the slot or the query.
 * TCDBQuery::OpenQuery adds sorting and paging on top, and MoveToNext then walks the rows. Slot
 * claims and releases are made under thread lock 0, while connecting is done outside it. Database
 * errors are caught, masked and logged, and show up to callers as null, false or empty results.
 */
#include "groupware/records/CalendarDB.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/ThreadLocks.h"
#include "db/DBMainUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr const char* kAcquireTag = "CalendarDB_119";
constexpr const char* kAcquireFailedTag = "CalendarDB_181";
constexpr const char* kReleaseTag = "CalendarDB_207";
constexpr const char* kCloseAllTag = "CalendarDB_241";
constexpr const char* kPoolFullText = "DB groupware pool of %d connections is full, opening connections of their own";
constexpr const char* kExtraRefusedText = "DB groupware pool full and %d connections of their own open, query refused";
constexpr const char* kOrderRefusedText = "DB groupware sort order refused: %s";

// An idle slot keeps its query, and with it the open connection, for the next user. Whoever set
// Busy has sole use of Query until release.
struct TSlot {
  TCDBQuery* Query;
  bool Busy;
};

// Under thread lock 0.
constinit TSlot gSlots[kGWQuerySlots] = {};
// Under thread lock 0: the pool was found full and no slot has come free
// since (the full pool is logged once each time).
constinit bool gPoolFullLogged = false;
// Queries made outside the pool because it was full, alive now.
constinit std::atomic<int32_t> gExtraQueries{0};

// Guards gLastError, which is allocated at the first error and freed by FinalizeCalendarDB.
std::mutex gLastErrorLock;
std::string* gLastError = nullptr;
// The last error line of the calling thread, so that a session can keep
// the error of its own statement rather than whichever failed last.
thread_local std::string tThreadLastError;

// A setting of 0 or less turns pooling off; one above kGWQuerySlots is cut to the size of the slot
// array.
int32_t PoolSize() { return std::clamp(GroupwareRecordsSettings().Cache, 0, kGWQuerySlots); }

// A new query on its own connection, not yet connected.
TCDBQuery* NewGWQuery(const std::string& connectionString, int32_t slot) {
  auto query = std::make_unique<TCDBQuery>();
  query->FConnection = std::make_unique<TDBConnection>(ConfigPath(), GWDBType());
  query->FConnection->SetConnectionString(connectionString);
  query->FConnection->DBDetails = GWDBDetails();
  // ReleaseGWQuery reads the slot number back from here; -1 marks a query outside the pool.
  query->FConnection->Cache = slot;
  // A plain pointer to the connection that FConnection owns.
  query->Connection = query->FConnection.get();
  return query.release();
}

void FreeGWQuery(TCDBQuery*& query) {
  if (!query) return;
  // Gives back the place that MayOpenExtra counted for this query.
  if (query->FExtra) gExtraQueries.fetch_sub(1);
  // A failing close must not keep the query from being deleted, so both errors are swallowed. The
  // query closes before its connection.
  try {
    query->Close();
  } catch (const std::exception&) {
  }
  try {
    if (query->FConnection) query->FConnection->Close();
  } catch (const std::exception&) {
  }
  delete query;
  query = nullptr;
}

void SetLastError(const std::string& text) {
  // Each thread has its own copy, so this write needs no lock.
  tThreadLastError = text;
  std::lock_guard<std::mutex> guard(gLastErrorLock);
  if (!gLastError) gLastError = new std::string;
  *gLastError = text;
}

// The names a statement uses: its words, less the SQL words that could
// never be sorted on.
std::vector<std::string> StatementNames(const std::string& statement) {
  static constexpr const char* kNotNames[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "IN", "IS",
                                              "NULL", "AS", "ON", "JOIN", "LEFT", "INNER", "OUTER", "GROUP",
                                              "BY", "ORDER", "HAVING", "LIMIT", "OFFSET", "UNION", "ALL",
                                              "DISTINCT", "LIKE", "ESCAPE", "CASE", "WHEN", "THEN", "ELSE",
                                              "END", "EXISTS", "BETWEEN", "ASC", "DESC"};
  std::vector<std::string> names;
  // Words inside a string literal must not pass as names. "SELECT a.x FROM t WHERE y = 'z'" yields
  // a.x, t and y.
  const std::string masked = MaskGWLiterals(statement);
  size_t i = 0;
  while (i < masked.size()) {
    // The dot counts as part of a word, so a qualified name such as a.x stays whole.
    const auto word = [&](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    if (!word(masked[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < masked.size() && word(masked[end])) ++end;
    std::string name = masked.substr(i, end - i);
    i = end;
    if (std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string upper = name;
    // Upper case serves only the comparison with the SQL words; the name is kept as written.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find_if(std::begin(kNotNames), std::end(kNotNames), [&](const char* k) { return upper == k; }) !=
        std::end(kNotNames))
      continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The pool is full: an extra query unless the bound is reached.
bool MayOpenExtra(int32_t poolSize) {
  {
    // The lock covers only the flag and its log line; the count of extra queries is atomic and is
    // handled after the lock is released.
    TThreadLockGuard guard(0, kAcquireTag);
    if (!gPoolFullLogged) {
      gPoolFullLogged = true;
      WriteLogFmt(ltError, kLogSystemSource, kPoolFullText, {poolSize}, llSummary, 0);
    }
  }
  const int32_t bound = GroupwareRecordsSettings().MaxExtraGWConnections;
  int32_t open = gExtraQueries.load();
  // A negative bound means no limit; a bound of 0 refuses every extra query.
  if (bound < 0) {
    gExtraQueries.fetch_add(1);
    return true;
  }
  // A failed exchange reloads open, so the bound is tested again. With a bound of 2 and one open,
  // two threads may both read 1: one raises it to 2, the other then sees 2 and is refused.
  while (open < bound)
    if (gExtraQueries.compare_exchange_weak(open, open + 1)) return true;
  WriteLogFmt(ltError, kLogSystemSource, kExtraRefusedText, {open}, llSummary, 0);
  return false;
}

// Opens the query's statement. SQLite connections keep their prepared
// statements by text, so a pooled connection parses a statement once:
// there it runs prepared (without parameters), elsewhere as it stands.
void OpenStatement(TCDBQuery& query) {
  if (query.Connection->DBDriver != dbdSQLite) return query.Open();
  query.Prepare(true);
  query.ExecSQL(true, true, true, false);
}

}  // namespace

// ---- the query ---------------------------------------------------------------------

TCDBQuery::~TCDBQuery() {
  // The driver's query goes before the connection this query owns.
  QueryInstance.reset();
  Connection = nullptr;
}

TCDBQuery* TCDBQuery::OpenQuery(const std::string& QueryStr, TResultAttributes* Attrb, bool IgnoreEof) {
  std::string statement = QueryStr;
  if (Attrb && !Attrb->Order.empty()) {
    const std::string order = GWOrderBy(QueryStr, Attrb->Order);
    // A refused order comes back empty and the statement runs unsorted.
    if (!order.empty()) statement += " ORDER BY " + order;
  }
  if (Attrb && Attrb->Limit != 0) {
    EnsureCalendarCore();
    const TDBType kind = GWDBType();
    if (kind == dbtMySQL || kind == dbtSQLite) {
      // With Index 20 and Limit 10 this gives "LIMIT 20,10"; the PostgreSQL form below gives
      // "LIMIT 10 OFFSET 20".
      statement += " LIMIT " + std::to_string(Attrb->Index) + "," + std::to_string(Attrb->Limit);
      // The server now does the paging. With no attributes left, rows are neither skipped below
      // nor counted in MoveToNext.
      Attrb = nullptr;
    } else if (kind == dbtPostgre) {
      // PostgreSQL does not take the "offset,count" form.
      statement += " LIMIT " + std::to_string(Attrb->Limit) + " OFFSET " + std::to_string(Attrb->Index);
      Attrb = nullptr;
    }
  }
  TCDBQuery* query = OpenGWQuery(statement, nullptr, IgnoreEof);
  if (!query) return nullptr;
  query->FIndex = 0;
  // An opened query already stands on its first row, which counts towards the limit.
  query->FCount = 1;
  // Only the pointer is kept, so attributes that weren't cleared above must outlive the query.
  query->FAttrb = Attrb;
  query->FIgnoreFirst = false;
  // Reached when the server doesn't page, or when an index is given without a limit. Skipped rows
  // move FIndex but not FCount, so they don't use up the limit.
  if (Attrb && Attrb->Index > 0) {
    while (query->FIndex < Attrb->Index && query->MoveToNext(false, true)) {
    }
    if (!IgnoreEof) {
      // A failing Eof counts as past the end, and the query is released.
      bool past = true;
      try {
        past = query->Eof();
      } catch (const std::exception&) {
      }
      if (past) {
        ReleaseGWQuery(query);
        return nullptr;
      }
    }
  }
  return query;
}

bool TCDBQuery::MoveToNext(bool IgnoreFirst, bool IgnoreCount) {
  try {
    // The first call with IgnoreFirst stays on the current row and only tells whether there is
    // one, so a loop can call MoveToNext before it reads each row.
    if (IgnoreFirst && !FIgnoreFirst) {
      FIgnoreFirst = true;
      return !Eof();
    }
    // With a limit of 2, FCount starts at 1; one move raises it to 2 and the next call is refused
    // here.
    if (!IgnoreCount && FAttrb && FAttrb->Limit > 0 && FCount >= FAttrb->Limit) return false;
    if (Eof()) return false;
    Next();
    if (Eof()) return false;
  } catch (const std::exception& e) {
    LogGWError(e.what(), std::string());
    return false;
  }
  ++FIndex;
  if (!IgnoreCount) ++FCount;
  return true;
}

int32_t TCDBQuery::GetColumnIndex(const std::string& Column) {
  try {
    // Servers fold unquoted names to their own case.
    TFields& fields = Fields();
    for (int32_t i = 0; i < fields.Count(); ++i)
      if (strcasecmp(fields[i]->FieldName().c_str(), Column.c_str()) == 0) return i;
  } catch (const std::exception&) {
  }
  // Returned both when no column matches and when the fields can't be read.
  return -1;
}

std::string TCDBQuery::GetString(int32_t Index) {
  try {
    return FieldUTF8ByIndex(Index);
  } catch (const std::exception&) {
    // An unreadable field looks the same to the caller as an empty one.
    return std::string();
  }
}

std::string TCDBQuery::GetStringByName(const std::string& Name) {
  try {
    return FieldUTF8ByName(Name);
  } catch (const std::exception&) {
    return std::string();
  }
}

void TCDBQuery::Release() {
  // ReleaseGWQuery needs a pointer variable it can clear, which "this" is not. The object may be
  // deleted by the call and must not be used afterwards.
  TCDBQuery* self = this;
  ReleaseGWQuery(self);
}

// ---- the pool ------------------------------------------------------------------------

TCDBQuery* AcquireGWQuery(bool noPool, const std::string& connectionString) {
  EnsureCalendarCore();
  const std::string conn = connectionString.empty() ? GroupwareRecordsSettings().GroupwareDBConnection : connectionString;
  if (conn.empty()) return nullptr;
  int32_t slot = -1;
  const int32_t poolSize = PoolSize();
  if (!noPool) {
    // Held only to claim a slot, so a slow connection made below doesn't block other threads.
    TThreadLockGuard guard(0, kAcquireTag);
    for (int32_t i = 0; i < poolSize; ++i)
      if (!gSlots[i].Busy) {
        gSlots[i].Busy = true;
        slot = i;
        break;
      }
  }
  // Queries made on request outside the pool, or with pooling off, aren't counted as extra.
  const bool extra = !noPool && poolSize > 0 && slot < 0;
  if (extra && !MayOpenExtra(poolSize)) return nullptr;
  TCDBQuery* query = nullptr;
  try {
    if (slot >= 0) {
      // Only this thread touches a held slot's query.
      TCDBQuery*& held = gSlots[slot].Query;
      // A held query whose connection no longer fits the wanted connection string is freed and
      // built anew in the same slot.
      if (held && held->FConnection->ReloadNeeded(conn)) FreeGWQuery(held);
      if (!held) held = NewGWQuery(conn, slot);
      query = held;
    } else {
      query = NewGWQuery(conn, -1);
      // From here on FreeGWQuery lowers the count for this query.
      query->FExtra = extra;
    }
    // A pooled connection that is still open is used again without connecting.
    if (!query->Connection->Connected()) {
      query->Connection->Open(true);
      query->DoAfterConnect();
    }
    return query;
  } catch (const std::exception& e) {
    LogGWError(MaskConnectionSecrets(e.what(), conn), std::string());
    // The query stays in its slot, so the next user can try to connect again.
    if (slot >= 0) {
      TThreadLockGuard guard(0, kAcquireFailedTag);
      gSlots[slot].Busy = false;
    } else {
      // If NewGWQuery failed there is no query to carry FExtra, so the counted place is given back
      // here. Otherwise FreeGWQuery does it, and only one of the two lowers the count.
      if (!query && extra) gExtraQueries.fetch_sub(1);
      FreeGWQuery(query);
    }
    return nullptr;
  }
}

TCDBQuery* GetGWQuery() { return AcquireGWQuery(false, std::string()); }

void ReleaseGWQuery(TCDBQuery*& query) {
  if (!query) return;
  const int32_t slot = query->Connection ? query->Connection->Cache : -1;
  try {
    query->Close();
  } catch (const std::exception&) {
    // The slot's connection is rebuilt on its next use.
    if (slot >= 0) query->FConnection->SetConnectionString(std::string());
  }
  // The decision is made under the lock, the freeing after it, so closing a connection doesn't
  // hold up the pool. Once Busy is cleared another thread can claim the query; the caller's
  // pointer isn't cleared then and must not be used.
  bool free = false;
  {
    TThreadLockGuard guard(0, kReleaseTag);
    // A query whose slot no longer holds it (the pool was closed meanwhile)
    // is freed like one of its own.
    if (slot < 0 || slot >= kGWQuerySlots || gSlots[slot].Query != query || !query->Connection) {
      free = true;
    } else {
      gSlots[slot].Busy = false;
      // A slot is free again, so the next time the pool fills up is logged anew.
      gPoolFullLogged = false;
    }
  }
  if (free) FreeGWQuery(query);
}

TCDBQuery* OpenGWQuery(const std::string& sql, TCDBQuery* query, bool keepWhenEmpty) {
  const bool given = query != nullptr;
  if (!query) query = GetGWQuery();
  if (!query) return nullptr;
  bool opened = false, hasRow = false;
  try {
    query->SQL().Clear();
    query->SQL().Add(sql);
    OpenStatement(*query);
    opened = true;
    hasRow = !query->Eof();
  } catch (const std::exception& e) {
    LogGWError(e.what(), sql);
  }
  // A query the caller passed in is returned even when the statement failed, and stays the
  // caller's to release. One acquired here is returned only if it opened and has a row, or may be
  // empty.
  if (given) return query;
  if (opened && (keepWhenEmpty || hasRow)) return query;
  ReleaseGWQuery(query);
  return nullptr;
}

bool ExecGWSQL(const std::string& sql, TCDBQuery* query, const std::string& connectionString) {
  bool result = false;
  // True only if this call began the session; only then is it ended below.
  const bool entered = DBThreadSession(true);
  TCDBQuery* acquired = nullptr;
  try {
    TCDBQuery* q = query;
    // A connection string matters only when no query is passed in, and leads to a separate
    // connection outside the pool.
    if (!q) q = acquired = connectionString.empty() ? GetGWQuery() : AcquireGWQuery(true, connectionString);
    if (q) {
      try {
        q->SQL().Clear();
        q->SQL().Add(sql);
        q->ExecSQL(false, false, true, false);
        result = true;
      } catch (const std::exception& e) {
        LogGWError(e.what(), sql);
      }
    }
  } catch (...) {
  }
  try {
    // Releases only what was acquired here; a passed-in query leaves acquired null, which is
    // ignored. This comes before the session ends.
    ReleaseGWQuery(acquired);
  } catch (...) {
  }
  if (entered) DBThreadSession(false);
  return result;
}

std::string GetGWLastDBError() {
  std::lock_guard<std::mutex> guard(gLastErrorLock);
  return gLastError ? *gLastError : std::string();
}

std::string GetGWThreadLastDBError() { return tThreadLastError; }

void ClearGWThreadLastDBError() { tThreadLastError.clear(); }

std::string MaskGWLiterals(const std::string& sql) { return ReplaceSQLLiterals(sql, "?"); }

void LogGWError(const std::string& message, const std::string& sql) {
  if (message.empty()) return;
  const std::string conn = GroupwareRecordsSettings().GroupwareDBConnection;
  // Drivers quote the statement (whose literals nest in that quote) or its
  // values in their messages too: the statement is masked first, then every
  // quoted part left.
  std::string shown = message;
  if (!sql.empty()) {
    const std::string maskedSQL = MaskGWLiterals(sql);
    // The search goes on behind the inserted text. A statement without literals masks to itself,
    // so searching from the same place would find it forever.
    for (size_t at = shown.find(sql); at != std::string::npos; at = shown.find(sql, at + maskedSQL.size()))
      shown.replace(at, sql.size(), maskedSQL);
  }
  std::string text = kGWErrorPrefix + MaskGWLiterals(MaskConnectionSecrets(shown, conn));
  if (!sql.empty()) text += kGWErrorSQL + MaskConnectionSecrets(MaskGWLiterals(sql), conn);
  SetLastError(text);
  WriteLogLine(CurrentLogThreadId(), ltError, kLogSystemSource, text, llSummary, 0);
}

std::string GWOrderBy(const std::string& statement, const std::string& order) {
  const std::string safe = SafeOrderBy(order, StatementNames(statement));
  // The refused order is logged with its literals masked and cut to 255 characters.
  if (safe.empty()) WriteLogFmt(ltError, kLogSystemSource, kOrderRefusedText, {MaskGWLiterals(order).substr(0, 255)},
                                llSummary, 0);
  return safe;
}

TDBThreadSessionScope::TDBThreadSessionScope() : FEntered(DBThreadSession(true)) {}

TDBThreadSessionScope::~TDBThreadSessionScope() {
  // A nested scope has FEntered false and leaves the outer session running.
  if (FEntered) DBThreadSession(false);
}

void CloseAllGWQueries() {
  TThreadLockGuard guard(0, kCloseAllTag);
  for (TSlot& slot : gSlots) {
    // FreeGWQuery doesn't take thread lock 0 itself, so it can run while the lock is held here; an
    // empty slot's null query is ignored.
    FreeGWQuery(slot.Query);
    slot = TSlot{};
  }
  gPoolFullLogged = false;
}

void InitializeCalendarDB() {
  TThreadLockGuard guard(0, kAcquireTag);
  std::fill(std::begin(gSlots), std::end(gSlots), TSlot{});
}

void FinalizeCalendarDB() {
  // Takes and drops thread lock 0 before the error lock is taken, so the two are never held
  // together here.
  CloseAllGWQueries();
  std::lock_guard<std::mutex> guard(gLastErrorLock);
  delete gLastError;
  gLastError = nullptr;
}

}  // namespace gs
