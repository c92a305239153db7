// Deduplication texts from the queue: any text imports without a fault, and
// what an object exports imports again with the same keys.
#include <cstdint>
#include <string>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// The decoded keys of one exported list ("k1;k2;").
gs::TAnsiStringArray ExportedKeys(const std::string& list) {
  gs::TAnsiStringArray items, keys;
  gs::SplitToArray(list, ';', items, false);
  for (const std::string& item : items) {
    if (!item.empty()) keys.push_back(gs::URLDecode(item));
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TDedupeObject imported(input);
  const std::string exported = imported.Export();
  FUZZ_CHECK(exported.rfind("sent=", 0) == 0);
  const size_t split = exported.find("&archived=");
  FUZZ_CHECK(split != std::string::npos);

  gs::TDedupeObject again(exported);
  for (const std::string& key : ExportedKeys(exported.substr(5, split - 5))) FUZZ_CHECK(again.AlreadySent(key));
  for (const std::string& key : ExportedKeys(exported.substr(split + 10))) FUZZ_CHECK(again.AlreadyArchived(key));
  FUZZ_CHECK(again.Export().size() == exported.size());
  return 0;
}
