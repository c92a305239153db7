#include "im/IMSettings.h"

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
  const TIMSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishIMSettings(const TMailServer& record) {
  auto settings = std::make_unique<TIMSettings>();
  settings->IMLogMessages = record.Get(TMailServer::IMLogMessages);
  settings->IMAllowAnyServer = record.Get(TMailServer::IMAllowAnyServer);
  settings->IMHistoryArchive = record.Get(TMailServer::IMHistoryArchive);
  gSnapshots.Publish(std::move(settings));
}

void InitializeIMSettings() { PublishIMSettings(MailServer()); }

void FinalizeIMSettings() { gSnapshots.Clear(); }

}  // namespace gs
