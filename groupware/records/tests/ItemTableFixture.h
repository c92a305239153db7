// A calendar whose definitions hold one small item table (and one of dates
// that no test creates), loaded from a file of the suite's own, and an
// optional groupware database of a given connection text.
#pragma once

#include <string>

#include "groupware/records/CalendarDB.h"
#include "groupware/records/tests/CalendarTestSupport.h"

namespace gs::test {

inline constexpr const char* kItemTableDDL =
    "CREATE TABLE gw_items (\n"
    "  ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n"
    "  GRP_ID VARCHAR(12),\n"
    "  EvnTitle VARCHAR(255),\n"
    "  Color VARCHAR(20),\n"
    "  EvnCount INTEGER\n"
    ")";
inline constexpr const char* kDateTableDDL = "CREATE TABLE gw_dates (DatWhen TIMESTAMP, DatDay DATETIME)";

class ItemTableFixture : public CalendarFixture {
protected:
  // Points the groupware database at connection (empty: none), sets the
  // calendar core up for it and loads the two table definitions.
  void UseItemTables(const std::string& connection) {
    MailServer().Set(TMailServer::GroupwareDBConnection, connection);
    MailServer().Set(TMailServer::Cache, 2);
    Publish();
    ResetCalendarCore();
    EnsureCalendarCore();
    const std::string defs = tmp / "items.xml";
    Write(defs, std::string("<calendar><schema><CREATETABLE>") + kItemTableDDL + "</CREATETABLE><CREATETABLE>" +
                    kDateTableDDL + "</CREATETABLE></schema></calendar>");
    LoadCalendarDefinitions(defs, tmp / "none.xml");
  }
};

}  // namespace gs::test
