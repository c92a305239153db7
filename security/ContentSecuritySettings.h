// Content security's settings as one snapshot, published in one step from
// the server's settings record: what the content filter, the antispam
// decision, the antivirus engines, sender rewriting and signing read that
// the record has no field for. Each keeps the default given here until the
// settings loader hands a value. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

// The antivirus engines' library files, each in its engine folder under the
// installation folder.
inline constexpr const char* kDefaultAvastLibrary = "aswengin.so";
inline constexpr const char* kDefaultSymantecLibrary = "symcsapi.so";
inline constexpr const char* kDefaultKasperskyLibrary = "kavi64.so";
// The AVG daemon on this machine.
inline constexpr const char* kDefaultAVGHost = "127.0.0.1";
inline constexpr uint16_t kDefaultAVGPort = 55555;

struct TContentSecuritySettings {
  // ---- antivirus engines (the Kaspersky switch and its in-process switch
  // are the record's, in the server settings)
  bool AvastEnabled = false;
  bool SymantecEnabled = false;
  bool AVGEnabled = false;
  // Password-protected or encrypted content is refused.
  bool AVRejectPasswordProtected = false;
  // Kaspersky's second option (extra flags at initialisation and scanning)
  // and its scan level (0, 1 or 2; other values count as 0).
  bool KasperskySecondOption = false;
  int32_t KasperskyScanLevel = 0;
  std::string AvastLibrary = kDefaultAvastLibrary;
  std::string SymantecLibrary = kDefaultSymantecLibrary;
  std::string KasperskyLibrary = kDefaultKasperskyLibrary;
  // The AVG daemon and the PARM text sent after its greeting ("" sends none).
  std::string AVGHost = kDefaultAVGHost;
  uint16_t AVGPort = kDefaultAVGPort;
  std::string AVGParm;
};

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
