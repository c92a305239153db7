// Unit NTLMUnit: whether an NTLM (version 1) or LM response answers the
// server's challenge for an account's clear password.
#pragma once

#include <string>

namespace gs {

inline constexpr size_t kNTLMResponseSize = 24;

// The LM response (24 bytes), optionally followed by the NT response, is
// compared with the one the password gives under the first 8 bytes of
// Challenge. AllowLMOnly: a 24-byte response (LM only, which hides the
// password's letter case and little else) counts; otherwise only a 48-byte
// one does. Compared in constant time; every hash made is wiped.
bool NTLMCheckResponse(const std::string& Response, const std::string& Challenge, const std::string& Password,
                       bool AllowLMOnly = true);
// The 24-byte response of a 16-byte hash to an 8-byte challenge.
std::string NTLMResponseFromHash(const std::string& Hash16, const std::string& Challenge);
// 7 key bytes spread over 8 (7 bits each, in the upper bits).
std::string NTLMExpandKey(const std::string& Key7);
// One block under single DES (ECB).
std::string NTLMDesBlock(const std::string& Key8, const std::string& Block8);
// The 16-byte hashes: LM (the password upper-cased, cut to 14 bytes) and NT
// (MD4 of the password as UTF-16LE: valid UTF-8 converted, any other text
// taken byte by byte).
std::string NTLMLMHash(const std::string& Password);
std::string NTLMNTHash(const std::string& Password);

// The unit: serves the account calls' NTLM check (NTLMCheckResponse under
// the content-security setting for LM-only responses), handing every other
// account call to what was served before.
void InitializeNTLMUnit();
void FinalizeNTLMUnit();

}  // namespace gs
