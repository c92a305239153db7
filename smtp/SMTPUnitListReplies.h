// Part of unit SMTPUnit; include SMTPUnit.h.
// The list server's report messages: every command it receives by mail is
// answered with one, made of the subject "List server report: " and the
// report text, and a body by the kind of reply: a text file of the list
// server or list, the built-in help, or a listing of lists or members.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

// Kinds of report.
enum TListServerReplyKind : uint8_t {
  lrReport = 0,
  lrHelp = 1,
  lrLists = 2,
  lrWhich = 3,
  lrMembers = 4,
  lrSubscribed = 5,
  lrRights = 6,
  lrPassword = 7,
  lrConfirmation = 8,
  lrUnsubscribed = 9,
  lrRules = 10,
};

inline constexpr const char* kListServerSubject = "List server report: ";
inline constexpr const char* kPublicListsHeading = "All public mailing lists served by this list server: ";
inline constexpr const char* kSubscribedListsHeading = "List of all subscribed mailing lists for: ";
inline constexpr const char* kMembersHeading = "All members of the mailing list: ";
inline constexpr const char* kMembersTotal = "Members total: ";
inline constexpr const char* kConfirmationPlea =
    "Please reply to this message so the user can be subscribed/unsubscribed to/from the mailing list.";

// One command message's state at the list server, shared by the command
// lines of that message.
struct TListServerRequest {
  TSMTPConnection* Connection = nullptr;  // the command message
  TUserSetting ListServer;
  TUserSetting List;    // the list a command is about (member listings, reports)
  std::string Address;  // the list server's address as the message was sent to it
  std::string Sender;   // Reply-To, else From, else the envelope sender
  std::string Member;   // whom the command is about
  std::string Notify;   // ";" list: who gets the reply
  bool IsOwner = false;
  std::string Line;     // the command line being carried out
  bool Allowed = true;
};

// The built-in help text, line by line (76 lines).
const std::vector<std::string>& ListServerHelpLines();

// Composes the report and sends it to Request.Notify (with the list's owner
// for subscribe and unsubscribe reports when its ListNotify asks). With
// Quiet it is not sent, except the help.
void SendListServerReply(TListServerRequest& Request, uint8_t Kind, const std::string& Text, bool Quiet);

// Writes the list's line when Address is a member that receives its mail.
void WriteListLineIfMember(std::ostream& Output, const TUserSetting& List, const std::string& Address,
                           const std::string& Domain);

}  // namespace gs
