// SMS queue files as another process or a damaged disk may leave them
// (arbitrary bytes): reading never crashes, every field is one line, and
// what was read is written back as twelve lines that read and write again
// the same.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSGatewayUnit.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TSMSStruct part;
  gs::ParseQueueFileText(input, part);
  for (const std::string* field : {&part.Data, &part.Number, &part.Sender, &part.MsgID, &part.AuthID, &part.Name,
                                   &part.UID})
    FUZZ_CHECK(field->find('\n') == std::string::npos && field->size() <= size);
  const std::string text = gs::QueueFileText(part);
  FUZZ_CHECK(std::count(text.begin(), text.end(), '\n') == 12);
  gs::TSMSStruct again;
  gs::ParseQueueFileText(text, again);
  FUZZ_CHECK(gs::QueueFileText(again) == text);
  FUZZ_CHECK(again.MultiData == part.MultiData && again.SeqNum == part.SeqNum && again.Warning == part.Warning);
  return 0;
}
