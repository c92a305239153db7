// Rule lists and device lists as the administration client sends them:
// every entry read keeps to the letters and numbers its record allows.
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
  for (const gs::TActiveSyncRule& rule : TActiveSyncManagement::RuleListXMLToArray(text)) {
    FUZZ_CHECK(rule.Characteristic <= gs::ctType && rule.AccessLevel <= gs::ctQuarantine);
    FUZZ_CHECK(rule.Query.size() <= size && rule.Description.size() <= size);
  }
  // An element takes at least three bytes ("<a/>" less the list's own).
  const gs::TActiveSyncDeviceList devices = TActiveSyncManagement::DeviceListXMLToArray(text);
  FUZZ_CHECK(devices.size() * 3 <= size);
  for (const gs::TActiveSyncDevice& device : devices)
    FUZZ_CHECK(device.AccountId.size() <= size && device.Model.size() <= size);
  return 0;
}
