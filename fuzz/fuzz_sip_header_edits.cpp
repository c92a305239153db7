// Header edits on a SIP message, read back (arbitrary bytes: the first picks
// the header and the edit; the rest is cut at the first "\n--\n" into the
// value and the message): a value the edit writes is the value read under
// its name, other headers and the body are left as they were, and dropping
// a header's first value leaves its other values in their order. Messages
// without a start line, and values spanning lines, are not edited here.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "voip/SIPTools.h"

GS_FUZZ_START_UNITS()

namespace {

const char* const kNames[] = {"Via: ", "Contact: ", "Record-Route: ", "X-Extra: ", "Content-Length: ", "Subject: "};
// Edited by none of the above; the one every edit must leave alone.
const std::string kOther = "CSeq: ";

std::vector<std::string> Values(const std::string& message, const std::string& name) {
  std::vector<std::string> values;
  gs::GetHeaderValues(message, name, values);
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::string name = kNames[(data[0] & 0x0F) % std::size(kNames)];
  const int edit = (data[0] >> 4) & 3;
  const std::vector<std::string> fields =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  if (fields.size() < 2) return 0;
  const std::string& value = fields[0];
  std::string message = fields[1];
  if (value.find_first_of("\r\n") != std::string::npos || message.find('\n') == std::string::npos) return 0;

  const std::string body = gs::GetMessageBody(message);
  const std::string other = gs::GetHeader(message, kOther, false);
  const std::string written = gs::Trim(value);
  switch (edit) {
    case 0:
      gs::AddHeader(message, name, value, true);
      if (!written.empty()) FUZZ_CHECK(gs::GetHeader(message, name) == written);
      break;
    case 1: {
      const std::string before = gs::GetHeader(message, name, false);
      gs::AddHeader(message, name, value, false);
      // Appended last, after the lines of either form.
      if (!written.empty()) FUZZ_CHECK(gs::GetHeader(message, name, false) == before + written + "\r\n");
      break;
    }
    case 2:
      gs::ReplaceHeader(message, name, value, true, false);
      if (!written.empty()) FUZZ_CHECK(gs::GetHeader(message, name) == written);
      break;
    default: {
      // Lines under the long and the compact name are one header's.
      std::vector<std::string> values = Values(message, name);
      FUZZ_CHECK(gs::RemoveFirstHeaderValue(message, name) == !values.empty());
      if (!values.empty()) values.erase(values.begin());
      FUZZ_CHECK(Values(message, name) == values);
      break;
    }
  }
  FUZZ_CHECK(gs::GetMessageBody(message) == body);
  FUZZ_CHECK(gs::GetHeader(message, kOther, false) == other);
  return 0;
}
