// The suites of the access records, log rows, list members and lookups: the
// accounts database fixture with the tables they use created, and helpers to
// add and read rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/AccountRecords.h"
#include "db/DBMainUnitUsers.h"
#include "db/tests/AccountsDBFixture.h"
#include "db/tests/AccountsTables.h"

namespace gs::test {

inline constexpr const char* kTestUserAccessTable =
    "CREATE TABLE UserAccess (UA_U_ID INTEGER NOT NULL PRIMARY KEY, UA_LastSent %DATETIME% DEFAULT "
    "'%DATETIME_DEFAULT%', UA_LastReceived %DATETIME% DEFAULT '%DATETIME_DEFAULT%', UA_LastLogin %DATETIME% "
    "DEFAULT '%DATETIME_DEFAULT%', UA_LastPOPIMAPLogin %DATETIME% DEFAULT '%DATETIME_DEFAULT%', UA_LastIP "
    "%VARCHAR%(46) DEFAULT '', UA_LastPOPIMAPIP %VARCHAR%(46) DEFAULT '', FOREIGN KEY(UA_U_ID) REFERENCES "
    "Users(U_ID) ON DELETE CASCADE)";
inline constexpr const char* kTestSendersTable =
    "CREATE TABLE Senders (SndEmail VARCHAR(127), SndAuthorized VARCHAR(1), SndCreatedOn INTEGER, SndCreatedAt "
    "INTEGER, SndFolder VARCHAR(60), SndOwner VARCHAR(127), SndDomain VARCHAR(127), SndSubject VARCHAR(127), "
    "SndIP VARCHAR(46), SndWord VARCHAR(31))";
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

  // Fresh tables (again, for a test that tries a second storage form).
  void CreateTables() {
    SetAliasesRecheck(true);
    for (const char* table : {"members", "UserAccess", "Aliases", "Users", "Senders", "Logs"}) DropTable(table);
    query->SQLTypesProcessing = true;
    for (const char* create : {kCreateUsers, kTestUserAccessTable, kCreateAliases, kTestSendersTable, kTestLogsTable})
      // PostgreSQL has no DATETIME type; its date-time columns are TIMESTAMP.
      Exec(Kind() == dbtPostgre ? ReplaceFlags(create, "%DATETIME%", "TIMESTAMP", rfReplaceAll) : create);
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
