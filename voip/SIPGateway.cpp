/*
 * Connects the server to outside SIP providers: it keeps an account registered at each provider,
 * sends outgoing requests there and takes in the calls that arrive for those accounts. Timer
 * drives ProcessRegister, and GwLocalResponseEntry passes the provider's answers to
 * ProcessLocalResponse, which may register once more with credentials. RouteGatewayRequest picks
 * the gateway for a request, ProcessRequest adds the target, and PostProcessRequest rewrites the
 * packet before it leaves. GatewayResponse handles the way back, where a provider's challenge is
 * either handed to the caller with a wrapped nonce or answered by a replayed INVITE. Registration
 * state is shared between threads under each gateway's CS, and InitializeSIPGateway must run
 * before the request processing can reach the entries.
 */
#include "voip/SIPGateway.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "crypto/MD5.h"
#include "platform/DateTimeCore.h"
#include "voip/SIPCallService.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocationTable.h"
#include "voip/SIPLocationTargets.h"
#include "voip/SIPRequest.h"
#include "voip/SIPSend.h"
#include "voip/SIPService.h"
#include "voip/SIPToolsAddress.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitInfo.h"
#include "voip/SIPUnitMessage.h"

namespace gs {

namespace {

constexpr const char* kGwRegister = "REGISTER";
constexpr const char* kGwInvite = "INVITE";
constexpr const char* kGwSIPVersion = "SIP/2.0";
constexpr const char* kGwDigestAlgorithm = "MD5";
constexpr const char* kGwQopAuth = "auth";
// Credentials of a simulated INVITE only carry the nonce until the gateway
// puts its own in their place.
constexpr const char* kGwPlaceholder = "none";
// TDateTime counts in days, so a span in seconds is divided by this before it is added to a time.
constexpr double kGwSecondsPerDay = 86400.0;

std::atomic<TGatewayClock> gGatewayClock{nullptr};

TDateTime GwGatewayNow() {
  // The clock is loaded once into a local, so a SetGatewayClock(nullptr) on another thread cannot
  // turn it null between the test and the call.
  const TGatewayClock clock = gGatewayClock.load();
  return clock ? clock() : NowLocal();
}

// Without the delimiter find returns npos and substr keeps the whole text, so callers need not
// test for it first.
std::string GwCutAt(const std::string& Text, char Delimiter) { return Text.substr(0, Text.find(Delimiter)); }

std::string GwWithoutScheme(const std::string& Text) {
  // Five characters are enough to hold the longer scheme, "sips:". Only this copy is lowered; the
  // returned address keeps its case.
  const std::string lower = LowerCaseAscii(Text.substr(0, 5));
  if (lower.starts_with("sips:")) return Text.substr(5);
  if (lower.starts_with("sip:")) return Text.substr(4);
  return Text;
}

// user@host of a header value: brackets, scheme, port and parameters gone.
std::string GwHeaderAddress(const std::string& Value) {
  return ExtractSIPAddress(GwCutAt(ExtractSIPAddress(Value, false, true, false), ';'), true, false, true);
}

std::string GwLocalPart(const std::string& Address) { return GwCutAt(Address, '@'); }

// A text without "@" is taken as a bare host and returned whole, so "host" and "user@host" both
// give "host".
std::string GwDomainPart(const std::string& Address) {
  const size_t at = Address.find('@');
  return at == std::string::npos ? Address : Address.substr(at + 1);
}

// A value written between double quotes: quotes and line breaks from a
// peer's challenge would end the value or the header.
std::string GwQuoted(const std::string& Value) {
  std::string text;
  // Backslashes go as well: one at the end of the value would escape the closing quote.
  for (const char c : Value)
    if (c != '"' && c != '\r' && c != '\n' && c != '\\') text += c;
  return "\"" + text + "\"";
}

// Replaces Name=... (up to the next "," or the end) in a header value.
bool GwReplaceValueParam(std::string& Value, const std::string& Name, const std::string& NewValue) {
  const size_t start = Value.find(Name + "=");
  if (start == std::string::npos) return false;
  const size_t end = Value.find(',', start);
  Value.replace(start, end == std::string::npos ? std::string::npos : end - start, Name + "=" + GwQuoted(NewValue));
  return true;
}

// "102 INVITE" gives 102. A missing header or a value that is not a number makes stol throw and
// gives 0, which ProcessLocalResponse then treats as older than the current REGISTER.
int32_t GwCSeqNumber(const std::string& Message) {
  const std::string value = Trim(GetHeader(Message, "CSeq: "));
  try {
    return static_cast<int32_t>(std::stol(GwCutAt(value, ' ')));
  } catch (...) {
    return 0;
  }
}

std::string GwCSeqMethod(const std::string& Message) {
  const std::string value = Trim(GetHeader(Message, "CSeq: "));
  const size_t blank = value.find(' ');
  return blank == std::string::npos ? std::string() : Trim(value.substr(blank + 1));
}

// A snapshot of the holder's list: gateways are added before the service's
// threads start and freed after they are joined, so the pointers outlive
// every scan.
std::vector<TSIPGateway*> GwGatewayList() {
  // The list lock is held only while the pointers are copied, so callers can take a gateway's CS,
  // add targets or send answers without holding it.
  std::vector<TSIPGateway*> list;
  TSIPService* service = SIPService();
  if (!service) return list;
  std::lock_guard guard(service->GatewaysLock);
  for (const auto& gateway : service->Gateways) list.push_back(gateway.get());
  return list;
}

// The request's caller is one the server knows: a phone of a trusted
// registration, an in-dialog party, a source of the bypass list, or a
// sender whose credentials were just checked (a failed check challenges).
// An anonymous request gets "403 Forbidden".
bool GwCallerVouched(TSIPInfo& Message, const std::string& From) {
  if (IsTrustedRequest(Message, true) || IsSIPSecurityBypassed(Message)) return true;
  const bool hasCredentials = !GetHeader(Message.Data, "Proxy-Authorization: ").empty() ||
                              !GetHeader(Message.Data, "Authorization: ").empty();
  if (hasCredentials)
    return AuthenticateRequest(Message, true, From, GetHeader(Message.Data, "Call-ID: "), Message.Command, false);
  // The refusal is sent here, so a caller that gets false must stop and send no answer of its own.
  if (Message.Server) Message.Server->Response(kStatusForbidden, 0, std::string(), false);
  return false;
}

}  // namespace

// Returns the clock that was set before, so the caller can put it back. nullptr switches back to
// the local time.
TGatewayClock SetGatewayClock(TGatewayClock Clock) { return gGatewayClock.exchange(Clock); }

// ---- nonces handed on to callers ---------------------------------------------------

std::string WrapGatewayNonce(const std::string& Nonce) {
  return Base64EncodeStr(FileDateText() + ";" + MakeNonce(std::string(), std::time(nullptr)) + ";" +
                         Base64EncodeStr(Nonce));
}

// Takes the third field. The decoded text "A;B;bm9uY2U=" has its separators at 1 and 3, so the
// rest from 4 on is decoded to "nonce". With fewer than two separators the result is empty, which
// ProcessAuthorization takes as no new nonce to write.
std::string UnwrapGatewayNonce(const std::string& Wrapped) {
  const std::string text = Base64DecodeStr(Wrapped);
  const size_t first = text.find(';');
  if (first == std::string::npos) return std::string();
  const size_t second = text.find(';', first + 1);
  if (second == std::string::npos) return std::string();
  return Base64DecodeStr(GwCutAt(text.substr(second + 1), ';'));
}

// ---- TSIPGateway ---------------------------------------------------------------------

TSIPGateway::TSIPGateway() = default;

void TSIPGatewayDeleter::operator()(TSIPGateway* Gateway) const { delete Gateway; }

std::string TSIPGateway::GetAuthorizationData(const std::string& UserName, const std::string& Password,
                                              const std::string& URI, const std::string& Command,
                                              const std::string& Nonce, const std::string& Opaque,
                                              const std::string& Realm, const std::string& Qop, int32_t NCount) {
  // Without a nonce there has been no challenge to answer. The empty result tells ProcessRegister
  // to leave the credentials header out.
  if (Nonce.empty()) return std::string();
  std::string cnonce, nc;
  // cnonce and nc belong to the digest only when the challenge named a qop. Otherwise both stay
  // empty in the calculation and are left out of the header value below.
  if (!Qop.empty()) {
    cnonce = MD5String(NewSIPCallID(), true);
    char digits[16];
    // A count of 0 stands for the first use and is written as "00000001". The buffer holds the
    // longest int32_t, sign included.
    std::snprintf(digits, sizeof digits, "%.8d", NCount == 0 ? 1 : NCount);
    nc = digits;
  }
  const std::string response = DigestAuthResponse(Password, UserName, Realm, Nonce, cnonce, nc, Qop, URI,
                                                  kGwDigestAlgorithm, Command, std::string(), 0);
  // nonce is written ahead of cnonce because GwReplaceValueParam takes the first "nonce=" it
  // finds, and that text also occurs inside "cnonce=".
  std::string value = "Digest username=" + GwQuoted(UserName) + ",realm=" + GwQuoted(Realm) + ",nonce=" + GwQuoted(Nonce) +
                      ",uri=" + GwQuoted(URI) + ",response=" + GwQuoted(response) + ",opaque=" + GwQuoted(Opaque) +
                      ",algorithm=" + kGwDigestAlgorithm;
  if (!Qop.empty()) value += ",cnonce=" + GwQuoted(cnonce) + ",nc=" + nc + ",qop=" + GwQuoted(Qop);
  return value;
}

std::string TSIPGateway::GetAuthorization(const std::string& URI, const std::string& Command,
                                          const std::string& Nonce, const std::string& Opaque,
                                          const std::string& Realm, const std::string& Qop) const {
  return GetAuthorizationData(Struct.User, Struct.Pass, URI, Command, Nonce, Opaque, Realm, Qop, 0);
}

// Reads the challenge of a 401 or 407 response, or the credentials of a request, into the output
// parameters and can rewrite realm and nonce in the message on the way. False means there was
// nothing to read; Header and ProxyAuth may be set by then, but nonce, opaque, realm and qop are
// untouched. Flags of 0 with an empty ReplaceRealm only read.
bool TSIPGateway::ProcessAuthorization(TSIPInfo& Message, bool& ProxyAuth, std::string& Header, std::string& Nonce,
                                       std::string& Opaque, std::string& Realm, std::string& Qop,
                                       const std::string& ReplaceRealm, int32_t Flags) {
  if (Message.Response) {
    if (Message.ResponseCode == 401) {
      Header = "WWW-Authenticate: ";
      ProxyAuth = false;
    } else if (Message.ResponseCode == 407) {
      Header = "Proxy-Authenticate: ";
      ProxyAuth = true;
    } else {
      return false;
    }
  } else if (!GetHeader(Message.Data, "Proxy-Authorization: ").empty()) {
    Header = "Proxy-Authorization: ";
    ProxyAuth = true;
  } else {
    Header = "Authorization: ";
    ProxyAuth = false;
  }
  std::string value = GetHeader(Message.Data, Header);
  if (value.empty()) return false;
  Nonce = GetHeaderParam(value, "nonce", ',');
  Opaque = GetHeaderParam(value, "opaque", ',');
  Realm = GetHeaderParam(value, "realm", ',');
  Qop = GetHeaderParam(value, "qop", ',');
  // Whatever quality the peer names, "auth" is used from here on, so an offer such as
  // "auth,auth-int" is answered with auth.
  if (!Qop.empty()) Qop = kGwQopAuth;
  bool changed = false;
  if (!ReplaceRealm.empty()) changed = GwReplaceValueParam(value, "realm", ReplaceRealm);
  std::string newNonce;
  // Here the output Nonce changes too: the caller of this method gets the provider's own nonce,
  // and the same value goes into the message.
  if (Flags & kAuthorizationUnwrapNonce) {
    Nonce = UnwrapGatewayNonce(Nonce);
    newNonce = Nonce;
  }
  // Only the message gets the wrapped nonce. The output Nonce stays as the provider sent it, which
  // lets SimulateInvite wrap it itself without wrapping twice.
  if (Flags & kAuthorizationWrapNonce) newNonce = WrapGatewayNonce(Nonce);
  // The replacement must stand to the left of "||". The other way round, a realm already replaced
  // would short-circuit the expression and the nonce would stay as it was.
  if (!newNonce.empty()) changed = GwReplaceValueParam(value, "nonce", newNonce) || changed;
  if (changed) ReplaceHeader(Message.Data, Header, value, true, false);
  return true;
}

// Builds a REGISTER under CS and sends it after the lock is released. Timer passes no challenge;
// ProcessLocalResponse passes the failed answer, whose nonce, opaque, realm and qop are kept in
// the gateway, so later refreshes send credentials at once instead of waiting to be challenged
// again.
void TSIPGateway::ProcessRegister(const TSIPInfo* Challenge) {
  TSIPServer server;
  std::string packet, destination;
  {
    std::lock_guard guard(CS);
    // A gateway set to work without registration counts as registered and sends nothing.
    if (Struct.NoRegister) {
      Registered = true;
      return;
    }
    // The Call-ID is made once and then kept, since GwLocalResponseEntry finds the gateway by it.
    // RCSeq is otherwise raised only by ProcessLocalResponse, so a REGISTER that got no answer is
    // repeated with the same number.
    if (RCallID.empty()) {
      RCallID = NewSIPCallID() + "@" + Struct.Server;
      ++RCSeq;
    }
    const std::string serverURI = MakeSIPURI(Struct.Server, false);
    const std::string account = MakeSIPURI(Struct.User + "@" + Struct.Server, true);
    packet = std::string(kGwRegister) + " " + serverURI + " " + kGwSIPVersion + "\r\n\r\n";
    AddHeader(packet, "From: ", account + ";tag=" + FileDateText());
    AddHeader(packet, "To: ", account);
    // Struct.Contact can grow into a list separated by ";". Its first entry is the configured
    // contact and the only one registered.
    AddHeader(packet, "Contact: ", MakeSIPURI(GwCutAt(Struct.Contact, ';'), true));
    AddHeader(packet, "Call-ID: ", RCallID);
    AddHeader(packet, "CSeq: ", std::to_string(RCSeq) + " " + kGwRegister);
    // An expiry of 0 asks the provider to remove the registration.
    AddHeader(packet, "Expires: ", std::to_string(Unregister ? 0 : Struct.Expire));
    AddHeader(packet, "Content-Length: ", "0");
    AddHeader(packet, "User-Agent: ", kSIPUserAgent);
    if (Challenge) {
      // ProcessAuthorization needs a message it may change, so it works on a copy. For a code
      // other than 401 or 407 it returns false and the values of the last challenge stay in use.
      TSIPInfo challenge = *Challenge;
      std::string header;
      ProcessAuthorization(challenge, Proxy, header, nonce, opaque, realm, qop, std::string(), 0);
    }
    const std::string auth = GetAuthorization(serverURI, kGwRegister, nonce, opaque, realm, qop);
    if (!auth.empty()) AddHeader(packet, Proxy ? "Proxy-Authorization: " : "Authorization: ", auth);
    destination = Struct.Proxy.empty() ? Struct.Server : Struct.Proxy;
    uint16_t port = 0;
    const std::string host = SplitSIPHostPort(destination, port);
    // The branch is kept for GwLocalResponseEntry, which accepts an answer only when its Via
    // carries the same one.
    RBranch = GetBranch(packet);
    AddHeader(packet, "Via: ",
              std::string(kGwSIPVersion) + "/UDP " + GetOwnAddress(&server.Info, host, kOwnAddressSignalling, "") +
                  ":" + GetSIPPortText(std::string()) + ";rport;branch=" + RBranch,
              true);
  }
  // Where the answer must come from is known before the REGISTER leaves:
  // the provider's challenge can be processed on the receiving thread
  // before SendPacket returns here.
  server.BeforeSend = [this](const std::string& Address, uint16_t Port) {
    std::lock_guard guard(CS);
    RemoteAddress = Address;
    RemotePort = Port;
  };
  // Sent outside the gateway's lock: the send takes the call table's.
  server.SendPacket(packet, destination, "UDP", kSendNoSDPProxy);
  // A send that failed before its destination was known leaves no source.
  if (server.Info.DestAddress.empty()) server.BeforeSend(server.Info.DestAddress, server.Info.DestPort);
}

// Keeps the registration alive; it has to be called regularly, since nothing here schedules the
// next refresh.
void TSIPGateway::Timer() {
  {
    std::lock_guard guard(CS);
    if (!Struct.Active) return;
    const TDateTime now = GwGatewayNow();
    // With Expire at 3600, calls up to 3480 seconds after the last success do nothing, later ones
    // send a new REGISTER, and after 3660 seconds without success the gateway no longer counts as
    // registered. With Expire below 120 the refresh is due at once, so each call sends.
    if (Registered && now > TimeStamp + (Struct.Expire + 60) / kGwSecondsPerDay) Registered = false;
    if (Registered && now <= TimeStamp + (Struct.Expire - 120) / kGwSecondsPerDay) return;
  }
  ProcessRegister(nullptr);
}

// Advances the registration by one answer. The decision is made under CS, while the new REGISTER
// goes out after the lock is released, because ProcessRegister takes CS itself and must send
// without it.
void TSIPGateway::ProcessLocalResponse(TSIPInfo& Message) {
  bool answer = false;
  {
    std::lock_guard guard(CS);
    // A gateway that was switched off still has to take the answer to its own removal.
    if (!Struct.Active && !Unregister) return;
    // RCSeq moves on once an answer is dealt with, so a repeated copy is dropped: after the 200
    // for number 5 RCSeq is 6, and a second 200 for 5 is too old.
    if (GwCSeqMethod(Message.Data) != kGwRegister || GwCSeqNumber(Message.Data) < RCSeq) return;
    const int32_t code = Message.ResponseCode;
    // The same failure again is not answered, which ends the exchange when credentials are
    // refused: the first 401 sends them, and a second 401 stops here. The second such repeat
    // clears LastResponse, so that the next failure is looked at afresh.
    if (code == LastResponse) {
      if (++LastCheck >= 2) LastResponse = 0;
      return;
    }
    // A provisional answer leaves RCSeq alone, since the final answer to come carries the same
    // number.
    if (code / 100 == 1) return;
    ++RCSeq;
    if (code / 100 == 2) {
      TimeStamp = GwGatewayNow();
      FailedRegister = LastResponse = LastCheck = 0;
      // Success of a REGISTER with expiry 0 means the gateway is now gone from the provider, so
      // the flag is turned round and then cleared.
      Registered = !Unregister;
      Unregister = false;
      std::vector<std::string> contacts;
      // A provider may report a contact other than the one sent. It is appended, so that
      // RouteGatewayRequest also recognises calls addressed to it, and the configured contact
      // stays in first place. An address already in the list is not added again.
      if (GetHeaderValues(Message.Data, "Contact: ", contacts)) {
        const std::string address = GwHeaderAddress(contacts.front());
        if (!address.empty() && !MatchRuleNumber(address, Struct.Contact, siprEquals, false))
          Struct.Contact += ";" + address;
      }
      return;
    }
    LastResponse = code;
    // Only the first failure leads to another REGISTER. A second one with a different code, such
    // as 403 after 401, resets the count and leaves the next attempt to Timer.
    if (++FailedRegister < 2) {
      answer = true;
    } else {
      FailedRegister = 0;
    }
  }
  if (answer) ProcessRegister(&Message);
}

// Returns a copy made under the lock, because ProcessLocalResponse can append to the contacts on
// another thread.
std::string TSIPGateway::ContactList() const {
  std::lock_guard guard(CS);
  return Struct.Contact;
}

// Picks the address shown to the provider: the configured value first, then the account, then the
// user part of the given address. A configured value without "@", such as "4930", is completed
// with the provider's server.
std::string TSIPGateway::ReplacedFromAddress(const std::string& FallbackAddress) const {
  if (!Struct.ReplaceFromValue.empty())
    return Struct.ReplaceFromValue.find('@') == std::string::npos ? Struct.ReplaceFromValue + "@" + Struct.Server
                                                                  : Struct.ReplaceFromValue;
  if (!Struct.User.empty()) return Struct.User + "@" + Struct.Server;
  return GwLocalPart(FallbackAddress) + "@" + Struct.Server;
}

// Prepares a request that came in from the provider. False means it was answered here and must not
// be routed further.
bool TSIPGateway::PreProcessRequest(TSIPInfo& Message, bool SetCaller) {
  Message.FromGateway = this;
  if (SetCaller)
    if (TSIPCallTable* calls = SIPCallTable())
      calls->WithCall(GetHeader(Message.Data, "Call-ID: "), [this](TSIPCall& call) { call.Caller.Gateway = this; });
  // A transfer target in the sender's own domain, say 20 at the provider, is moved to
  // ReferRewriteDomain with its user part kept. A target in another domain is left alone.
  if (Message.Command == "REFER" && !Struct.ReferRewriteDomain.empty()) {
    const std::string from = GwHeaderAddress(GetHeader(Message.Data, "From: "));
    const std::string referTo = GwHeaderAddress(GetHeader(Message.Data, "Refer-To: "));
    if (!referTo.empty() && LowerCaseAscii(GwDomainPart(from)) == LowerCaseAscii(GwDomainPart(referTo)))
      ReplaceHeader(Message.Data, "Refer-To: ",
                    MakeSIPURI(GwLocalPart(referTo) + "@" + Struct.ReferRewriteDomain, true), true, false);
  }
  if (Message.Command == "OPTIONS") {
    if (Message.Server) Message.Server->Response(kStatusOK, 0, std::string(), false);
    return false;
  }
  return true;
}

// Sends a request out through this gateway. Unless KeepURI is set, the domain is exchanged for the
// provider's server: user 0049 at a served domain becomes 0049 at Struct.Server, and a URI without
// a user becomes the server alone.
void TSIPGateway::ProcessRequest(TSIPInfo& Message) {
  std::string target = GwCutAt(GwWithoutScheme(GetRequestURI(Message.Data)), ';');
  if (!Struct.KeepURI) {
    const size_t at = target.find('@');
    target = at == std::string::npos ? Struct.Server : target.substr(0, at) + "@" + Struct.Server;
  }
  std::string route = Route;
  // When the gateway does not register and its server is a domain served here, its account may
  // itself be registered with this server. The first contact of that registration then takes the
  // place of the configured route.
  if (Struct.NoRegister && !Struct.User.empty() && IsLocalDomain(LowerCaseAscii(Struct.Server)))
    if (TSIPLocationTable* table = SIPLocationTable()) {
      // The location belongs to the table, so the route is copied out while the table's lock is
      // held.
      std::lock_guard guard(table->Lock);
      TSIPLocation* location = table->FindLocation(LowerCaseAscii(Struct.User + "@" + Struct.Server));
      if (location && !location->Contacts.empty()) route = location->Contacts.front().RouteURI;
    }
  AddTargets(Message, kTargetAsGiven | kTargetStoreGateway, MakeSIPURI(target, false), route, this, -1, 0);
}

// Final changes to a packet leaving for the provider. Credentials the caller calculated for a
// wrapped nonce are exchanged for the gateway's own; a request without credentials gets none here.
void TSIPGateway::PostProcessRequest(TSIPInfo& Message, const std::string& URI, TSIPCall* Call,
                                     bool DontMapSequenceNumber) {
  bool proxyAuth = false;
  std::string header, authNonce, authOpaque, authRealm, authQop;
  if (ProcessAuthorization(Message, proxyAuth, header, authNonce, authOpaque, authRealm, authQop, std::string(),
                           kAuthorizationUnwrapNonce)) {
    // The realm in the caller's credentials is the caller's domain, put there by GatewayResponse.
    // The digest needs the provider's realm, which is read from the gateway under its lock.
    std::string storedRealm;
    {
      std::lock_guard guard(CS);
      storedRealm = realm;
    }
    ReplaceHeader(Message.Data, header,
                  GetAuthorization(MakeSIPURI(URI, false), MessageWord(Message.Data, 0), authNonce, authOpaque,
                                   storedRealm, authQop),
                  true, false);
  }
  std::vector<std::string> contacts;
  if (GetHeaderValues(Message.Data, "Contact: ", contacts)) {
    uint16_t port = 0;
    const std::string host = SplitSIPHostPort(GwDomainPart(GwHeaderAddress(contacts.front())), port);
    // A Contact that names a host other than this server's configured addresses is set anew, so
    // that the provider's later requests come back through the server.
    if (!IsOwnConfiguredAddress(host, 0)) SetContactHeader(Message, std::string());
  }
  if (Struct.ReplaceFrom)
    ReplaceHeaderAddress(Message.Data, "From: ",
                         MakeSIPURI(ReplacedFromAddress(GwHeaderAddress(GetHeader(Message.Data, "From: "))), true), true);
  if (Struct.ReplaceTo) ReplaceHeaderAddress(Message.Data, "To: ", MakeSIPURI(URI, true), true);
  if (Struct.ReplaceContact) ReplaceHeader(Message.Data, "Contact: ", MakeSIPURI(GwCutAt(ContactList(), ';'), true), true, false);
  if (!DontMapSequenceNumber && Call) MapRequestSeq(Message, *Call);
}

// Inside an answered call, the other side's response to a request from the gateway names that side
// in To. The provider was shown the replaced From for it, so the same replacement is made here.
void TSIPGateway::PostProcessResponse(TSIPCall& Call, TSIPInfo& Message) {
  if (Call.Status != scsAnswered || !Struct.ReplaceFrom) return;
  ReplaceHeaderAddress(Message.Data, "To: ",
                       MakeSIPURI(ReplacedFromAddress(GwHeaderAddress(GetHeader(Message.Data, "To: "))), true), true);
}

// Answers a provider's challenge without involving the caller. The saved INVITE is processed again
// with placeholder credentials around the wrapped nonce, and PostProcessRequest turns these into
// the gateway's own. It works on a copy, so the call keeps its original request.
void TSIPGateway::SimulateInvite(TSIPCall& Call, uint32_t ReqSeq, const std::string& FNonce,
                                 const std::string& FOpaque, const std::string& FQop, bool ProxyAuth) {
  try {
    std::string invite = Call.INVITERequest;
    ReplaceHeader(invite, "CSeq: ", std::to_string(ReqSeq) + " " + kGwInvite, true, false);
    // Both kinds go, because ProcessAuthorization prefers Proxy-Authorization and would otherwise
    // read an old header instead of the one added below.
    RemoveHeader(invite, "Proxy-Authorization: ", false);
    RemoveHeader(invite, "Authorization: ", false);
    AddHeader(invite, ProxyAuth ? "Proxy-Authorization: " : "Authorization: ",
              GetAuthorizationData(kGwPlaceholder, kGwPlaceholder, kGwPlaceholder, kGwInvite,
                                   WrapGatewayNonce(FNonce), FOpaque, std::string(), FQop, 0));
    std::unique_ptr<TSequenceMapping> mapping = Call.GetGatewaySequenceMapping(this);
    if (!mapping) mapping = std::make_unique<TSequenceMapping>();
    else if (static_cast<int64_t>(mapping->Source) > static_cast<int64_t>(ReqSeq)) return;
    mapping->Source = static_cast<int32_t>(ReqSeq) + 1;
    mapping->Target = static_cast<int32_t>(ReqSeq);
    // The mapping has to be stored before the replay, since MapRequestSeq reads it when the
    // replayed INVITE goes out.
    Call.SetGatewaySequenceMapping(this, *mapping);
    TSIPServer server;
    server.IgnoreTrying = true;
    server.ProcessData(invite, nullptr, &Call, true);
  } catch (...) {
    // A failed simulation leaves the challenge unanswered.
  }
}

// Gives a request the sequence number of the provider's side, which differs from the caller's once
// an INVITE was simulated. Without a stored mapping the header stays as it is. The method is kept,
// because ACK and CANCEL carry their own name in CSeq.
void TSIPGateway::MapRequestSeq(TSIPInfo& Message, TSIPCall& Call) {
  if (!Struct.SimulateInvite) return;
  const std::unique_ptr<TSequenceMapping> mapping = Call.GetGatewaySequenceMapping(this);
  if (!mapping) return;
  ReplaceHeader(Message.Data, "CSeq: ",
                std::to_string(mapping->MapRequestSequence(GwCSeqNumber(Message.Data))) + " " + GwCSeqMethod(Message.Data),
                true, false);
}

// The reverse of MapRequestSeq: the provider's number is turned back into the one the caller
// expects.
void TSIPGateway::MapResponseSeq(TSIPInfo& Message, TSIPCall& Call) {
  if (!Struct.SimulateInvite) return;
  const std::unique_ptr<TSequenceMapping> mapping = Call.GetGatewaySequenceMapping(this);
  if (!mapping) return;
  ReplaceHeader(Message.Data, "CSeq: ",
                std::to_string(mapping->MapResponseSequence(GwCSeqNumber(Message.Data))) + " " +
                    GwCSeqMethod(Message.Data),
                true, false);
}

// ---- the list --------------------------------------------------------------------------

TSIPGateway* FindGateway(const std::string& Text, int32_t Mode) {
  TSIPService* service = SIPService();
  if (!service) return nullptr;
  try {
    // Both searches take a gateway's CS while the list lock is held. Code that holds a CS must
    // therefore not ask for the list lock.
    std::lock_guard guard(service->GatewaysLock);
    for (const auto& gateway : service->Gateways) {
      if (Mode == kFindGatewayByContact && MatchRuleNumber(Text, gateway->ContactList(), siprEquals, false))
        return gateway.get();
      if (Mode == kFindGatewayByCallID) {
        std::lock_guard state(gateway->CS);
        // Before its first REGISTER a gateway has no Call-ID. Without the test for empty, a
        // message lacking that header would match it.
        if (!gateway->RCallID.empty() && gateway->RCallID == Text) return gateway.get();
      }
    }
  } catch (...) {
  }
  return nullptr;
}

// Matches both address and port against the place the last REGISTER went to, which BeforeSend
// records.
TSIPGateway* FindGatewayBySource(const TSIPInfo& Message) {
  for (TSIPGateway* gateway : GwGatewayList()) {
    std::lock_guard state(gateway->CS);
    if (!gateway->RemoteAddress.empty() && gateway->RemoteAddress == Message.RemoteAddress &&
        gateway->RemotePort == Message.RemotePort)
      return gateway;
  }
  return nullptr;
}

// Finds which of a call's targets belongs to the gateway the message came from by comparing
// routes. -1 stands for no such gateway and for no such target.
intptr_t FindGatewayTargetIndex(const TSIPInfo& Message, const std::vector<TSIPCallTarget>& Targets) {
  const TSIPGateway* gateway = FindGatewayBySource(Message);
  if (!gateway) return -1;
  for (size_t i = 0; i < Targets.size(); ++i)
    if (Targets[i].Route == gateway->Route) return static_cast<intptr_t>(i);
  return -1;
}

// Tries the gateways in list order, each first as the receiver of an incoming call and then by its
// dialling rules, and the first match ends the search. False means the request was already
// answered, refused or challenged.
bool RouteGatewayRequest(TSIPInfo& Message) {
  if (Message.Response) return true;
  bool result = true;
  const bool isLocal = IsLocalDomain(LowerCaseAscii(GwDomainPart(Message.URIAddress)));
  for (TSIPGateway* gateway : GwGatewayList()) {
    const TSIPGatewayStruct& config = gateway->Struct;
    if (!config.Active) continue;
    if (MatchRuleNumber(Message.URIAddress, gateway->ContactList(), siprEquals, false)) {
      result = gateway->PreProcessRequest(Message, true);
      if (result) {
        if (!config.TargetUsers.empty())
          AddTargets(Message, kTargetRules, config.TargetUsers, std::string(), nullptr, -1, 0);
        else
          AddTargets(Message, kTargetRules | kTargetAllLocal, GwHeaderAddress(GetHeader(Message.Data, "To: ")),
                     std::string(), nullptr, -1, 0);
        // If no target was found, one empty target is added, so the list is not empty on return.
        if (Message.Targets.empty()) Message.AddTarget(std::string(), std::string());
      }
      return result;
    }
    // The dialling rules apply only to requests for a served domain; a foreign domain can still
    // match a gateway's contact above.
    if (!isLocal) continue;
    for (const TSIPSearchRule& rule : config.Rules) {
      if (!MatchRuleNumber(Message.URIAddress, rule.Condition, rule.Regex, rule.URINotRegistered)) continue;
      // Stripping needs a condition that is the beginning or the end of the number. For other
      // kinds of match StripNumber has no effect unless a Rewrite is given.
      if (!rule.Rewrite.empty() || (rule.StripNumber && (rule.Regex == siprStarts || rule.Regex == siprEnds))) {
        std::string target = Message.URIAddress;
        RewriteRequestTarget(target, Message, rule.Rewrite, rule.Condition, rule.Regex, rule.StripNumber);
      }
      const std::string from = GwHeaderAddress(GetHeader(Message.Data, "From: "));
      const bool simulated = Message.SimulateInvite && config.SimulateInvite;
      // A restricted gateway wants a trusted or authenticated caller who is also in its list; the
      // bypass list does not count here. Authentication comes first, because From is only the
      // caller's claim until then. A simulated INVITE skips the check, since it carries
      // placeholders in place of the caller's credentials.
      if (config.Restrict && !simulated) {
        if (!IsTrustedRequest(Message, true) &&
            !AuthenticateRequest(Message, true, from, GetHeader(Message.Data, "Call-ID: "), Message.Command, false))
          return false;
        if (!IsAddressInList(from, config.RestrictedUsers)) {
          if (Message.Server) Message.Server->Response(kStatusForbidden, 0, std::string(), false);
          return false;
        }
      } else if (!simulated && !GwCallerVouched(Message, from)) {
        // The trunk's credentials go out only for callers the server knows,
        // whatever the gateway's restriction says.
        return false;
      }
      // The international "+" is written as "00", so +4930 becomes 004930. URI and host are read
      // again afterwards because the rewriting changed the message text they were taken from.
      if (!config.IgnorePlusRewrite && Message.URIAddress.starts_with("+")) {
        const std::string scheme = Message.SIPReceived.empty() ? std::string(kSIPScheme) : Message.SIPReceived;
        const std::string uri = scheme + "00" + Message.URIAddress.substr(1);
        RewriteRequestURI(Message.Data, uri, true, &Message);
        Message.URI = GetRequestURI(Message.Data);
        Message.UpdateHost();
        if (config.ReplaceTo) ReplaceHeaderAddress(Message.Data, "To: ", "<" + uri + ">", true);
      }
      gateway->ProcessRequest(Message);
      return true;
    }
  }
  return result;
}

// Treats a response on its way back through the server. False means that it must not be forwarded,
// because the challenge in it was answered by a simulated INVITE.
bool GatewayResponse(TSIPInfo& Message) {
  TSIPCallTable* calls = SIPCallTable();
  if (!calls) return true;
  TSIPGateway* gateway = FindGatewayBySource(Message);
  bool forward = true;
  calls->WithCall(GetHeader(Message.Data, "Call-ID: "), [&](TSIPCall& call) {
    if (gateway && call.Status != scsAnswered) {
      bool proxyAuth = false;
      std::string header, challengeNonce, challengeOpaque, challengeRealm, challengeQop;
      // The caller's phone looks up its password by realm, so the provider's realm is exchanged
      // for the domain the caller wrote in From.
      const std::string callDomain = GwDomainPart(GwHeaderAddress(GetHeader(call.INVITERequest, "From: ")));
      if (TSIPGateway::ProcessAuthorization(Message, proxyAuth, header, challengeNonce, challengeOpaque,
                                            challengeRealm, challengeQop, callDomain, kAuthorizationWrapNonce)) {
        {
          std::lock_guard state(gateway->CS);
          // The realm is kept because the caller's answer will not contain it. One already learnt,
          // for instance from registering, is not overwritten.
          if (gateway->realm.empty()) gateway->realm = challengeRealm;
        }
        // On this path the caller answers the challenge itself. From and To are put back as in its
        // INVITE, since PostProcessRequest may have replaced them for the provider.
        if (!gateway->Struct.SimulateInvite || GwCSeqMethod(Message.Data) != kGwInvite) {
          ReplaceHeader(Message.Data, "From: ", GetHeader(call.INVITERequest, "From: "), true, false);
          ReplaceHeader(Message.Data, "To: ", GetHeader(call.INVITERequest, "To: "), true, false);
        } else {
          gateway->SimulateInvite(call, static_cast<uint32_t>(GwCSeqNumber(Message.Data)), challengeNonce,
                                  challengeOpaque, challengeQop, proxyAuth);
          forward = false;
          return;
        }
      }
    }
    // A response from a gateway needs its sequence number mapped back. One from elsewhere, in a
    // call whose callee is a gateway, is going towards that gateway and needs the To replacement
    // instead.
    if (gateway) gateway->MapResponseSeq(Message, call);
    else if (call.Callee.Gateway) call.Callee.Gateway->PostProcessResponse(call, Message);
  });
  return forward;
}

// ---- the unit --------------------------------------------------------------------------

namespace {

bool GwRouteEntry(TSIPInfo& Message) { return RouteGatewayRequest(Message); }

// The entry receives raw text, so it is parsed into a message for PostProcessRequest and the
// changed text is written back to Packet.
void GwPostProcessEntry(TSIPGateway& Gateway, std::string& Packet, const std::string& Contact, TSIPCall& Call) {
  TSIPServer server;
  server.ParseData(Packet, nullptr, nullptr);
  Gateway.PostProcessRequest(server.Info, Contact, &Call, false);
  Packet = server.Info.Data;
}

// Only the answer from where the REGISTER went, carrying its branch, counts;
// any other answer under the gateway's Call-ID is dropped here.
bool GwLocalResponseEntry(TSIPInfo& Message) {
  TSIPGateway* gateway = FindGateway(GetHeader(Message.Data, "Call-ID: "), kFindGatewayByCallID);
  // False leaves the response to the normal processing, since no gateway owns its Call-ID. After
  // this point the result is true even if the answer is dropped.
  if (!gateway) return false;
  const std::string via = Message.Server ? Message.Server->ResponseVia : std::string();
  bool genuine = false;
  {
    std::lock_guard state(gateway->CS);
    genuine = Message.RemoteAddress == gateway->RemoteAddress && Message.RemotePort == gateway->RemotePort &&
              !gateway->RBranch.empty() && GetHeaderParam(via, "branch") == gateway->RBranch;
  }
  if (genuine) gateway->ProcessLocalResponse(Message);
  return true;
}

bool GwBySourceEntry(TSIPInfo& Message) { return FindGatewayBySource(Message) != nullptr; }

bool GwIgnoresRTPProxyEntry(const TSIPGateway& Gateway) { return Gateway.Struct.IgnoreRTPProxy; }

}  // namespace

// Reads the current entries, fills in its own and stores the set, so the entries of other units
// survive.
void InitializeSIPGateway() {
  TSIPEntries entries = SIPEntries();
  entries.RouteGatewayRequest = GwRouteEntry;
  entries.GatewayResponse = GatewayResponse;
  entries.GatewayPostProcessRequest = GwPostProcessEntry;
  entries.GatewayLocalResponse = GwLocalResponseEntry;
  entries.FindGatewayBySource = GwBySourceEntry;
  entries.GatewayIgnoresRTPProxy = GwIgnoresRTPProxyEntry;
  SetSIPEntries(entries);
}

// Clears only the entries set by InitializeSIPGateway and keeps those of other units.
void FinalizeSIPGateway() {
  TSIPEntries entries = SIPEntries();
  entries.RouteGatewayRequest = nullptr;
  entries.GatewayResponse = nullptr;
  entries.GatewayPostProcessRequest = nullptr;
  entries.GatewayLocalResponse = nullptr;
  entries.FindGatewayBySource = nullptr;
  entries.GatewayIgnoresRTPProxy = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
