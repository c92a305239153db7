// The SIP settings as one snapshot, published in one step from the server's
// settings record and the values the host gives for its own process. Each
// keeps the default given here until the record or the host sets it. A published snapshot never changes; a reload publishes a
// new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

// The ENUM tree of RFC 6116, and the public ENUM directory asked when it
// gives no target.
inline constexpr const char* kDefaultENUMDomain = "e164.arpa";
inline constexpr const char* kDefaultENUMSecondDomain = "e164.org";

inline constexpr int32_t kDefaultSIPStreamReadTimeout = 300000;
inline constexpr int32_t kDefaultSIPStreamMaxMessage = 256 * 1024;

struct TVoIPSettings {
  // The SIP port for UDP and TCP, and the one for TLS.
  uint16_t SIPPort = 5060;
  int32_t SIPTLSPort = 5061;
  // ";"-separated IP patterns that make up the local network.
  std::string SIPLocalNetworks;
  // The address shown to peers outside the local network, and the one shown
  // inside it (also the address the server binds to).
  std::string SIPPublicAddress;
  std::string SIPLocalAddress;
  // Written into SDP towards outside peers when SIPPublicAddress is empty.
  std::string SIPMediaPublicAddress;
  // A host name that stands for this server.
  std::string SIPLocalHostDomain;
  // Outbound proxy: host, optional ":" port, "/" and the transport name.
  std::string SIPOtherProxy;
  bool SIPUseOtherProxy = false;
  bool SIPNoRecordRoute = false;
  bool SIPRequireAuthentication = false;
  bool SIPDisableRegistrar = false;
  bool SIPNoSymmetricResponseRouting = false;
  // Seconds granted to every registration, whatever the phone asks; 0: as
  // asked.
  int32_t SIPContactExpires = 0;
  // Calls at once (not counting finished ones) before an INVITE is
  // answered busy; 0: no limit.
  int32_t SIPMaxCalls = 0;
  // The server's call log and its file name (date formats in double quotes
  // are filled in); the accounts' own monthly call logs.
  bool SIPCallLog = false;
  std::string SIPCallLogFile;
  bool SIPUserCallLogs = false;
  // Basic credentials are taken (over TLS only) unless denied server-wide.
  bool SIPBasicAuth = false;
  bool BasicAuthDenied = false;
  // The call table's switches: a Call-ID of its own for every branch, trust
  // in requests from registered phones, and remembering sent requests until
  // their answer comes.
  bool CallIDReplacement = true;
  bool TrustRegisteredDevices = true;
  bool SentQueueEnabled = true;
  // SIP over TCP and TLS: a connection that sends nothing for this many
  // milliseconds is closed; a message (headers and body) longer than this
  // many bytes closes its connection. The record's 0 means these defaults.
  int32_t SIPStreamReadTimeout = kDefaultSIPStreamReadTimeout;
  int32_t SIPStreamMaxMessage = kDefaultSIPStreamMaxMessage;
  // Outgoing TLS connections take any certificate (no chain or host name
  // check).
  bool SIPTLSNoCertificateCheck = false;
  // Level of the SIP debug log, 0 = off.
  uint8_t SIPLogLevel = 0;
  bool SIPDisableSDPProxy = false;
  bool SIPDisableMediaRelay = false;
  bool SIPUseDNSSRV = false;
  bool SIPENUMEnabled = false;
  bool SIPIPAccessControl = false;
  bool ConferenceEnabled = false;
  // The conference registry's lines go to the meeting log from level 1.
  uint8_t ConferencingLogLevel = 0;
  // The mixer also counts silent cycles while others speak and cycles with
  // a single speaker.
  bool ConferenceVoiceStatistics = false;
  // The conference service's account, user at domain.
  std::string ConferenceAddress;
  // The media relay's UDP port range (no port when the count is 0), the
  // recording flags (kSIPDumpSendingDirection), and whether a stream's first
  // datagram may come from any address (default: only from the party's
  // signalling address or its SDP connection address).
  int32_t RTPPortStart = 0;
  int32_t RTPPortCount = 0;
  int32_t SIPDumpFlags = 0;
  // The folder finished recordings are moved to (date formats in double
  // quotes filled in; relative: under the configuration folder).
  std::string RTPDumpPath;
  bool RTPLooseLatching = false;
  // The password the conference service's built-in device logs in with
  // (a secret); empty: derived from the host-name setting and
  // ConferenceAddress, as conference applications of older installations
  // expect.
  std::string BuiltInConferencePassword;
  // The secret conference headers are signed with; empty: the service makes
  // a random one at start (RTPConferenceKey).
  std::string ConferenceKey;
  // Bounds of the SDP reader: a body of more lines or media streams is
  // forwarded as it came (0 in the record: these defaults).
  int32_t SDPMaxLines = 4096;
  int32_t SDPMaxStreams = 64;
  // Meetings: the web client's base URL, the dial-in number and the
  // conference service's address (user at domain) that invitations name;
  // the remote meeting servers that may lie on loopback, private or
  // link-local addresses or be named by an address (";" or "," separated
  // names and addresses); and the trust anchors of remote meeting servers
  // (empty: the system store).
  std::string MeetingWebClientURL;
  std::string MeetingDialInNumber;
  std::string MeetingServiceAddress;
  std::string MeetingRemoteHosts;
  std::string MeetingCAFile;
  // The hosts that the HTTP actions of rules users own may call (";" or ","
  // separated names and addresses); empty: none. The administrator's rules
  // are not held to it.
  std::string DialPlanActionHosts;
  // The two ENUM domains asked in turn.
  std::string ENUMDomain = kDefaultENUMDomain;
  std::string ENUMSecondDomain = kDefaultENUMSecondDomain;
  // The conference parties' jitter buffers: no voice/silence classification
  // (every frame is played), and no automatic gain.
  bool DisableSilenceDetection = false;
  bool DisableAutoAmplification = false;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TVoIPSettings& VoIPSettings();

// Publishes the snapshot: Unrecorded carries the host's values and the
// settings the record has no field for; the short texts are cut to
// the lengths the record's other texts keep. Run at load and at every
// reload.
// A field the host gives (differing from its built-in default) wins over
// the record's and is kept for RepublishVoIPSettings.
void PublishVoIPSettings(const TMailServer& record, const TVoIPSettings& Unrecorded = TVoIPSettings());
// The settings loader's publication at load and reload: the record with the
// values the host last gave.
void RepublishVoIPSettings(const TMailServer& record);

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeVoIPSettings();
void FinalizeVoIPSettings();

}  // namespace gs
