/*
 * Turns the mail server's settings record into a TIMSettings snapshot that readers get by
 * reference. PublishIMSettings fills a private object completely and hands it to gSnapshots as its
 * last step, so readers do not meet a half-filled one. IMSettings returns the current snapshot, or
 * the built-in defaults while none is published.
 */
#include "im/IMSettings.h"

#include <algorithm>
#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TIMSettings> gSnapshots;

const TIMSettings& Defaults() {
  static const TIMSettings defaults;
  return defaults;
}

}  // namespace

const TIMSettings& IMSettings() {
  // Current is asked once, so the null test and the dereference use the same pointer even when a
  // reload publishes in between.
  const TIMSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishIMSettings(const TMailServer& record, const TIMSettings& Unrecorded) {
  auto settings = std::make_unique<TIMSettings>();
  // The host's value for its own process wins over the record's.
  settings->IMModuleFolder = Unrecorded.IMModuleFolder.empty() ? record.Get(TMailServer::IMModuleFolder)
                                                               : Unrecorded.IMModuleFolder;
  settings->MasterAddress = Unrecorded.MasterAddress.empty() ? record.Get(TMailServer::MasterAddress)
                                                             : Unrecorded.MasterAddress;
  settings->IMLogMessages = record.Get(TMailServer::IMLogMessages);
  settings->IMAllowAnyServer = record.Get(TMailServer::IMAllowAnyServer);
  settings->IMHistoryArchive = record.Get(TMailServer::IMHistoryArchive);
  settings->IMServerTLS = record.Get(TMailServer::IMServerTLS);
  // A negative number becomes 0, which means no limit here and no idle end below: -5 is published
  // as 0.
  settings->IMMaxBandwidth = std::max<int32_t>(0, record.Get(TMailServer::IMMaxBandwidth));
  settings->IMServerIdleMinutes = std::max<int32_t>(0, record.Get(TMailServer::IMServerIdleMinutes));
  const std::string salt = record.Get(TMailServer::IMDialbackSalt);
  // An empty salt in the record leaves the default that the new object already holds.
  if (!salt.empty()) settings->IMDialbackSalt = salt;
  settings->IMServerCAFile = record.Get(TMailServer::IMServerCAFile);
  settings->IMModuleLogging = record.Get(TMailServer::IMModuleLogging);
  settings->SOCKSPort = record.Get(TMailServer::SOCKSPort);
  settings->SOCKSServerIP = record.Get(TMailServer::SOCKSServerIP);
  settings->IMEmailServiceName = record.Get(TMailServer::IMEmailServiceName);
  gSnapshots.Publish(std::move(settings));
}

void InitializeIMSettings() { PublishIMSettings(MailServer()); }

void FinalizeIMSettings() { gSnapshots.Clear(); }

}  // namespace gs
