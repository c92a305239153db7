/*
 * Builds the settings snapshot from a server record and hands readers the current one. Each
 * publication fills a fresh object completely before it is swapped in, so a reader sees one
 * consistent set of values. While nothing is published, readers get a constant set of defaults
 * instead.
 */
#include "imap/IMAPFolderSettings.h"

#include <atomic>
#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr uint8_t kGroupwareModeOff = 1;

constinit TSettingsSnapshots<TIMAPFolderSettings> gSnapshots;
constinit std::atomic<bool> gGWMode{false};

const TIMAPFolderSettings& Defaults() {
  static const TIMAPFolderSettings defaults;
  return defaults;
}

std::unique_ptr<TIMAPFolderSettings> Complete(const TMailServer& record, const TIMAPFolderSettings& unrecorded) {
  auto settings = std::make_unique<TIMAPFolderSettings>(unrecorded);
  // The fields from here down to the feed switches are taken from the record whatever the host
  // handed in; a host's value can survive only in the spam and archive fields picked below.
  settings->MailRoot = FolderWithDelimiter(ConvertPathDelimiters(record.Get(TMailServer::MailPath), false));
  settings->GroupwareOff = record.Get(TMailServer::GroupwareMode) == kGroupwareModeOff;
  settings->GWMode = gGWMode.load(std::memory_order_relaxed);
  settings->IMAPDBCacheConnection = record.Get(TMailServer::IMAPDBCacheConnection);
  settings->SmallFilesCacheServices = record.Get(TMailServer::SmallFilesCacheServices);
  settings->RSSArchiveItems = record.Get(TMailServer::RSSArchiveItems);
  settings->RSSAllowPrivateFeeds = record.Get(TMailServer::RSSAllowPrivateFeeds);
  // The spam switches and folder name: the host's value first, then the
  // record's (an empty name there keeps the built-in one).
  const TMailServer& m = record;
  const TIMAPFolderSettings& u = unrecorded;
  const TIMAPFolderSettings& d = Defaults();
  TIMAPFolderSettings& s = *settings;
  // A host value counts only when it differs from the default. With the default false, a host's
  // true wins over the record, while a host's false looks the same as unset and the record
  // decides.
  s.Antispam = u.Antispam != d.Antispam ? u.Antispam : m.Get(TMailServer::AntispamEnabled);
  GS_PICK_RECORD_FIELD(SpamFolders)
  GS_PICK_RECORD_FIELD(ArchiveIMAPAccess)
  GS_PICK_RECORD_FIELD(SpamFolderByDefault)
  GS_PICK_RECORD_FIELD_OR_DEFAULT(SpamFolderName)
  return settings;
}

}  // namespace

const TIMAPFolderSettings& IMAPFolderSettings() {
  const TIMAPFolderSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishIMAPFolderSettings(const TMailServer& record, const TIMAPFolderSettings& Unrecorded) {
  gSnapshots.Publish(Complete(record, Unrecorded));
}

void InitializeIMAPFolderSettings() {
  std::string value;
  // Only the presence of the switch is kept. It has to be stored before the publication below,
  // because Complete copies it into the snapshot.
  gGWMode.store(FindCmdLineValue(kGWModeSwitch, value), std::memory_order_relaxed);
  gSnapshots.Publish(Complete(MailServer(), TIMAPFolderSettings()));
}

void FinalizeIMAPFolderSettings() { gSnapshots.Clear(); }

}  // namespace gs
