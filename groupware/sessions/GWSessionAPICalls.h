// Unit GWSessionAPICalls: the sessions' answers to the groupware API calls
// the records' folder, item and attachment code makes (IGroupwareAPI),
// served at unit start-up. At finalisation the sessions still open are
// dropped while the answers are served, so their file locks go back.
#pragma once

namespace gs {

void InitializeGWSessionAPICalls();
void FinalizeGWSessionAPICalls();

}  // namespace gs
