// The connection limits' bypass file from outside bytes, with its range
// texts: loading never fails the counter, every connection asked for is
// counted and released again to nothing, and an address that converts
// converts back to the same number.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/IPConnectionCounterUnit.h"

// The input is used twice: whole, as the file one counter loads, and line by line, as a source of
// addresses. The text before each ";" is tried as a range and as a number, then joins three fixed
// addresses in the counting loop.
GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = gs::fuzz::ScratchFolder() + "bypass.dat";
  gs::SaveStringToFile(input, path, false, false, true, false);

  gs::TIPConnectionCounter counter;
  counter.LoadBypassFile(path);
  gs::TAnsiStringArray lines;
  gs::SplitToArray(input, '\n', lines, false);
  std::vector<std::string> addresses = {"10.1.2.3", "192.168.0.1", "::1"};
  for (const std::string& line : lines) {
    const std::string left = line.substr(0, line.find(';'));
    addresses.push_back(left);
    const gs::TIPv4Range range = gs::ParseIPv4Range(left);
    if (range.Valid && range.Masked) FUZZ_CHECK(range.Contains(range.Net));
    // A range whose low end lies above its high end is not held to contain its ends.
    if (range.Valid && !range.Masked && range.Low <= range.High)
      FUZZ_CHECK(range.Contains(range.Low) && range.Contains(range.High));
    uint32_t value = 0;
    if (gs::IPv4ToNumber(left, value)) {
      char text[32];
      // The highest byte comes first: 167838211 prints as 10.1.2.3. Numbers are compared rather
      // than texts, so the input's own spelling does not matter.
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 255, (value >> 8) & 255,
                    value & 255);
      uint32_t back = 0;
      FUZZ_CHECK(gs::IPv4ToNumber(text, back) && back == value);
    }
  }
  for (const std::string& address : addresses) {
    int32_t limit = 0, count = 0;
    const bool listed = counter.GetCountInfo(address, limit, count);
    // The counter is shared by all rounds, so the check is against the count found here, with 0
    // for an address not listed.
    const int32_t before = listed ? count : 0;
    counter.RequireConnection(address, 1);
    counter.RequireConnection(address, 1);
    FUZZ_CHECK(counter.GetCountInfo(address, limit, count) && count == before + 2);
    counter.ReleaseConnection(address);
    counter.ReleaseConnection(address);
    // After the releases the entry may be gone; only one still listed must show its old count.
    if (counter.GetCountInfo(address, limit, count)) FUZZ_CHECK(count == before);
  }
  return 0;
}
