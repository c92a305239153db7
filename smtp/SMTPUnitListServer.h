// Part of unit SMTPUnit; include SMTPUnit.h.
// The list server's pending confirmations and its membership tests.
//
// A subscription or unsubscription that needs confirmation waits in the
// list server's list file + ".confirm.dat", one line a request:
//   member;list;DOS date-time of the request;token;URL-encoded command
// (CR LF ended). A reply whose subject carries the token within four hours
// completes it; expired lines are dropped by the next search. Tokens are
// 128 random bits written as 32 hex digits (NewListConfirmationToken); a
// token counts only as a whole word of the reply's text, never as part of
// a longer one, and gives back the member and list of its own line.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

inline constexpr const char* kListConfirmSuffix = ".confirm.dat";
// A request waits this long (4 hours).
inline constexpr TDateTime kListConfirmValidity = 1.0 / 6.0;
inline constexpr int kListServerThreadLock = 2;
inline constexpr const char* kConfirmAddLockTag = "SMTPUnit_4720";
inline constexpr const char* kConfirmCheckLockTag = "SMTPUnit_4721";
inline constexpr size_t kListConfirmTokenBytes = 16;

// The address's domain (lower case); the primary domain when it has none.
std::string DomainOrPrimary(const std::string& address);

// The list server's list file (its MailingListFile's first item, made
// absolute); empty when it has none.
std::string ListServerListFile(const TUserSetting& ListServer);

// A new confirmation token: 128 random bits as 32 lower-case hex digits.
std::string NewListConfirmationToken();

// Appends a pending request (Member cut at its first ";"); Now is its time
// (0: now). Nothing without a list file, with an empty token, or with a
// member, list or token holding CR, LF or NUL.
void AddListConfirmation(const TUserSetting& ListServer, const std::string& Member, const std::string& ListName,
                         const std::string& Token, const std::string& Command, TDateTime Now = 0);
// Takes the pending request whose token is a word of Text (and, unless
// AnyMember, whose member is Member): True, with its member, list and
// decoded command, and the line removed. Expired lines are removed on the
// way; the last line gone deletes the file. Now: the time to judge by (0:
// now).
bool CheckListConfirmation(const TUserSetting& ListServer, std::string& Member, const std::string& Text,
                           std::string& ListName, std::string& Command, bool AnyMember, TDateTime Now = 0);

// Whether the list server serves the list: named in its list file, or, when
// it has none or sends to another member source, of its own domain.
bool IsListServedByListServer(const TUserSetting& ListServer, const std::string& ListServerAddress,
                              const std::string& ListAddress);
// Whether one of the ";" SenderAddresses is an owner of the list server (its
// OwnerAddress items, "[group]" references followed).
bool IsListServerOwner(const std::string& SenderAddresses, const TUserSetting& ListServer);

}  // namespace gs
