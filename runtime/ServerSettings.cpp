#include "runtime/ServerSettings.h"

#include <atomic>

namespace gs {

namespace {

class TDefaultServerSettings final : public IServerSettings {
public:
  constexpr TDefaultServerSettings() = default;
  int32_t PerformanceLogLevel() const override { return 0; }
  int32_t LockDiagnosticsLevel() const override { return 0; }
  bool KasperskyEnabled() const override { return false; }
  bool KasperskyNoHost() const override { return false; }
  uint8_t ServiceStartMode(int) const override { return 0; }
};

constinit const TDefaultServerSettings kDefaults;
std::atomic<const IServerSettings*> gSettings{nullptr};

}  // namespace

const IServerSettings& ServerSettings() {
  const IServerSettings* served = gSettings.load(std::memory_order_acquire);
  return served ? *served : kDefaults;
}

const IServerSettings* SetServerSettings(const IServerSettings* settings) {
  return gSettings.exchange(settings, std::memory_order_acq_rel);
}

}  // namespace gs
