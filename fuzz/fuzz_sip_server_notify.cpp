// A phone's NOTIFY report to one of the server's own calls, over outside
// input: the first byte is the exchange's state, the rest the sipfrag body.
// Whatever the body says, the exchange moves at most one step, and only by
// the step its state allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "voip/SIPServerTransactions.h"
#include "voip/SIPUnitMessage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  return 0;
}

namespace {

// The state SendNextRequest leaves a state in.
uint8_t NextState(uint8_t state) {
  switch (state) {
    case 0: return 1;
    case 3: return 4;
    case 4: return 5;
    case 6: return 7;
    default: return state;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  gs::TSIPServerTransaction transaction;
  transaction.State = data[0] % 8;
  transaction.CallID = "fuzz-notify";
  transaction.Target = "sip:alice@192.0.2.10:5062";
  transaction.ReferTo = "sip:bob@example.org";
  transaction.Host = "192.0.2.10:5062";
  transaction.LocalURI = "server@example.org";
  transaction.CSeq = 5;
  const uint8_t before = transaction.State;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::TSIPServer server;
  server.ParseData("NOTIFY sip:server@example.org SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bKf\r\n"
                   "From: <sip:alice@example.org>;tag=p\r\nTo: <sip:server@example.org>;tag=s\r\n"
                   "Call-ID: fuzz-notify\r\nCSeq: 3 NOTIFY\r\nEvent: refer\r\nContent-Type: message/sipfrag\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                   nullptr, nullptr);
  gs::AnswerNotify(transaction, server.Info);
  FUZZ_CHECK(transaction.State == before || transaction.State == NextState(before));
  FUZZ_CHECK(transaction.CSeq == 5 || transaction.CSeq == 6);
  return 0;
}
