// SMS PDUs as a modem lists them (arbitrary hexadecimal text): parsing never
// crashes or reads past the octets given, the header's concatenation element
// is read from what was parsed, and the GSM alphabet takes any codes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "im/SMSClassUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::TGSMSMSClass sms;
  sms.SetPDU(input);
  const size_t octets = size / 2;
  if (sms.UDH.size() > octets) std::abort();
  // At most eight septets per seven octets, each up to three bytes of UTF-8.
  if (sms.Data.size() > 3 * (octets * 8 / 7 + 1)) std::abort();
  gs::TSMSSAR sar;
  if (sms.ParseUDHSAR(sar) && (sar.Pos < 1 || static_cast<size_t>(sar.Pos) + 4 != sms.UDH.size())) std::abort();
  // A parsed message can be sent on.
  sms.MessageType = gs::TSMSType::smstSubmit;
  if (!sms.Number.empty()) sms.GetPDU();
  if (gs::GSMToText(input).size() > 3 * size) std::abort();
  return 0;
}
