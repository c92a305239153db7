// Unit PQUnit: the PostgreSQL client library libpq, loaded at run time on
// first use (Debian's libpq5), with one typed pointer per entry point.
#pragma once

#include <libpq-fe.h>

namespace gs {

struct TPQApi {
  decltype(&::PQconnectdb) connectdb = nullptr;
  decltype(&::PQconnectdbParams) connectdbParams = nullptr;
  decltype(&::PQfinish) finish = nullptr;
  decltype(&::PQstatus) status = nullptr;
  decltype(&::PQserverVersion) serverVersion = nullptr;
  decltype(&::PQerrorMessage) errorMessage = nullptr;
  decltype(&::PQsocket) socket = nullptr;
  decltype(&::PQbackendPID) backendPID = nullptr;
  decltype(&::PQexec) exec = nullptr;
  decltype(&::PQexecParams) execParams = nullptr;
  decltype(&::PQprepare) prepare = nullptr;
  decltype(&::PQexecPrepared) execPrepared = nullptr;
  decltype(&::PQtransactionStatus) transactionStatus = nullptr;
  decltype(&::PQconsumeInput) consumeInput = nullptr;
  decltype(&::PQnotifies) notifies = nullptr;
  decltype(&::PQresultStatus) resultStatus = nullptr;
  decltype(&::PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&::PQresultErrorField) resultErrorField = nullptr;
  decltype(&::PQntuples) ntuples = nullptr;
  decltype(&::PQnfields) nfields = nullptr;
  decltype(&::PQfname) fname = nullptr;
  decltype(&::PQfnumber) fnumber = nullptr;
  decltype(&::PQftype) ftype = nullptr;
  decltype(&::PQfsize) fsize = nullptr;
  decltype(&::PQgetvalue) getvalue = nullptr;
  decltype(&::PQgetlength) getlength = nullptr;
  decltype(&::PQgetisnull) getisnull = nullptr;
  decltype(&::PQcmdTuples) cmdTuples = nullptr;
  decltype(&::PQclear) clear = nullptr;
  decltype(&::PQfreemem) freemem = nullptr;
  decltype(&::PQescapeStringConn) escapeStringConn = nullptr;
  decltype(&::PQescapeByteaConn) escapeByteaConn = nullptr;
  decltype(&::PQunescapeBytea) unescapeBytea = nullptr;
  decltype(&::PQescapeString) escapeString = nullptr;
  decltype(&::PQescapeBytea) escapeBytea = nullptr;
  decltype(&::PQprint) print = nullptr;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor = nullptr;
};

// The bound entry points; valid only after LoadPostgreSQL answered True.
const TPQApi& PQ();

// Loads libpq once; it is never unloaded. True only when the library loaded and every entry point
// was found; a later call gives the same answer without loading again.
bool LoadPostgreSQL();

void InitializePQUnit();
void FinalizePQUnit();

}  // namespace gs
