// DNS reply decoding from a server: the whole response through
// ProcessResponse, the text listing's decoders, and ExtractName at an offset
// chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "net/DNSQueryUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65535) return 0;
  const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::TDnsQuery query;
  if (query.ProcessResponse(true, message)) {
    for (int32_t i = -1; i <= query.ResponseANCount(); ++i) {
      (void)query.GetAnswerName(i);
      (void)query.GetHostname(query.GetAnswerTag(i));
      (void)query.GetMXExchange(query.GetAnswerTag(i));
      (void)query.GetAddress(query.GetAnswerTag(i));
      (void)query.GetIPv6Address(query.GetAnswerTag(i));
    }
  }
  const size_t from = message.empty() ? 0 : data[0] % message.size();
  std::string name, a, b, c, d;
  int32_t x = 0, y = 0, z = 0;
  try {
    gs::TDnsQuery::ExtractName(message, from, name, (data[0] & 1) != 0, (data[0] & 2) != 0);
    gs::TDnsQuery::DecodeSRVData(message, from, x, y, z, name);
    gs::TDnsQuery::DecodeNAPTRData(message, from, x, y, a, b, c, d);
    gs::TDnsQuery::DecodeTXTData(message, from, message.size() - from, name);
  } catch (const gs::EDNSDecodeError&) {
  }
  return 0;
}
