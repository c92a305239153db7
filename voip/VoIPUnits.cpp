#include "voip/VoIPUnits.h"

#include "voip/MP3Export.h"
#include "voip/GWMeetingCalls.h"
#include "voip/MeetingAPI.h"
#include "voip/RTPConference.h"
#include "voip/RTPConferenceMixer.h"
#include "voip/RTPDump.h"
#include "voip/RTPRelay.h"
#include "voip/SDPProxy.h"
#include "voip/SIPCallRequests.h"
#include "voip/SIPCallService.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPConference.h"
#include "voip/SIPGateway.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPRulesProcess.h"
#include "voip/SIPSend.h"
#include "voip/SIPServerTransactions.h"
#include "voip/SIPUnitRules.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The SIP settings the server's record has no field for (one snapshot).
    {"VoIPSettings", InitializeVoIPSettings, FinalizeVoIPSettings},
    // Target resolution serves the entry the name resolution rewrites
    // request targets through.
    {"SIPLocationTargets", InitializeSIPLocationTargets, FinalizeSIPLocationTargets},
    // The call table's key for its nonces, and the call entries that target
    // resolution and the message record reach the calls through.
    {"SIPCallService", InitializeSIPCallService, FinalizeSIPCallService},
    // The dial plan's extensions and device logins for target resolution
    // and the call table, and a user's rule for the property query.
    {"SIPUnitRules", InitializeSIPUnitRules, FinalizeSIPUnitRules},
    // The sends and answers the call table reaches (sent queue, BYEs,
    // challenges), and its CANCEL and ACK to the branches of a call.
    {"SIPSend", InitializeSIPSend, FinalizeSIPSend},
    {"SIPCallRequests", InitializeSIPCallRequests, FinalizeSIPCallRequests},
    // The media relay closes a released call's streams for the call table.
    {"RTPRelay", InitializeRTPRelay, FinalizeRTPRelay},
    // The relay's recorders, and the holder's dump queue that finishes them.
    {"RTPDump", InitializeRTPDump, FinalizeRTPDump},
    // WAV recordings to MP3; serves the phone-system voicemail's audio calls.
    {"MP3Export", InitializeMP3Export, FinalizeMP3Export},
    // The outgoing connections the sends fall back to.
    {"SIPClientSocket", InitializeSIPClientSocket, FinalizeSIPClientSocket},
    // The SDP of the sends pointed at the media relay.
    {"SDPProxy", InitializeSDPProxy, FinalizeSDPProxy},
    // The conference registry takes the relay's conference legs; the
    // conference signalling serves the request processing's entries.
    {"RTPConference", InitializeRTPConference, FinalizeRTPConference},
    {"SIPConference", InitializeSIPConference, FinalizeSIPConference},
    // The conferences' audio mixing: the registry's media path.
    {"RTPConferenceMixer", InitializeRTPConferenceMixer, FinalizeRTPConferenceMixer},
    // The dial plan run for the requests and targets that target resolution
    // and request processing route.
    {"SIPRulesProcess", InitializeSIPRulesProcess, FinalizeSIPRulesProcess},
    // The meetings' wait events and their check thread (joined at the end).
    {"MeetingAPI", InitializeMeetingAPI, FinalizeMeetingAPI},
    // The meeting service served to the groupware sessions.
    {"GWMeetingCalls", InitializeGWMeetingCalls, FinalizeGWMeetingCalls},
    // The trunk gateways: routing, rewriting and answers of requests through
    // them, and their registrations' answers.
    {"SIPGateway", InitializeSIPGateway, FinalizeSIPGateway},
    // The server's own calls: their answers and NOTIFY reports.
    {"SIPServerTransactions", InitializeSIPServerTransactions, FinalizeSIPServerTransactions},
};

}  // namespace

TUnitList VoIPUnits() { return kUnits; }

}  // namespace gs
