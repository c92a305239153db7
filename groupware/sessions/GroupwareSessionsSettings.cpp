#include "groupware/sessions/GroupwareSessionsSettings.h"

#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TGroupwareSessionsSettings> gSnapshots;

const TGroupwareSessionsSettings& Defaults() {
  static const TGroupwareSessionsSettings defaults;
  return defaults;
}

}  // namespace

const TGroupwareSessionsSettings& GroupwareSessionsSettings() {
  const TGroupwareSessionsSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishGroupwareSessionsSettings(const TMailServer& record) {
  auto settings = std::make_unique<TGroupwareSessionsSettings>();
  settings->MeetingEnabled = record.Get(TMailServer::MeetingEnabled);
  settings->GroupwareMode = record.Get(TMailServer::GroupwareMode);
  settings->SuperUser = record.Get(TMailServer::GroupwareAdminUser);
  settings->WebDAVURL = record.Get(TMailServer::CalendarWebDAVURL);
  settings->FreeBusyURL = record.Get(TMailServer::CalendarFreeBusyURL);
  gSnapshots.Publish(std::move(settings));
}

void InitializeGroupwareSessionsSettings() { PublishGroupwareSessionsSettings(MailServer()); }

void FinalizeGroupwareSessionsSettings() { gSnapshots.Clear(); }

}  // namespace gs
