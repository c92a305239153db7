// The directory settings file "syncad.dat" from outside bytes (the
// administration tools write it, but anyone who can change the file reaches
// this reader): every input is read as a changed file, and each table it
// gives must hold what the reader promises.
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/DomainUnitCore.h"
#include "fuzz/FuzzHarness.h"
#include "sync/LDAPSyncUnit.h"

namespace {

using namespace gs;

bool Trimmed(const std::string& s) {
  return !s.empty() && static_cast<uint8_t>(s.front()) > 32 && static_cast<uint8_t>(s.back()) > 32;
}

void CheckTable(const std::vector<TADDomain>& table) {
  for (const TADDomain& d : table) {
    // Only served names stay (an address counts by its domain).
    FUZZ_CHECK(d.Domain.empty() || IsLocalDomain(d.Domain));
    FUZZ_CHECK(d.CiscoSync != nullptr);
    FUZZ_CHECK(!d.SyncAccounts || !d.AccountFilters.empty());
    FUZZ_CHECK(!d.SyncGroups || !d.GroupFilters.empty());
    for (const std::string& f : d.AccountFilters) FUZZ_CHECK(Trimmed(f));
    for (const std::string& f : d.GroupFilters) FUZZ_CHECK(Trimmed(f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  AddDomain("example.com", 1);
  SetADDomainsRebuiltHook(&CheckTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;
  static time_t stamp = 1700000000;
  const std::string file = gs::fuzz::ScratchFolder() + kADSettingsFileName;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  // A new date for every input, so that each is read.
  stamp += 4;
  const utimbuf times{stamp, stamp};
  FUZZ_CHECK(utime(file.c_str(), &times) == 0);
  FUZZ_CHECK(LoadADSettings());

  TADDomain found;
  const int32_t index = FindADDomain("Example.Com", found);
  FUZZ_CHECK(index >= -1);
  FUZZ_CHECK(index == -1 ? found.Domain.empty() && !found.CiscoSync : SameTextAscii(found.Domain, "example.com"));
  return 0;
}
