/*
 * Merges the server's settings record with the values the host gives for its own process into one
 * settings object and publishes it whole, so readers do not meet a half-updated one. Complete does
 * the merging for first load and reload alike. PublishVoIPSettings also remembers the host's
 * values, and RepublishVoIPSettings merges them with a newer record. VoIPSettings falls back to
 * the built-in defaults while nothing is published.
 */
#include "voip/VoIPSettings.h"

#include <memory>
#include <mutex>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

// Constant initialisation makes this usable by code that runs during the start-up of other units.
constinit TSettingsSnapshots<TVoIPSettings> gSnapshots;
// The values the host last published for its own process, which a reload
// from the record keeps; nullptr: none given.
std::mutex gHostLock;
// Owned here and guarded by gHostLock; replaced as a whole, not changed in place.
TVoIPSettings* gHostValues = nullptr;

const TVoIPSettings& Defaults() {
  static const TVoIPSettings defaults;
  return defaults;
}

void CutTo(std::string& text, size_t length) {
  if (text.size() > length) text.resize(length);
}

std::unique_ptr<TVoIPSettings> Complete(const TMailServer& record, const TVoIPSettings& unrecorded) {
  // Starting from a copy of the host's values means that a field not named below, such as
  // ENUMDomain, keeps what the host gave.
  auto settings = std::make_unique<TVoIPSettings>(unrecorded);
  const TMailServer& m = record;
  const TVoIPSettings& u = unrecorded;
  const TVoIPSettings& d = Defaults();
  TVoIPSettings& s = *settings;
  // The signalling's own settings: the host's value for its process first,
  // then the record's.
  GS_PICK_RECORD_FIELD_OR_DEFAULT(SIPPort)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(SIPTLSPort)
  GS_PICK_RECORD_FIELD(SIPLocalNetworks)
  GS_PICK_RECORD_FIELD(SIPPublicAddress)
  GS_PICK_RECORD_FIELD(SIPLocalAddress)
  GS_PICK_RECORD_FIELD(SIPMediaPublicAddress)
  GS_PICK_RECORD_FIELD(SIPLocalHostDomain)
  GS_PICK_RECORD_FIELD(SIPOtherProxy)
  GS_PICK_RECORD_FIELD(SIPUseOtherProxy)
  GS_PICK_RECORD_FIELD(SIPNoRecordRoute)
  GS_PICK_RECORD_FIELD(SIPRequireAuthentication)
  GS_PICK_RECORD_FIELD(SIPDisableRegistrar)
  GS_PICK_RECORD_FIELD(SIPNoSymmetricResponseRouting)
  GS_PICK_RECORD_FIELD(SIPLogLevel)
  GS_PICK_RECORD_FIELD(SIPDisableSDPProxy)
  GS_PICK_RECORD_FIELD(SIPDisableMediaRelay)
  GS_PICK_RECORD_FIELD(SIPUseDNSSRV)
  GS_PICK_RECORD_FIELD(SIPENUMEnabled)
  GS_PICK_RECORD_FIELD(SIPIPAccessControl)
  GS_PICK_RECORD_FIELD(ConferenceAddress)
  GS_PICK_RECORD_FIELD(MeetingWebClientURL)
  GS_PICK_RECORD_FIELD(MeetingDialInNumber)
  GS_PICK_RECORD_FIELD(MeetingServiceAddress)
  GS_PICK_RECORD_FIELD(MeetingCAFile)
  GS_PICK_RECORD_FIELD(DisableSilenceDetection)
  GS_PICK_RECORD_FIELD(DisableAutoAmplification)
  GS_COPY_RECORD_FIELD(SIPContactExpires)
  GS_COPY_RECORD_FIELD(SIPMaxCalls)
  GS_COPY_RECORD_FIELD(SIPCallLog)
  GS_COPY_RECORD_FIELD(SIPCallLogFile)
  GS_COPY_RECORD_FIELD(SIPUserCallLogs)
  GS_COPY_RECORD_FIELD(SIPBasicAuth)
  GS_COPY_RECORD_FIELD(BasicAuthDenied)
  GS_COPY_RECORD_FIELD(RTPPortStart)
  GS_COPY_RECORD_FIELD(RTPPortCount)
  GS_COPY_RECORD_FIELD(SIPDumpFlags)
  GS_COPY_RECORD_FIELD(RTPDumpPath)
  GS_COPY_RECORD_FIELD(RTPLooseLatching)
  GS_COPY_RECORD_FIELD(ConferenceKey)
  GS_COPY_RECORD_FIELD(BuiltInConferencePassword)
  GS_COPY_RECORD_FIELD(ConferencingLogLevel)
  GS_COPY_RECORD_FIELD(ConferenceVoiceStatistics)
  if (m.Get(TMailServer::ConferenceEnabled)) s.ConferenceEnabled = true;
  GS_COPY_RECORD_FIELD(MeetingRemoteHosts)
  GS_COPY_RECORD_FIELD(DialPlanActionHosts)
  // The stream limits: a zeroed record field leaves the value given (by
  // default the defaults).
  if (const int32_t v = m.Get(TMailServer::SIPStreamReadTimeout); v > 0) s.SIPStreamReadTimeout = v;
  // A record value of 0 or less leaves the host's in place.
  if (const int32_t v = m.Get(TMailServer::SIPStreamMaxMessage); v > 0) s.SIPStreamMaxMessage = v;
  // The record can switch this on but not off: false there leaves the host's choice.
  if (m.Get(TMailServer::SIPTLSNoCertificateCheck)) s.SIPTLSNoCertificateCheck = true;
  // Catches a host value of 0 or less that the record did not replace: record 0 and host -1 end as
  // 300000 here.
  if (s.SIPStreamReadTimeout <= 0) s.SIPStreamReadTimeout = kDefaultSIPStreamReadTimeout;
  if (s.SIPStreamMaxMessage <= 0) s.SIPStreamMaxMessage = kDefaultSIPStreamMaxMessage;
  if (const int32_t lines = m.Get(TMailServer::SDPMaxLines); lines > 0) s.SDPMaxLines = lines;
  if (const int32_t streams = m.Get(TMailServer::SDPMaxStreams); streams > 0) s.SDPMaxStreams = streams;
  // The lengths the settings file keeps for these texts.
  CutTo(settings->SIPLocalNetworks, 255);
  // The cuts come after the merge, so they hold whichever side a text came from.
  CutTo(settings->SIPPublicAddress, 127);
  CutTo(settings->SIPLocalAddress, 127);
  CutTo(settings->SIPOtherProxy, 127);
  CutTo(settings->ConferenceAddress, 255);
  return settings;
}

}  // namespace

const TVoIPSettings& VoIPSettings() {
  const TVoIPSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishVoIPSettings(const TMailServer& record, const TVoIPSettings& Unrecorded) {
  {
    std::lock_guard<std::mutex> guard(gHostLock);
    delete gHostValues;
    gHostValues = new TVoIPSettings(Unrecorded);
  }
  // Built from the caller's own object and not from gHostValues, so the lock is no longer needed.
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void RepublishVoIPSettings(const TMailServer& record) {
  // Held until the merge is done, because Complete reads gHostValues by reference and a concurrent
  // publication would delete it.
  std::lock_guard<std::mutex> guard(gHostLock);
  gSnapshots.Publish(Complete(record, gHostValues ? *gHostValues : Defaults()));
}

// The host's values are not remembered here, so a republication before the first
// PublishVoIPSettings works from the defaults.
void InitializeVoIPSettings() { gSnapshots.Publish(Complete(MailServer(), TVoIPSettings())); }

void FinalizeVoIPSettings() {
  // References obtained from VoIPSettings must be out of use by now, since the snapshots behind
  // them are freed.
  gSnapshots.Clear();
  std::lock_guard<std::mutex> guard(gHostLock);
  delete gHostValues;
  // Reset so that a second finalisation does not delete twice and a later republication takes the
  // defaults.
  gHostValues = nullptr;
}

}  // namespace gs
