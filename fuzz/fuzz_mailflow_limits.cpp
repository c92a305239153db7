// The outgoing limits' exception files from outside bytes: a domain is
// limited exactly when its limit is above 0, counts under a selector, and
// the per-minute counter of any selector reads back what was added.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/SpoolManagerLimits.h"

// Start-up publishes one set of settings with both limits on, 0 per minute for senders and 30 for
// recipients. Each input is then loaded as the exception file of both sides, and names cut from
// its own lines are looked up in them. A separate part uses the whole input as a counter's
// selector.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::TMailFlowSettings settings;
  settings.SenderDomainLimit = settings.RecipientDomainLimit = true;
  settings.SenderDomainLimitPerMinute = 0;
  settings.RecipientDomainLimitPerMinute = 30;
  gs::PublishMailFlowSettings(gs::MailServer(), settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = gs::fuzz::ScratchFolder() + "limits.dat";
  gs::SaveStringToFile(input, path, false, false, true, false);

  gs::TDomainOutgoingLimitsSettings recipients(false), senders(true);
  const bool loaded = recipients.LoadFromFile(path);
  FUZZ_CHECK(loaded == senders.LoadFromFile(path));
  gs::TAnsiStringArray lines, domains;
  gs::SplitToArray(input, '\n', lines, true);
  for (const std::string& line : lines) {
    domains.clear();
    gs::SplitToArray(line.substr(0, line.find(':')), ';', domains, false);
    // "a.org;b.org:10" gives a.org, b.org and then the whole line as a name of its own.
    domains.push_back(line);
    for (const std::string& domain : domains) {
      std::string selector;
      // Starts below 0 so that a lookup which leaves the limit alone still passes as not limited.
      int32_t limit = -1;
      if (recipients.DomainIsLimited(domain, selector, limit)) FUZZ_CHECK(limit > 0);
      else FUZZ_CHECK(limit <= 0);
      // The recipient side may count under the name itself; a limited sender must have a
      // 32-character selector.
      FUZZ_CHECK(selector == domain || selector.size() == 32);
      if (senders.DomainIsLimited(domain, selector, limit)) FUZZ_CHECK(limit > 0 && selector.size() == 32);
    }
  }
  gs::TStatisticLimitChecker checker;
  // Taken once, so that both additions and the reading use the same minute even if the clock moves
  // on.
  const int64_t minute = checker.GetCurrentMinute();
  checker.AddValue(input, minute, 3);
  checker.AddValue(input, minute, static_cast<int64_t>(size));
  FUZZ_CHECK(checker.GetValue(input, minute) == 3 + static_cast<int64_t>(size));
  return 0;
}
