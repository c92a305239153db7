// The synchronisation subsystem's settings as one snapshot, published in one
// step from the server's settings record: the remote address lookup's log
// level, its GAL port, reply wait, certificate check, trust anchors and GAL
// size limit. A published snapshot never changes; a reload publishes a new
// one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

inline constexpr uint16_t kDefaultRovletTLSPort = 4069;
inline constexpr uint8_t kDefaultRovletReplyWait = 3;
inline constexpr int32_t kDefaultRovletGALLimit = 64 << 20;

struct TSyncSettings {
  // The remote address lookup log (log type 31): 0 off, 4 most detailed.
  uint8_t RovletLogLevel = 0;
  // Where GAL queries go when a host entry names no port.
  uint16_t RovletTLSPort = kDefaultRovletTLSPort;
  // How long address queries wait for the hosts' answers, in seconds.
  uint8_t RovletReplyWait = kDefaultRovletReplyWait;
  // GAL servers must show a certificate for their name that RovletCAFile
  // (empty: the system store) vouches for.
  bool RovletVerifyCertificate = true;
  std::string RovletCAFile;
  // The most bytes a GAL text may unpack to; a larger one is refused.
  int32_t RovletGALLimit = kDefaultRovletGALLimit;
  // The mobile-sync database's user and password, joined with its name
  // (ActiveSyncDBConnectionString) into the connection text.
  std::string ActiveSyncDBUser;
  std::string ActiveSyncDBPassword;
  // The server-wide mobile-sync access level (one letter) and the settings
  // string a device gets when no rule gives it one; the management commands
  // change them in the record and publish again.
  std::string ActiveSyncAccessLevel;
  std::string ActiveSyncDefaultSettings;
  // The phone system's HTTPS servers must show a certificate for their name
  // that the system store (or the domain's CA file) vouches for.
  bool CiscoVerifyCertificate = true;
  // How long a mailbox folder's phone-system mark is believed, in minutes.
  uint16_t CiscoFolderCacheMinutes = 10;
  // Accounts published to the server's directory carry only their primary
  // address as "mail".
  bool LDAPSyncPrimaryAliasOnly = false;
  // The DN publishing binds as, with the password of its secrets file;
  // empty: the "rootdn" and "rootpw" of the directory server's own
  // configuration.
  std::string LDAPSyncBindDN;
  // Another LDAP server to publish to ("host[:port]" or an LDAP URL) and
  // its base DN; empty: the directory server beside this one, as its
  // configuration says.
  std::string LDAPSyncServer, LDAPSyncBase;
  // How long the voicemail server keeps a push subscription, in minutes.
  int32_t CiscoPushLifetimeMinutes = 60;
  // The outside synchronisation library of accounts whose setting names none.
  std::string DefaultSyncLibrary;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TSyncSettings& SyncSettings();

// Publishes the snapshot from the record (a field left 0 keeps its default).
// Run at load and at every reload.
void PublishSyncSettings(const TMailServer& record);

// The unit: publishes the record as it stands; the finalisation frees every
// snapshot.
void InitializeSyncSettings();
void FinalizeSyncSettings();

}  // namespace gs
