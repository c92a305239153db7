/*
 * Builds complete settings snapshots and publishes them in one step. Complete starts from a copy
 * of the settings the record has no field for and lays the record's fields over it; the result
 * goes to gSnapshots, from which GroupwareRecordsSettings reads. Readers fall back to a static set
 * of defaults while nothing is published.
 */
#include "groupware/records/GroupwareRecordsSettings.h"

#include <algorithm>
#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TGroupwareRecordsSettings> gSnapshots;

const TGroupwareRecordsSettings& Defaults() {
  static const TGroupwareRecordsSettings defaults;
  return defaults;
}

// The calendar's fields of the record.
void CopyCalendarFields(const TMailServer& m, TGroupwareRecordsSettings& s) {
  // The macro is given only the field name, so it depends on the parameters being named m and s.
  GS_COPY_RECORD_FIELD(GroupwareDBConnection)
  GS_COPY_RECORD_FIELD(CalendarDataPath)
  GS_COPY_RECORD_FIELD(Cache)
  GS_COPY_RECORD_FIELD(CalendarAttachmentsMailboxPath)
  GS_COPY_RECORD_FIELD(CalendarACLNotifications)
  GS_COPY_RECORD_FIELD(CalendarLDAPActive)
  GS_COPY_RECORD_FIELD(CalendarAttachments)
  GS_COPY_RECORD_FIELD(CalendarSender)
  GS_COPY_RECORD_FIELD(CalendarFrom)
  GS_COPY_RECORD_FIELD(CalendarLDAPHost)
  GS_COPY_RECORD_FIELD(CalendarLDAPBase)
  GS_COPY_RECORD_FIELD(CalendarLDAPUser)
  GS_COPY_RECORD_FIELD(CalendarLDAPPass)
  GS_COPY_RECORD_FIELD(CalendarWebDAVURL)
  GS_COPY_RECORD_FIELD(CalendarFreeBusyURL)
  GS_COPY_RECORD_FIELD(GroupwareOwnerPrefix)
  GS_COPY_RECORD_FIELD(GroupwareFilesRoots)
  GS_COPY_RECORD_FIELD(GroupwareUseTrash)
  GS_COPY_RECORD_FIELD(GroupwareHideResources)
  GS_COPY_RECORD_FIELD(GroupwareCleanInput)
  GS_COPY_RECORD_FIELD(IMDisabled)
}

// The notification listeners', the work as a user's and the weather
// service's fields of the record.
void CopyNotificationFields(const TMailServer& m, TGroupwareRecordsSettings& s) {
  GS_COPY_RECORD_FIELD(NotificationListeners)
  GS_COPY_RECORD_FIELD(NotifyChanges)
  GS_COPY_RECORD_FIELD(NotifyLocalServer)
  GS_COPY_RECORD_FIELD(NotificationPort)
  GS_COPY_RECORD_FIELD(GroupwareServiceToken)
  GS_COPY_RECORD_FIELD(GroupwareSecretsFile)
  GS_COPY_RECORD_FIELD(WeatherHost)
  GS_COPY_RECORD_FIELD(WeatherAPIKey)
  GS_COPY_RECORD_FIELD(WeatherCAFile)
  GS_COPY_RECORD_FIELD(LibreOfficePath)
  GS_COPY_RECORD_FIELD(GhostscriptPath)
  GS_COPY_RECORD_FIELD(OnlineConversionEnabled)
  GS_COPY_RECORD_FIELD(OnlineConversionURL)
  GS_COPY_RECORD_FIELD(PDFImageConversion)
  GS_COPY_RECORD_FIELD(DocumentPDFConversion)
  GS_COPY_RECORD_FIELD(GroupwareScanAttachments)
  s.GroupwareSuperUser = m.Get(TMailServer::GroupwareAdminUser);
  // A value of 0 or less leaves what s already holds from the unrecorded settings, which is
  // 50000000 pixels unless the host chose another bound.
  if (const int32_t pixels = m.Get(TMailServer::GroupwareImageMaxPixels); pixels > 0) s.ImageMaxPixels = pixels;
  if (const int32_t photo = m.Get(TMailServer::GroupwareMaxPhotoSize); photo > 0) s.MaxPhotoSize = photo;
  if (const int32_t digits = m.Get(TMailServer::GroupwareMaxNumberLen); digits > 0) s.MaxNumberLen = digits;
}

// The bound of extra connections: a bound the host set for its own process
// wins; else the record's, whose 0 (an older image) keeps the pool unbounded.
void CopyExtraConnections(const TMailServer& m, const TGroupwareRecordsSettings& u,
                          TGroupwareRecordsSettings& s) {
  // Only a difference from the default shows that the host set a bound; a host that sets exactly
  // -1 counts as having set none.
  if (u.MaxExtraGWConnections != Defaults().MaxExtraGWConnections) return;
  const int32_t bound = m.Get(TMailServer::MaxExtraGWConnections);
  // A record value of 0 gives -1 (no bound), 5 gives 5, and -3 gives 0, so that no extra
  // connection is allowed.
  s.MaxExtraGWConnections = bound == 0 ? Defaults().MaxExtraGWConnections : std::max<int32_t>(bound, 0);
}

// The copy of the unrecorded settings must come first, as the record's fields overwrite parts of
// it. CopyExtraConnections still needs the untouched original to see what the host had set.
std::unique_ptr<TGroupwareRecordsSettings> Complete(const TMailServer& record,
                                                    const TGroupwareRecordsSettings& unrecorded) {
  auto s = std::make_unique<TGroupwareRecordsSettings>(unrecorded);
  CopyCalendarFields(record, *s);
  CopyNotificationFields(record, *s);
  CopyExtraConnections(record, unrecorded, *s);
  return s;
}

}  // namespace

const TGroupwareRecordsSettings& GroupwareRecordsSettings() {
  // Null before the first publication and after Clear. Callers get a reference, not a copy, so
  // they must not keep it past the finalisation.
  const TGroupwareRecordsSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishGroupwareRecordsSettings(const TMailServer& record, const TGroupwareRecordsSettings& Unrecorded) {
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void InitializeGroupwareRecordsSettings() {
  gSnapshots.Publish(Complete(MailServer(), TGroupwareRecordsSettings()));
}

void FinalizeGroupwareRecordsSettings() { gSnapshots.Clear(); }

}  // namespace gs
