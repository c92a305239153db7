#include "voip/GWMeetingCalls.h"

#include "groupware/sessions/GWSessionEntries.h"
#include "voip/MeetingAPI.h"

namespace gs {

namespace {

constexpr TGWMeetingCalls kMeetingCalls{&TMeetingItem::SplitId};

}  // namespace

void InitializeGWMeetingCalls() { SetGWMeetingCalls(&kMeetingCalls); }
void FinalizeGWMeetingCalls() { SetGWMeetingCalls(nullptr); }

}  // namespace gs
