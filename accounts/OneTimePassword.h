// Unit OneTimePassword: one-time passwords of RFC 2289. The server issues a
// challenge of a seed and a count; the client answers with the 64-bit value
// of the seed, the count and its secret pass phrase, written as 16 hex digits
// or as six words of the RFC's dictionary with a 2-bit checksum. Logins check
// the answer with OTPVerify. Pure functions; callable from any thread.
//
// Values are 8-byte strings, the first byte most significant.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

inline constexpr size_t kOTPValueSize = 8;
inline constexpr size_t kOTPHexLength = 16;
inline constexpr int32_t kOTPWordCount = 6;
inline constexpr int32_t kOTPDictionarySize = 2048;

// The hash folded into each step. Logins use MD5; SHA-1 is the RFC's other
// algorithm, for callers that issue "otp-sha1" challenges.
enum TOTPHash : uint8_t { ohMD5, ohSHA1 };

// The value for a seed (case ignored), a pass phrase (case kept) and a
// count: count + 1 hash steps over seed + pass phrase, each folded to 8
// bytes. A count below 0 runs no step and gives the lower-cased seed and the
// pass phrase themselves.
std::string OTPGenerate(const std::string& passPhrase, const std::string& seed, int32_t count,
                        TOTPHash hash = ohMD5);
// The sum of the 32 bit pairs of the value, modulo 4 (0 to 3). Bytes past
// the eighth are not counted; missing ones count as 0.
int32_t OTPChecksum(const std::string& value);
// The dictionary index of word n (0 to 5) of a six-word response (words
// split at runs of spaces, any case); 0 for a word not in the dictionary.
// For n = 5 the result is the word's upper nine bits and checksum gets its
// lower two (0 for an unknown word); other n leave checksum alone.
int32_t OTPWordValue(const std::string& response, int32_t n, int32_t& checksum);
// Writes the 11 bits of word n (for n = 5 the nine value bits) into an
// 8-byte value; n outside 0 to 5 writes nothing.
void OTPPutBits(int32_t index, int32_t n, std::string& value);
// The value a response stands for: 16 hex digits (either case), or else six
// dictionary words, where valid tells whether the checksum word agrees.
std::string OTPDecode(const std::string& response, bool& valid);
// Whether the response is the value of the pass phrase for seed and count.
bool OTPVerify(const std::string& response, const std::string& passPhrase, const std::string& seed, int32_t count,
               TOTPHash hash = ohMD5);

}  // namespace gs
