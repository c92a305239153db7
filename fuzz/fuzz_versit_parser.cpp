// The versit reader over arbitrary text with every option (embedded blocks,
// raw values, LDIF-style names, the 7-bit switch, the X-property layer): it
// never crashes or hangs, keeps within its limits, decodes no value beyond a
// small multiple of the text (a charset conversion may triple single bytes),
// and what it writes reads again.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TXVersitParser p;
  p.FIgnoreItemAttributes = flags & 4;
  if (flags & 8) p.Data.DefaultFormatVersion = "3.0";
  if (flags & 16) p.X_Related = {"RELATED", "TZ"};
  p.Limits.MaxDepth = 8;
  const bool embedded = flags & 1, setPlain = flags & 2;
  if (flags & 32) {
    // Straight into ParseVersit: the text need not end with a line break.
    gs::TVersitCursor cursor;
    p.ParseVersit(text, cursor, embedded, setPlain);
  } else {
    p.SetVersit(text, embedded, setPlain);
  }

  FUZZ_CHECK(static_cast<int64_t>(p.Data.Items.size()) <= p.Limits.MaxItems);
  for (gs::TVersitItem& item : p.Data.Items) {
    FUZZ_CHECK(item.Value.size() <= 4 * text.size() + 2);
    FUZZ_CHECK(item.Plain.size() <= text.size());
    FUZZ_CHECK(static_cast<int64_t>(item.Attributes.size()) <= p.Limits.MaxAttributes);
    FUZZ_CHECK(p.FindItem(item.Name) != nullptr || item.Name.find('.') != std::string::npos);
  }
  if (!p.Data.Items.empty()) {
    const std::string name = gs::TVersitParser::ItemKeyName(p.Data.Items[0].Name);
    int32_t from = 0;
    while (p.FindItem(name, &from)) FUZZ_CHECK(from <= static_cast<int32_t>(p.Data.Items.size()));
    std::vector<gs::PVersitItem> list;
    p.FindItems(name, list);
  }

  p.Data.Format = flags & 64 ? gs::vf7bit : gs::vf8bit;
  const std::string written = p.GetVersit();
  gs::TVersitParser again;
  again.Data.Format = p.Data.Format;
  again.SetVersit(written, embedded, setPlain);
  return 0;
}
