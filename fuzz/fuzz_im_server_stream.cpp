// What a remote server sends on an outgoing stream, of any bytes, cut at
// every point the first byte picks: the element reader takes only whole
// elements off the front of the buffer and never loses the rest; the
// header, features and "db:result" readers give an answer for anything.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "im/IMServerStreams.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  static const char* const kNames[] = {"stream:", "stream:features", "db:result", "proceed", "message"};
  for (const char* name : kNames) {
    // Fed in two pieces, as reads deliver them.
    std::string fed = bytes.substr(0, cut);
    std::string buffer = fed;
    std::string element;
    bool found = TakeStreamElement(buffer, name, element);
    if (!found) {
      FUZZ_CHECK(buffer == fed);
      fed = bytes;
      buffer = fed;
      found = TakeStreamElement(buffer, name, element);
    }
    if (!found) {
      FUZZ_CHECK(buffer == fed);
      continue;
    }
    FUZZ_CHECK(!element.empty() && element.front() == '<' && element.back() == '>');
    FUZZ_CHECK(element.size() + buffer.size() <= fed.size());
    // What is left is the tail of what was fed, right after the element.
    FUZZ_CHECK(fed.compare(fed.size() - buffer.size(), buffer.size(), buffer) == 0);
    FUZZ_CHECK(fed.compare(fed.size() - buffer.size() - element.size(), element.size(), element) == 0);
  }
  (void)StreamHeaderVersion1(bytes);
  (void)StreamHeaderDialback(bytes);
  const bool wanted = StreamFeaturesWantTLS(bytes, false);
  if (wanted) FUZZ_CHECK(StreamFeaturesWantTLS(bytes, true));
  if (DialbackAnswerValid(bytes)) FUZZ_CHECK(bytes.rfind("<db:result", 0) == 0);
  return 0;
}
