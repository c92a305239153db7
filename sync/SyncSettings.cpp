/*
 * Turns the server's settings record into a snapshot of synchronisation settings and gives readers
 * the current one. A publication fills a fresh object and hands it over only when complete, so
 * readers meet no half-filled set. Without a published snapshot they get one static object of
 * defaults.
 */
#include "sync/SyncSettings.h"

#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TSyncSettings> gSnapshots;

const TSyncSettings& Defaults() {
  static const TSyncSettings defaults;
  return defaults;
}

}  // namespace

const TSyncSettings& SyncSettings() {
  const TSyncSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishSyncSettings(const TMailServer& record) {
  auto settings = std::make_unique<TSyncSettings>();
  settings->RovletLogLevel = record.Get(TMailServer::RovletLogMode);
  // A 0 in the record means not set: the port then stays 4069.
  if (const uint16_t port = record.Get(TMailServer::RovletTLSPort)) settings->RovletTLSPort = port;
  if (const uint8_t wait = record.Get(TMailServer::RovletReplyWait)) settings->RovletReplyWait = wait;
  // The record holds the opt-out and the snapshot the opt-in, so a record left at zero keeps the
  // check on.
  settings->RovletVerifyCertificate = !record.Get(TMailServer::RovletNoCertificateCheck);
  settings->RovletCAFile = record.Get(TMailServer::RovletCAFile);
  // A negative limit is passed over like 0, which leaves 64 << 20 = 67108864 bytes.
  if (const int32_t limit = record.Get(TMailServer::RovletGALLimit); limit > 0) settings->RovletGALLimit = limit;
  settings->ActiveSyncDBUser = record.Get(TMailServer::ActiveSyncDBUser);
  settings->ActiveSyncDBPassword = record.Get(TMailServer::ActiveSyncDBPassword);
  settings->ActiveSyncAccessLevel = record.Get(TMailServer::ActiveSyncAccessLevel);
  settings->ActiveSyncDefaultSettings = record.Get(TMailServer::ActiveSyncDefaultSettings);
  settings->CiscoVerifyCertificate = !record.Get(TMailServer::CiscoNoCertificateCheck);
  if (const uint16_t minutes = record.Get(TMailServer::CiscoFolderCacheMinutes)) settings->CiscoFolderCacheMinutes = minutes;
  settings->LDAPSyncPrimaryAliasOnly = record.Get(TMailServer::LDAPSyncPrimaryAliasOnly);
  settings->LDAPSyncBindDN = record.Get(TMailServer::LDAPSyncBindDN);
  settings->LDAPSyncServer = record.Get(TMailServer::LDAPSyncServer);
  settings->LDAPSyncBase = record.Get(TMailServer::LDAPSyncBase);
  if (const int32_t minutes = record.Get(TMailServer::CiscoPushLifetime); minutes > 0)
    settings->CiscoPushLifetimeMinutes = minutes;
  settings->DefaultSyncLibrary = record.Get(TMailServer::DefaultSyncLibrary);
  gSnapshots.Publish(std::move(settings));
}

void InitializeSyncSettings() { PublishSyncSettings(MailServer()); }

// References obtained from SyncSettings() to a published snapshot end here, so their readers must
// be done by now.
void FinalizeSyncSettings() { gSnapshots.Clear(); }

}  // namespace gs
