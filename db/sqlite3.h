// Unit sqlite3: the SQLite 3 client library, loaded at run time on first use
// (Debian's libsqlite3), with one typed pointer per entry point.
#pragma once

#include <sqlite3.h>

#include <string>

namespace gs {

// Entry points of the loaded library; one that the library lacks stays null.
struct TSQLite3Api {
  decltype(&::sqlite3_open) open = nullptr;
  decltype(&::sqlite3_close) close = nullptr;
  decltype(&::sqlite3_close_v2) close_v2 = nullptr;
  decltype(&::sqlite3_exec) exec = nullptr;
  decltype(&::sqlite3_libversion) libversion = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_errcode) errcode = nullptr;
  decltype(&::sqlite3_extended_errcode) extended_errcode = nullptr;
  decltype(&::sqlite3_free) free = nullptr;
  decltype(&::sqlite3_get_table) get_table = nullptr;
  decltype(&::sqlite3_enable_shared_cache) enable_shared_cache = nullptr;
  decltype(&::sqlite3_free_table) free_table = nullptr;
  decltype(&::sqlite3_complete) complete = nullptr;
  decltype(&::sqlite3_last_insert_rowid) last_insert_rowid = nullptr;
  decltype(&::sqlite3_interrupt) interrupt = nullptr;
  decltype(&::sqlite3_busy_handler) busy_handler = nullptr;
  decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&::sqlite3_changes) changes = nullptr;
  decltype(&::sqlite3_total_changes) total_changes = nullptr;
  decltype(&::sqlite3_prepare) prepare = nullptr;
  decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&::sqlite3_column_count) column_count = nullptr;
  decltype(&::sqlite3_column_name) column_name = nullptr;
  decltype(&::sqlite3_column_decltype) column_decltype = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_data_count) data_count = nullptr;
  decltype(&::sqlite3_column_blob) column_blob = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&::sqlite3_column_double) column_double = nullptr;
  decltype(&::sqlite3_column_int) column_int = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_type) column_type = nullptr;
  decltype(&::sqlite3_column_int64) column_int64 = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_reset) reset = nullptr;
  decltype(&::sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&::sqlite3_bind_text) bind_text = nullptr;
  decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&::sqlite3_bind_double) bind_double = nullptr;
  decltype(&::sqlite3_bind_null) bind_null = nullptr;
  decltype(&::sqlite3_bind_parameter_index) bind_parameter_index = nullptr;
  decltype(&::sqlite3_bind_parameter_count) bind_parameter_count = nullptr;
  decltype(&::sqlite3_clear_bindings) clear_bindings = nullptr;
  decltype(&::sqlite3_db_handle) db_handle = nullptr;
  // Left null for a library too old to count the statements it prepared
  // again (SQLITE_STMTSTATUS_REPREPARE, 3.20).
  decltype(&::sqlite3_stmt_status) stmt_status = nullptr;
  decltype(&::sqlite3_backup_init) backup_init = nullptr;
  decltype(&::sqlite3_backup_step) backup_step = nullptr;
  decltype(&::sqlite3_backup_finish) backup_finish = nullptr;
};

// The bound entry points; valid only while SQLiteLoaded(). Inline: every
// call of a statement run row after row goes through it.
extern TSQLite3Api* gSQLite3Api;
inline const TSQLite3Api& SQLite3() { return *gSQLite3Api; }
bool SQLiteLoaded();

// Loads the library once (True when it is loaded). A library that does not
// load is logged ("Cannot load library: " and the name) and False returned;
// one that lacks an entry point the driver calls is refused the same way.
bool LoadSQLite();
void UnloadSQLite();

void InitializeSQLite3();
void FinalizeSQLite3();

}  // namespace gs
