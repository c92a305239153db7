// NTLM responses of any bytes: the check never faults, and only a response
// of 24 or 48 bytes can match. The first byte splits the rest into response
// and password.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "security/NTLMUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = data[0] % (rest.size() + 1);
  const std::string response = rest.substr(0, cut), password = rest.substr(cut);
  const std::string challenge = "\x01\x23\x45\x67\x89\xab\xcd\xef";
  const bool valid = NTLMCheckResponse(response, challenge, password, true);
  if (valid) FUZZ_CHECK(response.size() == 24 || response.size() == 48);
  // Refusing LM-only responses never lets more through.
  if (NTLMCheckResponse(response, challenge, password, false)) FUZZ_CHECK(valid && response.size() == 48);
  FUZZ_CHECK(NTLMLMHash(password).size() == 16 && NTLMNTHash(password).size() == 16);
  // The response the password gives always matches.
  const std::string own = NTLMResponseFromHash(NTLMLMHash(password), challenge) +
                          NTLMResponseFromHash(NTLMNTHash(password), challenge);
  FUZZ_CHECK(NTLMCheckResponse(own, challenge, password, false));
  return 0;
}
