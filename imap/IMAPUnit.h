// Small conversions shared by the folder tree, the groupware-linked folders,
// the rules engine and the message store: modified UTF-7 folder names both
// ways, the canonical INBOX and spam folder names, the text of a message's
// flag word, whether an account files spam into a folder, and a folder name
// as a relative path.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TUserSetting;

// The message flag word.
inline constexpr int32_t kFlagRecent = 0x1;
inline constexpr int32_t kFlagSeen = 0x2;
inline constexpr int32_t kFlagAnswered = 0x4;
inline constexpr int32_t kFlagFlagged = 0x8;
inline constexpr int32_t kFlagDraft = 0x10;
inline constexpr int32_t kFlagDeleted = 0x20;
inline constexpr int32_t kFlagMDNSent = 0x40;
inline constexpr int32_t kFlagForwarded = 0x80;
inline constexpr int32_t kFlagNonJunk = 0x200;
inline constexpr int32_t kFlagJunk = 0x400;
inline constexpr int32_t kFlagMDNRequired = 0x800;
inline constexpr int32_t kFlagRedirected = 0x1000;
inline constexpr int32_t kFlagLabel1 = 0x2000;  // $Label2..$Label6 follow bit by bit

// The spam folder's directory below the mailbox root.
inline constexpr const char* kSpamFolderDir = "~spam";

// Modified UTF-7 (IMAP folder names) to UTF-16. Text outside "&...-" runs
// is widened through the system code page; an "&" without a closing "-"
// drops the rest; a run that decodes to an odd number of bytes adds nothing.
std::u16string DecodeIMAPUTF7(const std::string& Name);
// UTF-16 to modified UTF-7: units from 128 up go into "&...-" runs (","
// for "/", no padding), "&" becomes "&-", the rest stays as single bytes.
std::string EncodeIMAPUTF7(const std::u16string& Name);

// An "inbox" name (alone, or followed by Separator or "*") gets the
// canonical "INBOX" (UpperInbox) or "inbox" in its first five characters;
// with MapSpam, a name equal to the configured spam folder name (case
// ignored) becomes "~spam". Cut to 255 bytes.
void NormalizeInboxName(std::string& Name, bool MapSpam, char Separator, bool UpperInbox);

// The texts of the set flag bits in their fixed order, then Keywords;
// single spaces between. Cut to 255 bytes.
std::string IMAPFlagsToText(int32_t Flags, const std::string& Keywords);

// Whether the account files spam into its spam folder.
bool IsSpamFolderEnabled(const TUserSetting& Account);

std::string SlashesToBackslashes(const std::string& Text);

// A client's folder name as a path relative to the mailbox, in store form
// ("\" between levels). It never holds a "." or ".." level, a NUL or a
// leading "\", so it stays inside the mailbox. Cut to 255 bytes.
std::string FolderToRelativePath(const std::string& Folder);

}  // namespace gs
