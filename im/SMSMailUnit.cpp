/*
 * Turns text messages into mail files, called images, and passes them to the mail server's own
 * delivery. A received message becomes an image whose connection is offered in turn to an address
 * in the text, to the sender found by its reply pair, and to the rules file or the administrator.
 * An outgoing message gets an image for the content filter, the archive and the delivery log, and
 * another for the sender's outbox folder. Whoever creates an image must delete it. Other units
 * reach this code through entry tables, so initialization must run before they can use it.
 */
#include "im/SMSMailUnit.h"

#include <algorithm>
#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "im/IMRoomUnit.h"
#include "im/SMSEntries.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSReplyPairs.h"
#include "im/SMSSettings.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "security/ContentFilterRun.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitHeaderEdits.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitNotices.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

constexpr const char* kImageLineEnd = "\r\n";
constexpr const char* kImageFromHeader = "From: ";
constexpr const char* kImageToHeader = "To: ";
constexpr const char* kImageDateHeader = "Date: ";
constexpr const char* kImageMessageIdHeader = "Message-Id: ";
constexpr int32_t kDeliveryAccepted = 0;

// Characters that would end or split a display name in an address list.
constexpr const char* kDisplaySpecials = "()<>[]:;@\\,.\"";

bool WriteImage(const std::string& fileName, const std::string& from, const std::string& to,
                const std::string& body, const std::string& messageID, const std::string& subjectPrefix,
                const std::string& date) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const std::string when = SMSHeaderText(date);
  WriteMessageHeaders(out, SMSHeaderText(from), SMSHeaderText(to), SMSMailSubject(subjectPrefix, body), nullptr,
                      false, true, true, std::string(), when.empty() ? std::string() : kImageDateHeader + when);
  // The headers written here by hand must come before the blank line that the second line end
  // after the mark header makes. The message id is cleaned like the other values and left out when
  // nothing remains.
  const std::string id = SMSHeaderText(messageID);
  if (!id.empty()) out << kImageMessageIdHeader << id << kImageLineEnd;
  out << kSMSMailMarkHeader << kImageLineEnd << kImageLineEnd << ComposedBodyText(body);
  // Closing flushes the last buffer, so a full disk shows in the result.
  out.close();
  return static_cast<bool>(out);
}

// The image for the gateway's own notices and delivery log lines.
bool CreateImageEntry(const std::string& FileName, const std::string& From, const std::string& To,
                      const std::string& Body, const std::string& MessageID) {
  if (WriteImage(FileName, From, To, Body, MessageID, std::string(), std::string())) return true;
  // A half-written image is removed here, as the caller gets only false.
  DeleteFileUtf8(FileName, true);
  return false;
}

void RecordReplyPair(const std::string& GatewayID, const std::string& Number, const std::string& Name,
                     const std::string& Sender) {
  // Copies, because ResolveReplyPair takes both by reference and may change them. Neither they nor
  // the collision mark matter when a pair is just being recorded.
  std::string number = Number, name = Name;
  bool collision = false;
  ResolveReplyPair(GatewayID, number, name, Sender, collision);
}

void ProcessMessageEntry(const TSMSGatewayStruct& Gateway, const std::string& Text, const std::string& Number) {
  ProcessReceivedSMS(Gateway, Text, Number);
}

// A display name kept whole in an address list: quoted when it holds a
// character that would end or split it.
std::string DisplayName(const std::string& name) {
  const std::string plain = SMSHeaderText(name);
  // "Smith, John" must be quoted, as the comma would otherwise split it into two addresses. A name
  // without such characters stays bare.
  if (plain.find_first_of(kDisplaySpecials) == std::string::npos) return plain;
  return EscapeQuotedString(plain, true);
}

// A number as the local part of an address: what a local part may not
// hold becomes "_" (alphanumeric senders may use blanks and specials).
std::string AddressLocalPart(const std::string& number) {
  std::string part = number;
  for (char& c : part) {
    // Works byte by byte: "My Shop" becomes "My_Shop", and a letter of two UTF-8 bytes becomes two
    // underscores. "@" and "%" are replaced as well, so the result cannot bring a domain or a
    // route of its own.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("+-._=!#$&'*/?^`{|}~").find(c) != std::string_view::npos;
    if (!plain) c = '_';
  }
  return part;
}

std::string FirstAlias(const std::string& list) { return GetToken(list, 0, ';'); }

void DropImage(TSMTPConnection& c) {
  // Clearing the name makes a second call harmless.
  if (!c.FileName.empty()) DeleteFileUtf8(c.FileName, true);
  c.FileName.clear();
}

}  // namespace

std::string SMSHeaderText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  // The unsigned type matters: with a signed char the bytes of UTF-8 text would be negative and
  // dropped as control characters. Line breaks are removed, not replaced, so no value can start a
  // header of its own; "a\r\nb" gives "ab".
  for (unsigned char c : Text)
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

std::string SMSMailSubject(const std::string& Prefix, const std::string& Body) {
  const size_t lineEnd = Body.find('\n');
  const std::string first = lineEnd == std::string::npos ? Body : Body.substr(0, lineEnd);
  const std::string line = Trim(SMSHeaderText(first));
  // The outer Trim removes the joining blank when the prefix or the line is empty. "SMS:" and
  // "Hello\nBob" give "SMS: Hello".
  return Trim(SMSHeaderText(Prefix) + " " + line);
}

bool CreateSMSMailFile(TSMTPConnection& Connection, const std::string& From, const std::string& To,
                       const std::string& Body, const std::string& MessageID, const std::string& SubjectPrefix,
                       const std::string& Date) {
  TSMTPConnection& c = Connection;
  // Resets the whole connection, so whatever a caller set before the call is lost. Fields such as
  // DedupeObject have to be set afterwards.
  c = TSMTPConnection();
  c.FileName = ServiceTempFileName(kSMSMailExtension, false);
  c.From = ExtractAddress(SMSHeaderText(From));
  // Without To the recipient stays empty, and DeliverToAddress fills it in later.
  if (!To.empty()) c.Recipient = ExtractAddress(SMSHeaderText(To)) + ";";
  c.Recipients = 1;
  if (c.FileName.empty()) return false;
  if (WriteImage(c.FileName, From, To, Body, MessageID, SubjectPrefix, Date)) return true;
  DropImage(c);
  return false;
}

bool ProcessOutgoingCopies(TSMSRequest& Request) {
  const std::string filterFile = ConfigPath() + kSMSOutgoingFilterFile;
  const bool hasUser = Request.AuthID.find('@') != std::string::npos;
  const bool filter = FileExistsUtf8(filterFile, true);
  const uint8_t mode = SMTPEngineSettings().ArchiveMode;
  const bool archive = ServerSettings().ArchiveEnabled && (mode == 0 || mode == 2) && hasUser;
  const bool deliveryLog = SMTPEngineSettings().DeliveryLog && hasUser;
  // The image is made only when at least one of the three needs it.
  if (!filter && !archive && !deliveryLog) return true;

  // The gateway is written as the domain, so a filter can change number and gateway through the To
  // header alone.
  const std::string to = Request.GatewayID.empty() ? Request.Number : Request.Number + "@" + Request.GatewayID;
  TSMTPConnection c;
  // If no image can be made, the message still goes out, only without its copies. False is kept
  // for a message that the filter took.
  if (!CreateSMSMailFile(c, Request.AuthID, to, Request.Text, Request.MsgID, std::string(), std::string()))
    return true;
  bool result = true;
  if (filter) {
    bool matched = false;
    if (RunContentFilterFile(c, filterFile, nullptr, nullptr, &matched) != kContentFilterNone) {
      // A filter action other than none means the message must not be sent, and neither the
      // archive nor the delivery log gets it. A filter may also have removed the image, hence the
      // file check before the header is read back.
      result = false;
    } else if (matched && FileExistsUtf8(c.FileName, true)) {
      // The header holds the address in angle brackets, as the image wrote
      // it, or as an action put it.
      const std::string target = ExtractAddress(GetHeaderValue(c.FileName, kImageToHeader, rhFirst, std::string(),
                                                               std::string()),
                                                true);
      const size_t at = target.find('@');
      // "123@gw2" gives the number 123 and the gateway gw2. Without "@" the whole text is the
      // number, and the request keeps its gateway.
      Request.Number = target.substr(0, at);
      if (at != std::string::npos) Request.GatewayID = target.substr(at + 1);
    }
  }
  // Runs after the filter, so the archived copy has the filter's changes.
  if (result && archive) ArchiveMessage(&c, c.FileName, kArchiveOutgoing, nullptr, Request.AuthID, 0, true);
  if (result && deliveryLog) {
    TSMSStruct data;
    data.Number = Request.Number;
    data.AuthID = Request.AuthID;
    data.MsgID = Request.MsgID;
    data.Sender = Request.Sender;
    // Passing the connection lets the log use this image instead of making a temporary mail. The
    // number is the one the filter left.
    LogSMSDelivery(&c, data, kDeliveryAccepted);
  }
  DropImage(c);
  return result;
}

bool StoreInOutbox(const TSMSRequest& Request) {
  TSMTPConnection c;
  // Checked first, so that no image is made for a request without a sender. The copy goes to the
  // sender's own mailbox; the number is only shown in its To header.
  if (Request.Sender.empty() ||
      !CreateSMSMailFile(c, Request.AuthID, Request.Number, Request.Text, Request.MsgID, std::string(), std::string()))
    return false;
  // Kept apart, as the connection goes through the delivery calls and the file to delete is the
  // one made here.
  const std::string image = c.FileName;
  SetMessageRecipients(c, Request.Sender, false, std::string(), false, false);
  bool result = false;
  if (!c.Recipient.empty()) {
    // The attribute belongs to recipient 0, the sender, and directs the copy into the outbox
    // folder. It must be set before FinishAll delivers.
    SetRecipientAttribute(c, 0, aiFolder, kSMSOutboxFolder);
    result = FinishAll(c, false, false, std::string(), true, false, true);
  }
  DeleteFileUtf8(image, true);
  ClearSMTPConnection(c, false, true);
  return result;
}

std::string FormatSMSFrom(const TSMSGatewayStruct& Gateway, const std::string& Number, const std::string& Name) {
  const std::string display = DisplayName(Name.empty() ? Number : Name);
  const std::string rewrite = Gateway.FromRewrite.empty() ? std::string("%s") : Gateway.FromRewrite;
  std::string number = Number;
  // When the pattern brings its own domain, a domain in the number is cut off. With "%s@gw", the
  // number "123@abc" and the name "Ann" the result is "Ann <123@gw>". With the default "%s"
  // nothing is cut, and AddressLocalPart makes it "123_abc".
  if (rewrite.find('@') != std::string::npos) number = number.substr(0, number.find('@'));
  const std::string address = SMSHeaderText(FormatAnsi(rewrite, {AddressLocalPart(number)}));
  return Trim(display + " " + "<" + address + ">");
}

bool AlreadyDelivered(TSMTPConnection& Connection, const TUserSetting& Account) {
  // Compares by primary address, so two aliases of one account count as the same receiver.
  // DeliverToAddress reports such a repeat as delivered, which stops ProcessReceivedSMS from
  // trying further receivers.
  return SMTPEngineSettings().Dedupe && Connection.DedupeObject &&
         Connection.DedupeObject->AlreadySent(AccountPrimaryAddress(Account));
}

bool DeliverToAddress(TSMTPConnection& Connection, const std::string& Number, const std::string& Address) {
  TSMTPConnection& c = Connection;
  const std::string address = ExtractAddress(SMSHeaderText(Address), true);
  if (address.empty()) return false;
  TUserSetting account;
  // An address that is no account here gets one more chance, as an instant messaging address of
  // the form user%domain@service. Anything else returns false, so no mail leaves for a foreign
  // address by this way.
  if (!GetAccountSetting(address, account, true, nullptr, true)) {
    const std::string service = GetEmailServiceName();
    if (service.empty() || GetAddressDomain(address) != LowerCaseAscii(service) ||
        address.find('%') == std::string::npos)
      return false;
    std::string user = GetAddressLocalPart(address);
    // Turns "joe%domain" back into the account address it stands for, which must exist here too.
    std::replace(user.begin(), user.end(), '%', '@');
    TUserSetting target;
    if (!GetAccountSetting(user, target)) return false;
    if (AlreadyDelivered(c, target)) return true;
    return ForwardMessageToIM(c, user, Number, false);
  }
  // Written anew on each call, because ProcessReceivedSMS may try several addresses with one
  // connection.
  c.Recipient = "<" + address + ">;";
  c.Recipients = 1;
  c.CurrentRecipient = 0;
  if (!ApplyRecipientRules(c, account, address)) return false;
  ReplaceMessageFileHeader(c.FileName, kImageToHeader, EncodeAddressList(address + ";", meQuoted, "utf-8"), true,
                           true);
  if (AlreadyDelivered(c, account)) return true;
  return HandleLocalMail(c, account, address, 0);
}

void ProcessReceivedSMS(const TSMSGatewayStruct& Gateway, const std::string& Data, const std::string& Number) {
  const TSMSSettings& settings = SMSSettings();
  TSMTPConnection c;
  if (!CreateSMSMailFile(c, FormatSMSFrom(Gateway, Number, std::string()), std::string(), Data, std::string(),
                         settings.SubjectPrefix, std::string()))
    return;
  // Set only now, because CreateSMSMailFile resets the connection. The early return above comes
  // before it, so nothing has to be released there.
  c.DedupeObject = new TDedupeObject();

  bool delivered = false;
  if (settings.DeliverContent && Data.find('#') != std::string::npos)
    delivered = DeliverToAddress(c, Number, GetToken(Data, 1, '#'));

  if (!delivered && settings.ReplyMessage) {
    std::string number = Number, name;
    bool collision = false;
    // The call may replace number and name with those of the stored pair. The From header is
    // rewritten only when a sender was found and one of them really changed.
    const std::string sender = ResolveReplyPair(Gateway.ID, number, name, std::string(), collision);
    if (!sender.empty() && (number != Number || !name.empty()))
      ReplaceMessageFileHeader(c.FileName, kImageFromHeader,
                               EncodeAddressList(FormatSMSFrom(Gateway, number, name) + ";", meQuoted, "utf-8"),
                               true, true);
    if (collision) AddMessageFileHeader(c.FileName, kSMSCollisionHeader, "1", true);
    delivered = DeliverToAddress(c, Number, sender);
  }

  if (!delivered) {
    const std::string rules = ConfigPath() + kSMSRulesFile;
    // An empty rules file counts as none, so the message goes to the administrator of the first
    // domain instead of being dropped.
    if (FileSizeByName(rules, true) > 0) {
      bool matched = false;
      RunContentFilterFile(c, rules, nullptr, nullptr, &matched);
      // The rules decide where it goes; when none took it, it is gone, and
      // the administrator should be able to tell.
      if (!matched) SMSLog(FormatAnsi(kSMSDroppedFormat, {Number, Gateway.ID, kSMSRulesFile}), nullptr, 0);
    } else {
      DeliverToAddress(c, Number, FirstAlias(GetDomainAdminEmail(DomainByIndex(0))));
    }
  }

  // Every way through the delivery ends here, whether it succeeded or not, so the image and the
  // dedupe object are released once.
  DropImage(c);
  TDedupeObject::Release(c.DedupeObject);
  ClearSMTPConnection(c, false, true);
}

void InitializeSMSMailUnit() {
  // Takes the current table, sets its own entries and stores it back, so entries set by other
  // units survive.
  TSMSEntries sms = SMSEntries();
  sms.ProcessMessage = ProcessMessageEntry;
  sms.RecordReplyPair = RecordReplyPair;
  sms.CreateSMSMailFile = CreateImageEntry;
  SetSMSEntries(sms);
  TIMForwardEntries forward = IMForwardEntries();
  forward.ProcessOutgoingCopies = ProcessOutgoingCopies;
  forward.StoreInOutbox = StoreInOutbox;
  SetIMForwardEntries(forward);
}

void FinalizeSMSMailUnit() {
  TSMSEntries sms = SMSEntries();
  // Each entry is cleared only while it still points to this unit, so a replacement installed
  // later stays in place.
  if (sms.ProcessMessage == ProcessMessageEntry) sms.ProcessMessage = nullptr;
  if (sms.RecordReplyPair == RecordReplyPair) sms.RecordReplyPair = nullptr;
  if (sms.CreateSMSMailFile == CreateImageEntry) sms.CreateSMSMailFile = nullptr;
  SetSMSEntries(sms);
  TIMForwardEntries forward = IMForwardEntries();
  if (forward.ProcessOutgoingCopies == ProcessOutgoingCopies) forward.ProcessOutgoingCopies = nullptr;
  if (forward.StoreInOutbox == StoreInOutbox) forward.StoreInOutbox = nullptr;
  SetIMForwardEntries(forward);
}

}  // namespace gs
