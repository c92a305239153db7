/*
 * Takes a message out of the mail store by running an account's configured action, or by turning
 * it into one IM or SMS text. HandleExecutableMail checks the subject's pass phrase, may point the
 * connection at a temporary copy, then runs the action and the forward copy on whatever file
 * c.FileName names at that moment. The action is a URL fetch, a filter library call or a child
 * process, and its outcome goes to the SMTP log, not to the caller. The IM and SMS paths read
 * headers and body through the same field, so it has to name the message file beforehand.
 */
#include "smtp/SMTPUnitExecutable.h"

#include <algorithm>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderWords.h"
#include "Components/Lib/RawHeaders.h"
#include "mime/MimeUnitText.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitFilterPlugin.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitReplies.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitUser.h"

namespace gs {

namespace {

// Used both as the name handed to the header lookup and as the literal start of an output line, so
// the colon and the blank have to stay.
constexpr const char* kFromHeader = "From: ";
constexpr const char* kToHeader = "To: ";
constexpr const char* kSMSPrefix = "sms:";

std::string DecodedHeader(const TSMTPConnection& c, const char* name) {
  return DecodeHeaderText(GetHeaderValue(c.FileName, name, rhFirst, std::string(), std::string()));
}

std::string BodyText(const TSMTPConnection& c) {
  std::string body;
  int32_t lines = 0;
  GetMessageBodyText(c.FileName, body, kIMBodyLimit, lines, std::string(), nullptr, false, false, false, nullptr, false,
                     false, nullptr, nullptr, false);
  return body;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and count as a control character.
bool HasControlCharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
}

bool HasNonASCII(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

void ExecutableLog(const std::string& text) {
  WriteLogLine(CurrentLogThreadId(), ltSMTP, kLogSystemSource, text, 1, 0);
}

// The command line as the log shows it: the quoted program, then the
// arguments as they were passed, control characters shown as "?" so a value
// cannot start a log line of its own.
std::string CommandText(const std::vector<std::string>& args) {
  std::string text = "\"" + args.front() + "\"";
  for (size_t i = 1; i < args.size(); ++i) text += " " + args[i];
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return TrimSpaces(text);
}

// Runs the account's action and writes its line.
void RunExecutableAction(TSMTPConnection& c, const TUserSetting& account) {
  const std::string application = account.Get(ExecFields::Application);
  const TExecutableType kind = account.Get(ExecFields::ExecType);
  if (kind == etURL) {
    const std::string url = application + account.Get(ExecFields::Parameters);
    const bool ok = ExecuteURL(c, url, ltSMTP, 1);
    ExecutableLog(ok ? FormatAnsi(kExecutableSuccessFormat, {TrimSpaces(url), std::string("1")})
                     : FormatAnsi(kExecutableFailureFormat, {TrimSpaces(url)}));
    return;
  }
  const std::string path = ConfigFilePath(application, std::string(), false);
  // Success means here that an entry of the library was called. The verdict appears in the log as
  // 1 or 0 and has no effect on the message.
  if (kind == etStdCall || kind == etCdecl) {
    bool verdict = false;
    const bool ok = CallFilterPlugin(c, path, kind == etCdecl, verdict);
    ExecutableLog(ok ? FormatAnsi(kExecutableSuccessFormat, {TrimSpaces(path), std::string(verdict ? "1" : "0")})
                     : FormatAnsi(kExecutableFailureFormat, {TrimSpaces(path)}));
    return;
  }
  std::vector<std::string> args;
  // Nothing is started when a value held a control character. The vector is complete even then, so
  // the failure line can show the whole command with "?" in those places.
  if (!BuildExecutableArguments(c, account, args)) {
    ExecutableLog(FormatAnsi(kExecutableFailureFormat, {CommandText(args)}));
    return;
  }
  TSpawnedProcess process;
  if (!process.Spawn(args)) {
    ExecutableLog(FormatAnsi(kExecutableFailureFormat, {CommandText(args)}));
    return;
  }
  const int32_t limit = SMTPEngineSettings().ExecutableTimeout;
  // The setting is in seconds and Wait takes milliseconds: 30 becomes 30000. Zero or a negative
  // setting is passed as -1 instead of a duration.
  if (!process.Wait(limit > 0 ? limit * 1000 : -1)) {
    process.Stop(1000);
    ExecutableLog(FormatAnsi(kExecutableTimeoutFormat, {CommandText(args), std::to_string(limit)}));
    return;
  }
  // A program that ended by itself is logged as a success whatever its exit code; the code stands
  // in the brackets.
  ExecutableLog(FormatAnsi(kExecutableSuccessFormat, {CommandText(args), std::to_string(process.ExitCode())}));
}

}  // namespace

// The program path is pushed before the parameters are looked at, so the vector holds at least one
// element on return, false included. CommandText depends on that when it takes args.front().
bool BuildExecutableArguments(TSMTPConnection& Connection, const TUserSetting& Account,
                              std::vector<std::string>& Arguments) {
  Arguments.clear();
  Arguments.push_back(ConfigFilePath(Account.Get(ExecFields::Application), std::string(), false));
  const std::string parameters = Account.Get(ExecFields::Parameters);
  bool clean = true;
  std::string token;
  // Split first, expand after: a value from the message stays one argument
  // whatever it holds.
  for (size_t pos = NextCmdLineToken(parameters, 0, token); !token.empty();
       pos = NextCmdLineToken(parameters, pos, token)) {
    std::string value = SMTPContentSecurity().ExpandVariables(Connection, token, true, false);
    // The loop goes on after a bad value instead of returning, which keeps the argument list whole
    // for the log.
    if (HasControlCharacter(value)) clean = false;
    Arguments.push_back(std::move(value));
  }
  return clean;
}

void ForwardAccountCopy(TSMTPConnection& Connection, const std::string& List, int32_t TrueDomainIndex) {
  const std::string list = TrimSpaces(List);
  // Mail from the null sender gets no copy, since a copy of a bounce could bounce again and loop.
  if (list.empty() || Connection.From == kNullSender) return;
  AccountForward(Connection, list, MakeNoReplyAddress(Connection.From, TrueDomainIndex), false, false, false, nullptr,
                 true);
}

bool HandleExecutableMail(TSMTPConnection& Connection, const TUserSetting& Account, const std::string&) {
  TSMTPConnection& c = Connection;
  const std::string pass = TrimSpaces(Account.Get(ExecFields::ExecPass));
  std::string original;
  if (!pass.empty()) {
    std::string subject = DecodedHeader(c, kSubjectHeader);
    // An exact, case-sensitive comparison at the very start of the decoded subject. Without a
    // match the message counts as handled, but neither the action nor the forward copy takes
    // place.
    if (subject.compare(0, pass.size(), pass) != 0) return true;
    subject.erase(0, pass.size());
    // The phrase was cut from decoded text, so what remains needs encoding again before it may
    // stand in a header. With the phrase "run1", the subject "run1 backup" becomes "backup" after
    // the trim below.
    if (HasNonASCII(subject)) subject = EncodeHeaderWord(subject, "utf-8", meQuoted);
    std::string copy = c.FileName;
    // The original name is remembered only when the rewrite succeeded. Otherwise it stays empty,
    // the action sees the unchanged file, and the cleanup at the end leaves that file alone.
    if (ReplaceMessageFileHeader(copy, kSubjectHeader, TrimSpaces(subject), false, true)) {
      original = c.FileName;
      c.FileName = copy;
    }
  }
  RunExecutableAction(c, Account);
  ForwardAccountCopy(c, Account.Get(ExecFields::ExecForwardCopy), Account.Get(TUserSetting::TrueDomainIndex));
  // The copy is deleted while c.FileName still names it; restoring the name first would delete the
  // caller's message.
  if (!original.empty()) {
    DeleteFileUtf8(c.FileName, true);
    c.FileName = original;
  }
  return true;
}

std::string IMGatewaySender(const std::string& From, const std::string& Service) {
  if (Service.empty()) {
    // Passing the mail's From on would let a mail pose as a local IM user;
    // the server speaks for it instead (the From line stays in the text).
    std::string domain = DomainByIndex(0);
    if (domain.empty()) domain = ServerHostName();
    const size_t open = From.find('<');
    return open == std::string::npos ? domain : From.substr(0, open + 1) + domain + ">";
  }
  std::string sender = From;
  std::replace(sender.begin(), sender.end(), '@', '%');
  const size_t close = sender.find('>');
  sender.insert(close == std::string::npos ? sender.size() : close, "@" + Service);
  return sender;
}

bool ForwardMessageToIM(TSMTPConnection& Connection, const std::string& Target, const std::string& Sender,
                        bool DeleteFile) {
  TSMTPConnection& c = Connection;
  // This return comes before the DeleteFile step, so the message file survives when IM is off.
  if (!SMTPEngineSettings().IMEnabled) return false;
  const std::string target = CutAtSemicolon(Target);
  std::string from = !Sender.empty() ? Sender : DecodedHeader(c, kFromHeader);
  if (from.find('<') == std::string::npos) from = ExtractAddress(from);
  const std::string subject = DecodedHeader(c, kSubjectHeader);
  const std::string subjectLine = subject.empty() ? std::string() : kSubjectHeader + subject + "\r\n";
  const std::string body = BodyText(c);

  std::string imSender, fromLine;
  const size_t question = target.find('?');
  if (question != std::string::npos) {
    const std::string asked =
        URLParamValue("from", target.substr(question + 1), '&', false, std::string(), false);
    // The target's text could name anyone: it speaks only for the account
    // the message was delivered to.
    if (!asked.empty()) {
      ISMTPAccountServices& accounts = SMTPAccountServices();
      TUserSetting own, named;
      const std::string recipient = GetListItem(c.Recipient, c.CurrentRecipient);
      // Both addresses are resolved to accounts and the accounts' addresses compared, so the asked
      // name need not be spelled like the recipient. c.CurrentRecipient must already be the index
      // of the recipient being served.
      if (GetAccountSetting(ExtractAddress(asked, true), named) &&
          GetAccountSetting(ExtractAddress(recipient, true), own) &&
          accounts.AccountAddress(named) == accounts.AccountAddress(own))
        imSender = ExtractAddress(asked);
    }
  }
  // Reached without a "?from=" and also when the asked name was refused. The text then carries a
  // From line, because the gateway sender no longer shows who wrote the mail.
  if (imSender.empty()) {
    imSender = IMGatewaySender(from, SMTPMessaging().IMEmailGatewayService());
    fromLine = kFromHeader + from + "\r\n";
  }
  const std::string text = TrimSpaces(subjectLine + fromLine + "\r\n" + body);
  const bool result = SMTPMessaging().IMSendMessage(imSender, target, text);
  // The file goes whether or not the send worked, so a caller that wants to retry must pass false.
  if (DeleteFile) DeleteFileUtf8(c.FileName, true);
  return result;
}

bool ForwardMessageToSMS(TSMTPConnection& Connection, const std::string& Target) {
  TSMTPConnection& c = Connection;
  if (!SMTPEngineSettings().SMSForwarding) return false;
  std::string number = GetAddressLocalPart(Target);
  // The 4 is the length of kSMSPrefix and has to change with it.
  if (number.rfind(kSMSPrefix, 0) == 0) number.erase(0, 4);
  const std::string subject = DecodedHeader(c, kSubjectHeader);
  // The body text comes in UTF-8 already, whatever its part's charset.
  const std::string body = BodyText(c);
  std::string text = TrimSpaces(subject + "\r\n" + body);
  // Cut on a character boundary, never inside a UTF-8 sequence.
  if (text.size() > kSMSTextLimit) text = TrimIncompleteUTF8(text.substr(0, kSMSTextLimit));
  // The user is named only for an authenticated session; otherwise the gateway call gets an empty
  // user.
  const std::string user = c.Auth ? c.LocalUserEmail : std::string();
  std::string mailbox, name;
  SplitAddress(GetHeaderValue(c.FileName, kToHeader, rhFirst, std::string(), std::string()), mailbox, name, true);
  const std::string messageId = GetHeaderValue(c.FileName, kMessageIdHeader, rhFirst, std::string(), std::string());
  return SendSMSOverHTTP(number, text, c.From, user, messageId, name);
}

}  // namespace gs
