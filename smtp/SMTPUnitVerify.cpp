/*
 * Decides whether a remote recipient exists by asking the mail hosts of its domain.
 * VerifyRemoteRecipient looks in the cache first, then builds the host list and either queries the
 * hosts through RovletQueryMultiple or runs one TClientSession per host until one confirms. A
 * session parses its entry, finds credentials, connects and walks through greeting, EHLO,
 * STARTTLS, AUTH, MAIL and the probe command, stopping before any message data. Definite answers
 * go back into the cache, unsure ones do not. The cache is shared by the whole process and is
 * touched under its thread lock.
 */
#include "smtp/SMTPUnitVerify.h"

#include <cctype>
#include <memory>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "crypto/PatternUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitClientReply.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

// The cast matters: with a signed char, bytes of 128 and above would be negative and count as
// control characters. Tab, CR, LF and NUL all match.
bool HasControlCharacter(const std::string& s) {
  for (const char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return true;
  return false;
}

// Checks characters and length, not DNS form: a name without a dot passes, and so does an
// underscore. A leading "-" or "." is refused, a trailing one is not.
bool IsHostNameText(const std::string& s) {
  if (s.empty() || s.size() > kHostEntryMax || s.front() == '-' || s.front() == '.') return false;
  for (const char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_') return false;
  return true;
}

// An entry as logs and callers see it: credentials in the text are left out.
std::string WithoutCredentials(const std::string& entry) {
  // The last "@" is the split point, as in ParseSMTPHostEntry, so "u:p@q@mx1:25" gives "mx1:25"
  // and no part of a password holding "@" is left in the text.
  const size_t at = entry.rfind('@');
  return at == std::string::npos ? entry : entry.substr(at + 1);
}

// ---- the verification cache --------------------------------------------------------

// The cache's key: the bare address, without angle brackets.
std::string CacheKey(const std::string& address) {
  std::string key = Trim(address);
  // Both brackets must be there to be taken off, so "<bob@x>" and "bob@x" share one entry while
  // "<bob@x" keeps its bracket.
  if (key.size() >= 2 && key.front() == '<' && key.back() == '>') key = key.substr(1, key.size() - 2);
  return key;
}

// One cached answer. An empty Domain is a real answer, "does not exist", and differs from having
// no entry at all.
class TDistributedAccountCacheObject : public TExpireObject {
public:
  std::string Domain;
};

// Guarded by kVerifyCacheThreadLock. It stays null until the first store with caching switched on,
// and again after FreeDistributedAccountCache.
TExpireHashObjectCollection* DistributedAccountCache = nullptr;

// The collection under the lock, with the current settings; made when
// Create is set. Null when the cache is switched off.
TExpireHashObjectCollection* CacheUnderLock(bool Create) {
  // The settings are read on every call and applied to an existing collection, so a changed expiry
  // or size takes effect at the next read or store. With an expiry of 0 or less an existing
  // collection is left alone but not handed out.
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  if (settings.VerifyCacheExpiry <= 0) return nullptr;
  if (!DistributedAccountCache && Create)
    DistributedAccountCache = new TExpireHashObjectCollection(settings.VerifyCacheExpiry, settings.VerifyCacheMaxItems);
  if (DistributedAccountCache) {
    DistributedAccountCache->SetExpiresIn(settings.VerifyCacheExpiry);
    DistributedAccountCache->SetMaxItems(settings.VerifyCacheMaxItems);
  }
  return DistributedAccountCache;
}

// ---- the client session ---------------------------------------------------------------

// One probe of one host. Every command and reply is logged, secrets
// redacted.
class TClientSession {
public:
  TClientSession(const std::string& entry, SSL_CTX* tlsContext)
      : FText(entry), FEntry(WithoutCredentials(entry)), FTLSContext(tlsContext), FSettings(SMTPEngineSettings()) {}

  // Any failure before the probe command is answered leaves the result at vrUnsure, so a host that
  // cannot be reached or breaks off never counts as a refusal.
  uint8_t Probe(const std::string& sender, const std::string& address, TDomainVerifyType verifyType) {
    Log(kLogSystemSource, FormatAnsi(kClientConnectingFormat, {FEntry}));
    TSMTPHostEntry entry;
    if (!ParseSMTPHostEntry(FText, entry)) {
      Log(kLogSystemSource, FormatAnsi(kClientBadEntryFormat, {FEntry}));
      return vrUnsure;
    }
    if (entry.InlineCredentials) Log(kLogSystemSource, kClientInlineCredentials);
    const bool credentials = LoadCredentials(entry);
    // WinsockOpen takes a name and an address as separate arguments; exactly one of them is
    // filled, depending on whether the host is numeric.
    const bool numeric = IsIPAddress(entry.Host);
    if (FSocket.WinsockOpen(numeric ? std::string() : entry.Host, numeric ? entry.Host : std::string(), entry.Port,
                            true) != 0 ||
        !FSocket.Connected()) {
      const std::string peer = FSocket.GetRemoteAddress();
      Log(kLogSystemSource, FormatAnsi(kClientNoConnectFormat,
                                       {peer.empty() || peer == FEntry ? FEntry : FEntry + "(" + peer + ")"}));
      return vrUnsure;
    }
    // From here on log lines carry the peer's address as their source; up to this point they used
    // kLogSystemSource.
    FSource = FSocket.GetRemoteAddress();
    Log(FSource, kClientConnected);
    uint8_t result = vrUnsure;
    // QUIT is sent when the dialogue ran to its end. Its reply is read and logged but has no
    // effect on the result.
    if (Dialogue(sender, address, verifyType, credentials, result)) {
      Send("QUIT");
      ReadReply();
    }
    Log(FSource, kClientDisconnected);
    FSocket.Close();
    return result;
  }

private:
  void Log(const std::string& source, const std::string& text) {
    WriteLogLine(CurrentLogThreadId(), ltSMTP, source, kClientSessionPrefix + text, 1, 0);
  }

  bool LoadCredentials(const TSMTPHostEntry& entry) {
    const std::string& file = FSettings.ClientSecretsFile;
    if (file.empty()) return false;
    std::string text;
    // A refused file counts as having no credentials: the probe goes on without authentication and
    // the log tells why.
    if (!ReadSmallFile(file, text, kClientSecretsMax, true)) {
      Log(kLogSystemSource, kClientSecretsRefused + file);
      return false;
    }
    return FindHostCredentials(text, entry.Host, entry.Port, FUser, FPassword);
  }

  // Steps 1 to 5 of the dialogue; False when one failed (no QUIT then).
  bool Dialogue(const std::string& sender, const std::string& address, TDomainVerifyType verifyType,
                bool credentials, uint8_t& result) {
    if (ReadReply() != 2) return false;
    const TSMTPEngineSettings& settings = FSettings;
    const std::string hostName = ServerHostName();
    bool esmtp = false;
    std::string capabilities;
    // With ClientNoEHLO set, esmtp stays false, which rules out STARTTLS and authentication as
    // well and leaves plain HELO.
    if (!settings.ClientNoEHLO && Send("EHLO " + hostName)) {
      esmtp = ReadReply() == 2;
      capabilities = FReply.Raw();
      if (esmtp && settings.ClientSTARTTLS && FTLSContext && capabilities.find("STARTTLS") != std::string::npos) {
        if (!Send("STARTTLS") || ReadReply() != 2 || FSocket.ConnectSSL(FTLSContext, nullptr, std::string()) <= 0)
          return false;
        // Both conditions are needed: a context that does not ask for peer verification must not
        // pass as verified just because the result code is X509_V_OK. Authenticate relies on this
        // flag before it sends a password.
        FTLSVerified = (OpenSSLApi.SSL_CTX_get_verify_mode(FTLSContext) & SSL_VERIFY_PEER) != 0 &&
                       OpenSSLApi.SSL_get_verify_result(FSocket.SSL()) == X509_V_OK;
        // What the server offered before TLS is not trusted any more.
        if (!Send("EHLO " + hostName)) return false;
        ReadReply();
        capabilities = FReply.Raw();
      }
    }
    // HELO is the fallback when EHLO was skipped, could not be sent or was refused. If the
    // connection is already closed, this Send fails too and the dialogue ends.
    if (!esmtp && (!Send("HELO " + hostName) || ReadReply() != 2)) return false;
    if (credentials && esmtp && !Authenticate(capabilities)) return false;
    // Sender and address go in as given, without added angle brackets, so the caller must pass
    // them in the form the command needs.
    if (!Send("MAIL From:" + sender) || ReadReply() != 2) return false;
    if (!Send(verifyType == dvtRCPT ? "RCPT To: " + address : "VRFY " + address)) return false;
    // The first digit decides: 250 gives vrExists, 550 gives vrUnknown, and 450 or no reply (class
    // 0) gives vrUnsure.
    switch (ReadReply()) {
      case 2:
        result = vrExists;
        break;
      case 5:
        result = vrUnknown;
        break;
      default:
        result = vrUnsure;
        break;
    }
    return true;
  }

  // True means the dialogue may go on, not that a login took place: a server that offers no AUTH
  // is probed unauthenticated. CRAM-MD5 is tried first and may run without TLS because the
  // password itself is not sent; if it fails, LOGIN and PLAIN follow.
  bool Authenticate(const std::string& offered) {
    if (offered.find("AUTH") == std::string::npos) return true;
    if (offered.find("CRAM-MD5") != std::string::npos && CramMD5()) return true;
    const bool login = offered.find("LOGIN") != std::string::npos;
    const bool plain = offered.find("PLAIN") != std::string::npos;
    if ((login || plain) && !FTLSVerified) {
      Log(FSource, kClientNoSafeAuth);
      return false;
    }
    if (login) {
      // A refusal before the password ends authentication: PLAIN would be
      // refused the same way.
      const bool sent = Send("AUTH LOGIN") && ReadReply() == 3 && Send(Base64EncodeStr(FUser), true) &&
                        ReadReply() == 3 && Send(Base64EncodeStr(FPassword), true);
      if (!sent) return false;
      if (ReadReply() == 2) return true;
    }
    if (plain) {
      // The token is NUL, user, NUL, password. The NULs are built with a count because the literal
      // "\0" would convert to an empty string.
      const std::string token = Base64EncodeStr(std::string(1, '\0') + FUser + std::string(1, '\0') + FPassword);
      return Send("AUTH PLAIN " + token) && ReadReply() == 2;
    }
    return false;
  }

  bool CramMD5() {
    if (!Send("AUTH CRAM-MD5") || ReadReply() != 3) return false;
    // The challenge is what follows the first blank of the reply: for "334 abcd" blank is 3 and
    // "abcd" is decoded. The answer is the user, a blank and the hex HMAC of the challenge keyed
    // with the password, all in Base64.
    const std::string raw = TrimSpaces(FReply.Working());
    const size_t blank = raw.find(' ');
    const std::string challenge = Base64DecodeStr(blank == std::string::npos ? std::string() : raw.substr(blank + 1));
    return Send(Base64EncodeStr(FUser + " " + HMACMD5Hex(FPassword, challenge)), true) && ReadReply() == 2;
  }

  // Secret: a line inside an authentication exchange.
  bool Send(const std::string& line, bool secret = false) {
    const std::string data = line + "\r\n";
    const bool sent = FSocket.Connected() && FSocket.WriteAll(data.data(), data.size(), data.size(),
                                                              static_cast<uint32_t>(ReadTimeout()));
    // Logged after a successful write, and always through RedactClientLine; a caller that sends a
    // bare credential line must pass secret as true.
    if (sent) Log(FSource, kClientSent + RedactClientLine(line, secret));
    return sent;
  }

  // The reply's class (its first digit), 0 when none came.
  int32_t ReadReply() {
    FReply.Reset();
    char buffer[255];
    // Reads on until the reader has a complete reply, which may take several chunks. A timeout, a
    // closed connection or a read error ends the loop early.
    while (FSocket.Connected() && FReply.State() == TSMTPReplyReader::rsMore) {
      int32_t n = 0;
      if (FSocket.WaitForData(ReadTimeout())) n = FSocket.ReadData(buffer, sizeof buffer);
      if (n <= 0) break;
      FReply.Feed(buffer, static_cast<size_t>(n));
    }
    if (FReply.State() != TSMTPReplyReader::rsDone) {
      // An incomplete reply closes the socket, so every later Send in this session fails at its
      // Connected check instead of pairing a late reply with the wrong command.
      FSocket.Close();
      Log(FSource, kClientReceived + TrimRight(FReply.Raw()));
      return 0;
    }
    Log(FSource, kClientReceived + TrimRight(FReply.Working()));
    return FReply.ReplyClass();
  }

  int32_t ReadTimeout() const {
    const int32_t ms = FSettings.ClientReadTimeout;
    // An unset or negative timeout becomes 300000 ms, five minutes. The limit applies to each
    // wait, not to the whole reply.
    return ms > 0 ? ms : 300000;
  }

  std::string FText;   // the entry as configured
  std::string FEntry;  // and as logged
  SSL_CTX* FTLSContext;
  // The settings as the session began.
  const TSMTPEngineSettings FSettings;
  TCustomWinSocket FSocket;
  std::string FSource;
  std::string FUser, FPassword;
  bool FTLSVerified = false;
  TSMTPReplyReader FReply;
};

}  // namespace

bool ParseSMTPHostEntry(const std::string& Entry, TSMTPHostEntry& Out) {
  // Out is reset first, so a failed parse leaves no host from an earlier call. The length limit is
  // checked before credentials are cut off and therefore includes them.
  Out = TSMTPHostEntry();
  std::string text = Trim(Entry);
  if (text.empty() || text.size() > kHostEntryMax || HasControlCharacter(text)) return false;
  // A password may hold "@": the host follows the last one.
  const size_t at = text.rfind('@');
  if (at != std::string::npos) {
    Out.InlineCredentials = true;
    text.erase(0, at + 1);
  }
  // The default is preset and stands when the text names no port: "mx1" gives port 25, "mx1:2525"
  // gives 2525.
  uint16_t port = kSMTPDefaultPort;
  std::string host;
  if (!SplitAddressPort(text, host, port)) return false;
  if (!IsIPAddress(host) && !IsHostNameText(host)) return false;
  Out.Host = host;
  Out.Port = port;
  return true;
}

bool FindHostCredentials(const std::string& SecretsText, const std::string& Host, uint16_t Port, std::string& User,
                         std::string& Password) {
  User.clear();
  Password.clear();
  size_t pos = 0;
  while (pos < SecretsText.size()) {
    size_t end = SecretsText.find('\n', pos);
    if (end == std::string::npos) end = SecretsText.size();
    std::string line = SecretsText.substr(pos, end - pos);
    pos = end + 1;
    // Without this, a file with CRLF line ends would give passwords ending in a carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = TrimLeft(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t hostEnd = trimmed.find_first_of(" \t");
    if (hostEnd == std::string::npos) continue;
    const size_t userStart = trimmed.find_first_not_of(" \t", hostEnd);
    const size_t userEnd = userStart == std::string::npos ? std::string::npos : trimmed.find_first_of(" \t", userStart);
    if (userEnd == std::string::npos) continue;
    std::string host;
    // Here 0 stands for "no port given", which the comparison below takes as matching every port.
    uint16_t port = 0;
    if (!SplitAddressPort(trimmed.substr(0, hostEnd), host, port)) continue;
    if (LowerCaseAscii(host) != LowerCaseAscii(Host) || (port != 0 && port != Port)) continue;
    // For "mx1:587 bob my pass" hostEnd is 7, userStart 8 and userEnd 11, so the password is "my
    // pass". The first matching line wins: a line for one port must stand above a line for the
    // same host without a port.
    User = trimmed.substr(userStart, userEnd - userStart);
    Password = trimmed.substr(userEnd + 1);
    return true;
  }
  return false;
}

std::string RedactClientLine(const std::string& Line, bool InAuthentication) {
  if (InAuthentication) return kClientRedacted;
  if (Line.size() < 5 || LowerCaseAscii(Line.substr(0, 5)) != "auth ") return Line;
  // For "AUTH PLAIN abcd" the blank is found at 10 and the log gets "AUTH PLAIN ***". "AUTH LOGIN"
  // has no argument and is returned whole.
  const size_t mechanismEnd = Line.find(' ', 5);
  if (mechanismEnd == std::string::npos) return Line;
  return Line.substr(0, mechanismEnd) + " " + kClientRedacted;
}

std::string GetDomainHosts(const TDomainConfig& DomainConfig, const std::string& Domain) {
  std::string list = Trim(ExpandPatternGroups(DomainConfigDomainTo(DomainConfig), ';'));
  if (list.empty()) {
    // A DNS failure must not stop verification: the exception is swallowed and, if no exchange was
    // collected, the IPv4 lookup below is tried.
    try {
      TDNSQueryCache query(nullptr, false);
      query.Properties = DNSDefaultProperties;
      if (query.MXLookup(Domain) && query.ResponseCode() == 0)
        for (int32_t i = 0; i < query.MXRecordCount(); ++i) list += query.GetMXExchange(i) + ";";
    } catch (const std::exception&) {
    }
  }
  if (list.empty()) list = ResolveHostIPv4(Domain);
  return list;
}

uint8_t ProbeSMTPHost(const std::string& Entry, const std::string& Sender, const std::string& Address,
                      TDomainVerifyType VerifyType, SSL_CTX* TLSContext) {
  // A line break in either would end our command and start another.
  if (HasControlCharacter(Sender) || HasControlCharacter(Address)) return vrUnsure;
  TClientSession session(Entry, TLSContext);
  return session.Probe(Sender, Address, VerifyType);
}

uint8_t VerifyRemoteRecipient(const std::string& OwnIP, const std::string& Sender, const std::string& Address,
                              const TDomainConfig& DomainConfig, const std::string& Domain, std::string& Host,
                              SSL_CTX* TLSContext) {
  // Checked before the cache and the hosts are touched, so such an address is neither looked up
  // nor stored.
  if (HasControlCharacter(Address)) return vrUnknown;
  std::string cached;
  if (ReadVerifyCache(Address, cached)) {
    Host = cached;
    return cached.empty() ? vrUnknown : vrExists;
  }
  const std::string hosts = GetDomainHosts(DomainConfig, Domain);
  if (hosts.empty()) return vrUnknown;
  const TDomainType domainType = DomainConfig.Get(TDomainConfig::DomainType);
  const TDomainVerifyType verifyType = DomainConfig.Get(TDomainConfig::VerifyType);
  uint8_t result = vrUnknown;
  if ((domainType == dtBackup || domainType == dtDistributed) && verifyType == dvtRovlet) {
    bool allAnswered = false;
    int32_t lastCode = 0;
    const std::string found = SMTPSynchronisation().RovletQueryMultiple(
        hosts, Address, DomainConfig.Get(TDomainConfig::RovletPassword), allAnswered, lastCode);
    if (!found.empty()) {
      Host = found;
      StoreVerifyCache(Address, found);
      return vrExists;
    }
    // Some host did not answer, so nothing is cached. A distributed domain reports unsure, while a
    // backup domain treats the recipient as existing.
    if (!allAnswered) return domainType == dtDistributed ? vrUnsure : vrExists;
    result = lastCode == 3 ? vrUnknown : vrUnsure;
    if (result == vrUnknown) StoreVerifyCache(Address, std::string());
    return result;
  }
  std::vector<std::string> entries;
  // The bound is inclusive so that text after the last ";" is taken too. For "a;b;" the final
  // round starts at 4, yields an empty entry that is dropped, and moves pos to 5.
  for (size_t pos = 0; pos <= hosts.size();) {
    size_t end = hosts.find(';', pos);
    if (end == std::string::npos) end = hosts.size();
    const std::string entry = Trim(hosts.substr(pos, end - pos));
    if (!entry.empty()) entries.push_back(entry);
    pos = end + 1;
  }
  if (verifyType == dvtRCPT) {
    // Names become their addresses (the port kept), so that a host that is
    // this server is never asked; a name that does not resolve is unsure.
    for (std::string& entry : entries) {
      TSMTPHostEntry parsed;
      if (!ParseSMTPHostEntry(entry, parsed)) continue;
      std::string ip = parsed.Host;
      if (IsHostName(parsed.Host)) {
        ip = ResolveHostIPv4(parsed.Host);
        // "mx1:2525" becomes the address with ":2525", "mx1:25" the bare address. A failed lookup
        // leaves the entry empty, which the probe loop counts as unsure without connecting.
        entry = ip.empty() || parsed.Port == kSMTPDefaultPort ? ip : ip + ":" + std::to_string(parsed.Port);
      }
      // Ends the whole verification, even when other hosts are left in the list, and caches
      // nothing.
      if (!ip.empty() && ip == OwnIP) return vrUnknown;
    }
  }
  bool unsure = false;
  for (const std::string& entry : entries) {
    const uint8_t answer =
        entry.empty() ? uint8_t{vrUnsure} : ProbeSMTPHost(entry, Sender, Address, verifyType, TLSContext);
    if (answer == vrExists) {
      Host = WithoutCredentials(entry);
      StoreVerifyCache(Address, Host);
      return vrExists;
    }
    if (answer == vrUnsure) unsure = true;
  }
  // One unsure host is enough to prevent a "no". The unknown answer below is reached, and cached,
  // when no host confirmed and none was unsure.
  if (unsure) return domainType == dtDistributed ? vrUnsure : vrExists;
  StoreVerifyCache(Address, std::string());
  return vrUnknown;
}

bool ReadVerifyCache(const std::string& Address, std::string& Host) {
  TThreadLockGuard guard(kVerifyCacheThreadLock, kVerifyCacheLockTag);
  TExpireHashObjectCollection* cache = CacheUnderLock(false);
  if (!cache) return false;
  const std::string key = CacheKey(Address);
  auto* item = dynamic_cast<TDistributedAccountCacheObject*>(cache->Get(key));
  if (!item) return false;
  // With an expiry of 300 and a current time of 1000, an entry stamped 700 is still used and one
  // stamped 699 is dropped. The key is removed before the object is freed, so the collection holds
  // no dangling pointer.
  if (FileDateToUnixTimeDef(item->TimeStamp) < DateTimeToUnixTime(NowLocal()) - cache->ExpiresIn()) {
    cache->Delete(key);
    delete item;
    return false;
  }
  Host = item->Domain;
  return true;
}

void StoreVerifyCache(const std::string& Address, const std::string& Host) {
  TThreadLockGuard guard(kVerifyCacheThreadLock, kVerifyCacheLockTag);
  TExpireHashObjectCollection* cache = CacheUnderLock(true);
  if (!cache) return;
  const std::string key = CacheKey(Address);
  auto* item = dynamic_cast<TDistributedAccountCacheObject*>(cache->Get(key));
  // A repeated store reuses the existing object, so an address keeps one entry and its host is
  // overwritten. A new object passes to the collection through release().
  if (!item) {
    auto fresh = std::make_unique<TDistributedAccountCacheObject>();
    item = fresh.get();
    cache->Add(key, fresh.release());
  }
  item->Domain = Host;
  item->Update();
}

void FreeDistributedAccountCache() {
  TThreadLockGuard guard(kVerifyCacheThreadLock, kVerifyCacheLockTag);
  // A second call finds null and returns. Resetting the pointer under the lock lets a later store
  // make a new collection.
  if (!DistributedAccountCache) return;
  DistributedAccountCache->ClearAndFree();
  delete DistributedAccountCache;
  DistributedAccountCache = nullptr;
}

}  // namespace gs
