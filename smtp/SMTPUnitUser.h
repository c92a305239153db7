// Part of unit SMTPUnit; include SMTPUnit.h.
// Local delivery to user accounts: the mailbox copy with what the
// recipient's rules asked for (priority, encryption, message flags, header
// edits) and the spam folder and subject-tag decision for this recipient,
// then the account's forward, copies and autoresponder. Queued-pickup
// accounts get the message appended with a small envelope instead.
//
// Changes that concern one recipient are made on a private copy of the
// message file, so the next recipient sees the file as it was.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kPriorityHeader = "X-Priority: ";
inline constexpr const char* kEnvelopeToHeader = "X-Envelope-To: ";
inline constexpr const char* kSubjectHeader = "Subject: ";
inline constexpr const char* kCertificateFile = "cert.pem";
inline constexpr const char* kEncryptFailedFormat = "S/MIME encryption for %s failed, message stored unencrypted";

// Bits of a recipient's Flags attribute set by the rules.
inline constexpr int32_t kFlagEncrypt = 1;
inline constexpr int32_t kFlagPriority = 2;
inline constexpr int32_t kFlagMessageFlags = 32;

// The spam subject tag of the settings expanded for the message, written as
// a UTF-8 encoded word when it holds bytes of 128 or more.
std::string ExpandedSpamSubjectTag(TSMTPConnection& Connection, const std::string& TagText);

// The stored message flags of the rules' flag bits (bits 6-15 of the
// recipient's Flags attribute, shifted down); 0 gives 0.
int32_t RuleMessageFlags(int32_t RuleFlags);
// The header lines kept readable above an encrypted message: Subject, From,
// To, Reply-To, Disposition-Notification-To and Message-Id (first of each,
// value unfolded), then every "X-" header as it stands.
std::string EncryptedMessageHeaders(const std::string& FileName);

// Stores the message for the user account (unless it forwards to a remote
// address or stores nothing) and runs its forward, copies and
// autoresponder. SpamAction: the recipient's spam action (2 marks spam).
// False when the mailbox copy failed.
bool HandleUserMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address,
                    uint16_t SpamAction);
// Queued pickup: the account's forward and copies, then the message with a
// "From: " and a "To: " line before it in a new file of its mailbox folder.
// False when that file could not be written.
bool HandleETRNMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);

}  // namespace gs
