// HTTP gateway templates and message texts (arbitrary bytes, cut at the
// first "\n--\n" into a template and a value; the first byte is the data
// coding scheme): expansion never crashes or hangs, and whatever a value
// holds it adds no line break to the request.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSGatewayUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t dcs = data[0];
  const std::vector<std::string> parts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  std::string url = parts.empty() ? std::string() : parts[0];
  const std::string value = parts.size() > 1 ? parts[1] : std::string();
  const bool breaks = url.find_first_of("\r\n") != std::string::npos;
  for (const char* name : {"condition", "number", "data", "udh", "sender", "value"})
    for (gs::TSMSEncodeState state : {gs::sesPlain, gs::sesBase64, gs::sesHex})
      gs::ExpandVariable(url, name, value, state, dcs);
  if (!breaks) FUZZ_CHECK(url.find_first_of("\r\n") == std::string::npos);
  gs::MaskedGatewayURL(url);
  gs::EntityEncode(value);
  return 0;
}
