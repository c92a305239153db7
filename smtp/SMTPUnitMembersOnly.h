// Part of unit SMTPUnit; include SMTPUnit.h.
// Whether the sender of a message may post to a members-only mailing list or
// group: by the list's member source (member file, database query, the
// list's domain, every account, domain administrators, administrators).
// Member lines and rights are read as SMTPUnitListMembers.h reads them.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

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
