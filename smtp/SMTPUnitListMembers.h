// Part of unit SMTPUnit; include SMTPUnit.h.
// The members of mailing lists, whatever their source: the member-line
// grammar (address, ";", rights, further fields), the search of a member
// file, database sources and the member lists of the list server. The
// grammar's helpers are the mail flow's too: it lies above the engine and
// calls these.
//
// A member line: the address (a display name and angle brackets allowed),
// then optionally ";" and the rights, a decimal number of bits (1 receives
// list messages, 2 may post, 4 receives digests; empty or 0 means the list's
// DefaultRights, and 3 when that is 0 too), then optionally ";" and further
// fields. An address part in square brackets, or without "@", names a group.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "db/StructureUnit.h"

namespace gs {

inline constexpr int32_t kMemberRightReceive = 1;
inline constexpr int32_t kMemberRightPost = 2;
inline constexpr int32_t kMemberRightDigest = 4;
// Rights of a member whose line and list give none.
inline constexpr int32_t kMemberRightsFallback = 3;
// Member and list file lines are read up to this length.
inline constexpr size_t kMemberLineMax = 255;

// The address part of Line (before its first ";", trimmed; the bare mailbox
// with Bare) and, in Rights, the second field trimmed.
std::string ParseListMemberLine(const std::string& Line, std::string& Rights, bool Bare);
// The rights number of a rights text.
int32_t ListMemberRights(const std::string& Rights, uint8_t DefaultRights);
bool ListMemberHasRight(const std::string& Rights, int32_t Mask, uint8_t DefaultRights);
// The decimal text of Rights; empty when they equal the default.
std::string FormatListMemberRights(int32_t Rights, uint8_t DefaultRights);

// The database source of an alODBC list: the first and the third ";" item of
// its MailingListFile joined by ";".
std::string ListDatabaseSource(const TUserSetting& List);
// Splits "a,b,c,query;d,e,f" into the connection descriptor "a;b;c;d;e;f"
// and the query (everything from the fourth "," field of the first part on).
void ParseListSQLSource(const std::string& Source, std::string& Connection, std::string& SQL);

// Whether Address (its bare mailbox) is a member of the member file: a line
// whose address equals it (case ignored), or a group line ("[group]" or a
// name without "@") whose group holds it. A match ends the reading unless
// CountAll. LineCount: the lines read. A file that cannot be opened: False
// and 0.
bool FindInMemberFile(const std::string& FileName, const std::string& Address, bool CountAll, int32_t& LineCount);

// The lines of a text split at LF, each without its CR; a final line end
// gives no empty line after it.
std::vector<std::string> SplitFileLines(const std::string& Text);

// Member-file changes. The file is only ever replaced by the rename of a
// complete new file (".tmpmvx"), so a reader meets the old list or the new
// one, never a missing or partial file, and a failed write leaves the old
// one. Callers hold thread lock 2 around the read and the write.
// Appends a member line (CR LF added); the file is made when missing. A
// line holding CR, LF or NUL, longer than kMemberLineMax or starting with a
// UTF-8 byte-order mark is refused (False).
bool AppendListMemberLine(const std::string& MemberFile, const std::string& Line);
// Rewrites the file line by line: Edit may change a line (given without its
// line end) and answers False to drop it. False when the file cannot be read
// or the new one cannot be written; a file no edit changed is not written.
bool RewriteListMemberFile(const std::string& MemberFile, const std::function<bool(std::string& Line)>& Edit);

// The members of a list by its member source (SendAllLists): domain
// accounts, the member file with its groups expanded, or a database export.
void LoadListMembers(const TUserSetting& List, const std::string& Domain, TAnsiStrings* Members);

// Exports the members of a database-backed list into a new temporary ".tmp"
// file and gives its name (the caller deletes it). A failed export leaves
// the file missing or empty.
std::string ExportDatabaseListMembers(const TUserSetting& List);

}  // namespace gs
