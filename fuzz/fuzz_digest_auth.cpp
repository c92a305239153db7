// Digest authentication over arbitrary challenge and answer texts: parameter
// reading, verification and the client answer never crash, and an answer
// never carries a line break out of the challenge.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/MD5.h"
#include "mime/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Challenge and answer are split at the first NUL (all challenge without one).
  const size_t cut = input.find('\0');
  const std::string challenge = input.substr(0, cut);
  const std::string answer = cut == std::string::npos ? "" : input.substr(cut + 1);

  for (const char* name : {"nonce", "realm", "qop", "uri", "response", "title"}) {
    gs::GetDigestParam(name, challenge);
    gs::ExtractParamValue(name, answer, ';', false, true, '"');
  }
  gs::DigestAuthCompute(answer, challenge, "secret", 0);
  gs::DigestAuthVerify(answer, challenge, std::string(16, 'k'), 1);
  const std::string reply = gs::DigestAuthAnswer(challenge, "user", "secret", "/path");
  if (reply.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
