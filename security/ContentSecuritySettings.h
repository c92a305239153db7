// Content security's settings as one snapshot, published in one step from
// the server's settings record: what the content filter, the antispam
// decision, the antivirus engines, sender rewriting and signing read that
// the record has no field for. Each keeps the default given here until the
// settings loader hands a value. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

namespace gs {

class TMailServer;

struct TContentSecuritySettings {};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TContentSecuritySettings& ContentSecuritySettings();

// Publishes the snapshot: Unrecorded carries the settings the record has no
// field for (as the settings loader read them), completed from the record.
// Run at load and at every reload.
void PublishContentSecuritySettings(const TMailServer& record,
                                    const TContentSecuritySettings& Unrecorded = TContentSecuritySettings());

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeContentSecuritySettings();
void FinalizeContentSecuritySettings();

}  // namespace gs
