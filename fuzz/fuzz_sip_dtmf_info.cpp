// A DTMF INFO body from outside as the dial plan reads it, each input
// against a fresh call: the "Signal" value comes back trimmed, and a rule
// without an action URL never starts one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPCalls.h"
#include "voip/SIPRulesProcess.h"

GS_FUZZ_START_UNITS("UTC")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string signal = gs::DTMFSignal(body);
  if (!signal.empty())
    FUZZ_CHECK(static_cast<unsigned char>(signal.front()) > ' ' && static_cast<unsigned char>(signal.back()) > ' ');

  gs::TSIPCall call;
  call.DTMFValue = signal;
  gs::SIPUnit::TSIPRule rule;
  rule.Type_ = gs::srdDTMFRelay;
  rule.DTMFValue = signal;
  rule.Target = "sip:" + signal;
  bool handled = false;
  FUZZ_CHECK(!gs::ProcessDTMFAction(call, rule, handled, "sip:alice@example.org"));
  FUZZ_CHECK(!handled && call.HTTPactionData.empty());
  return 0;
}
