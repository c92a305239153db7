/*
 * Decides whether a SIP request may be accepted and serves the call objects that other units ask
 * for. IsTrustedRequest recognises requests that need no credentials; AuthenticateRequest checks
 * credentials, remembers the source on success and otherwise answers with a challenge. That memory
 * lives in the call table and is what later lets a registered device through without a new digest.
 * Nonces carry their own time and MAC, so CheckNonce needs no list of issued ones, only the
 * process key that InitializeSIPCallService must fill first. FindRedialNumber is separate and
 * reads the caller's monthly call log.
 */
#include "voip/SIPCallService.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitAuth.h"
#include "crypto/Hash.h"
#include "crypto/MD5.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "voip/RTPDump.h"
#include "voip/RTPRelay.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitMessage.h"
#include "voip/VoIPSettings.h"

namespace gs {

// ---- the holder's call objects ---------------------------------------------------

TSIPService::TSIPService()
    : CallTable(std::make_unique<TSIPCallTable>(LocationTable.get(), &SIPDebugLog)),
      RoundRobin(std::make_unique<TSIPRoundRobin>()),
      VOIPServicesSettings(std::make_unique<TVOIPServicesSettings>()),
      RTPDumpQueue(new TRTPDumpQueue) {}

// Defaulted here, where the headers of the owned types are included, because destroying a
// unique_ptr needs the complete type.
TSIPService::~TSIPService() = default;

// Null while there is no service, so callers have to test the result; the two accessors below
// behave the same way. The service keeps ownership.
TSIPCallTable* SIPCallTable() {
  TSIPService* service = SIPService();
  return service ? service->CallTable.get() : nullptr;
}

TSIPRoundRobin* SIPRoundRobin() {
  TSIPService* service = SIPService();
  return service ? service->RoundRobin.get() : nullptr;
}

TVOIPServicesSettings* VOIPServicesSettings() {
  TSIPService* service = SIPService();
  return service ? service->VOIPServicesSettings.get() : nullptr;
}

namespace {

constexpr const char* kTransportTLS = "TLS";
constexpr const char* kSchemeBasic = "Basic";
constexpr const char* kProxyChallengeStatus = "407 Proxy Authentication Required";
constexpr const char* kChallengeStatus = "401 Unauthorized";
constexpr size_t kNonceKeyBytes = 32;
constexpr size_t kNonceRandomBytes = 16;
// A nonce text longer than this is not one of ours.
constexpr size_t kMaxNonceLength = 256;

// The key of this process's nonces; made at start-up, never written out.
constinit char gNonceKey[kNonceKeyBytes] = {};

std::string NonceMAC(const std::string& body) {
  // The key is passed with its length because random bytes may include zeros, which would cut a C
  // string short.
  const std::string mac = HMACSHA256(std::string(gNonceKey, kNonceKeyBytes), body);
  return BufferToBase16(mac.data(), static_cast<int32_t>(mac.size()));
}

// Goes through all bytes instead of stopping at the first difference, so the time taken does not
// reveal how much of a MAC was right. Only a difference in length returns early.
bool SameInConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Both the noting and the asking of authenticated sources use this form, host:port/transport, so a
// change here applies to both. The same host on another port or transport counts as a different
// source.
std::string SourceKey(const TSIPInfo& message) {
  return message.RemoteAddress + ":" + std::to_string(message.RemotePort) + "/" + message.Transport;
}

int64_t UnixNow(TSIPCallTable& table) { return DateTimeToUnixTime(table.Now()); }

std::string Tag(const std::string& headerValue) { return GetHeaderParam(headerValue, "tag"); }

// The request belongs to the answered call's dialog and comes from one of
// its two parties.
bool InDialog(const TSIPCall& call, const TSIPInfo& message) {
  const std::string callID = GetHeader(message.Data, "Call-ID: ");
  // The callee's side may run under a Call-ID of its own, so either one identifies the call.
  if (callID != call.CallID && callID != call.CalleeCallID) return false;
  const std::string callerTag = Tag(GetHeader(call.INVITERequest, "From: "));
  const std::string calleeTag = Tag(GetHeader(call.INVITEResponse, "To: "));
  const std::string fromTag = Tag(GetHeader(message.Data, "From: "));
  const std::string toTag = Tag(GetHeader(message.Data, "To: "));
  // Without this test, a call with missing tags would match a request that has none either.
  if (callerTag.empty() || calleeTag.empty()) return false;
  // Either party may send within the dialog, and the callee's requests carry the two tags the
  // other way round.
  const bool tags = (fromTag == callerTag && toTag == calleeTag) || (fromTag == calleeTag && toTag == callerTag);
  const std::string source = message.RemoteAddress + ":" + std::to_string(message.RemotePort);
  return tags && (source == call.CallerIPPort || source == call.CalleeIPPort);
}

bool RegisteredAndAuthenticated(TSIPCallTable& table, TSIPInfo& message) {
  // The call table's lock comes before the location table's: ask it first.
  if (!table.IsAuthenticatedSource(SourceKey(message))) return false;
  TSIPLocationTable* locations = table.Locations();
  if (!locations) return false;
  const std::string from = ExtractSIPAddress(GetHeader(message.Data, "From: "), true, false, true);
  // The lock is held through the loop because location points into the table and the match below
  // also writes to a contact.
  std::lock_guard guard(locations->Lock);
  TSIPLocation* location = locations->FindLocation(from);
  if (!location) return false;
  for (TSIPContact& contact : location->Contacts)
    if (contact.IP == message.RemoteAddress && contact.Port == message.RemotePort &&
        contact.Transport == message.Transport) {
      contact.Hops = 1;
      return true;
    }
  return false;
}

// The account whose digest the credentials carry, allowed to use SIP from
// the message's source.
bool VerifyAccountDigest(const TSIPInfo& message, const std::string& credentials, const std::string& extended,
                         TUserSetting& account, std::string& domain) {
  // On success, account and domain describe the user named in the credentials; callers use them to
  // register the location or to compare an address, so they count only when the result is true.
  const std::string user = GetDigestParam("username", credentials);
  if (user.empty()) return false;
  if (!AuthenticateUser(gmDIGESTMD5, user, extended, extended, account, domain, std::string(), true,
                        user.find('@') != std::string::npos, true, nullptr, stSIP, message.RemoteAddress, nullptr))
    return false;
  return CheckLoginAllowed(account, catSIP, domain, message.RemoteAddress, false);
}

bool DigestAccount(TSIPInfo& message, const std::string& credentials, const std::string& extended, bool proxy,
                   const std::string& address, const std::string& callID, bool addToLocation,
                   TSIPLocationTable* locations) {
  TUserSetting account;
  std::string domain;
  if (!VerifyAccountDigest(message, credentials, extended, account, domain)) return false;
  // The location is stored under the account's alias and domain, and only after the digest has
  // been verified. Without a location table the result is still true.
  if (addToLocation && locations)
    locations->RegisterLocation(message, callID, address, account.Get(TUserSetting::Alias), domain, nullptr, proxy);
  return true;
}

// A digest answer counts only for the realm this request is challenged
// with: a response computed for another realm proves nothing here.
bool IsChallengedRealm(const TSIPInfo& message, const std::string& credentials) {
  const std::string realm = GetDigestParam("realm", credentials);
  // Challenge puts the same Host into the first placeholder of its template, which is why the
  // comparison is made with it. A missing realm is refused.
  return !realm.empty() && SameTextAscii(realm, message.Host);
}

void Challenge(TSIPInfo& message, bool proxy, TSIPCallTable& table) {
  const auto respond = SIPEntries().Response;
  // Without a server or a response entry there is no way to answer, and the request is refused
  // with no challenge sent.
  if (!message.Server || !respond) return;
  const std::string nonce = MakeNonce(std::string(), UnixNow(table));
  std::string value = kSIPDigestChallenge;
  // Each pass fills the first "%s" still left, so the order of the parts must follow the template.
  // With fewer than three placeholders, replace would throw.
  for (const std::string& part : {message.Host, nonce, MD5String(nonce, true)}) {
    const size_t at = value.find("%s");
    value.replace(at, 2, part);
  }
  // The status and the header belong together: 407 goes with Proxy-Authenticate, 401 with
  // WWW-Authenticate.
  if (proxy) respond(message, kProxyChallengeStatus, "Proxy-Authenticate: ", value);
  else respond(message, kChallengeStatus, "WWW-Authenticate: ", value);
}

// Context that FindRedialNumber passes through the void pointer. Number is a reference, so the
// rule must not outlive the string it was made from.
struct TRedialRule {
  const std::string& Number;
  TSIPRegex Kind;
  bool URINotRegistered;
};

// Serves as the Skip callback of RedialNumberFromLog: true means the logged value is itself a
// redial code, which would otherwise be dialled again.
bool MatchesRedialRule(const std::string& value, void* context) {
  const auto* rule = static_cast<const TRedialRule*>(context);
  return MatchRuleNumber(value, rule->Number, rule->Kind, rule->URINotRegistered);
}

// ---- entries served to the units built before the call table ------------------------

void CallerContext(const TSIPCall& Call, std::string& Address, uint16_t& Port, std::string& Transport) {
  Address = Call.CallerIPPort;
  Port = Call.CallerPort;
  Transport = Call.Caller.Transport;
}

// Use runs inside the table's WithCall and gets a pointer to the call's own targets, so it must
// not keep the branches after it returns. The result is false when there is no call table.
bool WithCallBranches(const std::string& CallID, const std::function<void(TSIPCallBranches&)>& Use) {
  TSIPCallTable* table = SIPCallTable();
  return table && table->WithCall(CallID, [&](TSIPCall& call) {
    TSIPCallBranches branches{call.Status == scsAnswered, call.TargetRounds, &call.Targets};
    Use(branches);
  });
}

}  // namespace

// ---- nonces --------------------------------------------------------------------

std::string MakeNonce(const std::string& Text, int64_t Now) {
  (void)Text;
  char random[kNonceRandomBytes];
  RandomBytes(random, sizeof(random));
  // The layout is time;random;MAC, with the 16 random bytes written as 32 hex digits. They make
  // two nonces of the same second differ.
  const std::string body =
      std::to_string(Now) + ";" + BufferToBase16(random, static_cast<int32_t>(sizeof(random)));
  return Base64EncodeStr(body + ";" + NonceMAC(body));
}

bool CheckNonce(const std::string& Nonce, int64_t Now) {
  if (Nonce.empty() || Nonce.size() > kMaxNonceLength) return false;
  const std::string text = Base64DecodeStr(Nonce);
  // The body contains a ";" itself, so the MAC starts after the last one, while the time ends at
  // the first.
  const size_t macAt = text.rfind(';');
  if (macAt == std::string::npos) return false;
  const std::string body = text.substr(0, macAt);
  // The MAC is checked before the time is read, so the number parsed below comes from a nonce made
  // with this process's key. Nonces from before a restart fail here.
  if (!SameInConstantTime(NonceMAC(body), text.substr(macAt + 1))) return false;
  const size_t timeEnd = body.find(';');
  const std::string timeText = body.substr(0, timeEnd);
  // Nineteen digits can still exceed int64_t; strtoll then returns the largest value, which the
  // check against Now refuses as lying in the future.
  if (timeText.empty() || timeText.size() > 19 ||
      !std::all_of(timeText.begin(), timeText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int64_t made = std::strtoll(timeText.c_str(), nullptr, 10);
  // A nonce exactly kSIPNonceLifeSeconds old still passes; one from the future does not.
  return made <= Now && Now - made <= kSIPNonceLifeSeconds;
}

// ---- trust and authentication ------------------------------------------------------

bool IsTrustedRequest(TSIPInfo& Message, bool TrustRegistered) {
  TSIPCallTable* table = SIPCallTable();
  if (!table) return false;
  try {
    const std::string callID = GetHeader(Message.Data, "Call-ID: ");
    bool dialog = false;
    // The flag stays false when the table has no such call, and a call that is not answered yet
    // does not count as a dialog.
    table->WithCall(callID, [&](TSIPCall& call) { dialog = call.Status == scsAnswered && InDialog(call, Message); });
    if (dialog) return true;
    const std::string method = MessageWord(Message.Data, 0);
    // SIP gives these two no challenge round: an ACK gets no response, and a CANCEL cannot be sent
    // again with credentials.
    if (method == "ACK" || method == "CANCEL") return true;
    // Either the caller's argument or the setting is enough to let registered devices through.
    if (TrustRegistered || VoIPSettings().TrustRegisteredDevices) return RegisteredAndAuthenticated(*table, Message);
  } catch (...) {
  }
  return false;
}

bool AuthenticateRequest(TSIPInfo& Message, bool Proxy, const std::string& Address, const std::string& CallID,
                         const std::string& Method, bool AddToLocation) {
  TSIPCallTable* table = SIPCallTable();
  if (!table) return false;
  bool accepted = false;
  try {
    // A proxy request may still carry its answer in Authorization, so that header is the fallback.
    std::string credentials = Proxy ? GetHeader(Message.Data, "Proxy-Authorization: ") : std::string();
    if (credentials.empty()) credentials = GetHeader(Message.Data, "Authorization: ");
    if (!credentials.empty()) {
      const TVoIPSettings& settings = VoIPSettings();
      const auto device = SIPEntries().AuthenticateDevice;
      const bool basic = SameTextAscii(MessageWord(credentials, 0), kSchemeBasic);
      // Basic credentials that the settings do not allow enter neither branch, so accepted stays
      // false and the digest challenge goes out.
      if (basic && settings.SIPBasicAuth && !settings.BasicAuthDenied) {
        // A password in the clear only over TLS; elsewhere the digest
        // challenge follows.
        accepted = Message.Transport == kTransportTLS && device &&
                   device(Message, CallID, Address, credentials, gmPASS, Proxy, AddToLocation);
      } else if (!basic) {
        const std::string nonce = GetDigestParam("nonce", credentials);
        if (IsChallengedRealm(Message, credentials) && CheckNonce(nonce, UnixNow(*table))) {
          // The digest covers the request method, which the credentials do not contain, so it is
          // appended for the check together with the algorithm.
          const std::string extended = credentials + ",algorithm=md5,method=" + Method;
          // Devices are asked first; an account's digest is tried only when no device accepts.
          accepted = (device && device(Message, CallID, Address, extended, gmDIGESTMD5, Proxy, AddToLocation)) ||
                     DigestAccount(Message, credentials, extended, Proxy, Address, CallID, AddToLocation,
                                   table->Locations());
          // A nonce count is taken once: a replayed answer is refused.
          if (accepted) accepted = table->TakeNonceCount(nonce, GetDigestParam("nc", credentials));
        }
      }
    }
    if (accepted) table->NoteAuthenticatedSource(SourceKey(Message));
    else Challenge(Message, Proxy, *table);
  } catch (...) {
    // An exception refuses the request even if the credentials had been accepted by then.
    accepted = false;
  }
  return accepted;
}

// Checks a claimed address without side effects such as a challenge, a registration or a noted
// source. It accepts account digests only, not devices or Basic. It does take the nonce count, so
// it fails for a message whose count has been taken already.
bool DigestAuthenticatedAs(TSIPInfo& Message, const std::string& Address) {
  TSIPCallTable* table = SIPCallTable();
  const size_t at = Address.find('@');
  if (!table || at == std::string::npos) return false;
  try {
    std::string credentials = GetHeader(Message.Data, "Proxy-Authorization: ");
    if (credentials.empty()) credentials = GetHeader(Message.Data, "Authorization: ");
    if (credentials.empty() || SameTextAscii(MessageWord(credentials, 0), kSchemeBasic)) return false;
    const std::string nonce = GetDigestParam("nonce", credentials);
    if (!IsChallengedRealm(Message, credentials) || !CheckNonce(nonce, UnixNow(*table))) return false;
    const std::string extended = credentials + ",algorithm=md5,method=" + MessageWord(Message.Data, 0);
    TUserSetting account;
    std::string domain;
    if (!VerifyAccountDigest(Message, credentials, extended, account, domain)) return false;
    // Another account's valid credentials prove nothing about this one.
    if (!SameTextAscii(Address.substr(at + 1), domain) ||
        !HasCommonItem(account.Get(TUserSetting::Alias), Address.substr(0, at), ';'))
      return false;
    return table->TakeNonceCount(nonce, GetDigestParam("nc", credentials));
  } catch (...) {
    return false;
  }
}

// ---- redial ------------------------------------------------------------------------

bool FindRedialNumber(const TSIPInfo& Message, const std::string& RuleNumber, TSIPRegex Kind, bool URINotRegistered,
                      std::string& Number, TDateTime Now) {
  try {
    const std::string from = ExtractSIPAddress(GetHeader(Message.Data, "From: "), true, false, true);
    const std::string folder = CallLogAccountFolder(from);
    if (folder.empty()) return false;
    // Only the existence of this month's file decides which month is read. If the file is there
    // but holds no usable number, the month before is not tried.
    std::string fileName = folder + kSIPCallLogFolder + CallLogMonthFile(Now);
    if (!FileExistsUtf8(fileName, true)) {
      // The calendar month before, whatever day of this month it is.
      TDecodedDateTime today;
      TDateTime firstOfMonth = 0;
      if (!TryDecodeDateTime(Now, today) || !TryEncodeDate(today.Year, today.Month, 1, firstOfMonth)) return false;
      // One day before the first is the last day of the month before: for 31 March 2016 that is 29
      // February, hence "201602.log".
      fileName = folder + kSIPCallLogFolder + CallLogMonthFile(firstOfMonth - 1);
      if (!FileExistsUtf8(fileName, true)) return false;
    }
    TRedialRule rule{RuleNumber, Kind, URINotRegistered};
    return RedialNumberFromLog(LoadFileToString(fileName, false, false, false), MatchesRedialRule, &rule, Number);
  } catch (...) {
    return false;
  }
}

// ---- the unit ------------------------------------------------------------------------

void InitializeSIPCallService() {
  // Must run before the first nonce is made. Running it again would change the key and invalidate
  // the nonces already handed out.
  RandomBytes(gNonceKey, sizeof(gNonceKey));
  TSIPEntries entries = SIPEntries();
  entries.WithCall = WithCallBranches;
  entries.CallerContext = CallerContext;
  SetSIPEntries(entries);
}

void FinalizeSIPCallService() {
  // Clears just the two entries this unit installed and leaves the others as they are.
  TSIPEntries entries = SIPEntries();
  entries.WithCall = nullptr;
  entries.CallerContext = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
