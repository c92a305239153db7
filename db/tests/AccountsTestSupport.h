// The suites of the access records, log rows, list members and lookups: the
// accounts database fixture with the tables they use created, and helpers to
// add and read rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/AccountRecords.h"
#include "db/DBMainUnitUsers.h"
#include "testsupport/AccountsDBFixture.h"

namespace gs::test {

// No statement of the system creates Logs; the columns the writer fills.
inline constexpr const char* kTestLogsTable =
    "CREATE TABLE Logs (L_Type VARCHAR(10), L_Level INTEGER, L_ServerID VARCHAR(2), L_Who VARCHAR(64), "
    "L_ThreadID VARCHAR(16), L_TimeString VARCHAR(32), L_Value VARCHAR(255))";

class AccountsKindTest : public AccountsDBTest {
protected:
  void SetUp() override {
    AccountsDBTest::SetUp();
    if (IsSkipped()) return;
    FText = connectionText;
    CreateTables();
  }

  // Fresh tables of the accounts and anti-spam layouts and Logs (again, for
  // a test that tries a second storage form).
  void CreateTables() {
    SetAliasesRecheck(true);
    for (const char* table : {"members", "UserAccess", "Aliases", "Users", "Domains", "Senders", "IPs", "Logs"})
      DropTable(table);
    std::vector<std::string> creates = SchemaTables(kCopyAccounts);
    for (const std::string& create : SchemaTables(kCopyAntiSpam)) creates.push_back(create);
    creates.push_back(kTestLogsTable);
    query->SQLTypesProcessing = true;
    for (const std::string& create : creates) Exec(create);
    query->SQLTypesProcessing = false;
  }

  // The rows of a statement, each as its columns' texts joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    RunSQL(*query, sql, true);
    for (; !query->Eof(); query->Next()) {
      std::string row;
      for (int32_t i = 0; i < query->Fields().Count(); ++i) row += (i ? "|" : "") + query->FieldUTF8ByIndex(i);
      rows.push_back(row);
    }
    query->Close();
    return rows;
  }
  // Saves an account through the rows layer (its Aliases rows included).
  int32_t SaveUser(const std::string& domain, const std::string& mailbox, const std::string& aliases,
                   const std::string& password = "secret", TAliasAttribute kind = aaUser) {
    TUserSetting setting;
    setting.Set(TUserSetting::Attribute, kind);
    setting.Set(TUserSetting::Alias, aliases);
    setting.Set(TUserSetting::Name, mailbox);
    setting.Set(UserFields::MailBox, mailbox);
    setting.Set(UserFields::Password, password);
    setting.Set(UserFields::MailBoxPath, mailbox + "/");
    int32_t id = -1;
    EXPECT_TRUE(DBSaveUserOn(*query, domain, setting, id)) << mailbox;
    return id;
  }
  bool IsServer() const { return GetParam().Server != nullptr; }

  std::string FText;
};

}  // namespace gs::test

#define GS_ACCOUNTS_KINDS(Suite) GS_ACCOUNTS_DB_SUITE(Suite)
