// Part of unit MimeUnit (mime/MimeUnit.h gathers the parts).
// Mail addresses: the mailbox of an address text, its local part and domain,
// address lists split into mailboxes and display names, and "name" <mailbox>
// texts for headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mime/MimeUnitHeaderWords.h"

namespace gs {

class TAnsiStrings;

// The mailbox of an address text: the text between the last "<" and ">" (''
// when no ">" follows), else the text itself, less one final ".". With
// stripComments, comments in parentheses and blanks go from a text without
// "<". With filter, only address characters (and extraAllowed) are kept, of
// the first 255 bytes. Put in angle brackets unless noBrackets.
std::string ExtractAddress(const std::string& text, bool noBrackets = false, bool stripComments = false,
                           bool filter = false, const std::string& extraAllowed = std::string());
// The domain, lower-cased; '' without "@".
std::string GetAddressDomain(const std::string& text);
// The local part; the whole mailbox without "@".
std::string GetAddressLocalPart(const std::string& text);
// Removes comments in parentheses (the first ")" closes); with removeSpaces
// also every space.
std::string RemoveAddressComments(const std::string& text, bool removeSpaces);
// 1-based position of the first ch outside double quotes (a backslash inside
// quotes escapes the next byte); 0 when none.
int32_t PosOutsideQuotes(char ch, const std::string& text);

// Splits an address list at "," and ";" outside double quotes into mailboxes
// and display names (parallel lists; either may be null). Options: unquote
// names, mailboxes as ExtractAddress with brackets, decode encoded words,
// rebuild mailboxes in normal form (quoting local parts that need it), and
// refuse domain literals while doing so.
void ParseAddressList(const std::string& text, TAnsiStrings* mailboxes, TAnsiStrings* names, bool unquoteNames,
                      bool bracketedMailboxes, bool decodeWords, bool normalizeMailboxes, bool refuseDomainLiterals);
// The first display name of an address text and its mailbox (no brackets).
// Text may lie in either output.
void SplitAddress(std::string_view text, std::string& mailbox, std::string& name, bool unquoteName);
// "name" <mailbox>, or the mailbox alone without a name. The name is quoted
// and escaped, or an encoded word when it holds a line break; the mailbox
// never carries CR, LF or NUL.
std::string FormatAddress(const std::string& name, const std::string& address, bool noBrackets = false);
// Every entry of a list as name <mailbox> followed by separator, the last
// separator dropped.
std::string JoinAddressList(const std::string& text, const std::string& separator);
// An address list for a header: unchanged when plain ASCII without ";" or
// line breaks; else rebuilt with names encoded (8-bit or line breaks) or
// quoted (specials) and filtered mailboxes, joined by ", ".
std::string EncodeAddressList(const std::string& text, TMIMEEncoding encoding, const std::string& charset,
                              const std::string& extraAllowed = std::string());

}  // namespace gs
