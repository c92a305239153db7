#include "runtime/ServerSettings.h"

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
  std::string MailPath() const override { return {}; }
  uint8_t PathStyle() const override { return 0; }
  bool ArchiveEnabled() const override { return false; }
  std::string TempPath() const override { return {}; }
  bool ServerIDAfterCounter() const override { return false; }
  int32_t POPBeforeSMTPMinutes() const override { return 0; }
  bool DomainShieldEnabled() const override { return false; }
  bool InvalidAddressFallback() const override { return false; }
  void ServiceAccessList(int, std::string& list, uint8_t& mode) const override {
    list.clear();
    mode = 0;
  }
  std::string ServerName() const override { return "localhost"; }
  std::string ServerSender() const override { return {}; }
  std::string ServerSenderName() const override { return {}; }
  uint16_t HTTPPort() const override { return 0; }
  uint16_t HTTPSPort() const override { return 0; }
  std::string ServerHostSetting() const override { return {}; }
  std::string ActiveSyncDBConnection() const override { return {}; }
};

constinit const TDefaultServerSettings kDefaults;

}  // namespace

namespace detail {
constinit std::atomic<const IServerSettings*> gServedSettings{nullptr};
const IServerSettings& DefaultServerSettings() { return kDefaults; }
}  // namespace detail

const IServerSettings* SetServerSettings(const IServerSettings* settings) {
  return detail::gServedSettings.exchange(settings, std::memory_order_acq_rel);
}

}  // namespace gs
