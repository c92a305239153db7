// A filter library's version-2 reply, cut at any byte: the reader stays
// inside the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "smtp/SMTPUnitFilterPlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > gs::kFilterReplySize) size = gs::kFilterReplySize;
  // An exact-size copy so any read past the end is caught.
  const std::vector<uint8_t> reply(data, data + size);
  (void)gs::ReadFilterPluginReply(reply.data(), reply.size());
  return 0;
}
