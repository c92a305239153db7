// The mobile-sync management suites' fixture: the configured mobile-sync
// database on the kind of the parameter (an SQLite file of the test's own,
// or the suite's database on the MariaDB test server, reached through the
// configured name, user and password as a server would), emptied for each
// test; the account store of the domain fixture with example.org and
// other.net served and the users alice, bob and carol of example.org.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"
#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "db/StructureUnit.h"
#include "sync/ActiveSyncDatabase.h"
#include "sync/ActiveSyncManagement.h"
#include "sync/SyncSettings.h"
#include "testsupport/DBTestSupport.h"

namespace gs::test {

class ActiveSyncFixture : public DomainTest, public ::testing::WithParamInterface<TDBKindSetup> {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (GetParam().Server) {
      TDBServer& server = GetParam().Server();
      GS_REQUIRE_DB_SERVER(server);
      scopedSettings->ActiveSyncDBConnection = "mysql:host=127.0.0.1;port=" + std::to_string(server.Port()) +
                                               ";dbname=" + server.SuiteDatabase();
      MailServer().Set(TMailServer::ActiveSyncDBUser, server.User);
      MailServer().Set(TMailServer::ActiveSyncDBPassword, server.Password);
    } else {
      scopedSettings->ActiveSyncDBConnection = "sqlite:" + (dbFolder / "sync.db");
    }
    PublishSyncSettings(MailServer());
    conn = TActiveSyncDatabase::ConfiguredConnectionString();
    ASSERT_FALSE(conn.empty());
    // A server keeps its tables from test to test.
    ASSERT_TRUE(TActiveSyncDatabase::DropEASTables(conn));
    ASSERT_TRUE(TActiveSyncDatabase::ForceConsistenceEASTables());

    Serve({"example.org", "other.net"});
    PutDomainConfig("example.org", TDomainConfig());
    PutDomainConfig("other.net", TDomainConfig());
    for (const char* alias : {"alice", "bob", "carol"}) AddUser(alias, '\0');
  }
  void TearDown() override {
    DomainTest::TearDown();
    PublishSyncSettings(MailServer());
  }

  // A user of example.org with the mobile-sync level letter ('\0': none).
  void AddUser(const std::string& alias, char level) {
    TUserSetting user;
    user.Set(TUserSetting::Attribute, aaUser);
    user.Set(TUserSetting::ABQstatus, level);
    user.Set(TUserSetting::Alias, alias);
    user.Set(UserFields::MailBox, alias);
    user.Set(UserFields::MailBoxPath, "example.org/" + alias + "/");
    user.Set(UserFields::Password, "pw-" + alias);
    ASSERT_GE(WriteAccountRecord("example.org", user, FindAccountRecordIndex("example.org", alias)), 0);
  }
  void SetDomainLevel(const std::string& domain, const std::string& level) {
    TDomainConfig config;
    config.Set(TDomainConfig::ABQStatus, level);
    PutDomainConfig(domain, config);
  }
  // The server-wide values as the settings record holds them.
  static void SetServerValues(const std::string& level, const std::string& settings) {
    MailServer().Set(TMailServer::ActiveSyncAccessLevel, level);
    MailServer().Set(TMailServer::ActiveSyncDefaultSettings, settings);
    PublishSyncSettings(MailServer());
  }

  void Exec(const std::string& sql) {
    TActiveSyncQuery query(conn);
    ASSERT_TRUE(query);
    RunSQL(*query, sql);
  }
  // The rows of a statement, each its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    TActiveSyncQuery query(conn);
    EXPECT_TRUE(query);
    if (!query) return rows;
    query.OpenRows(sql);
    const int32_t columns = query->Fields().Count();
    for (; !query->Eof(); query->Next()) {
      std::string row;
      for (int32_t i = 0; i < columns; ++i) row += (i ? "|" : "") + query->FieldByIndex(i)->AsString();
      rows.push_back(row);
    }
    query->Close();
    return rows;
  }
  void AddDevice(const std::string& user, const std::string& uri, const std::string& columns = "",
                 const std::string& values = "") {
    Exec("INSERT INTO devices (user_id,uri" + (columns.empty() ? "" : "," + columns) + ") VALUES ('" + user +
         "','" + uri + "'" + (values.empty() ? "" : "," + values) + ")");
  }
  void AddProvision(const std::string& domain, const std::string& user, const std::string& device,
                    const std::string& provision) {
    Exec("INSERT INTO provisions (domain,user,device,provision) VALUES ('" + domain + "','" + user + "','" + device +
         "','" + provision + "')");
  }

  TempDir dbFolder;
  std::string conn;
};

}  // namespace gs::test
