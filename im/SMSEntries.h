// Unit SMSEntries: entry points of the SMS parts that come after the gateway
// threads which call them: the mail side of received texts and reply
// routing, the mail image of a message, the SMS user list. Each fills its
// entries at its unit's start-up; a null entry gives the answer noted beside
// it. Tests put recorders here.
#pragma once

#include <string>

#include "platform/VclBase.h"

namespace gs {

struct TSMSGatewayStruct;

struct TSMSEntries {
  // A received text from Number turned into mail. Null: the text is logged
  // and dropped.
  void (*ProcessMessage)(const TSMSGatewayStruct& Gateway, const std::string& Text, const std::string& Number) =
      nullptr;
  // A sent part's (gateway, number, name, sender) kept for replies. Null:
  // nothing kept.
  void (*RecordReplyPair)(const std::string& GatewayID, const std::string& Number, const std::string& Name,
                          const std::string& Sender) = nullptr;
  // Writes the mail image of a message to FileName. Null: a plain text mail
  // with those headers.
  bool (*CreateSMSMailFile)(const std::string& FileName, const std::string& From, const std::string& To,
                            const std::string& Body, const std::string& MessageID) = nullptr;
  // Saves the SMS user list when it has changed. Null: nothing to save.
  void (*SaveSMSUsers)() = nullptr;
};

// The table in force; filled at start-up.
const TSMSEntries& SMSEntries();
// Replaces the whole table and gives the one before (tests restore it).
TSMSEntries SetSMSEntries(const TSMSEntries& entries);

}  // namespace gs
