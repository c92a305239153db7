#include "runtime/ServerSettings.h"

namespace gs {

namespace {

// The record's defaults: what the interface gives when nothing overrides it.
class TDefaultServerSettings final : public IServerSettings {
public:
  constexpr TDefaultServerSettings() = default;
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
