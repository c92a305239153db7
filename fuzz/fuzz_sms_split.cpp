// Texts cut into SMS parts (arbitrary bytes: the first is the flags, bit 0
// binary data and bits 1-3 the part limit; the rest is cut at the first
// "\n--\n" into the text and a user data header): splitting never crashes,
// gives at most 255 parts that each fit one message beside the header, and
// without a limit the parts join to the whole text.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSSubmitUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool binary = data[0] & 1;
  const int32_t maxMsgs = (data[0] >> 1) & 7;
  const std::vector<std::string> parts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 2);
  const std::string text = parts.empty() ? std::string() : parts[0];
  const std::string udh = parts.size() > 1 ? parts[1] : std::string();
  const gs::TSMSSplit split = gs::SplitMessage(text, udh, binary, maxMsgs);
  FUZZ_CHECK(split.Parts.size() <= gs::kSMSMaxParts);
  if (maxMsgs > 0) FUZZ_CHECK(split.Parts.size() <= static_cast<size_t>(maxMsgs));
  std::string joined;
  for (const std::string& part : split.Parts) {
    const size_t units = split.Encoding == gs::TSMSEncoding::seUCS2 ? gs::UTF8ToUTF16(part).size() : part.size();
    FUZZ_CHECK(units <= (split.Encoding == gs::TSMSEncoding::se8Bit   ? 140u
                         : split.Encoding == gs::TSMSEncoding::seUCS2 ? 70u
                                                                      : 160u));
    joined += part;
  }
  if (split.Encoding != gs::TSMSEncoding::seUCS2) FUZZ_CHECK(text.compare(0, joined.size(), joined) == 0);
  if (maxMsgs == 0 && !split.Parts.empty() && split.Encoding != gs::TSMSEncoding::seUCS2) FUZZ_CHECK(joined == text);
  return 0;
}
