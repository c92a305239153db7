// The name of a recording from outside Call-ID and From values: the input is
// the Call-ID, a NUL, the From value; the first byte also picks the media
// index and the direction. Whatever they hold, the name is one file name in
// its folder, of the recordings' shape.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "voip/RTPDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (gs::fuzz::StartUnits("UTC"), true);
  (void)started;
  if (size == 0 || size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string callID = input.substr(0, nul);
  const std::string from = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  const int32_t media = data[0] & 0x7f;
  const bool sending = (data[0] & 0x80) != 0;

  const std::string client = gs::RTPDumpClientPart(from);
  FUZZ_CHECK(client.find_first_of("/\\:") == std::string::npos);
  FUZZ_CHECK(client.empty() || client[0] != '.');
  for (unsigned char c : client) FUZZ_CHECK(c > 0x20 && c < 0x7f);

  // 2026-12-15 09:30.
  const std::string name = gs::RTPDumpName(callID, from, media, !sending, "", 46371.0 + 9.5 / 24.0);
  FUZZ_CHECK(name.rfind("202612150930-", 0) == 0);
  const std::string tail = sending ? "-o.dat" : ".dat";
  FUZZ_CHECK(name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0);
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(name.find(client) != std::string::npos);
  return 0;
}
