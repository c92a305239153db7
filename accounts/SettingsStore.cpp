/*
 * Supplies byte images of the settings and the domain list through an ISettingsStore object.
 * InitializeSettingsStore puts gStore in place and keeps the store it replaces, which
 * FinalizeSettingsStore puts back. The object's methods mostly forward to the free functions
 * below, and an atomic flag tells whether the settings were loaded.
 */
#include "accounts/SettingsStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "accounts/DomainUnitCore.h"
#include "db/StructureUnit.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kConfigObject = "System";
constexpr uint8_t kConfigChangeLevel = 2;

constinit std::atomic<bool> gConfigLoaded{false};

class TServerSettingsStore final : public ISettingsStore {
public:
  constexpr TServerSettingsStore() = default;
  // Without the qualifier the method would call itself.
  bool ConfigLoaded() override { return gs::ConfigLoaded(); }
  std::string SettingsImage(const void* record, int32_t size) override { return SettingsFileImage(record, size); }
  bool DomainsImage(std::string& data) override { return DomainsFileImage(data); }
  void IncrementAVUpdateCounter() override {
    // The lock spans the read and the write, so two increments made here at once both count.
    TThreadLockGuard guard(0, "SettingsStore_AVUpdate");
    TMailServer& settings = MailServer();
    settings.Set(TMailServer::AVUpdateCounter, settings.Get(TMailServer::AVUpdateCounter) + 1);
  }
  void LogConfigChange(const std::string& who, const std::string& action) override {
    gs::LogConfigChange(who, action, kConfigObject, false, kConfigChangeLevel);
  }
};
constinit TServerSettingsStore gStore;
constinit ISettingsStore* gPreviousStore = nullptr;

}  // namespace

bool ConfigLoaded() { return gConfigLoaded.load(); }
void SetConfigLoaded(bool loaded) { gConfigLoaded.store(loaded); }

std::string SettingsFileImage(const void* record, int32_t size) {
  // A negative size gives an empty image, and one above kSize is cut, which keeps the copy within
  // the live record.
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(size, 0, static_cast<int32_t>(TMailServer::kSize)));
  std::string image(n, '\0');
  if (record) {
    std::memcpy(image.data(), record, n);
  } else {
    // A copy under the lock that guards the live record's writers.
    TThreadLockGuard guard(0, "SettingsStore_Image");
    std::memcpy(image.data(), MailServer().Data(), n);
  }
  // Works on the private copy, so the lock is no longer needed.
  XorScrambleBuffer(image.data(), static_cast<int64_t>(n), 0);
  return image;
}

bool DomainsFileImage(std::string& data) {
  data.clear();
  // The list exists while its unit runs; an empty one gives an empty file.
  for (const TDomainEntry& entry : DomainListEntries()) data.append(reinterpret_cast<const char*>(entry.data()), entry.size());
  return true;
}

void InitializeSettingsStore() { gPreviousStore = SetSettingsStore(&gStore); }

void FinalizeSettingsStore() {
  SetSettingsStore(gPreviousStore);
  gPreviousStore = nullptr;
  // After a restart of the unit the loader has to mark the settings loaded again.
  gConfigLoaded = false;
}

}  // namespace gs
