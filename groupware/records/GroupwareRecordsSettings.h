// The groupware records' settings as one snapshot, published in one step from
// the server's settings record: what the calendar, the groupware database
// pool and the notifications read that the record has no field for. Each
// keeps the default given here until the settings loader hands a value. A
// published snapshot never changes; a reload publishes a new one (see
// Components/Lib/SettingsSnapshots.h).
#pragma once

namespace gs {

class TMailServer;

struct TGroupwareRecordsSettings {
  // Fields arrive with the units that read them.
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TGroupwareRecordsSettings& GroupwareRecordsSettings();

// Publishes the snapshot: Unrecorded carries the settings the record has no
// field for (as the settings loader read them). Run at load and at every
// reload.
void PublishGroupwareRecordsSettings(const TMailServer& record,
                                     const TGroupwareRecordsSettings& Unrecorded = TGroupwareRecordsSettings());

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeGroupwareRecordsSettings();
void FinalizeGroupwareRecordsSettings();

}  // namespace gs
