/*
 * Keeps one atomic slot per interface and hands out either the object served there or a stateless
 * default, so callers get a reference they can use without a null test. The setters fill the slots
 * and the accessors read them without a lock. The service-call default forwards to the free
 * command functions of gs; the other defaults answer on their own or, for expressions, raise.
 * Settings take another path: a mutex guards one immutable shared snapshot, which publishing
 * replaces and readers copy. Finalising empties the slots and drops the snapshot.
 */
#include "config/ConfigServices.h"

#include <atomic>
#include <mutex>

#include "Components/Lib/SeamRegistry.h"
#include "net/ServiceCommand.h"

namespace gs {

// ---- defaults: what a missing service gives ---------------------------------------

std::string IConfigAccounts::DomainByIndex(int32_t) { return {}; }
// Index 0 does not prove that a domain exists: with these defaults DomainByIndex(0) is still ""
// and LoadDomainConfigByIndex(0, ...) still fails.
int32_t IConfigAccounts::DomainIndexOrDefault(const std::string&) { return 0; }
bool IConfigAccounts::LoadDomainConfigByIndex(int32_t, TDomainConfig&) { return false; }
std::string IConfigAccounts::ResolveDomainAlias(const std::string& domain) { return domain; }
std::string IConfigAccounts::AccountAddress(const TUserSetting&) { return {}; }
std::string IConfigAccounts::AccountPrimaryAddress(const TUserSetting&) { return {}; }
std::string IConfigAccounts::FullMailboxPath(const std::string&) { return {}; }
std::string IConfigAccounts::AccountMailboxPath(const TUserSetting&, const std::string&) { return {}; }
// Nothing is sorted out here: "ann;123" comes back whole in names, and phones is cleared so that
// no earlier content of the caller's string survives.
void IConfigAccounts::SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones) {
  names = aliases;
  phones.clear();
}
std::string IConfigAccounts::AllAccountAliases(const TUserSetting&) { return {}; }
std::string IConfigAccounts::AllAliasesOf(const std::string&, const std::string&) { return {}; }
std::string IConfigAccounts::MemberOfGroups(const std::string&) { return {}; }
std::vector<std::pair<std::string, std::string>> IConfigAccounts::GroupsOfMember(const std::string&) { return {}; }
std::string IConfigAccounts::GroupMemberFile(const TUserSetting&) { return {}; }
std::string IConfigAccounts::DisplayedAccountPassword(const TUserSetting&) { return "*"; }
std::string IConfigAccounts::SingleSignOnPassword(const TUserSetting&, const std::string&) { return {}; }
bool IConfigAccounts::LoginBlocked(const TUserSetting&) { return false; }
bool IConfigAccounts::PasswordExpired(const TUserSetting&) { return false; }
// Access is refused without an accounts service, although the two checks above report neither a
// blocked login nor an expired password.
bool IConfigAccounts::CheckServiceAccess(const TUserSetting&, const std::string&, TCheckAccountType) { return false; }
bool IConfigAccounts::DirectoryStats(const std::string&, int64_t&) { return false; }

// The gs:: prefix is needed here and in the calls below: inside the class the member's own name
// hides the free function.
bool IConfigServiceCalls::IsServiceRunning(TServiceType service) {
  return gs::IsServiceRunning(service, 4, "", false);
}
bool IConfigServiceCalls::CallGroupWareCommand(std::string& reply, const std::string& command,
                                               const std::vector<std::string>& args) {
  // The pipe call takes exactly five texts. Two arguments fill a[0] and a[1] and leave three
  // empty; a sixth would be dropped without an error, since the loop stops at the array's end.
  std::string a[5];
  for (size_t i = 0; i < args.size() && i < 5; ++i) a[i] = args[i];
  return gs::CallGroupWareCommand(reply, command, a[0], a[1], a[2], a[3], a[4], 0, nullptr);
}
bool IConfigServiceCalls::CallIMCommand(std::string& reply, const std::string& command, const std::string& argument) {
  return gs::CallIMCommand(reply, command, argument, "", "", "", 0, nullptr);
}
bool IConfigServiceCalls::CallControlCommand(std::string& reply, const std::string& command,
                                             const std::string& argument) {
  // Unlike the two calls above, the command has no parameter of its own: it travels as A[0] and
  // its argument as A[1].
  TServiceCommandArgs args;
  args.A[0] = command;
  args.A[1] = argument;
  return gs::CallControlCommand(reply, args, 0, nullptr, false);
}

// Raises because any integer, 0 included, could be a real result, so a returned number could not
// tell the caller that nothing was evaluated.
int64_t IConfigMailFlow::EvaluateExpression(const std::string&) { throw Exception("No expression engine"); }
std::string IConfigMailFlow::RulesTextToXML(const std::string&) { return {}; }

bool IConfigContentSecurity::IsAntispamForRecipient(const std::string&, const TUserSetting&) { return false; }
bool IConfigContentSecurity::RecipientAntispamEnabled(const std::string&, const TUserSetting&) { return false; }

std::string IConfigGroupware::FirstRowField(const std::string&, const std::string&) { return {}; }

bool IConfigPhoneSystem::IsJabberEnabled(const std::string&) { return false; }
bool IConfigPhoneSystem::IsSIPEnabled(const std::string&) { return false; }
bool IConfigPhoneSystem::IsIntegrationEnabled(const std::string&) { return false; }
std::string IConfigPhoneSystem::USIPData(const std::string&) { return {}; }
std::string IConfigPhoneSystem::UXMPPData(const std::string&) { return {}; }

bool IConfigVoIP::GetUserRule(const std::string&, TSIPRule&) { return false; }
std::string IConfigVoIP::GetUserXML(const TSIPRule&) { return {}; }

std::string IConfigMessaging::IMAccountPath(const std::string&) { return {}; }
TSMSUserInfo IConfigMessaging::SMSUserInfo(const TUserSetting&, const std::string&, bool) { return {}; }

// ---- the served objects ------------------------------------------------------------

namespace {

// The interfaces have protected destructors, so no object of them can be defined directly. This
// empty final class adds a public one and inherits every default answer.
template <typename I>
class TDefault final : public I {};

// Constant initialisation makes the defaults and the empty slots ready before any dynamic
// initialiser runs, so an accessor already works when called from another unit's static
// initialiser.
constinit TDefault<IConfigAccounts> gDefaultAccounts;
constinit TDefault<IConfigServiceCalls> gDefaultCalls;
constinit TDefault<IConfigMailFlow> gDefaultMailFlow;
constinit TDefault<IConfigContentSecurity> gDefaultSecurity;
constinit TDefault<IConfigGroupware> gDefaultGroupware;
constinit TDefault<IConfigPhoneSystem> gDefaultPhoneSystem;
constinit TDefault<IConfigVoIP> gDefaultVoIP;
constinit TDefault<IConfigMessaging> gDefaultMessaging;

// Null means that the default answers. A slot holds a bare pointer and owns nothing; clearing it
// deletes no object.
constinit std::atomic<IConfigAccounts*> gAccounts{nullptr};
constinit std::atomic<IConfigServiceCalls*> gCalls{nullptr};
constinit std::atomic<IConfigMailFlow*> gMailFlow{nullptr};
constinit std::atomic<IConfigContentSecurity*> gSecurity{nullptr};
constinit std::atomic<IConfigGroupware*> gGroupware{nullptr};
constinit std::atomic<IConfigPhoneSystem*> gPhoneSystem{nullptr};
constinit std::atomic<IConfigVoIP*> gVoIP{nullptr};
constinit std::atomic<IConfigMessaging*> gMessaging{nullptr};
constinit std::atomic<TProvisioningCipher> gCipher{nullptr};

// Loads the slot once and tests that copy; a second load could find null after the test if the
// slot is cleared in between. The reference is not tracked, so a caller that keeps it goes on
// using the old object after a replacement.
template <typename I>
I& Served(std::atomic<I*>& slot, I& fallback) {
  I* served = slot.load(std::memory_order_acquire);
  return served ? *served : fallback;
}

// Guards both the gSettings pointer and the shared_ptr it points to.
constinit std::mutex gSettingsLock;
// Owned; replaced snapshots live on with their last reader.
constinit std::shared_ptr<const TPropertyQuerySettings>* gSettings = nullptr;

}  // namespace

IConfigAccounts* SetConfigAccounts(IConfigAccounts* accounts) { return ServeSeam(gAccounts, accounts, "SetConfigAccounts"); }
IConfigServiceCalls* SetConfigServiceCalls(IConfigServiceCalls* calls) {
  return ServeSeam(gCalls, calls, "SetConfigServiceCalls");
}
IConfigMailFlow* SetConfigMailFlow(IConfigMailFlow* mailFlow) { return ServeSeam(gMailFlow, mailFlow, "SetConfigMailFlow"); }
IConfigContentSecurity* SetConfigContentSecurity(IConfigContentSecurity* security) {
  return ServeSeam(gSecurity, security, "SetConfigContentSecurity");
}
IConfigGroupware* SetConfigGroupware(IConfigGroupware* groupware) {
  return ServeSeam(gGroupware, groupware, "SetConfigGroupware");
}
IConfigPhoneSystem* SetConfigPhoneSystem(IConfigPhoneSystem* phoneSystem) {
  return ServeSeam(gPhoneSystem, phoneSystem, "SetConfigPhoneSystem");
}
IConfigVoIP* SetConfigVoIP(IConfigVoIP* voip) { return ServeSeam(gVoIP, voip, "SetConfigVoIP"); }
IConfigMessaging* SetConfigMessaging(IConfigMessaging* messaging) {
  return ServeSeam(gMessaging, messaging, "SetConfigMessaging");
}

// The type is spelled out because deduction would fail: the slot gives IConfigAccounts, the
// fallback TDefault<IConfigAccounts>.
IConfigAccounts& ConfigAccounts() { return Served<IConfigAccounts>(gAccounts, gDefaultAccounts); }
IConfigServiceCalls& ConfigServiceCalls() { return Served<IConfigServiceCalls>(gCalls, gDefaultCalls); }
IConfigMailFlow& ConfigMailFlow() { return Served<IConfigMailFlow>(gMailFlow, gDefaultMailFlow); }
IConfigContentSecurity& ConfigContentSecurity() {
  return Served<IConfigContentSecurity>(gSecurity, gDefaultSecurity);
}
IConfigGroupware& ConfigGroupware() { return Served<IConfigGroupware>(gGroupware, gDefaultGroupware); }
IConfigPhoneSystem& ConfigPhoneSystem() { return Served<IConfigPhoneSystem>(gPhoneSystem, gDefaultPhoneSystem); }
IConfigVoIP& ConfigVoIP() { return Served<IConfigVoIP>(gVoIP, gDefaultVoIP); }
IConfigMessaging& ConfigMessaging() { return Served<IConfigMessaging>(gMessaging, gDefaultMessaging); }

TProvisioningCipher SetProvisioningCipher(TProvisioningCipher cipher) {
  return ServeSeam(gCipher, cipher, "SetProvisioningCipher");
}
// The one slot without a fallback: the result may be null and must be tested before it is called.
TProvisioningCipher ProvisioningCipher() { return gCipher.load(); }

std::shared_ptr<const TPropertyQuerySettings> PropertyQuerySettings() {
  const std::lock_guard<std::mutex> lock(gSettingsLock);
  if (!gSettings)
    gSettings = new std::shared_ptr<const TPropertyQuerySettings>(std::make_shared<const TPropertyQuerySettings>());
  // The copy is made while the lock is held, so the snapshot gains its reader before a publisher
  // can replace it. A reader holding SIPPort 5060 keeps 5060 after 5070 is published; its next
  // call gets 5070.
  return *gSettings;
}

void PublishPropertyQuerySettings(const TPropertyQuerySettings& settings) {
  // Built before locking, so readers do not wait for the string copies, and a failed allocation
  // leaves the current snapshot in place.
  auto snapshot = std::make_shared<const TPropertyQuerySettings>(settings);
  const std::lock_guard<std::mutex> lock(gSettingsLock);
  // The empty holder is filled under the same lock, so no reader can copy a null snapshot.
  if (!gSettings) gSettings = new std::shared_ptr<const TPropertyQuerySettings>;
  *gSettings = std::move(snapshot);
}

void FinalizeConfigServices() {
  gAccounts.store(nullptr);
  gCalls.store(nullptr);
  gMailFlow.store(nullptr);
  gSecurity.store(nullptr);
  gGroupware.store(nullptr);
  gPhoneSystem.store(nullptr);
  gVoIP.store(nullptr);
  gMessaging.store(nullptr);
  gCipher.store(nullptr);
  const std::lock_guard<std::mutex> lock(gSettingsLock);
  // Drops only this reference; readers keep their copies. With the pointer null again, a later
  // query starts from defaults and a repeated finalisation does no harm.
  delete gSettings;
  gSettings = nullptr;
}

}  // namespace gs
