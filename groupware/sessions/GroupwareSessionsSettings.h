// The groupware sessions' settings as one snapshot, published in one step
// from the server's settings record. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

namespace gs {

class TMailServer;

struct TGroupwareSessionsSettings {
  // Meetings are switched on for the server.
  bool MeetingEnabled = false;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TGroupwareSessionsSettings& GroupwareSessionsSettings();

// Publishes the snapshot from the record. Run at load and at every reload.
void PublishGroupwareSessionsSettings(const TMailServer& record);

void InitializeGroupwareSessionsSettings();
void FinalizeGroupwareSessionsSettings();

}  // namespace gs
