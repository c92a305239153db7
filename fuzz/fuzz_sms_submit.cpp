// SMS submission requests as a web form or another service may send them
// (arbitrary bytes; the first byte says whether the server itself made the
// request): a submission never crashes or hangs, every part it queues is a
// PDU the codec reads back, and at most 255 parts are queued. The queue
// folder lies in the scratch folder and is emptied after each input.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Components/Lib/ThreadLocks.h"
#include "accounts/AccountUnitCalls.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSClassUnit.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSubmitUnit.h"
#include "smtp/SMTPUnitEntries.h"

namespace {

std::string gQueue;

// Failed logins and notices go nowhere: each input stays quick.
void NoSleep(uint32_t) {}
bool NoForward(gs::TSMTPConnection&, const std::string&, const std::string&, bool, bool, bool) { return true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  gs::SetLoginClock(nullptr, NoSleep);
  gs::TSMTPDeliveryEntries entries = gs::SMTPDeliveryEntries();
  entries.HandleForwards = NoForward;
  gs::SetSMTPDeliveryEntries(entries);
  gs::TSMSService* service = gs::StartSMSService();
  FUZZ_CHECK(service != nullptr);
  gQueue = gs::fuzz::ScratchFolder() + "queue/";
  std::filesystem::create_directories(gQueue + gs::kSMSReplyFolder);
  service->QueueFolder = gQueue;
  service->Gateways = {{.ID = "gw1"}, {.ID = "off", .Disabled = true}};
  service->Active = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string params(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::SubmitSMSRequest(params, data[0] & 1, data[0] & 2);
  size_t parts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(gQueue)) {
    if (!entry.is_regular_file()) continue;
    ++parts;
    gs::TSMSStruct part;
    FUZZ_CHECK(gs::ReadQueueFile(entry.path().string(), part));
    gs::TGSMSMSClass sms;
    FUZZ_CHECK(sms.SetPDU(part.Data));
    std::filesystem::remove(entry.path());
  }
  FUZZ_CHECK(parts <= gs::kSMSMaxParts);
  return 0;
}
