// Unit SpamAssassinProcessUnit: the process-wide state of a rule set's
// network checks: a lock and the session record of the Razor2 catalog
// servers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

struct TRazor2_Session {
  int Socket = -1;  // none
  std::vector<std::string> Catalogs;
  TDateTime CatalogTimestamp = 0;
  TDateTime TimeStamp = 0;
  int32_t Index = 0;
};

// From the unit's start-up to its finalisation; nullptr outside.
std::mutex* SpamAssassinProcessLock();
TRazor2_Session* Razor2Session();

void InitializeSpamAssassinProcessUnit();
void FinalizeSpamAssassinProcessUnit();

}  // namespace gs
