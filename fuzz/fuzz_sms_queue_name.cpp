// Queue file names as a folder listing gives them (arbitrary bytes): the
// gateway id read from a name never crashes, and a name made for an id
// reads back as that id.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSGatewayUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string id = gs::QueueFileGatewayID(input);
  FUZZ_CHECK(id.size() <= size);
  // A name as the queue makes it: a base without "_" and the encoded id.
  if (gs::IsQueueGatewayID(input)) FUZZ_CHECK(gs::QueueFileGatewayID("/q/20260101000000001_" + input + ".tmp") == input);
  return 0;
}
