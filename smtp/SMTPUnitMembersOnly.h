// Part of unit SMTPUnit; include SMTPUnit.h.
// Whether the sender of a message may post to a members-only mailing list or
// group: by the list's member source (member file, database query, the
// list's domain, every account, domain administrators, administrators).
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "smtp/SMTPUnitListMembers.h"

namespace gs {

struct TSMTPConnection;

// Member rights: bit 1 receives list mail, bit 2 may post. The member-line
// grammar and the database source are those of SMTPUnitListMembers.h.
inline constexpr int32_t kListRightReceive = kMemberRightReceive, kListRightPost = kMemberRightPost;
// Rights of a member whose line and list give none.
inline constexpr int32_t kListDefaultRights = kMemberRightsFallback;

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
