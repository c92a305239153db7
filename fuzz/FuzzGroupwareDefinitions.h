// The groupware harnesses' calendar data: their own statement file, written
// to the scratch folder and loaded as the calendar definitions over the
// given connection text; or the shipped file of the source folder with every
// table it defines.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"

namespace gs::fuzz {

inline void LoadGroupwareDefinitions(const char* Definitions, const std::string& Connection) {
  const std::string defs = ScratchFolder() + "definitions.xml";
  std::ofstream(defs, std::ios::binary | std::ios::trunc) << Definitions;
  MailServer().Set(TMailServer::GroupwareDBConnection, Connection);
  PublishMailServerSettings();
  PublishGroupwareRecordsSettings(MailServer());
  ResetCalendarCore();
  InitCalendarCore();
  LoadCalendarDefinitions(defs, ScratchFolder() + "none.xml");
}

inline void LoadShippedGroupwareDefinitions(const std::string& Connection) {
  MailServer().Set(TMailServer::GroupwareDBConnection, Connection);
  PublishMailServerSettings();
  PublishGroupwareRecordsSettings(MailServer());
  ResetCalendarCore();
  InitCalendarCore();
  LoadCalendarDefinitions(std::string(kSourceDir) + "/groupware/records/calendar.xml", ScratchFolder() + "none.xml");
  for (const std::string& create : CalendarDefinitions()->CreateTable) FUZZ_CHECK(ExecGWSQL(create, nullptr, ""));
}

// The write harnesses' ground: units started in Berlin's zone, the shipped
// tables in a SQLite file of the scratch folder.
#define GS_FUZZ_START_SHIPPED_GROUPWARE()                                                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                          \
    gs::fuzz::StartUnits("Europe/Berlin");                                                      \
    gs::fuzz::LoadShippedGroupwareDefinitions(gs::fuzz::ScratchFolder() + "gw.db;;;;7;3");      \
    return 0;                                                                                   \
  }

// A statement the harness itself needs to succeed.
inline void ExecOrAbort(const std::string& SQL) { FUZZ_CHECK(ExecGWSQL(SQL, nullptr, "")); }

// The input cut at "\n--\n" into Count parts (missing ones empty); none for
// an input past 16 KiB, which finds nothing smaller ones do not.
inline std::vector<std::string> WriteInputParts(const uint8_t* Data, size_t Size, size_t Count) {
  if (Size > 16384) return {};
  std::vector<std::string> parts = CutAtMarks(std::string(reinterpret_cast<const char*>(Data), Size), Count);
  parts.resize(Count);
  return parts;
}

// True when Result is an id (not a result table) of a row of Table that
// lies outside Group.
inline bool NamesRowOutside(const std::string& Result, const char* Table, const char* IDColumn,
                            const char* GroupColumn, const std::string& Group) {
  if (Result.empty() || Result.find('&') != std::string::npos) return false;
  const std::string row = GWQueryToText(std::string("SELECT ") + GroupColumn + " FROM " + Table + " WHERE " +
                                        IDColumn + " = " + GWSQLLiteral(Result));
  return row.find(Group) == std::string::npos;
}

}  // namespace gs::fuzz
