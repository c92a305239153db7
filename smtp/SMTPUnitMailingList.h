// Part of unit SMTPUnit; include SMTPUnit.h.
// Mail to a mailing list: the size limit and the members-only rule, a
// working copy of the message, moderation, the hand-over to the mail flow's
// distribution, the archive copy and the copies for the owner.
//
// Moderation by password: a message carrying the list's password ("X-Approved:
// " or in the subject) is distributed, any other comes back to its sender
// as an approval request. Moderation by the owner (ServerModerated): such
// messages are held, one file each in the list's folder below the mail path
// (mail path, domain, list name), and the owner gets an approval request
// whose subject starts "$$msg-id:" id "$$" (and, with ListModerationTokens,
// a token and "$$"); a reply with that subject releases the held message, a
// subject starting "-DELETE" deletes it. Only the owner's authenticated
// session, the token, or the list's password decides about a held message.
#pragma once

#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kApprovedHeader = "X-Approved: ";
inline constexpr const char* kHeldIdMark = "$$msg-id:";
inline constexpr const char* kHeldIdEnd = "$$";
inline constexpr const char* kDeleteRequest = "-DELETE";
inline constexpr const char* kApprovalRequestLine = "Approval request for list: %s from user: %s";

// Delivers to the list (a mailing list or group account that is not a list
// server). Always True: the message has been taken.
bool HandleMailingListMail(TSMTPConnection& Connection, const TUserSetting& List, const std::string& Address);

// The folder of the list's held messages, ending in "/".
std::string HeldMessageFolder(const std::string& Domain, const TUserSetting& List);
// Whether Id may name a held message: a bare unique file name ("[0-9A-Za-z_]"
// characters, ".tmp").
bool IsHeldMessageId(const std::string& Id);
// The token of a held message's id under the moderation key.
std::string HeldMessageToken(const std::string& Id);

}  // namespace gs
