// The joining of a received multi-part SMS over a modem's listing of any
// bytes: the input is cut at "\n--\n" into listing entries ("PDU;storage
// index", the PDU in hexadecimal as the modem lists it); the first entry's
// PDU is the message's first part. The join succeeds exactly when every
// later part of its reference and sender is listed; then its text is those
// parts' texts in part order and its indexes are theirs, one per part.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "im/SMSClassUnit.h"
#include "im/SMSGatewayUnit.h"

GS_FUZZ_START_UNITS()

namespace {

struct TListed {
  std::string Number, Text;
  uint8_t Ref = 0, Index = 0;
  int32_t Storage = 0;
};

// The entry as a part of a split message, read as the gateway reads it.
bool ReadPart(const std::string& entry, TListed& part) {
  const size_t semicolon = entry.rfind(';');
  if (semicolon == std::string::npos) return false;
  const std::string digits = entry.substr(semicolon + 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  gs::TGSMSMSClass sms;
  gs::TSMSSAR sar;
  if (!sms.SetPDU(entry.substr(0, semicolon)) || !sms.ParseUDHSAR(sar)) return false;
  part = {sms.Number, sms.Data, sar.Ref, sar.Index, std::stoi(digits)};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 16384) return 0;
  const std::vector<std::string> list =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 64);
  TGSMSMSClass first;
  TSMSSAR sar;
  const std::string firstPDU = list[0].substr(0, list[0].rfind(';'));
  if (!first.SetPDU(firstPDU) || !first.ParseUDHSAR(sar)) return 0;

  // What the listing holds for each later part: the first match.
  std::vector<const TListed*> wanted(sar.DataLen + 1, nullptr);
  std::vector<TListed> parts(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    TListed& part = parts[i];
    if (!ReadPart(list[i], part) || part.Ref != sar.Ref || part.Number != first.Number) continue;
    if (part.Index >= 2 && part.Index <= sar.DataLen && !wanted[part.Index]) wanted[part.Index] = &part;
  }
  bool complete = true;
  std::string joined;
  std::vector<int32_t> indices;
  for (int index = 2; index <= sar.DataLen; ++index) {
    if (!wanted[index]) {
      complete = false;
      break;
    }
    joined += wanted[index]->Text;
    indices.push_back(wanted[index]->Storage);
  }

  std::string text = "untouched";
  std::vector<int32_t> got = {-1};
  const bool joinedOK = CollectReceivedParts(sar, first.Number, list, text, got);
  FUZZ_CHECK(joinedOK == complete);
  if (joinedOK) {
    FUZZ_CHECK(text == joined && got == indices);
    FUZZ_CHECK(got.size() == (sar.DataLen > 1 ? sar.DataLen - 1u : 0u));
  } else {
    FUZZ_CHECK(text == "untouched" && got == std::vector<int32_t>{-1});
  }
  return 0;
}
