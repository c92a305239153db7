// Unit WebRTCMeeting: the meeting item every factory makes. It adds nothing
// to TMeetingItem; it is the concrete class the browser-based meetings use.
#pragma once

#include "voip/MeetingAPI.h"

namespace gs {

class TWebRTCMeetingItem : public TMeetingItem {};

}  // namespace gs
