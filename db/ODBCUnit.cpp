/*
 * Loads the ODBC driver manager at most once per process and binds its entry points into one
 * shared table. LoadODBC fills that state under a lock and remembers the outcome. ODBC hands out
 * the table with neither lock nor check, so a caller needs True from LoadODBC first.
 */
#include "db/ODBCUnit.h"

#include <memory>
#include <mutex>

#include "platform/LibraryLoader.h"

namespace gs {

namespace {

std::mutex gLoadLock;
TLoadedLibrary* gLibrary = nullptr;
TODBCApi* gApi = nullptr;
bool gTried = false;
bool gComplete = false;

bool BindAll(const TLoadedLibrary& lib, TODBCApi& api) {
  bool all = true;
  // Bind stands before the && so that it runs for each name even after a miss; one miss makes the
  // final answer False.
  auto need = [&](auto& fn, const char* name) { all = lib.Bind(fn, name) && all; };
  need(api.AllocHandle, "SQLAllocHandle");
  need(api.FreeHandle, "SQLFreeHandle");
  need(api.SetEnvAttr, "SQLSetEnvAttr");
  need(api.SetConnectAttr, "SQLSetConnectAttr");
  need(api.DriverConnect, "SQLDriverConnect");
  need(api.DriverConnectW, "SQLDriverConnectW");
  need(api.Disconnect, "SQLDisconnect");
  need(api.ExecDirect, "SQLExecDirect");
  need(api.ExecDirectW, "SQLExecDirectW");
  need(api.Prepare, "SQLPrepare");
  need(api.PrepareW, "SQLPrepareW");
  need(api.Execute, "SQLExecute");
  need(api.NumResultCols, "SQLNumResultCols");
  need(api.DescribeCol, "SQLDescribeCol");
  need(api.DescribeColW, "SQLDescribeColW");
  need(api.Fetch, "SQLFetch");
  need(api.GetData, "SQLGetData");
  need(api.BindCol, "SQLBindCol");
  need(api.RowCount, "SQLRowCount");
  need(api.FreeStmt, "SQLFreeStmt");
  need(api.CloseCursor, "SQLCloseCursor");
  need(api.BindParameter, "SQLBindParameter");
  need(api.GetDiagRec, "SQLGetDiagRec");
  need(api.EndTran, "SQLEndTran");
  need(api.SetStmtAttr, "SQLSetStmtAttr");
  need(api.GetStmtAttr, "SQLGetStmtAttr");
  need(api.GetConnectAttr, "SQLGetConnectAttr");
  return all;
}

}  // namespace

const TODBCApi& ODBC() { return *gApi; }

bool LoadODBC() {
  std::lock_guard<std::mutex> guard(gLoadLock);
  if (gTried) return gComplete;
  // Set before the load, so a failure is remembered too: later calls answer False without trying
  // again.
  gTried = true;
  auto lib = std::make_unique<TLoadedLibrary>();
  if (!lib->Load({"libodbc.so.2", "libodbc.so"})) return false;
  auto api = std::make_unique<TODBCApi>();
  gComplete = BindAll(*lib, *api);
  // Released even when a name was missing, so the library is not unloaded on return.
  gLibrary = lib.release();
  gApi = api.release();
  return gComplete;
}

void InitializeODBCUnit() {}

void FinalizeODBCUnit() {}

}  // namespace gs
