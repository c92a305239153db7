// Mobile-sync contact items (ActiveSync and SIF) read into a card: no crash
// or hang; the card's lists and decoded pictures stay within its limits; a
// card written back in the same form is a document the reader parses, and
// our own documents settle: read and written again they stay the same; the
// vCard text is the one the card's rebuilt property list gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/EASContacts.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

template <typename Entries>
void CheckCount(const Entries& entries, const gs::TVersitLimits& limits) {
  FUZZ_CHECK(entries.size() <= static_cast<size_t>(limits.MaxEntries));
}

void SetLimits(gs::TvCard& card, bool small) {
  if (!small) return;
  card.Limits.MaxEntries = 4;
  card.Limits.MaxBinarySize = 64;
}

std::string ReadAndWrite(const std::string& xml, bool eas, int32_t options, bool small) {
  gs::TvCard card;
  SetLimits(card, small);
  const std::string text = gs::EASContactToVCard(xml, eas, options, &card);
  const gs::TVersitLimits& l = card.Limits;
  CheckCount(card.Phone, l);
  CheckCount(card.Address, l);
  CheckCount(card.Email, l);
  CheckCount(card.URL, l);
  CheckCount(card.IM, l);
  CheckCount(card.Attachments, l);
  FUZZ_CHECK(card.Photo.Data.size() <= l.MaxBinarySize);
  for (const gs::TvAttachment& a : card.Attachments) FUZZ_CHECK(a.Value.size() <= xml.size());
  std::string written = gs::VCardToEASXML(card, eas, options);
  // The text may be written straight from the fields: it is the text of
  // the property list rebuilt from them.
  if (!text.empty()) FUZZ_CHECK(card.GetVersit(true) == text);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string xml(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool eas = flags & 1;
  const bool small = flags & 2;
  int32_t options = 0;
  if (flags & 4) options |= gs::easFullItem;
  if (flags & 8) options |= gs::easStructuredBody;
  if (flags & 16) options |= gs::easHTMLBody;
  const std::string written = ReadAndWrite(xml, eas, options, small);
  if (written.empty()) return 0;
  gs::TXMLObject doc;
  FUZZ_CHECK(doc.ParseXML(written));
  const std::string second = ReadAndWrite(written, eas, options, small);
  FUZZ_CHECK(ReadAndWrite(second, eas, options, small) == second);
  return 0;
}
