// Sender addresses from outside: parsing never exceeds the field widths, an
// SRS address reverses to something in angle brackets, a checked reversal
// only ever gives an address whose hash matched, and a BATV tag strips to a
// bracketed lower-case address.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "security/SPFSRSUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string address(reinterpret_cast<const char*>(data), size);
  SRSAddressParts parts;
  const bool srs = ParseSRSAddress(address, parts);
  FUZZ_CHECK(srs == IsSRSAddress(address));
  FUZZ_CHECK(parts.LocalPart.size() <= kSRSLocalPartWidth && parts.Domain.size() <= kSRSDomainWidth);
  FUZZ_CHECK(parts.SenderDomain.size() <= kSRSDomainWidth && parts.FirstForwarder.size() <= kSRSDomainWidth);
  FUZZ_CHECK(parts.TimeStamp.size() <= kSRSTimeStampWidth && parts.Hash.size() <= kSRSHashWidth);
  if (srs) {
    const std::string reversed = SRSReverseAddress(address, true);
    FUZZ_CHECK(reversed.size() >= 2 && reversed.front() == '<' && reversed.back() == '>');
    const std::string checked = SRSVerifiedReverse("fuzz secret", address, 21, SRSToday());
    // Only a hash made under the secret passes; random bytes cannot make one.
    if (!checked.empty()) {
      FUZZ_CHECK(parts.Hash.size() == 16);
      FUZZ_CHECK(checked.front() == '<' && checked.back() == '>');
    }
  }
  std::string plain;
  if (BATVOriginalAddress(address, plain)) {
    FUZZ_CHECK(plain.size() >= 2 && plain.front() == '<' && plain.back() == '>');
    for (char c : plain) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  } else {
    FUZZ_CHECK(plain.empty());
  }
  const std::string forwarded = SRSForward("fuzz secret", address, "fwd.example");
  FUZZ_CHECK(forwarded.front() == '<' && forwarded.back() == '>');
  return 0;
}
