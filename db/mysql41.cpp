/*
 * Loads a MySQL client library at run time and fills a table with one function pointer per entry
 * point. LoadMySQL opens the library, binds the table through BindAll and publishes the two
 * globals only when both steps worked; until then MySQL() has nothing to refer to. Loading and
 * unloading share one mutex, but MySQL() takes no lock, so callers need a true answer from
 * LoadMySQL first and must be done with the pointers before UnloadMySQL.
 */
#include "db/mysql41.h"

#include <memory>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/LibraryLoader.h"

namespace gs {

namespace {

// LoadMySQL passes these by index, so a name added here must be added to its Load call too, while
// AllNames picks it up by itself.
constexpr const char* kLibraryNames[] = {"libmariadb.so.3", "libmysqlclient.so.21", "libmariadb.so"};
constexpr const char* kCannotLoad = "Cannot load one of libraries: ";

std::mutex gLoadLock;
TLoadedLibrary* gLibrary = nullptr;
TMySQLApi* gApi = nullptr;
bool gFailureLogged = false;

// Called with gLoadLock held, which guards the flag. Nothing resets the flag, so repeated connect
// attempts leave one log line between them.
void LogLoadFailure(const std::string& msg) {
  if (gFailureLogged) return;
  gFailureLogged = true;
  LogError(msg);
}

// The name of the first entry point that the library lacks, or nullptr.
const char* BindAll(const TLoadedLibrary& lib, TMySQLApi& api) {
  const char* missing = nullptr;
  // Goes on after a failed bind but keeps just the first name, so the log points at one entry
  // point.
  auto need = [&](auto& fn, const char* name) {
    if (!lib.Bind(fn, name) && !missing) missing = name;
  };
  need(api.server_end, "mysql_server_end");
  need(api.init, "mysql_init");
  need(api.options, "mysql_options");
  need(api.ssl_set, "mysql_ssl_set");
  need(api.real_connect, "mysql_real_connect");
  need(api.close, "mysql_close");
  need(api.select_db, "mysql_select_db");
  need(api.real_query, "mysql_real_query");
  need(api.store_result, "mysql_store_result");
  need(api.free_result, "mysql_free_result");
  need(api.num_rows, "mysql_num_rows");
  need(api.num_fields, "mysql_num_fields");
  need(api.fetch_field_direct, "mysql_fetch_field_direct");
  need(api.fetch_row, "mysql_fetch_row");
  need(api.fetch_lengths, "mysql_fetch_lengths");
  need(api.data_seek, "mysql_data_seek");
  need(api.affected_rows, "mysql_affected_rows");
  need(api.insert_id, "mysql_insert_id");
  need(api.errno_, "mysql_errno");
  need(api.error, "mysql_error");
  need(api.stat, "mysql_stat");
  need(api.get_server_info, "mysql_get_server_info");
  need(api.get_host_info, "mysql_get_host_info");
  need(api.get_client_info, "mysql_get_client_info");
  need(api.get_ssl_cipher, "mysql_get_ssl_cipher");
  need(api.stmt_init, "mysql_stmt_init");
  need(api.stmt_prepare, "mysql_stmt_prepare");
  need(api.stmt_param_count, "mysql_stmt_param_count");
  need(api.stmt_bind_param, "mysql_stmt_bind_param");
  need(api.stmt_execute, "mysql_stmt_execute");
  need(api.stmt_attr_set, "mysql_stmt_attr_set");
  need(api.stmt_field_count, "mysql_stmt_field_count");
  need(api.stmt_result_metadata, "mysql_stmt_result_metadata");
  need(api.stmt_store_result, "mysql_stmt_store_result");
  need(api.stmt_bind_result, "mysql_stmt_bind_result");
  need(api.stmt_fetch, "mysql_stmt_fetch");
  need(api.stmt_fetch_column, "mysql_stmt_fetch_column");
  need(api.stmt_data_seek, "mysql_stmt_data_seek");
  need(api.stmt_num_rows, "mysql_stmt_num_rows");
  need(api.stmt_affected_rows, "mysql_stmt_affected_rows");
  need(api.stmt_insert_id, "mysql_stmt_insert_id");
  need(api.stmt_errno, "mysql_stmt_errno");
  need(api.stmt_error, "mysql_stmt_error");
  need(api.stmt_free_result, "mysql_stmt_free_result");
  need(api.stmt_close, "mysql_stmt_close");
  return missing;
}

std::string AllNames() {
  std::string out;
  for (const char* name : kLibraryNames) out += (out.empty() ? "" : "/") + std::string(name);
  return out;
}

}  // namespace

const TMySQLApi& MySQL() { return *gApi; }

bool LoadMySQL() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  if (gApi) return true;
  auto lib = std::make_unique<TLoadedLibrary>();
  if (!lib->Load({kLibraryNames[0], kLibraryNames[1], kLibraryNames[2]})) {
    LogLoadFailure(kCannotLoad + AllNames());
    return false;
  }
  auto api = std::make_unique<TMySQLApi>();
  if (const char* missing = BindAll(*lib, *api)) {
    LogLoadFailure(kCannotLoad + lib->Name() + " (entry point " + missing + " missing)");
    return false;
  }
  // Ownership passes to the globals here; on the earlier returns the unique_ptrs drop the table
  // and the library, and a later call starts afresh.
  gLibrary = lib.release();
  gApi = api.release();
  return true;
}

void UnloadMySQL() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  // server_end is code inside the library and is reached through the table, so it has to run
  // before either is deleted.
  if (gApi) gApi->server_end();
  delete gApi;
  gApi = nullptr;
  delete gLibrary;
  gLibrary = nullptr;
}

void InitializeMySQL41() {}

void FinalizeMySQL41() { UnloadMySQL(); }

}  // namespace gs
