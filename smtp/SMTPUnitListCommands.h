// Part of unit SMTPUnit; include SMTPUnit.h.
// The list server's commands: JOIN, LEAVE and their digest forms, DIGEST,
// NORMAL, VACATION, NOVACATION, LISTS, WHICH, REVIEW, BL, WL and HELP, read
// from the subject or the body of a message and each answered by a report.
//
// Who may do what:
// - Owner rights come from a sender who logged in with an owner's address,
//   or from the owner's answer to a confirmation request. A message whose
//   "From: " names an owner, from a sender who did not log in, has its
//   owner-only commands sent to that owner for confirmation first.
// - Anyone else acts only on his own address (Reply-To, else From, else the
//   envelope sender) and sets no rights; with the ListServerOptIn setting
//   (on by default) every change of his membership waits for a confirmation
//   from that address, and after it for the owner's when the list server
//   wants owners to confirm.
// - BL and WL edit the "filter.dat" of the sender who logged in, and no
//   other.
#pragma once

#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "smtp/SMTPUnitListReplies.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kUnknownListCommand = "Unknown list server command: ";
inline constexpr const char* kListCommandError = "List server command error: ";
inline constexpr const char* kNoSuchList = "No such mailing list: ";
inline constexpr const char* kMemberSubscribed = "User %s has been successfully subscribed to the mailing list: ";
inline constexpr const char* kMemberForConfirmation =
    "User %s [%s] has been added for the confirmation to the mailing list: ";
inline constexpr const char* kMemberUnsubscribed =
    "User %s has been successfully unsubscribed from the mailing list: ";
inline constexpr const char* kMemberChanged = "User %s has been successfully changed to %s in the the mailing list: ";
inline constexpr const char* kMemberNotFound = "User %s was not found in the mailing list: ";
inline constexpr const char* kMemberAlready = "User %s is already subscribed to the mailing list: ";
inline constexpr const char* kMembersExceeded =
    "User %s cannot be subscribed to the mailing list: %s. Max number of members exceeded.";
inline constexpr const char* kInsufficientRights = "You do not have the sufficient rights to perform the command: ";
inline constexpr const char* kIncorrectPassword = "Incorrect password";
inline constexpr const char* kNotAllowedSubscriber = "User %s is not an allowed subscriber for the mailing list: ";
inline constexpr const char* kNoSubscribing =
    "It is not possible to subscribe or unsubscribe anybody for the mailing list: ";
inline constexpr const char* kRulesUpdated = "Rules for %s were successfully updated with email: %s";
inline constexpr const char* kFilterFileName = "filter.dat";
inline constexpr const char* kJoinLockTag = "SMTPUnit_4740";
inline constexpr const char* kLeaveLockTag = "SMTPUnit_4837";
// The body is read up to this many bytes.
inline constexpr int32_t kListServerBodyLimit = 65536;
// The command lines of one message that are carried out at most.
inline constexpr int kListServerMaxLines = 100;

// Answers the commands of a message sent to the list server Account (at
// Address). Always True.
bool HandleListServer(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);
// Carries out Request.Line. Confirmed: the line comes from an answered
// confirmation request.
void ProcessListServerCommand(TListServerRequest& Request, bool Confirmed);

// The words of a command line as the list server reads it: the command
// (upper case), with Moderated the password, and the ","-separated
// arguments, trimmed.
struct TListCommandLine {
  std::string Command;
  std::string Password;
  std::string Rest;  // all after the command (and the password)
  std::vector<std::string> Arguments;
};
TListCommandLine ParseListCommandLine(const std::string& Line, bool Moderated);

void InitializeSMTPListCommands();
void FinalizeSMTPListCommands();

}  // namespace gs
