// The accounts database file the accounts benchmarks share: 100,000 user
// accounts ("user0" .. "user99999" in example.org, ids 1 .. 100,000) in
// the accounts schema, in a temporary folder removed at exit. A program adds
// its own rows through extraSQL.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/DBMainUnit.h"
#include "db/StructureUnit.h"
#include "plugin/UnitTable.h"

namespace gs::bench {

inline constexpr int kAccounts = 100000;
// The SQLite driver's own pragmas, so that the direct side runs under the same.
inline constexpr const char* kDriverPragmas =
    "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1; PRAGMA foreign_keys = ON;";

inline std::string Mailbox(int i) { return "user" + std::to_string(i); }
// A spread of accounts, the same sequence for both sides.
inline int Pick(uint64_t n) { return static_cast<int>((n * 7919u) % kAccounts); }

class TAccountsBenchDB {
public:
  explicit TAccountsBenchDB(const char* extraSQL = "") {
    InitializeUnits();
    char pattern[] = "/tmp/gsbenchacct.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/accounts.db";
    // The accounts schema with its indexes (umailboxtype among them).
    if (!CreateSchemaDatabase(Text(), kCopyAccounts)) std::abort();
    DBCloseAll();
    sqlite3* db = Open();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Users (U_Type, U_ID, U_Alias, U_Domain, U_Name, U_Mailbox, U_Password, "
                       "U_MailboxPath, U_AccountValid, U_NULL, U_ETRN, U_ForceFromAddress, U_NumberSendLimit) "
                       "VALUES (0, ?, ?, 'example.org', ?, ?, 'secret', ?, '1', '5', '3', 'a@x|b@x|3|1', 25602)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      const std::string box = Mailbox(i), alias = ";" + box + ";", name = "User " + box, path = box + "/";
      sqlite3_bind_int(stmt, 1, i + 1);
      sqlite3_bind_text(stmt, 2, alias.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, box.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, extraSQL, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Benches keep their mail roots in the folder too, and the units write
  // what they still hold (access times, say) when they stop: stop them first.
  ~TAccountsBenchDB() {
    FinalizeUnits();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  TAccountsBenchDB(const TAccountsBenchDB&) = delete;
  TAccountsBenchDB& operator=(const TAccountsBenchDB&) = delete;

  sqlite3* Open() const {
    sqlite3* db = nullptr;
    if (sqlite3_open(File.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, kDriverPragmas, nullptr, nullptr, nullptr);
    return db;
  }
  std::string Text() const { return File + ";;;;7;3"; }
  // The file as the server's accounts database, reached through the pool.
  void ServeAsAccountsDB() const {
    TMailServer& settings = MailServer();
    settings.Set(TMailServer::AccountsDBConnection, Text());
    settings.Set(TMailServer::AccountStorage, kAccountStorageDatabase);
    settings.Set(TMailServer::DBPoolSize, 10);
    SetInstallPath(Dir + "/");
    SetAccountsConnection(Text());
  }

  std::string Dir, File;
};

}  // namespace gs::bench
