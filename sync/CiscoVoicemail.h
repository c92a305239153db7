// Part of unit CiscoCUCMSynchronizationUnit: the voicemail server's side of
// the single inbox: reading a mailbox folder's message list and a message's
// attachment list, turning a message into a mail file (voice attachments as
// MP3), and the push subscription's body and answer. The client operations
// themselves are TCiscoClient's (CiscoCUCMClient.h); the readers here take
// any text and give the operation's failure result for what they cannot use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/CiscoCUCMData.h"
#include "sync/CiscoVoicemailItems.h"

namespace gs {

class TAnsiStrings;

// What the message file is named with in the service's temporary folder.
inline constexpr const char* kVoicemailFileExtension = ".imap";
// The header that marks a voice message; its value is the length in whole
// seconds.
inline constexpr const char* kVoicemailHeader = "X-TARNVEK-VOICEMAIL: ";
// The localised text of a voice message's text part (one integer: seconds).
inline constexpr const char* kVoicemailBodyTemplateKey = "cisco_mail_body_template";
// The push subscription service.
inline constexpr const char* kMessageEventServicePath = "/messageeventservice/services/MessageEventService";

// The messages of a folder list; null without a "Messages" element.
std::unique_ptr<TCiscoList<TCiscoItem>> ReadCiscoFolderItems(const std::string& Response);
// The attachments of a message (nothing downloaded yet); null without
// "Message" or its "Attachments".
std::unique_ptr<TCiscoAttachments> ReadCiscoAttachments(const std::string& Response);
// The subscription request for the aliases until Expiration (a UTC text).
std::string PushSubscriptionBody(const std::string& PushUrl, const TAnsiStrings& AccountList,
                                 const std::string& Expiration);
// Whether the subscription answer carries a subscription id.
bool ReadSubscriptionDone(const std::string& Response);
// Text for a header line: CR, LF and NUL removed.
std::string HeaderSafe(const std::string& Text);

}  // namespace gs
