// The antivirus rule file "avfilters.dat" and the outside filters'
// return-value text, as an administrator or a copied file may give them:
// every line reads as a rule whose written form reads back to itself, and
// the return-value list never fails to give a verdict.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "security/AntiVirusUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The rule file, a line at a time.
  size_t from = 0;
  while (from < input.size()) {
    size_t end = input.find('\n', from);
    if (end == std::string::npos) end = input.size();
    gs::TAvExtensionActionDef rule;
    FUZZ_CHECK(rule.Deserialize(input.substr(from, end - from)));
    const std::string written = rule.Serialize();
    gs::TAvExtensionActionDef again;
    again.Deserialize(written);
    FUZZ_CHECK(again.Serialize() == written);
    gs::TShortAttachmentInfo info;
    info.AttachName = input.substr(0, 64);
    info.ArchivedInName = input.substr(from, 16);
    (void)rule.Match(info);
    from = end + 1;
  }
  // The same bytes as a return-value list and a command line.
  const gs::TReturnValues values = gs::ParseReturnValues(input);
  FUZZ_CHECK(values.TimeoutMs >= 0);
  std::string lower = input;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("timeout=") == std::string::npos)
    FUZZ_CHECK(values.TimeoutMs == gs::kAVExternalDefaultTimeoutMs && values.List.back() == ';');
  for (const int32_t code : {0, 1, -1, 7, 255, INT32_MIN, INT32_MAX}) (void)gs::MatchReturnValues(values.List, code);
  FUZZ_CHECK(!gs::BuildScanCommandLine(input, "/srv/tmp/f.exe").empty());
  return 0;
}
