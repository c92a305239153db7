// The call table over outside responses for a live call: an INVITE makes
// the call and forks it to two branches (each with a Call-ID of its own);
// the input is a list of responses cut at NUL bytes, whose first byte says
// whether the response carries the caller's Call-ID or a branch's. Each is
// received as the server receives it. The table's counts must hold after
// each, an answered call stays answered, and the housekeeping of a later
// day leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPCalls.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitMessage.h"

GS_FUZZ_START_UNITS("UTC")

namespace {

double gNow = 42370.5;
gs::TDateTime Clock() { return gNow; }

constexpr const char* kInvite =
    "INVITE sip:bob@example.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKfuzz\r\n"
    "From: \"Alice\" <sip:alice@example.org>;tag=a\r\n"
    "To: <sip:bob@example.org>\r\n"
    "Call-ID: fuzz-call\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
    "Content-Length: 0\r\n\r\n";
const char* const kBranches[] = {"sip:bob@192.0.2.21:5060", "sip:bob@192.0.2.22:5060"};

void CheckCounts(gs::TSIPCallTable& table) {
  std::lock_guard guard(table.Lock);
  FUZZ_CHECK(table.CallCount() == 1);
  gs::TSIPCall* call = table.FindCall("fuzz-call");
  FUZZ_CHECK(call != nullptr);
  FUZZ_CHECK(table.FinishedCount == (call->Finished ? 1 : 0));
  FUZZ_CHECK(table.ActiveCallCount() == (call->Finished ? 0 : 1));
  FUZZ_CHECK(call->Status <= gs::scsNone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  gs::TSIPCallTable table;
  table.SetClock(Clock);
  gs::TSIPServer invite;
  invite.ParseData(kInvite, nullptr, nullptr);
  invite.Info.Server = &invite;
  invite.Info.RemoteAddress = "192.0.2.10";
  invite.Info.RemotePort = 5060;
  invite.Info.Transport = "UDP";
  table.MapIncomingCallID(invite.Info);
  FUZZ_CHECK(table.TrackMessage(invite.Info.Data, &invite));
  std::vector<std::string> ids;
  table.WithCall("fuzz-call", [](gs::TSIPCall& call) {
    for (const char* contact : kBranches) {
      gs::TSIPCallTarget target;
      target.Contact = contact;
      call.Targets.push_back(target);
    }
  });
  for (const char* contact : kBranches) {
    std::string copy = kInvite;
    gs::RewriteRequestURI(copy, contact, false);
    table.MapOutgoingCallID(copy, contact, false);
    ids.push_back(gs::GetHeader(copy, "Call-ID: "));
  }

  const std::string input(reinterpret_cast<const char*>(data), size);
  bool answered = false;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    if (end > start) {
      const uint8_t pick = static_cast<uint8_t>(input[start]) % 3;
      std::string text = input.substr(start + 1, end - start - 1);
      // The Call-ID the response says it belongs to.
      gs::ReplaceHeader(text, "Call-ID: ", pick == 0 ? std::string("fuzz-call") : ids[pick - 1]);
      gs::TSIPServer response;
      response.ParseData(text, nullptr, nullptr);
      response.Info.Server = &response;
      response.Info.RemoteAddress = pick == 2 ? "192.0.2.22" : "192.0.2.21";
      response.Info.RemotePort = 5060;
      response.Info.Transport = "UDP";
      table.MapIncomingCallID(response.Info);
      table.TrackMessage(response.Info.Data, &response);
      std::string back = response.Info.Data;
      table.MapOutgoingCallID(back, "192.0.2.10:5060", false);
      CheckCounts(table);
      gs::TSIPCall* call = table.FindCall("fuzz-call");
      if (answered) FUZZ_CHECK(call->Status == gs::scsAnswered);
      answered = call->Status == gs::scsAnswered;
      gNow += 1.0 / 86400.0;
    }
    start = end + 1;
  }
  // A BYE ends whatever is left; a day later the housekeeping has swept it.
  table.TrackMessage("BYE sip:bob@192.0.2.21 SIP/2.0\r\nCall-ID: fuzz-call\r\nCSeq: 9 BYE\r\n\r\n", nullptr);
  gNow += 1;
  table.Housekeeping();
  FUZZ_CHECK(table.CallCount() == 0 && table.FinishedCount == 0);
  for (const std::string& id : ids) FUZZ_CHECK(table.FindCallByTargetCallID(id) == nullptr);
  FUZZ_CHECK(table.SentQueueCount() == 0);
  gNow = 42370.5;
  return 0;
}
