// The conference application's INFO commands: an arbitrary conference
// header (and reference header, after a NUL byte) sent from the conference
// account's registered phone. The header's parameters are read back by
// name and the request is answered; a merge for the one known call joins it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzHarness.h"
#include "voip/RTPConference.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

constexpr const char* kAccount = "conf@192.0.2.1";
constexpr const char* kPhone = "192.0.2.7";
constexpr uint16_t kPhonePort = 5062;

void Hold(gs::TSIPServer& server, const std::string& text) {
  server.ParseData(text, nullptr, nullptr);
  server.Info.RemoteAddress = kPhone;
  server.Info.RemotePort = kPhonePort;
  server.Info.Transport = "UDP";
}

gs::TSIPService* Setup() {
  gs::TVoIPSettings settings;
  settings.ConferenceEnabled = true;
  settings.ConferenceAddress = kAccount;
  gs::PublishVoIPSettings(gs::MailServer(), settings);
  gs::TSIPService* service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  gs::TSIPServer registration;
  Hold(registration, "REGISTER sip:192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5062;branch=z9hG4bKr\r\n"
                     "From: <sip:conf@192.0.2.1>;tag=1\r\nTo: <sip:conf@192.0.2.1>\r\nCall-ID: reg\r\n"
                     "CSeq: 1 REGISTER\r\nContact: <sip:conf@192.0.2.7:5062>\r\nContent-Length: 0\r\n\r\n");
  FUZZ_CHECK(service->LocationTable->RegisterLocation(registration.Info, "reg", kAccount, "conf", "192.0.2.1",
                                                      nullptr, false));
  service->CallTable->NoteAuthenticatedSource("192.0.2.7:5062/UDP");
  service->CallTable->TrackMessage("INVITE sip:conf@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9\r\n"
                                   "From: <sip:a@192.0.2.1>;tag=1\r\nTo: <sip:conf@192.0.2.1>\r\nCall-ID: known\r\n"
                                   "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
                                   nullptr);
  return service;
}

// A header value: line breaks would end it.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  [[maybe_unused]] static gs::TSIPService* service = Setup();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string header = OneLine(input.substr(0, cut));
  const std::string reference = cut == std::string::npos ? std::string() : OneLine(input.substr(cut + 1));

  // A value found belongs to an item of that name (any letter case) and is
  // never longer than the list.
  for (const char* name : {"action", "id", "callid", "recordingdata", "audiopath", "data"}) {
    const std::string value = gs::TSIPServer::GetSIPXParam(name, header);
    FUZZ_CHECK(value.size() <= header.size());
    if (!value.empty()) FUZZ_CHECK(gs::LowerCaseAscii(header).find(std::string(name) + "=") != std::string::npos);
  }

  gs::TSIPServer server;
  Hold(server, "INFO sip:192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.7:5062;branch=z9hG4bKi\r\n"
               "From: <sip:conf@192.0.2.1>;tag=2\r\nTo: <sip:192.0.2.1>\r\nCall-ID: info\r\nCSeq: 1 INFO\r\n"
               "X-Tarnvek-Conference: " +
                   header + "\r\nX-Tarnvek-Reference: " + reference + "\r\nContent-Length: 0\r\n\r\n");
  server.ProcessConferenceInfo();

  // Whatever joined goes again, so the next input starts empty.
  gs::TRTPConferences& registry = *gs::RTPConferences();
  std::vector<std::pair<std::string, int32_t>> conferences;
  registry.GetAllCallCounts(conferences);
  for (const auto& [id, count] : conferences) {
    FUZZ_CHECK(count == 0);  // only announced participants: no leg has sent anything
    std::lock_guard guard(registry.CS);
    auto* conference = static_cast<gs::TRTPConference*>(registry.Conferences->Get(id));
    registry.Conferences->Delete(id);
    gs::TRTPConference::FreeConf(conference);
  }
  return 0;
}
