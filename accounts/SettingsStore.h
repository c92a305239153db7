// The settings save's source: the live settings record, the served domain
// list and the configuration change log, served to the runtime core at unit
// start-up. Nothing is saved before the code that loads the settings has
// marked them loaded.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Set by the settings loader once "settings.cfg" was read.
bool ConfigLoaded();
void SetConfigLoaded(bool loaded);

// The file image of a record of size bytes (nullptr: the live settings),
// scrambled; the record itself is not changed.
std::string SettingsFileImage(const void* record, int32_t size);
// The domain list as stored (count x 96 bytes).
bool DomainsFileImage(std::string& data);

void InitializeSettingsStore();
void FinalizeSettingsStore();

}  // namespace gs
