// Unit SettingsLoader: the settings as the library reads them at load and
// again on a change: "settings.cfg" (the settings record) and "domains.cfg"
// (the served domains, or the accounts database's list when the accounts
// live there) from the configuration folder, then every subsystem's
// snapshot published from the record by its publisher, lowest subsystem
// first. A subsystem with settings of its own adds one publisher function
// (Publish<Subsystem>Settings, reading MailServer()) and one line in the
// table of SettingsLoader.cpp.
#pragma once

#include <span>

namespace gs {

struct TSettingsPublisher {
  const char* Subsystem;
  void (*Publish)();
};
// The publishers in the order they run.
std::span<const TSettingsPublisher> SettingsPublishers();

// Reads the files of the configuration folder (ConfigPath(); none read when
// it is empty) and publishes every snapshot, all under one lock. A missing
// settings file leaves the record's defaults. True when the settings file
// was read.
bool LoadSettings();
// LoadSettings again: the settings-changed notice (the settings file touched
// or rewritten) and an explicit reload.
bool ReloadSettings();
// Whether "settings.cfg" or "domains.cfg" changed (written or touched) since
// they were last read.
bool SettingsFilesChanged();

}  // namespace gs
