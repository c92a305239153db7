// Unit GWMeetingCalls: the meeting service as the groupware sessions see
// it (splitting meeting ids, the meeting items and their store, asking other
// servers for their meetings), served at unit start-up.
#pragma once

namespace gs {

void InitializeGWMeetingCalls();
void FinalizeGWMeetingCalls();

}  // namespace gs
