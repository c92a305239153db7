// Part of unit IMUnit: the files of instant messaging. Each account keeps
// its IM data in the folder "~im/" of its mailbox: the roster, the queue of
// stanzas waiting for it (pending.dat), its privacy lists, its presence
// handle and its message history; each domain keeps a shared roster in its
// configuration folder; the server keeps the table of server-to-server hosts
// and the daily IM logs.
//
// Folders end in "/". A JID only names a file after JIDCanNameFile accepted
// it, and every composed path is checked to stay inside its folder.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnitFiles.h"  // kRosterFile, the domain's shared roster too
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "im/IMUnit.h"

namespace gs {

inline constexpr const char* kIMAccountFolder = "~im/";
inline constexpr const char* kPendingFile = "pending.dat";
inline constexpr const char* kPrivacyFile = "privacy.dat";
inline constexpr const char* kIMHostsFile = "imhosts.dat";
inline constexpr const char* kLastFile = "last.dat";
inline constexpr const char* kIMHistoryFolder = "history/";
inline constexpr const char* kIMLogFolder = "im/";

// The start of a new pending.dat: the declaration line and the start tag,
// which is never closed.
inline constexpr const char* kPendingFileHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pending>\r\n";

// LoadPrivacyLists result bits.
inline constexpr uint32_t kPrivacyListNotFound = 1;   // the asked list is not there
inline constexpr uint32_t kPrivacyManyLists = 2;      // the query names more than one list
inline constexpr uint32_t kPrivacyActiveNotLoaded = 4;

// ---- folders ---------------------------------------------------------------------------

// Whether a JID may name a file or folder: the lengths RFC 7622 allows (each
// part at most 1023 bytes, a domain of at least one), no NUL or other
// control character anywhere, no "\" in the local part or the domain, and a
// domain that is not "." or "..".
bool JIDCanNameFile(const std::string& JID);
// The account's IM folder: its mailbox folder (the stored path under the
// mail root) and "~im/"; "" when the mailbox path is refused.
std::string GetIMAccountPath(const std::string& MailboxPath);
// The folder of the JID's domain (lower case) in the configuration folder;
// "" for a domain that is not served here or a JID that may not name a file.
std::string DomainConfigFolder(const std::string& JID);
// The history folder name of a peer: every character a file name may not
// hold, ":", "/" and "\" each become "_"; "" for a peer that may not name a
// file or whose name would be "." or "..".
std::string HistoryFolderName(const std::string& Peer);

// ---- roster.dat ------------------------------------------------------------------------

// Reads Folder's roster into Roster (emptied first unless Shared). A JID
// filter (its bare form) takes only that contact, or with Invert all others;
// a group filter takes the items sharing a group with it. Shared: every item
// counts as subscribed both ways. Error (may be null) is set when the file
// exists but cannot be read or parsed. True when an item was added.
bool LoadRoster(const std::string& Folder, TRoster& Roster, const std::string& JIDFilter,
                const std::string& GroupFilter, bool Shared, bool Invert, bool* Error);
// Writes the roster to Folder (a temporary name, then a rename); the other
// processes drop their cached copy. True when written.
bool SaveRoster(const std::string& Folder, const TRoster& Roster);

// ---- pending.dat ---------------------------------------------------------------------

// Appends one stanza for the JID to Folder's pending.dat, the send mode
// "single" when Single, else "all" when All, else "jid". Never raises.
void AppendPendingData(const std::string& Folder, const std::string& JID, const std::string& Stanza, bool All,
                       bool Single);

// ---- privacy.dat ---------------------------------------------------------------------

// Replaces Privacy.List by the "item" elements of the list's XML.
void ParsePrivacyList(TPrivacy& Privacy, const std::string& ListXML);
// Reads Folder's privacy lists. QueryXML (may be empty) names one list to
// answer; Reply (may be null) receives the answer elements. LoadActive
// parses the active list (the default one when DefaultAsActive) into
// Privacy.List. Gives kPrivacy* bits.
uint32_t LoadPrivacyLists(const std::string& Folder, TPrivacy& Privacy, TXMLObject* Reply,
                          const std::string& QueryXML, bool LoadActive, bool DefaultAsActive);

// ---- imhosts.dat ---------------------------------------------------------------------

// The host and TLS choice the server table gives for the domain; False when
// no line matches or the table cannot be read.
bool LookupIMHost(const std::string& Domain, std::string& Target, bool& SSL);
// Target and SSL start as the domain and False, then LookupIMHost; True when
// it found a line or any server may be reached.
bool ResolveIMHost(const std::string& Domain, std::string& Target, bool& SSL);

// ---- last.dat ------------------------------------------------------------------------

// The handle of the account's current IM connection (0: not connected) and,
// when Text is not null, the file's raw text. False when the address has no
// user account.
bool ReadLastDat(const std::string& Address, TUserSetting& Account, int32_t& Handle, std::string* Text);

// ---- IM logs -------------------------------------------------------------------------

// Appends to a log or history file. True when written.
bool AppendToLogFile(const std::string& Text, const std::string& FileName);
// The log line of one message, ended by CR LF.
std::string IMLogLine(const std::string& From, const std::string& To, const std::string& Body,
                      const std::string& Subject, TDateTime When);
// Logs a message to the server's daily IM log and to both accounts'
// histories, as the settings ask. False at once when Body and Subject are
// both empty; else True when any write succeeded.
bool LogIMMessage(const std::string& From, const std::string& To, const std::string& Body,
                  const std::string& Subject);
// Appends the line to the history file of Address's account for the peer,
// in the file of When's month. False for an address of another server, an
// unknown account or a failed write (logged).
bool WriteUserHistory(const std::string& Address, const std::string& Peer, const std::string& Line, TDateTime When);
// A message body as the logs show it: HTML turned into text, other bodies
// entity-decoded; every line feed followed by a space.
std::string MessageBodyText(const std::string& Body);
// Logs a message stanza: sender and recipient are the bare forms of From and
// To, the body and subject those of its "body" and "subject" elements.
bool LogMessageStanza(const std::string& From, const std::string& To, const std::string& Stanza);

}  // namespace gs
