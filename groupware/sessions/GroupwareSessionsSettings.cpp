/*
 * Copies the fields the groupware sessions need out of the server's settings record into one
 * snapshot, which readers get by reference. Initialisation publishes from the current record, a
 * reload publishes again, and finalisation clears the snapshots. The superuser's password stays
 * outside: it is fetched at each call.
 */
#include "groupware/sessions/GroupwareSessionsSettings.h"

#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"
#include "groupware/records/GroupwareOnBehalf.h"
#include "runtime/GroupwareLogin.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TGroupwareSessionsSettings> gSnapshots;

const TGroupwareSessionsSettings& Defaults() {
  static const TGroupwareSessionsSettings defaults;
  return defaults;
}

}  // namespace

const TGroupwareSessionsSettings& GroupwareSessionsSettings() {
  const TGroupwareSessionsSettings* published = gSnapshots.Current();
  // Current() is null before the first publication and after Clear(), so callers get a usable
  // reference at those times too.
  return published ? *published : Defaults();
}

std::string GroupwareSuperUserPassword() {
  std::string credential;
  if (GroupwareLoginCredential(GroupwareAdministrator(), credential)) return credential;
  return MailServer().Get(TMailServer::GroupwareAdminPassword);
}

void PublishGroupwareSessionsSettings(const TMailServer& record) {
  auto settings = std::make_unique<TGroupwareSessionsSettings>();
  settings->MeetingEnabled = record.Get(TMailServer::MeetingEnabled);
  settings->MeetingInfoHosts = record.Get(TMailServer::MeetingInfoHosts);
  settings->GroupwareMode = record.Get(TMailServer::GroupwareMode);
  settings->SuperUser = record.Get(TMailServer::GroupwareAdminUser);
  settings->WebDAVURL = record.Get(TMailServer::CalendarWebDAVURL);
  settings->FreeBusyURL = record.Get(TMailServer::CalendarFreeBusyURL);
  settings->GALKeepBookOwnerID = record.Get(TMailServer::GALKeepBookOwnerID);
  settings->TicketSecret = record.Get(TMailServer::GroupwareTicketSecret);
  // The record's field is a negative, so it is inverted: false there keeps the old keys readable.
  settings->TicketOldKeys = !record.Get(TMailServer::GroupwareTicketsNoOldKeys);
  // A value of 0 or below leaves the 100 years that the new snapshot starts with.
  if (const int32_t years = record.Get(TMailServer::GroupwareMaxIntervalYears); years > 0)
    settings->MaxIntervalYears = years;
  gSnapshots.Publish(std::move(settings));
}

void InitializeGroupwareSessionsSettings() { PublishGroupwareSessionsSettings(MailServer()); }

void FinalizeGroupwareSessionsSettings() { gSnapshots.Clear(); }

}  // namespace gs
