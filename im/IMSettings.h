// The instant-messaging switches as one snapshot, published in one step from
// the server's settings record. Each keeps the default given here until the
// settings loader hands the record. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

namespace gs {

class TMailServer;

struct TIMSettings {
  // Every message line also goes to the server's daily IM log.
  bool IMLogMessages = false;
  // Any server may be reached over server-to-server streams, not only those
  // listed in "imhosts.dat".
  bool IMAllowAnyServer = false;
  // Every message line also goes to both accounts' history files.
  bool IMHistoryArchive = false;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TIMSettings& IMSettings();

// Publishes the snapshot from the record. Run at load and at every reload.
void PublishIMSettings(const TMailServer& record);

// The unit: publishes the record as it stands (reading no file); the
// finalisation frees every snapshot.
void InitializeIMSettings();
void FinalizeIMSettings();

}  // namespace gs
