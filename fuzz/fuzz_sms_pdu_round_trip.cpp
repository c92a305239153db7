// Texts sent as SMS PDUs and read back, as the submit path builds them
// (arbitrary bytes: the first is the flags, bit 0 binary data and bits 1-3
// the part limit; then the request's DCS, PID and concatenation reference;
// the rest is cut at "\n--\n" into the number, the user data header and the
// text): each part's PDU, read back, gives the number, header, PID, DCS and
// the part's text as written, or the number is refused.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "im/SMSClassUnit.h"
#include "im/SMSSubmitUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// "00" and "+" both say international; the reader gives "+".
std::string International(const std::string& number) { return gs::TGSMSMSClass::ExpandIntNumber(number); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool binary = data[0] & 1;
  const int32_t maxMsgs = (data[0] >> 1) & 7;
  const int32_t dcs = data[1];
  const int32_t pid = data[2];
  const char reference = static_cast<char>(data[3]);
  const std::vector<std::string> fields =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 4, size - 4), 3);
  const std::string number = fields[0];
  const std::string udh = fields.size() > 1 ? fields[1] : std::string();
  const std::string text = fields.size() > 2 ? fields[2] : std::string();

  const gs::TSMSSplit split = gs::SplitMessage(text, udh, binary, maxMsgs);
  const int32_t alphabet = split.Encoding == gs::TSMSEncoding::se8Bit   ? gs::kSMSDCS8Bit
                           : split.Encoding == gs::TSMSEncoding::seUCS2 ? gs::kSMSDCSUCS2
                                                                        : 0;
  const size_t n = split.Parts.size();
  for (size_t i = 1; i <= n; ++i) {
    gs::TGSMSMSClass sms;
    sms.MessageType = gs::TSMSType::smstSubmit;
    sms.Number = gs::TGSMSMSClass::FormatNumber(number);
    sms.DCS = (dcs & ~gs::kSMSDCSAlphabetMask) | alphabet;
    sms.PID = pid;
    sms.Data = split.Parts[i - 1];
    sms.UDH = udh;
    if (n > 1) sms.UDH += std::string{'\0', '\3', reference, static_cast<char>(n), static_cast<char>(i)};
    const std::string pdu = sms.GetPDU();
    if (pdu.empty()) {
      // Refused only for a number past the address field's twenty digits.
      std::string digits = International(sms.Number);
      if (digits.size() >= 3 && digits.compare(0, 2, "00") == 0) digits.erase(0, 2);
      FUZZ_CHECK(digits.size() > 20);
      continue;
    }

    gs::TGSMSMSClass read;
    FUZZ_CHECK(read.SetPDU(pdu));
    FUZZ_CHECK(read.MessageType == gs::TSMSType::smstSubmit);
    FUZZ_CHECK(International(read.Number) == International(sms.Number));
    FUZZ_CHECK(read.PID == pid);
    FUZZ_CHECK(read.DCS == sms.DCS);
    FUZZ_CHECK(read.UDHI == !sms.UDH.empty());
    FUZZ_CHECK(read.UDH == sms.UDH);
    FUZZ_CHECK(read.Data == sms.Data);
    if (n > 1) {
      gs::TSMSSAR sar;
      FUZZ_CHECK(read.ParseUDHSAR(sar));
      FUZZ_CHECK(sar.DataLen == n && sar.Index == i && sar.Ref == static_cast<uint8_t>(reference));
    }
  }
  return 0;
}
