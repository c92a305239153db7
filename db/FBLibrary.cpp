/*
 * Loads a Firebird client library at run time and gathers its entry points into one table of
 * function pointers, which callers reach through FB(). LoadFirebird tries the candidate names,
 * checks and binds the symbols, and publishes library, table and version class under gLock; once
 * that has happened, later calls return at once. CheckFirebirdClient is the throwing form. One of
 * the two has to succeed before FB() is used, because FB() dereferences the table without a test.
 * Changing the names or finalizing deletes the table, so a reference from FB() must not be kept
 * across either.
 */
#include "db/FBLibrary.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "platform/LibraryLoader.h"
#include "platform/VclBase.h"

namespace gs {

namespace {

// The embedded engine first, then the client, then the old name.
constexpr const char* kDefaultNames[] = {"libfbembed.so.2.5", "libfbembed.so", "libfbclient.so.2",
                                         "libfbclient.so",    "libgds.so.0",   "libgds.so"};
constexpr const char* kCannotLoad = "Cannot load one of libraries: ";
constexpr const char* kMissingSymbol = "Unable to locate symbol \"%s\"";
constexpr const char* kLibraryLead = "Library ";
constexpr const char* kNotFound = " not found";

// Entry points every client has; a library without one is not used.
constexpr const char* kRequired[] = {
    "isc_sqlcode", "isc_sql_interprete", "isc_interprete", "isc_vax_integer", "isc_array_gen_sdl",
    "isc_array_get_slice", "isc_array_lookup_bounds", "isc_array_lookup_desc", "isc_array_set_desc",
    "isc_array_put_slice", "isc_blob_info", "isc_open_blob2", "isc_close_blob", "isc_cancel_blob",
    "isc_get_segment", "isc_put_segment", "isc_create_blob2", "isc_decode_date", "isc_encode_date",
    "isc_dsql_free_statement", "isc_dsql_execute2", "isc_dsql_execute", "isc_dsql_set_cursor_name",
    "isc_dsql_fetch", "isc_dsql_sql_info", "isc_dsql_allocate_statement", "isc_dsql_alloc_statement2",
    "isc_dsql_prepare", "isc_dsql_describe_bind", "isc_dsql_describe", "isc_dsql_execute_immediate",
    "isc_drop_database", "isc_detach_database", "isc_attach_database", "isc_database_info", "isc_start_multiple",
    "isc_start_transaction", "isc_commit_transaction", "isc_commit_retaining", "isc_rollback_transaction",
    "isc_cancel_events", "isc_que_events", "isc_event_counts", "isc_event_block", "isc_free", "isc_add_user",
    "isc_delete_user", "isc_modify_user"};
// Required from version class 6 on.
constexpr const char* kRequired6[] = {"isc_decode_sql_date", "isc_decode_sql_time", "isc_decode_timestamp",
                                      "isc_encode_sql_date", "isc_encode_sql_time", "isc_encode_timestamp",
                                      "isc_service_attach",  "isc_service_detach",  "isc_service_query",
                                      "isc_service_start"};

// Not recursive: code that holds it must not call LoadFirebird or FirebirdClientVersion, which
// lock it themselves.
std::mutex gLock;
TLoadedLibrary* gLibrary = nullptr;
TFBApi* gApi = nullptr;
// 0 while nothing is loaded, otherwise the class 5, 6 or 7 that BindAll finds by probing for
// symbols.
int32_t gVersion = 0;
std::vector<std::string>* gNames = nullptr;
// Libraries once loaded stay mapped until the process ends: the client keeps
// threads and exit handlers of its own.
std::vector<TLoadedLibrary*>* gRetired = nullptr;

// An empty list set by the caller counts as no list, so the result has at least one name and
// CheckFirebirdClient can take back() of it.
std::vector<std::string> Candidates() {
  if (gNames && !gNames->empty()) return *gNames;
  return std::vector<std::string>(std::begin(kDefaultNames), std::end(kDefaultNames));
}

void Require(const TLoadedLibrary& lib, const char* name) {
  if (!lib.Symbol(name)) throw Exception(FormatAnsi(kMissingSymbol, {name}));
}

// F is deduced from the table field, so the field's declared type decides the signature the symbol
// is called with; name and field must match.
template <typename F>
void Need(const TLoadedLibrary& lib, F& fn, const char* name) {
  if (!lib.Bind(fn, name)) throw Exception(FormatAnsi(kMissingSymbol, {name}));
}

// Writes only to the caller's table and version and throws at the first missing symbol, so the
// globals stay untouched until everything is bound.
void BindAll(const TLoadedLibrary& lib, TFBApi& api, int32_t& version) {
  for (const char* name : kRequired) Require(lib, name);
  Need(lib, api.attach_database, "isc_attach_database");
  Need(lib, api.detach_database, "isc_detach_database");
  Need(lib, api.start_transaction, "isc_start_transaction");
  Need(lib, api.commit_transaction, "isc_commit_transaction");
  Need(lib, api.rollback_transaction, "isc_rollback_transaction");
  Need(lib, api.dsql_allocate_statement, "isc_dsql_allocate_statement");
  Need(lib, api.dsql_prepare, "isc_dsql_prepare");
  Need(lib, api.dsql_describe, "isc_dsql_describe");
  Need(lib, api.dsql_describe_bind, "isc_dsql_describe_bind");
  Need(lib, api.dsql_execute, "isc_dsql_execute");
  Need(lib, api.dsql_fetch, "isc_dsql_fetch");
  Need(lib, api.dsql_execute2, "isc_dsql_execute2");
  Need(lib, api.dsql_free_statement, "isc_dsql_free_statement");
  Need(lib, api.dsql_sql_info, "isc_dsql_sql_info");
  Need(lib, api.open_blob2, "isc_open_blob2");
  Need(lib, api.get_segment, "isc_get_segment");
  Need(lib, api.close_blob, "isc_close_blob");
  Need(lib, api.create_blob2, "isc_create_blob2");
  Need(lib, api.put_segment, "isc_put_segment");
  Need(lib, api.vax_integer, "isc_vax_integer");
  Need(lib, api.sqlcode, "isc_sqlcode");
  // The bounded message reader; clients before it have only the unbounded
  // isc_interprete, which is not used.
  Need(lib, api.interpret, "fb_interpret");
  // Optional, unlike the entries above: the result is ignored and a client without this symbol
  // still loads.
  lib.Bind(api.sqlstate, "fb_sqlstate");
  // The class follows from which symbols exist. A library with isc_rollback_retaining but no
  // isc_get_client_version goes from 5 to 6 and stays there; one that has both ends at 7.
  version = 5;
  if (lib.Symbol("isc_rollback_retaining")) {
    version = 6;
    for (const char* name : kRequired6) Require(lib, name);
  }
  if (lib.Bind(api.get_client_version, "isc_get_client_version")) {
    version = 7;
    Need(lib, api.get_client_major_version, "isc_get_client_major_version");
    Need(lib, api.get_client_minor_version, "isc_get_client_minor_version");
  }
}

// The caller holds gLock. The library object moves to gRetired instead of being deleted, while the
// table is freed. With nothing loaded this changes nothing.
void UnloadLocked() {
  if (gLibrary) {
    if (!gRetired) gRetired = new std::vector<TLoadedLibrary*>();
    gRetired->push_back(gLibrary);
  }
  gLibrary = nullptr;
  delete gApi;
  gApi = nullptr;
  gVersion = 0;
}

}  // namespace

const TFBApi& FB() { return *gApi; }

bool LoadFirebird() {
  std::lock_guard<std::mutex> guard(gLock);
  if (gApi) return true;
  const std::vector<std::string> names = Candidates();
  auto lib = std::make_unique<TLoadedLibrary>();
  if (!lib->Load(names)) {
    std::string list;
    // Joins the names with slashes for the log: two names a and b give "a/b".
    for (const std::string& name : names) list += (list.empty() ? "" : "/") + name;
    LogError(kCannotLoad + list);
    return false;
  }
  auto api = std::make_unique<TFBApi>();
  int32_t version = 0;
  // A failure here leaves nothing loaded, so the next check tries again.
  BindAll(*lib, *api, version);
  // Ownership passes to the globals only after BindAll has succeeded; until then the unique_ptrs
  // free both objects if it throws.
  gLibrary = lib.release();
  gApi = api.release();
  gVersion = version;
  return true;
}

void CheckFirebirdClient() {
  if (LoadFirebird()) return;
  const std::vector<std::string> names = Candidates();
  // Reached only when no candidate could be loaded, since a missing symbol throws from BindAll
  // instead. The text names the last candidate, with the defaults "Library libgds.so not found".
  throw Exception(kLibraryLead + names.back() + kNotFound);
}

int32_t FirebirdClientVersion() {
  CheckFirebirdClient();
  std::lock_guard<std::mutex> guard(gLock);
  return gVersion;
}

std::string FirebirdClientVersionText() {
  // The version functions are bound only for class 7, so older clients get an empty text rather
  // than a call through an unbound pointer.
  if (FirebirdClientVersion() != 7) return "";
  char text[256] = {0};
  FB().get_client_version(text);
  text[sizeof(text) - 1] = 0;
  return text;
}

int32_t FirebirdClientMajorVersion() {
  // The class check runs first and loads the library if needed, which makes the FB() call after it
  // valid.
  return FirebirdClientVersion() == 7 ? FB().get_client_major_version() : 0;
}

int32_t FirebirdClientMinorVersion() {
  return FirebirdClientVersion() == 7 ? FB().get_client_minor_version() : 0;
}

std::string FirebirdLibraryName() {
  std::lock_guard<std::mutex> guard(gLock);
  // Only reports: it does not trigger a load, and the name is empty until one has succeeded.
  return gLibrary ? gLibrary->Name() : "";
}

void SetFirebirdLibraryNames(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(gLock);
  // The loaded library is retired even if the new names equal the old ones; the next check loads
  // from the new list.
  UnloadLocked();
  if (!gNames) gNames = new std::vector<std::string>();
  *gNames = names;
}

void InitializeFBLibrary() {
  gLibrary = nullptr;
  gApi = nullptr;
  gVersion = 0;
}

// Where both locks are needed, this one is taken before gLock, as FinalizeFBLibrary does; the
// opposite order could deadlock.
std::mutex& FirebirdAttachLock() {
  static std::mutex lock;
  return lock;
}

void FinalizeFBLibrary() {
  // Before the loader's lock: an attach holds this one while it uses the client.
  std::lock_guard<std::mutex> attaching(FirebirdAttachLock());
  std::lock_guard<std::mutex> guard(gLock);
  // The client's own threads end here rather than in its exit handler, which
  // would race with whatever else runs at process exit.
  constexpr unsigned kShutdownMs = 5000;
  // Comes before the loop so that the current library is in gRetired and gets shut down with the
  // earlier ones.
  UnloadLocked();
  // A library loaded again after a change of names stands in gRetired twice under one name; this
  // list limits the shutdown call to one for each name.
  std::vector<std::string> done;
  for (TLoadedLibrary* lib : gRetired ? *gRetired : std::vector<TLoadedLibrary*>()) {
    // decltype takes only the type from the header, so the program needs no link-time reference to
    // fb_shutdown.
    decltype(&::fb_shutdown) shutdown = nullptr;
    if (std::find(done.begin(), done.end(), lib->Name()) != done.end() || !lib->Bind(shutdown, "fb_shutdown"))
      continue;
    shutdown(kShutdownMs, fb_shutrsn_app_stopped);
    done.push_back(lib->Name());
  }
  delete gNames;
  gNames = nullptr;
}

}  // namespace gs
