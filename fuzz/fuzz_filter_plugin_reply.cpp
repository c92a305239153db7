// A filter library's version-2 reply with the size the library claims: the
// first 4 bytes are that size (little-endian, any value), the next 2 a tag
// to look for, the rest the buffer's start. Every reader stays inside the
// 1,024-byte buffer and the claimed size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "security/FilterLibraryCall.h"
#include "smtp/SMTPUnitFilterPlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  int32_t claimed = 0;
  std::memcpy(&claimed, data, 4);
  const uint16_t wanted = static_cast<uint16_t>(data[4] | (data[5] << 8));
  data += 6;
  size -= 6;
  if (size > gs::kFilterReplySize) size = gs::kFilterReplySize;
  // The buffer the library writes into, exactly as large as the real one, so
  // any read past it is caught.
  std::vector<uint8_t> reply(gs::kFilterReplySize, 0);
  std::memcpy(reply.data(), data, size);
  std::string value;
  for (const uint16_t tag : {uint16_t(0), wanted, gs::kFilterTagReplyCode, gs::kFilterTagStatusCode,
                             gs::kFilterTagReplyText, gs::kFilterTagScore}) {
    for (const bool trim : {false, true}) {
      gs::GetReplyTag(value, reply.data(), claimed, tag, trim);
      if (value.size() > gs::kFilterReplyMaxData) __builtin_trap();
    }
  }
  const size_t written = claimed <= 0 ? 0 : static_cast<size_t>(claimed);
  (void)gs::ReadFilterPluginReply(reply.data(), written < reply.size() ? written : reply.size());
  const std::string text = gs::FilterPluginReplyText(reply.data(), written < reply.size() ? written : reply.size());
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  return 0;
}
