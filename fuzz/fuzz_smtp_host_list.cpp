// A domain's host list and the client secrets file as outside text: every
// entry either parses into a usable host and port or is refused, and a
// credentials lookup never reads past its line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "smtp/SMTPUnitVerify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    gs::TSMTPHostEntry entry;
    if (gs::ParseSMTPHostEntry(text.substr(pos, end - pos), entry)) {
      FUZZ_CHECK(!entry.Host.empty() && entry.Host.size() <= gs::kHostEntryMax);
      FUZZ_CHECK(entry.Port != 0);
      for (const char ch : entry.Host) FUZZ_CHECK(static_cast<unsigned char>(ch) > 0x20 && ch != 0x7F && ch != '@');
    }
    pos = end + 1;
  }
  std::string user, password;
  if (gs::FindHostCredentials(text, "mx.example.org", 25, user, password)) {
    FUZZ_CHECK(!user.empty());
    FUZZ_CHECK(user.find('\n') == std::string::npos && password.find('\n') == std::string::npos);
  }
  return 0;
}
