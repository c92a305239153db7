// The one process-wide holder of a service's objects: made by the service's
// start call, freed by its stop call, null in between and in every other
// process. Constant-initialised, so it needs no unit start-up.
#pragma once

#include <atomic>

namespace gs {

template <class T>
class TServiceHolder {
public:
  constexpr TServiceHolder() = default;

  // A new empty object; null when one already exists.
  T* Start() {
    T* made = new T;
    T* expected = nullptr;
    if (FObject.compare_exchange_strong(expected, made)) return made;
    delete made;
    return nullptr;
  }
  void Stop() { delete FObject.exchange(nullptr); }
  T* Get() const { return FObject.load(); }

private:
  std::atomic<T*> FObject{nullptr};
};

}  // namespace gs
