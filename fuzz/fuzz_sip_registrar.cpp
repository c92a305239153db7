// REGISTER contact processing and target resolution over outside input. An
// input is a REGISTER text, an alias list and a target list, separated by
// NUL bytes; the first byte picks the resolution flags. The REGISTER goes
// into a fresh table; then the same text is registered in the service's
// table and the target list resolved against it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

GS_FUZZ_START_UNITS()

namespace {

std::vector<std::string> Parts(const std::string& input) {
  std::vector<std::string> parts(3);
  size_t part = 0;
  for (char c : input) {
    if (c == '\0' && part < 2) ++part;
    else parts[part] += c;
  }
  return parts;
}

// What a table must hold after any REGISTER.
// answered: the request was applied, so its Contact headers are the answer.
void CheckTable(gs::TSIPLocationTable& table, const std::string& address, const gs::TSIPInfo& answer,
                const std::string& callID, bool answered) {
  std::lock_guard guard(table.Lock);
  FUZZ_CHECK(table.LocationCount <= 1);
  if (answered && table.LocationCount == 0) FUZZ_CHECK(gs::GetHeader(answer.Data, "Contact: ").empty());
  gs::TSIPLocation* location = table.FindLocation(address);
  if (!location) return;
  FUZZ_CHECK(!location->Contacts.empty());
  size_t own = 0;
  for (const gs::TSIPContact& contact : location->Contacts) {
    FUZZ_CHECK(contact.Contact.size() <= 255 && contact.URI.size() <= 127 && contact.RouteURI.size() <= 127);
    FUZZ_CHECK(contact.Contact.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(contact.Expires > 0);
    if (contact.CallID == callID.substr(0, 127)) ++own;
    intptr_t index = -1;
    FUZZ_CHECK(table.FindLocationByAddress(contact.IP, contact.Port, index) == location && index >= 0);
  }
  std::vector<std::string> values;
  gs::GetHeaderValues(answer.Data, "Contact: ", values);
  // The answer's headers go at the end of the header block: only a request
  // that has one shows them all.
  if (answered && answer.Data.find("\r\n\r\n") != std::string::npos) FUZZ_CHECK(values.size() >= own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static gs::TSIPService* const service = gs::StartSIPService();
  FUZZ_CHECK(service != nullptr);
  const int32_t flags = (data[0] & 0x7F) << 1 | ((data[0] & 0x80) ? 1024 : 0);
  const std::vector<std::string> parts = Parts(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string& text = parts[0];
  const std::string aliases = parts[1].empty() ? std::string("bob") : parts[1];
  const std::string address = aliases.substr(0, aliases.find(';')) + "@biloxi.example.com";

  gs::TSIPServer server;
  server.ParseData(text, nullptr, nullptr);
  server.Info.RemoteAddress = "192.0.2.1";
  server.Info.RemotePort = 5060;
  server.Info.Transport = "UDP";
  const std::string callID = gs::GetHeader(text, "Call-ID: ");
  {
    gs::TSIPLocationTable table;
    FUZZ_CHECK(table.RegisterLocation(server.Info, callID, address, aliases, "biloxi.example.com", nullptr, false));
    CheckTable(table, address, server.Info, callID, true);
    // The same request again, taken only through its Call-ID and source.
    gs::TSIPServer again;
    again.ParseData(text, nullptr, nullptr);
    again.Info.RemoteAddress = "192.0.2.1";
    again.Info.RemotePort = 5060;
    again.Info.Transport = "UDP";
    const bool applied = table.RegisterContacts(again.Info, callID, address, nullptr, false);
    CheckTable(table, address, again.Info, callID, applied);
  }

  gs::TSIPLocationTable& shared = *service->LocationTable;
  gs::TSIPServer registered;
  registered.ParseData(text, nullptr, nullptr);
  registered.Info.RemoteAddress = "192.0.2.1";
  registered.Info.RemotePort = 5060;
  registered.Info.Transport = "UDP";
  shared.RegisterLocation(registered.Info, callID, address, aliases, "biloxi.example.com", nullptr, false);
  gs::TSIPServer invite;
  invite.ParseData(text, nullptr, nullptr);
  gs::AddTargets(invite.Info, flags, parts[2], parts[2], nullptr, -1, 0);
  FUZZ_CHECK(invite.Info.Recursive == 0);
  for (const gs::TSIPCallTarget& target : invite.Info.Targets) FUZZ_CHECK(!target.Contact.empty());
  // Past the longest expiry a request can ask (nine digits of seconds).
  shared.RemoveExpired(shared.Now() + 100000.0);
  FUZZ_CHECK(shared.LocationCount == 0);
  return 0;
}
