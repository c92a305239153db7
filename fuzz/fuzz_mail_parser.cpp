// Messages of arbitrary bytes: parse, walk every part (headers, parameters,
// decoded bodies), save; what was saved must parse to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "mime/MailParser.h"

namespace {

void Walk(gs::TMailStructure& part) {
  for (const auto& item : part.HeadersList()) {
    item->Value()->GetFormatted();
    item->Value()->Attributes();
  }
  if (part.MimeStream()) part.BodyText(true);
  for (int32_t i = 0; i < part.PartCount(); ++i) Walk(*part.Part(i));
}

gs::TRetained<gs::TMailParser> Parse(const std::string& text) {
  return gs::TRetained<gs::TMailParser>(
      gs::TMailParser::Parse(new gs::TStreamReader(new gs::TStringStream(text), true), true, false));
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto msg = Parse(text);
  Walk(*msg);
  msg->BodyPreview(40);
  std::string saved;
  msg->SaveToString(saved, false);
  auto again = Parse(saved);
  if (again->BodyStructure() != msg->BodyStructure()) std::abort();
  if (again->HeadersList().size() != msg->HeadersList().size()) std::abort();
  return 0;
}
