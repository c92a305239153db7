// Unit MD5: digests over 8-bit strings (MD5, SHA-1, SHA-256, HMAC) and
// challenge-response authentication by digest (RFC 2617 / 7616 / 2831).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Flags bit 0 of the digest operations: the password argument already holds
// the 16 raw bytes of MD5(username ":" realm ":" password).
constexpr uint32_t DIGEST_PASSWORD_IS_HA1 = 1;

// Results are raw digest bytes, or lowercase hex when hex is set.
std::string MD5String(const std::string& s, bool hex);
std::string MD5Buffer(const void* buffer, int32_t length, bool hex);
std::string HMACMD5Hex(const std::string& key, const std::string& data);
std::string HMACSHA256(const std::string& key, const std::string& data);
std::string SHA1String(const std::string& s, bool hex);
std::string SHA256String(const std::string& s, bool hex);
std::string SHA256Buffer(const void* buffer, int64_t length, bool hex);

// Base64(MD5(Base64(MD5(user ":" password)) ":" nonce)); the outer MD5 stays
// raw when base64Result is False.
std::string SyncMLMD5Digest(const std::string& userName, const std::string& nonce, const std::string& password,
                            bool base64Result);

// The digest response as 32 hex digits (RFC 2617; no authzid in A1).
std::string DigestAuthResponse(const std::string& password, const std::string& userName, const std::string& realm,
                               const std::string& nonce, const std::string& cnonce, const std::string& nc,
                               const std::string& qop, const std::string& uri, const std::string& algorithm,
                               const std::string& method, const std::string& entityBody, uint32_t flags);
// The response belonging to a client's answer; '' when its nonce is not the
// challenge's. A challenge without algorithm means md5-sess and one without
// method "AUTHENTICATE" (the SASL DIGEST-MD5 form).
std::string DigestAuthCompute(const std::string& authorization, const std::string& challenge,
                              const std::string& password, uint32_t flags);
bool DigestAuthVerify(const std::string& authorization, const std::string& challenge, const std::string& password,
                      uint32_t flags);
// The HTTP digest response of RFC 7616 in hex: algorithm "MD5" (or empty),
// "SHA-256", or either with "-sess" (session key over the hex HA1, as HTTP
// servers compute it); '' for an algorithm it does not know.
std::string HTTPDigestResponse(const std::string& algorithm, const std::string& password, const std::string& userName,
                               const std::string& realm, const std::string& nonce, const std::string& cnonce,
                               const std::string& nc, const std::string& qop, const std::string& uri,
                               const std::string& method, const std::string& entityBody);
// The client's answer to a digest challenge, as RFC 2617/7616 servers expect
// it: qop=auth with nc=00000001 and a fresh random cnonce when offered (also a
// cnonce for the -sess forms). A challenge led by a scheme word ("Digest ...",
// the HTTP header value) is answered with that word, uri, the method from its
// "method" parameter (the HTTP client appends it; GET when absent) and the
// challenge's algorithm when it is MD5, MD5-sess, SHA-256 or SHA-256-sess
// (MD5 otherwise); a bare parameter list (the SASL form) without a scheme
// word, with digest-uri, AUTHENTICATE and MD5 or MD5-sess only. uri, when
// empty, is the challenge's "uri" parameter, else "/".
std::string DigestAuthAnswer(const std::string& challenge, const std::string& userName, const std::string& password,
                             const std::string& uri = "");
std::string GetDigestParam(const std::string& name, const std::string& text);

}  // namespace gs
