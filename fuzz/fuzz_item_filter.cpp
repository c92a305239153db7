// A caller's item condition and list options from outside bytes (the input:
// a flags byte, then the condition and the options cut at "\n--\n"). A
// condition is either refused (emptied, LastError 5) or comes back as
// "And " and a condition that SQLite runs against the item tables; the
// order the options give runs there too.
#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemQueries.h"

namespace {

constexpr const char* kDefinitions =
    "<calendar><schema>"
    "<CREATETABLE>CREATE TABLE GW_Events (\n  EVN_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n  EvnGrp_ID VARCHAR(12),\n"
    "  EvnTitle VARCHAR(255),\n  EvnStartDate INTEGER,\n  EvnFlags INTEGER\n)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_ContactItems (\n  ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n"
    "  ItmGRP_ID VARCHAR(12) NOT NULL,\n  ItmTitle VARCHAR(255)\n)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Tags (\n  TAG_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n  TagGRP_ID VARCHAR(12),\n"
    "  TagName VARCHAR(255)\n)</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_TagItems (\n  TgiTAG_ID VARCHAR(12) NOT NULL,\n  TgiITM_ID VARCHAR(12) NOT NULL\n"
    ")</CREATETABLE></schema><statements>"
    "<SEARCHTAGS>SELECT TgiITM_ID FROM GW_TagItems, GW_Tags WHERE TgiTAG_ID = TAG_ID AND TagGRP_ID = %s AND "
    "TagName = %s</SEARCHTAGS></statements></calendar>";

gs::TGWSessionObject* gSession = nullptr;

// Whether SQLite opens the statement.
bool Runs(const std::string& sql) {
  gs::TCDBQuery* query = gs::OpenGWQuery(sql, nullptr, true);
  const bool opened = query != nullptr;
  gs::ReleaseGWQuery(query);
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits();
  fuzz::LoadGroupwareDefinitions(kDefinitions, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  for (const std::string& create : CalendarDefinitions()->CreateTable) FUZZ_CHECK(ExecGWSQL(create, nullptr, ""));
  // Kept for the process: the table holds the session, this pointer borrows it.
  static TGWSessionRef session = NewSessionObject();
  gSession = session.Get();
  FUZZ_CHECK(gSession != nullptr);
  TGroupSession group;
  group.GroupSessionID = gSession->SessionID + "-a";
  group.GroupID = "g1";
  gSession->GroupSessions.push_back(group);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<std::string> parts = fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  parts.resize(2);
  const bool isEvent = flags & 1;
  const int32_t groupIndex = flags & 2 ? -1 : 0;
  std::string filter = parts[0];
  TResultAttributes attributes;
  gSession->LastError = 0;
  const bool accepted = PrepareItemFilter(*gSession, groupIndex, isEvent, filter, parts[1], attributes, true);
  const std::string select = isEvent ? "SELECT EVN_ID FROM GW_Events WHERE EvnGrp_ID = 'g1' "
                                     : "SELECT ITM_ID FROM GW_ContactItems WHERE ItmGRP_ID = 'g1' ";
  if (!accepted) {
    FUZZ_CHECK(filter.empty() && gSession->LastError == kItemErrParams);
  } else if (!filter.empty()) {
    FUZZ_CHECK(filter.rfind("And ", 0) == 0);
    FUZZ_CHECK(Runs(select + filter));
  }
  if (!attributes.Order.empty()) FUZZ_CHECK(Runs(select + "ORDER BY " + attributes.Order));
  return 0;
}
