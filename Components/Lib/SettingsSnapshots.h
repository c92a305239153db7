// The publication of a settings snapshot: a subsystem's settings are one
// object, published as a whole and read in one step. A published snapshot
// never changes; a reload publishes a new one, and the ones it replaces stay
// readable until Clear (the owning unit's finalisation), so a reference taken
// from Current() stays valid while its holder works with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace gs {

// Constant-initialised, so a unit keeps one at namespace scope (constinit)
// without a global constructor or destructor.
template <class T>
class TSettingsSnapshots {
public:
  constexpr TSettingsSnapshots() = default;

  // The snapshot last published; nullptr before the first and after Clear.
  const T* Current() const { return FPublished.load(std::memory_order_acquire); }

  void Publish(std::unique_ptr<const T> snapshot) {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FKept) FKept = new std::vector<std::unique_ptr<const T>>;
    FKept->push_back(std::move(snapshot));
    FPublished.store(FKept->back().get(), std::memory_order_release);
  }

  // Frees every snapshot published so far.
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FPublished.store(nullptr, std::memory_order_release);
    delete FKept;
    FKept = nullptr;
  }

private:
  std::mutex FLock;
  std::atomic<const T*> FPublished{nullptr};
  std::vector<std::unique_ptr<const T>>* FKept = nullptr;
};

}  // namespace gs
