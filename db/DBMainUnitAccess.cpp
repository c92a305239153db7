/*
 * Reads and writes one account's access times and addresses in table UserAccess. The three readers
 * share LoadAccess, which borrows a locked accounts query, runs a SELECT by id and passes the row
 * to a callback that copies the fields. The writer sorts the cache lines by id and passes them one
 * at a time to SaveLine, on one query and usually inside one transaction. SaveLine tries an UPDATE
 * first and builds an INSERT only when no row matched. Once a query is obtained, it must be given
 * back through UnlockAndReleaseQuery.
 */
#include "db/DBMainUnitAccess.h"

#include <algorithm>
#include <vector>

#include "Components/Lib/hashtable.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constexpr const char* kSelectTimes =
    "SELECT UA_LastSent, UA_LastReceived, UA_LastLogin, UA_LastIP FROM UserAccess WHERE (UA_U_ID=%s)";
constexpr const char* kSelectPOPIMAP =
    "SELECT UA_LastPOPIMAPLogin, UA_LastPOPIMAPIP FROM UserAccess WHERE (UA_U_ID=%s)";
constexpr const char* kSelectAll =
    "SELECT UA_LastSent, UA_LastReceived, UA_LastLogin, UA_LastIP, UA_LastPOPIMAPLogin, UA_LastPOPIMAPIP FROM "
    "UserAccess WHERE (UA_U_ID=%s)";
constexpr const char* kUpdateStart = "UPDATE UserAccess SET ";
constexpr const char* kUpdateEnd = " WHERE (UA_U_ID=%s)";
constexpr const char* kInsertStart = "INSERT INTO UserAccess (";
constexpr const char* kIdColumn = "UA_U_ID";
// PostgreSQL aborts the whole transaction at a failed statement; a savepoint
// per line keeps the batch's other lines.
constexpr const char* kSavepoint = "SAVEPOINT useraccess_line";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT useraccess_line";
constexpr const char* kRollbackSavepoint = "ROLLBACK TO SAVEPOINT useraccess_line";

// Runs the reader's statement; fill reads the row. False without a row, a
// query or on a failure (logged with the statement).
template <typename TFill>
bool LoadAccess(const char* pattern, int32_t userID, TFill fill) {
  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return false;
  bool result = false;
  TDBQueryBuilder builder;
  try {
    builder.Append(pattern, {userID});
    std::string err;
    builder.ProcessQuery(*query, err, true, nullptr, true, true, nullptr, false);
    // No row is not an error: fill does not run, nothing is logged and the result stays false.
    if (!query->Eof()) {
      fill(*query);
      result = true;
    }
    query->Close();
  } catch (const std::exception& e) {
    LogDBError(e.what(), builder.LogText(*query));
    // The fault may come from Close, after fill has already run. The result is then false although
    // the caller's data may hold new values.
    result = false;
  }
  UnlockAndReleaseQuery(query);
  return result;
}

// Shared by two readers, so both kSelectTimes and kSelectAll must select these four columns.
void ReadTimes(TDBQuery& query, TUserAccessFileData& data) {
  data.Set(TUserAccessFileData::LastSent, query.FieldDateTimeByName("UA_LastSent"));
  data.Set(TUserAccessFileData::LastReceived, query.FieldDateTimeByName("UA_LastReceived"));
  data.Set(TUserAccessFileData::LastLogin, query.FieldDateTimeByName("UA_LastLogin"));
  data.Set(TUserAccessFileData::LastIP, query.FieldUTF8ByName("UA_LastIP"));
}

void RunPlain(TDBQuery& query, const char* statement) {
  query.SQL().Clear();
  query.SQL().Add(statement);
  query.ExecSQL(false, false, false, false);
}

// Faults derived from std::exception end here, logged, so the caller's loop goes on with the next
// line. That covers faults thrown by the two callbacks as well.
void SaveLine(TDBQuery& query, TUserAccessCacheLine& line, const TUserAccessBeforeInsert& beforeInsert,
              const TUserAccessAfterInsert& afterInsert, bool savepoints) {
  std::vector<const char*> columns;
  std::vector<TVarRec> values;
  const TDBConnection& connection = *query.Connection;
  // The set values of the line as (column, value) pairs, UA_U_ID last.
  const auto collect = [&] {
    // Runs a second time for the INSERT; without the reset that pass would add to the UPDATE's
    // columns and values.
    columns.clear();
    values.clear();
    auto addDate = [&](const char* column, TDateTime value) {
      if (value == 0) return;
      columns.push_back(column);
      values.emplace_back(connection.TDateTimeToSQLDateTime(value, true, false));
    };
    auto addText = [&](const char* column, const std::string& value) {
      if (value.empty()) return;
      columns.push_back(column);
      values.emplace_back(value);
    };
    addDate("UA_LastSent", line.FLastSent);
    addDate("UA_LastReceived", line.FLastReceived);
    addDate("UA_LastLogin", line.FLastLogin);
    addText("UA_LastIP", line.FLastIP);
    addDate("UA_LastPOPIMAPLogin", line.FLastPOPIMAPLogin);
    addText("UA_LastPOPIMAPIP", line.FLastPOPIMAPIP);
  };
  collect();
  // Nothing set: an UPDATE with an empty SET list could only fail.
  if (columns.empty()) return;
  // With only the login time and its address set, this gives "UPDATE UserAccess SET
  // UA_LastLogin=%s,UA_LastIP=%s WHERE (UA_U_ID=%s)" with three values.
  std::string update = kUpdateStart;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) update += ",";
    update += columns[i];
    update += "=%s";
  }
  update += kUpdateEnd;
  // The id goes in last because its marker stands last, in the WHERE part.
  values.emplace_back(line.FU_ID);
  // The INSERT's columns: those of the line as the completion step left it.
  const auto insertStatement = [&] {
    // beforeInsert may have changed the line, so its values are gathered anew. This also drops the
    // id that was appended for the UPDATE.
    collect();
    std::string names, markers;
    for (const char* column : columns) {
      names += column;
      names += ",";
      markers += "%s,";
    }
    values.emplace_back(line.FU_ID);
    // The same two values give "INSERT INTO UserAccess (UA_LastLogin,UA_LastIP,UA_U_ID) VALUES
    // (%s,%s,%s)". The trailing comma of both lists is always right, since the id follows.
    return kInsertStart + names + kIdColumn + ") VALUES (" + markers + "%s)";
  };

  TDBQueryBuilder updateBuilder, insertBuilder;
  // Tells the handler below which of the two statements to log.
  const TDBQueryBuilder* current = &updateBuilder;
  try {
    if (savepoints) RunPlain(query, kSavepoint);
    updateBuilder.AppendVariantArray(update, values);
    std::string err;
    int64_t matched = 0;
    // The count of rows the UPDATE matched decides: a row that exists is
    // never inserted twice, one that does not is never skipped.
    updateBuilder.ProcessQuery(query, err, false, nullptr, true, true, &matched, false);
    if (matched == 0) {
      if (beforeInsert) beforeInsert(line);
      current = &insertBuilder;
      // Building the text also refills values, so it must happen before the next line passes them
      // on.
      const std::string insert = insertStatement();
      insertBuilder.AppendVariantArray(insert, values);
      insertBuilder.ProcessQuery(query, err, false, nullptr, true, true, nullptr, false);
      // Still inside the try: if this callback throws while savepoints are in use, the rollback
      // below takes the new row back too.
      if (afterInsert) afterInsert(line.FEmail);
    }
    if (savepoints) RunPlain(query, kReleaseSavepoint);
  } catch (const std::exception& e) {
    LogDBError(e.what(), current->LogText(query));
    if (savepoints) {
      try {
        RunPlain(query, kRollbackSavepoint);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace

// The record is not cleared first, so its POP3/IMAP fields keep what the caller had in them.
bool DBLoadUserAccessTimes(int32_t userID, TUserAccessFileData& data) {
  return LoadAccess(kSelectTimes, userID, [&](TDBQuery& query) { ReadTimes(query, data); });
}

bool DBLoadPOPIMAPAccess(int32_t userID, TDateTime& lastLogin, std::string& lastIP) {
  // Only the address is reset up front. Without a row lastLogin keeps the caller's value, so look
  // at the result before using it.
  lastIP.clear();
  return LoadAccess(kSelectPOPIMAP, userID, [&](TDBQuery& query) {
    lastLogin = query.FieldDateTimeByName("UA_LastPOPIMAPLogin");
    lastIP = query.FieldUTF8ByName("UA_LastPOPIMAPIP");
  });
}

bool DBLoadUserAccess(int32_t userID, TUserAccessFileData& data) {
  data.Clear();
  return LoadAccess(kSelectAll, userID, [&](TDBQuery& query) {
    ReadTimes(query, data);
    data.Set(TUserAccessFileData::LastPOPIMAPLogin, query.FieldDateTimeByName("UA_LastPOPIMAPLogin"));
    data.Set(TUserAccessFileData::LastPOPIMAPIP, query.FieldUTF8ByName("UA_LastPOPIMAPIP"));
  });
}

void DBSaveUserAccess(THashObjectCollection& lines, const TUserAccessBeforeInsert& beforeInsert,
                      const TUserAccessAfterInsert& afterInsert) {
  if (lines.Count() == 0) return;
  std::vector<TUserAccessCacheLine*> sorted;
  sorted.reserve(static_cast<size_t>(lines.Count()));
  const std::unique_ptr<tStrHashIterator> it = lines.GetHashIterator();
  for (it->first(); it->validEntry(); it->next())
    if (auto* line = dynamic_cast<TUserAccessCacheLine*>(it->getValue())) sorted.push_back(line);
  // One fixed row order means that two writers using it cannot lock the same rows in opposite
  // order. The pointers still belong to the collection.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TUserAccessCacheLine* a, const TUserAccessCacheLine* b) { return a->FU_ID < b->FU_ID; });

  TDBQuery* query = GetAccountsQueryLocked();
  if (!query) return;
  try {
    // With the setting on, BeginTransaction is not called at all. If it returns false, the lines
    // are still written, just without a commit at the end.
    const bool transaction = !MailServer().Get(TMailServer::UserAccessNoTransaction) && query->BeginTransaction();
    const bool savepoints = transaction && query->Connection->DBType == dbtPostgre;
    for (TUserAccessCacheLine* line : sorted) SaveLine(*query, *line, beforeInsert, afterInsert, savepoints);
    if (transaction && !query->Commit()) query->Rollback();
  } catch (const std::exception& e) {
    LogDBError(e.what(), "");
    // The fault may have come before a transaction was open, hence the test.
    if (query->InTransaction) query->Rollback();
  } catch (...) {
    // Exceptions of other types go on to the caller, which would skip the release after the block,
    // so the query is given back here first.
    UnlockAndReleaseQuery(query);
    throw;
  }
  UnlockAndReleaseQuery(query);
}

}  // namespace gs
