// Unit DomainCallsLayer: the domain unit's outside calls (DomainUnitCore.h)
// of one filler that serves only some of them: the calls it does not
// override go to the calls served before it (the unit's defaults when none
// was). The directory cache serves the folder size this way, the groupware
// the calendar definitions and the name splitter.
#pragma once

#include "accounts/DomainUnitCore.h"

namespace gs {

class TDomainCallsLayer : public IDomainCalls {
public:
  constexpr TDomainCallsLayer() = default;
  // Install at the filler's unit start-up, Remove at its end (fillers end in
  // the reverse order). Remove gives back the calls served before, unless
  // another was served over this layer since, which then stays.
  void Install();
  void Remove();

  bool CallControlCommand(const std::string& name, const std::string& argument, std::string& reply) override;
  void RemoteInvalidate(const std::string& fileName) override;
  void DomainChanged(const std::string& domain, int32_t oldStamp) override;
  bool CachedDomainConfig(const std::string& domain, TDomainConfig& config) override;
  bool FindAccount(const std::string& address, TUserSetting& account, std::string& domain) override;
  bool LookupAccount(const std::string& address, TUserSetting& account, std::string& domain) override;
  bool SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author) override;
  bool SaveAccountByAddress(const std::string& address, TUserSetting& account, const std::string& author) override;
  std::string CalendarDefinition(const std::string& name) override;
  bool FolderSize(const std::string& folder, int64_t& bytes) override;
  bool SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                       std::string& last) override;

protected:
  ~TDomainCallsLayer() = default;
  // The calls served before this layer (the defaults when none was).
  IDomainCalls& Below();

private:
  IDomainCalls* FBelow = nullptr;
};

}  // namespace gs
