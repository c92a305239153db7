// The conference registry's actions over arbitrary texts: the input holds,
// separated by NUL bytes, a Call-ID, the request's "callid", the conference
// header, the conference id, the reference header, a participant id and a
// property byte with its value. The call's two legs (audio towards and from
// the caller) take the action, send a datagram each, are listed and
// controlled, and are released; the registry must end empty.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "voip/RTPConference.h"
#include "voip/RTPRelay.h"
#include "voip/SIPService.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

const uint8_t kDatagram[12] = {0x80, 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 1};

gs::TSIPService* Setup() {
  gs::TSIPService* service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  service->ConferenceKey = "fuzz-key";
  service->RTPSlots.resize(2);
  return service;
}

std::vector<std::string> Fields(const std::string& input, size_t count) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() + 1 < count) {
    const size_t cut = input.find('\0', start);
    if (cut == std::string::npos) break;
    fields.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  fields.push_back(start <= input.size() ? input.substr(start) : std::string());
  fields.resize(count);
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static gs::TSIPService* service = Setup();
  const auto f = Fields(std::string(reinterpret_cast<const char*>(data), size), 7);
  const std::string& callID = f[0];
  const uint8_t property = f[6].empty() ? 0 : static_cast<uint8_t>(f[6][0]);
  const bool value = f[6].size() > 1 && (f[6][1] & 1) != 0;
  gs::TRTPConferences& registry = *gs::RTPConferences();
  {
    std::lock_guard guard(service->RTPLock);
    for (int i = 0; i < 2; ++i) {
      gs::TRTPData& slot = service->RTPSlots[i];
      slot = gs::TRTPData();
      slot.TimeStamp = 1;
      slot.CallID = callID;
      slot.Caller = i == 1;
      slot.Media_Type = "audio";
    }
  }

  gs::TRTPConferences::ProcessAction(callID, f[1], f[2], f[3], f[4]);
  {
    std::lock_guard guard(service->RTPLock);
    for (int i = 0; i < 2; ++i) registry.Queue(i, kDatagram, sizeof kDatagram);
  }
  std::vector<std::string> kill;
  const bool managed = registry.ManageMeetingParticipant(f[3], f[5], property, value, kill);
  if (property > gs::mppKill) FUZZ_CHECK(!managed && kill.empty());
  for (const std::string& killed : kill) FUZZ_CHECK(killed == callID);
  const std::string info = registry.GetExtendedInfo(f[3], callID, f[5]);
  FUZZ_CHECK(info.empty() || info.rfind("recordingdata=", 0) == 0);
  FUZZ_CHECK(registry.GetCallCount(f[3]) >= 0);

  // The legs close; an action's conference may be left holding only the
  // announced call when the header moved no leg to it: it is released by
  // a leg naming it, as the relay would.
  {
    std::lock_guard guard(service->RTPLock);
    for (int i = 0; i < 2; ++i) registry.Release(i);
    service->RTPSlots[0].ConfId = f[3];
    registry.Release(0);
    for (int i = 0; i < 2; ++i) service->RTPSlots[i] = gs::TRTPData();
  }
  std::lock_guard guard(registry.CS);
  FUZZ_CHECK(registry.Conferences->GetCount() == 0);
  return 0;
}
