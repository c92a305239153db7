// The TLS layer over the OpenSSL binding: the one-time start-up, client
// contexts by protocol level, and exception-safe wrappers for one session
// (handshakes with an optional trace, reads, writes, waits, shutdown).
//
// Client contexts verify the peer's certificate chain (against the system CA
// store unless a CA file or folder is named) and, once a server name is set,
// the peer's host name or address; VerifyPeer switches that off. No context
// offers SSL 3.0; TLS 1.0 and 1.1 only at the levels that ask for them.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/OpenSSLUnit.h"

namespace gs {

// Protocol levels: 0 to 2 any current protocol (TLS 1.2 and later), 3 from
// TLS 1.0, 4 from TLS 1.1, 5 from TLS 1.2; 6 and above make no context.
constexpr uint8_t kSSLLevelCount = 6;

// A new client context in ctx (nil on False). KeyFile names one PEM file with
// the client's RSA key and certificate chain.
bool SSLCreateClientContext(uint8_t Level, SSL_CTX*& ctx, const std::string& KeyFile = std::string(),
                            bool VerifyPeer = true, const std::string& CAFile = std::string(),
                            const std::string& CAPath = std::string(), const std::string& CRLFile = std::string(),
                            const std::string& CRLPath = std::string());

SSL* SSLNewSession(SSL_CTX* ctx);
// The server name sent with the handshake; on a verifying context also the
// name (or address) the peer's certificate must carry.
void SSLSetServerName(SSL* session, const std::string& hostName);
// Handshakes: a positive result on success. With trace, the output is the
// OpenSSL error code, CR LF, and one line per protocol message.
int32_t SSLAcceptHandshake(SSL* session, std::string* trace = nullptr);
int32_t SSLConnectHandshake(SSL* session, std::string* trace = nullptr);
// Bytes moved, or 0.
int32_t SSLRead(SSL* session, void* buffer, int32_t length);
int32_t SSLWrite(SSL* session, const void* buffer, int32_t length);
// True once data can be read without blocking, or the session has ended
// (the read then reports it); False when timeoutMs passes first.
bool SSLWaitForData(SSL* session, int32_t timeoutMs);
void SSLShutdownSession(SSL* session);

// The temporary RSA key of a length: one cached key each for 512, 1024 and
// 2048 bits, one shared key for any other length (made at the first such
// request). Kept for callers of the older interface; OpenSSL 3 never asks.
RSA* SSLTempRSACallback(SSL* session, int isExport, int keyLength);

void InitializeSSLUnit();
void FinalizeSSLUnit();

}  // namespace gs
