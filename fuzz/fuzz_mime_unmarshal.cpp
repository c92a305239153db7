// Structure records of arbitrary bytes over a fixed message: the tree must
// come back (or a clear error), save, and marshal again.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "mime/MailParser.h"

namespace {

const char kMessage[] =
    "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
    "plain\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner\r\n--b--\r\n";

void Walk(gs::TMailStructure& part) {
  part.BodyText(true);
  for (int32_t i = 0; i < part.PartCount(); ++i) Walk(*part.Part(i));
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool skipHeader = data[0] & 1;
  const std::string record(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    gs::TRetained<gs::TMailStructure> tree(
        gs::TMailStructure::Unmarshal(record, new gs::TStringStream(kMessage), skipHeader, true));
    tree->Marshal();
    Walk(*tree);
    std::string saved;
    tree->SaveToString(saved, false);
  } catch (const gs::Exception&) {
    // a window that cannot be read: a clear error is the promise
  }
  return 0;
}
