// The instant-messaging switches as one snapshot, published in one step from
// the server's settings record. Each keeps the default given here until the
// settings loader hands the record. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

inline constexpr const char* kDefaultDialbackSalt = "Q8w!Zr52#pLx%Vn07^Tb&Kj4;";

struct TIMSettings {
  // Every message line also goes to the server's daily IM log.
  bool IMLogMessages = false;
  // Any server may be reached over server-to-server streams, not only those
  // listed in "imhosts.dat".
  bool IMAllowAnyServer = false;
  // Every message line also goes to both accounts' history files.
  bool IMHistoryArchive = false;
  // Outgoing server-to-server streams take STARTTLS whenever the peer
  // offers it, not only when the peer requires it.
  bool IMServerTLS = false;
  // Bytes per second a server-to-server socket may move; 0: no limit.
  int32_t IMMaxBandwidth = 0;
  // Minutes a server-to-server stream may stay without anything to send
  // before its thread ends and its queue entry goes; 0: never.
  int32_t IMServerIdleMinutes = 0;
  // The fixed part of the dialback secret; a secret, never logged. Servers
  // that verify each other's keys must share it.
  std::string IMDialbackSalt = kDefaultDialbackSalt;
  // Trust anchors of server-to-server TLS (a PEM file); empty: the system
  // store.
  std::string IMServerCAFile;

  // ---- module libraries
  // The "logging" number handed to every module (its meaning is the
  // module's own).
  uint8_t IMModuleLogging = 0;
  // The SOCKS service's port and address as modules are told them.
  uint16_t SOCKSPort = 0;
  std::string SOCKSServerIP;
  // The e-mail service's name among the IM services, as the record keeps it
  // once known (empty: looked up in the services file).
  std::string IMEmailServiceName;
  // A folder besides the installation folder that module libraries may be
  // loaded from (empty: the installation folder only).
  std::string IMModuleFolder;
  // The address a module is given as the server's own when it asks for it
  // (empty: not set, the server's host name is given).
  std::string MasterAddress;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TIMSettings& IMSettings();

// Publishes the snapshot from the record; IMModuleFolder and MasterAddress
// the host set for its own process (in Unrecorded) win over the record's.
// Run at load and at every reload.
void PublishIMSettings(const TMailServer& record, const TIMSettings& Unrecorded = TIMSettings());

// The unit: publishes the record as it stands (reading no file); the
// finalisation frees every snapshot.
void InitializeIMSettings();
void FinalizeIMSettings();

}  // namespace gs
