// The groupware records' settings as one snapshot, published in one step from
// the server's settings record: what the calendar, the groupware database
// pool and the notifications read that the record has no field for. Each
// keeps the default given here until the settings loader hands a value. A
// published snapshot never changes; a reload publishes a new one (see
// Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TMailServer;

struct TGroupwareRecordsSettings {
  // Fields arrive with the units that read them.

  // ---- calendar core and groupware database pool (record fields, once
  // imported from the legacy "calendar.dat").
  // The groupware database's connection text and the calendar folder
  // (empty: "calendar/" under the configuration folder).
  std::string GroupwareDBConnection, CalendarDataPath;
  int32_t Cache = 0;  // pooled groupware connections; 0 or less: none
  bool CalendarAttachmentsMailboxPath = false;
  bool CalendarACLNotifications = false;
  bool CalendarLDAPActive = false;
  std::string CalendarAttachments, CalendarSender, CalendarFrom, CalendarLDAPHost, CalendarLDAPBase,
      CalendarLDAPUser, CalendarLDAPPass, CalendarWebDAVURL, CalendarFreeBusyURL;
  // Empty: the owner prefix is "~".
  std::string GroupwareOwnerPrefix;
  // Roots (";"-separated) under which the directory of a files-path
  // folder must lie; empty: any directory.
  std::string GroupwareFilesRoots;
  // A deleted folder's items go to the group's trash instead of away.
  bool GroupwareUseTrash = false;
  // Resource groups are left out of folder lists.
  bool GroupwareHideResources = false;
  // Incoming groupware data is cleaned of bytes that start no well-formed
  // UTF-8 sequence before it is imported.
  bool GroupwareCleanInput = false;
  // Instant messaging is switched off server-wide: exported contacts of
  // served domains get no "xmpp:" address (record field IMDisabled).
  bool IMDisabled = false;
  // Most unpooled groupware connections open at once when the pool is
  // full; below 0 no bound. The record's 0 reads as no bound, its value
  // below 0 as none at all.
  int32_t MaxExtraGWConnections = -1;

  // The fields below come from the settings record (fields of the same
  // name, except GroupwareSuperUser: GroupwareAdminUser).

  // ---- notifications to listeners (NotificationMessagesUnit)
  // Listeners, ";"-separated: a host name, an IPv4 address or a bracketed
  // IPv6 address, ":" and the port.
  std::string NotificationListeners;
  // Change notices of the mail store go out only when not 0.
  int32_t NotifyChanges = 0;
  // The server's own addresses listen too, at NotificationPort.
  bool NotifyLocalServer = false;
  uint16_t NotificationPort = 0;

  // ---- work on behalf of users (GroupwareOnBehalf)
  std::string GroupwareSuperUser;
  std::string GroupwareServiceToken;
  std::string GroupwareSecretsFile;

  // ---- weather forecasts (WeatherUnit)
  std::string WeatherHost;    // host[:port]; empty: no forecasts are fetched
  std::string WeatherAPIKey;  // a secret: never logged
  std::string WeatherCAFile;  // trust anchors in place of the system store

  // ---- thumbnails (ImageTools): pictures with more pixels are refused
  // before they are decoded (record field GroupwareImageMaxPixels; 0 or
  // less there keeps this default).
  int64_t ImageMaxPixels = 50000000;

  // ---- stored photos (GWAttachmentStore): a photo attachment of more bytes
  // is reduced to 300 x 300 pixels (record field GroupwareMaxPhotoSize; 0 or
  // less there keeps this default).
  int32_t MaxPhotoSize = 262144;

  // ---- contact photo cache (GWPhotoCache): phone numbers are cut to their
  // last MaxNumberLen characters; -1 leaves them whole (record field
  // GroupwareMaxNumberLen; 0 or less there keeps this default).
  int32_t MaxNumberLen = -1;

  // ---- document conversion (GWDocumentTools, GWDocumentConversion)
  // The office converter and Ghostscript: a full path or a name looked up on
  // PATH; empty: "soffice" and "gs".
  std::string LibreOfficePath, GhostscriptPath;
  // The online converter (http or https) is tried first when enabled.
  bool OnlineConversionEnabled = false;
  std::string OnlineConversionURL;
  // PDF files get thumbnails; office documents get a PDF version.
  bool PDFImageConversion = false, DocumentPDFConversion = false;

  // ---- attachment access (GWAttachmentAccess): files written through a
  // write lock are scanned for viruses (with the server's antivirus on and
  // the session's scanning flag set).
  bool GroupwareScanAttachments = false;

  // Not in the record.
  uint32_t GroupwareTimeout = 30000;  // ms per command over the pipe
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TGroupwareRecordsSettings& GroupwareRecordsSettings();

// Publishes the snapshot: Unrecorded carries the settings the record has no
// field for (as the settings loader read them). Run at load and at every
// reload.
void PublishGroupwareRecordsSettings(const TMailServer& record,
                                     const TGroupwareRecordsSettings& Unrecorded = TGroupwareRecordsSettings());

// The unit: publishes the defaults (reading no file); the finalisation frees
// every snapshot.
void InitializeGroupwareRecordsSettings();
void FinalizeGroupwareRecordsSettings();

}  // namespace gs
