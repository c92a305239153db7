/*
 * Fetches http and https URLs, through proxies, redirects and Digest logins, into a string or a
 * temporary file. DownloadURL makes one TDownloadCall per request: Run splits the URL, picks the
 * proxy, connects, sends the head, reads the answer's head and leaves the rest to ReadBody or
 * DrainBody. A follow-up comes back as NextURL, and DownloadURL calls itself with it, sharing
 * Headers and the TDownloadURLInfo, so that socket, TLS context and cookies carry over. A socket
 * can serve another request only if the body's exact end was found, which is the work of
 * BodyFraming and THTTPBodyDecoder.
 */
#include "net/HTTPUnit.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "Components/Lib/iconvunit.h"
#include "crypto/MD5.h"
#include "crypto/SSLUnit.h"
#include "platform/RandomSource.h"

namespace gs {

int32_t DefaultReadTimeOut = 60000;
std::string* DefaultProxy = nullptr;
bool ProxyLogonPrompt = false;
// Decides whether Basic credentials may cross an unencrypted link: those for the origin over plain
// http, and those for a proxy, with or without a tunnel.
bool AllowBasicWithoutTLS = false;

namespace {

constexpr char kUserAgentLine[] =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.1.3) Gecko/20090824 Firefox/3.5.3\r\n";
constexpr char kCRLF[] = "\r\n";
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr char kHTTP11[] = "HTTP/1.1";
constexpr char kHostHeader[] = "Host: ";
constexpr char kCookieHeader[] = "Cookie: ";
constexpr char kSetCookieHeader[] = "Set-Cookie: ";
constexpr char kAuthorizationHeader[] = "Authorization: ";
constexpr char kProxyAuthorizationHeader[] = "Proxy-Authorization: ";
constexpr char kBasicScheme[] = "Basic";
constexpr char kDigestScheme[] = "Digest";
constexpr char kContentLength[] = "Content-Length: ";
constexpr char kContentType[] = "Content-Type: ";
constexpr char kTransferEncoding[] = "Transfer-Encoding: ";
constexpr char kContentEncoding[] = "Content-Encoding: ";
constexpr char kConnection[] = "Connection: ";
constexpr char kLocation[] = "Location: ";
constexpr char kWWWAuthenticate[] = "WWW-Authenticate: ";
constexpr char kRedacted[] = " [redacted]";
constexpr int32_t kReadBlock = 2048;
// Body reads take larger blocks: at 2048 bytes a read, the per-call cost
// halves the throughput of a large download.
constexpr int32_t kBodyReadBlock = 64 * 1024;
constexpr int64_t kMaxReserve = 16 << 20;
constexpr int32_t kMaxDepth = 32;
constexpr size_t kMaxHeadSize = 64 * 1024;
constexpr size_t kMaxChunkLine = 4096;
// A non-2xx body is read and dropped only up to this size to keep the
// connection usable; a larger one closes the connection instead.
constexpr int64_t kMaxDrainedBody = 1 << 20;

std::atomic<uint32_t> gRequestCounter{0};
// Guards gTempDir, which PrivateTempDir creates on first use and FinalizeHTTPUnit removes.
std::mutex gTempDirLock;
std::string* gTempDir = nullptr;

std::string HeaderLine(const std::string& block, const char* name) {
  return Trim(GetHeaderLineValue(block, name));
}

// Every value of the lines starting with name, in order.
std::vector<std::string> HeaderLines(const std::string& block, const std::string& name) {
  // Set-Cookie comes once per cookie, so a lookup that yields a single value would lose the
  // others.
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(pos, end - pos);
    if (line.size() >= name.size() && LowerCaseAscii(line.substr(0, name.size())) == LowerCaseAscii(name))
      values.push_back(Trim(line.substr(name.size())));
    pos = end + 1;
  }
  return values;
}

// Removes every line starting with one of the names (ASCII case ignored).
std::string RemoveHeaderLines(const std::string& block, std::initializer_list<const char*> names, bool firstOnly) {
  std::string out;
  bool removed = false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    // end moves past the LF, so a kept line keeps its terminator and the pieces can simply be
    // joined.
    end = end == std::string::npos ? block.size() : end + 1;
    const std::string line = block.substr(pos, end - pos);
    bool match = false;
    for (const char* name : names) {
      const std::string n(name);
      match = match || (line.size() >= n.size() && LowerCaseAscii(line.substr(0, n.size())) == LowerCaseAscii(n));
    }
    // With firstOnly, later matches are kept. Names are compared at the start of the line, so
    // "Authorization: " does not remove a "Proxy-Authorization: " line.
    if (match && !(firstOnly && removed))
      removed = true;
    else
      out += line;
    pos = end;
  }
  return out;
}

// Authorization values are kept to their scheme word in a stored head.
std::string RedactCredentials(const std::string& head) {
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    end = end == std::string::npos ? head.size() : end + 1;
    std::string line = head.substr(pos, end - pos);
    for (const std::string name : {kAuthorizationHeader, kProxyAuthorizationHeader}) {
      if (LowerCaseAscii(line.substr(0, name.size())) != LowerCaseAscii(name)) continue;
      // The search starts behind the name, so it finds the space after the scheme: "Authorization:
      // Basic dTpw" becomes "Authorization: Basic [redacted]". Without such a space the whole
      // value is dropped. The cut also takes the line's CR LF, which is why it is added again.
      const size_t schemeEnd = line.find(' ', name.size());
      line = line.substr(0, schemeEnd == std::string::npos ? name.size() : schemeEnd) + kRedacted + kCRLF;
    }
    out += line;
    pos = end;
  }
  return out;
}

// Bytes that could end a header line or smuggle one in.
bool HasControlBytes(const std::string& text) {
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass. The space counts as a control
  // byte here because it would split the request line.
  for (const unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

struct TEndpoint {
  std::string Name;     // host name, empty for an address
  std::string Address;  // numeric address, empty for a name
  uint16_t Port = 0;
  std::string HostValue() const { return Name.empty() ? Address : Name; }
};

bool IsNumericAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// host, host:port, [v6] or [v6]:port.
bool SplitEndpoint(const std::string& text, uint16_t defaultPort, TEndpoint& ep) {
  std::string host;
  // Only the field that fits the text is written, Address or Name; the other keeps its value. Run
  // depends on this when it puts an address beside a name that is already set.
  ep.Port = defaultPort;
  if (!SplitAddressPort(text, host, ep.Port)) return false;
  (IsNumericAddress(host) ? ep.Address : ep.Name) = host;
  return true;
}

// The URL's host for the Host header, with its port when not the default.
std::string HostHeaderValue(const TEndpoint& ep, bool tls) {
  std::string host = ep.HostValue();
  // A colon in the host means an IPv6 address, which needs brackets to part it from the port: ::1
  // over http gives "[::1]" on port 80 and "[::1]:8080" on port 8080.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (ep.Port != (tls ? 443 : 80)) host += ":" + std::to_string(ep.Port);
  return host;
}

struct TRequestTarget {
  bool TLS = false;
  std::string Scheme;  // "http" or "https"
  std::string User, Password, HostPart, URI;
};

// Splits an http(s) URL; False for another scheme or unsafe bytes.
bool SplitURL(const std::string& url, TRequestTarget& t) {
  if (url.empty() || HasControlBytes(url)) return false;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  t.Scheme = LowerCaseAscii(url.substr(0, sep));
  if (t.Scheme != "http" && t.Scheme != "https") return false;
  t.TLS = t.Scheme == "https";
  std::string rest = url.substr(sep + 3);
  // A URL without a path asks for "/", and the search for the slash below cannot fail.
  if (rest.find('/') == std::string::npos) rest += '/';
  const size_t slash = rest.find('/');
  t.URI = rest.substr(slash);
  t.HostPart = rest.substr(0, slash);
  // The last "@" ends the user part and the first colon in it parts user from password: "u:a:b@h"
  // gives the user "u", the password "a:b" and the host "h".
  if (const size_t at = t.HostPart.rfind('@'); at != std::string::npos) {
    const std::string userInfo = t.HostPart.substr(0, at);
    const size_t colon = userInfo.find(':');
    t.User = userInfo.substr(0, colon);
    t.Password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    t.HostPart = t.HostPart.substr(at + 1);
  }
  // Decoding comes after the split, so an encoded %40 or %3A in a user name or password does not
  // act as a separator.
  for (std::string* part : {&t.User, &t.Password, &t.HostPart})
    if (part->find('%') != std::string::npos) *part = URLDecode(*part);
  return true;
}

// Returns the first variable that is set and not empty; an empty one counts as unset, and the next
// name is tried.
std::string EnvValue(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value && *value) return value;
  return std::string();
}

}  // namespace

// Splits the URL with the same helpers as a request, so the result is the host that a request
// would name, without user or port. It is empty when the URL cannot be split.
std::string DownloadURLHost(const std::string& URL) {
  TRequestTarget target;
  TEndpoint origin;
  if (!SplitURL(URL, target) || !SplitEndpoint(target.HostPart, target.TLS ? 443 : 80, origin)) return std::string();
  return origin.HostValue();
}

bool NoProxyFor(const std::string& host) {
  const std::string list = EnvValue({"no_proxy", "NO_PROXY"});
  // The star works only as the whole list; next to other entries it is compared as plain text.
  if (Trim(list) == "*") return true;
  const std::string name = LowerCaseAscii(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = LowerCaseAscii(Trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (const size_t slash = entry.find('/'); slash != std::string::npos && IsNumericAddress(name)) {
      const std::string net = entry.substr(0, slash);
      const int32_t bits = AnsiToInt(entry.substr(slash + 1));
      if (LooksLikeIPv6(net) ? LooksLikeIPv6(name) && IPv6InPrefix(name, net, bits)
                             : !LooksLikeIPv6(name) && IPv4InRange(name, net, bits, true))
        return true;
      continue;
    }
    if (name == entry) return true;
    if (!IsNumericAddress(name) && name.size() > entry.size() &&
        name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

namespace {

// The proxy for a request from the environment, as curl picks it: http_proxy
// (lower case only) for http, https_proxy or HTTPS_PROXY for https, else
// all_proxy or ALL_PROXY; none for a host in no_proxy. The result is
// host:port, without an "http://" prefix or a trailing "/". False for a
// proxy of another kind (socks, https), which this client cannot speak: the
// request is refused rather than sent past the proxy.
bool ProxyFromEnvironment(const TRequestTarget& target, const std::string& host, std::string& proxy) {
  proxy = target.TLS ? EnvValue({"https_proxy", "HTTPS_PROXY"}) : EnvValue({"http_proxy"});
  if (proxy.empty()) proxy = EnvValue({"all_proxy", "ALL_PROXY"});
  if (proxy.empty() || NoProxyFor(host)) {
    proxy.clear();
    return true;
  }
  // The scheme is looked at after no_proxy, so an exempt host is reached directly even when the
  // proxy is of a kind that would be refused.
  if (const size_t sep = proxy.find("://"); sep != std::string::npos) {
    if (LowerCaseAscii(proxy.substr(0, sep)) != "http") return false;
    proxy = proxy.substr(sep + 3);
  }
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return true;
}

// Zero and negative values both select the default.
int32_t ReadWait(int32_t timeOut) { return timeOut > 0 ? timeOut : DefaultReadTimeOut; }

// Reads until the head is complete.
bool ReadUntilHead(TCustomWinSocket& socket, int32_t* errorCode, int32_t timeOut, std::string& text) {
  const int32_t wait = ReadWait(timeOut);
  while (socket.Connected()) {
    if (!socket.WaitForData(wait)) {
      if (errorCode) *errorCode = kHTTPErrorTimeout;
      socket.Close();
      return false;
    }
    const size_t start = text.size();
    // The text grows by a full block, is read into and is then cut back to what arrived. The max
    // with 0 keeps a negative result from turning into a huge size.
    text.resize(start + static_cast<size_t>(kReadBlock));
    const int32_t n = socket.ReadData(text.data() + start, kReadBlock);
    text.resize(start + static_cast<size_t>(std::max(n, 0)));
    if (n <= 0) {
      if (errorCode) *errorCode = kHTTPErrorClosed;
      socket.Close();
      return false;
    }
    // The four-byte end mark can straddle two reads, so the search starts 3 bytes before the new
    // data: with 100 bytes already there, at 97. Body bytes may follow the mark in the same read;
    // they stay in text for the caller.
    if (text.find(kHeadEnd, start < 3 ? 0 : start - 3) != std::string::npos) return true;
    // Tested after the search, so a head that is complete is not refused because of the body bytes
    // behind it.
    if (text.size() > kMaxHeadSize) {
      socket.Close();
      return false;
    }
  }
  return false;
}

// One read of body bytes into a block the caller keeps for the whole body:
// what has arrived, with a wait only when nothing has. 0 when the
// connection ended or the wait ran out; the socket is then closed.
int32_t ReadBodyBlock(TCustomWinSocket& socket, int32_t timeOut, std::vector<char>& block) {
  if (!socket.Connected()) return 0;
  const int32_t n = socket.ReadDataWithin(block.data(), static_cast<int32_t>(block.size()), ReadWait(timeOut));
  if (n <= 0) {
    socket.Close();
    return 0;
  }
  return n;
}

// A private 0700 folder for the downloads of this process.
std::string PrivateTempDir() {
  std::lock_guard<std::mutex> guard(gTempDirLock);
  if (!gTempDir) {
    std::string base = GetTempDir(false, false);
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string pattern = base + "/gshttp-XXXXXX";
    // mkdtemp writes the final name over the X characters in pattern. On failure gTempDir stays
    // null, so the next download tries again.
    if (!mkdtemp(pattern.data())) return "";
    gTempDir = new std::string(pattern);
  }
  return *gTempDir;
}

std::string HexPart(uint32_t value) {
  char buf[16];
  // Cut to four characters: 7 gives "0007", while 0x12345 keeps its leading digits and gives
  // "1234".
  std::snprintf(buf, sizeof buf, "%04x", value);
  return std::string(buf).substr(0, 4);
}

// Creates the download file with an unguessable name; -1 on failure.
int CreateTempFile(std::string& name) {
  const std::string dir = PrivateTempDir();
  if (dir.empty()) return -1;
  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  const uint16_t random = RandomValue<uint16_t>();
  // mkstemps fills in the six X characters and creates the file exclusively, so the name is unique
  // even if stamp, counter and random part agree with another call's. The 4 passed to it is the
  // length of ".tmp", which stays in place.
  name = dir + "/" + stamp + HexPart(gRequestCounter.load()) + HexPart(random % 65535) + "XXXXXX.tmp";
  return mkstemps(name.data(), 4);
}

// Deletes a download file that was not handed to the caller, also when an
// exception leaves the call.
struct TTempFileGuard {
  std::string Name;
  TTempFileGuard() = default;
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  ~TTempFileGuard() {
    if (!Name.empty()) std::remove(Name.c_str());
  }
  // Emptying Name makes the destructor leave the file alone; from then on the caller owns it.
  std::string Release() { return std::exchange(Name, std::string()); }
};

}  // namespace


// In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so three characters from 9 on are read. Without
// a second space the rest of the line is taken. A field that is not all digits gives 0, as does
// one of more than 9 digits; nine still fit into an int32_t.
int32_t HTTPStatusCode(const std::string& head) {
  const std::string line = head.substr(0, head.find('\n'));
  const size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  const std::string field = Trim(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<int32_t>(std::strtol(field.c_str(), nullptr, 10));
}

// Accepts pieces cut at any byte: FState, FRemaining and FLine carry the position from one call to
// the next. Decoded bytes are appended to out, and bytes behind the body's end are ignored. False
// means broken framing; true does not mean complete, which the caller has to ask through Done.
bool THTTPBodyDecoder::Feed(const char* data, size_t size, std::string& out) {
  size_t pos = 0;
  while (pos < size && !FDone && !FFailed) {
    if (!FChunked) {
      size_t take = size - pos;
      // A negative FRemaining stands for an unknown length: all bytes are taken and FDone stays
      // false, so the caller has to recognise the end by the connection.
      if (FRemaining >= 0) take = static_cast<size_t>(std::min<int64_t>(FRemaining, static_cast<int64_t>(take)));
      out.append(data + pos, take);
      pos += take;
      FReceived += static_cast<int64_t>(take);
      if (FRemaining >= 0) {
        FRemaining -= static_cast<int64_t>(take);
        FDone = FRemaining == 0;
      }
      continue;
    }
    // The chunked text "5\r\nhello\r\n0\r\n\r\n" goes from size 5 to sData for five bytes, to
    // sDataEnd for the empty line, then through size 0 to sTrailer, where the last empty line sets
    // FDone.
    if (FState == sData) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(FRemaining, static_cast<int64_t>(size - pos)));
      out.append(data + pos, take);
      pos += take;
      FReceived += static_cast<int64_t>(take);
      FRemaining -= static_cast<int64_t>(take);
      if (FRemaining == 0) FState = sDataEnd;
      continue;
    }
    // Size lines, the CR LF after the data and trailer lines: one line at a time.
    const char c = data[pos++];
    if (c != '\n') {
      FLine += c;
      // Limits what FLine can gather when the line end does not come.
      if (FLine.size() > kMaxChunkLine) FFailed = true;
      continue;
    }
    std::string line = FLine;
    FLine.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (FState == sDataEnd) {
      if (!line.empty()) FFailed = true;
      FState = sSize;
    } else if (FState == sTrailer) {
      // Trailer headers are dropped; the first empty line ends the body.
      FDone = line.empty();
    } else {
      // An extension after ";" is ignored. Fifteen hex digits stay below 2^60, so strtoll cannot
      // overflow.
      const std::string hex = Trim(line.substr(0, line.find(';')));
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        FFailed = true;
      } else {
        FRemaining = std::strtoll(hex.c_str(), nullptr, 16);
        FState = FRemaining == 0 ? sTrailer : sData;
      }
    }
  }
  return !FFailed;
}

namespace {

// One request of a chain and what it decides about the next one.
struct TDownloadCall {
  // Several members are references to the caller's variables, so the object must not outlive the
  // call that makes it. Headers is changed in place: the lines that Run adds to it are sent again
  // by the next request of the chain.
  TDownloadCall(const std::string& url, bool includeHeaders, const std::string& method, std::string& headers,
                const std::string& proxy, TDownloadURLInfo& info, bool inMemory, int32_t* errorCode, bool noReconnect,
                int32_t timeOut)
      : URL(url), IncludeHeaders(includeHeaders), Method(method), Headers(headers), Proxy(proxy), Info(info),
        InMemory(inMemory), ErrorCode(errorCode), NoReconnect(noReconnect), TimeOut(timeOut) {}
  const std::string& URL;
  bool IncludeHeaders;
  const std::string& Method;
  std::string& Headers;
  std::string Proxy;
  TDownloadURLInfo& Info;
  bool InMemory;
  int32_t* ErrorCode;
  bool NoReconnect;
  int32_t TimeOut;

  TRequestTarget Target;
  std::string ProxyUser, ProxyPassword;
  bool ViaProxy = false;
  // https through a proxy: a CONNECT tunnel to Origin, TLS inside it.
  bool Tunnel = false;
  // Origin is the host in the URL, Server the one the socket connects to. They differ with a proxy
  // or when Info.Host is set.
  TEndpoint Origin;
  TEndpoint Server;
  // Set by Run after a redirect or an answered login challenge; when it stays empty, the chain
  // ends.
  std::string NextURL;
  std::string NextProxy;
  std::string Head;
  bool Success = false;

  bool Connect();
  bool OpenTunnel();
  // The body's framing: chunked, and the expected length (-1 unknown);
  // False for a Content-Length that is not a number.
  bool BodyFraming(bool& chunked, int64_t& expected) const;
  bool SendAndReadHead(const std::string& request, std::string& received);
  std::string Run(std::string& result);
  bool ReadBody(const std::string& received, size_t bodyStart, std::string& result, const std::string& fileName);
  void DrainBody(const std::string& received, size_t bodyStart);
  std::string RedirectURL(const std::string& location) const;
};

// Reuses the open socket only if it leads to the same place, which the id spells out:
// "example.com:443;1" for a direct TLS connection. A tunnel adds its origin, because two tunnels
// through one proxy share the first part but reach different servers. Otherwise the old socket is
// closed and replaced.
bool TDownloadCall::Connect() {
  std::string id = Server.Name + Server.Address + ":" + std::to_string(Server.Port) + ";" + (Target.TLS ? "1" : "0");
  if (Tunnel) id += ";" + Origin.HostValue() + ":" + std::to_string(Origin.Port);
  if (Info.Socket && Info.Socket->Connected() && Info.ServerID == id) return true;
  if (Info.Socket && Info.Socket->Connected()) Info.Socket->Close();
  // Known only once the connection is usable: a socket left open after a
  // failed TLS set-up must never be taken for the server's TLS connection.
  Info.ServerID.clear();
  Info.Socket = std::make_unique<TCustomWinSocket>();
  const auto fail = [this] {
    if (ErrorCode) *ErrorCode = kHTTPErrorConnect;
    Info.Socket->Close();
    return false;
  };
  if (Info.Socket->WinsockOpen(Server.Name, Server.Address, Server.Port, false) != 0 || !Info.Socket->Connected())
    return fail();
  if (Tunnel) {
    if (!OpenTunnel()) return fail();
    // The certificate is checked against the origin, not the proxy.
    Info.Socket->SetRemoteTarget(Origin.HostValue());
  }
  if (Target.TLS) {
    // The context is made once and stays in Info for later connections, until CloseDownloadURLInfo
    // frees it.
    if (!Info.ctx_client && !SSLCreateClientContext(2, Info.ctx_client, Info.ClientCert, true, Info.CAFile))
      return fail();
    if (Info.Socket->ConnectSSL(Info.ctx_client, nullptr, "") <= 0) return fail();
  }
  Info.ServerID = id;
  return true;
}

// Asks the proxy for a tunnel to the origin. Its Basic credentials go only
// where Basic may go in the clear at all.
bool TDownloadCall::OpenTunnel() {
  std::string origin = Origin.HostValue();
  if (origin.find(':') != std::string::npos) origin = "[" + origin + "]";
  // CONNECT needs the port even when it is the default, so HostHeaderValue, which leaves out 443,
  // would not do here.
  origin += ":" + std::to_string(Origin.Port);
  std::string request = "CONNECT " + origin + " " + kHTTP11 + kCRLF + kHostHeader + origin + kCRLF;
  if (!ProxyUser.empty() && AllowBasicWithoutTLS)
    request += std::string(kProxyAuthorizationHeader) + kBasicScheme + " " +
               Base64EncodeStr(ProxyUser + ":" + ProxyPassword) + kCRLF;
  request += kCRLF;
  std::string received;
  if (!SendAndReadHead(request, received)) return false;
  // Nothing may follow the proxy's answer before the TLS handshake.
  const size_t headEnd = received.find(kHeadEnd) + 4;
  const int32_t code = HTTPStatusCode(received.substr(0, headEnd));
  return code >= 200 && code <= 299 && headEnd == received.size();
}

bool TDownloadCall::SendAndReadHead(const std::string& request, std::string& received) {
  // Emptied first, because a repeated request passes the same string and ReadUntilHead appends to
  // it.
  received.clear();
  return Info.Socket->WriteAll(request.data(), request.size(), 0, 0) &&
         ReadUntilHead(*Info.Socket, ErrorCode, TimeOut, received);
}

std::string TDownloadCall::RedirectURL(const std::string& location) const {
  if (location.find("://") != std::string::npos) return location;
  // Resolved against the request path: its query dropped, cut after the last "/".
  std::string base = Info.URI.substr(0, Info.URI.find('?'));
  base = base.substr(0, base.rfind('/') + 1);
  // The query is set aside before the path is collapsed, so dots inside it are left as they are.
  std::string path = location, query;
  if (const size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }
  if (path.empty() || path[0] != '/') path = base + path;
  path = CollapseParentPaths(path);
  // The return below writes its own slash after the port.
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  // The name comes first so that a TLS peer can still be checked against it.
  // Through a proxy the origin is the URL's host, not the proxy.
  const TEndpoint& origin = ViaProxy ? Origin : Server;
  std::string host = origin.HostValue();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The port is written even when it is the default. PrepareRedirect compares parsed ports, so an
  // added ":443" does not look like another origin.
  return Target.Scheme + "://" + host + ":" + std::to_string(origin.Port) + "/" + path + query;
}

bool TDownloadCall::BodyFraming(bool& chunked, int64_t& expected) const {
  // Chunked coding wins: a Content-Length beside it is not even looked at.
  chunked = LowerCaseAscii(HeaderLine(Head, kTransferEncoding)) == "chunked";
  const std::string length = HeaderLine(Head, kContentLength);
  expected = -1;
  // These answers have no body whatever their headers say: a HEAD answer with Content-Length 500
  // still ends after its head, and waiting for 500 bytes would run into the timeout.
  if (Trim(Method.substr(0, Method.find('\n'))) == "HEAD" || Info.ResponseCode == 204 || Info.ResponseCode == 304) {
    expected = 0;
  } else if (!chunked && !length.empty()) {
    // Up to 18 digits fit into an int64_t, so strtoll cannot overflow.
    if (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos) return false;
    expected = std::strtoll(length.c_str(), nullptr, 10);
  }
  return true;
}

// Reads an unwanted body to its end so that the next request can use the same socket; leftover
// bytes would otherwise be taken for the next answer's head. Where the end cannot be reached, the
// socket is closed and Connect opens a new one.
void TDownloadCall::DrainBody(const std::string& received, size_t bodyStart) {
  bool chunked;
  int64_t expected;
  if (BodyFraming(chunked, expected) && expected == 0) return;
  // A Content-Length that BodyFraming refused also ends up here, as expected is then still -1.
  if (!chunked && (expected < 0 || expected > kMaxDrainedBody)) {
    Info.Socket->Close();
    return;
  }
  THTTPBodyDecoder decoder(chunked, expected);
  std::string sink;
  std::vector<char> block(kBodyReadBlock);
  const char* data = received.data() + bodyStart;
  size_t size = received.size() - bodyStart;
  while (decoder.Feed(data, size, sink) && !decoder.Done()) {
    // A chunked body declares no total, so the limit has to be tested while reading. The sink is
    // emptied each round, which keeps memory use to about one block.
    if (decoder.Received() > kMaxDrainedBody) break;
    sink.clear();
    const int32_t n = ReadBodyBlock(*Info.Socket, TimeOut, block);
    if (n == 0) break;
    data = block.data();
    size = static_cast<size_t>(n);
  }
  if (!decoder.Done()) Info.Socket->Close();
}

// Decodes the bytes that came along with the head, then reads the socket until the decoder has
// seen the end. In memory the result is returned in result; otherwise it goes to fileName, which
// the caller has created. A body that stops short of its framing gives false and closes the
// socket.
bool TDownloadCall::ReadBody(const std::string& received, size_t bodyStart, std::string& result,
                             const std::string& fileName) {
  const bool gzip = LowerCaseAscii(HeaderLine(Head, kContentEncoding)) == "gzip";
  bool chunked;
  int64_t expected;
  if (!BodyFraming(chunked, expected)) return false;

  FILE* file = nullptr;
  if (!InMemory) {
    file = std::fopen(fileName.c_str(), "wb");
    if (!file) return false;
  }
  std::string body;
  // Grown once for a declared length, up to a bound a forged header cannot pass.
  if (InMemory && expected > 0) body.reserve(static_cast<size_t>(std::min<int64_t>(expected, kMaxReserve)));
  // For a file, the decoded bytes are written out once 64 KiB have gathered, so a large download
  // does not pile up in memory. In memory mode file is null and this does nothing.
  const auto flush = [&](bool force) {
    if (file && (force || body.size() >= (1 << 16))) {
      std::fwrite(body.data(), 1, body.size(), file);
      body.clear();
    }
  };
  // A file gets the head at its start; in memory it is put in front at the very end, so that only
  // the body is unpacked.
  const std::string head = IncludeHeaders ? Head : std::string();
  if (file) std::fwrite(head.data(), 1, head.size(), file);
  THTTPBodyDecoder decoder(chunked, expected);
  // A length of 0 also covers HEAD, whose head may announce chunks that do not follow, so the
  // decoder is left out.
  bool ok = expected == 0 || decoder.Feed(received.data() + bodyStart, received.size() - bodyStart, body);
  std::vector<char> block;
  while (ok && expected != 0 && !decoder.Done() && Info.Socket->Connected()) {
    flush(false);
    // Allocated only when the socket has to be read, so a small body that arrived with its head
    // costs no block.
    if (block.empty()) block.resize(kBodyReadBlock);
    const int32_t n = ReadBodyBlock(*Info.Socket, TimeOut, block);
    if (n == 0) break;
    ok = decoder.Feed(block.data(), static_cast<size_t>(n), body);
  }
  flush(true);
  if (expected < 0 && !chunked) Info.Socket->Close();  // the body ended with the connection
  // Complete means that no body was due, that the decoder saw the end, or that neither length nor
  // chunks were announced. 300 bytes of a declared 500 fail here.
  ok = ok && (expected == 0 || decoder.Done() || (expected < 0 && !chunked));
  if (file) std::fclose(file);
  if (!ok) {
    Info.Socket->Close();
    return false;
  }
  if (gzip && expected != 0) {
    try {
      if (InMemory) {
        body = GunzipStr(body);
      } else {
        std::string whole = LoadFileToString(fileName, false, false, false);
        // The file begins with the plain head, so that many bytes are skipped for unpacking and
        // put back in front.
        whole = head + GunzipStr(whole.substr(head.size()));
        if (FILE* out = std::fopen(fileName.c_str(), "wb")) {
          std::fwrite(whole.data(), 1, whole.size(), out);
          std::fclose(out);
        }
      }
    } catch (...) {
      // A body that does not decompress is kept as received.
    }
  }
  if (InMemory) result = head.empty() ? std::move(body) : head + body;
  return true;
}

std::string TDownloadCall::Run(std::string& result) {
  if (!SplitURL(URL, Target)) return "";
  // The argument comes first, then DefaultProxy, and the environment only when both are empty.
  std::string proxy = Proxy;
  if (proxy.empty() && DefaultProxy) proxy = *DefaultProxy;
  if (!SplitEndpoint(Target.HostPart, Target.TLS ? 443 : 80, Origin)) return "";
  if (proxy.empty() && !ProxyFromEnvironment(Target, Origin.HostValue(), proxy)) {
    if (ErrorCode) *ErrorCode = kHTTPErrorConnect;
    return "";
  }
  // A proxy text of one character keeps the environment from being asked but does not count as a
  // proxy, so the connection is direct.
  ViaProxy = proxy.size() >= 2;
  Tunnel = ViaProxy && Target.TLS;
  std::string connectPart = Target.HostPart;
  if (ViaProxy) {
    connectPart = proxy;
    if (const size_t at = proxy.rfind('@'); at != std::string::npos) {
      const std::string userInfo = proxy.substr(0, at);
      ProxyUser = userInfo.substr(0, userInfo.find(':'));
      ProxyPassword = userInfo.find(':') == std::string::npos ? "" : userInfo.substr(userInfo.find(':') + 1);
      connectPart = proxy.substr(at + 1);
    }
  }
  // A proxy that forwards plain http needs the absolute URL in the request line; the origin
  // itself, also inside a tunnel, gets the path.
  Info.URI = ViaProxy && !Tunnel ? URL : Target.URI;
  const TEndpoint& urlHost = Origin;
  // A proxy given without a port is reached on 80, also for an https URL.
  if (!SplitEndpoint(connectPart, Target.TLS && !ViaProxy ? 443 : 80, Server)) return "";
  if (!Info.Host.empty() && !SplitEndpoint(Info.Host, Server.Port, Server)) return "";
  if (!Connect()) return "";

  // Method holds the name in its first line and the request body behind the first LF: "POST\na=1"
  // sends the body "a=1".
  const std::string methodName = Trim(Method.substr(0, Method.find('\n')));
  const std::string requestLine = (methodName.empty() ? std::string("GET") : methodName) + " " + Info.URI + " " +
                                  kHTTP11 + kCRLF;
  if (!Info.Cookie.empty()) Headers += kCookieHeader + Info.Cookie + kCRLF;
  // Basic credentials travel in the clear otherwise.
  const bool basicAllowed = Target.TLS || AllowBasicWithoutTLS;
  if (!Target.User.empty() && basicAllowed)
    Headers += std::string(kAuthorizationHeader) + kBasicScheme + " " +
               Base64EncodeStr(Target.User + ":" + Target.Password) + kCRLF;
  // In a tunnel the proxy got its credentials with CONNECT; added here, they would reach the
  // origin instead.
  if (!ProxyUser.empty() && AllowBasicWithoutTLS && !Tunnel)
    Headers += std::string(kProxyAuthorizationHeader) + kBasicScheme + " " +
               Base64EncodeStr(ProxyUser + ":" + ProxyPassword) + kCRLF;
  std::string head = requestLine;
  head += kUserAgentLine;
  head += Info.HTTPHeaderInject;
  if (HeaderLine(Headers, kHostHeader).empty())
    head += kHostHeader + (ViaProxy && !Tunnel ? URLHostPart(URL) : HostHeaderValue(urlHost, Target.TLS)) + kCRLF;
  head += Headers + kCRLF;
  // A User-Agent line from HTTPHeaderInject or Headers replaces the default one. The search starts
  // behind the default line so as not to find that one, and the -1 leaves out the terminating NUL
  // that sizeof counts.
  if (head.find("User-Agent: ", requestLine.size() + sizeof kUserAgentLine - 1) != std::string::npos)
    head.erase(requestLine.size(), sizeof kUserAgentLine - 1);
  // Bit 1 of Flags keeps the request head and bit 2 the response head. The copy is made before the
  // request body is added.
  if (Info.Flags & 1) Info.RequestHeader = RedactCredentials(head);
  std::string request = head;
  if (const size_t lf = Method.find('\n'); lf != std::string::npos) request += Method.substr(lf + 1);

  std::string received;
  if (!SendAndReadHead(request, received)) {
    // A server may close a kept connection between two requests, so the request is sent once more
    // over a new one. That happens only if no byte of an answer came, the socket is closed and
    // NoReconnect is not set.
    if (!received.empty() || Info.Socket->Connected() || NoReconnect) return "";
    Info.Socket->Close();
    if (!Connect() || !SendAndReadHead(request, received)) return "";
  }
  // SendAndReadHead succeeded, so the end mark is in received and find cannot give npos.
  const size_t headEnd = received.find(kHeadEnd) + 4;
  Head = received.substr(0, headEnd);
  if (Info.Flags & 2) Info.ResponseHeader = Head;
  const std::string statusLine = LowerCaseAscii(Head.substr(0, Head.find('\n')));
  Info.ResponseCode = HTTPStatusCode(Head);

  const std::vector<std::string> cookies = HeaderLines(Head, kSetCookieHeader);
  Info.Cookie.clear();
  if (!cookies.empty()) {
    // A cookie carrying a control byte (a bare CR) would split the header it is sent back in.
    for (const std::string& c : cookies)
      if (c.find_first_of(std::string("\0\r\n\x7f", 4)) == std::string::npos) Info.Cookie += c + "; ";
    if (!Info.Cookie.empty()) Headers += kCookieHeader + Info.Cookie + kCRLF;
  }

  if (Info.ResponseCode >= 200 && Info.ResponseCode <= 299) {
    Info.OK = true;
    TTempFileGuard file;
    if (!InMemory) {
      // The descriptor serves only to create the file under its name; ReadBody opens it again by
      // that name.
      const int fd = CreateTempFile(file.Name);
      Info.OK = fd >= 0;
      if (fd >= 0) close(fd);
    }
    Success = Info.OK && ReadBody(received, headEnd, result, file.Name);
    // Only a complete file is released to the caller; in the other cases the guard deletes it when
    // this block ends.
    if (Success && !InMemory) result = file.Release();
  } else {
    DrainBody(received, headEnd);
    // Only 301 and 302 are followed. The next call gets the same Method, request body included.
    if (statusLine.find(" 301") != std::string::npos || statusLine.find(" 302") != std::string::npos) {
      const std::string location = HeaderLine(Head, kLocation);
      if (!location.empty() && !HasControlBytes(location)) NextURL = RedirectURL(location);
    } else if (statusLine.find(" 401") != std::string::npos) {
      const std::string challenge = HeaderLine(Head, kWWWAuthenticate);
      if (FirstWord(challenge) == kDigestScheme && !Target.User.empty() && !Target.Password.empty()) {
        // An Authorization line is taken out before the Digest answer goes in, so the refused one
        // is not simply sent again beside it.
        Headers = RemoveHeaderLines(Headers, {kAuthorizationHeader}, true);
        const std::string answer =
            DigestAuthAnswer(challenge + ",method=" + (methodName.empty() ? std::string("GET") : methodName),
                             Target.User, Target.Password, Target.URI);
        Headers += kAuthorizationHeader + answer + kCRLF;
        // The URL is rebuilt without user and password. If the server answers 401 again,
        // Target.User is empty in that call, so no further attempt follows.
        NextURL = Target.Scheme + "://" + HostHeaderValue(urlHost, Target.TLS) + Target.URI;
      }
    }
  }
  // Comes last because the body had to be read from this socket first; the next request then
  // connects anew.
  if (LowerCaseAscii(HeaderLine(Head, kConnection)) == "close" && Info.Socket) Info.Socket->Close();
  return Success ? std::move(result) : std::string();
}

// A redirect to another origin must not carry credentials or cookies along,
// and one from TLS to plain text is refused.
bool PrepareRedirect(const TRequestTarget& from, const std::string& nextURL, std::string& headers,
                     TDownloadURLInfo& info) {
  TRequestTarget to;
  if (!SplitURL(nextURL, to)) return false;
  if (from.TLS && !to.TLS) return false;
  TEndpoint a, b;
  SplitEndpoint(from.HostPart, from.TLS ? 443 : 80, a);
  SplitEndpoint(to.HostPart, to.TLS ? 443 : 80, b);
  if (from.Scheme != to.Scheme || LowerCaseAscii(a.HostValue()) != LowerCaseAscii(b.HostValue()) || a.Port != b.Port) {
    headers = RemoveHeaderLines(headers, {kAuthorizationHeader, kProxyAuthorizationHeader, kCookieHeader}, false);
    info.Cookie.clear();
  }
  return true;
}

}  // namespace

std::string DownloadURL(const std::string& URL, bool IncludeHeaders, const std::string& Method, std::string& Headers,
                        int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info, bool InMemory,
                        int32_t* ErrorCode, bool NoReconnect, int32_t TimeOut, std::string* ResponseHead) {
  // Without an Info from the caller, a private one serves the whole chain of requests and is
  // closed at the end. With one, the connection stays open for the caller's next download.
  TDownloadURLInfo privateInfo;
  TDownloadURLInfo& info = Info ? *Info : privateInfo;
  ++Depth;
  ++gRequestCounter;
  std::string result;
  TDownloadCall call(URL, IncludeHeaders, Method, Headers, Proxy, info, InMemory, ErrorCode, NoReconnect, TimeOut);
  try {
    result = call.Run(result);
  } catch (...) {
    result.clear();
  }
  // This is the head of the first answer: the calls for follow-ups get a null pointer here.
  if (ResponseHead) *ResponseHead = call.Head;
  // A caller that starts with Depth 0 gets at most 33 requests: the 32nd call may still follow,
  // the 33rd sees 33 and stops. NextURL and Headers are passed on by reference, which holds
  // because call lives until the inner call returns.
  if (!call.Success && !call.NextURL.empty() && Depth <= kMaxDepth) {
    // A 401 is repeated at the same origin and has to keep its new Authorization line, so it does
    // not go through PrepareRedirect.
    const bool redirect = call.NextProxy.empty() && call.Info.ResponseCode != 401;
    if (!redirect || PrepareRedirect(call.Target, call.NextURL, Headers, info))
      result = DownloadURL(call.NextURL, IncludeHeaders, Method, Headers, Depth,
                           call.NextProxy.empty() ? Proxy : call.NextProxy, &info, InMemory, ErrorCode, NoReconnect, 0,
                           nullptr);
  }
  if (!Info) CloseDownloadURLInfo(privateInfo);
  return result;
}

std::string DownloadURLToString(const std::string& URL, bool IncludeHeaders, const std::string& Method,
                                std::string& Headers, int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info,
                                bool InMemory, int32_t* ErrorCode, bool NoReconnect, int32_t TimeOut) {
  // Not const: the body is handed on, not copied.
  std::string result = DownloadURL(URL, IncludeHeaders, Method, Headers, Depth, Proxy, Info, InMemory, ErrorCode,
                                   NoReconnect, TimeOut, nullptr);
  // Outside memory mode the result so far is a file name, and the file's content is returned in
  // its place.
  if (InMemory || result.empty()) return result;
  return LoadFileToString(result, true, false, false);
}

std::string DownloadURLAsUTF8(const std::string& URL, const std::string& Method, std::string& Headers, int32_t Depth,
                              const std::string& Proxy, TDownloadURLInfo* Info, bool InMemory) {
  // The headers are requested too because the charset is read from Content-Type. Without a charset
  // the body's bytes are returned unconverted.
  std::string text = DownloadURLToString(URL, true, Method, Headers, Depth, Proxy, Info, InMemory, nullptr, false, 0);
  const size_t headEnd = text.find(kHeadEnd);
  const std::string head = headEnd == std::string::npos ? text : text.substr(0, headEnd + 4);
  const std::string charset = ExtractParamValue("charset", GetStringHeader(head, kContentType), ';', true, false, '"');
  if (headEnd != std::string::npos) text.erase(0, headEnd + 1);
  if (!charset.empty()) text = IconvConvert(charset, "utf-8//ignore", text);
  return Trim(text);
}

// Releases the socket first and the context, which its TLS connection was made from, afterwards.
// The pointer is cleared before the context is freed, so a second call does not free it again.
// Exceptions are swallowed, so cleanup does not replace a finished download's result.
void CloseDownloadURLInfo(TDownloadURLInfo& Info) {
  try {
    if (Info.Socket) {
      if (Info.Socket->Connected()) Info.Socket->Close();
      Info.Socket.reset();
    }
    if (Info.ctx_client) {
      SSL_CTX* ctx = Info.ctx_client;
      Info.ctx_client = nullptr;
      OpenSSLApi.SSL_CTX_free(ctx);
    }
  } catch (...) {
  }
}

void InitializeHTTPUnit() {
  // A value that is already there is kept, so a repeated call does no harm.
  if (!DefaultProxy) DefaultProxy = new std::string();
}

void FinalizeHTTPUnit() {
  delete DefaultProxy;
  DefaultProxy = nullptr;
  std::lock_guard<std::mutex> guard(gTempDirLock);
  if (gTempDir) rmdir(gTempDir->c_str());  // only when empty: callers own their files
  delete gTempDir;
  // Null lets a later download create a fresh folder.
  gTempDir = nullptr;
}

}  // namespace gs
