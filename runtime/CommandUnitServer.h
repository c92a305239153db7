// Part of unit CommandUnit; include CommandUnit.h.
// The server's own identity (sender address, host name, web URLs, greeting
// texts) and small requests handed to other services (the SMS gateway).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/CommandUnitHooks.h"

namespace gs {

// IServiceRequests, which these helpers hand requests to, and the product
// banner and version are declared with the other hooks (CommandUnitHooks.h),
// where the settings save below this part reaches them too.

inline constexpr const char* kSMSCommandName = "SMSHTTP";
inline constexpr const char* kActiveSyncDBPrefix = "sqlite:";
inline constexpr const char* kActiveSyncDBFile = "activesync\\db\\sync.db";
inline constexpr const char* kLocalHostName = "localhost";
inline constexpr const char* kAVUpdateSubject = "Antivirus Active Update";
inline constexpr const char* kAVUpdateWho = "System/ActiveUpgradeTrigger";
inline constexpr const char* kAVUpdateLogText = "Active Update %s";
inline constexpr const char* kAVUpdateActivated = "activated";
inline constexpr const char* kAVUpdateNotActivated = "could not be activated";
inline constexpr int kControlServiceType = 2;
inline constexpr uint32_t kAVUpdateMessage = 1280;
// At most one antivirus update a minute, whoever asks.
inline constexpr int kAVUpdateMinIntervalMs = 60000;

// One greeting override: the banner or (IsHostName) the host name that the
// SMTP greeting of the given key shows.
struct TGreetingOverride {
  std::string Key;
  std::string Text;
  bool IsHostName = false;
};

void SetGreetingOverrides(const std::vector<TGreetingOverride>& overrides);
// The only envelope sender whose antivirus update notices count ("" the
// default: none do).
void SetAVUpdateTrustedSender(const std::string& address);
// Frees the values above (unit finalisation).
void ReleaseServerIdentity();

// "Name <address>"; a bare mailbox name gets the domain (the primary domain
// when none is given), a non-ASCII name becomes an encoded word.
std::string ServerSenderAddress(const std::string& domain);
// The first name of the host name setting, "localhost" when none.
std::string ServerHostName();
std::string WebClientURL(const std::string& url, const std::string& path, bool secure, bool trailingSlash);
// The web interface's URL on host (ServerName when empty), default ports left out.
std::string DefaultServerURL(const std::string& path, bool secure, const std::string& host, const std::string& user);
std::string URLRootPart(const std::string& url, bool addSlash, bool withoutScheme);
void GreetingBannerAndHost(const std::string& key, std::string& banner, std::string& hostName);
std::string ActiveSyncDBConnectionString(const std::string& folder);
// Hands an SMS to the control service's HTTP gateway; False for an empty text.
bool SendSMSOverHTTP(const std::string& recipient, const std::string& text, const std::string& sender,
                     const std::string& user, const std::string& messageId, const std::string& name);

// An antivirus update notice arriving as the message file from the envelope
// sender: counts, saves the settings and tells the control service when the
// Subject starts with the notice's phrase, the sender is the trusted one and
// no update ran within the last minute. A file is acted on once.
bool HandleAVUpdateNotice(const std::string& messageFile, const std::string& envelopeSender);

}  // namespace gs
