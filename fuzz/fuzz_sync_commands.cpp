// Mobile-sync management commands as the administration client (or anyone
// who reaches it) sends them, run against an SQLite database of the
// harness's own. Whatever the document, the command ends with a result and
// leaves the database usable: its tables counted whole and its rules listed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"
#include "sync/ActiveSyncDatabase.h"
#include "sync/ActiveSyncManagement.h"
#include "sync/SyncSettings.h"

using gs::TActiveSyncDatabase;
using gs::TActiveSyncManagement;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  gs::MailServer().Set(gs::TMailServer::ActiveSyncDBConnection, "sqlite:" + gs::fuzz::ScratchFolder() + "sync.db");
  gs::PublishMailServerSettings();
  gs::PublishSyncSettings(gs::MailServer());
  FUZZ_CHECK(TActiveSyncDatabase::ForceConsistenceEASTables());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TActiveSyncManagement::ProcessCommand(text);
  FUZZ_CHECK(TActiveSyncDatabase::CheckEASTablesCount(TActiveSyncDatabase::ConfiguredConnectionString()));
  gs::TXMLObject rules;
  FUZZ_CHECK(rules.ParseXML(TActiveSyncManagement::GetRuleListXML()) && !rules.Children().empty());
  return 0;
}
