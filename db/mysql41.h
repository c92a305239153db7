// Unit mysql41: the MySQL client library, loaded at run time on first
// connect (Debian's MariaDB Connector/C), with one typed pointer per entry
// point.
#pragma once

#include <mysql.h>

namespace gs {

struct TMySQLApi {
  decltype(&::mysql_server_end) server_end = nullptr;
  decltype(&::mysql_init) init = nullptr;
  decltype(&::mysql_options) options = nullptr;
  decltype(&::mysql_ssl_set) ssl_set = nullptr;
  decltype(&::mysql_real_connect) real_connect = nullptr;
  decltype(&::mysql_close) close = nullptr;
  decltype(&::mysql_select_db) select_db = nullptr;
  decltype(&::mysql_real_query) real_query = nullptr;
  decltype(&::mysql_store_result) store_result = nullptr;
  decltype(&::mysql_free_result) free_result = nullptr;
  decltype(&::mysql_num_rows) num_rows = nullptr;
  decltype(&::mysql_num_fields) num_fields = nullptr;
  decltype(&::mysql_fetch_field_direct) fetch_field_direct = nullptr;
  decltype(&::mysql_fetch_row) fetch_row = nullptr;
  decltype(&::mysql_fetch_lengths) fetch_lengths = nullptr;
  decltype(&::mysql_data_seek) data_seek = nullptr;
  decltype(&::mysql_affected_rows) affected_rows = nullptr;
  decltype(&::mysql_insert_id) insert_id = nullptr;
  decltype(&::mysql_errno) errno_ = nullptr;
  decltype(&::mysql_error) error = nullptr;
  decltype(&::mysql_stat) stat = nullptr;
  decltype(&::mysql_get_server_info) get_server_info = nullptr;
  decltype(&::mysql_get_host_info) get_host_info = nullptr;
  decltype(&::mysql_get_client_info) get_client_info = nullptr;
  decltype(&::mysql_get_ssl_cipher) get_ssl_cipher = nullptr;
  // Prepared statements: values travel bound, never inside the text.
  decltype(&::mysql_stmt_init) stmt_init = nullptr;
  decltype(&::mysql_stmt_prepare) stmt_prepare = nullptr;
  decltype(&::mysql_stmt_param_count) stmt_param_count = nullptr;
  decltype(&::mysql_stmt_bind_param) stmt_bind_param = nullptr;
  decltype(&::mysql_stmt_execute) stmt_execute = nullptr;
  decltype(&::mysql_stmt_attr_set) stmt_attr_set = nullptr;
  decltype(&::mysql_stmt_field_count) stmt_field_count = nullptr;
  decltype(&::mysql_stmt_result_metadata) stmt_result_metadata = nullptr;
  decltype(&::mysql_stmt_store_result) stmt_store_result = nullptr;
  decltype(&::mysql_stmt_bind_result) stmt_bind_result = nullptr;
  decltype(&::mysql_stmt_fetch) stmt_fetch = nullptr;
  decltype(&::mysql_stmt_fetch_column) stmt_fetch_column = nullptr;
  decltype(&::mysql_stmt_data_seek) stmt_data_seek = nullptr;
  decltype(&::mysql_stmt_num_rows) stmt_num_rows = nullptr;
  decltype(&::mysql_stmt_affected_rows) stmt_affected_rows = nullptr;
  decltype(&::mysql_stmt_insert_id) stmt_insert_id = nullptr;
  decltype(&::mysql_stmt_errno) stmt_errno = nullptr;
  decltype(&::mysql_stmt_error) stmt_error = nullptr;
  decltype(&::mysql_stmt_free_result) stmt_free_result = nullptr;
  decltype(&::mysql_stmt_close) stmt_close = nullptr;
};

// The bound entry points; valid only after LoadMySQL answered True.
const TMySQLApi& MySQL();

// Loads the library once (True when loaded). A library that does not load
// is logged ("Cannot load one of libraries: " and the names) once; one that
// lacks an entry point the driver calls is refused the same way.
bool LoadMySQL();
// Ends the library's use (mysql_server_end) and unloads it.
void UnloadMySQL();

void InitializeMySQL41();
void FinalizeMySQL41();

}  // namespace gs
