// The fixture of the accounts database suites: one suite, run on SQLite, on
// SQLite through ODBC and on the real PostgreSQL, MariaDB and Firebird servers. Each test gets a fresh accounts
// database set as the server's accounts connection (accounts kept in the
// database, a pool of kPoolSize), a separate inspection connection, and on
// its end the pool closed and the settings restored.
//
//   class MyTest : public AccountsDBTest {};
//   TEST_P(MyTest, Something) { ... Exec(...); Scalar(...); }
//   GS_ACCOUNTS_DB_SUITE(MyTest);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"
#include "testsupport/DBTestSupport.h"

namespace gs {

namespace test {
// The log files of a log folder whose names start with prefix, concatenated
// ("e": the error log).
inline std::string ReadLogs(const std::string& folder, const std::string& prefix) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.find(".log") == std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}
inline std::string ReadErrorLog(const std::string& folder) { return ReadLogs(folder, "e"); }
}  // namespace test

class AccountsDBTest : public ::testing::TestWithParam<TDBKindSetup> {
public:
  static constexpr int32_t kPoolSize = 10;
  // Tables a server database keeps between tests; dropped before each.
  static constexpr const char* kTables[] = {"UserAccess_temp", "UserAccess", "Aliases", "Users",    "Domains",
                                            "Senders",         "IPs",        "Logs",    "MetaData", "t"};

protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    if (GetParam().ODBC) GS_REQUIRE_ODBC(test::ODBCSetup(), test::ODBCSetup().Ready);
    savedSettings = MailServer();
    connectionText = GetParam().ConnectionText(tmp, "accounts");
    TMailServer& settings = MailServer();
    settings.Set(TMailServer::AccountsDBConnection, connectionText);
    settings.Set(TMailServer::AccountStorage, kAccountStorageDatabase);
    settings.Set(TMailServer::DBPoolSize, kPoolSize);
    // Error lines of the layer go to the test's own folder.
    settings.Set(TMailServer::LogPath, tmp / "logs/");
    PublishMailServerSettings();
    SetDBLogEnabled(false);
    SetInstallPath(tmp.Path() + "/");
    SetAccountsConnection(connectionText);
    inspect = test::OpenConnection(connectionText);
    query = test::NewQuery(*inspect);
    if (GetParam().Server)
      for (const char* table : kTables) DropTable(table);
  }

  void TearDown() override {
    // The inspection connection goes first: closing the pool unloads SQLite.
    query.reset();
    inspect.reset();
    DBCloseAll();
    SetAccountsConnection(std::string());
    MailServer() = savedSettings;
    PublishMailServerSettings();
    SetDBLogEnabled(savedSettings.Get(TMailServer::DBLogEnabled));
  }

  TDBType Kind() const { return GetParam().Kind; }
  // The current accounts layout (tables, indexes, version key) in the test's database.
  void CreateAccountsSchema() { ASSERT_TRUE(CreateSchemaDatabase(connectionText, kCopyAccounts)); }
  // The connection text of another fresh database of this kind (a server
  // kind has one test database, whatever the name).
  std::string Text(const std::string& name) const { return GetParam().ConnectionText(tmp, name); }

  // A connection text of this kind that cannot connect: a wrong password
  // (kBadPassword) for a server, a file under a plain file for SQLite.
  static constexpr const char* kBadPassword = "Wr0ngPassw0rd";
  std::string UnreachableText() const {
    if (GetParam().Server) {
      test::TDBServer& s = GetParam().Server();
      return s.Database + ";" + s.User + ";" + kBadPassword + ";" + s.HostPort() + ";" + s.KindAndDriver;
    }
    const std::string blocker = tmp / "not-a-folder";
    std::ofstream(blocker) << "x";
    if (GetParam().ODBC) return test::ODBCSetup().SQLiteDSN + "?Database=" + blocker + "/x.db;;;;7;1";
    return blocker + "/x.db;;;;7;3";
  }

  // Statements on the inspection connection, outside the pool.
  void Exec(const std::string& sql) { test::RunSQL(*query, sql); }
  // False (nothing raised) when the statement fails.
  bool TryExec(const std::string& sql) {
    try {
      Exec(sql);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Firebird keeps a table in use while a connection of the pool has a
  // statement prepared on it, and a DROP waits for that: the pool goes first.
  void ReleaseTables() {
    if (Kind() != dbtFireBird) return;
    DBCloseAll();
    query->Close();
  }
  // Drops a table the test needs gone (an error when it cannot).
  void Drop(const std::string& table) {
    ReleaseTables();
    Exec("DROP TABLE " + table);
  }
  // Drops a table if it is there. Firebird 3 has no DROP TABLE IF EXISTS: a
  // missing table is an error there.
  void DropTable(const std::string& table) {
    ReleaseTables();
    query->SQL().Clear();
    query->SQL().Add((Kind() == dbtFireBird ? "DROP TABLE " : "DROP TABLE IF EXISTS ") + table);
    try {
      query->ExecSQL(false, false, false, false);
    } catch (const std::exception&) {
    }
  }
  // The first field of the first row; "" when there is no row.
  std::string Scalar(const std::string& sql) {
    test::RunSQL(*query, sql, true);
    const std::string value = query->Eof() ? std::string() : query->FieldUTF8ByIndex(0);
    query->Close();
    return value;
  }

  // Everything the error log of the test's folder holds.
  std::string ErrorLog() const { return test::ReadErrorLog(tmp / "logs"); }
  // Every log file of the test's folder.
  std::string AllLogs() const { return test::ReadLogs(tmp / "logs", ""); }

  test::TempDir tmp;
  std::string connectionText;
  std::unique_ptr<TDBConnection> inspect;
  std::unique_ptr<TDBQuery> query;
  TMailServer savedSettings;
};

#define GS_ACCOUNTS_DB_SUITE(suite)                                                                                 \
  INSTANTIATE_TEST_SUITE_P(Kinds, suite, ::testing::Values(kSQLite, kPostgreSQL, kMariaDB, kFirebird, kODBCSQLite), \
                           [](const ::testing::TestParamInfo<TDBKindSetup>& info) { return info.param.Name; })

}  // namespace gs
