// Answers to remote address queries as a peer (or anyone who can send a
// datagram) may send them: the reader of the address and code, for the
// address the input's first field names or another, and the log form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "sync/RovletUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string datagram(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string address = (data[0] & 1) ? datagram.substr(0, datagram.find(' ')) : "bob@dist.example.com";
  int32_t code = -1;
  const bool mine = gs::ReadRovletAnswer(datagram, address, code);
  FUZZ_CHECK(mine || code == 0);
  FUZZ_CHECK(gs::ShortenForLog(datagram).size() <= datagram.size() + 32);
  return 0;
}
