// Part of unit StructureUnit: the default texts of the server's notification
// and report messages (format placeholders; names between doubled percent
// signs are message variables expanded later), and three small name tables.
#pragma once

#include <string_view>

namespace gs {

// SMTP and mailing lists.
inline constexpr const char* kMsgEhloExtensions = "250-ENHANCEDSTATUSCODES\r\n250-SIZE%s\r\n250-EXPN\r\n250-ETRN\r\n250-ATRN\r\n250-DSN\r\n250-CHECKPOINT\r\n250-8BITMIME\r\n";
// Opens with a space because it is a tail to be joined directly onto other text; trimming it would
// run the two words together. It has no placeholder, so the joining is plain concatenation.
inline constexpr const char* kMsgUpdatesSuffix = " updates";
inline constexpr const char* kMsgMailboxLimitAppendError = " Could not append the file: Mailbox limit";
inline constexpr const char* kMsgListApprovalRequest = "Approval request for list: %s from user: %s";
// Carries its own trailing space so that it can fill the first placeholder of the delivery texts
// below, which leave no space after theirs.
inline constexpr const char* kMsgMessageIdPart = "(id %s) ";
// Delivery notifications and return receipts.
inline constexpr const char* kMsgDeliverySuccessSubject = "Delivery notification (success)";
// No space stands between the placeholder and "was", so the argument must bring its own. With
// kMsgMessageIdPart filled with 42, the result is "Your message (id 42) was successfully delivered
// to:"; with an empty argument it still reads correctly as "Your message was successfully
// delivered to:".
inline constexpr const char* kMsgDeliverySuccessText = "Your message %swas successfully delivered to:";
inline constexpr const char* kMsgDeliveryRelayedSubject = "Delivery notification (mail relayed)";
// Takes two arguments in order: the optional id part, under the same trailing-space rule as
// kMsgDeliverySuccessText, then the system the mail was relayed to. The closing colon expects the
// addressees to follow.
inline constexpr const char* kMsgDeliveryRelayedText = "Your message %swas successfully relayed to %s. The message was addressed to:";
inline constexpr const char* kMsgDeliveryNoConfirmationText = "Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the delivery fails, this will be the only delivery status notification sent.";
// The leading space lets the bracketed value be appended to a finished piece of text without a
// separator: "name" followed by this with 7 gives "name [7]".
inline constexpr const char* kMsgBracketedValue = " [%s]";
inline constexpr const char* kMsgReturnReceiptText = "A message which requested delivery confirmation recently arrived at this server.";
inline constexpr const char* kMsgReturnReceiptNote = "Note: This Return Receipt only acknowledges that the message was received by the server. There is no guarantee that the content has been read or understood.";
inline constexpr const char* kMsgMessageRecipient = "Message Recipient: %s";
// System and service monitor.
inline constexpr const char* kMsgSystemReportSubject = "Warning: system report";
// Argument order is host, path, free space. The amount is a string with no unit in the text, so
// the unit has to come with the argument.
inline constexpr const char* kMsgLowDiskSpaceText = "System Monitor has detected low free disk space. Hostname affected: %s. Path watched: %s. Disk free space: %s.";
// The doubled percent sign is an escape that prints one literal percent: arguments 95, host1 and
// 10 give "a 95% CPU utilization on host1 for the last 10 minutes". With a single sign, the
// formatter would try to read a directive from the text after it.
inline constexpr const char* kMsgHighCPUText = "System Monitor has detected a %s%% CPU utilization on %s for the last %s minutes";
// The first placeholder is %d, not %s as in the neighbouring monitor texts, so it needs an int;
// the host string comes second. In printf-style formatting, an argument of the wrong type or in
// the wrong order is undefined behaviour.
inline constexpr const char* kMsgThreadPoolWaitText = "System Monitor has detected maximal thread pool waiting time %d s on %s.";
inline constexpr const char* kMsgLowMemoryText = "System Monitor has detected low physical available memory on %s. Memory available: %s";
// Four strings: two that identify the traffic, the average, then the factor. The final x is
// literal text, so an average of 200 and a factor of 3 end as "average of 200 kB by 3x". kB is
// fixed here, so the average must already be in that unit.
inline constexpr const char* kMsgTrafficVolumeText = "Service Monitor has detected that traffic on %s %s exceeded the 5 min. average of %s kB by %sx";
// Same argument order as kMsgTrafficVolumeText, but the average is a count of connections rather
// than kB.
inline constexpr const char* kMsgTrafficConnectionsText = "Service Monitor has detected that traffic on %s %s exceeded the 5 min. average of %s connections by %sx";
// Expiry, password and challenge-response notices.
inline constexpr const char* kMsgAccountExpiryText = "Your account %s will expire in %s days\r\nPlease contact the postmaster of the domain";
inline constexpr const char* kMsgDomainExpiryText = "Your domain %s will expire in %s days\r\nPlease contact the postmaster of the server";
// Unlike the account and domain expiry texts, this one names no subject and takes only the number
// of days.
inline constexpr const char* kMsgPasswordExpiryText = "Your password will expire in %s days.\r\nPlease change your password or contact the postmaster of the domain.";
inline constexpr const char* kMsgPasswordChangeLinkText = "Navigate here to change your password now: %s";
inline constexpr const char* kMsgChallengeResponseSubject = "[Challenge Response] Confirm your email by visiting %s";
// Goes through two passes. Formatting comes first: it fills the single %s with the URL and reduces
// each doubled percent sign to one, so %%from%% becomes %from%, the form left for the later
// variable expansion. Expanding variables first would put message data such as the subject into
// the format string, where a percent sign in it would be read as a directive. A new variable here
// needs doubled signs on both sides.
inline constexpr const char* kMsgChallengeResponseText = "Your message\r\n\r\nFrom: %%from%%\r\nTo: %%current_recipient%%\r\nSubject: %%subject%%\r\nDate: %%date%%\r\n\r\nhas been just received by %%to_domain%% mailserver.\r\n\r\nTo prove that your message was sent by a human and not a computer, please\r\nvisit the URL below and type in the alphanumeric text you will see in the\r\nimage. You will be asked to do this only once for this recipient.\r\n\r\n%s\r\n\r\nYour message will be automatically deleted in a few days if you do not\r\nconfirm this request.\r\n\r\n=====================================================\r\nDO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n=====================================================\r\n";
// Traffic delay and upgrade tasks.
inline constexpr const char* kMsgTrafficDelayText = "Traffic delay on outgoing SMTP connections applied, emails will\r\nbe sent out when the balance of incoming and outgoing connections\r\nwill be in compliance.";
inline constexpr const char* kMsgUpgradeTaskText = "Performing upgrade task";
inline constexpr const char* kMsgGroupwareUpgradeTaskText = "Performing groupware upgrade task";
inline constexpr const char* kMsgAccountsDBUpgradeTaskText = "Performing accounts db upgrade task";
inline constexpr const char* kMsgAntispamDBUpgradeTaskText = "Performing anti-spam db upgrade task";
inline constexpr const char* kMsgLoggingDBUpgradeTaskText = "Performing alogging db upgrade task";
// Remote server watchdog and URL change notification.
inline constexpr const char* kMsgWatchdogUnreachableSubject = "Remote Server Watchdog: server %s unreachable";
inline constexpr const char* kMsgWatchdogOnlineSubject = "Remote Server Watchdog: server %s back online";
inline constexpr const char* kMsgWatchdogUnreachableText = "Remote Server Watchdog finds the server %s unreachable";
inline constexpr const char* kMsgWatchdogOnlineText = "Remote Server Watchdog finds the server %s back online";
inline constexpr const char* kMsgWatchdogDownSinceText = "The server seems to be down since %s";
// The first argument is the moment the server came back, the second the length of the outage, not
// another point in time.
inline constexpr const char* kMsgWatchdogBackOnlineText = "The server seems to be back online since %s and the down time was %s";
inline constexpr const char* kMsgWatchdogCheckingHost = "Remote Server Watchdog - checking  host %s, port %s";
inline constexpr const char* kMsgWatchdogCheckedHost = "Remote Server Watchdog - checked  host %s, port %s, result=%s";
inline constexpr const char* kMsgWatchdogReportingHost = "Remote Server Watchdog - reporting host %s to %s";
inline constexpr const char* kMsgWatchdogReportException = "Remote Server Watchdog - exception in reporting:  %s";
inline constexpr const char* kMsgWatchdogReportingURL = "Remote Server Watchdog - reporting URL %s to %s";
// The extra space pads "checking" to the width of "reporting", and kMsgWatchdogCheckedURL uses
// three spaces for the same reason, so that URL starts in the same column in all three lines.
inline constexpr const char* kMsgWatchdogCheckingURL = "Remote Server Watchdog - checking  URL %s";
// Six strings in order: URL, result, current size, current modification, last size, last
// modification. The current pair comes before the last pair; as all are %s, the compiler's format
// checks cannot reveal a swap.
inline constexpr const char* kMsgWatchdogCheckedURL = "Remote Server Watchdog - checked   URL %s,result=%s (currensize=%s, currentmodification=%s, lastsize=%s, lastmodification=%s)";
inline constexpr const char* kMsgWatchdogCheckedURLError = "Remote Server Watchdog - checked   URL %s - Error  (result=%s)";
inline constexpr const char* kMsgWatchdogDownloadingURL = "Remote Server Watchdog - downloading  URL %s";
inline constexpr const char* kMsgWatchdogDownloadedURL = "Remote Server Watchdog - downloaded URL %s,size=%s";
inline constexpr const char* kMsgURLChangeSubject = "URL Change Notification: %s %s";
// A label with no placeholder: the value is appended after the trailing space, as with
// kMsgURLChangeSize.
inline constexpr const char* kMsgURLChangeLastModified = "Last-Modified: ";
inline constexpr const char* kMsgURLChangeSize = "Size (Bytes): ";
// Catalog server.
inline constexpr const char* kMsgCatalogResponseSubject = "Catalog server response";
inline constexpr const char* kMsgCatalogEnclosedItem = "Enclosed item %s [%s] from the catalog %s";
inline constexpr const char* kMsgCatalogContents = "The %s catalog contains the following files:";
inline constexpr const char* kMsgCatalogFileLine = "%s, %s bytes, %s";
// Passing a line through this format instead of using it as the format keeps percent signs in it
// literal: "50% off" comes out unchanged.
inline constexpr const char* kMsgCatalogPlainLine = "%s";
inline constexpr const char* kMsgCatalogIncorrectPassword = "Incorrect password";
inline constexpr const char* kMsgCatalogItemNotFound = "Catalog or item %s not found";
inline constexpr const char* kMsgCatalogFileNotFound = "File %s not found";
inline constexpr const char* kMsgCatalogInsufficientRights = "Insufficient rights";
// Send-out limits.
inline constexpr const char* kMsgDomainSendOutSubject = "Domain %s has exceeded the Send out limit";
// Five strings: the domain, then the data and message limits, then the current data and message
// values. Taking the limits as strings rather than numbers leaves room for a word such as
// kMsgSendOutUnlimited where no figure applies.
inline constexpr const char* kMsgDomainSendOutText = "Domain %s has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: %s\r\nmessages: %s\r\n\r\nCurrent values:\r\ndata: %s\r\nmessages: %s";
inline constexpr const char* kMsgUserSendOutSubject = "User %s has exceeded the Send out limit";
inline constexpr const char* kMsgUserSendOutText = "User %s has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: %s\r\nmessages: %s\r\n\r\nCurrent values:\r\ndata: %s\r\nmessages: %s";
inline constexpr const char* kMsgSendOutUnlimited = "unlimited";
// Delivery failures and warnings.
inline constexpr const char* kMsgDeliveryUnsuccessful = "Delivery unsuccessful: ";
inline constexpr const char* kMsgUnknownRecipient = "Unknown recipient ";
inline constexpr const char* kMsgMessageTooLong = "The message is too long";
inline constexpr const char* kMsgMailboxOverLimit = "Mailbox has exceeded the limit";
inline constexpr const char* kMsgRemoteAccountProblemSubject = "Remote account problem: ";
inline constexpr const char* kMsgRemoteAccountProblemText = "There was a problem with your remote account connection or authentication.\r\nPlease check your settings and make sure all is set properly.";
inline constexpr const char* kMsgMailboxQuotaSubject = "Warning: mailbox close to quota";
inline constexpr const char* kMsgMailboxQuotaText = "Your mailbox is close to its quota. Please empty your mailbox or you will not be able to receive new messages.";
inline constexpr const char* kMsgDomainQuotaSubject = "Warning: domain close to quota";
inline constexpr const char* kMsgDomainQuotaText = "Domain %s is close to its quota. Please empty some mailboxes or this domain will not be able to receive new messages.";
// Send-out limit notices to a domain's administrator.
inline constexpr const char* kMsgUserSendLimitSubject = "User %s has exceeded the Send out limit";
inline constexpr const char* kMsgUserSendLimitBody = "User %s has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: %s\r\nmessages: %s\r\n\r\nCurrent values:\r\ndata: %s\r\nmessages: %s";
inline constexpr const char* kMsgDomainSendLimitSubject = "Domain %s has exceeded the Send out limit";
inline constexpr const char* kMsgDomainSendLimitBody = "Domain %s has exceeded the Send out limit.\r\n\r\nLimit values:\r\ndata: %s\r\nmessages: %s\r\n\r\nCurrent values:\r\ndata: %s\r\nmessages: %s";
inline constexpr const char* kMsgUnlimitedText = "unlimited";
inline constexpr const char* kMsgReturnedMailSubject = "Returned mail: ";
inline constexpr const char* kMsgResponseError = "response error";
inline constexpr const char* kMsgPermanentRemoteProblems = "permanent problems with the remote server";
// The age is given in minutes, while kMsgWillKeepTrying counts in hours: a message delayed by 4
// hours needs 240 here, and a limit of two days needs 48 there.
inline constexpr const char* kMsgDelayedSubject = "Warning: could not send message for past %s minutes";
inline constexpr const char* kMsgUnknownRecipientFrom = "Unknown recipient: %s from: %s";
inline constexpr const char* kMsgRejectedOrForwarded = "Mail has been rejected or forwarded";
// Permanent failures will not be cured by trying again, whereas those under
// kMsgTransientErrorsHeading may be; SMTP makes the same split with its 5xx and 4xx replies.
inline constexpr const char* kMsgPermanentErrorsHeading = "  ----- The following addresses had permanent fatal errors -----";
inline constexpr const char* kMsgTransientErrorsHeading = "  ----- The following addresses had transient non-fatal errors -----";
inline constexpr const char* kMsgOriginalReceivedAt = "The original message was received at %s";
inline constexpr const char* kMsgTranscriptHeading = "  ----- Transcript of session follows -----";
inline constexpr const char* kMsgWhileTalkingTo = "... while talking to %s";
inline constexpr const char* kMsgConnectionResetError = "... connection error: connection reset by peer/timeout";
inline constexpr const char* kMsgWhileIssuingMXQuery = "... while issuing MX query to %s";
inline constexpr const char* kMsgCouldNotConnect = "could not connect and send the mail to %s";
inline constexpr const char* kMsgSMSNotDelivered = "SMS service was not able to deliver your text message %s";
inline constexpr const char* kMsgCouldNotResolveDNS = "could not resolve target DNS ";
inline constexpr const char* kMsgTooManyHops = "too many hops";
inline constexpr const char* kMsgCouldNotVerifySSL = "could not verify SSL connection to %s (%s)";
inline constexpr const char* kMsgForwardingFailed = "forwarding failed: ";
inline constexpr const char* kMsgStillUndeliveredSubject = "Warning: message still undelivered after %s minutes";
inline constexpr const char* kMsgWillKeepTrying = "Will keep trying until message is %s hours old";
inline constexpr const char* kMsgWarningStars = "    **********************************************";
// Padded to line up with kMsgNoResendLine in a fixed-width font: 30 letters and spaces with 6
// spaces on each side, against 38 with 2, both make 42 between the stars. Reworded text needs its
// padding recounted.
inline constexpr const char* kMsgWarningOnlyLine = "    **      THIS IS A WARNING MESSAGE ONLY      **";
inline constexpr const char* kMsgNoResendLine = "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **";
inline constexpr const char* kMsgSeparatorLine = "====================================================================";
// Antivirus and blocked content.
inline constexpr const char* kMsgAntivirusReportSubject = "Warning: antivirus system report";
inline constexpr const char* kMsgAntivirusDetectedText = "The following message has been detected by the antivirus system";
inline constexpr const char* kMsgAntivirusErrorCodeText = "The antivirus module has responded with the following error code: ";
inline constexpr const char* kMsgAntivirusVirusFound = "The virus found was: ";
inline constexpr const char* kMsgAntivirusSentFrom = "The message was sent from: ";
inline constexpr const char* kMsgAntivirusSentTo = "The message was sent to: ";
// Ends with a line break, unlike most of the texts here, so whatever is appended starts on a new
// line.
inline constexpr const char* kMsgAntivirusFileRemovedText = "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus system.\r\n";
inline constexpr const char* kMsgAntivirusUpdateSubject = "Warning: antivirus update problem";
inline constexpr const char* kMsgAntivirusUpdateText = "The antivirus engine was unable to complete the update process.\r\nPlease check the following URL for more information.\r\n\r\n%s";
// The escaped quotes are part of the output: an argument of exe gives blocked file type "exe".
inline constexpr const char* kMsgBlockedFileType = "blocked file type \"%s\"";
inline constexpr const char* kMsgMailboxSizeExceeded = "The size of this mailbox has exceeded the mailbox limit";
inline constexpr const char* kMsgMessageSizeExceeded = "The size of the message exceeded the message size limit";

// Names of the TAliasAttribute values, in value order.
inline constexpr std::u16string_view kAliasAttributeNames[] = {
    u"aaUser", u"aaMailingList", u"aaExecutable", u"aaNotification", u"aaStaticRoute",
    u"aaCatalog", u"aaListServer", u"aaGroup", u"aaResource",
};
// Antispam classifications, by number.
inline constexpr std::string_view kAntispamClassNames[] = {
    "Genuine", "Spam", "Spam-Genuine", "Genuine-Spam", "Whitelist", "Blacklist", "Live FP", "Live FN",
};
// Folder kinds, by number.
inline constexpr std::string_view kFolderKindNames[] = {"Undef", "Archive", "External"};

}  // namespace gs
