#include "im/SMSSubmitUnit.h"

#include <sys/random.h>

#include <memory>

#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitLookup.h"
#include "db/StructureUnit.h"
#include "im/IMForwardEntries.h"
#include "im/SMSClassUnit.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSService.h"
#include "im/SMSSettings.h"
#include "im/SMSUserUnit.h"
#include "mime/MimeUnitText.h"
#include "smtp/SMTPUnitReceived.h"
#include "sync/ActiveSyncManagement.h"

namespace gs {

using SMSUserUnit::TSMSUserInfo;

namespace {

constexpr const char* kHTTPLog = "HTTP ";
constexpr const char* kCheckingLog = "Checking authentication for ";
constexpr const char* kNotAuthenticatedLog = " not authenticated or cannot send sms";
constexpr const char* kAuthenticatedLog = " authenticated";
constexpr const char* kInvalidGatewayLog = "Invalid gateway id ";
constexpr const char* kDisabledGatewayLog = "Disabled gateway id ";
constexpr const char* kPassParameter = "pass";
constexpr const char* kMaskedValue = "***";

constexpr size_t kCapacity7Bit = 160;
constexpr size_t kCapacity8Bit = 140;
constexpr size_t kCapacityUCS2 = 70;
// The header's length byte and the 5-byte concatenation element.
constexpr size_t kConcatenationCost = 6;
constexpr uint8_t kConcatenationIEI = 0x00;
constexpr uint8_t kReplyAddressIEI = 0x22;
// An address field holds at most 20 digits.
constexpr size_t kMaxAddressBytes = 10;
// Reference numbers are drawn from 0 to this.
constexpr uint32_t kMaxReference = 126;
constexpr int32_t kSubmitDeliveryFailed = 1;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

size_t HeaderCost(TSMSEncoding encoding, size_t h) {
  if (h == 0) return 0;
  switch (encoding) {
    case TSMSEncoding::se8Bit:
      return h;
    case TSMSEncoding::se7Bit:
      return h + (h - 1) / 7 + 1;
    case TSMSEncoding::seUCS2:
      return h / 2 + h % 2;
  }
  return h;
}

uint8_t Reference() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
  return static_cast<uint8_t>(value % (kMaxReference + 1));
}

// The parameter list as the log shows it: every password value masked.
std::string LoggedParams(const std::string& params) {
  std::string logged;
  size_t start = 0;
  while (start <= params.size()) {
    const size_t end = std::min(params.find('&', start), params.size());
    std::string item = params.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos && URLDecode(item.substr(0, equals)) == kPassParameter)
      item = item.substr(0, equals + 1) + kMaskedValue;
    logged += (start == 0 ? "" : "&") + item;
    start = end + 1;
  }
  return logged;
}

std::string AccountAddress(const std::string& address) {
  TUserSetting account;
  std::string domain;
  if (address.empty() || !GetAccountSetting(address, account, true, &domain)) return std::string();
  return LowerCaseAscii(CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain);
}

// Whether Sender is the authenticated submitter's own address (the name it
// logged in with or its account's).
bool SenderOfSubmitter(const std::string& sender, const std::string& user, const TSMSUserInfo& info) {
  if (SameTextAscii(sender, user) || SameTextAscii(sender, info.FUser)) return true;
  const std::string account = AccountAddress(sender);
  return !account.empty() && (account == AccountAddress(user) || account == AccountAddress(info.FUser));
}

}  // namespace

TSMSSplit SplitMessage(const std::string& Text, const std::string& UDH, bool Binary, int32_t MaxMsgs) {
  TSMSSplit split;
  size_t capacity;
  std::u16string wide;
  size_t length;
  if (Binary) {
    split.Encoding = TSMSEncoding::se8Bit;
    capacity = kCapacity8Bit;
    length = Text.size();
  } else if (IsGSMCompatible(Text, "$@_")) {
    split.Encoding = TSMSEncoding::se7Bit;
    capacity = kCapacity7Bit;
    length = Text.size();
  } else {
    split.Encoding = TSMSEncoding::seUCS2;
    capacity = kCapacityUCS2;
    wide = UTF8ToUTF16(Text);
    length = wide.size();
  }
  const size_t h = UDH.empty() ? 0 : UDH.size() + 1;
  size_t cost = HeaderCost(split.Encoding, h);
  if (length > (cost < capacity ? capacity - cost : 0) && MaxMsgs != 1)
    cost = HeaderCost(split.Encoding, UDH.size() + kConcatenationCost);
  if (cost >= capacity) return split;
  const size_t room = capacity - cost;
  const auto piece = [&](size_t from, size_t count) {
    return split.Encoding == TSMSEncoding::seUCS2 ? WideToStr(wide.substr(from, count), false)
                                                  : Text.substr(from, count);
  };
  // Full pieces while more than one piece's room is left. A UCS-2 piece
  // never ends between the two halves of a surrogate pair: the pair moves
  // whole to the next piece, which the receiver would otherwise show as two
  // replacement characters.
  size_t from = 0;
  bool stopped = false;
  while (length - from > room) {
    size_t count = room;
    if (split.Encoding == TSMSEncoding::seUCS2 && count > 1 && IsHighSurrogate(wide[from + count - 1])) --count;
    split.Parts.push_back(piece(from, count));
    from += count;
    if (MaxMsgs > 0 && split.Parts.size() >= static_cast<size_t>(MaxMsgs)) {
      stopped = true;
      break;
    }
    if (split.Parts.size() > kSMSMaxParts) break;
  }
  if (!stopped && (from < length || length == 0)) split.Parts.push_back(piece(from, length - from));
  if (split.Parts.size() > kSMSMaxParts) split.Parts.clear();
  return split;
}

std::string ReplyAddressElement(const std::string& Number) {
  std::string address;
  intptr_t digits = 0;
  int32_t type = 0;
  TGSMSMSClass::GetNumberAddress(Number, address, digits, type);
  const std::string bytes = HexToStr(address, 2);
  if (bytes.empty() || bytes.size() > kMaxAddressBytes) return std::string();
  std::string element;
  element += static_cast<char>(kReplyAddressIEI);
  element += static_cast<char>(bytes.size() + 2);
  element += static_cast<char>(digits);
  element += static_cast<char>(type);
  return element + bytes;
}

bool SubmitSMSRequest(const std::string& Params, bool Internal, bool FromServer) {
  TSMSService* service = SMSService();
  if (!service || !service->Active) return false;
  SMSLog(kHTTPLog + LoggedParams(Params), nullptr, 0);
  const auto param = [&](const char* name) { return URLParamValue(name, Params, '&', false, std::string(), false); };

  std::string id = param("id");
  std::string user = param("user");
  const std::string pass = param("pass");
  std::string sender = param("sender");
  std::string msgid = param("msgid");
  if (msgid.empty()) msgid = NewMessageID();
  const bool saysAuthenticated = AnsiToInt(param("authenticated")) != 0;
  // Only the server itself vouches for a user; any other request saying so
  // has its password checked.
  const bool vouched = saysAuthenticated && (FromServer || Internal);
  const bool outbox = id == kSMSOutboxGateway;
  if (outbox) id.clear();

  std::unique_ptr<TSMSUserInfo> info;
  const bool required = (SMSSettings().RequireAuth && !Internal) || saysAuthenticated || !user.empty();
  if (required) {
    if (user.empty()) user = sender;
    SMSLog(kCheckingLog + user, nullptr, 0);
    if (!AuthenticateSMSUser(user, pass, id, info, vouched) || !info) {
      SMSLog(user + kNotAuthenticatedLog, nullptr, 0);
      return false;
    }
    SMSLog(user + kAuthenticatedLog, nullptr, 0);
    if (sender.empty()) sender = info->FUser;
  }
  // Notices, replies and the phone's outbox go to the sender only when the
  // server itself sent the request or the sender is the submitter's own.
  if (!sender.empty() && !FromServer && !Internal && !(info && SenderOfSubmitter(sender, user, *info))) sender.clear();

  bool refused = false;
  if (!id.empty()) {
    TSMSGatewayStruct gateway;
    if (FindGatewayIndex(id) == -1 || !GetGatewaySettings(id, gateway)) {
      SMSLog(kInvalidGatewayLog + id, nullptr, 0);
      refused = true;
    } else if (gateway.Disabled) {
      SMSLog(kDisabledGatewayLog + id, nullptr, 0);
      refused = true;
    }
  }

  const int32_t maxMsgs = AnsiToInt(param("maxmsgs"));
  const bool binary = AnsiToInt(param("binary")) != 0;
  const int32_t dcs = AnsiToInt(param("dcs"));
  const int32_t pid = AnsiToInt(param("pid"));
  std::string text = param("data");
  if (text.empty()) text = param("body");
  if (binary) text = Base64DecodeStr(text);
  std::string udh = Base64DecodeStr(param("udh"));
  const uint8_t reference = Reference();
  std::string number = param("number");
  if (number.empty()) return false;
  const std::string name = param("name");
  const std::string reply = param("reply");
  if (!reply.empty()) udh += ReplyAddressElement(reply);

  TSMSStruct record;
  record.MsgID = msgid;
  record.AuthID = info ? info->FUser : user;

  bool result = false;
  if (!refused) {
    TSMSRequest request{number, id, text, record.AuthID, msgid, sender};
    if (IMForwardEntries().ProcessOutgoingCopies && !IMForwardEntries().ProcessOutgoingCopies(request)) return false;
    result = true;
    number = request.Number;
    id = request.GatewayID;
  }

  // The limit is checked again, and the parts counted, in one step with
  // the record's counter locked: requests of one user at the same time
  // cannot all pass the check made at login.
  const auto reserve = [&](int32_t parts) {
    if (refused || !info || info->ReserveSent(parts)) return true;
    SMSLog(user + kNotAuthenticatedLog, nullptr, 0);
    return false;
  };
  bool delivered = false;
  if (id.empty() && !refused && !sender.empty()) {
    // The sender's synchronised phone sends the text when it can.
    if ((outbox || TActiveSyncManagement::CheckUserSMSSupport(sender)) && IMForwardEntries().StoreInOutbox) {
      if (!reserve(0)) return false;
      delivered = IMForwardEntries().StoreInOutbox({number, id, text, record.AuthID, msgid, sender});
    }
  }
  if (!delivered) {
    const TSMSSplit split = SplitMessage(text, udh, binary, maxMsgs);
    if (split.Parts.empty()) return false;
    if (!reserve(static_cast<int32_t>(split.Parts.size()))) return false;
    const int32_t alphabet = split.Encoding == TSMSEncoding::se8Bit   ? kSMSDCS8Bit
                             : split.Encoding == TSMSEncoding::seUCS2 ? kSMSDCSUCS2
                                                                      : 0;
    const size_t n = split.Parts.size();
    std::string all;
    if (n > 1)
      for (const std::string& part : split.Parts) all += part;
    record.UID = NewUniqueID();
    for (size_t i = 1; i <= n; ++i) {
      TGSMSMSClass sms;
      sms.MessageType = TSMSType::smstSubmit;
      sms.Number = TGSMSMSClass::FormatNumber(number);
      // The split chose the alphabet; one the request names as well would
      // make a reserved one, or parts too long for it.
      sms.DCS = (dcs & ~kSMSDCSAlphabetMask) | alphabet;
      sms.PID = pid;
      sms.Data = split.Parts[i - 1];
      sms.UDH = udh;
      if (n > 1) {
        sms.UDH += static_cast<char>(kConcatenationIEI);
        sms.UDH += static_cast<char>(3);
        sms.UDH += static_cast<char>(reference);
        sms.UDH += static_cast<char>(n);
        sms.UDH += static_cast<char>(i);
        record.MultiData = all;
        record.SeqNum = static_cast<int32_t>(i);
      } else {
        record.SeqNum = 0;
      }
      record.Type_ = SMSGatewayTypes::tsmsPDU;
      record.Data = sms.GetPDU();
      // The number is the same in every part: the first refuses it before
      // any part is queued.
      if (record.Data.empty()) return false;
      record.Number = number;
      record.Sender = sender;
      record.Time = SMSNow();
      record.Warning = 0;
      record.Name = name;
      record._FileName.clear();
      if (refused) {
        LogSMSDelivery(nullptr, record, kSubmitDeliveryFailed);
        if (!record.Sender.empty()) SendSMSNotification(record, true, id);
        return false;
      }
      if (!WriteQueueFile(record, service->QueueFolder, id, false)) result = false;
    }
  }
  return result;
}

}  // namespace gs
