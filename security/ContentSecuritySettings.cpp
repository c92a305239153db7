#include "security/ContentSecuritySettings.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TContentSecuritySettings> gSnapshots;

const TContentSecuritySettings& Defaults() {
  static const TContentSecuritySettings defaults;
  return defaults;
}

std::unique_ptr<TContentSecuritySettings> Complete(const TMailServer& record,
                                                   const TContentSecuritySettings& unrecorded) {
  auto settings = std::make_unique<TContentSecuritySettings>(unrecorded);
  // 0 in the record: the built-in limit, no time limit, no service.
  if (const int32_t maximum = record.Get(TMailServer::MaxSpamScore); maximum > 0) settings->MaxSpamScore = maximum;
  if (const int32_t seconds = record.Get(TMailServer::ExecTimeoutSeconds); seconds > 0)
    settings->ExecTimeoutMs = std::min(seconds, INT32_MAX / 1000) * 1000;
  if (const std::string url = record.Get(TMailServer::ShortenerURL); !url.empty()) settings->ShortenerURL = url;
  if (const std::string ca = record.Get(TMailServer::ShortenerCAFile); !ca.empty()) settings->ShortenerCAFile = ca;
  if (const int32_t limit = record.Get(TMailServer::ContentFilterMatchLimit); limit > 0)
    settings->ContentFilterMatchLimit = limit;
  TContentSecuritySettings& s = *settings;
  const TMailServer& m = record;
  GS_COPY_RECORD_FIELD(AntiSpamTresholds)
  GS_COPY_RECORD_FIELD(ASLocalRecipientsOnly)
  GS_COPY_RECORD_FIELD(ASDistributive)
  GS_COPY_RECORD_FIELD(ASDeleteMode)
  GS_COPY_RECORD_FIELD(QuarantineEnabled)
  GS_COPY_RECORD_FIELD(QuarantineLocalSenders)
  GS_COPY_RECORD_FIELD(ASExcludeNonUsers)
  GS_COPY_RECORD_FIELD(CRExcludeNonUsers)
  GS_COPY_RECORD_FIELD(ASPostmasterOnly)
  GS_COPY_RECORD_FIELD(ASGroup)
  GS_COPY_RECORD_FIELD(CRGroup)
  GS_COPY_RECORD_FIELD(AntispamDB)
  settings->ParcelLinkEnabled = record.Get(TMailServer::ParcelLinkEnabled);
  settings->ParcelLinkShorten = record.Get(TMailServer::ParcelLinkShorten);
  settings->ParcelLinkSecret = record.Get(TMailServer::ParcelLinkSecret);
  settings->ParcelLinkLegacyMD5 = !record.Get(TMailServer::ParcelLinkRefuseMD5);
  return settings;
}

}  // namespace

const TContentSecuritySettings& ContentSecuritySettings() {
  const TContentSecuritySettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishContentSecuritySettings(const TMailServer& record, const TContentSecuritySettings& Unrecorded) {
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void InitializeContentSecuritySettings() { gSnapshots.Publish(Complete(MailServer(), TContentSecuritySettings())); }

void FinalizeContentSecuritySettings() { gSnapshots.Clear(); }

}  // namespace gs
