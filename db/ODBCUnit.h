// Unit ODBCUnit: the ODBC driver manager (unixODBC's libodbc), loaded at run
// time on first use, with one typed pointer per entry point.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

namespace gs {

struct TODBCApi {
  decltype(&::SQLAllocHandle) AllocHandle = nullptr;
  decltype(&::SQLFreeHandle) FreeHandle = nullptr;
  decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
  decltype(&::SQLSetConnectAttr) SetConnectAttr = nullptr;
  decltype(&::SQLDriverConnect) DriverConnect = nullptr;
  decltype(&::SQLDriverConnectW) DriverConnectW = nullptr;
  decltype(&::SQLDisconnect) Disconnect = nullptr;
  decltype(&::SQLExecDirect) ExecDirect = nullptr;
  decltype(&::SQLExecDirectW) ExecDirectW = nullptr;
  decltype(&::SQLPrepare) Prepare = nullptr;
  decltype(&::SQLPrepareW) PrepareW = nullptr;
  decltype(&::SQLExecute) Execute = nullptr;
  decltype(&::SQLNumResultCols) NumResultCols = nullptr;
  decltype(&::SQLDescribeCol) DescribeCol = nullptr;
  decltype(&::SQLDescribeColW) DescribeColW = nullptr;
  decltype(&::SQLFetch) Fetch = nullptr;
  decltype(&::SQLGetData) GetData = nullptr;
  decltype(&::SQLBindCol) BindCol = nullptr;
  decltype(&::SQLRowCount) RowCount = nullptr;
  decltype(&::SQLFreeStmt) FreeStmt = nullptr;
  decltype(&::SQLCloseCursor) CloseCursor = nullptr;
  decltype(&::SQLBindParameter) BindParameter = nullptr;
  decltype(&::SQLGetDiagRec) GetDiagRec = nullptr;
  decltype(&::SQLEndTran) EndTran = nullptr;
  decltype(&::SQLSetStmtAttr) SetStmtAttr = nullptr;
  decltype(&::SQLGetStmtAttr) GetStmtAttr = nullptr;
  decltype(&::SQLGetConnectAttr) GetConnectAttr = nullptr;
};

// The bound entry points; valid only after LoadODBC answered True.
const TODBCApi& ODBC();

// Loads the driver manager once; True when it loaded with every entry
// point. It stays loaded until the process ends (drivers it loaded keep
// state in it).
bool LoadODBC();

void InitializeODBCUnit();
void FinalizeODBCUnit();

}  // namespace gs
