/*
 * Lets an object put itself in front of the current domain calls handler and override only some of
 * the calls. Installing remembers the handler that was there before, and each method here passes
 * its arguments and result through to that one unchanged. Layers can be stacked this way, a call
 * travelling down until one of them answers it.
 */
#include "accounts/DomainCallsLayer.h"

namespace gs {

namespace {

// Adds nothing to the interface, so the interface's own default answers end the chain. Being
// constinit, the object is ready before any dynamic initialisation runs.
class TDefaultDomainCalls final : public IDomainCalls {};
constinit TDefaultDomainCalls gDefaults;

}  // namespace

// Install once before each Remove: a second call would store this object as its own lower handler,
// and forwarding would never end.
void TDomainCallsLayer::Install() { FBelow = SetDomainCalls(this); }

void TDomainCallsLayer::Remove() {
  // Only the topmost layer can unhook itself, so stacked layers are removed in the reverse order
  // of their installation.
  if (&DomainCalls() == this) SetDomainCalls(FBelow);
  FBelow = nullptr;
}

// Before Install and after Remove the pointer is null, and calls get the default answers.
IDomainCalls& TDomainCallsLayer::Below() { return FBelow ? *FBelow : gDefaults; }

bool TDomainCallsLayer::CallControlCommand(const std::string& name, const std::string& argument, std::string& reply) {
  return Below().CallControlCommand(name, argument, reply);
}
void TDomainCallsLayer::RemoteInvalidate(const std::string& fileName) { Below().RemoteInvalidate(fileName); }
void TDomainCallsLayer::DomainChanged(const std::string& domain, int32_t oldStamp) {
  Below().DomainChanged(domain, oldStamp);
}
bool TDomainCallsLayer::CachedDomainConfig(const std::string& domain, TDomainConfig& config) {
  return Below().CachedDomainConfig(domain, config);
}
bool TDomainCallsLayer::FindAccount(const std::string& address, TUserSetting& account, std::string& domain) {
  return Below().FindAccount(address, account, domain);
}
bool TDomainCallsLayer::LookupAccount(const std::string& address, TUserSetting& account, std::string& domain) {
  return Below().LookupAccount(address, account, domain);
}
bool TDomainCallsLayer::SaveNewAccount(const std::string& domain, TUserSetting& account, const std::string& author) {
  return Below().SaveNewAccount(domain, account, author);
}
bool TDomainCallsLayer::SaveAccountByAddress(const std::string& address, TUserSetting& account,
                                             const std::string& author) {
  return Below().SaveAccountByAddress(address, account, author);
}
std::string TDomainCallsLayer::CalendarDefinition(const std::string& name) { return Below().CalendarDefinition(name); }
bool TDomainCallsLayer::FolderSize(const std::string& folder, int64_t& bytes) {
  return Below().FolderSize(folder, bytes);
}
bool TDomainCallsLayer::SplitPersonName(const std::string& name, const std::string& fallback, std::string& first,
                                        std::string& last) {
  return Below().SplitPersonName(name, fallback, first, last);
}

}  // namespace gs
