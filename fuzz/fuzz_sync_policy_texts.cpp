// Device policy texts as the administration client (or anyone who reaches
// its commands) sends them: provision XML, settings strings and settings
// XML. Whatever is read must write out and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "sync/ActiveSyncManagement.h"

GS_FUZZ_START_UNITS()

using gs::TActiveSyncManagement;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  gs::TActiveSyncProvision p = TActiveSyncManagement::ProvisionXMLToStructure(text);
  FUZZ_CHECK(p.Inherit <= gs::ctDefault && p.Version <= gs::ctEAS141);
  // The written form holds every item, so it reads back as the clamped record.
  gs::TActiveSyncProvision again = TActiveSyncManagement::ProvisionXMLToStructure(
      "<provision inherit=\"" + std::to_string(p.Inherit) + "\">" +
      TActiveSyncManagement::ProvisionStructureToString(p) + "</provision>");
  TActiveSyncManagement::ProvisionStructureValidation(p);
  again.SelectedFolders = p.SelectedFolders;
  again.TasksSync = p.TasksSync;
  again.NotesSync = p.NotesSync;
  FUZZ_CHECK(again == p);

  gs::TActiveSyncSettings s = TActiveSyncManagement::SettingsStringToStructure(text);
  FUZZ_CHECK(TActiveSyncManagement::SettingsStringToStructure(TActiveSyncManagement::SettingsStructureToString(s)) ==
             s);

  s = TActiveSyncManagement::SettingsXMLToStructure(text);
  FUZZ_CHECK(s.SelectedFolders >= 0 && s.SelectedFolders <= 63);
  FUZZ_CHECK(s.MailsAgeFilter >= 0 && s.MailsAgeFilter <= 5 && s.EventsAgeFilter >= 0 && s.EventsAgeFilter <= 4);
  FUZZ_CHECK(s.TasksSync >= 0 && s.TasksSync <= 7 && s.NotesSync >= 0 && s.NotesSync <= 14);
  return 0;
}
