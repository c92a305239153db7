// The one source of random numbers: the kernel's generator (getrandom), for
// ids, nonces, temporary names, boundaries and passwords alike. It has one
// failure policy: a generator that cannot give the bytes raises
// ERandomSourceError, never a weaker fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/VclBase.h"

namespace gs {

class ERandomSourceError : public Exception {
public:
  using Exception::Exception;
};

// Fills the buffer; interrupted and short reads are completed.
void RandomBytes(void* buffer, size_t size);

// A random value of an integral type, every bit random.
template <typename T>
T RandomValue() {
  static_assert(std::is_integral_v<T>);
  T value{};
  RandomBytes(&value, sizeof value);
  return value;
}

// Uniform in [0, n) without modulo bias; n must be above 0.
uint32_t RandomBelow(uint32_t n);

}  // namespace gs
