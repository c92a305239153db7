// "domainkey.dat" and its key text from outside bytes: the file reads
// without fault into five fields, and signing a small message with what it
// holds either writes a signed copy or nothing (a key that does not load
// gives no signature header).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/DomainKeys.h"
#include "security/DomainKeysUnit.h"

namespace {

std::string gDir;

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gDir = gs::fuzz::ScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string keyFile = gDir + "domainkey.dat";
  {
    std::ofstream out(keyFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  chmod(keyFile.c_str(), 0600);
  TDomainKey key;
  FUZZ_CHECK(LoadDomainKey(keyFile, key));
  FUZZ_CHECK(key.Selector.size() <= 255 && key.Domain.size() <= 255);
  FUZZ_CHECK(key.PrivateKey.find('\n') == std::string::npos);

  const std::string message = gDir + "m.eml";
  const std::string text = "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n";
  std::ofstream(message, std::ios::binary | std::ios::trunc) << text;
  // Keys past 2048 bits only make the run slow.
  if (key.PrivateKey.size() > 1800) return 0;
  const auto method = static_cast<TCanonMethod>(static_cast<uint32_t>(key.Method) & 3);
  const std::string signedFile = DKIMSign(message, key.Selector, "example.org", key.PrivateKey, method);
  if (!signedFile.empty()) {
    const std::string result = ReadAll(signedFile);
    FUZZ_CHECK(result.rfind(kDKIMSignatureHeader, 0) == 0);
    FUZZ_CHECK(result.size() > text.size() && result.compare(result.size() - text.size(), text.size(), text) == 0);
    std::remove(signedFile.c_str());
  }
  return 0;
}
