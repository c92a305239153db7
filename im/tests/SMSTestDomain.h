// The SMS suites' domain: its record lets its accounts send SMS (the
// domain's side of the SMS access check).
#pragma once

#include <cstdint>

#include "accounts/DomainUnitConfig.h"

namespace gs::test {

inline constexpr uint8_t kDomainAllowsSMS = 0x10;

inline TDomainConfig SMSDomainConfig() {
  TDomainConfig domain;
  domain.Set(TDomainConfig::OtherAccess, kDomainAllowsSMS);
  return domain;
}

}  // namespace gs::test
