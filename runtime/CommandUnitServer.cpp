/*
 * Answers how the server names itself to the outside and passes three kinds of requests on. The
 * naming helpers read ServerSettings, and greetings may be replaced per key from an override list.
 * That list is guarded by thread lock 0, while the antivirus notice state is guarded by
 * gIdentityLock, and the two are not held together here. An update notice passes a file, sender,
 * subject and interval check before settings are saved and the control service is told. An SMS is
 * turned into one URL-encoded request for the same service layer. ReleaseServerIdentity frees the
 * shared state.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/CommandUnitSettings.h"
#include "Components/Lib/ServerSettings.h"

namespace gs {

namespace {

constexpr const char* kGreetingLockTag = "CommandUnit_5813";
constexpr size_t kSenderMailboxLimit = 32;
constexpr size_t kBannerLimit = 127;

std::mutex gIdentityLock;
// Read under numbered thread lock 0, as its users expect.
constinit std::vector<TGreetingOverride>* gGreetingOverrides = nullptr;
// Null until SetAVUpdateTrustedSender runs, and stored as a lower-case bare address so that
// HandleAVUpdateNotice can compare it directly. Guarded by gIdentityLock.
constinit std::string* gAVTrustedSender = nullptr;
// Guarded by gIdentityLock.
constinit std::string* gLastAVUpdateFile = nullptr;
// Means something only while gAVUpdated is true, so zero is not mistaken for the time of a real
// update.
constinit int64_t gLastAVUpdateMs = 0;
constinit bool gAVUpdated = false;

// The steady clock does not follow changes of the wall clock, so setting the system time can
// neither shorten nor stretch the update interval.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. The searched text must not be empty.
void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

void SetGreetingOverrides(const std::vector<TGreetingOverride>& overrides) {
  // The copy is built and clipped before the lock is taken, which keeps the locked part down to a
  // pointer swap.
  auto* fresh = new std::vector<TGreetingOverride>(overrides);
  for (TGreetingOverride& o : *fresh) {
    o.Key = o.Key.substr(0, 255);
    o.Text = o.Text.substr(0, 255);
  }
  std::vector<TGreetingOverride>* old;
  {
    TThreadLockGuard guard(0, kGreetingLockTag);
    old = gGreetingOverrides;
    gGreetingOverrides = fresh;
  }
  // The old list can go after the lock is released: GreetingBannerAndHost walks the list only
  // under that lock, so no reader still holds the old pointer.
  delete old;
}

void SetAVUpdateTrustedSender(const std::string& address) {
  std::lock_guard<std::mutex> guard(gIdentityLock);
  if (!gAVTrustedSender) gAVTrustedSender = new std::string;
  *gAVTrustedSender = LowerCaseAscii(ExtractAddress(address, true));
}

void ReleaseServerIdentity() {
  ReleaseProductIdentity();
  {
    std::lock_guard<std::mutex> guard(gIdentityLock);
    // Resetting each pointer to null lets a later setter or notice allocate it again. Deleting a
    // null pointer does nothing, so values that were never set need no test.
    for (std::string** slot : {&gAVTrustedSender, &gLastAVUpdateFile}) {
      delete *slot;
      *slot = nullptr;
    }
    // This alone makes the stored time meaningless, so the next accepted notice is not held back
    // by the interval.
    gAVUpdated = false;
  }
  TThreadLockGuard guard(0, kGreetingLockTag);
  delete gGreetingOverrides;
  gGreetingOverrides = nullptr;
}

std::string ServerSenderAddress(const std::string& domain) {
  const TServerSettings& settings = ServerSettings();
  std::string address = settings.ServerSender;
  if (address.find('@') == std::string::npos) {
    // The given domain wins, and the primary domain is asked for only when it is empty. A sender
    // setting that already contains "@" skips this block and ignores the domain.
    std::string target = domain;
    if (target.empty()) {
      IDomainServices* domains = DomainServices();
      if (domains) target = domains->PrimaryDomain();
    }
    address = (address + "@").substr(0, kSenderMailboxLimit) + target;
  }
  const std::string name = EncodeHeaderValueIfNeeded(settings.ServerSenderName, "utf-8", meQuoted);
  return name + " " + ExtractAddress(address);
}

std::string ServerHostName() {
  std::string setting = ServerSettings().ServerHostSetting;
  // Only the text before the first semicolon counts: "mail.example.com; mx.example.com" gives
  // "mail.example.com", while "; mx.example.com" leaves nothing and gives "localhost".
  const size_t semicolon = setting.find(';');
  if (semicolon != std::string::npos) setting.resize(semicolon);
  setting = Trim(setting);
  return setting.empty() ? std::string(kLocalHostName) : setting;
}

std::string WebClientURL(const std::string& url, const std::string& path, bool secure, bool trailingSlash) {
  // path and secure matter only here. A configured URL is returned as it stands, apart from the
  // optional slash.
  if (url.empty()) return DefaultServerURL(path, secure, std::string(), std::string());
  return trailingSlash && !EndsWithSlash(url) ? url + "/" : url;
}

std::string DefaultServerURL(const std::string& path, bool secure, const std::string& host, const std::string& user) {
  const TServerSettings& settings = ServerSettings();
  std::string ip, hostName;
  uint16_t port = 0;
  // Port 0 goes in as "none given", and the branches below then fill in the configured port. An IP
  // address is preferred to a host name as the target.
  ParseAddressPort(host.empty() ? settings.ServerName : host, 0, ip, hostName, port, false);
  const std::string& target = ip.empty() ? hostName : ip;
  const std::string prefix = user.empty() ? std::string() : user + "@";
  std::string result;
  if (secure) {
    if (port == 0) port = settings.HTTPSPort;
    result = "https://" + prefix + target;
    if (port != 443 && port != 0) result += ":" + std::to_string(port);
  } else {
    if (port == 0) port = settings.HTTPPort;
    result = "http://" + prefix + target;
    if (port != 80 && port != 0) result += ":" + std::to_string(port);
  }
  return result + path;
}

std::string URLRootPart(const std::string& url, bool addSlash, bool withoutScheme) {
  if (url.empty()) return std::string();
  // With addSlash the whole URL is kept, path included, and withoutScheme has no effect.
  if (addSlash) return EndsWithSlash(url) ? url : url + "/";
  const size_t mark = url.find("://");
  if (mark == std::string::npos) return url;
  if (withoutScheme) {
    const std::string rest = url.substr(mark + 3);
    return rest.substr(0, rest.find('/'));
  }
  return url.substr(0, url.find('/', mark + 3));
}

void GreetingBannerAndHost(const std::string& key, std::string& banner, std::string& hostName) {
  // The defaults are set first, so each early return and a caught exception still leave usable
  // values in both outputs.
  banner = ProductBanner();
  hostName = ServerSettings().ServerName;
  if (key.empty()) return;
  try {
    TThreadLockGuard guard(0, kGreetingLockTag);
    if (!gGreetingOverrides) return;
    bool bannerFound = false, hostFound = false;
    for (const TGreetingOverride& o : *gGreetingOverrides) {
      if (o.Key != key) continue;
      if (o.IsHostName) {
        hostName = o.Text;
        hostFound = true;
      } else {
        banner = o.Text.size() > kBannerLimit ? o.Text.substr(0, kBannerLimit) : o.Text;
        bannerFound = true;
      }
      // Until both kinds are found, a later entry for the key replaces an earlier one of the same
      // kind; once both are found, further entries are not read.
      if (bannerFound && hostFound) break;
    }
  } catch (const std::exception&) {
    // The defaults stand.
  }
}

std::string ActiveSyncDBConnectionString(const std::string& folder) {
  std::string configured = ServerSettings().ActiveSyncDBConnection;
  // A configured connection string overrides both the folder argument and the calendar path.
  if (!configured.empty()) return configured;
  std::string base = folder;
  if (base.empty()) {
    IServiceRequests* requests = ServiceRequests();
    if (requests) base = requests->CalendarPath();
  }
  return kActiveSyncDBPrefix + base + kActiveSyncDBFile;
}

bool HandleAVUpdateNotice(const std::string& messageFile, const std::string& envelopeSender) {
  {
    std::lock_guard<std::mutex> guard(gIdentityLock);
    // The name is remembered before the sender is checked, so a refused file is not examined again
    // either. Only the latest name is kept.
    if (gLastAVUpdateFile && *gLastAVUpdateFile == messageFile) return false;
    if (!gLastAVUpdateFile) gLastAVUpdateFile = new std::string;
    *gLastAVUpdateFile = messageFile;
    // Anyone can write the Subject: only the configured sender counts.
    const std::string sender = LowerCaseAscii(ExtractAddress(envelopeSender, true));
    if (!gAVTrustedSender || gAVTrustedSender->empty() || sender != *gAVTrustedSender) return false;
  }
  // The header is read from disk with the lock released, so a slow file does not hold up other
  // users of the identity state.
  const std::string subject = GetHeaderValue(messageFile, "Subject: ", rhFirst, std::string(), std::string());
  if (!StartsWithStr(subject, kAVUpdateSubject, false)) return false;
  {
    std::lock_guard<std::mutex> guard(gIdentityLock);
    const int64_t now = MonotonicMs();
    // After an update at 100000 ms, a notice at 159999 is refused and one at 160000 accepted. The
    // time is claimed under the lock before the slow work starts, so two notices arriving together
    // cannot both pass.
    if (gAVUpdated && now - gLastAVUpdateMs < kAVUpdateMinIntervalMs) return false;
    gAVUpdated = true;
    gLastAVUpdateMs = now;
  }
  if (ISettingsStore* store = SettingsStore()) store->IncrementAVUpdateCounter();
  // gIdentityLock is already released here, which matters because SaveSettings takes thread lock 0
  // and may sleep between rename attempts.
  SaveSettings(true, false, kAVUpdateWho);
  IServiceRequests* requests = ServiceRequests();
  const bool sent = requests && requests->NotifyService(kControlServiceType, kAVUpdateMessage, 0, 0);
  char line[128];
  std::snprintf(line, sizeof(line), kAVUpdateLogText, sent ? kAVUpdateActivated : kAVUpdateNotActivated);
  RuntimeErrorLog(line);
  return sent;
}

bool SendSMSOverHTTP(const std::string& recipient, const std::string& text, const std::string& sender,
                     const std::string& user, const std::string& messageId, const std::string& name) {
  if (text.empty()) return false;
  std::string body = text;
  ReplaceAll(body, "\r\n", " ");
  ReplaceAll(body, "  ", " ");

  // A recipient may carry gateway parameters behind a question mark: "123?maxmsgs=3" gives the
  // number "123" and the parameters "maxmsgs=3".
  const size_t question = recipient.find('?');
  std::string params = question == std::string::npos ? std::string() : recipient.substr(question + 1);
  ReplaceAll(params, "?", "&");
  params = RemoveDuplicateParams(params);
  // The recipient's text may not pose as the server: only this code vouches
  // for the user, message id and name.
  std::string kept;
  size_t start = 0;
  while (start <= params.size() && !params.empty()) {
    // At the last item find returns npos, min turns it into the text's length, and start then
    // moves past the end, which stops the loop.
    const size_t end = std::min(params.find('&', start), params.size());
    const std::string item = params.substr(start, end - start);
    // The key is trimmed and lower-cased before the comparison, so " User=x" is dropped just like
    // "user=x".
    const std::string key = LowerCaseAscii(Trim(item.substr(0, item.find('='))));
    if (!item.empty() && key != "authenticated" && key != "user" && key != "msgid" && key != "name") {
      kept += (kept.empty() ? "" : "&") + item;
    }
    start = end + 1;
  }
  params = kept;
  // One message is the default limit, added only when the recipient's own parameters give no
  // value.
  if (URLParamValue("maxmsgs", params, '&', false, std::string(), true).empty()) params = "maxmsgs=1&" + params;
  // The vouched values are added after the filter above; added earlier, they would be removed with
  // the recipient's.
  if (!user.empty()) params = "authenticated=1&" + URLParamValue("user", params, '&', true, user, true);
  if (!messageId.empty()) params = "msgid=" + URLEncode(messageId) + "&" + params;
  if (!name.empty()) params = "name=" + URLEncode(name) + "&" + params;

  const std::string number = recipient.substr(0, question);
  const std::string request = "data=" + URLEncode(body) + "&number=" + URLEncode(number) +
                              "&sender=" + URLEncode(ExtractAddress(sender, true)) + "&" + params;
  IServiceRequests* requests = ServiceRequests();
  return requests && requests->CallControlCommand(kSMSCommandName, request);
}

}  // namespace gs
