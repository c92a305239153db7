// Group shared mailboxes: a group account publishes its mailbox (or one
// folder of it) under a shared name; the list of them lives for the
// process, is kept in "sharedimap.dat" of the configuration folder, and
// grants the group itself read access on the shared folder through the
// folder's access list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imap/MailboxInfo.h"

namespace gs {

inline constexpr const char* kSharedMailboxesFile = "sharedimap.dat";
// The notice the SMTP and POP3/IMAP services get after a group share
// changed.
inline constexpr uint32_t kSharedMailboxNotice = 1280;
inline constexpr uint32_t kSharedMailboxNoticeParam = 16;
// Bounds of the reader: longer lines and further entries are skipped.
inline constexpr size_t kMaxSharedMailboxLine = 4096;
inline constexpr size_t kMaxSharedMailboxes = 100000;

// One entry as its line: owner, "/" and the shared folder when there is one,
// ";" name ";" access list ";" "0" or "1" (the root cannot be selected).
std::string FormatSharedMailboxLine(const MailboxInfo::TGeneralMailboxInfo& Entry);
// Reads the lines of a "sharedimap.dat" text; malformed lines are skipped.
std::vector<MailboxInfo::TGeneralMailboxInfo> ParseSharedMailboxes(const std::string& Text);

// The list as it now is (read from the configuration folder's file on first
// use, and again when that folder changes).
std::vector<MailboxInfo::TGeneralMailboxInfo> SharedMailboxList();
// Reads the list again from FileName (empty: the configuration folder's
// file); a missing file gives an empty list. For the services' reaction to
// the change notice.
void LoadSharedMailboxes(const std::string& FileName = std::string());
// The entry whose shared name is FolderName or a backslash-delimited prefix
// of it (letter case ignored): the longest, the later of equal ones. False
// when none matches.
bool FindSharedMailbox(const std::string& FolderName, MailboxInfo::TGeneralMailboxInfo& Entry);

// Adds the group's reference to the folder's access list with the rights
// of groupware level 0, or removes it (an empty Folder means "inbox");
// nothing is written when nothing changes.
void SetOwnerGroupACL(const std::string& Group, const std::string& ACLFile, const std::string& Folder, bool Remove);
// Publishes the group's mailbox under SharedName (renames an existing
// share), or drops its share; updates the group's access list, writes the
// file and tells the SMTP and POP3/IMAP services. False for an empty name,
// a group without a mailbox folder, or a failed step.
bool SetSharedMailbox(const std::string& Group, const std::string& SharedName, bool Remove);
void DeleteSharedMailboxEntry(size_t Index);
// Writes the whole list (empty FileName: the configuration folder's file)
// through a temporary name; nothing without a configuration folder.
bool SaveSharedMailboxes(const std::string& FileName = std::string());

// The unit: the list and its lock.
void InitializeSharedMailboxes();
void FinalizeSharedMailboxes();

}  // namespace gs
