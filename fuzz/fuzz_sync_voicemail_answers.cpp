// The voicemail server's answers as outside XML: the folder list, a
// message's attachment list and the push subscription answer take any text
// and give a list or the failure result, never a crash; every message read
// has an id and a path, and a copy carries every field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "sync/CiscoVoicemail.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto items = gs::ReadCiscoFolderItems(text)) {
    for (const auto& item : *items) {
      FUZZ_CHECK(!item->Id.empty() && !item->Uri.empty());
      FUZZ_CHECK(item->Flags == 0 || item->Flags == gs::kVoicemailSeenFlag);
      const auto copy = item->Duplicate();
      const auto* typed = dynamic_cast<const gs::TCiscoItem*>(copy.get());
      FUZZ_CHECK(typed && typed->Id == item->Id && typed->Subject == item->Subject &&
                 typed->ArrivalTime == item->ArrivalTime && typed->MsgType == item->MsgType);
    }
  }
  if (const auto attachments = gs::ReadCiscoAttachments(text))
    for (const auto& a : *attachments) FUZZ_CHECK(a->FilePath.empty());
  gs::ReadSubscriptionDone(text);
  const std::string safe = gs::HeaderSafe(text);
  FUZZ_CHECK(safe.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  return 0;
}
