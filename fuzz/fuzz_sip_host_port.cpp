// Hosts with ports as SIP peers write them (Via sent-by, Contact and Route
// hosts, the outbound proxy setting), of any bytes: the split never invents
// a byte of the host, gives the SIP port when the text names none, and a
// host and port joined as "host:port" (or "[v6]:port") come back as they
// were. The first two bytes are the port to join with.
#include <algorithm>
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "voip/SIPToolsAddress.h"
#include "voip/VoIPSettings.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size < 2 || size > 1024) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] | data[1] << 8);
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint16_t sipPort = VoIPSettings().SIPPort;

  uint16_t got = 1;
  const std::string host = SplitSIPHostPort(text, got);
  FUZZ_CHECK(text.find(host) != std::string::npos && host.size() <= 255);
  // Blanks and control bytes around a field are not part of it.
  if (text.find(':') == std::string::npos) FUZZ_CHECK(host == Trim(text).substr(0, 255) && got == sipPort);
  FUZZ_CHECK(got != 0);

  if (port == 0 || text.size() > 250 || text != Trim(text) || text.find_first_of("[]") != std::string::npos) return 0;
  const std::string wanted = std::to_string(port);
  const size_t colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) {
    FUZZ_CHECK(SplitSIPHostPort(text + ":" + wanted, got) == text && got == port);
  } else if (colons >= 2) {
    // An IPv6 address: only the bracketed form can carry a port.
    FUZZ_CHECK(SplitSIPHostPort("[" + text + "]:" + wanted, got) == text && got == port);
    FUZZ_CHECK(SplitSIPHostPort("[" + text + "]", got) == text && got == sipPort);
  }
  return 0;
}
