// JIDs of any bytes where they name files: a JID the check refuses names
// nothing, and a history folder name is one plain name, never a path, "."
// or "..", that stays inside the account's history folder.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "im/IMUnit.h"
#include "im/IMUnitFiles.h"
#include "runtime/CommandUnitFiles.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string jid(reinterpret_cast<const char*>(data), size);
  const bool allowed = JIDCanNameFile(jid);
  const std::string name = HistoryFolderName(jid);
  if (!allowed) FUZZ_CHECK(name.empty() && DomainConfigFolder(jid).empty());
  if (name.empty()) return 0;
  FUZZ_CHECK(name != "." && name != "..");
  for (const unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != ':');
  const std::string base = "/mail/example.org/peter/~im/history/";
  FUZZ_CHECK(PathIsBelow(base, base + name + "/202601.log", true));
  FUZZ_CHECK(BareJID(jid).size() <= jid.size());
  return 0;
}
