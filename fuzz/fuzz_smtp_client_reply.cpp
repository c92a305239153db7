// SMTP replies as a server sends them, cut at any byte: the first input byte
// chooses the cut, the rest is the reply.
#include <cstddef>
#include <cstdint>

#include "smtp/SMTPUnitClientReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;
  const size_t cut = length == 0 ? 0 : data[0] % (length + 1);
  gs::TSMTPReplyReader reader;
  reader.Feed(text, cut);
  reader.Feed(text + cut, length - cut);
  (void)reader.ReplyClass();
  if (reader.Raw().size() > gs::kSMTPReplyMax || (reader.State() == gs::TSMTPReplyReader::rsDone &&
                                                   reader.Working().size() > reader.Raw().size()))
    __builtin_trap();
  return 0;
}
