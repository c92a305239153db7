// Unit AntiSpamUnit: the antispam score as the server shows it (the score
// held within its configured maximum and the breakdown text of the checks
// that scored a message, "SpamAssassin=5.20,Bypass=M"), the decision per
// recipient on a scored message (delete or reject, mark, quarantine or
// accept), whether antispam and challenge response apply to an address, who
// owns a recipient's quarantine, the spam tag of the subject and the owners
// of the antispam database's sender records.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;
class TDomainConfig;

// Breakdown texts are short strings.
inline constexpr size_t kSpamReasonTextMax = 255;

// Spam reason bits this unit sets, and the bypass bits of each reason to
// pass a recipient.
inline constexpr uint16_t kSpamReasonBypass = 0x200;
inline constexpr uint16_t kBypassRemote = 0x8;           // remote recipient, not checked
inline constexpr uint16_t kBypassNoAntispam = 0x80;      // antispam off for the recipient
inline constexpr uint16_t kBypassSenderAllowed = 0x800;  // local sender's mail not quarantined
inline constexpr uint16_t kBypassNoOwner = 0x1000;       // no quarantine owner
inline constexpr uint16_t kBypassNoChallenge = 0x2000;   // challenge response off

// Account services bits that switch antispam and challenge response off.
inline constexpr uint32_t kServicesNoAntispam = 0x20;
inline constexpr uint32_t kServicesNoChallenge = 0x80;

// TagSpamSubject's Flags: the file the name pointed to goes once the tagged
// copy exists.
inline constexpr int32_t kTagDeleteOld = 1;

// The maximum score (ContentSecuritySettings().MaxSpamScore) when Score is
// above it, 0 when Score is negative, else Score; all in hundredths.
int32_t ClampSpamScore(int32_t Score);

// The breakdown of Reason (spam reason bits) and Bypass (bypass reason
// bits) for the message (Recipient -1) or one recipient (0-based): one item
// a reason, ","-separated, cut at 255 bytes.
void SpamReasonText(std::string& Text, uint16_t Reason, const TSMTPConnection& Connection, uint16_t Bypass,
                    int32_t Recipient);

// Decides every recipient again on the message's score against the server's
// thresholds or, for a local recipient, its domain's own when they are
// enabled. Unless ForceAll, recipients already spam or trash keep their
// verdict; with AcceptOthers, whitelisted recipients and those no threshold
// catches are accepted. Every threshold is reached by an equal score.
void ApplySpamThresholds(TSMTPConnection& Connection, bool ForceAll, bool AcceptOthers);

// Whether recipient i (0-based) may have a local sender's mail quarantined.
bool QuarantineAllowedForSender(const TSMTPConnection& Connection, int32_t Recipient);

// Whether antispam applies to the address: its domain's switch and its
// account's (Setting, else the account looked up when Lookup), or the
// antispam group. Never raises.
bool RecipientAntispamEnabled(const std::string& Address, const TUserSetting* Setting, bool Lookup);
// Whether challenge response applies to the address, alike.
bool IsAntispamForRecipient(const std::string& Address, const TUserSetting* Setting, bool Lookup);
// RecipientAntispamEnabled for the recipients until one answers True (All),
// else for the last recipient given (UseLast) or the current one.
bool AnyRecipientAntispamEnabled(const TSMTPConnection& Connection, const TUserSetting* Setting, bool All,
                                 bool UseLast);

// The address whose quarantine holds the address's mail: its account's
// primary address (or the unknown-user forward of a user disabled for
// receiving), else the domain's (DomainQuarantineOwner). Empty: none.
void QuarantineOwner(std::string& Owner, const std::string& Address, const TUserSetting* Setting, bool Lookup);
// The bare address itself for backup and distributed domains, else the
// account that the domain's unknown-user forward or its administrator names.
void DomainQuarantineOwner(std::string& Owner, const std::string& Domain, const std::string& Address);

// Puts the expanded spam tag (SpamSubjectTagText) in front of the subject
// of the connection's message on a copy, unless the subject starts with it
// already; FileName gets the copy's name (empty when the tag is off or the
// copy failed). Flags: kTagDeleteOld.
void TagSpamSubject(TSMTPConnection& Connection, std::string& FileName, int32_t Flags);

// Deletes (Mode True) or hands to NewOwner the antispam database's sender
// records of OldOwner; False when the database is off or the statement
// failed.
bool UpdateSendersOwner(const std::string& OldOwner, const std::string& NewOwner, bool Mode);

// Where the decision reads a domain's configuration: the accounts' domain
// records by default; a test counts the reads (nullptr: the default).
using TDomainConfigReader = bool (*)(const std::string& Domain, TDomainConfig& Config);
TDomainConfigReader SetAntiSpamDomainReader(TDomainConfigReader Reader);

}  // namespace gs
