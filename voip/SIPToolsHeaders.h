// Part of unit SIPTools; include SIPTools.h.
// Reading and editing SIP message text in place: headers (a long name and
// its RFC 3261 compact form read and edited as one header, the lines of
// both in their order; mime/MimeUnitHeaderLines.h), comma-separated values,
// parameters, the start line, addresses and URIs, and the identifiers the
// server makes. Header names are passed with colon and blank ("Via: ").
// Nothing here fails: what is missing gives an empty value or False.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

struct TSIPCallTarget;
struct TSIPInfo;

// ---- headers -----------------------------------------------------------------

// First and not Multi: the value of the header's first line. First and
// Multi: the first of GetHeaderValues. Not First: the values of every line,
// each followed by CR LF. Empty when absent under the name and its compact
// form.
std::string GetHeader(const std::string& Message, const std::string& Name, bool First = true, bool Multi = false);
// Every line's values, split at commas outside double quotes (a quote ends
// with its line), trimmed, empty ones dropped; True when there is at least
// one.
bool GetHeaderValues(const std::string& Message, const std::string& Name, std::vector<std::string>& Values);
// First and Multi: RemoveFirstHeaderValue. Otherwise the header's first
// line (First) or every line; True when something was removed.
bool RemoveHeader(std::string& Message, const std::string& Name, bool First = true, bool Multi = false);
// Drops the header's first value: its lines go, the later values come back
// one a line at the end of the header block. True when it had a value.
bool RemoveFirstHeaderValue(std::string& Message, const std::string& Name);
// Inserts Name + trimmed Value + CR LF: AtTop before the header's first line
// (or after the start line), else after the last header. Always True.
bool AddHeader(std::string& Message, const std::string& Name, const std::string& Value, bool AtTop = false);
// RemoveHeader, then (for a non-empty Value) AddHeader at the top when First.
void ReplaceHeader(std::string& Message, const std::string& Name, const std::string& Value, bool First = true,
                   bool Multi = false);
// Every line of the header replaced by one holding Address, with the first
// value's display name (when KeepDisplayName) and its parameters after ">".
void ReplaceHeaderAddress(std::string& Message, const std::string& Name, const std::string& Address,
                          bool KeepDisplayName);
// The offset of the body: just past the empty line that ends the headers
// (as the header readers find it); npos when the message has none.
size_t MessageBodyStart(const std::string& Message);
// The body after that empty line; empty when there is none.
std::string GetMessageBody(const std::string& Message);
// Cuts the body, drops Content-Type and sets Content-Length to 0.
void RemoveBody(std::string& Message);
// Replaces the first line (through its line feed) by the trimmed Line + CR LF.
void SetStartLine(std::string& Message, const std::string& Line);
// True when Word (empty: the message's first word) holds "/".
bool IsResponseLine(const std::string& Message, const std::string& Word = std::string());

// ---- parameters --------------------------------------------------------------

// The value of Name=value in a header value: Name in any letter case at the
// start or after LF, blank, ",", ":" or ";"; the value up to Separator,
// trimmed, or a double-quoted string (backslash escapes) without its quotes.
std::string GetHeaderParam(const std::string& Value, const std::string& Name, char Separator = ';');
// Deletes the first Separator + Name + "=" (case-sensitive) up to the next
// Separator or the end.
void RemoveParam(std::string& Text, const std::string& Name, char Separator = ';');

// ---- start line and addresses ------------------------------------------------

// The index-th (0-based) word of the message, words split at blanks (runs
// counting as one) over the whole text, trimmed; scans only as far as the
// word.
std::string MessageWord(const std::string& Message, int32_t Index);
std::string GetCommand(const std::string& Message);
std::string GetRequestURI(const std::string& Message);
// The URI's text between its first and second colon, cut before ";".
std::string GetURIAddress(const std::string& URI);
// "sip:" or "sips:" in lower case starts the text.
bool IsSIPScheme(const std::string& Text);
// The address inside "<" ">" (or the whole text); with StripScheme a lower
// case "sip:"/"sips:" taken off and, unless KeepPort, the port cut; with
// CutParams cut before ";".
std::string ExtractSIPAddress(const std::string& Text, bool StripScheme, bool KeepPort, bool CutParams);
// "sip:" in front unless IsSIPScheme; with Brackets wrapped in "<" ">"
// unless it holds "<".
std::string MakeSIPURI(const std::string& Text, bool Brackets);
// The start line's Request-URI replaced by NewURI (the scheme put in front,
// the old parameters kept when KeepParams and NewURI has none); Info's
// URIAddress follows when given. The URI written.
std::string RewriteRequestURI(std::string& Message, const std::string& NewURI, bool KeepParams,
                              TSIPInfo* Info = nullptr);
// Only when the message has a Contact header: every Contact line replaced by
// Value, or (empty Value) by the To (responses) or From (requests) address.
void SetContactHeader(TSIPInfo& Info, const std::string& Value);
// The index of the first target whose Contact is URI ("sip:" put in front
// unless IsSIPScheme); -1 when none.
intptr_t FindCallTarget(const std::string& URI, const std::vector<TSIPCallTarget>& Targets);

// ---- identifiers and status --------------------------------------------------

// 36 characters: an MD5 in hexadecimal grouped 8-4-4-4-12.
std::string NewSIPCallID();
// The first Via's branch; for a message without one, "z9hG4bK" and the MD5
// in hexadecimal of the message from its second word on.
std::string GetBranch(const std::string& Message);
// The local time now as a DOS file date-time, in decimal.
std::string FileDateText();
// 4xx, 5xx and 6xx.
bool IsFinalErrorStatus(int32_t Code);

}  // namespace gs
