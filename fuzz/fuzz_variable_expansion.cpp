// The variable and directive language over any text, for a fixed message
// and record: expansion without outside access, the header directives of a
// message text, the directive reader of composed mail (no program may run)
// and the card field selector. Nothing faults; a text without marks comes
// back as it was; a body keeps its bytes under the header directives; a
// selector answers a value of the card or nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/UtilsUnit.h"
#include "fuzz/FuzzHarness.h"
#include "security/SystemVariableUnit.h"
#include "security/VcardBufferUnit.h"
#include "smtp/SMTPUnit.h"
#include "versit/VersitUnitCard.h"

namespace {

gs::TSMTPConnection* gRecord = nullptr;
gs::VcardBufferUnit::TVCardBuffer* gCard = nullptr;

constexpr char kCard[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice\r\nTEL;TYPE=WORK:1\r\nTEL;TYPE=HOME:2\r\nEND:VCARD\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnits("UTC");
  gRecord = new TSMTPConnection();
  gRecord->FileName = fuzz::ScratchFolder() + "message.eml";
  SaveStringToFile(
      "From: \"A\" <a@x.test>\r\nTo: <b@y.test>\r\nSubject: s %%sender%%\r\nContent-Type: text/plain\r\n\r\nbody\r\n",
      gRecord->FileName, false, false, true, false);
  gRecord->From = "<s@x.test>";
  gRecord->Recipient = "<b@y.test>;<c@z.test>;";
  gRecord->Recipients = 2;
  auto card = std::make_unique<TvCard>();
  FUZZ_CHECK(card->SetVersit(kCard));
  gCard = new VcardBufferUnit::TVCardBuffer(std::move(card));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = size ? data[0] : 0;
  TSMTPConnection& c = *gRecord;
  c.CurrentRecipient = mode & 3;
  const std::string out = ExpandVariablesEx(c, text, true, (mode & 4) != 0, (mode & 8) != 0);
  if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos) FUZZ_CHECK(out == text);

  const std::string message = ApplyHeaderDirectives(text, c);
  const size_t split = text.find("\r\n\r\n");
  if (split != std::string::npos) {
    const std::string body = text.substr(split + 4);
    FUZZ_CHECK(message.size() >= body.size() && message.compare(message.size() - body.size(), body.size(), body) == 0);
  } else {
    FUZZ_CHECK(message == text);
  }

  TSMTPConnection n;
  TComposedMessage composed;
  composed.From = "<a@x.test>";
  composed.To = "<b@y.test>";
  composed.NoExec = true;
  composed.FromNameOnly = (mode & 16) != 0;
  composed.WithReceived = (mode & 32) != 0;
  WriteComposedHeaders(n, text, false, &c, composed);
  FUZZ_CHECK(n.From.size() <= 255);

  const std::string value = gCard->Process(text);
  FUZZ_CHECK(value.empty() || value == "Alice" || value == "1" || value == "2");
  return 0;
}
