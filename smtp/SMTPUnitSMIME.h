// Part of unit SMTPUnit; include SMTPUnit.h.
// Messages stored encrypted for their account: a header text followed by the
// message as S/MIME enveloped data (PKCS#7), through the OpenSSL binding of
// the cryptography subsystem.
#pragma once

#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kSMIMEUnknownCipherFormat = "S/MIME: unknown cipher %s";

// Writes OutFile: Headers (may be empty), then InFile encrypted to every
// certificate (PEM files) with the cipher of the engine's settings, in
// S/MIME form with CR LF line ends. Nothing is written when a certificate
// or InFile cannot be read, the cipher is unknown or the library is
// missing; a failure while writing removes OutFile again. True when OutFile
// was written whole.
bool EncryptFileSMIME(const std::string& InFile, const std::string& OutFile,
                      const std::vector<std::string>& Certificates, const std::string& Headers);

}  // namespace gs
