// Unit DomainKeys: DKIM signatures of message files (RFC 6376, rsa-sha256):
// canonicalisation of the signed headers and the body, the body hash and the
// RSA signature, written as a "DKIM-Signature: " header on top of a copy of
// the message.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace gs {

enum TCanonMethod : uint8_t { cmRelaxed = 0, cmSimple = 1, cmNoFws = 2, cmSimpleHTTP = 3 };

inline constexpr const char* kDKIMSignatureHeader = "DKIM-Signature: ";
// The headers signed, in this order; the empty name matches nothing.
inline constexpr const char* kDKIMDefaultHeaders =
    "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:Content-Transfer-Encoding:"
    "Content-ID:Content-Description::In-Reply-To:References";
// x= lies this many seconds after t=.
inline constexpr int64_t kDKIMSignatureLifetime = 7 * 86400;

// The c= word of a method; '' outside 0 to 3.
std::string DKIMCanonName(TCanonMethod Method);

// One header field (its lines, CR LF ended) or one body line (with its CR
// LF) in canonical form.
std::string DKIMCanonicalizeLine(TCanonMethod Method, const std::string& Text, bool AsHeader);
// Appends the canonical occurrence of Name to Headers and ":" Name to HList
// (nothing when the header does not occur): Occurrences holds every
// occurrence raw, top first; Taken counts how often the name was processed
// before (the last occurrence is signed first, then the one above it, and a
// name listed more often than it occurs signs nothing the extra times).
void DKIMAddSignedHeader(TCanonMethod Method, const std::vector<std::string>& Occurrences, const std::string& Name,
                         int32_t Taken, std::string& Headers, std::string& HList);
// The canonical header text (with the empty line after it) and body of a
// dot-stuffed message file, and the ":"-led list of the names signed.
// False when the file cannot be opened (all three stay empty).
bool DKIMCanonicalizeMessage(const std::string& FileName, TCanonMethod Method, const std::string& Names,
                             std::string& Headers, std::string& Body, std::string& HList);
// Base64 of the body's SHA-256.
std::string DKIMBodyHash(const std::string& Body);
// Text without its trailing CR and LF bytes.
std::string TrimTrailingLineBreaks(const std::string& Text);
// EMSA-PKCS1-v1_5 of a SHA-256 digest for a modulus of ModulusBytes bytes,
// without the leading zero byte.
std::string PKCS1DigestInfoEncode(const std::string& Digest, size_t ModulusBytes);
// Key text whose armour shares its one line with the Base64 (as the key
// file holds it) with the line breaks the key reader looks for.
std::string DKIMKeyTextOnLines(const std::string& Key);
// Base64 of the signature of Input under the PKCS #1 key text (with or
// without its armour); '' when the key cannot be loaded or lacks its private
// part. The key is wiped after use.
std::string DKIMRSASign(const std::string& Input, const std::string& PrivateKey);
// The signature header's value for the tags and b (the folded break before
// "   b=" included).
std::string DKIMHeaderValue(int64_t T, int64_t X, const std::string& Selector, const std::string& Domain,
                            TCanonMethod Method, const std::string& BodyHash, const std::string& HValue,
                            const std::string& B);
// Signs FileName: writes FileName followed by its own extension, holding
// the signature header on top of the message. '' when the key gives no
// signature or the copy cannot be written. Now: the signing time (Unix
// seconds, UTC).
std::string DKIMSign(const std::string& FileName, const std::string& Selector, const std::string& Domain,
                     const std::string& PrivateKey, TCanonMethod Method, int64_t Now = std::time(nullptr));

}  // namespace gs
