// The groupware harnesses' calendar data: their own statement file, written
// to the scratch folder and loaded as the calendar definitions over the
// given connection text.
#pragma once

#include <fstream>
#include <string>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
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

}  // namespace gs::fuzz
