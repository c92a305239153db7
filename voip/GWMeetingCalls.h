// Unit GWMeetingCalls: the meeting service as the groupware sessions see
// it (splitting a meeting id into the id and a remote host), served at
// unit start-up.
#pragma once

namespace gs {

void InitializeGWMeetingCalls();
void FinalizeGWMeetingCalls();

}  // namespace gs
