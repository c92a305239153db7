/*
 * Holds the replaceable parts the login code depends on: a settings snapshot, clock, sleeper,
 * three call interfaces and the system password check. Each replaceable call sits in an atomic
 * pointer where nullptr selects the default, so readers take no lock. Settings and the striped
 * account locks live in one heap object that exists only between InitializeAccountLogin and
 * FinalizeAccountLogin; outside that span default settings and a single fallback lock are used.
 */
#include "accounts/AccountUnitCalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "platform/DateTimeCore.h"
#include "platform/UserLogon.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr size_t kStateLockStripes = 64;

// SettingsLock guards only the Settings pointer; the snapshot behind it is const and is replaced,
// not edited. Settings starts non-null, so readers need no null check.
struct TLoginState {
  std::mutex SettingsLock;
  std::shared_ptr<const TLoginSettings> Settings = std::make_shared<const TLoginSettings>();
  std::array<std::mutex, kStateLockStripes> StateLocks;
};

TLoginState* gLoginState = nullptr;

class TDefaultAccountCalls final : public IAccountCalls {};
class TDefaultDirectoryCalls final : public IDirectoryCalls {};
class TDefaultServerMailCalls final : public IServerMailCalls {};
// The defaults and the pointers are constant-initialised, so they already work when static
// constructors of other units call in.
constinit TDefaultServerMailCalls gDefaultServerMailCalls;
constinit std::atomic<IServerMailCalls*> gServerMailCalls{nullptr};
constinit TDefaultAccountCalls gDefaultAccountCalls;
constinit TDefaultDirectoryCalls gDefaultDirectoryCalls;
constinit std::atomic<IAccountCalls*> gAccountCalls{nullptr};
constinit std::atomic<IDirectoryCalls*> gDirectoryCalls{nullptr};
constinit std::atomic<TLoginNowFunction> gNow{nullptr};
constinit std::atomic<TLoginSleepFunction> gSleep{nullptr};
constinit std::atomic<TSystemLogon> gSystemLogon{nullptr};

bool PamLogon(const std::string& user, const std::string& domain, const std::string& password) {
  return CheckPamLogon(TLogonConfig{}, domain.empty() ? user : user + "@" + domain, password);
}

}  // namespace

// ---- settings ----------------------------------------------------------------------

std::shared_ptr<const TLoginSettings> LoginSettings() {
  // Each call outside the unit's life builds a fresh set of defaults, so the result is not null
  // here either.
  if (!gLoginState) return std::make_shared<const TLoginSettings>();
  std::lock_guard<std::mutex> guard(gLoginState->SettingsLock);
  // The copied shared_ptr keeps this snapshot alive for the caller even if SetLoginSettings
  // replaces it meanwhile. Code that needs several settings to agree should hold one snapshot
  // instead of calling again for each.
  return gLoginState->Settings;
}

void SetLoginSettings(const TLoginSettings& settings) {
  // Without the state there is nowhere to keep the settings, so InitializeAccountLogin must run
  // first.
  if (!gLoginState) return;
  // The copy is made before the lock is taken, which leaves only the pointer swap inside it.
  auto snapshot = std::make_shared<const TLoginSettings>(settings);
  std::lock_guard<std::mutex> guard(gLoginState->SettingsLock);
  gLoginState->Settings = std::move(snapshot);
}

// ---- clock and sleeper ---------------------------------------------------------------

TDateTime LoginNow() {
  // Loaded once, so the null test and the call see the same pointer even if SetLoginClock runs in
  // between.
  const TLoginNowFunction now = gNow.load();
  // The zone offset looked up once a second (per thread): the same time.
  return now ? now() : NowLocalCached();
}

void LoginSleep(uint32_t milliseconds) {
  if (const TLoginSleepFunction sleep = gSleep.load()) return sleep(milliseconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetLoginClock(TLoginNowFunction now, TLoginSleepFunction sleep) {
  gNow.store(now);
  gSleep.store(sleep);
}

// ---- calls into later code -------------------------------------------------------------

bool IAccountCalls::IsPostmasterAlias(const TDomainConfig&, const std::string&) { return false; }
bool IAccountCalls::NTLMResponseValid(const std::string&, const std::string&, const std::string&) { return false; }
bool IAccountCalls::SyncLibraryAuthenticate(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&) {
  return false;
}
bool IAccountCalls::MailboxFolderExists(const std::string& folder) { return DirectoryExistsUtf8(folder, true); }
bool IAccountCalls::IsCiscoIntegrationEnabled(const std::string&) { return false; }

// The exchange hands back the previous object in one step, which lets a caller chain to it or
// restore it later. Ownership does not move: nothing here deletes either object.
IAccountCalls* SetAccountCalls(IAccountCalls* calls) { return gAccountCalls.exchange(calls); }
IAccountCalls& AccountCalls() {
  IAccountCalls* calls = gAccountCalls.load();
  return calls ? *calls : gDefaultAccountCalls;
}

bool IServerMailCalls::SendQuotaWarning(const std::string&, const std::string&) { return false; }
bool IServerMailCalls::SendServerMessage(const std::string&, const std::string&, const std::string&,
                                         const std::string&) {
  return false;
}

IServerMailCalls* SetServerMailCalls(IServerMailCalls* calls) { return gServerMailCalls.exchange(calls); }
IServerMailCalls& ServerMailCalls() {
  IServerMailCalls* calls = gServerMailCalls.load();
  return calls ? *calls : gDefaultServerMailCalls;
}

bool IDirectoryCalls::LDAPInitDriver() { return false; }
// The default does no parsing: the text comes back whole with port 389 and ssl off. Both outputs
// are set, so the caller never reads them uninitialised.
std::string IDirectoryCalls::LDAPSplitURL(const std::string& url, uint16_t& port, bool& ssl) {
  port = 389;
  ssl = false;
  return url;
}
TDirectoryHandle IDirectoryCalls::LDAPOpen(const std::string&, int32_t, bool) { return nullptr; }
int32_t IDirectoryCalls::LDAPBind(TDirectoryHandle, const std::string&, const std::string&, int32_t, bool) {
  // Any value but 0 means failure, so the default can never pass for a successful bind.
  return -1;
}
bool IDirectoryCalls::LDAPBindNTLM(TDirectoryHandle, const std::string&, const std::string&, bool) { return false; }
// Only the number is known here: code -1 gives "(-1) " with no text after it.
std::string IDirectoryCalls::LDAPErrorText(int32_t code) { return "(" + std::to_string(code) + ") "; }
void IDirectoryCalls::LDAPUnbind(TDirectoryHandle) {}

IDirectoryCalls* SetDirectoryCalls(IDirectoryCalls* calls) { return gDirectoryCalls.exchange(calls); }
IDirectoryCalls& DirectoryCalls() {
  IDirectoryCalls* calls = gDirectoryCalls.load();
  return calls ? *calls : gDefaultDirectoryCalls;
}

bool SystemLogon(const std::string& user, const std::string& domain, const std::string& password) {
  const TSystemLogon logon = gSystemLogon.load();
  return (logon ? logon : PamLogon)(user, domain, password);
}

void SetSystemLogon(TSystemLogon logon) { gSystemLogon.store(logon); }

// ---- secrets ------------------------------------------------------------------------

bool SecretsEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer one is visited; the length difference is folded
  // into the result instead of ending early.
  const size_t n = std::max(a.size(), b.size());
  // A length difference sets diff to 1 at the start, and OR can never clear a bit again. "ab"
  // against "abc" therefore stays unequal whatever the bytes give. The volatile keeps the compiler
  // from ending the loop early once diff is nonzero.
  volatile uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    // Past the end of the shorter value a 0 stands in, which keeps the index in range. A trailing
    // zero byte would match that 0, so the length test above is what tells such values apart.
    const uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    const uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    diff = static_cast<uint8_t>(diff | (x ^ y));
  }
  return diff == 0;
}

// ---- state ---------------------------------------------------------------------------

size_t AccountStateStripe(const std::string& folder) {
  // FNV-1a: std::hash need not give every process the same value.
  uint32_t hash = 2166136261u;
  for (const char c : folder) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  // The folder "a" hashes to 0xE40C292C, and the remainder by 64 is its low six bits, stripe 44.
  // Different folders can share a stripe, so a thread holding one account's lock must not take
  // another's: it may be the same non-recursive mutex.
  return hash % kStateLockStripes;
}

std::mutex& AccountStateLock(const std::string& folder) {
  // Before the start-up (and after the end) one lock serves every account.
  static constinit std::mutex fallback;
  if (!gLoginState) return fallback;
  return gLoginState->StateLocks[AccountStateStripe(folder)];
}

void InitializeAccountLogin() {
  if (!gLoginState) gLoginState = new TLoginState;
}

// Frees the mutexes that AccountStateLock hands out by reference, so no thread may still hold or
// wait for one. Snapshots already given out survive through their own shared_ptr.
void FinalizeAccountLogin() {
  delete gLoginState;
  gLoginState = nullptr;
}

}  // namespace gs
