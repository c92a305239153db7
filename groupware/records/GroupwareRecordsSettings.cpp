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
  TGroupwareRecordsSettings& s = *settings;
  const TMailServer& m = record;
  GS_COPY_RECORD_FIELD(NotificationListeners)
  GS_COPY_RECORD_FIELD(NotifyChanges)
  GS_COPY_RECORD_FIELD(NotifyLocalServer)
  GS_COPY_RECORD_FIELD(NotificationPort)
  GS_COPY_RECORD_FIELD(GroupwareServiceToken)
  GS_COPY_RECORD_FIELD(GroupwareSecretsFile)
  GS_COPY_RECORD_FIELD(WeatherHost)
  GS_COPY_RECORD_FIELD(WeatherAPIKey)
  GS_COPY_RECORD_FIELD(WeatherCAFile)
  s.GroupwareSuperUser = m.Get(TMailServer::GroupwareAdminUser);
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
