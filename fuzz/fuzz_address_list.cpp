// Address lists of arbitrary bytes with every option: the two lists stay in
// step, and what is written for a header never carries a raw line break.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"

// The first input byte supplies option bits and the rest is text, which is parsed into two lists,
// written back entry by entry and as a whole, then passed to the single-address helpers; a broken
// rule aborts, which the fuzzer reports as a crash.
GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  gs::TAnsiStringList mailboxes, names;
  gs::ParseAddressList(text, &mailboxes, &names, flags & 1, flags & 2, flags & 4, flags & 8, flags & 16);
  if (mailboxes.Count() != names.Count()) std::abort();
  // Allows at most one entry per byte of text, so a one-byte input, which leaves the text empty,
  // must give empty lists.
  if (static_cast<size_t>(mailboxes.Count()) > text.size()) std::abort();

  const bool noLineBreak = [&] {
    for (int32_t i = 0; i < mailboxes.Count(); ++i) {
      const std::string line = gs::FormatAddress(names[i], mailboxes[i], flags & 32);
      if (line.find_first_of("\r\n") != std::string::npos) return false;
    }
    // Bit 128 passes a lone 0xE9, which is not valid UTF-8 although the charset named is utf-8.
    const std::string list =
        gs::EncodeAddressList(text, flags & 64 ? gs::meBase64 : gs::meQuoted, "utf-8", flags & 128 ? "\xE9" : "");
    return list.find_first_of("\r\n") == std::string::npos;
  }();
  if (!noLineBreak) std::abort();

  // The results are dropped, as these calls only have to return without a fault; they reuse bits
  // 1, 2 and 4 of the parse options.
  std::string mailbox, name;
  gs::SplitAddress(text, mailbox, name, flags & 1);
  gs::JoinAddressList(text, ",");
  gs::ExtractAddress(text, flags & 2, true, flags & 4);
  gs::GetAddressDomain(text);
  gs::GetAddressLocalPart(text);
  return 0;
}
