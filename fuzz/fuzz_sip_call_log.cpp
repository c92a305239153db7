// The call log's reader (the redial rule's last number) over outside file
// text, and its writer over outside field values. The number found is a
// whole token of one of the lines and never the redial code; a written
// line is one line whatever its fields hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPCallLog.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

constexpr const char* kRedialCode = "*66";

bool IsRedialCode(const std::string& value, void*) { return value == kRedialCode; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string number;
  if (gs::RedialNumberFromLog(text, IsRedialCode, nullptr, number)) {
    FUZZ_CHECK(!number.empty() && number != kRedialCode);
    FUZZ_CHECK(number.find(' ') == std::string::npos && number.find("\r\n") == std::string::npos);
    FUZZ_CHECK(text.find(number) != std::string::npos);
  }

  gs::TSIPCallLogEntry entry;
  const size_t third = text.size() / 3;
  entry.From = text.substr(0, third);
  entry.FromName = text.substr(third, third);
  entry.CallID = text.substr(2 * third);
  entry.StatusCode = static_cast<int32_t>(size * 7919);
  entry.Status = static_cast<gs::TSIPCallStatus>(size % 7);
  entry.Type_ = static_cast<gs::TSIPCallType>(size % 2);
  const std::string line = gs::CallLogLine(entry);
  FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
  FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 2);
  return 0;
}
