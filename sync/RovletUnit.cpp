/*
 * Asks the other hosts of a distributed domain about addresses that have no account here, and
 * decides which addresses count as local. QueryMultiple sends UDP datagrams to the listed hosts
 * before it waits and takes the first positive answer; QueryGALMembers asks one host after another
 * over TLS for a compressed GAL. Both requests carry tokens made from the password and the
 * address, and a reply is used only when it begins with the address asked about. The functions at
 * the end tie this to the domain settings and the account lookup. InitializeRovletUnit creates the
 * flag that limits the credentials warning to one.
 */
#include "sync/RovletUnit.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsUnit.h"
#include "crypto/MD5.h"
#include "crypto/SSLUnit.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnitAddress.h"
#include "net/DNSQueryUnit.h"
#include "net/IPv6Unit.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"
#include "smtp/SMTPUnitVerify.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

// Log lines of the lookup log, as the peers' operators know them.
constexpr const char* kNoSocketText = "Could not create Socket for %s , err=%d";
constexpr const char* kSendErrorText = "Client Session %s ->(senderror) (err=%d)";
constexpr const char* kEmptyAnswerText = "Client Session %s ->(responseerror)";
constexpr const char* kAnswerText = "Client Session %s ->(%d)";
constexpr const char* kBadCredentialsText = "Rovlet (%s): bad or missing credentials";
constexpr const char* kRemoteCheckText = "%sRemoteCheck %s ->(%s), %u ms";
constexpr const char* kTimeoutStart = " (Timeouted:";
constexpr const char* kTimeoutHost = " %s(%s),";
constexpr const char* kTimeoutEnd = ")";
constexpr const char* kNoConnectText = "Client Session RemoteList (%s)- Could not connect to %s(%s)";
constexpr const char* kNoTLSText = "Client Session RemoteList (%s) - Could not perform SSL negotiation";
constexpr const char* kSentText = "Client Session RemoteList >> %s";
constexpr const char* kSendFailedText = "Client Session RemoteList - error during sending of %s";
constexpr const char* kReceiveFailedText = "Client Session RemoteList (%s)- error/timeout during receiving of response";
constexpr const char* kReceivedText = "Client Session RemoteList << %s";
constexpr const char* kGALResultText = "Client Session RemoteList  %s-> %d";
constexpr const char* kGALTextText = "Client Session RemoteList  %s-> %s";
constexpr const char* kShortenedText = "%s (+ %d octets)";

// Protocol words.
constexpr const char* kDTokenName = "d=";
constexpr const char* kDextTokenName = "dext=";
constexpr const char* kGALRequestTail = "getgal=1 getadvancedgal=1";
constexpr const char* kMaskedToken = "***";

// TLS 1.2 at least for the GAL stream.
constexpr uint8_t kGALTLSLevel = 5;
// The check line of QueryMultiple starts with one star for each second spent, up to this many.
constexpr int kMaxStars = 100;

// The credentials warning's once-per-process flag (made by the unit).
constinit std::atomic<TCSBoolean*> gCredentialsWarned{nullptr};

// A line passes when the configured level is at least its own: level 2 admits lines of level 1 and
// 2, but not 4.
bool LogOn(uint8_t level) { return SyncSettings().RovletLogLevel >= level; }

void RovletLog(const std::string& source, const std::string& text, uint8_t level) {
  if (LogOn(level)) WriteLog(ltRovlet, source, text, level, 0);
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The address is hashed into tokens and compared with replies as exact text, so the queries bring
// it into this one form first.
std::string BareAddress(const std::string& Address) { return ExtractAddress(Address, true); }

// The ";" list's entries, trimmed, empty ones left out.
std::vector<std::string> HostEntries(const std::string& Hosts) {
  std::vector<std::string> entries;
  for (const std::string& raw : SplitText(Hosts, ';')) {
    std::string entry = Trim(raw);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

// One host of a query: its entry without credentials, and where it is.
struct THost {
  std::string Entry;
  std::string Name;  // host name as written, or empty
  std::string IP;    // numeric address (a name resolved), or empty
  uint16_t Port = 0;
  bool IPv6 = false;
  bool Answered = false;
};

// The credentials are cut off first, because Entry is returned to callers and written to the log.
// The default port applies when the entry names none.
THost ParseHost(const std::string& raw, uint16_t defaultPort) {
  THost host;
  std::string entry = raw, user, password;
  ExtractUserPass(entry, user, password);
  host.Entry = Trim(entry);
  ParseAddressPort(host.Entry, defaultPort, host.IP, host.Name, host.Port, false);
  host.IPv6 = LooksLikeIPv6(host.IP);
  return host;
}

// The address as the socket layer writes a sender, so that the two compare.
std::string CanonicalIP(const std::string& ip, bool ipv6) {
  // Writing the address into a socket address and back gives one spelling, so "0:0:0:0:0:0:0:1"
  // and "::1" compare equal. The result is empty when the text is no address, and such a host
  // matches no sender.
  TSockAddrStorage addr{};
  bool ok = false;
  FillSockAddr(std::string(), ip, 0, true, ipv6, addr, &ok);
  return ok ? SockAddrToStr(addr) : std::string();
}

// Fields count from zero and are split at single blanks, so two blanks in a row enclose an empty
// field. In "a@b 12 xyz" field 1 is "12" and end becomes 6, the blank after it. For the last field
// end is npos; for a missing field it is left untouched, so callers set it beforehand.
std::string Field(const std::string& text, size_t index, size_t* end = nullptr) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string::npos) return std::string();
    start = blank + 1;
  }
  const size_t blank = text.find(' ', start);
  if (end) *end = blank;
  return text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
}

// A decimal code; fallback when the field is no number.
int32_t CodeOf(const std::string& field, int32_t fallback) {
  int32_t value = 0;
  const char* first = field.data();
  const char* last = first + field.size();
  const auto [next, error] = std::from_chars(first, last, value);
  // The whole field has to be a number that fits: "12x", an empty field and an overflowing number
  // give the fallback.
  return error == std::errc() && next == last && !field.empty() ? value : fallback;
}

void WarnBadCredentials(const std::string& sender) {
  // Without the flag, before InitializeRovletUnit or after FinalizeRovletUnit, each call writes
  // its line.
  TCSBoolean* flag = gCredentialsWarned.load(std::memory_order_acquire);
  if (flag && !flag->TestSet()) return;
  LogErrorFmt(kBadCredentialsText, {sender});
}

// The datagram sockets of one address query, one per address family, made
// when a host of that family is first asked.
class TQuerySockets {
public:
  // The address serves only as text for the log line of a failed open.
  explicit TQuerySockets(const std::string& address) : FAddress(address) {}

  // Opens one socket per family and tries that once; after a failure the later hosts of the family
  // get nullptr without a new attempt. The object keeps ownership of the returned socket. It is
  // opened with the first host's address, but later hosts share it, as each datagram is written
  // with its own target.
  TCustomWinSocket* For(const THost& host) {
    std::unique_ptr<TCustomWinSocket>& slot = host.IPv6 ? FV6 : FV4;
    if (!slot && !(host.IPv6 ? FV6Failed : FV4Failed)) {
      auto socket = std::make_unique<TCustomWinSocket>();
      socket->SetSocketType(stUDP);
      const int32_t error = socket->WinsockOpen(std::string(), host.IP, host.Port, host.IPv6);
      if (error != 0) {
        RovletLog(kLogSystemSource, FormatAnsi(kNoSocketText, {FAddress, error}), 1);
        (host.IPv6 ? FV6Failed : FV4Failed) = true;
      } else {
        slot = std::move(socket);
      }
    }
    return slot.get();
  }

  // The socket a datagram waits on, or nullptr when none came within ms.
  TCustomWinSocket* Wait(int32_t ms) {
    if (FV4 && !FV6) return FV4->WaitForData(ms) ? FV4.get() : nullptr;
    if (FV6 && !FV4) return FV6->WaitForData(ms) ? FV6.get() : nullptr;
    // Past the two single-socket cases either both sockets exist or neither does. With neither the
    // call returns at once instead of waiting, and QueryMultiple ends as if the time had run out.
    if (!FV4) return nullptr;
    TSocketSet set;
    SocketSetInit(set);
    SocketSetAdd(FV4->SocketHandle(), set);
    SocketSetAdd(FV6->SocketHandle(), set);
    TCustomWinSocket* ready = nullptr;
    // When both have data the IPv4 socket goes first; the other datagram stays queued for the next
    // call. If IPv4 is not ready, the positive count must come from IPv6.
    if (SocketSetWait(set, ms) > 0)
      ready = SocketSetIsReady(FV4->SocketHandle(), set) ? FV4.get() : FV6.get();
    SocketSetDone(set);
    return ready;
  }

private:
  std::string FAddress;
  std::unique_ptr<TCustomWinSocket> FV4, FV6;
  bool FV4Failed = false, FV6Failed = false;
};

}  // namespace

// Depends on password and address alone, so it is the same at any time, unlike the token of
// RovletDextToken.
std::string RovletDToken(const std::string& Address, const std::string& Password) {
  return Base64EncodeStr(MD5String(Password + ":" + Address, false));
}

std::string RovletDextToken(const std::string& Address, const std::string& Password, int64_t UnixTime) {
  // Times within the same slot give the same token; the next slot gives another.
  const uint64_t slot = static_cast<uint64_t>(UnixTime) / kRovletSlotSeconds;
  // The square is cut to 32 bits and read as signed: slot 50000 gives 2500000000, which becomes
  // -1794967296. The minus sign is part of the hashed text, so a wider or unsigned type here would
  // change the token.
  const int32_t square = static_cast<int32_t>(static_cast<uint32_t>(slot * slot));
  return SHA1String(std::to_string(square) + Address + Password, true);
}

std::string RovletAddressRequest(const std::string& Address, const std::string& Password, int64_t UnixTime) {
  const std::string address = BareAddress(Address);
  return address + " " + kDTokenName + RovletDToken(address, Password) + " " + kDextTokenName +
         RovletDextToken(address, Password, UnixTime);
}

// Carries only the time-dependent token; the fixed one of RovletAddressRequest is left out.
std::string RovletGALRequest(const std::string& Address, const std::string& Password, int64_t UnixTime) {
  const std::string address = BareAddress(Address);
  return address + " " + kDextTokenName + RovletDextToken(address, Password, UnixTime) + " " + kGALRequestTail;
}

// Rebuilds the request field by field with its blanks kept, so only token values change: "a@b
// d=abc dext=xyz" becomes "a@b d=*** dext=***".
std::string MaskRovletTokens(const std::string& Request) {
  std::string masked;
  size_t start = 0;
  for (;;) {
    const size_t blank = Request.find(' ', start);
    std::string field = Request.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    // The order of the names does not matter, since "dext=" does not begin with "d=".
    for (const char* name : {kDTokenName, kDextTokenName})
      if (field.rfind(name, 0) == 0) field = std::string(name) + kMaskedToken;
    masked += field;
    if (blank == std::string::npos) return masked;
    masked += ' ';
    start = blank + 1;
  }
}

// False means the datagram is about another address. A matching one whose code is missing or no
// number still gives True, with Code 0.
bool ReadRovletAnswer(const std::string& Datagram, const std::string& Address, int32_t& Code) {
  Code = 0;
  if (Field(Datagram, 0) != Address) return false;
  Code = CodeOf(Field(Datagram, 1), 0);
  return true;
}

// The reply is the address, a code and, after one more blank, the packed GAL. Text is filled only
// for Found, and can be empty even then.
TRovletGALReply ReadRovletGALReply(const std::string& Reply, const std::string& Address, int32_t Limit,
                                   std::string& Text) {
  Text.clear();
  if (Field(Reply, 0) != Address) return TRovletGALReply::Failure;
  size_t end = std::string::npos;
  const int32_t code = CodeOf(Field(Reply, 1, &end), -1);
  if (code == kRovletCodeUnknown) return TRovletGALReply::Unknown;
  if (code != kRovletCodeExists) return TRovletGALReply::Failure;
  // Nothing follows the code: the group exists but brought no GAL.
  if (end == std::string::npos) return TRovletGALReply::Found;
  try {
    // The packed data may itself contain blanks, so it is taken by position up to the end and not
    // with Field. Limit bounds the unpacked size, which the length of the reply does not reveal.
    Text = ZDecompressStr2(Reply.substr(end + 1), MAX_WBITS, Limit);
  } catch (const EZDecompressionError& e) {
    // A GAL too large to unpack here may fit another time; a broken stream
    // counts as an empty GAL.
    if (std::string(e.what()) == kZDecompressionLimitText) return TRovletGALReply::Failure;
    Text.clear();
  }
  return TRovletGALReply::Found;
}

std::string ShortenForLog(const std::string& S) {
  // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
  // text in UTF-8 would be cut at its first such letter.
  const auto control = std::find_if(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (control == S.end()) return S;
  const size_t kept = static_cast<size_t>(control - S.begin());
  // "abc" followed by two control bytes becomes "abc (+ 2 octets)".
  return FormatAnsi(kShortenedText, {S.substr(0, kept), static_cast<int64_t>(S.size() - kept)});
}

// Returns the entry of the first host that reports the address, else empty text. AllAnswered turns
// True only when each host answered and none reported it, so it is False after a hit as well. Code
// is that of the last accepted answer, 0 when there was none.
std::string TRovletClient::QueryMultiple(const std::string& Hosts, const std::string& Address,
                                         const std::string& Password, bool& AllAnswered, int32_t& Code) {
  AllAnswered = false;
  Code = 0;
  std::string result;
  try {
    // Taken before names are resolved and requests sent, so that time counts against the reply
    // wait too.
    const uint32_t start = TickCount();
    const std::string address = BareAddress(Address);
    const std::string request = RovletAddressRequest(address, Password, UnixNow());
    TQuerySockets sockets(address);
    std::vector<THost> hosts;
    for (const std::string& entry : HostEntries(Hosts)) {
      THost host = ParseHost(entry, kRovletPort);
      if (host.IP.empty() && !host.Name.empty()) host.IP = ResolveHostIPv4(host.Name);
      if (!host.IP.empty()) {
        host.IP = CanonicalIP(host.IP, host.IPv6);
        if (TCustomWinSocket* socket = sockets.For(host)) {
          // Each host gets the request twice, since UDP may lose a datagram. A second answer from
          // the same host only marks it as answered again.
          for (int copy = 0; copy < 2; ++copy) {
            const intptr_t sent = socket->WriteDataTo(request.data(), static_cast<intptr_t>(request.size()),
                                                      std::string(), host.IP, host.Port);
            if (sent != static_cast<intptr_t>(request.size()))
              RovletLog(host.IP, FormatAnsi(kSendErrorText, {address, WSAGetLastError()}), 1);
          }
        }
      }
      // A host that could not be asked stays unanswered.
      hosts.push_back(std::move(host));
    }

    const uint32_t waitMs = uint32_t(SyncSettings().RovletReplyWait) * 1000;
    bool timedOut = false;
    for (;;) {
      // The unsigned difference stays right when the tick counter wraps: from 4294967290 to 10 is
      // 16 ms.
      const uint32_t elapsed = TickCount() - start;
      // Only the remaining time is waited for, so stray or repeated datagrams cannot stretch the
      // total.
      TCustomWinSocket* ready = elapsed < waitMs ? sockets.Wait(static_cast<int32_t>(waitMs - elapsed)) : nullptr;
      // Also reached without any waiting when no socket could be opened or the host list is empty.
      if (!ready) {
        timedOut = true;
        break;
      }
      std::string answer;
      // The read has to come before the sender is asked for, because the sender belongs to the
      // datagram just received.
      ready->AcceptData(answer, 0);
      const std::string sender = ready->GetRemoteAddress();
      const uint16_t senderPort = static_cast<uint16_t>(ready->GetRemotePort());
      if (answer.empty()) {
        RovletLog(sender, FormatAnsi(kEmptyAnswerText, {address}), 1);
        continue;
      }
      // Address and port must both match a host that was asked; a datagram from elsewhere is
      // dropped without ending the wait.
      const auto host = std::find_if(hosts.begin(), hosts.end(), [&](const THost& h) {
        return !h.IP.empty() && h.IP == sender && h.Port == senderPort;
      });
      if (host == hosts.end()) continue;
      // An answer about another address is not this host's answer: the
      // host is still waited for, and listed if it never gives one.
      int32_t code = 0;
      if (!ReadRovletAnswer(answer, address, code)) continue;
      host->Answered = true;
      Code = code;
      RovletLog(sender, FormatAnsi(kAnswerText, {address, code}), 1);
      if (code == kRovletCodeExists) {
        result = host->Entry;
        break;
      }
      // A refusal of the credentials still counts as an answer, so the host is not waited for
      // again.
      if (code == kRovletCodeBadCredentials) WarnBadCredentials(sender);
      // The list holds at least the host just found, so this cannot be true for an empty list.
      if (std::all_of(hosts.begin(), hosts.end(), [](const THost& h) { return h.Answered; })) {
        AllAnswered = true;
        break;
      }
    }

    if (LogOn(1)) {
      const uint32_t elapsed = TickCount() - start;
      // Rounded to whole seconds: 400 ms gives no star, 1500 ms gives two.
      const int seconds = std::min(kMaxStars, static_cast<int>(std::lround(elapsed / 1000.0)));
      std::string stars(static_cast<size_t>(seconds), '*');
      if (seconds > 0) stars += ' ';
      std::string line = FormatAnsi(kRemoteCheckText, {stars, address, result, elapsed});
      if (timedOut) {
        line += kTimeoutStart;
        for (const THost& h : hosts)
          if (!h.Answered) line += FormatAnsi(kTimeoutHost, {h.Entry, h.IP});
        line += kTimeoutEnd;
      }
      RovletLog(kLogSystemSource, line, 1);
    }
  } catch (const std::exception& e) {
    WriteLogException(ltRovlet, kLogSystemSource, e, 1, 0);
  }
  return result;
}

// Goes through the hosts in order until one delivers. The result starts as mPermError and any
// failing host turns it into mTempError, which a later "unknown" does not undo: one timeout and
// one "unknown" give mTempError. So mPermError means that no host failed and none had the group,
// which includes an empty host list.
TRovletResultType TRovletClient::QueryGALMembers(const std::string& Hosts, const std::string& Address,
                                                 const std::string& Password, std::string& Text) {
  TRovletResultType result = mPermError;
  Text.clear();
  const TSyncSettings settings = SyncSettings();
  const std::string address = BareAddress(Address);
  const std::string request = RovletGALRequest(address, Password, UnixNow());
  // Log lines about the request use this masked form, since the request itself holds a usable
  // token.
  const std::string logged = MaskRovletTokens(request);
  SSL_CTX* context = nullptr;
  // The context is shared by the connections of this call. This early return comes before there is
  // one to free; later paths all run to the SSL_CTX_free at the end.
  if (!SSLCreateClientContext(kGALTLSLevel, context, std::string(), settings.RovletVerifyCertificate,
                              settings.RovletCAFile))
    return mTempError;
  try {
    for (const std::string& entry : HostEntries(Hosts)) {
      const THost host = ParseHost(entry, settings.RovletTLSPort);
      const std::string source = host.IP.empty() ? host.Name : host.IP;
      std::string reply;
      bool replied = false;
      {
        // The inner block closes and destroys the socket before the reply is unpacked or the next
        // host is tried. Each branch of the chain is reached only when the steps before it
        // succeeded.
        TCustomWinSocket socket;
        if (socket.WinsockOpen(host.Name, host.IP, host.Port, host.IPv6) != 0) {
          RovletLog(source, FormatAnsi(kNoConnectText, {address, host.Entry, source}), 1);
        } else if (socket.ConnectSSL(context, nullptr, std::string()) < 1) {
          RovletLog(source, FormatAnsi(kNoTLSText, {address}), 1);
        } else if (!SocketWriteLenStr(request, socket)) {
          RovletLog(source, FormatAnsi(kSendFailedText, {logged}), 1);
        } else {
          RovletLog(source, FormatAnsi(kSentText, {logged}), 1);
          // Bounded both in time and in reply length, so one host can neither hold up the call
          // forever nor fill the memory.
          replied = SocketReadLenStr(reply, socket, kRovletGALReplyWait, kRovletGALMaxReply);
          if (!replied) RovletLog(source, FormatAnsi(kReceiveFailedText, {address}), 1);
        }
        socket.Close();
      }
      if (!replied) {
        result = mTempError;
        continue;
      }
      // The reply carries packed binary data, so the log gets only its start up to the first
      // control byte.
      RovletLog(source, FormatAnsi(kReceivedText, {ShortenForLog(reply)}), 1);
      const TRovletGALReply outcome = ReadRovletGALReply(reply, address, settings.RovletGALLimit, Text);
      if (outcome == TRovletGALReply::Found) {
        result = mNoError;
        break;
      }
      // Unknown leaves the result as the earlier hosts made it, and the loop goes on.
      if (outcome == TRovletGALReply::Failure) result = mTempError;
    }
  } catch (const std::exception& e) {
    WriteLogException(ltRovlet, kLogSystemSource, e, 1, 0);
    Text.clear();
    result = mTempError;
  }
  RovletLog(kLogSystemSource, FormatAnsi(kGALResultText, {address, static_cast<int32_t>(result)}), 2);
  if (result == mNoError) RovletLog(kLogSystemSource, FormatAnsi(kGALTextText, {address, Text}), 4);
  OpenSSLApi.SSL_CTX_free(context);
  return result;
}

namespace {

// The domain of an address when it is served here and distributed, with its
// settings; empty otherwise.
std::string DistributedDomain(const std::string& address, TDomainConfig& config) {
  // The config is meaningful only when the returned domain is not empty: this exit does not touch
  // it, and later ones may leave it with another domain type.
  if (address.find('@') == std::string::npos) return std::string();
  const std::string domain = GetAddressDomain(address);
  if (!IsLocalDomain(domain) || !LoadDomainConfig(domain, config)) return std::string();
  return config.Get(TDomainConfig::DomainType) == dtDistributed ? domain : std::string();
}

}  // namespace

bool IsLocalAddress(const std::string& Address) {
  // Text without "@" is taken as a domain name.
  if (Address.find('@') == std::string::npos) return IsLocalDomain(Address);
  const std::string address = BareAddress(Address);
  const std::string domain = GetAddressDomain(address);
  TDomainConfig config;
  if (!IsLocalDomain(domain) || !LoadDomainConfig(domain, config)) return false;
  // In a distributed domain the account must exist here. In the other served domains each address
  // counts as local, even one without an account.
  return config.Get(TDomainConfig::DomainType) != dtDistributed || AccountExists(address);
}

// An account here settles the matter before another host is asked. Reply stays empty for draNone
// and draLocal, as the remote check has not run then.
TDistributedAnswer VerifyDistributedRecipient(const std::string& Address, std::string& Reply) {
  Reply.clear();
  const std::string address = BareAddress(Address);
  TDomainConfig config;
  const std::string domain = DistributedDomain(address, config);
  if (domain.empty()) return draNone;
  if (AccountExists(address)) return draLocal;
  switch (VerifyRemoteRecipient(std::string(), "<>", address, config, domain, Reply, nullptr)) {
    case vrExists:
      return draRemote;
    case vrUnknown:
      return draUnknown;
    // An outcome other than a clear yes or no counts as temporary, so a host that is down does not
    // make the recipient unknown.
    default:
      return draTemporary;
  }
}

// Returns 0 when the domain is not distributed or not checked by Rovlet, 1 when the account is
// here, 2 with the GAL in Text, 3 when no host knows the group and 4 when the answer may come
// later.
int32_t QueryRemoteGroupGAL(const std::string& Address, std::string& Text) {
  Text.clear();
  const std::string address = BareAddress(Address);
  TDomainConfig config;
  const std::string domain = DistributedDomain(address, config);
  if (domain.empty() || config.Get(TDomainConfig::VerifyType) != dvtRovlet) return 0;
  if (AccountExists(address)) return 1;
  switch (TRovletClient::QueryGALMembers(GetDomainHosts(config, domain), address,
                                         config.Get(TDomainConfig::RovletPassword), Text)) {
    case mNoError:
      return 2;
    case mTempError:
      return 4;
    default:
      return 3;
  }
}

// Collects the GALs of groups that are nested in a group and live on other hosts of the same
// domain. A domain that is not distributed, or not checked by Rovlet, gives True with an empty
// Text, since there is nothing to fetch.
bool QueryRemoteGALMembers(const std::string& GroupAddress, std::string& Text) {
  Text.clear();
  const std::string group = BareAddress(GroupAddress);
  TDomainConfig config;
  const std::string domain = DistributedDomain(group, config);
  if (domain.empty() || config.Get(TDomainConfig::VerifyType) != dvtRovlet) return true;
  TAnsiStringList listed;
  // Domain mode 1 and the members' own references: a nested group that has
  // no account here is listed as "[x]".
  const bool result = IsInMemberList("[" + group + "]", &listed, std::string(), true, kGroupSelfMember);
  // The set drops identical lines, so a group listed twice in the same way is fetched once; Text
  // follows the sorted order and not that of the list.
  std::set<std::string> members;
  for (int32_t i = 0; i < listed.Count(); ++i) members.insert(listed[i]);
  for (const std::string& line : members) {
    // Only the part before the first ";" names the member.
    const std::string item = Trim(GetToken(line, 0, ';'));
    if (!IsGroupReference(item)) continue;
    const std::string nested = ExtractGroupName(item);
    // Skips groups without a domain, groups of another domain and groups with an account here; the
    // rest can be answered only by another host.
    if (nested.find('@') == std::string::npos || GetAddressDomain(nested) != domain || AccountExists(nested))
      continue;
    std::string text;
    // One group that cannot be fetched ends the collection. Text then holds just the GALs gathered
    // before it, so callers must look at the result first.
    if (QueryRemoteGroupGAL(nested, text) != 2) return false;
    Text += text;
  }
  return result;
}

// The release store pairs with the acquire load in WarnBadCredentials, so a thread that sees the
// pointer also sees the finished flag.
void InitializeRovletUnit() { gCredentialsWarned.store(new TCSBoolean(false), std::memory_order_release); }

// The pointer is taken out before the delete, but a query still running may have loaded it
// already, so queries must have ended by now.
void FinalizeRovletUnit() { delete gCredentialsWarned.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace gs
