// The one-call recipes of TDBQueryCache and the MetaData key table: database
// errors become results (and error-log lines where the caller asks).
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "db/DBInterface.h"

namespace gs {

namespace {

// The templates with %s go through TDBQueryBuilder, which turns each one into a bind marker, so an
// id or value never enters the statement text. The create, select-all and drop texts have no
// parameters and run as they stand.
constexpr const char* kMetaDelete = "DELETE FROM MetaData WHERE item_key=%s";
constexpr const char* kMetaInsert = "INSERT INTO MetaData (item_key, item_value) VALUES (%s,%s)";
constexpr const char* kMetaCreate = "CREATE TABLE MetaData (item_key VARCHAR(128), item_value VARCHAR(128))";
constexpr const char* kMetaSelect = "SELECT item_value FROM MetaData WHERE item_key =%s";
constexpr const char* kMetaAny = "SELECT * FROM MetaData;";
constexpr const char* kMetaDrop = "DROP TABLE MetaData;";

// Replaces whatever statement the query held before: the query is reused from call to call, and a
// line left behind would become part of the new statement.
void SetSQL(TDBQuery& query, const std::string& sql) {
  TAnsiStringList& lines = query.SQL();
  lines.Clear();
  lines.Add(sql);
}

// Callers pass the template here rather than the filled-in statement, except the exists query on a
// builder, which formats its values first.
void LogFailure(bool logError, const std::string& message, const std::string& sql) {
  if (logError) LogError(message + " " + sql);
}

// The first row's field, read by the caller's reader; the default when the
// SELECT yields no row.
template <typename T, typename TRead>
T FirstRowValue(TDBQuery& query, const std::string& fieldName, TRead read) {
  // Value-initialised, so a SELECT without rows gives 0 for an integer and "" for a string. A
  // caller can't tell that from a row that really holds 0 or "".
  T value{};
  if (!query.Eof()) value = read(query.FieldUTF8ByName(fieldName));
  query.Close();
  return value;
}

// Shared by the integer and string queries, which differ only in T and the reader. With doThrow
// off, a failure returns the same default as an empty result; with it on, the failure is logged
// first and the original exception goes on to the caller.
template <typename T, typename TRead>
T ProcessValueQuery(const std::string& sql, TDBQuery& query, const std::string& fieldName, bool logError,
                    bool doThrow, TRead read) {
  try {
    SetSQL(query, sql);
    query.Open();
    return FirstRowValue<T>(query, fieldName, read);
  } catch (const std::exception& e) {
    LogFailure(logError, e.what(), sql);
    if (doThrow) throw;
    return T{};
  }
}

}  // namespace

// Database failures come back as false with the text in err, which is empty after a success. The
// sql is run as given, with no template expansion, so a "%" in it needs no doubling.
bool TDBQueryCache::GeneralProcessQuery(const std::string& sql, TDBQuery& query, std::string& err) {
  err.clear();
  query.NoteError(Exception(""));
  try {
    SetSQL(query, sql);
    query.ExecSQL(false, false, true, false);
    query.Close();
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    query.NoteError(e);
    return false;
  }
}

bool TDBQueryCache::GeneralProcessQuery(const std::string& sql, TDBQuery& query, bool logError) {
  std::string err;
  if (GeneralProcessQuery(sql, query, err)) return true;
  LogFailure(logError, err, sql);
  return false;
}

// False means either no row or a failed query; only the log, when asked for, tells them apart.
bool TDBQueryCache::GeneralProcessExistsQuery(const std::string& sql, TDBQuery& query, bool logError) {
  try {
    SetSQL(query, sql);
    query.Open();
    // Eof is read before Close, while the result is still open.
    const bool exists = !query.Eof();
    query.Close();
    return exists;
  } catch (const std::exception& e) {
    LogFailure(logError, e.what(), sql);
    return false;
  }
}

int64_t TDBQueryCache::GeneralProcessIntegerQuery(const std::string& sql, TDBQuery& query,
                                                  const std::string& fieldName, bool logError, bool doThrow) {
  return ProcessValueQuery<int64_t>(sql, query, fieldName, logError, doThrow,
                                    [](const std::string& s) { return AnsiToInt64(s); });
}

std::string TDBQueryCache::GeneralProcessStringQuery(const std::string& sql, TDBQuery& query,
                                                     const std::string& fieldName, bool logError, bool doThrow) {
  return ProcessValueQuery<std::string>(sql, query, fieldName, logError, doThrow,
                                        [](const std::string& s) { return s; });
}

// The builder's Append sits outside any try, so a parameter of a kind it doesn't accept throws
// from here, while a failing statement only returns false. Callers that own a query must be ready
// for both.
bool TDBQueryCache::GeneralProcessQueryWithTemplate(const std::string& templ, std::initializer_list<TVarRec> params,
                                                    TDBQuery& query, bool logError, bool open,
                                                    bool retryIfConnectionFails, int64_t* pAffectedRows) {
  TDBQueryBuilder builder;
  builder.Append(templ, params);
  std::string err;
  const bool ok =
      builder.ProcessQuery(query, err, open, nullptr, false, retryIfConnectionFails, pAffectedRows, false);
  if (!ok) LogFailure(logError, err, templ);
  return ok;
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(const TDBQueryBuilder& builder, TDBQuery& query,
                                                          bool logError) {
  try {
    std::string err;
    // With rethrow on, a failure arrives as an exception, so the returned bool can be ignored and
    // one catch covers running and reading.
    builder.ProcessQuery(query, err, true, nullptr, true, true, nullptr, false);
    const bool exists = !query.Eof();
    query.Close();
    return exists;
  } catch (const std::exception& e) {
    if (logError) {
      std::string shown;
      // FormatSQL throws for Boolean and pointer parameters, and that must not escape while the
      // first error is being handled. For "a=%s", integer 5 logs as "a=5", but a Boolean leaves
      // "a=%s". Secret values are masked.
      try {
        shown = builder.FormatSQL(query);
      } catch (const std::exception&) {
        shown = builder.GetQueryPattern();
      }
      LogFailure(true, e.what(), shown);
    }
    return false;
  }
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(const std::string& templ,
                                                          std::initializer_list<TVarRec> params, TDBQuery& query,
                                                          bool logError) {
  TDBQueryBuilder builder;
  builder.Append(templ, params);
  return GeneralProcessExistsQueryWithTemplate(builder, query, logError);
}

int64_t TDBQueryCache::GeneralProcessIntegerQueryWithTemplate(const std::string& templ,
                                                              std::initializer_list<TVarRec> params, TDBQuery& query,
                                                              const std::string& fieldName, bool logError,
                                                              bool doThrow, bool retryIfConnectionFails) {
  TDBQueryBuilder builder;
  // Outside the try: an unsupported parameter kind throws even when doThrow is false.
  builder.Append(templ, params);
  try {
    std::string err;
    builder.ProcessQuery(query, err, true, nullptr, true, retryIfConnectionFails, nullptr, false);
    return FirstRowValue<int64_t>(query, fieldName, [](const std::string& s) { return AnsiToInt64(s); });
  } catch (const std::exception& e) {
    LogFailure(logError, e.what(), templ);
    if (doThrow) throw;
    return 0;
  }
}

bool TDBQueryCache::GeneralProcessSQLWithTemplate(const std::string& templ, std::initializer_list<TVarRec> params,
                                                  const std::string& basePath, const std::string& conn,
                                                  bool logError) {
  // The query belongs to this call and is closed on both ways out. No query means false, with
  // nothing logged.
  TDBQuery* query = GetQueryWithoutCache(basePath, conn);
  if (!query) return false;
  bool ok = false;
  try {
    ok = GeneralProcessQueryWithTemplate(templ, params, *query, logError, false, true, nullptr);
  } catch (const std::exception&) {
    CloseQueryWithoutCache(query);
    throw;  // the builder's own "incorrect call" fault
  }
  CloseQueryWithoutCache(query);
  return ok;
}

// ---- MetaData ---------------------------------------------------------------------

bool TDBQueryCache::GeneralDBSetMetaValue(const std::string& id, const std::string& value, TDBQuery& query) {
  // The table is created without a key constraint, so deleting first is what keeps one row per id.
  // This delete isn't logged, since it fails whenever the table is missing.
  bool ok = GeneralProcessQueryWithTemplate(kMetaDelete, {id}, query, false);
  if (ok) ok = GeneralProcessQueryWithTemplate(kMetaInsert, {id, value}, query, true);
  // Also reached when the insert failed on an existing table. The create then fails and is logged,
  // its result is ignored, and the second insert alone decides what is returned.
  if (!ok) {
    // Typically the table is not there yet.
    GeneralProcessQuery(kMetaCreate, query, true);
    ok = GeneralProcessQueryWithTemplate(kMetaInsert, {id, value}, query, true);
  }
  return ok;
}

bool TDBQueryCache::GeneralDBGetMetaValue(const std::string& id, std::string& value, TDBQuery& query) {
  // Cleared first so that a missing key or failed SELECT leaves it empty, which
  // GeneralDBCloneMetaValue relies on.
  value.clear();
  // A missing table reads as a missing key: nothing is logged.
  try {
    TDBQueryBuilder builder;
    builder.Append(kMetaSelect, {id});
    std::string err;
    if (!builder.ProcessQuery(query, err, true, nullptr, false, true)) return false;
    // Kept apart from value, because a stored empty string still counts as found.
    bool found = false;
    if (!query.Eof()) {
      value = query.FieldUTF8ByIndex(0);
      found = true;
    }
    query.Close();
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

// The result is that of the delete alone; a failed drop is only logged. After a drop, the next
// GeneralDBSetMetaValue creates the table again.
bool TDBQueryCache::GeneralDBRemoveMetaValue(const std::string& id, TDBQuery& query) {
  const bool ok = GeneralProcessQueryWithTemplate(kMetaDelete, {id}, query, false);
  // The table goes with its last key.
  if (ok && !GeneralProcessExistsQuery(kMetaAny, query, false)) GeneralProcessQuery(kMetaDrop, query, true);
  return ok;
}

bool TDBQueryCache::GeneralDBCloneMetaValue(const std::string& id, const std::string& basePath,
                                            const std::string& sourceDSN, const std::string& destinationDSN) {
  std::string value;
  if (TDBQuery* query = GetQueryWithoutCache(basePath, sourceDSN)) {
    GeneralDBGetMetaValue(id, value, *query);
    // The source query is released before the destination one is requested, so this call holds one
    // at a time.
    CloseQueryWithoutCache(query);
  }
  // Covers no source query, a missing key and a stored empty value alike: none is copied, and the
  // destination stays untouched.
  if (value.empty()) return false;
  bool ok = false;
  if (TDBQuery* query = GetQueryWithoutCache(basePath, destinationDSN)) {
    ok = GeneralDBSetMetaValue(id, value, *query);
    CloseQueryWithoutCache(query);
  }
  return ok;
}

}  // namespace gs
