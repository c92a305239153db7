// Unit FBLibrary: the Firebird client library, loaded on first use by a list
// of names, with its version class and one typed pointer per entry point the
// driver calls.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace gs {

struct TFBApi {
  decltype(&::isc_attach_database) attach_database = nullptr;
  decltype(&::isc_detach_database) detach_database = nullptr;
  decltype(&::isc_start_transaction) start_transaction = nullptr;
  decltype(&::isc_commit_transaction) commit_transaction = nullptr;
  decltype(&::isc_rollback_transaction) rollback_transaction = nullptr;
  decltype(&::isc_dsql_allocate_statement) dsql_allocate_statement = nullptr;
  decltype(&::isc_dsql_prepare) dsql_prepare = nullptr;
  decltype(&::isc_dsql_describe) dsql_describe = nullptr;
  decltype(&::isc_dsql_describe_bind) dsql_describe_bind = nullptr;
  decltype(&::isc_dsql_execute) dsql_execute = nullptr;
  decltype(&::isc_dsql_fetch) dsql_fetch = nullptr;
  decltype(&::isc_dsql_free_statement) dsql_free_statement = nullptr;
  decltype(&::isc_dsql_sql_info) dsql_sql_info = nullptr;
  decltype(&::isc_open_blob2) open_blob2 = nullptr;
  decltype(&::isc_get_segment) get_segment = nullptr;
  decltype(&::isc_close_blob) close_blob = nullptr;
  decltype(&::isc_create_blob2) create_blob2 = nullptr;
  decltype(&::isc_put_segment) put_segment = nullptr;
  decltype(&::isc_vax_integer) vax_integer = nullptr;
  decltype(&::isc_dsql_execute2) dsql_execute2 = nullptr;
  decltype(&::fb_interpret) interpret = nullptr;
  decltype(&::fb_sqlstate) sqlstate = nullptr;  // optional
  decltype(&::isc_sqlcode) sqlcode = nullptr;
  decltype(&::isc_get_client_version) get_client_version = nullptr;
  decltype(&::isc_get_client_major_version) get_client_major_version = nullptr;
  decltype(&::isc_get_client_minor_version) get_client_minor_version = nullptr;
};

// The bound entry points; valid once CheckFirebirdClient has passed.
const TFBApi& FB();

// Loads the first candidate that loads and binds its entry points. False
// (and the error-log line "Cannot load one of libraries: ...") when none
// loads; a loaded library without a required entry point raises "Unable to
// locate symbol ..." and counts as not loaded.
bool LoadFirebird();
// Loads the library when none is loaded; raises "Library <name> not found"
// when still none is.
void CheckFirebirdClient();
// The client's version class: 5 (no retaining rollback), 6, or 7 (tells
// its version); 0 while nothing is loaded.
int32_t FirebirdClientVersion();
// The client's version text and numbers (class 7 only; empty and 0 else).
std::string FirebirdClientVersionText();
int32_t FirebirdClientMajorVersion();
int32_t FirebirdClientMinorVersion();
// The file name that loaded ("" when none).
std::string FirebirdLibraryName();
// The size of a column-descriptor area for n columns.
constexpr int32_t XSQLDALength(int32_t n) { return 24 + 160 * n; }

// Replaces the candidate names (tests; empty restores the defaults) and
// unloads what was loaded.
void SetFirebirdLibraryNames(const std::vector<std::string>& names);

// Held around every attach and around the client's shut-down: an attach
// reads the user's passwd entry with getpwuid, which is not thread-safe, and
// the shut-down takes the client's locks in the opposite order to an attach.
std::mutex& FirebirdAttachLock();

void InitializeFBLibrary();
void FinalizeFBLibrary();

}  // namespace gs
