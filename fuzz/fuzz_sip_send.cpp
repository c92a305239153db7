// The way out over outside responses and destinations: the input is a
// response, then (after a NUL byte) a destination as SendPacket takes it and
// a transport after a second NUL. The response is forwarded along its Vias
// (Record-Route and Contact handling included) against a fresh call table,
// and the destination is sent to; the service has no sockets and opens no
// connections of its own, so nothing leaves the process and every send must
// fail cleanly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPCalls.h"
#include "voip/SIPSend.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitMessage.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static gs::TSIPService* service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  // A stream send would otherwise open a connection of its own to whatever
  // address the input names; it fails here as it would with no route.
  static const bool noClientConnections = [] {
    gs::TSIPEntries entries = gs::SIPEntries();
    entries.SendOverClientConnection = [](const std::string&, const std::string&, uint16_t, bool) { return false; };
    gs::SetSIPEntries(entries);
    return true;
  }();
  FUZZ_CHECK(noClientConnections);
  service->CallTable = std::make_unique<gs::TSIPCallTable>(service->LocationTable.get());

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string text = input.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const size_t second = rest.find('\0');
  const std::string destination = rest.substr(0, second);
  const std::string transport = second == std::string::npos ? std::string() : rest.substr(second + 1);

  gs::TSIPServer response;
  response.ParseData(text, nullptr, nullptr);
  response.Info.Server = &response;
  response.Info.RemoteAddress = "192.0.2.21";
  response.Info.RemotePort = 5060;
  response.Info.Transport = "UDP";
  service->CallTable->TrackMessage(response.Info.Data, &response);
  response.ProcessResponse();
  FUZZ_CHECK(response.Info.DestAddress.size() <= gs::kSIPAddressLength);

  // The destination as a caller passes it, and as the top Via gives it.
  gs::TSIPServer sender;
  sender.Info.Data = text;
  FUZZ_CHECK(!sender.SendPacket(text, destination, transport));
  FUZZ_CHECK(!sender.SendPacket(text, std::string(), transport));
  FUZZ_CHECK(sender.Info.DestAddress.size() <= gs::kSIPAddressLength);
  return 0;
}
