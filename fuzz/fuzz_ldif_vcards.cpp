// Directory entries as cards over arbitrary LDIF: LDIFToVCards and
// LDIFToVCard with and without the kept attributes never crash or hang, and
// the LDIF written from a card settles after one round: card to LDIF, back
// to a card and to LDIF again gives the same text the next time round.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/LDIFUnit.h"

GS_FUZZ_START_UNITS()

namespace {

std::string Round(const std::string& ldif) {
  std::unique_ptr<gs::TvCard> card;
  gs::LDIFToVCard(ldif, nullptr, &card, false);
  return card ? gs::VCardToLDIF(*card) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TLDIFTovCardDefault mapping(flags & 1);
  gs::LDIFToVCards(text, (flags & 2) ? &mapping : nullptr);
  FUZZ_CHECK(!mapping.FParsing && !mapping.vCard);

  std::unique_ptr<gs::TvCard> card;
  const std::string vcard = gs::LDIFToVCard(text, nullptr, &card, flags & 1);
  FUZZ_CHECK(vcard.empty() == !card);
  if (!card) return 0;
  const std::string once = gs::VCardToLDIF(*card);
  const std::string twice = Round(once);
  FUZZ_CHECK(Round(twice) == twice);
  return 0;
}
