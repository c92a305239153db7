#include "groupware/records/GroupwareRecordsSettings.h"

#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TGroupwareRecordsSettings> gSnapshots;

const TGroupwareRecordsSettings& Defaults() {
  static const TGroupwareRecordsSettings defaults;
  return defaults;
}

std::unique_ptr<TGroupwareRecordsSettings> Complete(const TMailServer& record,
                                                    const TGroupwareRecordsSettings& unrecorded) {
  auto settings = std::make_unique<TGroupwareRecordsSettings>(unrecorded);
  settings->NotificationListeners = settings->NotificationListeners.substr(0, 255);
  settings->GroupwareSuperUser = record.Get(TMailServer::GroupwareAdminUser);
  settings->GroupwareServiceToken = record.Get(TMailServer::GroupwareServiceToken);
  settings->GroupwareSecretsFile = record.Get(TMailServer::GroupwareSecretsFile);
  return settings;
}

}  // namespace

const TGroupwareRecordsSettings& GroupwareRecordsSettings() {
  const TGroupwareRecordsSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishGroupwareRecordsSettings(const TMailServer& record, const TGroupwareRecordsSettings& Unrecorded) {
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void InitializeGroupwareRecordsSettings() {
  gSnapshots.Publish(Complete(MailServer(), TGroupwareRecordsSettings()));
}

void FinalizeGroupwareRecordsSettings() { gSnapshots.Clear(); }

}  // namespace gs
