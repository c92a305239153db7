// Unit DBInterface: the one interface through which every subsystem reaches a
// database: a connection (TDBConnection) over one client driver with its
// backup connection text, a query (TDBQuery) that runs SQL on it, and a
// query builder (TDBQueryBuilder) that binds values instead of writing them
// into the text.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "db/DBDriver.h"
#include "db/DBTypes.h"
#include "platform/DataFields.h"
#include "platform/VclBase.h"

namespace gs {

class TDBNotificationList;

// The run-time debug line of a statement: one "*" per second (rounded,
// at most 100) and the milliseconds, so slow statements stand out.
std::string DBRunTimeLine(uint32_t elapsedMs);
// Whether a statement run now writes lines of its own: its text to the
// debug log (levels 1 and 3) or its time to the performance log.
bool StatementsLogged();

// True when an error text means that the connection to the server is gone.
bool IsConnectionLost(const std::string& errorText, TDBType dbType);
// The same from a driver's error, by its SQLSTATE and error number first.
bool IsConnectionLost(const EDatabaseError& error, TDBType dbType);

class TDBConnection : public TObject {
public:
  TDBConnection(const std::string& basePath, TDBType defaultDBType);
  ~TDBConnection() override;
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  const std::string& ConnectionString() const { return FText.PrimaryText; }
  void SetConnectionString(const std::string& value);
  // The same with a text parsed before.
  void SetConnectionText(const TDBConnectionString& text);
  const TDBConnectionString& ConnectionText() const { return FText; }
  // The connection text in use: the backup part while the backup is used.
  std::string GetConnectionString() const;
  // Connects; with first set, a failure switches once to the other text.
  // A text that does not parse raises its problem (EDatabaseError).
  void Open(bool first = true);
  void Close();
  bool Connected() const { return ConnectionInstance && ConnectionInstance->IsConnected(); }
  bool ReloadNeeded(const std::string& connection) const;
  // True when the connection was set from this text (primary and backup part).
  bool UsesConnectionText(const std::string& connection) const;
  int32_t ErrNo() const;
  // True where queries bind parameters through the driver's own API: every
  // driver with a client (only the Oracle kind binds by name).
  bool IsPrepareSupported() const { return DBDriver != dbdOracle; }
  static TDateTime SQLDateTimeToTDateTime(const std::string& sqlDate);
  std::string TDateTimeToSQLDateTime(TDateTime date, bool time, bool microseconds) const;

  bool FBackup = false;
  TDateTime OpenTime = 0;
  int32_t Cache = -1;
  TDBType DBType;
  TDBDetails DBDetails;
  TDBDriver DBDriver = dbdODBC;
  std::unique_ptr<TDBDriverConnection> ConnectionInstance;
  // The fields of the text in use, as handed to the driver.
  TDBDriverSettings Settings;

private:
  void LoadSettings(bool useBackup);
  TDBConnectionString FText;
  bool SwitchConnection(bool tryOther);
};

class TDBQuery : public TObject {
public:
  TDBQuery() = default;
  ~TDBQuery() override;
  TDBQuery(const TDBQuery&) = delete;
  TDBQuery& operator=(const TDBQuery&) = delete;

  TDBStatementList& SQL();
  void ExecSQL(bool open, bool isPrepared, bool retryIfConnectionFails, bool shortenLog);
  void Open();
  void Close();
  bool Eof();
  void Next();
  void MoveBy(int32_t index);
  TField* FieldByName(const std::string& fieldName);
  TField* FieldByIndex(int32_t index) { return Fields()[index]; }
  TFields& Fields() { return Driver().Fields(); }
  std::string FieldUTF8ByName(const std::string& fieldName);
  std::string FieldUTF8ByIndex(int32_t index);
  TDateTime FieldDateTimeByName(const std::string& fieldName);
  TDateTime FieldDateTimeByIndex(int32_t index);
  int64_t AffectedRows() const { return FAffectedRows; }

  // A lost connection inside a transaction is never healed by a retry: the
  // statement raises, later ones are refused and Commit fails.
  bool BeginTransaction();
  bool Commit();
  void Rollback();

  // Prepared statements: parameters by name (":name" in the text) or by
  // 1-based position ("?"). A secret value shows masked in the debug line.
  // Text holding a zero byte is refused (EDatabaseError) on every kind.
  // With retryIfConnectionFails, a connection lost outside a transaction
  // is opened again once, as ExecSQL does.
  void Prepare(bool retryIfConnectionFails = false);
  void BindString(const std::string& paramName, const std::string& value, bool secret = false);
  void BindInt(const std::string& paramName, int32_t value);
  void BindInt64(const std::string& paramName, int64_t value);
  void BindString(int32_t position, const std::string& value, bool secret = false);
  void BindInt64(int32_t position, int64_t value);
  // A query builder's parameters, bound by position or (named) as
  // "myvariable_n", with the checks and debug lines of the calls above, up
  // to the first of a kind other than integer and string; returns how many.
  // They are not copied: the caller keeps them alive until ReleaseParams,
  // and a retry of ExecSQL before that binds them again.
  size_t BindParams(std::span<const TDBQueryParam> params, bool named);
  // Prepare (unless prepared is set), BindParams and, when every parameter
  // bound, ExecSQL, ReleaseParams, the affected rows into pAffectedRows
  // (when given) and, unless open, Close: a query builder's run, as those
  // calls would make it. False when a parameter did not bind; nothing ran.
  bool RunBuilt(std::span<const TDBQueryParam> params, bool named, bool prepared, bool open,
                bool retryIfConnectionFails, bool shortenLog, int64_t* pAffectedRows);
  // After it a retry of the prepared statement, whose values are gone, is
  // not made: the lost connection is raised.
  void ReleaseParams() {
    if (FParams.empty()) return;
    FParams = {};
    FValuesGone = true;
  }

  std::string ProcessTypesSQLFunc(const std::string& s) const;
  void SetForwardOnlyCursorType();
  void Invalidate() { Invalidated = true; }
  void DoAfterConnect();
  bool ExportToCSV(const std::string& fileName, char separator);

  // PostgreSQL-only operations; every other driver raises "... is not supported".
  std::string EscapeBinaryData(const std::string& data);
  std::string UnEscapeBinaryData(const std::string& sData);
  std::string EscapeStringData(const std::string& data);
  std::unique_ptr<TDBNotificationList> PickupNotifications();
  void WaitForActivity();
  int32_t GetSessionPid();

  // The codes of the last failure that ProcessQuery or GeneralProcessQuery
  // met on this query (cleared when they start): the driver's SQLSTATE and
  // error number, empty and 0 when the error carried none.
  void NoteError(const std::exception& e);
  std::string LastSQLState;
  int32_t LastNativeError = 0;
  // The statement text TDBQueryBuilder last built on this query and what it
  // was built from.
  struct TBuiltText {
    std::string Template, SQL;
    TDBType Kind = dbtDefault;
    size_t Params = 0;
  };
  TBuiltText BuiltText;

  int32_t NextCallCount = 0;
  bool NotEmpty = false;
  int64_t FAffectedRows = 0;
  bool Invalidated = false;
  int32_t Tag = 0;
  std::unique_ptr<TDBDriverQuery> QueryInstance;
  TDBConnection* Connection = nullptr;
  bool InTransaction = false;
  bool SQLTypesProcessing = false;

private:
  struct TBind {
    std::string Name;      // empty for a positional parameter
    int32_t Position = 0;  // 1-based, for a positional parameter
    bool IsInt = false;
    int64_t Int = 0;
    std::string Str;
  };

  // The driver's query, made on first use.
  TDBDriverQuery& Driver() { return QueryInstance ? *QueryInstance : CreateDriver(); }
  TDBDriverQuery& CreateDriver();
  class TPostgreSQLQuery& PostgreSQLDriver(const char* operation);
  std::string RewriteForKind(std::string text) const;
  // With kept, the driver's statement taken by PrepareKept runs and is
  // closed in one call.
  void RunOnDriver(bool open, bool isPrepared, bool kept = false);
  // The bodies of ExecSQL, Prepare, BindParams and Close, which RunBuilt
  // runs in one. With kept, as RunOnDriver, and nothing is logged but a
  // failure: the caller found no statement logging on.
  void RunStatement(bool open, bool isPrepared, bool retryIfConnectionFails, bool shortenLog, bool kept = false);
  void PrepareStatement(bool retryIfConnectionFails);
  [[gnu::cold]] void PrepareAgain(const EDatabaseError& error, bool retryIfConnectionFails, bool wasConnected);
  size_t BindBuilt(std::span<const TDBQueryParam> params, bool named);
  [[gnu::noinline]] bool RunBuiltSingly(std::span<const TDBQueryParam> params, bool named, bool prepared, bool open,
                                        bool retryIfConnectionFails, bool shortenLog, int64_t* pAffectedRows);
  void CloseStatement();
  // ExecSQL's steps off the path of a statement that runs without logging.
  [[gnu::noinline]] void RewriteText(TAnsiStringList& sql);
  [[gnu::cold]] void LogStatement(const TAnsiStringList& sql, bool shortenLog);
  [[gnu::cold]] void RunAgain(bool open, bool isPrepared, bool kept);
  [[gnu::cold]] void LogRunTime(uint32_t elapsed, bool debug, const TAnsiStringList& sql);
  [[gnu::cold]] void LogFailedStatement(const std::exception& e, const TAnsiStringList& sql);
  void ApplyBind(const TBind& bind);
  void ApplyParams();
  static std::string ParamLabel(size_t index, bool named);
  [[gnu::cold]] void LogParams(std::span<const TDBQueryParam> params, bool named);
  [[gnu::cold, noreturn]] void RefuseParam(std::span<const TDBQueryParam> params, size_t index, bool named);
  // Records a bind (by name, or by position when name is null) in the next
  // slot, whose strings' buffers are reused from an earlier statement; the
  // caller sets the text of a text value and binds it on the driver.
  TBind& RecordBind(const std::string* name, int32_t position, bool isInt, int64_t value);
  bool KeepBind();
  void LogBind(const std::string& name, const std::string& value, bool secret);
  static void RefuseZeroByte(const std::string& name, const std::string& value);
  bool RunTransactionStatement(const char* statement);
  // Whether a failed statement may run again on a new connection; marks
  // the open transaction lost when the connection is gone.
  bool MayReconnect(const EDatabaseError& error, bool retryIfConnectionFails, bool wasConnected);
  bool DriverTransaction(bool (TDBDriverQuery::*call)(), const char* statement);

  // The binds since the last Prepare are the first FBindCount; the slots
  // after them are kept for the next statement.
  std::vector<TBind> FBinds;
  size_t FBindCount = 0;
  // The builder's parameters bound since the last Prepare (BindParams).
  std::span<const TDBQueryParam> FParams;
  bool FParamsNamed = false;
  // Some value bound since the last Prepare is not kept for a retry.
  bool FValuesGone = false;
  // The connection was lost inside the open transaction.
  bool FTransactionLost = false;
};

class TDBQueryBuilder : public TObject {
public:
  TDBQueryBuilder() = default;
  TDBQueryBuilder(const TDBQueryBuilder& other) : TObject(other) { *this = other; }
  TDBQueryBuilder& operator=(const TDBQueryBuilder& other);
  // A builder moved from is left empty.
  TDBQueryBuilder(TDBQueryBuilder&& other) noexcept { *this = std::move(other); }
  TDBQueryBuilder& operator=(TDBQueryBuilder&& other) noexcept;
  ~TDBQueryBuilder() override { std::destroy_n(Few(), FFewBuilt); }

  // Stores the parameters in order, then appends the template part, in which
  // every parameter stands as "%s" ("%%" for a percent sign). Integers,
  // 64-bit integers, strings, Booleans and pointers are stored; anything else
  // raises "incorrect call to querybuilder" and the part is not appended.
  void Append(std::string_view sqlPart, std::initializer_list<TVarRec> params = {});
  // The same with a parameter list built at run time.
  void AppendVariantArray(const std::string& sqlPart, const std::vector<TVarRec>& params);
  // One string parameter that is a secret (a password): bound like any
  // other, masked in FormatSQL, pSQL and debug lines.
  void AppendSecret(const std::string& sqlPart, const std::string& value);
  void Append(const TDBQueryBuilder& other);
  void AppendStringCondition(const std::string& sqlPart, const std::string& name, const std::string& val);
  // A client filter term: the column must be one of the whitelist (its
  // whitelisted spelling is used), the operator one of = <> != < <= > >=
  // LIKE, and the value is bound. False (nothing appended) otherwise.
  bool AppendFilter(const std::string& sqlPart, const std::vector<std::string>& columns, const std::string& column,
                    const std::string& op, const std::string& value, TDBType dbType);

  // The statement with every value written in as a literal (secrets
  // masked): for logs and exports, never for running.
  std::string FormatSQL(TDBQuery& query) const;
  // FormatSQL for an error line: never raises (the bare pattern instead).
  std::string LogText(TDBQuery& query) const;
  bool ProcessQuery(TDBQuery& query, std::string& err, bool open, std::string* pSQL, bool rethrow,
                    bool retryIfConnectionFails, int64_t* pAffectedRows = nullptr, bool shortenLog = false) const;

  std::string GetQueryPattern() const { return std::string(Pattern()); }
  std::span<const TDBQueryParam> GetVarList() const {
    return FCount <= kFewParams ? std::span<const TDBQueryParam>(Few(), FCount) : std::span<const TDBQueryParam>(FMore);
  }
  bool IsEmpty() const { return Pattern().empty(); }
  // Empty again, keeping the room taken: a builder filled anew statement
  // after statement does not allocate and free it every time.
  void Clear() {
    FMore.clear();
    FCount = 0;
    FShortLength = 0;
    FLongPattern.clear();
  }

private:
  std::string_view Pattern() const {
    return FLongPattern.empty() ? std::string_view(FShortPattern, FShortLength) : std::string_view(FLongPattern);
  }
  void AppendPattern(std::string_view part);
  // The part that moves the template out of the builder or grows it there.
  void AppendLongPattern(std::string_view part);
  void AppendParams(std::string_view sqlPart, const TVarRec* params, size_t count);
  // Room for count parameters more, taken then by AddParam one by one.
  void ReserveParams(size_t count);
  TDBQueryParam& AddParam() {
    if (FCount >= kFewParams) return AddMoreParam();
    TDBQueryParam* slot = Few() + FCount++;
    if (FCount > FFewBuilt) {
      FFewBuilt = FCount;
      return *new (slot) TDBQueryParam();
    }
    // A slot built before may hold a value from before a Clear or an
    // assignment.
    slot->Int = 0;
    slot->Str.clear();
    slot->Secret = false;
    return *slot;
  }
  TDBQueryParam& AddMoreParam();
  TDBQueryParam* Few() { return std::launder(reinterpret_cast<TDBQueryParam*>(FFewRoom)); }
  const TDBQueryParam* Few() const { return std::launder(reinterpret_cast<const TDBQueryParam*>(FFewRoom)); }
  // The slot at index (below kFewParams) holding value, built if it was not.
  template <typename TValue>
  void SetFew(size_t index, TValue&& value) {
    if (index < FFewBuilt) {
      Few()[index] = std::forward<TValue>(value);
      return;
    }
    new (Few() + index) TDBQueryParam(std::forward<TValue>(value));
    FFewBuilt = index + 1;
  }

  // A statement of a few parameters (the common row) keeps them in the
  // builder itself, without an allocation; past that all of them move to
  // FMore. The first FFewBuilt slots are built, each when first taken: a
  // builder made for every row builds and tears down only those it uses.
  static constexpr size_t kFewParams = 4;
  alignas(TDBQueryParam) unsigned char FFewRoom[kFewParams * sizeof(TDBQueryParam)];
  size_t FFewBuilt = 0;
  std::vector<TDBQueryParam> FMore;
  size_t FCount = 0;
  // The template. One that fits (most statements) is kept in the builder
  // itself, so a builder made for every row allocates nothing for it; a
  // longer one moves to FLongPattern, which is empty until then.
  static constexpr size_t kShortPattern = 120;
  uint32_t FShortLength = 0;
  char FShortPattern[kShortPattern];
  std::string FLongPattern;
};

// ---- the query pool ----------------------------------------------------------

// Remembers the server session process ids of a pool's connections, so that
// a notification sent by one of them (or by one closed within the last two
// seconds) can be told apart from one sent by another process.
class TSessionPidProcessor : public TObject {
public:
  // Removed ids are kept this long.
  static constexpr int64_t kKeepMs = 2000;
  // The purge of expired ids runs once this many AddPid calls have passed.
  static constexpr intptr_t kPurgeAfter = 100000;

  void AddPid(intptr_t pid);
  void RemovePid(intptr_t pid);
  bool HasPid(intptr_t pid);
  // The entries kept, live or removed.
  int32_t Count();

private:
  struct TPidInfo {
    intptr_t Pid = 0;
    int64_t Deleted = 0;  // monotonic ms of the removal; 0 while live
  };
  std::mutex FCS;
  std::unordered_map<intptr_t, TPidInfo> FPidHash;
  intptr_t FRequestCount = 0;
};

// Open queries, each with its own connection, reused by many threads against
// one database. A handed-out query belongs to its caller alone until
// CloseQuery. The class-level operations make single unpooled queries and
// run one-call recipes on a query the caller holds, turning database errors
// into results (and error-log lines where asked).
class TDBQueryCache : public TObject {
public:
  // A capacity below 1 tracks 30 queries. The pid processor is not owned.
  TDBQueryCache(int32_t capacity, const std::string& basePath, TSessionPidProcessor* pidProcessor = nullptr);
  ~TDBQueryCache() override;
  TDBQueryCache(const TDBQueryCache&) = delete;
  TDBQueryCache& operator=(const TDBQueryCache&) = delete;

  // A connected query on conn, or nullptr when conn is empty or it cannot
  // connect.
  TDBQuery* GetQuery(const std::string& conn);
  // Hands a query back (pooled, or freed when untracked or invalidated);
  // the caller's pointer becomes nullptr either way.
  void CloseQuery(TDBQuery*& query);
  // Frees idle queries set from any other connection text and marks
  // handed-out ones so that CloseQuery frees them. The text is compared as
  // its parts, so a configured text with a backup part keeps its queries.
  void Invalidate(const std::string& properConnStr);
  // Closes and frees every query, idle or handed out, and empties both lists.
  void CloseConnections();

  int32_t Capacity() const { return FCapacity; }
  int32_t AvailableCount();
  int32_t UsedCount();

  static TDBQuery* GetQueryWithoutCache(const std::string& basePath, const std::string& conn);
  static void CloseQueryWithoutCache(TDBQuery* query);

  // ---- one-call recipes (no pool needed) ----
  static bool GeneralProcessQuery(const std::string& sql, TDBQuery& query, std::string& err);
  static bool GeneralProcessQuery(const std::string& sql, TDBQuery& query, bool logError);
  static bool GeneralProcessExistsQuery(const std::string& sql, TDBQuery& query, bool logError);
  static int64_t GeneralProcessIntegerQuery(const std::string& sql, TDBQuery& query, const std::string& fieldName,
                                            bool logError, bool doThrow);
  static std::string GeneralProcessStringQuery(const std::string& sql, TDBQuery& query, const std::string& fieldName,
                                               bool logError, bool doThrow);
  static bool GeneralProcessQueryWithTemplate(const std::string& templ, std::initializer_list<TVarRec> params,
                                              TDBQuery& query, bool logError, bool open = false,
                                              bool retryIfConnectionFails = true, int64_t* pAffectedRows = nullptr);
  static bool GeneralProcessExistsQueryWithTemplate(const TDBQueryBuilder& builder, TDBQuery& query, bool logError);
  static bool GeneralProcessExistsQueryWithTemplate(const std::string& templ, std::initializer_list<TVarRec> params,
                                                    TDBQuery& query, bool logError);
  static int64_t GeneralProcessIntegerQueryWithTemplate(const std::string& templ,
                                                        std::initializer_list<TVarRec> params, TDBQuery& query,
                                                        const std::string& fieldName, bool logError, bool doThrow,
                                                        bool retryIfConnectionFails = true);
  static bool GeneralProcessSQLWithTemplate(const std::string& templ, std::initializer_list<TVarRec> params,
                                            const std::string& basePath, const std::string& conn, bool logError);

  // The MetaData key table; keys and values are bound, never written into
  // the statement text.
  static bool GeneralDBSetMetaValue(const std::string& id, const std::string& value, TDBQuery& query);
  static bool GeneralDBGetMetaValue(const std::string& id, std::string& value, TDBQuery& query);
  static bool GeneralDBRemoveMetaValue(const std::string& id, TDBQuery& query);
  static bool GeneralDBCloneMetaValue(const std::string& id, const std::string& basePath,
                                      const std::string& sourceDSN, const std::string& destinationDSN);

private:
  static TDBQuery* NewQuery(const std::string& basePath, const std::string& conn);
  static void FreeQuery(TDBQuery*& query, TSessionPidProcessor* pidProcessor);
  static bool EnsureConnected(TDBQuery& query, const std::string& conn, TSessionPidProcessor* pidProcessor);
  // Tracks the query while fewer than Capacity are tracked; False otherwise.
  bool AddUsed(TDBQuery* query, bool lock);
  bool IsUsed(TDBQuery* query, bool lock);
  bool RemoveUsed(TDBQuery* query, bool lock);

  int32_t FCapacity;
  std::mutex CS;
  std::deque<TDBQuery*> Available;  // idle, longest idle first
  std::unordered_set<TDBQuery*> Used;
  std::string BasePath;
  TSessionPidProcessor* FPidProcessor;
};

// An ORDER BY list from client text: every item must name a whitelisted
// column (its whitelisted spelling is used), optionally followed by ASC or
// DESC. Empty when the text holds anything else.
std::string SafeOrderBy(const std::string& clientText, const std::vector<std::string>& columns);

}  // namespace gs
