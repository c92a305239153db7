// Unit MimeUnit: the mail-format helpers. This header holds the URL helpers
// built so far.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// ---- URL helpers -------------------------------------------------------------

// Percent escapes ("%41", and "%u0041" for a UTF-16 code unit) decoded; "+"
// becomes a space unless KeepPlus. An escape that does not decode stays.
std::string URLDecode(const std::string& Text, bool KeepPlus = false);

// The URL in Text that begins with Prefix (empty: "http://") at its first
// occurrence in the lower-cased text, or at StartPos (1-based) when that is not
// 0. StopMode 0 ends it at a space, double quote or "/"; 1 at LF, space,
// double quote or "<". Returned trimmed and URL-decoded; EndPos (when given)
// receives the 1-based position of its last byte. Empty when the prefix is
// not found.
std::string ExtractURL(const std::string& Text, const std::string& Prefix = std::string(), intptr_t StartPos = 0,
                       int32_t StopMode = 0, intptr_t* EndPos = nullptr);

void InitializeMimeUnit();
void FinalizeMimeUnit();

}  // namespace gs
