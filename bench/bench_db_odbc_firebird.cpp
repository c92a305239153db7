// The ODBC and Firebird drivers against their client APIs used directly, on
// the same table in one run: reading 1,000,000 rows (an integer, a double and
// a short text) through TDBQuery against SQLFetch (unixODBC
// with Debian's SQLite ODBC driver on a file, through the driver manager's
// cursor library as the SQLite kind asks, so with bound columns) and against isc_dsql_fetch over
// an XSQLDA (the private Firebird 3 server on loopback). Both sides convert
// the same columns, copy each text into a string and sum them.
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/DBReadBench.h"
#include "db/DBInterface.h"
#include "plugin/UnitTable.h"
#include "testsupport/DBTestServers.h"

namespace {

using namespace gs::bench;

// Runs the statements in order through one query object. An exception goes to Fail unless the
// statement starts with DROP, so dropping a table that does not exist yet does not stop the setup.
void Run(const std::string& text, std::initializer_list<std::string> statements) {
  gs::TDBConnection conn("", gs::dbtDefault);
  conn.SetConnectionString(text);
  conn.Open(false);
  gs::TDBQuery query;
  query.Connection = &conn;
  for (const std::string& sql : statements) {
    query.SQL().Clear();
    query.SQL().Add(sql);
    try {
      query.ExecSQL(false, false, false, false);
    } catch (const std::exception& e) {
      // rfind with position 0 is a prefix test: "DROP TABLE t" gives 0, while "CREATE TABLE t ..."
      // gives npos and so fails.
      if (sql.rfind("DROP", 0) != 0) Fail(e.what());
    }
  }
  query.QueryInstance.reset();
}

// Fills both tables with the same rows. Dir is declared first and so destroyed last, after the
// destructor body has stopped the servers.
struct TSetup {
  gs::test::TempDir Dir;
  std::string ODBCText, FirebirdText, SQLiteFile;
  gs::test::TDBServer* FB = nullptr;

  TSetup() {
    gs::InitializeUnits();
    gs::test::TODBCSetup& odbc = gs::test::ODBCSetup();
    if (!odbc.Ready) Fail(odbc.Error);
    FB = &gs::test::FirebirdServer();
    if (!FB->Started) Fail(FB->Error);
    SQLiteFile = Dir / "bench.db";
    ODBCText = odbc.SQLiteDSN + "?Database=" + SQLiteFile + ";;;;7;1";
    FirebirdText = FB->ConnectionText();
    // The recursion stops once n reaches 1000000, so the rows run from (1, 0.5, 'user1') to
    // (1000000, 500000.0, 'user1000000').
    Run(ODBCText, {"CREATE TABLE t (id INTEGER, amount DOUBLE, name VARCHAR(40))",
                   "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000000) "
                   "INSERT INTO t SELECT n, n * 0.5, 'user' || n FROM g"});
    // One EXECUTE BLOCK loops inside the server, so the fill costs one client call instead of a
    // million.
    Run(FirebirdText, {"DROP TABLE t", "CREATE TABLE t (id INTEGER, amount DOUBLE PRECISION, name VARCHAR(40))",
                       "EXECUTE BLOCK AS DECLARE n INTEGER = 1; BEGIN WHILE (n <= 1000000) DO BEGIN "
                       "INSERT INTO t VALUES (:n, :n * 0.5, 'user' || :n); n = n + 1; END END"});
  }
  ~TSetup() { gs::test::StopDBServers(); }
};

// The static is built on the first call, by whichever benchmark runs first, and then shared by the
// others until the program exits.
TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_TDBQuery_ODBC_SQLite_Read1M(benchmark::State& state) { ReadThroughTDBQuery(state, Setup().ODBCText); }

void BM_TDBQuery_Firebird_Read1M(benchmark::State& state) { ReadThroughTDBQuery(state, Setup().FirebirdText); }

void BM_SQLFetch_SQLite_Read1M(benchmark::State& state) {
  const TSetup& s = Setup();
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The version must be set before a connection handle is allocated from env. The number itself
  // travels in the pointer argument, hence the cast.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // The same cursor-library setting as the driver's SQLite kind.
  SQLSetConnectAttr(dbc, SQL_ATTR_ODBC_CURSORS, reinterpret_cast<SQLPOINTER>(SQL_CUR_USE_ODBC), SQL_IS_UINTEGER);
  std::string text = "DSN=" + gs::test::ODBCSetup().SQLiteDSN + ";Database=" + s.SQLiteFile + ";";
  // The cursor attribute has to be set before this call, because the driver manager loads its
  // cursor library while connecting.
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                      static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT)))
    Fail("SQLDriverConnect failed");
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  // The cursor library reads rows into bound buffers only.
  SQLBIGINT id = 0;
  double amount = 0;
  char name[256];
  SQLLEN indicators[3] = {0, 0, 0};
  // The bindings keep the addresses of these locals and survive SQL_CLOSE, so binding once serves
  // every iteration.
  SQLBindCol(stmt, 1, SQL_C_SBIGINT, &id, sizeof(id), &indicators[0]);
  SQLBindCol(stmt, 2, SQL_C_DOUBLE, &amount, sizeof(amount), &indicators[1]);
  SQLBindCol(stmt, 3, SQL_C_CHAR, name, sizeof(name), &indicators[2]);
  for (auto _ : state) {
    TSums sums;
    SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelect)), SQL_NTS);
    int rows = 0;
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      // The indicator holds the text's byte length, 5 for "user1". A NULL gives a negative
      // indicator, which must not be cast to size_t, so it becomes an empty string.
      const std::string value(name, indicators[2] > 0 ? static_cast<size_t>(indicators[2]) : 0);
      sums.Ints += id;
      sums.Floats += amount;
      sums.Bytes += value.size();
      ++rows;
    }
    // Closes the cursor but keeps the statement and its bindings. With the cursor still open, the
    // next SQLExecDirect would be refused.
    SQLFreeStmt(stmt, SQL_CLOSE);
    EndRun(state, rows, sums);
  }
  // Handles are released child first: statement, connection, then environment.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_IscDsqlFetch_Firebird_Read1M(benchmark::State& state) {
  const gs::test::TDBServer& fb = *Setup().FB;
  ISC_STATUS_ARRAY status;
  isc_db_handle db = 0;
  const std::string file = "127.0.0.1/" + std::to_string(fb.Port()) + ":" + fb.Database;
  // The parameter block is a version byte followed by items of tag, one length byte and value:
  // "UTF8" is stored as its tag, 4, then the four characters. A value can therefore have at most
  // 255 bytes.
  std::string dpb(1, isc_dpb_version1);
  for (auto [item, value] : {std::pair<char, std::string>{isc_dpb_user_name, fb.User},
                             std::pair<char, std::string>{isc_dpb_password, fb.Password},
                             std::pair<char, std::string>{isc_dpb_lc_ctype, "UTF8"}}) {
    dpb += item;
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  if (isc_attach_database(status, 0, file.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
    Fail("isc_attach_database failed");
  for (auto _ : state) {
    TSums sums;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait};
    isc_start_transaction(status, &tr, 1, &db, sizeof(tpb), tpb);
    isc_dsql_allocate_statement(status, &db, &stmt);
    // XSQLDA ends in an array declared with one element, so the macro computes the size for three.
    // sqln tells prepare how many column slots it may fill.
    std::vector<char> area(XSQLDA_LENGTH(3));
    auto* out = reinterpret_cast<XSQLDA*>(area.data());
    out->version = SQLDA_VERSION1;
    out->sqln = 3;
    if (isc_dsql_prepare(status, &tr, &stmt, 0, kSelect, SQL_DIALECT_V6, out)) Fail("isc_dsql_prepare failed");
    // Prepare has described the columns in out and their types are left unchanged, so each buffer
    // must match the column: 32 bits for INTEGER, unlike the 64-bit id bound through ODBC.
    ISC_LONG id = 0;
    double amount = 0;
    // A VARCHAR arrives as a two-byte length and then the text: 40 characters of up to 4 bytes in
    // UTF8 make 160.
    char name[2 + 160];
    ISC_SHORT nulls[3];
    out->sqlvar[0].sqldata = reinterpret_cast<char*>(&id);
    out->sqlvar[1].sqldata = reinterpret_cast<char*>(&amount);
    out->sqlvar[2].sqldata = name;
    for (int i = 0; i < 3; ++i) out->sqlvar[i].sqlind = &nulls[i];
    isc_dsql_execute(status, &tr, &stmt, SQL_DIALECT_V6, nullptr);
    int rows = 0;
    while (isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out) == 0) {
      ISC_USHORT length = 0;
      // memcpy is used because a char array need not be aligned for a 16-bit read. The text has no
      // terminator, so this length alone bounds it.
      std::memcpy(&length, name, sizeof(length));
      const std::string value(name + 2, length);
      sums.Ints += id;
      sums.Floats += amount;
      sums.Bytes += value.size();
      ++rows;
    }
    isc_dsql_free_statement(status, &stmt, DSQL_drop);
    isc_commit_transaction(status, &tr);
    EndRun(state, rows, sums);
  }
  // Each iteration has committed its transaction by now; detaching with one still active would
  // fail.
  isc_detach_database(status, &db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

BENCHMARK(BM_TDBQuery_ODBC_SQLite_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLFetch_SQLite_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDBQuery_Firebird_Read1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IscDsqlFetch_Firebird_Read1M)->Unit(benchmark::kMillisecond);

}  // namespace

// The macro defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
