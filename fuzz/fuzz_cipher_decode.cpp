// Deciphering arbitrary bytes in every cipher and mode, as buffers and as
// streams with a key check: no crash and no access past the data for any
// length, and the output keeps the input's length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/Cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const gs::TCipherClass classes[] = {gs::TCipher_Blowfish::Class(), gs::TCipher_Cast256::Class(),
                                      gs::TCipher_1DES::Class()};
  auto cipher = classes[selector % 3].Create();
  cipher->SetMode(static_cast<gs::TCipherMode>((selector / 3) % 5));
  cipher->InitKey("fuzz key", nullptr);
  if (cipher->DecodeString(input).size() != input.size()) std::abort();
  cipher->Done();

  cipher->SetIncludeHashKey(true);
  gs::TStringStream source(input), dest;
  try {
    cipher->DecodeStream(&source, &dest, -1);
  } catch (const gs::ECipherException& e) {
    if (e.ErrorCode != gs::errKeyInvalid) std::abort();
  }
  // In place, with the rest of the stream behind the region.
  gs::TStringStream inPlace(input);
  try {
    cipher->DecodeStream(&inPlace, nullptr, static_cast<int32_t>(input.size() / 2));
  } catch (const gs::ECipherException& e) {
    if (e.ErrorCode != gs::errKeyInvalid) std::abort();
  }
  return 0;
}
