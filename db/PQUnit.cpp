#include "db/PQUnit.h"

#include <memory>
#include <mutex>

#include "platform/LibraryLoader.h"

namespace gs {

namespace {

constexpr const char* kLibraryNames[] = {"libpq.so.5", "libpq.so"};

std::mutex gLoadLock;
TLoadedLibrary* gLibrary = nullptr;
TPQApi* gApi = nullptr;
bool gTried = false;
bool gComplete = false;

bool BindAll(const TLoadedLibrary& lib, TPQApi& api) {
  bool all = true;
  auto need = [&](auto& fn, const char* name) { all = lib.Bind(fn, name) && all; };
  need(api.connectdb, "PQconnectdb");
  need(api.finish, "PQfinish");
  need(api.status, "PQstatus");
  need(api.serverVersion, "PQserverVersion");
  need(api.errorMessage, "PQerrorMessage");
  need(api.socket, "PQsocket");
  need(api.backendPID, "PQbackendPID");
  need(api.exec, "PQexec");
  need(api.consumeInput, "PQconsumeInput");
  need(api.notifies, "PQnotifies");
  need(api.resultStatus, "PQresultStatus");
  need(api.ntuples, "PQntuples");
  need(api.nfields, "PQnfields");
  need(api.fname, "PQfname");
  need(api.fnumber, "PQfnumber");
  need(api.ftype, "PQftype");
  need(api.fsize, "PQfsize");
  need(api.getvalue, "PQgetvalue");
  need(api.getlength, "PQgetlength");
  need(api.getisnull, "PQgetisnull");
  need(api.clear, "PQclear");
  need(api.freemem, "PQfreemem");
  need(api.escapeStringConn, "PQescapeStringConn");
  need(api.escapeByteaConn, "PQescapeByteaConn");
  need(api.unescapeBytea, "PQunescapeBytea");
  need(api.escapeString, "PQescapeString");
  need(api.escapeBytea, "PQescapeBytea");
  need(api.print, "PQprint");
  // Beyond the classic set: connecting by keyword and value arrays, bound
  // parameters, a command's row count, the result's own message and quiet
  // server notices.
  need(api.connectdbParams, "PQconnectdbParams");
  need(api.execParams, "PQexecParams");
  need(api.cmdTuples, "PQcmdTuples");
  need(api.resultErrorMessage, "PQresultErrorMessage");
  need(api.resultErrorField, "PQresultErrorField");
  need(api.setNoticeProcessor, "PQsetNoticeProcessor");
  // Statements prepared once on a connection and run again by name.
  need(api.prepare, "PQprepare");
  need(api.execPrepared, "PQexecPrepared");
  need(api.transactionStatus, "PQtransactionStatus");
  return all;
}

}  // namespace

const TPQApi& PQ() { return *gApi; }

bool LoadPostgreSQL() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  if (gTried) return gComplete;
  gTried = true;
  auto lib = std::make_unique<TLoadedLibrary>();
  if (!lib->Load({kLibraryNames[0], kLibraryNames[1]})) return false;
  auto api = std::make_unique<TPQApi>();
  gComplete = BindAll(*lib, *api);
  // The library stays loaded either way.
  gLibrary = lib.release();
  gApi = api.release();
  return gComplete;
}

void InitializePQUnit() {}

// libpq stays loaded until the process ends: it keeps TLS state of its own
// (its socket BIO method) in OpenSSL for the life of the process.
void FinalizePQUnit() {}

}  // namespace gs
