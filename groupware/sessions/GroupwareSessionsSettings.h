// The groupware sessions' settings as one snapshot, published in one step
// from the server's settings record. A published snapshot never changes; a
// reload publishes a new one (see Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

// Groupware modes: 0 on, 1 off (no login at all), others on without sharing.
inline constexpr uint8_t kGroupwareOn = 0;
inline constexpr uint8_t kGroupwareOff = 1;
// The longest interval an event list expands, in years.
inline constexpr int32_t kDefaultMaxIntervalYears = 100;

struct TGroupwareSessionsSettings {
  // Meetings are switched on for the server.
  bool MeetingEnabled = false;
  // The servers whose meetings the groupware may describe (";" or ","
  // separated names); empty: any the meeting service's host rules admit.
  std::string MeetingInfoHosts;
  uint8_t GroupwareMode = kGroupwareOn;
  // The groupware superuser's name (its credential is read at each login).
  std::string SuperUser;
  std::string WebDAVURL;
  std::string FreeBusyURL;
  // Address-book contacts stay under the book owner's id instead of
  // each member's own.
  bool GALKeepBookOwnerID = false;
  // The key of access tickets; empty: a random one kept in a private file
  // beside the settings. Never logged.
  std::string TicketSecret;
  // Tickets keyed with the superuser's password (handed out by older
  // releases) are still read; none are made.
  bool TicketOldKeys = true;
  // Interval lists walk their days one by one: a longer interval is refused
  // (record field GroupwareMaxIntervalYears; 0 or less: the default).
  int32_t MaxIntervalYears = kDefaultMaxIntervalYears;
  // Settings without a place in the record, at their defaults: anonymous
  // "anyone" logins, and the two switches that both must be on for
  // sessions to scan attachments.
  bool AnonymousLogin = true;
  bool AVEnabled = false;
  bool AVAttachments = false;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TGroupwareSessionsSettings& GroupwareSessionsSettings();

// The superuser's password: the service token, else the private secrets
// file, else the settings record's field. Read at each use; never logged.
std::string GroupwareSuperUserPassword();

// Publishes the snapshot from the record. Run at load and at every reload.
void PublishGroupwareSessionsSettings(const TMailServer& record);

void InitializeGroupwareSessionsSettings();
void FinalizeGroupwareSessionsSettings();

}  // namespace gs
