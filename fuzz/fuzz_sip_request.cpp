// The way in over outside datagrams: the first byte picks the switches
// (authentication required, pass-through, no Record-Route), the rest is a
// datagram from 192.0.2.21:5060 processed to its end against fresh
// location and call tables. The service has no sockets; what would go out
// over a stream is recorded by the outgoing-connection entry and checked:
// every copy is a whole message with its start line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "net/SocketsUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitEntries.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

std::vector<std::string>& Sent() {
  static std::vector<std::string> sent;
  return sent;
}

bool RecordStream(const std::string& Packet, const std::string&, uint16_t, bool) {
  Sent().push_back(Packet);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static gs::TSIPService* service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  static gs::TCustomWinSocket datagramSocket = [] {
    gs::TSIPEntries entries = gs::SIPEntries();
    entries.SendOverClientConnection = RecordStream;
    gs::SetSIPEntries(entries);
    return gs::TCustomWinSocket();
  }();
  datagramSocket.SetSocketType(gs::stUDP);
  service->CallTable.reset();
  service->LocationTable = std::make_unique<gs::TSIPLocationTable>();
  service->CallTable = std::make_unique<gs::TSIPCallTable>(service->LocationTable.get());

  const uint8_t flags = data[0];
  gs::TVoIPSettings settings;
  settings.SIPRequireAuthentication = flags & 1;
  settings.SIPNoRecordRoute = flags & 4;
  settings.SIPENUMEnabled = false;
  gs::PublishVoIPSettings(gs::MailServer(), settings);
  service->SIPPassThrough = flags & 2;
  service->SIPPassThroughHost = "192.0.2.40:5060";

  Sent().clear();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::TSIPServer server;
  server.ProcessDatagram(text, datagramSocket, "192.0.2.21", 5060);
  FUZZ_CHECK(server.Info.RemoteAddress == "192.0.2.21");
  for (const std::string& packet : Sent()) {
    FUZZ_CHECK(packet.find("\r\n") != std::string::npos);
    FUZZ_CHECK(!gs::GetCommand(packet).empty());
  }
  return 0;
}
