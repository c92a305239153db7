#include "Components/Lib/ServerSettings.h"

#include <memory>
#include <mutex>
#include <vector>

namespace gs {

namespace {

// Taken by a whole change (copy, change, publish), so that no two changes
// start from the same copy.
constinit std::mutex gChangeLock;
constinit std::mutex gPublishLock;
// Every snapshot published since the unit's start-up: readers may still hold
// any of them, so none is freed before the finalisation.
std::vector<std::unique_ptr<const TServerSettings>>* gSnapshots = nullptr;

void Publish(std::unique_ptr<TServerSettings> settings) {
  std::lock_guard<std::mutex> guard(gPublishLock);
  if (!gSnapshots) gSnapshots = new std::vector<std::unique_ptr<const TServerSettings>>;
  gSnapshots->push_back(std::move(settings));
  detail::gPublishedSettings.store(gSnapshots->back().get(), std::memory_order_release);
}

}  // namespace

namespace detail {
constinit std::atomic<const TServerSettings*> gPublishedSettings{nullptr};
const TServerSettings& DefaultServerSettings() {
  static const TServerSettings defaults;
  return defaults;
}
}  // namespace detail

void ChangeServerSettings(const std::function<void(TServerSettings&)>& change) {
  std::lock_guard<std::mutex> guard(gChangeLock);
  auto settings = std::make_unique<TServerSettings>(ServerSettings());
  change(*settings);
  Publish(std::move(settings));
}

void PublishServerSettings(const TServerSettings& settings) {
  std::lock_guard<std::mutex> guard(gChangeLock);
  Publish(std::make_unique<TServerSettings>(settings));
}

// The first publication makes the list.
void InitializeServerSettings() {}

void FinalizeServerSettings() {
  std::lock_guard<std::mutex> guard(gPublishLock);
  detail::gPublishedSettings.store(nullptr, std::memory_order_release);
  delete gSnapshots;
  gSnapshots = nullptr;
}

}  // namespace gs
