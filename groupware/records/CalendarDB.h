// Unit CalendarDB: query objects bound to the groupware database, handed out
// from a fixed pool of kept connections (or, when the pool is full or not
// wanted, on a connection of their own), statements run and result sets
// opened with one error line form, and paging through result sets.
//
// A caller acquires a query (or lets OpenGWQuery / ExecGWSQL acquire one),
// uses it on one thread and releases it exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/DBInterface.h"

namespace gs {

inline constexpr int32_t kGWQuerySlots = 1024;
// The error line: prefix, message, and the statement after the separator.
inline constexpr const char* kGWErrorPrefix = "DB groupware ";
inline constexpr const char* kGWErrorSQL = ", SQL: ";

// Paging and sorting a caller wants of a result set.
struct TResultAttributes {
  uint32_t Index = 0;  // leading rows to skip
  uint32_t Limit = 0;  // most rows handed out; 0: no limit
  std::string Order;   // sort columns (client text, checked before use)
  bool TZHandling = false;
  bool PrivateBusy = false;
};

class TCDBQuery : public TDBQuery {
public:
  TCDBQuery() = default;
  ~TCDBQuery() override;

  // The statement with the caller's order and paging (pushed into the SQL
  // where the database kind pages), opened; none when nothing could be
  // opened or, unless IgnoreEof, when the rows ran out while skipping.
  static TCDBQuery* OpenQuery(const std::string& QueryStr, TResultAttributes* Attrb, bool IgnoreEof);
  // The next row; with IgnoreFirst the first call stays on the current row.
  bool MoveToNext(bool IgnoreFirst, bool IgnoreCount);
  int32_t GetColumnIndex(const std::string& Column);
  std::string GetString(int32_t Index);
  std::string GetStringByName(const std::string& Name);
  // ReleaseGWQuery on this query: an unpooled one is freed, so it must not
  // be touched afterwards either way.
  void Release();

  uint32_t FIndex = 0;
  uint32_t FCount = 0;
  TResultAttributes* FAttrb = nullptr;
  bool FIgnoreFirst = false;
  // The connection this query owns.
  std::unique_ptr<TDBConnection> FConnection;
  // Made outside the pool because the pool was full.
  bool FExtra = false;
};

// A query on the connection text (empty: the configured one) from the pool,
// or, with noPool or a full pool, on a connection of its own; none when
// there is no connection text or it cannot connect (logged).
TCDBQuery* AcquireGWQuery(bool noPool, const std::string& connectionString);
TCDBQuery* GetGWQuery();
// Gives the query back; a query of its own is freed and the variable
// cleared, a pooled one stays in its slot and the variable as it was.
void ReleaseGWQuery(TCDBQuery*& query);
// Opens the statement on the given query or a pooled one. A given query is
// returned as given; an acquired one when it opened and has a row or
// keepWhenEmpty is set, else it is given back and none returned.
TCDBQuery* OpenGWQuery(const std::string& sql, TCDBQuery* query, bool keepWhenEmpty);
// Runs a statement without a result set; never raises.
bool ExecGWSQL(const std::string& sql, TCDBQuery* query, const std::string& connectionString);
// The last error line; empty when none.
std::string GetGWLastDBError();
// The last error line of a statement run on the calling thread; empty when
// none since the last clear.
std::string GetGWThreadLastDBError();
void ClearGWThreadLastDBError();
// Logs "DB groupware <message>[, SQL: <statement>]" to the error log, the
// statement's literals shown as "?" and connection passwords masked.
void LogGWError(const std::string& message, const std::string& sql);
// SQL text with every quoted literal replaced by "?".
std::string MaskGWLiterals(const std::string& sql);
// The statement's ORDER BY text for a client's sort: only names the
// statement itself uses, each with ASC or DESC; empty (and logged) else.
std::string GWOrderBy(const std::string& statement, const std::string& order);
// The database thread-session slot, held for the life of the object
// around the database work of one call.
class TDBThreadSessionScope {
public:
  TDBThreadSessionScope();
  ~TDBThreadSessionScope();
  TDBThreadSessionScope(const TDBThreadSessionScope&) = delete;
  TDBThreadSessionScope& operator=(const TDBThreadSessionScope&) = delete;

private:
  bool FEntered;
};

// Closes and frees every pooled query.
void CloseAllGWQueries();

void InitializeCalendarDB();
void FinalizeCalendarDB();

}  // namespace gs
