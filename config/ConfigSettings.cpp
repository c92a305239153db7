/*
 * Copies values out of the mail server's settings record into the snapshots that configuration
 * code reads, so those readers do not touch the record itself.
 */
#include "config/ConfigSettings.h"

#include "config/AccountNotification.h"
#include "config/ConfigServices.h"
#include "config/ServerLocalization.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

using M = TMailServer;

// A switch missing from this list keeps its default in the snapshot. LoginWithFullAddress is set
// by hand because the record calls it LoginByAddress.
#define GS_PROPERTY_QUERY_FIELDS(X) X(DontCacheExternalPasswords) X(DomainAccountDefaults) X(GroupwareMode)       \
  X(GroupwareAdminUser) X(GroupwareAdminPassword) X(SIPEnabled) X(SIPPort) X(AntispamEnabled)                     \
  X(QuarantineEnabled) X(AntivirusEnabled) X(IMDisabled) X(SyncMLEnabled) X(FTPEnabled) X(SMSEnabled)             \
  X(ActiveSyncEnabled) X(WebDAVEnabled) X(ArchiveEnabled) X(MeetingEnabled)
TPropertyQuerySettings PropertyQuerySettingsOf(const M& m) {
  TPropertyQuerySettings s;
  GS_PROPERTY_QUERY_FIELDS(GS_COPY_RECORD_FIELD)
  s.LoginWithFullAddress = m.Get(M::LoginByAddress);
  return s;
}

}  // namespace

// The braced values go by position. The three snapshots are published one after another, so a
// reader may briefly see new and old ones together.
void PublishConfigSettings() {
  const M& m = MailServer();
  SetLocalizationSettings({m.Get(M::ServerLanguage), m.Get(M::WebClientAddress), m.Get(M::InstallAddress)});
  PublishPropertyQuerySettings(PropertyQuerySettingsOf(m));
  PublishAccountNotificationSettings({m.Get(M::AccountJournalOff), m.Get(M::ClusterInvalidation)});
}

}  // namespace gs
