// The server's own blocking HTTP/1.1 client: one call fetches one URL over a
// plain or TLS connection (optionally through a proxy), follows redirects,
// answers Digest challenges, decodes chunked and gzip bodies and hands the
// body back in memory or in a temporary file. A caller-owned
// TDownloadURLInfo keeps the connection, TLS context and cookies between
// calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/SocketsUnit.h"

namespace gs {

struct TDownloadURLInfo {
  int32_t Flags = 0;  // 1: keep RequestHeader, 2: keep ResponseHeader
  std::unique_ptr<TCustomWinSocket> Socket;
  SSL_CTX* ctx_client = nullptr;
  std::string ClientCert;
  // Trust anchors for the peer check in place of the system store (a test
  // CA, a private one); empty: the system store.
  std::string CAFile;
  std::string URI;
  std::string Cookie;
  std::string ServerID;
  std::string Host;
  std::string HTTPHeaderInject;
  bool OK = false;
  int32_t ResponseCode = 0;
  std::string ResponseHeader;
  std::string RequestHeader;  // with the credentials of Authorization lines redacted
};

// Error codes of DownloadURL.
constexpr int32_t kHTTPErrorTimeout = 1;
constexpr int32_t kHTTPErrorConnect = 2;
constexpr int32_t kHTTPErrorClosed = 3;

// The unit's settings.
extern int32_t DefaultReadTimeOut;  // ms
extern std::string* DefaultProxy;   // host:port; empty: the proxy variables of the environment, as curl reads them
// Asking someone for proxy credentials on a Basic 407: a server process has
// nobody to ask, so the setting is kept but a 407 ends the request.
extern bool ProxyLogonPrompt;
// Basic credentials go only over TLS unless this is set.
extern bool AllowBasicWithoutTLS;

std::string DownloadURL(const std::string& URL, bool IncludeHeaders, const std::string& Method, std::string& Headers,
                        int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info, bool InMemory,
                        int32_t* ErrorCode, bool NoReconnect, int32_t TimeOut, std::string* ResponseHead);
std::string DownloadURLToString(const std::string& URL, bool IncludeHeaders, const std::string& Method,
                                std::string& Headers, int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info,
                                bool InMemory, int32_t* ErrorCode, bool NoReconnect, int32_t TimeOut);
std::string DownloadURLAsUTF8(const std::string& URL, const std::string& Method, std::string& Headers, int32_t Depth,
                              const std::string& Proxy, TDownloadURLInfo* Info, bool InMemory);
void CloseDownloadURLInfo(TDownloadURLInfo& Info);
// The host DownloadURL fetches URL from, read as it reads it (a name, or an
// address without brackets); empty when the URL does not read.
std::string DownloadURLHost(const std::string& URL);
// True when no_proxy (or NO_PROXY) names the host, read as curl reads it:
// "*" for every host, names matching themselves and their subdomains (a
// leading "." is the same), addresses and address blocks.
bool NoProxyFor(const std::string& Host);

// Decodes a response body as it arrives: plain with a known or unknown
// length, or chunked (size lines, data, the trailer). Feed returns False on
// a malformed chunk frame.
class THTTPBodyDecoder {
public:
  THTTPBodyDecoder(bool chunked, int64_t expectedLength) : FChunked(chunked), FRemaining(expectedLength) {}
  bool Feed(const char* data, size_t size, std::string& out);
  bool Done() const { return FDone; }
  bool Failed() const { return FFailed; }
  int64_t Received() const { return FReceived; }

private:
  enum TState { sSize, sData, sDataEnd, sTrailer };
  bool FChunked;
  int64_t FRemaining;  // plain: bytes still expected (-1 unknown); chunked: of this chunk
  int64_t FReceived = 0;
  TState FState = sSize;
  std::string FLine;
  bool FDone = false;
  bool FFailed = false;
};

// The status code of a response head's status line; 0 when not a number.
int32_t HTTPStatusCode(const std::string& head);

void InitializeHTTPUnit();
void FinalizeHTTPUnit();

}  // namespace gs
