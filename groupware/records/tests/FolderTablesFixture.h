// The folder suites' fixture on one database kind: the shipped definitions
// and fresh folder, rights and item tables, a recorder for the groupware API
// that runs the session's statements at once, and helpers that write rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/tests/CalendarTestSupport.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "testsupport/DBTestSupport.h"

namespace gs::test {

// Gives each database kind the same fresh starting point, so one suite can run unchanged on all of
// them. SetUp points the mail server settings at the kind's connection, publishes them, loads the
// definitions, then drops and recreates the tables. Only after that does the recorder begin to run
// SQL. Tests then add rows through AddFolder and AddRight, which both go through Exec, and take
// result texts apart with Column, which builds on Rows.
class FolderTablesFixture : public ::testing::TestWithParam<TDBKindSetup>, public CalendarFixture {
protected:
  void SetUp() override {
    if (GetParam().Server) GS_REQUIRE_DB_SERVER(GetParam().Server());
    MailServer().Set(TMailServer::GroupwareDBConnection, GetParam().ConnectionText(tmp, "gw"));
    MailServer().Set(TMailServer::Cache, 2);
    Publish();
    EnsureCalendarCore();
    LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
    for (const char* table : {"GW_Events", "GW_ContactItems", "GW_FolderRights", "GW_Folders", "GW_GroupUsers"})
      ExecGWSQL(std::string("DROP TABLE IF EXISTS ") + table, nullptr, "");
    // The " (" after each name makes the match end at the table's full name, so a longer name that
    // merely starts the same is not created here. A failed CREATE leaves SetUp at once, and the
    // test body does not run.
    for (const std::string& create : CalendarDefinitions()->CreateTable)
      for (const char* table : {"GW_Events (", "GW_ContactItems (", "GW_FolderRights (", "GW_Folders (", "GW_GroupUsers ("})
        if (create.find(table) != std::string::npos) {
          ASSERT_TRUE(ExecGWSQL(create, nullptr, "")) << GetGWLastDBError();
        }
    api.RunSQL = true;
  }

  static void Exec(const std::string& sql) { ASSERT_TRUE(ExecGWSQL(sql, nullptr, "")) << GetGWLastDBError(); }
  static void AddFolder(const std::string& group, const std::string& id, const std::string& type,
                        int isDefault = 0, const std::string& param = std::string()) {
    // The parent is worked out from the id, so callers can't give a row a parent that disagrees
    // with its path.
    Exec("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, FdrParam, Fdr_Default, FdrGAL, "
         "FdrHAB) VALUES (" + GWSQLLiteral(id) + ", " + GWSQLLiteral(group) + ", " +
         GWSQLLiteral(ExtractFolderParentPath(id)) + ", 5, " + GWSQLLiteral(type) + ", " + GWSQLLiteral(param) +
         ", " + std::to_string(isDefault) + ", 0, 0)");
  }
  static void AddRight(const std::string& group, const std::string& folder, const std::string& email, int level) {
    Exec("INSERT INTO GW_FolderRights (FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES (" + GWSQLLiteral(group) +
         ", " + GWSQLLiteral(folder) + ", " + GWSQLLiteral(email) + ", " + std::to_string(level) + ")");
  }

  // The rows of a result text, header removed, and one column of each.
  static std::vector<std::string> Rows(const std::string& text, THeaderIndexList& index) {
    std::string body = text;
    ParseResultHeader(body, index, false);
    std::vector<std::string> rows;
    for (size_t start = 0; start < body.size();) {
      size_t lf = body.find('\n', start);
      // A last row without a line feed still counts: its end becomes the text's size, and the next
      // start lies past it, which ends the loop. "a&\r\n\r\nb&" gives "a&" and "b&".
      if (lf == std::string::npos) lf = body.size();
      std::string row = body.substr(start, lf - start);
      if (!row.empty() && row.back() == '\r') row.pop_back();
      if (!row.empty()) rows.push_back(row);
      start = lf + 1;
    }
    return rows;
  }
  static std::vector<std::string> Column(const std::string& text, const std::string& column) {
    THeaderIndexList index;
    std::vector<std::string> values;
    // Rows runs once, before the first pass of the loop, so index is filled by the time
    // GetResultField uses it.
    for (const std::string& row : Rows(text, index)) values.push_back(GetResultField(row, column, index));
    return values;
  }

  TGroupwareAPIRecorder api;
};

}  // namespace gs::test
