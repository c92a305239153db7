// Base64 (RFC 4648 alphabet, "=" padding) and uudecode over 8-bit strings,
// 72-character line wrapping for MIME bodies.
#pragma once

#include <string>

#include "platform/FileVars.h"

namespace gs {

// The 64 digits followed by the pad character.
inline constexpr char kBase64Alphabet[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Base64 of s with "=" padding and no line breaks.
std::string Base64EncodeStr(const std::string& s);

// Decodes Base64 (or uuencoded digits with uuencode set). Every byte that is
// not a digit of the chosen alphabet (line breaks, spaces, "=", stray bytes)
// is skipped; 3 leftover digits give 2 bytes, 2 give 1, a single one is dropped.
std::string Base64DecodeStr(const std::string& s, bool uuencode = false);

// Base64 of s in lines of 72 characters, each (the last included) ended by CR LF.
std::string Base64EncodeLines(const std::string& s);

// Writes the file FileName (cut to 255 bytes) as Base64 lines of 72
// characters, each ended by CR LF, to Output, in bounded memory. With Result
// the text goes there instead and nothing is written. False when the file
// cannot be opened or read, or a write fails.
bool Base64EncodeFile(TTextRec& Output, const std::string& FileName, std::string* Result = nullptr,
                      bool UTF8Names = true);

}  // namespace gs
