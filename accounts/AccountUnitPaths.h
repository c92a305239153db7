// Part of unit AccountUnit; include AccountUnit.h.
// Where an account's mail lives and how the account is named outside.
//
// Mailbox folders: a user stores its folder in MailBoxPath, relative to the
// mail root (the MailPath setting, ending in a delimiter) or absolute; the
// other kinds have a folder named domain/first alias under the mail root.
// Every path built here from an alias, a domain, a stored path or a
// subfolder is checked part by part: no "." or ".." part, no NUL or control
// character, and a relative one stays below the mail root (an absolute
// stored path must lie below one of the server's roots, IsPathAllowed). A
// path that fails is refused: the result is "", which callers take as "no
// folder" and never as the mail root. An address of a domain the server does
// not serve never becomes a folder either.
//
// Paths keep the delimiters they were given (turned into the configured path
// style where the rules say so); the delimiters added here are "/", or
// PathDelimiter in new mailbox paths. Results are cut at 255 characters,
// MailBoxPath at 127.
//
// Addresses: an account's address is its first alias, "@" and its domain;
// the primary address names the primary domain of an alias domain and keeps
// the address detail (local part, separator, detail) of the address it was
// reached by. Pure functions of their arguments, the domain list and the
// settings below; no lock of their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/AccountRecords.h"

namespace gs {

inline constexpr size_t kMailboxPathMax = 127;
inline constexpr size_t kAccountPathMax = 255;
inline constexpr const char* kInboxFolder = "inbox";

struct TMailboxSettings {
  // The delimiter put into new mailbox paths.
  char PathDelimiter = '/';
  // New mailbox paths get prefix folders made of the alias list's first
  // MailboxPrefixLength characters, cut into pieces of MailboxPrefixWidth.
  bool MailboxPrefixFolders = false;
  uint8_t MailboxPrefixLength = 0;
  uint8_t MailboxPrefixWidth = 0;
  // The character between a mailbox name and its address detail
  // ("peter+news"); '\0' for no detail handling.
  char AddressDetailSeparator = '\0';
};
TMailboxSettings MailboxSettings();
void SetMailboxSettings(const TMailboxSettings& settings);

// ---- mailbox folders ---------------------------------------------------------------

// The absolute folder of a stored mailbox path, ending in "/": the path with
// its delimiters in the configured style, under the mail root unless it is
// absolute; then the subfolder (cut at its first ";", nested ones allowed)
// or, when there is none and inbox is set, "inbox". "" when a part is
// refused, when a relative path has no mail root to lie under, or when the
// stored path is empty and neither subfolder nor inbox asks for a folder
// below the root.
std::string FullMailboxPath(const std::string& path, bool inbox = false, const std::string& subfolder = "");
// FullMailboxPath(path) of a path read in place, such as a record's
// MailBoxPath (account.View), without a copy of it.
std::string FullMailboxFolder(std::string_view path);
// The account's folder: a user's FullMailboxPath of MailBoxPath; another
// kind's folder MakeMailboxPath(first alias "@" domain) under the mail root,
// the domain being the one of TrueDomainIndex, else the domain of the
// address the account was found by.
std::string AccountMailboxPath(const TUserSetting& account, const std::string& foundBy);
// The folder of the account of an address (looked up with alias following
// and the postmaster rules); with storedPath the stored MailBoxPath of a
// user account instead ("" for other kinds). "" when there is no account.
std::string MailboxPathOfAddress(const std::string& address, bool storedPath = false);
// The default folder of an address, relative to the mail root: domain
// (lower case; the domain of its alias group that holds the account; the
// primary domain when the address has none), "/", the local part (a
// reserved device name marked with "@"), and "/" with trailingDelimiter. ""
// for a domain that is not served or a part that may not be a folder name.
std::string MakeMailboxPath(const std::string& address, bool trailingDelimiter);
// MailBoxPath for a new user account of the domain (or one whose first alias
// changed while its folder was the default): the domain's FolderPath (else
// the domain and PathDelimiter), the prefix folders, the first alias's
// folder name and PathDelimiter, without characters file names may not hold.
// "" when a part is refused or the result would not fit in MailBoxPath.
std::string NewMailboxPath(const std::string& domain, const std::string& aliases, const std::string& folderPath);
// The folder name of an alias: trimmed of blanks and control characters, a
// final "." made "_", a reserved device name marked with "@".
std::string MailboxFolderName(const std::string& alias);
// Cuts a user's MailBoxPath at its first NUL byte (only its length byte
// changes); other kinds are left as they are.
void TrimMailboxPath(TUserSetting& account);

// The scan under the folder checks, in one pass over a path's parts between
// delimiters ("/" or "\\"): no "." or ".." part and no control byte (below
// 0x20, or 0x7F); a plain path also has no ":" and no empty part (a leading
// delimiter or two in a row; a trailing one is allowed). When it passes and
// backslashes is given, *backslashes is set if the path holds a "\\".
bool ScanPathParts(std::string_view path, bool plain, bool* backslashes);
// The same a byte at a time: the form the scan is held to.
bool ScanPathPartsBytewise(std::string_view path, bool plain, bool* backslashes);

// ---- addresses -------------------------------------------------------------------

// First alias "@" the domain of TrueDomainIndex ("" when out of range, so
// the address then ends in "@").
std::string AccountAddress(const TUserSetting& account);
// As AccountAddress with the primary domain of an alias domain, and the
// detail of source (when given) inserted.
std::string AccountPrimaryAddress(const TUserSetting& account, const std::string& source = "");
// Room on the stack for an account's lower-cased primary address.
using TAddressKeyBuffer = std::array<char, 512>;
// LowerCaseAscii(AccountPrimaryAddress(account)) written into buffer, for a
// lookup that should not allocate (a short domain name is not copied to the
// heap on the way either); empty when it would not fit, which no name the
// domain list holds does.
std::string_view AccountPrimaryKey(const TUserSetting& account, TAddressKeyBuffer& buffer);
// The primary address of the address's account (detail from source when
// given); the plain address when there is no account.
std::string PrimaryAddressOf(const std::string& address, const std::string& source = "");
// The address with its domain replaced by the domain of its alias group that
// holds the account; unchanged without a domain.
std::string AddressInAccountDomain(const std::string& address);
// Inserts the separator and detail of source's local part before the first
// "@" of address (at its start without one); nothing when source has none.
void InsertAddressDetail(std::string& address, const std::string& source);
// Whether a local part holds the detail separator. detail (optional) gets
// the text after the first separator, trimmed; unless keep, the local part
// becomes the text before it, trimmed. A local part holding a double quote
// first loses its first and last characters.
bool SplitAddressDetail(std::string& localPart, std::string* detail = nullptr, bool keep = false);

// ---- aliases and names -------------------------------------------------------------

// Splits a ";"-list of aliases (items trimmed, empty ones dropped) into name
// aliases and phone aliases, each ";"-separated. The first item is always a
// name. Always True.
bool SplitPhoneAliases(const std::string& aliases, std::string& names, std::string& phones);
std::string PhoneAliases(const std::string& aliases);
// Only the digits and # * + - (an empty text too).
bool IsPhoneAlias(const std::string& text);
// The last and first name of the account's display name (its first alias
// when it has none).
void SplitAccountName(const TUserSetting& account, std::string& lastName, std::string& firstName);

}  // namespace gs
