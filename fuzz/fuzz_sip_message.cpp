// A SIP message from the network: ParseData, then the toolkit's readers
// and the Request-URI rewrite. The start-line words must be those of the
// collapsing tokeniser, and a parse must never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzHarness.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"

// One text passes through three stages: the parse, which must keep its bytes unchanged in
// Info.Data, the header readers, which work on the input itself, and the edits, which change a
// copy. The parse must come before the edits, because the rewrite takes its address and Info from
// the parsed server.
GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const std::string message(reinterpret_cast<const char*>(data), size);
  gs::TSIPServer server;
  server.ParseData(message, nullptr, nullptr);
  const gs::TSIPInfo& info = server.Info;
  FUZZ_CHECK(info.Data == message);
  // Nothing here sets the peer's address, so a value could only have come from the message text.
  FUZZ_CHECK(info.RemoteAddress.empty());
  for (int32_t i = 0; i < 3; ++i)
    FUZZ_CHECK(gs::MessageWord(message, i) == gs::GetTokenCollapsed(message, i, ' '));
  FUZZ_CHECK(info.Host.size() <= info.URIAddress.size());

  std::vector<std::string> values;
  for (const char* name : {"Via: ", "Contact: ", "Route: ", "From: "}) {
    const std::string first = gs::GetHeader(message, name);
    (void)gs::GetHeader(message, name, false);
    if (gs::GetHeaderValues(message, name, values))
      for (const std::string& v : values) FUZZ_CHECK(!v.empty());
    (void)gs::GetHeaderParam(first, "branch");
    (void)gs::GetHeaderParam(first, "tag", ',');
    (void)gs::ExtractSIPAddress(first, true, false, true);
    (void)gs::ExtractSIPAddress(first, true, true, false);
  }
  (void)gs::GetBranch(message);

  std::string edited = message;
  const std::string uri = gs::RewriteRequestURI(edited, info.FromFilter, true, &server.Info);
  // info refers to server.Info, which the rewrite was also handed, so SIP is read as it stands
  // after that call.
  FUZZ_CHECK(gs::IsSIPScheme(uri) || uri.starts_with(info.SIP));
  gs::ReplaceHeader(edited, "Via: ", "SIP/2.0/UDP fuzz;branch=z9hG4bKf", true, true);
  gs::RemoveBody(edited);
  return 0;
}
