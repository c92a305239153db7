#include "security/ContentSecuritySettings.h"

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

std::unique_ptr<TContentSecuritySettings> Complete(const TMailServer& /*record*/,
                                                   const TContentSecuritySettings& unrecorded) {
  return std::make_unique<TContentSecuritySettings>(unrecorded);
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
