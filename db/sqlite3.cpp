#include "db/sqlite3.h"

#include <memory>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/LibraryLoader.h"

namespace gs {

TSQLite3Api* gSQLite3Api = nullptr;

namespace {

constexpr const char* kLibraryNames[] = {"libsqlite3.so.0", "libsqlite3.so"};
constexpr const char* kCannotLoad = "Cannot load library: ";
// The first release whose statement counters include SQLITE_STMTSTATUS_REPREPARE.
constexpr int kReprepareCountVersion = 3020000;

// Loading is rare (first connection, after an unload) and may race between
// two first connections; one lock keeps the pointers consistent.
std::mutex gLoadLock;
TLoadedLibrary* gLibrary = nullptr;
bool gFailureLogged = false;  // a library that does not load is reported once

void LogLoadFailure(const std::string& msg) {
  if (gFailureLogged) return;
  gFailureLogged = true;
  LogError(msg);
}

// Binds every entry point; the name of the first missing one that the
// driver calls, or nullptr.
const char* BindAll(const TLoadedLibrary& lib, TSQLite3Api& api) {
  const char* missing = nullptr;
  auto need = [&](auto& fn, const char* name) {
    if (!lib.Bind(fn, name) && !missing) missing = name;
  };
  auto optional = [&](auto& fn, const char* name) { lib.Bind(fn, name); };
  need(api.open, "sqlite3_open");
  need(api.close, "sqlite3_close");
  need(api.exec, "sqlite3_exec");
  need(api.libversion, "sqlite3_libversion");
  need(api.errmsg, "sqlite3_errmsg");
  need(api.errcode, "sqlite3_errcode");
  optional(api.extended_errcode, "sqlite3_extended_errcode");
  need(api.free, "sqlite3_free");
  optional(api.get_table, "sqlite3_get_table");
  need(api.enable_shared_cache, "sqlite3_enable_shared_cache");
  optional(api.free_table, "sqlite3_free_table");
  optional(api.complete, "sqlite3_complete");
  optional(api.last_insert_rowid, "sqlite3_last_insert_rowid");
  optional(api.interrupt, "sqlite3_interrupt");
  optional(api.busy_handler, "sqlite3_busy_handler");
  need(api.busy_timeout, "sqlite3_busy_timeout");
  need(api.changes, "sqlite3_changes");
  optional(api.total_changes, "sqlite3_total_changes");
  optional(api.prepare, "sqlite3_prepare");
  need(api.column_count, "sqlite3_column_count");
  need(api.column_name, "sqlite3_column_name");
  need(api.column_decltype, "sqlite3_column_decltype");
  need(api.step, "sqlite3_step");
  optional(api.data_count, "sqlite3_data_count");
  need(api.column_blob, "sqlite3_column_blob");
  need(api.column_bytes, "sqlite3_column_bytes");
  need(api.column_double, "sqlite3_column_double");
  optional(api.column_int, "sqlite3_column_int");
  need(api.column_text, "sqlite3_column_text");
  optional(api.column_type, "sqlite3_column_type");
  need(api.column_int64, "sqlite3_column_int64");
  need(api.finalize, "sqlite3_finalize");
  need(api.reset, "sqlite3_reset");
  need(api.bind_blob, "sqlite3_bind_blob");
  optional(api.backup_init, "sqlite3_backup_init");
  optional(api.backup_step, "sqlite3_backup_step");
  optional(api.backup_finish, "sqlite3_backup_finish");
  // Beyond the classic set: the statement form that reports errors at
  // prepare time, deferred close, and the binding calls for bound values.
  need(api.prepare_v2, "sqlite3_prepare_v2");
  need(api.close_v2, "sqlite3_close_v2");
  need(api.bind_text, "sqlite3_bind_text");
  need(api.bind_int64, "sqlite3_bind_int64");
  need(api.bind_double, "sqlite3_bind_double");
  need(api.bind_null, "sqlite3_bind_null");
  need(api.bind_parameter_index, "sqlite3_bind_parameter_index");
  need(api.bind_parameter_count, "sqlite3_bind_parameter_count");
  need(api.clear_bindings, "sqlite3_clear_bindings");
  need(api.db_handle, "sqlite3_db_handle");
  decltype(&::sqlite3_libversion_number) versionNumber = nullptr;
  optional(versionNumber, "sqlite3_libversion_number");
  if (versionNumber && versionNumber() >= kReprepareCountVersion) optional(api.stmt_status, "sqlite3_stmt_status");
  return missing;
}

}  // namespace

bool SQLiteLoaded() { return gSQLite3Api != nullptr; }

bool LoadSQLite() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  if (gSQLite3Api) return true;
  auto lib = std::make_unique<TLoadedLibrary>();
  if (!lib->Load({kLibraryNames[0], kLibraryNames[1]})) {
    LogLoadFailure(std::string(kCannotLoad) + kLibraryNames[0]);
    return false;
  }
  auto api = std::make_unique<TSQLite3Api>();
  if (const char* missing = BindAll(*lib, *api)) {
    LogLoadFailure(kCannotLoad + lib->Name() + " (entry point " + missing + " missing)");
    return false;
  }
  // The shared cache is on for the whole process, so connections to one
  // file in this process see each other's uncommitted data.
  api->enable_shared_cache(1);
  gLibrary = lib.release();
  gSQLite3Api = api.release();
  return true;
}

void UnloadSQLite() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  delete gSQLite3Api;
  gSQLite3Api = nullptr;
  delete gLibrary;
  gLibrary = nullptr;
}

void InitializeSQLite3() {}

void FinalizeSQLite3() { UnloadSQLite(); }

}  // namespace gs
