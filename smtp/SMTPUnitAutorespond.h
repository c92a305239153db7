// Part of unit SMTPUnit; include SMTPUnit.h.
// The autoresponder: an account's automatic reply, the return receipt for a
// message that asks for one, and the notice that a message was refused for
// its size. Answers go only to the envelope return path (a "Reply-To: " or
// "Return-Receipt-To: " address only when it is that path), never to
// automatic or bulk mail, and as internal mail from a no-reply sender.
//
// Account files in the mailbox folder: "respond.dat" (answered senders,
// "<address>;day" a line), "norespond.dat" (senders never answered) and
// "responder.dat" (the reply text); named reply texts lie in the domain's
// "autoresp" folder of the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kRespondFile = "respond.dat";
inline constexpr const char* kNoRespondFile = "norespond.dat";
inline constexpr const char* kResponderFile = "responder.dat";
inline constexpr const char* kAutoRespondFolder = "autoresp";
// The per-account lock around reading and rewriting "respond.dat".
inline constexpr const char* kRespondLockFile = "respond.lock";
inline constexpr size_t kResponderLineMax = 255;

// Mode 0: the size notice; mode 1: the automatic reply or return receipt.
inline constexpr int32_t kRespondSizeNotice = 0, kRespondReply = 1;

void Autorespond(TSMTPConnection& Connection, const TUserSetting& Account, int32_t Mode, const std::string& Recipient);
// The delivery entries: the responder mode, and the size notice.
void AutorespondEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Recipient);
void SizeNoticeEntry(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Recipient);

// Whether one "norespond.dat" line (comments already gone) lists the
// sender: any of its ";" patterns, "@" dropped in front; one with "@" is
// matched with the whole address, one without with its domain; "*" and "?"
// are wildcards; case is ignored.
bool MatchNoRespondLine(const std::string& Line, const std::string& Sender, const std::string& SenderDomain);
// Whether the account's "norespond.dat" lists the sender (or it is empty
// or "<>").
bool IsNoRespondSender(const std::string& Sender, const TUserSetting& Account, const std::string& Recipient);

// The day number of the first "respond.dat" line for Address (lower case,
// in "<" ">"); False when there is none. Day is 0 when the line gives none.
bool FindRespondLine(const std::string& Text, const std::string& Address, int64_t& Day);
// The text with Address answered on Day: its first line replaced (further
// lines of the address dropped), or the line added at the end.
std::string RespondFileWithAnswer(const std::string& Text, const std::string& Address, int64_t Day);
// rOnce: any earlier answer; rPeriod: an answer less than Period days ago.
bool WasRespondedRecently(const std::string& Text, const std::string& Address, int32_t Mode, int32_t Period,
                          int64_t Today);

// The reply text of the account: the named text (a bare file name in the
// domain's "autoresp" folder, that of an alias domain's target when missing)
// or the mailbox's "responder.dat".
std::string FindResponderFile(const TUserSetting& Account, const std::string& Recipient, const std::string& Domain);

}  // namespace gs
