// Modified UTF-7 folder names over arbitrary bytes: decoding never fails,
// and what it gives encodes to a name that decodes to the same text; any
// UTF-16 text (the input's bytes taken in pairs) goes there and back.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "imap/IMAPUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = gs::DecodeIMAPUTF7(input);
  FUZZ_CHECK(gs::DecodeIMAPUTF7(gs::EncodeIMAPUTF7(decoded)) == decoded);

  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] << 8 | data[i + 1]));
  const std::string encoded = gs::EncodeIMAPUTF7(wide);
  for (char c : encoded) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(gs::DecodeIMAPUTF7(encoded) == wide);
  return 0;
}
