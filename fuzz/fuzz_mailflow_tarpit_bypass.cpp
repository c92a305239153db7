// "tarpitbypass.dat" from outside bytes, read by the tarpit's bypass check:
// it never fails, a local client is never tarpitted whatever the file says,
// and the answer for one client does not change when asked twice. The
// letters of host ("a:") and blocklist ("w:") prefixes become another one:
// their answers come from the network, which a fuzz run does not ask.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/TarpitUnit.h"
#include "runtime/CommandUnitHooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::SetConfigPath(gs::fuzz::ScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 1; at < input.size(); ++at)
    if (input[at] == ':' && std::string("aAwW").find(input[at - 1]) != std::string::npos) input[at - 1] = 'x';
  gs::SaveStringToFile(input, gs::fuzz::ScratchFolder() + gs::kTarpitBypassFile, false, false, true, false);
  gs::TTarpitClass* tarpit = gs::TarpitClass();
  FUZZ_CHECK(tarpit != nullptr);
  gs::TAnsiStringArray lines;
  gs::SplitToArray(input, '\n', lines, true);
  lines.insert(lines.end(), {"192.0.2.1", "10.1.2.3", "::1", ""});
  for (const std::string& client : lines) {
    FUZZ_CHECK(!tarpit->GeneralCheckTarpitBypass(client, true));
    const bool applies = tarpit->GeneralCheckTarpitBypass(client, false);
    FUZZ_CHECK(applies == tarpit->GeneralCheckTarpitBypass(client, false));
  }
  return 0;
}
