// The TNEF reader over arbitrary bytes, as a sized stream and as one that
// cannot tell its size: it ends in a decode error or a model whose parts'
// windows lie inside the data, and never reads or allocates past it.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/TNEFParserUnit.h"

namespace {

class TUnsizedStream : public gs::TStringStream {
public:
  using gs::TStringStream::TStringStream;
  int64_t Size() override { return 0; }
};

void DecodeOnce(gs::TStream& data, int64_t size, bool log) {
  gs::TRetained<gs::TMailStructure> msg(new gs::TMailStructure(nullptr, false));
  gs::TTNEFParser parser;
  try {
    parser.Parse(&data, msg.get(), log);
  } catch (const gs::Exception&) {
    // Corrupt input ends in the decoder's (or the date conversion's) error.
  }
  for (int32_t i = 0; i < msg->PartCount(); ++i) {
    const gs::TMimeStream* window = msg->Part(i)->MimeStream();
    FUZZ_CHECK(window->StartBodyPos() >= 0);
    // A body window spans decoded text and may be shorter or longer than
    // the value; an attachment's window is raw data inside the stream.
    if (msg->Part(i)->ContentDisposition(false)) FUZZ_CHECK(window->EndPos() < size);
  }
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  gs::TStringStream sized(bytes);
  DecodeOnce(sized, static_cast<int64_t>(size), true);  // with trace lines formatted
  TUnsizedStream unsized(bytes);
  DecodeOnce(unsized, static_cast<int64_t>(size), false);
  return 0;
}
