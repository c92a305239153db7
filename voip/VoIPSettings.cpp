#include "voip/VoIPSettings.h"

#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TVoIPSettings> gSnapshots;

const TVoIPSettings& Defaults() {
  static const TVoIPSettings defaults;
  return defaults;
}

void CutTo(std::string& text, size_t length) {
  if (text.size() > length) text.resize(length);
}

std::unique_ptr<TVoIPSettings> Complete(const TMailServer& record, const TVoIPSettings& unrecorded) {
  auto settings = std::make_unique<TVoIPSettings>(unrecorded);
  const TMailServer& m = record;
  TVoIPSettings& s = *settings;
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
  if (const int32_t v = m.Get(TMailServer::SIPStreamMaxMessage); v > 0) s.SIPStreamMaxMessage = v;
  if (m.Get(TMailServer::SIPTLSNoCertificateCheck)) s.SIPTLSNoCertificateCheck = true;
  if (s.SIPStreamReadTimeout <= 0) s.SIPStreamReadTimeout = kDefaultSIPStreamReadTimeout;
  if (s.SIPStreamMaxMessage <= 0) s.SIPStreamMaxMessage = kDefaultSIPStreamMaxMessage;
  if (const int32_t lines = m.Get(TMailServer::SDPMaxLines); lines > 0) s.SDPMaxLines = lines;
  if (const int32_t streams = m.Get(TMailServer::SDPMaxStreams); streams > 0) s.SDPMaxStreams = streams;
  // The lengths the settings file keeps for these texts.
  CutTo(settings->SIPLocalNetworks, 255);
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
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void InitializeVoIPSettings() { gSnapshots.Publish(Complete(MailServer(), TVoIPSettings())); }

void FinalizeVoIPSettings() { gSnapshots.Clear(); }

}  // namespace gs
