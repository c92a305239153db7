// Text forms shared by mail headers, authentication challenges and URLs:
// name=value parameters (with RFC 2231 extended values), quoted strings,
// quoted-printable, percent-decoding, link search and "../" steps. They live
// in the foundation because callers below the mail formats (digest
// authentication, the HTTP client, HTML to text) use them too; the mail
// formats' unit MimeUnit offers them under the same names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

// The value of parameter name in a parameter text (a MIME header, an
// authentication challenge): name= is matched ignoring ASCII case; with
// wholeName the match must start the text or follow LF, blank, ",", ":" or
// ";". A value in quote characters runs to the closing quote (a backslash
// escapes the next byte), any other value to the separator. The value comes
// back through EscapeQuotedString without quotes; '' when absent. With
// tryVariants, "name =value", RFC 2231 "name*" and "name*0", "name*1", ...
// are tried as well.
std::string ExtractParamValue(const std::string& name, const std::string& text, char separator, bool wholeName,
                              bool tryVariants, char quote);

// Doubles every backslash and puts a backslash before every double quote;
// with addQuotes, wraps the result in double quotes.
std::string EscapeQuotedString(const std::string& text, bool addQuotes);

// Quoted-printable without line limits: "=", "?", "_", bytes below 0x20 and
// from 0x80 become "=XX". In header mode "_" is escaped too and a space
// becomes "_"; keepLineBreaks lets CR and LF through.
std::string QuotedPrintableEncode(const std::string& text, bool headerMode, bool keepLineBreaks, bool lowerCaseHex);

// An RFC 2231 value charset'language'text becomes one Q-encoded word in that
// charset, its text URL-decoded; a value without "'" comes back unchanged.
std::string ExtendedValueToHeaderWord(const std::string& value);

// Percent escapes ("%41", and "%u0041" for a UTF-16 code unit) decoded; "+"
// becomes a space unless KeepPlus. An escape that does not decode stays.
std::string URLDecode(std::string_view Text, bool KeepPlus = false);
// The same into the Text.size() bytes at To (decoding never lengthens a
// text), which must not overlap Text; returns the end of what was written.
char* URLDecodeTo(std::string_view Text, char* To, bool KeepPlus = false);

// The URL in Text that begins with Prefix (empty: "http://") at its first
// occurrence in the lower-cased text, or at StartPos (1-based) when that is not
// 0. StopMode 0 ends it at a space, double quote or "/"; 1 at LF, space,
// double quote or "<". Returned trimmed and URL-decoded; EndPos (when given)
// receives the 1-based position of its last byte. Empty when the prefix is
// not found.
std::string ExtractURL(const std::string& Text, const std::string& Prefix = std::string(), intptr_t StartPos = 0,
                       int32_t StopMode = 0, intptr_t* EndPos = nullptr);

// The path with its "../" steps applied.
std::string CollapseParentPaths(const std::string& path);

}  // namespace gs
