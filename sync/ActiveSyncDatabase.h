// The schema of the mobile-sync database: the sync tables the mobile-sync
// service fills (version table p_internals, current "20") and the support
// tables of the administrator's provisions and access rules (d_internals,
// current "7"). Each group is created, dropped, counted and upgraded on its
// own; the force-consistency operations bring a database in any state to the
// current schema. Every operation opens its own unpooled query on the
// connection text it is given and frees it before it returns.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TDBQuery;

// The device-keyed sync tables, in the order a device's rows are deleted.
inline constexpr const char* DeviceTables[5] = {"devices", "folders", "dummy_folders", "items", "push"};

inline constexpr const char* kEASSyncVersion = "20";
inline constexpr const char* kEASSupportVersion = "7";

// An unpooled query on a connection text (cut to 255 characters), freed when
// it goes; empty when none could be made. Every mobile-sync operation works
// on one of its own.
class TActiveSyncQuery {
public:
  explicit TActiveSyncQuery(const std::string& dbConnectionString);
  ~TActiveSyncQuery();
  TActiveSyncQuery(const TActiveSyncQuery&) = delete;
  TActiveSyncQuery& operator=(const TActiveSyncQuery&) = delete;
  explicit operator bool() const { return FQuery != nullptr; }
  TDBQuery& operator*() const { return *FQuery; }
  TDBQuery* operator->() const { return FQuery; }

  // Opens a statement with rows; raises when it fails.
  void OpenRows(const std::string& sql);
  // Runs a statement without rows; a failure goes to the error log with the
  // statement, and the result is False.
  bool Run(const std::string& sql);
  // A value escaped for this query's connection (no quotes added).
  std::string Escape(const std::string& value) const;
  // A quoted LIKE pattern: before, the value with its wildcards and escape
  // character made literal, after; followed by the ESCAPE clause.
  std::string Like(const std::string& before, const std::string& value, const std::string& after) const;

private:
  TDBQuery* FQuery = nullptr;
};

class TActiveSyncDatabase {
public:
  TActiveSyncDatabase() = delete;

  // "AUTO_INCREMENT" for the MySQL driver, else "AUTOINCREMENT".
  static std::string GetAutoIncrement(const std::string& dbConnectionString);
  static bool CreateEASSyncTables(const std::string& dbConnectionString);
  static bool CreateEASSupportTables(const std::string& dbConnectionString);
  static bool CreateEASTables(const std::string& dbConnectionString);
  static bool DropEASSyncTables(const std::string& dbConnectionString);
  static bool DropEASSupportTables(const std::string& dbConnectionString);
  static bool DropEASTables(const std::string& dbConnectionString);
  static bool UpgradeEASSyncTables(const std::string& dbConnectionString);
  static bool UpgradeEASSupportTables(const std::string& dbConnectionString);
  static bool UpgradeEASTables(const std::string& dbConnectionString);
  // How many of the counted tables exist; -1 when that cannot be told.
  static int32_t CountEASSyncTables(const std::string& dbConnectionString);
  static int32_t CountEASSupportTables(const std::string& dbConnectionString);
  static bool CheckEASTablesCount(const std::string& dbConnectionString);
  static bool ForceConsistenceEASSyncTables(const std::string& dbConnectionString);
  static bool ForceConsistenceEASSupportTables(const std::string& dbConnectionString);
  // Both groups of the configured mobile-sync database.
  static bool ForceConsistenceEASTables();
  // The configured mobile-sync database's connection text (at most 255
  // characters); empty when its fields cannot form one.
  static std::string ConfiguredConnectionString();
};

}  // namespace gs
