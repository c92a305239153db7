#include "platform/RandomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gs {

void RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ERandomSourceError("No random numbers: " + std::string(n < 0 ? strerror(errno) : "none given"));
    got += static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) throw ERandomSourceError("No random number below 0");
  // Values at or above the last whole multiple of n would favour the low ones.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    const uint32_t r = RandomValue<uint32_t>();
    if (r < limit) return r % n;
  }
}

}  // namespace gs
