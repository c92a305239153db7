// Part of unit SMTPUnit; include SMTPUnit.h.
// Whether the sender of a message may post to a members-only mailing list or
// group: by the list's member source (member file, database query, the
// list's domain, every account, domain administrators, administrators).
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

// Member rights: bit 1 receives list mail, bit 2 may post.
inline constexpr int32_t kListRightReceive = 1, kListRightPost = 2;
// Rights of a member whose line and list give none.
inline constexpr int32_t kListDefaultRights = 3;
inline constexpr size_t kMemberLineMax = 255;

// The member address of a member-file line (before its first ";", trimmed;
// with Bare the mailbox alone) and its rights text (the second ";" field,
// trimmed).
std::string ParseListMemberLine(const std::string& Line, std::string& Rights, bool Bare);
// The rights number of a rights text: 0, empty or unreadable take
// DefaultRights, and 3 when that is 0 too.
int32_t ListMemberRights(const std::string& Rights, uint8_t DefaultRights);
bool ListMemberHasRight(const std::string& Rights, int32_t Mask, uint8_t DefaultRights);
// A database member source "connection;SQL": the SQL text (where "|"
// stands for ";") is the last ";" field, the connection text all before it.
void ParseListSQLSource(const std::string& Source, std::string& ConnectionText, std::string& SQL);

// The address an SRS or BATV sender stands for; the sender itself otherwise.
std::string SenderBehindRewriting(const std::string& Sender);

// True when the connection's sender is a member of MemberFile with the
// posting right (any member of a group).
bool IsPostingMember(TSMTPConnection& Connection, const TUserSetting& List, const std::string& MemberFile);
// True when the connection's sender may post to List, reached at ListAddress.
bool MayPostToList(TSMTPConnection& Connection, const TUserSetting& List, const std::string& ListAddress);
// True when Address names a mailing list or group open to its members only.
bool IsMembersOnlyList(const std::string& Address);

}  // namespace gs
