// The IMAP folder services' settings as one snapshot, published in one step:
// the antispam switches that decide whether an account files spam into a
// folder, the name clients see for that folder, the mail root, and the
// process's start switch "GWMode". The record has no field for the spam
// switches yet; each keeps the default given here until the settings loader
// hands a value. A published snapshot never changes (see
// Components/Lib/SettingsSnapshots.h).
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

class TMailServer;

// The start switch ("-GWMode" or "/GWMode", any letter case).
inline constexpr const char* kGWModeSwitch = "GWMode";

struct TIMAPFolderSettings {
  // The server's antispam, and its spam folders.
  bool Antispam = false;
  bool SpamFolders = false;
  // Spam goes to the folder for accounts that follow the server default.
  bool SpamFolderByDefault = false;
  // The name clients see for "~spam".
  std::string SpamFolderName = kDefaultSpamFolderName;
  // The mail root from the record, ending in "/" ("" when none is set).
  std::string MailRoot;
  // The groupware is off (the record's groupware mode 1).
  bool GroupwareOff = false;
  // The mail archive may be opened over IMAP as the folder "Archive" (with
  // the archive itself on).
  bool ArchiveIMAPAccess = false;
  // The process was started with "GWMode"; read once at start-up, so a
  // publication keeps the value the process started with.
  bool GWMode = false;
  // The IMAP lock and index cache's database ("" when none), and the set of
  // services that keep a small-files cache (empty when 0). Either one makes
  // the update queue ask the IMAP service to drop a written journal.
  std::string IMAPDBCacheConnection;
  // RSS folders: delivered feed items are archived (with the archive on in
  // a folder mode), and feed URLs may name loopback, link-local and private
  // addresses. From the record.
  bool RSSArchiveItems = false;
  bool RSSAllowPrivateFeeds = false;
  int64_t SmallFilesCacheServices = 0;
};

// The current snapshot; the defaults before the first publication and after
// the finalisation.
const TIMAPFolderSettings& IMAPFolderSettings();

// Publishes the snapshot from the record; a switch or name the host set for
// its own process (in Unrecorded) wins over the record's. Run at load and at
// every reload.
void PublishIMAPFolderSettings(const TMailServer& record,
                               const TIMAPFolderSettings& Unrecorded = TIMAPFolderSettings());

// The unit: reads the start switch and publishes the defaults; the
// finalisation frees every snapshot.
void InitializeIMAPFolderSettings();
void FinalizeIMAPFolderSettings();

}  // namespace gs
