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

std::unique_ptr<TGroupwareRecordsSettings> Complete(const TMailServer& /*record*/,
                                                    const TGroupwareRecordsSettings& unrecorded) {
  return std::make_unique<TGroupwareRecordsSettings>(unrecorded);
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
