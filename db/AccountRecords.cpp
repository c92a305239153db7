#include "db/AccountRecords.h"

namespace gs {

std::string DomainConfigDomainTo(const TDomainConfig& config) {
  std::string text = config.Get(TDomainConfig::Domainto_Long);
  return text.empty() ? config.Get(TDomainConfig::DomainTo_old) : text;
}

void SetDomainConfigDomainTo(TDomainConfig& config, const std::string& text) {
  if (text.size() > TDomainConfig::kDomainToOldCapacity) {
    config.Set(TDomainConfig::Domainto_Long, text);
  } else {
    config.Set(TDomainConfig::DomainTo_old, text);
    config.Set(TDomainConfig::Domainto_Long, "");
  }
}

}  // namespace gs
